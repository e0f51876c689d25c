#!/usr/bin/env python3
"""Draws the 800x250 RGBA picture of the streaming overlay used by the 0.9.0 release note."""
import struct
import sys
import zlib

W, H = 800, 250


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + bytes(row) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def inside_pill(x, y, left, top, right, bottom):
    r = (bottom - top) / 2
    cy = top + r
    if left + r <= x <= right - r:
        return top <= y <= bottom
    cx = left + r if x < left + r else right - r
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def main(path):
    left, top, right, bottom = 150, 85, 650, 165
    rows = []
    for y in range(H):
        row = bytearray()
        for x in range(W):
            if inside_pill(x + 0.5, y + 0.5, left, top, right, bottom):
                pixel = (24, 24, 32, 235)
                # A short level meter on the left, text-like bars on the right.
                if 190 <= x < 250 and (x - 190) % 12 < 6:
                    level = 12 + ((x - 190) // 12 * 7) % 22
                    if abs(y - 125) <= level:
                        pixel = (129, 140, 248, 255)
                elif 280 <= x < 610 and (118 <= y < 124 or 130 <= y < 136):
                    word = (x - 280) % 58
                    if word < 46 and not (y >= 130 and x > 520):
                        pixel = (226, 228, 240, 255)
            else:
                pixel = (0, 0, 0, 0)
            row.extend(pixel)
        rows.append(row)
    with open(path, "wb") as out:
        out.write(png(W, H, rows))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "public/release-notes/0.9.0/overlay.png")
