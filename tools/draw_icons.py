#!/usr/bin/env python3
"""Draws the program's icons (the mascot: a round cream face with a two-part
green leaf on top, dark eyes and pink cheeks, on a green square) and writes
them as the packaging icon files of the shell project:

    icons/32x32.png  icons/128x128.png  icons/128x128@2x.png
    icons/icon.icns  icons/icon.ico

Only the standard library is used, so the files can be redrawn anywhere:
    python3 tools/draw_icons.py zorel_zorel_lib/icons
"""
import math
import os
import struct
import sys
import zlib

BACKGROUND = (63, 155, 90)
FACE = (246, 236, 210)
LEAF_LIGHT = (124, 195, 106)
LEAF_DARK = (47, 125, 70)
EYE = (43, 38, 34)
CHEEK = (242, 160, 168)


def ellipse(cx, cy, rx, ry, angle=0.0):
    c, s = math.cos(angle), math.sin(angle)

    def inside(x, y):
        dx, dy = x - cx, y - cy
        u = (dx * c + dy * s) / rx
        v = (-dx * s + dy * c) / ry
        return u * u + v * v <= 1.0

    return inside


# Back to front, in unit coordinates (0..1, y down).
SHAPES = [
    (ellipse(0.42, 0.20, 0.13, 0.055, math.radians(-30)), LEAF_DARK),
    (ellipse(0.60, 0.18, 0.14, 0.06, math.radians(25)), LEAF_LIGHT),
    (ellipse(0.50, 0.58, 0.34, 0.32), FACE),
    (ellipse(0.385, 0.56, 0.045, 0.055), EYE),
    (ellipse(0.615, 0.56, 0.045, 0.055), EYE),
    (ellipse(0.30, 0.68, 0.06, 0.04), CHEEK),
    (ellipse(0.70, 0.68, 0.06, 0.04), CHEEK),
]


def colour_at(x, y):
    out = BACKGROUND
    for inside, colour in SHAPES:
        if inside(x, y):
            out = colour
    return out


def draw(size, samples=4):
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0, 0, 0]
            for sy in range(samples):
                for sx in range(samples):
                    c = colour_at((px + (sx + 0.5) / samples) / size, (py + (sy + 0.5) / samples) / size)
                    for i in range(3):
                        acc[i] += c[i]
            n = samples * samples
            row += bytes(((acc[0] + n // 2) // n, (acc[1] + n // 2) // n, (acc[2] + n // 2) // n, 255))
        rows.append(bytes(row))
    return rows


def png(rows):
    size = len(rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs += data
    return head + entries + blobs


def icns(images):
    body = b"".join(kind + struct.pack(">I", 8 + len(data)) + data for kind, data in images)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "icons"
    os.makedirs(out, exist_ok=True)
    p32, p128, p256 = (png(draw(n)) for n in (32, 128, 256))
    files = {
        "32x32.png": p32,
        "128x128.png": p128,
        "128x128@2x.png": p256,
        "icon.ico": ico([(32, p32), (128, p128), (256, p256)]),
        "icon.icns": icns([(b"icp5", p32), (b"ic07", p128), (b"ic08", p256)]),
    }
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
