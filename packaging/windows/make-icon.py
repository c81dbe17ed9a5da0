#!/usr/bin/env python3
"""Makes the Windows icon file (.ico) of the program from its own 256 x 256
RGBA PNG: the sizes Windows asks for (16, 20, 24, 32, 40, 48, 64 as 32-bit
bitmaps, each pixel the area average of the pixels it covers, weighted by
their opacity) and the 256 x 256 entry as the PNG itself.

    make-icon.py ICON.png OUT.ico
"""
import os
import struct
import sys
import zlib

SIZES = (16, 20, 24, 32, 40, 48, 64)


def read_png_rgba(data):
    """The pixels of an 8-bit RGBA, non-interlaced PNG as rows of bytes."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    pos, idat, head = 8, b"", None
    while pos < len(data):
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
        pos += 12 + n
        if kind == b"IHDR":
            head = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    if head is None:
        raise ValueError("the PNG has no header")
    width, height, depth, colour, _, _, interlace = head
    if depth != 8 or colour != 6 or interlace != 0:
        raise ValueError("the icon must be an 8-bit RGBA, non-interlaced PNG")
    raw = zlib.decompress(idat)
    stride = width * 4
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b = prev[i]
            c = prev[i - 4] if i >= 4 else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
            elif f != 0:
                raise ValueError("bad PNG filter")
        rows.append(line)
        prev = line
    return width, height, rows


def spans(src, dst):
    """For each destination pixel, the source pixels it covers and how much."""
    out = []
    step = src / dst
    for d in range(dst):
        lo, hi = d * step, (d + 1) * step
        cover = []
        s = int(lo)
        while s < hi and s < src:
            w = min(hi, s + 1) - max(lo, s)
            if w > 1e-9:
                cover.append((s, w / step))
            s += 1
        out.append(cover)
    return out


def shrink(width, height, rows, size):
    """Area-averaged RGBA rows of size x size, colour weighted by opacity."""
    xs, ys = spans(width, size), spans(height, size)
    out = []
    for ycover in ys:
        line = bytearray()
        for xcover in xs:
            r = g = b = a = 0.0
            for sy, wy in ycover:
                row = rows[sy]
                for sx, wx in xcover:
                    w = wx * wy
                    p = sx * 4
                    alpha = row[p + 3] * w
                    r += row[p] * alpha
                    g += row[p + 1] * alpha
                    b += row[p + 2] * alpha
                    a += alpha
            if a > 0:
                line += bytes((round(r / a), round(g / a), round(b / a), min(255, round(a))))
            else:
                line += b"\0\0\0\0"
        out.append(line)
    return out


def bitmap_entry(rows, size):
    """A 32-bit icon bitmap: the header, BGRA rows bottom up, an empty AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for line in reversed(rows):
        for i in range(0, len(line), 4):
            pixels += bytes((line[i + 2], line[i + 1], line[i], line[i + 3]))
    mask_stride = ((size + 31) // 32) * 4
    return header + bytes(pixels) + bytes(mask_stride * size)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: make-icon.py ICON.png OUT.ico\n")
        return 2
    png = open(argv[1], "rb").read()
    width, height, rows = read_png_rgba(png)
    if (width, height) != (256, 256):
        sys.stderr.write("make-icon.py: the icon must be 256 x 256 (it is %d x %d)\n" % (width, height))
        return 1
    images = [(s, bitmap_entry(shrink(width, height, rows, s), s)) for s in SIZES] + [(256, png)]
    ico = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, body in images:
        side = 0 if size == 256 else size  # 0 stands for 256
        ico += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(body), offset)
        offset += len(body)
    for _, body in images:
        ico += body
    tmp = argv[2] + ".tmp"
    with open(tmp, "wb") as f:
        f.write(ico)
    os.replace(tmp, argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
