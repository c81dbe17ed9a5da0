#!/usr/bin/env python3
"""Measures a screenshot of the start screen: prints the width in pixels of
the widest run of one colour that touches neither side of the picture (the
sign-in form's login field, as wide as the form) and the height of the
rows holding near-white pixels in the form's title (its glyphs' height), and
the near-white pixels inside the project code's field (0 while it shows its
grey placeholder; a code's own text is white).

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


def code_field_rows(w, raw, login_row, left):
    """The rows of the project code's field, the first of the form's fields
    (which share the login field's colour at the form's left edge)."""
    at = (login_row * w + left) * 3
    field = raw[at:at + 3]
    inside = [y for y in range(login_row) if raw[(y * w + left) * 3:(y * w + left) * 3 + 3] == field]
    if not inside:
        return []
    rows = [inside[0]]
    while rows[-1] + 1 in inside:
        rows.append(rows[-1] + 1)
    return rows


def near_white(w, raw, rows, left, right):
    return sum(1 for y in rows for x in range(left, right) if min(raw[(y * w + x) * 3:(y * w + x) * 3 + 3]) > 200)


def main(argv):
    w, h, raw = pixels(argv[1])
    width, row, left = widest_inner_run(w, h, raw)
    # The title stands above the project code's field, the form's first; the
    # field's own part is its left 60 % (the Open button is at its right).
    field = code_field_rows(w, raw, row, left)
    glyphs = title_height(w, raw, field[0] if field else 0, left, left + width)
    code = near_white(w, raw, field, left, left + width * 6 // 10)
    print("form %d glyphs %d code %d picture %dx%d" % (width, glyphs, code, w, h))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
