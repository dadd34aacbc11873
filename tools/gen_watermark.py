#!/usr/bin/env python3
"""Draws the built-in default watermark and writes it as a C byte array.

The picture is a translucent heraldic shield with a padlock over a guilloche
rosette (the fine interlaced curves of security printing), with a soft shadow.
It is drawn procedurally: every pixel is the average of 4 x 4 samples of
simple shape tests, so edges are anti-aliased without any imaging library.

The program embeds a PNG of a fixed size: 128 x 128 pixels, 8-bit RGBA, and
exactly 19555 bytes in all. The deflated image is smaller than that, so the
file is padded with a tEXt "Comment" chunk (an ancillary chunk every decoder
skips); the padding is computed, so the total stays exact whatever zlib makes
of the pixels.

Usage: gen_watermark.py [--output FILE.inc] [--png FILE.png]
Without --output the array goes to config/watermark_png.inc of the source tree.
"""

import argparse
import math
import os
import struct
import sys
import zlib

from pngfile import chunk

SIZE = 128
TOTAL_BYTES = 19555
SUPERSAMPLE = 4

# Colours (R, G, B) and alphas; the alphas stay low so that the mark never
# hides what is drawn beneath it.
INK = (44, 74, 116)
FILL = (74, 112, 160)
ROSETTE = (52, 86, 132)
SHADOW = (20, 28, 40)
STROKE_ALPHA = 150
LOCK_ALPHA = 175
SHADOW_ALPHA = 55


def in_shield(x, y, half_width, top, shoulder, tip):
    """A heater shield: a top edge that dips towards the middle, straight
    sides down to the shoulder, then flanks that curve in to a point."""
    dx = abs(x - 64)
    if dx > half_width:
        return False
    if y < top + 5 * (1 - (dx / half_width) ** 2) or y > tip:
        return False
    if y <= shoulder:
        return True
    u = (y - shoulder) / (tip - shoulder)
    return dx <= half_width * (1 - u**1.7)


def in_outer_shield(x, y):
    return in_shield(x, y, 44, 9, 58, 121)


def in_inner_shield(x, y):
    return in_shield(x, y, 38.5, 15.5, 58, 113)


