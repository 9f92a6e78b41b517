#!/usr/bin/env python3
"""kalo map --svg on a terabyte map with a few hundred small bad areas
scattered over it, rendered to PNG by rsvg-convert and looked at pixel by
pixel: the picture looks rescued, every cell that holds bad sectors shows
the red mark, and no other cell does.

    check_map_picture.py KALO

Exit 0 when the picture is right, 1 when it is not, 77 when rsvg-convert
is not installed (Debian package librsvg2-bin).
"""
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

TB = 1 << 40
CELLS = 4096
GREEN, RED = (0x2C, 0xA0, 0x2C), (0xD6, 0x27, 0x28)


def mapfile(path):
    """A map of 1 TiB: rescued but for 258 bad areas of 4 KiB and one 1 MiB
    non-scraped area beside one of them. Returns the bad areas."""
    rng = random.Random(28)
    bad = sorted({rng.randrange(TB // 4096) * 4096 for _ in range(258)})
    areas = [(pos, 4096, "-") for pos in bad]
    areas.append((bad[100] + 4096, 1 << 20, "/"))
    areas.sort()
    lines, at = ["0 + 1"], 0
    for pos, size, status in areas:
        pos = max(pos, at)
        if pos > at:
            lines.append(f"{at:#x} {pos - at:#x} +")
        lines.append(f"{pos:#x} {size:#x} {status}")
        at = pos + size
    lines.append(f"{at:#x} {TB - at:#x} +")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return bad


def png_pixels(path):
    """Width, height and a function (x, y) -> (r, g, b) of an 8-bit RGB or
    RGBA PNG, decoded with zlib and the five filters of the PNG format."""
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, idat, width = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and colour in (2, 6), f"PNG depth {depth} colour type {colour}"
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous, pos = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[pos], bytearray(raw[pos + 1:pos + 1 + stride])
        pos += 1 + stride
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up, corner = previous[i], previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
        rows.append(line)
        previous = line
    return width, height, lambda x, y: tuple(rows[y][x * channels:x * channels + 3])


def near(a, b):
    return all(abs(p - q) <= 6 for p, q in zip(a, b))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    if not shutil.which("rsvg-convert"):
        print("rsvg-convert is not installed (Debian package librsvg2-bin): not checked")
        return 77
    work = tempfile.mkdtemp(prefix="kalo-map-picture-")
    try:
        bad = mapfile(os.path.join(work, "big.map"))
        svg, png = os.path.join(work, "big.svg"), os.path.join(work, "big.png")
        env = dict(os.environ, LANG="C.UTF-8")
        env.pop("LANGUAGE", None)
        subprocess.run([sys.argv[1], "map", os.path.join(work, "big.map"), "--svg", svg], check=True, env=env,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["rsvg-convert", "-o", png, svg], check=True)
        width, height, pixel = png_pixels(png)
        text = open(svg, encoding="utf-8").read()
        cells = re.findall(r'<rect class="cell" x="(\d+)" y="(\d+)" width="(\d+)" height="(\d+)" fill="#([0-9a-f]{6})"'
                           r'( data-marked="1")?', text)
        problems, drawn, marked, green = [], 0, 0, 0
        for x, y, w, h, fill, mark in cells:
            x, y, w = int(x), int(y), int(w)
            colour = tuple(int(fill[i:i + 2], 16) for i in (0, 2, 4))
            for cx in range(x, x + w, 10):
                drawn += 1
                # A cell's corner shows its colour; the centre of a marked
                # one the mark's red.
                if not near(pixel(cx + 1, y + 1), colour):
                    problems.append(f"cell at {cx},{y}: {pixel(cx + 1, y + 1)} drawn, {colour} in the SVG")
                if near(pixel(cx + 1, y + 1), GREEN):
                    green += 1
            if mark:
                marked += 1
                if not near(pixel(x + 5, y + 5), RED):
                    problems.append(f"marked cell at {x},{y} has no red mark: {pixel(x + 5, y + 5)}")
            elif near(pixel(x + 5, y + 5), RED):
                problems.append(f"unmarked cell at {x},{y} looks bad")
        holding = {pos * CELLS // TB for pos in bad} | {(pos + 4095) * CELLS // TB for pos in bad}
        if drawn != CELLS:
            problems.append(f"{drawn} cells drawn, not {CELLS}")
        if marked != len(holding):
            problems.append(f"{marked} cells marked, {len(holding)} hold bad sectors")
        if green < 0.9 * CELLS:
            problems.append(f"only {green} of {CELLS} cells look rescued")
        for p in problems[:20]:
            print(p)
        print(f"{width}x{height} pixels, {drawn} cells, {marked} marked, {green} green")
        return 1 if problems else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
