#!/usr/bin/env python3
"""Writes weightd.ico (16x16 and 32x32, 32-bit): a weighing scale's pan on
its post, drawn here so that the build needs no image tools."""
import struct
import sys


def pixels(size):
    s = size / 32.0
    blue, white, clear = (0x9C, 0x5A, 0x1F, 0xFF), (0xFF, 0xFF, 0xFF, 0xFF), (0, 0, 0, 0)
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            fx, fy = (x + 0.5) / s, (y + 0.5) / s
            inside = 2 <= fx < 30 and 2 <= fy < 30
            # The pan, the post and the foot, in white on the blue square.
            pan = 6 <= fx < 26 and 8 <= fy < 11
            post = 14.5 <= fx < 17.5 and 11 <= fy < 22
            foot = 8 <= fx < 24 and 22 <= fy < 26
            row.append(white if inside and (pan or post or foot) else blue if inside else clear)
        rows.append(row)
    return rows


def image(size):
    rows = pixels(size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    # Bottom-up BGRA rows, then the AND mask (all zero: the alpha decides).
    body = b"".join(bytes(c for px in row for c in px) for row in reversed(rows))
    mask = b"\0" * (((size + 31) // 32) * 4 * size)
    return header + body + mask


def main():
    sizes = (16, 32)
    images = [image(n) for n in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for n, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", n, n, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(sys.argv[1], "wb") as f:
        f.write(out + b"".join(images))


main()
