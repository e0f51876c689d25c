#!/usr/bin/env python3
"""Draws the six tray icons (idle, recording, transcribing; plain for dark panels and
_dark for light ones) as 32x32 RGBA PNGs into the folder given on the command line."""
import math
import os
import struct
import sys
import zlib

SIZE = 32


def png(pixels):
    raw = b"".join(b"\x00" + bytes(row) for row in pixels)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def coverage(d, r):
    # Anti-aliased edge one pixel wide.
    return max(0.0, min(1.0, r - d + 0.5))


def icon(body, accent, dot):
    rows = []
    c = (SIZE - 1) / 2
    for y in range(SIZE):
        row = []
        for x in range(SIZE):
            d = math.hypot(x - c, y - c)
            ring = coverage(d, 14.5) - coverage(d, 12.0)
            inner = coverage(d, 12.0)
            # A microphone capsule in the middle.
            cap = 1.0 if abs(x - c) <= 3.5 and 7 <= y <= 18 else 0.0
            stem = 1.0 if abs(x - c) <= 1 and 19 <= y <= 24 else 0.0
            r, g, b, a = 0, 0, 0, 0.0
            if ring > 0:
                r, g, b = body
                a = ring
            if inner > 0:
                r, g, b = dot if dot else body
                a = max(a, inner * (0.9 if dot else 0.0))
            if cap or stem:
                r, g, b = accent
                a = 1.0
            row += [r, g, b, int(round(a * 255))]
        rows.append(row)
    return rows


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    states = {
        "idle": None,
        "recording": (220, 40, 40),
        "transcribing": (230, 160, 20),
    }
    for name, dot in states.items():
        # Plain: light strokes for a dark panel; _dark: dark strokes for a light panel.
        for suffix, body in (("", (235, 235, 235)), ("_dark", (40, 40, 40))):
            accent = body if dot is None else (255, 255, 255)
            data = png(icon(body, accent, dot))
            with open(os.path.join(out, f"tray_{name}{suffix}.png"), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
