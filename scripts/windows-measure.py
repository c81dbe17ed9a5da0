#!/usr/bin/env python3
"""Measures a screenshot of the start screen: prints the width in pixels of
the widest run of one colour that touches neither side of the picture (the
sign-in form's login field, as wide as the form) and the height of the
tallest column of text-coloured pixels in the form's title (its glyphs).

    windows-measure.py SHOT.png
"""
import subprocess
import sys


def pixels(path):
    size = subprocess.run(["identify", "-format", "%w %h", path], check=True, capture_output=True, text=True).stdout
    w, h = (int(v) for v in size.split())
    raw = subprocess.run(["convert", path, "-depth", "8", "rgb:-"], check=True, capture_output=True).stdout
    return w, h, raw


def widest_inner_run(w, h, raw):
    """The widest run of one colour away from the picture's sides (its frame
    and the top bar touch them): (width, row, first column)."""
    best, best_row, best_x = 0, -1, -1
    for y in range(h):
        row = raw[y * w * 3:(y + 1) * w * 3]
        x = 0
        while x < w:
            start, c = x, row[x * 3:x * 3 + 3]
            while x < w and row[x * 3:x * 3 + 3] == c:
                x += 1
            if start > w // 20 and x < w - w // 20 and x - start > best:
                best, best_row, best_x = x - start, y, start
    return best, best_row, best_x


def title_height(w, raw, top, left, right):
    """The rows from the first to the last holding a near-white pixel between
    `left` and `right`, above row `top`: the title's glyphs (the other text
    there is grey)."""
    rows = []
    for y in range(top):
        row = raw[y * w * 3:(y + 1) * w * 3]
        if any(min(row[x * 3:x * 3 + 3]) > 200 for x in range(left, right)):
            rows.append(y)
    return rows[-1] - rows[0] + 1 if rows else 0


def main(argv):
    w, h, raw = pixels(argv[1])
    width, row, left = widest_inner_run(w, h, raw)
    # The title stands above the project code's field, the form's first.
    glyphs = title_height(w, raw, max(row - int(0.2 * width), 0), left, left + width)
    print("form %d glyphs %d picture %dx%d" % (width, glyphs, w, h))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
