#!/usr/bin/env python3
"""Draws the application icon: one 64 x 64 image, 24 bits per pixel.

Run once; the result is committed as app/res/orvelin.ico.
"""
import math
import struct
import sys

W = H = 64
BG = (40, 40, 70)        # the picture areas' background colour
RING = (240, 150, 40)
PLAY = (250, 250, 250)


def pixel(x, y):
    cx, cy = 31.5, 31.5
    d = math.hypot(x - cx, y - cy)
    if 19 <= d <= 27:
        return RING
    # a play triangle in the middle
    if 24 <= x <= 42:
        half = (42 - x) * 0.55
        if abs(y - cy) <= half:
            return PLAY
    return BG


rows = []
for y in range(H - 1, -1, -1):  # bottom-up
    row = bytearray()
    for x in range(W):
        r, g, b = pixel(x, y)
        row += bytes((b, g, r))
    rows.append(bytes(row))  # 64 * 3 = 192 bytes, already a multiple of 4
xor = b"".join(rows)
and_mask = bytes(8 * H)  # 64 bits per row, all opaque
header = struct.pack("<IiiHHIIiiII", 40, W, H * 2, 1, 24, 0, len(xor) + len(and_mask), 0, 0, 0, 0)
image = header + xor + and_mask
icondir = struct.pack("<HHH", 0, 1, 1)
entry = struct.pack("<BBBBHHII", W, H, 0, 0, 1, 24, len(image), 6 + 16)
sys.stdout.buffer.write(icondir + entry + image)
