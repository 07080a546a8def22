#!/usr/bin/env python3
"""Reads screenshots of the console (any format ImageMagick converts).

  shot.py area SHOT L T R B     prints "L T R B" of the preview area inside the
                                given screen rectangle: the bounding box of
                                its background colour (40, 40, 70); exit 1 if none
  shot.py bars SHOT L T R B W H checks the eight colour bars of a W x H test
                                picture stretched over the rectangle; prints
                                what it read, exit 1 when a bar is off
"""
import subprocess
import sys

BACKGROUND = (40, 40, 70)
BARS = [(191, 191, 191), (191, 191, 0), (0, 191, 191), (0, 191, 0),
        (191, 0, 191), (191, 0, 0), (0, 0, 191), (0, 0, 0)]  # R, G, B


def load(path):
    data = subprocess.run(["convert", path, "-depth", "8", "ppm:-"], check=True,
                          stdout=subprocess.PIPE).stdout
    # P6 header: magic, width, height, maxval, each ended by white space.
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":  # a comment runs to the end of its line
            pos = data.index(b"\n", pos)
            continue
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    pos += 1
    w, h = int(fields[1]), int(fields[2])
    return w, h, data[pos:]


def pixel(img, x, y):
    w, _, px = img
    i = (y * w + x) * 3
    return tuple(px[i:i + 3])


def area(img, l, t, r, b):
    # Rows and columns with a long run of the colour; the icon and other
    # small dark spots have a few such pixels at most.
    w, h, _ = img
    l, t, r, b = max(l, 0), max(t, 0), min(r, w), min(b, h)
    cols, rows = {}, {}
    for y in range(t, b):
        for x in range(l, r):
            if pixel(img, x, y) == BACKGROUND:
                cols[x] = cols.get(x, 0) + 1
                rows[y] = rows.get(y, 0) + 1
    xs = [x for x, n in cols.items() if n >= 50]
    ys = [y for y, n in rows.items() if n >= 50]
    if not xs or not ys:
        return None
    return min(xs), min(ys), max(xs) + 1, max(ys) + 1


def bars(img, l, t, r, b, pw, ph):
    def bar_left(i):
        return pw if i >= 8 else (i * pw // 8) & ~1
    bars_height = (2 * ph // 3) & ~1
    ok, report = True, []
    for i in range(8):
        px = (bar_left(i) + bar_left(i + 1)) // 2
        x = l + px * (r - l) // pw
        y = t + (bars_height // 2) * (b - t) // ph
        got = pixel(img, x, y)
        good = all(abs(g - e) <= 3 for g, e in zip(got, BARS[i]))
        ok = ok and good
        report.append("bar %d at (%d,%d): %s %s" % (i, x, y, got, "ok" if good else "expected %s" % (BARS[i],)))
    print("\n".join(report))
    return ok


def main():
    cmd, path = sys.argv[1], sys.argv[2]
    nums = [int(v) for v in sys.argv[3:]]
    img = load(path)
    if cmd == "area":
        found = area(img, *nums[:4])
        if not found:
            print("no preview area", file=sys.stderr)
            return 1
        print("%d %d %d %d" % found)
        return 0
    if cmd == "bars":
        return 0 if bars(img, *nums[:6]) else 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
