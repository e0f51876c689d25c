#!/usr/bin/env python3
"""Draws the six tray icons (idle, recording, transcribing; plain for dark panels and
_dark for light ones) as 256x256 RGBA PNGs into the folder given on the command line. The
shapes are laid out on a 32-unit grid; the tray scales the large picture down to the sizes
panels ask for."""
import math
import os
import struct
import sys
import zlib

SIZE = 256
GRID = 32
K = SIZE / GRID  # pixels per grid unit


def png(pixels):
    raw = b"".join(b"\x00" + bytes(row) for row in pixels)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def coverage(d, r):
    # Anti-aliased edge one pixel wide; d and r in grid units.
    return max(0.0, min(1.0, (r - d) * K + 0.5))


def box(u, v, x0, x1, y0, y1):
    # Coverage of the rectangle [x0, x1) x [y0, y1) at the pixel centred on (u, v).
    cx = max(0.0, min(1.0, min(u - x0, x1 - u) * K + 0.5))
    cy = max(0.0, min(1.0, min(v - y0, y1 - v) * K + 0.5))
    return cx * cy


def icon(body, accent, dot):
    rows = []
    c = GRID / 2
    for y in range(SIZE):
        row = []
        v = (y + 0.5) / K
        for x in range(SIZE):
            u = (x + 0.5) / K
            d = math.hypot(u - c, v - c)
            ring = max(0.0, coverage(d, 14.5) - coverage(d, 12.0))
            inner = coverage(d, 12.0)
            # A microphone capsule in the middle, on its stem.
            mic = max(box(u, v, 12, 20, 7, 19), box(u, v, 15, 17, 19, 25))
            r, g, b, a = 0, 0, 0, 0.0
            if ring > 0:
                r, g, b = body
                a = ring
            if inner > 0:
                r, g, b = dot if dot else body
                a = max(a, inner * (0.9 if dot else 0.0))
            if mic > 0:
                base = (r, g, b) if a > 0 else accent
                r, g, b = (round(base[i] + (accent[i] - base[i]) * mic) for i in range(3))
                a = a + (1.0 - a) * mic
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