def in_rounded_rect(x, y, x0, y0, x1, y1, radius):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + radius), x1 - radius)
    cy = min(max(y, y0 + radius), y1 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius


def in_padlock(x, y):
    if in_rounded_rect(x, y, 45, 60, 83, 93, 5):
        return True
    ring = math.hypot(x - 64, y - 58)
    if y <= 58:
        return 10.5 <= ring <= 16.5
    # The shackle's legs reach down into the body.
    return y <= 62 and (47.5 <= x <= 53.5 or 74.5 <= x <= 80.5)


def in_keyhole(x, y):
    if math.hypot(x - 64, y - 72) <= 4.6:
        return True
    if 72 <= y <= 85:
        return abs(x - 64) <= 2.0 + (y - 72) / 13 * 1.4
    return False


# Two families of eight sine-modulated circles turning in opposite senses
# (mean radius, amplitude, lobes, count).
ROSETTE_FAMILIES = ((33, 9, 6, 8), (33, 9, -6, 8))
ROSETTE_LINE = 0.7


def rosette_ink(x, y):
    """Coverage (0..1) of the rosette's lines at a point."""
    dx, dy = x - 64, y - 64
    r = math.hypot(dx, dy)
    if r < 1:
        return 0.0
    theta = math.atan2(dy, dx)
    best = 0.0
    for mean, amplitude, lobes, count in ROSETTE_FAMILIES:
        for i in range(count):
            phase = 2 * math.pi * i / count
            f = mean + amplitude * math.sin(lobes * theta + phase)
            slope = amplitude * lobes * math.cos(lobes * theta + phase)
            # Distance to the curve, to first order.
            d = abs(r - f) / math.sqrt(1 + (slope / r) ** 2)
            best = max(best, 1 - d / ROSETTE_LINE)
    return best


def sample(x, y):
    """(R, G, B, alpha) of the picture at one sample point."""
    if not in_outer_shield(x, y):
        return (0, 0, 0, 0)
    if not in_inner_shield(x, y):
        return INK + (STROKE_ALPHA,)
    if in_padlock(x, y) and not in_keyhole(x, y):
        return INK + (LOCK_ALPHA,)
    # A gentle fade towards the point, the dexter half a little stronger.
    alpha = 62 - 24 * (y - 15) / 98 + (10 if x < 64 else 0)
    ink = rosette_ink(x, y)
    if ink > 0:
        return ROSETTE + (alpha + ink * 70,)
    return FILL + (alpha,)


def coverage(test, px, py, n):
    hits = 0
    for sy in range(n):
        for sx in range(n):
            if test(px + (sx + 0.5) / n, py + (sy + 0.5) / n):
                hits += 1
    return hits / (n * n)


def blur(image, sigma=2.2, radius=4):
    kernel = [math.exp(-(i * i) / (2 * sigma * sigma)) for i in range(-radius, radius + 1)]
    total = sum(kernel)
    kernel = [k / total for k in kernel]

    def clamp(v):
        return min(SIZE - 1, max(0, v))

    rows = [
        [sum(kernel[j + radius] * image[y][clamp(x + j)] for j in range(-radius, radius + 1))
         for x in range(SIZE)]
        for y in range(SIZE)
    ]
    return [
        [sum(kernel[j + radius] * rows[clamp(y + j)][x] for j in range(-radius, radius + 1))
         for x in range(SIZE)]
        for y in range(SIZE)
    ]


def render():
    """The picture as SIZE rows of SIZE straight (not premultiplied) RGBA pixels."""
    n = SUPERSAMPLE
    pixels = []
    for py in range(SIZE):
        row = []
        for px in range(SIZE):
            r = g = b = a = 0.0
            for sy in range(n):
                for sx in range(n):
                    cr, cg, cb, ca = sample(px + (sx + 0.5) / n, py + (sy + 0.5) / n)
                    r += cr * ca
                    g += cg * ca
                    b += cb * ca
                    a += ca
            if a > 0:
                row.append((r / a, g / a, b / a, a / (n * n)))
            else:
                row.append((0.0, 0.0, 0.0, 0.0))
        pixels.append(row)

    # The shadow falls down and to the right, and only outside the shield, so
    # the translucent face keeps its colour.
    cast = [[coverage(lambda x, y: in_outer_shield(x - 2, y - 3), px, py, 2)
             for px in range(SIZE)] for py in range(SIZE)]
    shadow = blur(cast)
    for py in range(SIZE):
        for px in range(SIZE):
            r, g, b, a = pixels[py][px]
            inside = coverage(in_outer_shield, px, py, n)
            s = shadow[py][px] * SHADOW_ALPHA * (1 - inside) / 255
            front = a / 255
            s *= 1 - front
            total = front + s
            if total > 0:
                r = (r * front + SHADOW[0] * s) / total
                g = (g * front + SHADOW[1] * s) / total
                b = (b * front + SHADOW[2] * s) / total
            pixels[py][px] = (r, g, b, total * 255)
    return [bytes(round(c) for p in row for c in p) for row in pixels]


def text_chunk(keyword, text):
    return chunk(b"tEXt", keyword.encode("latin-1") + b"\0" + text.encode("latin-1"))


def encode_png(rows):
    # Filter type 0 (none) on every row: the output depends only on the pixels.
    raw = b"".join(b"\0" + row for row in rows)
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    head = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + text_chunk("Software", "gen_watermark.py"))
    tail = chunk(b"IEND", b"")
    comment = "Default container watermark: shield, padlock and guilloche rosette."
    room = TOTAL_BYTES - len(head) - len(tail) - len(text_chunk("Comment", ""))
    if room < len(comment):
        sys.exit("gen_watermark: the image does not fit in %d bytes" % TOTAL_BYTES)
    png = head + text_chunk("Comment", comment.ljust(room)) + tail
    assert len(png) == TOTAL_BYTES
    return png


def write_inc(png, path):
    lines = [
        "// The built-in default watermark: a PNG of 128 x 128 pixels, 8-bit RGBA,",
        "// %d bytes. Generated by tools/gen_watermark.py; do not edit." % len(png),
    ]
    for i in range(0, len(png), 12):
        lines.append(" ".join("0x%02x," % b for b in png[i:i + 12]))
    with open(path, "w", encoding="ascii") as out:
        out.write("\n".join(lines) + "\n")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", default=os.path.join(here, "..", "config", "watermark_png.inc"))
    parser.add_argument("--png", help="also write the image itself to this file")
    args = parser.parse_args()
    png = encode_png(render())
    write_inc(png, args.output)
    if args.png:
        with open(args.png, "wb") as out:
            out.write(png)


if __name__ == "__main__":
    main()
