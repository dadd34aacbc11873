#!/usr/bin/env python3
"""Draws the images of the certificate properties dialog into resources/images/.

Plain shapes on transparent backgrounds, written as PNG with nothing but the
standard library (tools/pngfile.py), so that the images can be redrawn anywhere:

  Certificate.png         48 x 48: a sheet with text lines and a red seal, the
                          general page's picture
  CertificateDetails.png  16 x 16: a small sheet, the details tree's field group
  ExtensionDetails.png    16 x 16: a small sheet with a green plus, the details
                          tree's extension group
"""
import os
import sys

from pngfile import png

CLEAR = (0, 0, 0, 0)
PAPER = (250, 250, 244, 255)
EDGE = (90, 100, 120, 255)
INK = (120, 130, 150, 255)
SEAL = (200, 40, 40, 255)
RIBBON = (160, 20, 20, 255)
PLUS = (30, 150, 60, 255)


def sheet(x, y, left, top, right, bottom, lines):
    """A paper sheet with an edge and grey text lines at the given rows."""
    if not (left <= x <= right and top <= y <= bottom):
        return None
    if x in (left, right) or y in (top, bottom):
        return EDGE
    if y in lines and left + 2 <= x <= right - 3:
        return INK
    return PAPER


def certificate(x, y):
    cx, cy, r = 34, 33, 8
    d2 = (x - cx) ** 2 + (y - cy) ** 2
    # Two ribbon tails below the seal.
    if cy + 4 <= y <= cy + 13 and (abs(x - (cx - 4) + (y - cy) // 3) <= 1 or
                                   abs(x - (cx + 4) - (y - cy) // 3) <= 1):
        return RIBBON
    if d2 <= r * r:
        return SEAL if d2 >= 9 or (x + y) % 2 else RIBBON
    drawn = sheet(x, y, 3, 6, 44, 40, {12, 16, 20, 24})
    return drawn if drawn else CLEAR


def details(x, y):
    drawn = sheet(x, y, 2, 1, 13, 14, {4, 7, 10})
    return drawn if drawn else CLEAR


def extension(x, y):
    if (y == 11 and 9 <= x <= 15) or (x == 12 and 8 <= y <= 14) or \
            (y in (10, 12) and 10 <= x <= 14) or (x in (11, 13) and 9 <= y <= 13):
        return PLUS
    drawn = sheet(x, y, 1, 1, 11, 13, {4, 7})
    return drawn if drawn else CLEAR


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "resources", "images")
    files = {
        "Certificate.png": png(48, 48, certificate),
        "CertificateDetails.png": png(16, 16, details),
        "ExtensionDetails.png": png(16, 16, extension),
    }
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
