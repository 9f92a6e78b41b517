#!/usr/bin/env python3
"""Every ELF file under the given folders names its libraries' folders
absolutely or relative to itself ($ORIGIN). An empty entry in a run path
(a leading, trailing or doubled ':') or a relative one makes the loader look
in the current folder, so that a binary started in a folder someone else
controls loads that folder's libraries.

usage: check_run_paths.py FOLDER...   (readelf from binutils)
"""
import os
import subprocess
import sys


def elf_files(folder):
    for root, _dirs, files in os.walk(folder):
        for name in files:
            path = os.path.join(root, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            with open(path, "rb") as f:
                if f.read(4) == b"\x7fELF":
                    yield path


def run_paths(path):
    """The RPATH and RUNPATH strings of the file's dynamic section."""
    out = subprocess.run(["readelf", "-d", "-W", path], check=True, capture_output=True, text=True).stdout
    found = []
    for line in out.splitlines():
        if "(RPATH)" in line or "(RUNPATH)" in line:
            start, end = line.index("[") + 1, line.rindex("]")
            found.append(line[start:end])
    return found


def faults(run_path):
    for entry in run_path.split(":"):
        if entry == "":
            yield "an empty entry"
        elif not (entry.startswith("/") or entry.startswith("$ORIGIN") or entry.startswith("${ORIGIN}")):
            yield f"the relative entry {entry!r}"


def main(folders):
    if not folders:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    checked, bad = 0, 0
    for folder in folders:
        if not os.path.isdir(folder):
            print(f"no folder {folder}", file=sys.stderr)
            return 2
        for path in elf_files(folder):
            checked += 1
            for run_path in run_paths(path):
                for fault in faults(run_path):
                    print(f"{path}: run path {run_path!r} has {fault}")
                    bad += 1
    if checked == 0:
        print(f"no ELF file under {' '.join(folders)}", file=sys.stderr)
        return 2
    print(f"{checked} ELF files checked, {bad} faults")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
