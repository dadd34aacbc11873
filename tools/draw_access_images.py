#!/usr/bin/env python3
"""Draws the access-file and directory images into resources/images/.

Plain shapes on transparent backgrounds (the header on the prompt's blue
gradient), written as PNG with nothing but the standard library
(tools/pngfile.py), so that the images can be redrawn anywhere:

  AccessFile16.png    16 x 16: a sheet with a folded corner and a gold key,
                      the access-file sheet's window icon
  AccessFile32.png    32 x 32: the same sheet, the picture on its page
  LDAPServer.png      16 x 16: a directory server (three stacked units with
                      green lights), the directory list's entries
  AccessFileOpen.png  480 x 64: the prompt's banner with the access-file sheet
                      in place of the padlock, the header of the prompt that
                      unlocks an access file
"""
import math
import os
import sys

from draw_prompt_images import CLEAR, banner
from pngfile import png

PAPER = (245, 245, 235, 255)
EDGE = (70, 70, 80, 255)
GOLD = (200, 150, 20, 255)
DARK_GOLD = (150, 105, 10, 255)
METAL = (150, 160, 175, 255)
METAL_EDGE = (60, 65, 80, 255)
SLOT = (90, 95, 110, 255)
LIGHT = (40, 200, 70, 255)


def key(x, y, s, left, top):
    """A key lying across: a ring bow at the left, a shaft with two teeth.
    s is the sheet's size; the key fits in its lower two thirds."""
    u, v = (x - left) / s, (y - top) / s
    d = math.hypot(u - 0.30, v - 0.50)
    if 0.07 <= d <= 0.16:
        return GOLD if d < 0.14 else DARK_GOLD
    if 0.44 <= u <= 0.82 and 0.46 <= v <= 0.54:
        return GOLD
    if (0.62 <= u <= 0.68 or 0.74 <= u <= 0.82) and 0.54 < v <= 0.66:
        return GOLD
    return None


def access_file(x, y, s):
    fold = s // 4
    left, right, top, bottom = s // 8, s - 1 - s // 8, 0, s - 1
    drawn = key(x, y, s, 0, s // 8)
    if drawn is not None:
        return drawn
    if not (left <= x <= right and top <= y <= bottom):
        return CLEAR
    if x - (right - fold) > y - top:
        return CLEAR
    edge = x in (left, right) or y in (top, bottom) or x - (right - fold) == y - top
    if edge:
        return EDGE
    if s >= 32 and y in (6, 10) and left + 3 <= x <= right - fold - 2:
        return METAL
    return PAPER


def ldap_server(x, y, s=16):
    # Three stacked units, each with a drive slot and a green light.
    left, right = 2, s - 3
    if not left <= x <= right:
        return CLEAR
    for top in (1, 6, 11):
        bottom = top + 3
        if top <= y <= bottom:
            if x in (left, right) or y in (top, bottom):
                return METAL_EDGE
            if x == right - 2:
                return LIGHT
            if left + 2 <= x <= right - 5 and y == top + 2:
                return SLOT
            return METAL
    return CLEAR


def header(x, y, width=480, height=64):
    # The sheet sits where the default banner has its padlock; around it the
    # gradient alone (the banner's colour at the top of the same column).
    size, left, top = 44, width - 76, 10
    if left - 8 <= x < left + size + 8:
        if left <= x < left + size and top <= y < top + size:
            drawn = access_file(x - left, y - top, size)
            if drawn != CLEAR:
                return drawn
        return banner(x, 0, width, height)
    return banner(x, y, width, height)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "resources", "images")
    files = {
        "AccessFile16.png": png(16, 16, lambda x, y: access_file(x, y, 16)),
        "AccessFile32.png": png(32, 32, lambda x, y: access_file(x, y, 32)),
        "LDAPServer.png": png(16, 16, ldap_server),
        "AccessFileOpen.png": png(480, 64, header),
    }
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
