#!/usr/bin/env python3
"""Draws the application icon and writes it as resource files.

The icon is a rounded square with a blue vertical gradient, a white "V" of two
thick strokes and a small gold lock dot where the strokes meet. Every pixel is
the average of 4 x 4 samples of simple shape tests, so edges are anti-aliased
without any imaging library; PNG files are written by pngfile.py.

Outputs (under the resource folder, resources/ of the source tree unless
--resources names another):
  icons/vyn.ico        16, 24, 32, 48 and 64 pixels, packed by `icotool -c`
  images/Vyn_Icon.png  64 pixels

Usage: gen_icons.py [--resources DIR]
"""

import argparse
import math
import os
import subprocess
import sys
import tempfile

from pngfile import png_from_rows

SUPERSAMPLE = 4
ICO_SIZES = (16, 24, 32, 48, 64)
PNG_SIZE = 64

TOP = (0x2E, 0x7B, 0xCF)
BOTTOM = (0x1A, 0x3F, 0x7A)
WHITE = (0xFF, 0xFF, 0xFF)
GOLD = (0xF2, 0xB7, 0x05)


def inside_rounded_square(x, y):
    """Unit coordinates (0..1); corner radius 0.2, margin 0.04."""
    lo, hi, r = 0.04, 0.96, 0.2
    cx = min(max(x, lo + r), hi - r)
    cy = min(max(y, lo + r), hi - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and lo <= x <= hi and lo <= y <= hi


def distance_to_segment(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def sample(x, y):
    """Colour and alpha (0..1) of one sample point."""
    if not inside_rounded_square(x, y):
        return (0, 0, 0), 0.0
    tip = (0.5, 0.76)
    stroke = 0.085
    if math.hypot(x - tip[0], y - tip[1]) <= 0.09:
        return GOLD, 1.0
    if (distance_to_segment(x, y, 0.24, 0.22, *tip) <= stroke
            or distance_to_segment(x, y, 0.76, 0.22, *tip) <= stroke):
        return WHITE, 1.0
    t = y
    colour = tuple(round(a + (b - a) * t) for a, b in zip(TOP, BOTTOM))
    return colour, 1.0


def render(size):
    """RGBA rows of the icon at size x size pixels."""
    rows = []
    n = SUPERSAMPLE
    for py in range(size):
        row = bytearray()
        for px in range(size):
            r = g = b = a = 0.0
            for sy in range(n):
                for sx in range(n):
                    colour, alpha = sample((px + (sx + 0.5) / n) / size,
                                           (py + (sy + 0.5) / n) / size)
                    r += colour[0] * alpha
                    g += colour[1] * alpha
                    b += colour[2] * alpha
                    a += alpha
            if a > 0:
                row += bytes((round(r / a), round(g / a), round(b / a), round(255 * a / (n * n))))
            else:
                row += bytes((0, 0, 0, 0))
        rows.append(bytes(row))
    return rows


def png_bytes(size, rows):
    return png_from_rows(size, size, rows)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--resources",
                        default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                             "..", "resources"))
    args = parser.parse_args()
    icons = os.path.join(args.resources, "icons")
    images = os.path.join(args.resources, "images")
    os.makedirs(icons, exist_ok=True)
    os.makedirs(images, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        pngs = []
        for size in ICO_SIZES:
            path = os.path.join(work, "vyn_%d.png" % size)
            with open(path, "wb") as f:
                f.write(png_bytes(size, render(size)))
            pngs.append(path)
        try:
            subprocess.run(["icotool", "-c", "-o", os.path.join(icons, "vyn.ico")] + pngs,
                           check=True)
        except FileNotFoundError:
            sys.exit("gen_icons.py: icotool is missing (Debian package icoutils)")
    with open(os.path.join(images, "Vyn_Icon.png"), "wb") as f:
        f.write(png_bytes(PNG_SIZE, render(PNG_SIZE)))


if __name__ == "__main__":
    main()
