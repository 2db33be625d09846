#!/usr/bin/env python3
"""Writes the application icon (src/launch_win.ico): eight 32-bit images of
16 to 96 px, each a BITMAPINFOHEADER, bottom-up BGRA rows and an AND mask.
The mark is drawn with integer arithmetic, so every run gives the same bytes.

Usage: tools/make_icon.py [OUTPUT]
"""
import os
import struct
import sys

SIZES = [16, 20, 24, 32, 40, 48, 64, 96]
BACKGROUND = (0x8A, 0x5A, 0x1E, 0xFF)  # BGRA
MARK = (0xFF, 0xFF, 0xFF, 0xFF)
CLEAR = (0, 0, 0, 0)


def pixel(size, x, y):
    """Colour of pixel (x, y), y from the top, in a -100..100 square."""
    u = (200 * x + 100) // size - 100
    v = (200 * y + 100) // size - 100
    if u * u + v * v > 96 * 96:
        return CLEAR
    bar = -55 <= u <= 55 and -52 <= v <= -28
    stem = -12 <= u <= 12 and -52 <= v <= 60
    return MARK if bar or stem else BACKGROUND


def image(size):
    mask_row = (size + 31) // 32 * 4
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0, size * size * 4 + mask_row * size, 0, 0, 0, 0)
    colours = bytearray()
    mask = bytearray()
    for y in range(size - 1, -1, -1):  # bottom-up
        bits = bytearray(mask_row)
        for x in range(size):
            c = pixel(size, x, y)
            colours += bytes(c)
            if c[3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + colours + mask


def icon():
    images = [image(s) for s in SIZES]
    out = bytearray(struct.pack("<HHH", 0, 1, len(SIZES)))
    offset = 6 + 16 * len(SIZES)
    for size, data in zip(SIZES, images):
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for data in images:
        out += data
    return bytes(out)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "src", "launch_win.ico")
    data = icon()
    with open(path, "wb") as f:
        f.write(data)
    print(f"{path}: {len(data)} bytes")


if __name__ == "__main__":
    main()
