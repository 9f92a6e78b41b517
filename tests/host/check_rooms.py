#!/usr/bin/env python3
"""The host's rooms stack in floors: a source file of a room includes the
headers of its own room and of rooms on lower floors only, so that the
rooms' includes form no circle. Also, nothing but the build file and the
README lies directly in host/: every source belongs to a room.

    check_rooms.py HOST_DIR

Prints each include that goes up or sideways, and each stray file; the exit
status is 1 when there is one.
"""
import re
import sys
from pathlib import Path

# Bottom to top. Rooms on one floor do not include each other.
FLOORS = {
    "platform": 0,  # the system: nothing of the host below it
    "base": 1,      # output, texts, translation, failures
    "remote": 2,    # the remote disk service and its back-ends
    "drives": 3,    # the plug-in session and where drives come from
    "imaging": 4,   # copies and rescues
    "views": 5,     # what is printed or drawn
    "serve": 5,     # the nbdkit plugin behind kalo serve
    "commands": 6,  # one file per command
    "ui": 6,        # kalo ui
    "cli": 7,       # main and the option table
}
LOOSE_FILES = {"CMakeLists.txt", "README.md"}
OTHER_FOLDERS = {"doc", "samples"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]+"', re.M)


def problems(host):
    found = []
    for entry in sorted(host.iterdir()):
        if entry.is_file() and entry.name not in LOOSE_FILES:
            found.append(f"{entry.name}: a file directly in host/, in no room")
        if entry.is_dir() and entry.name not in FLOORS and entry.name not in OTHER_FOLDERS:
            found.append(f"{entry.name}/: a folder that is no room of the floor table")
    for room, floor in FLOORS.items():
        folder = host / room
        if not folder.is_dir():
            continue
        for source in sorted(folder.rglob("*")):
            if source.suffix not in (".cpp", ".h"):
                continue
            for target in INCLUDE.findall(source.read_text(encoding="utf-8")):
                if target not in FLOORS or target == room:
                    continue  # another project's header, or the room's own
                if FLOORS[target] >= floor:
                    where = "above" if FLOORS[target] > floor else "beside"
                    found.append(f"{source.relative_to(host)} includes {target}/, a room {where} {room}/")
    return found


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    found = problems(Path(sys.argv[1]))
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
