#!/usr/bin/env python3
"""Draws the mail viewer's icon into the resource folder, with nothing but the
standard library, in the manner of draw_main_icons.py (whose helpers it uses).

  Vyn_MailReply.ico           an arrow bending back to the left

Usage: draw_viewer_icons.py [--resources DIR]
"""
import argparse
import os

from draw_editor_icons import ico
from draw_tab_icons import INK, rect, render, ring, segment, union
from pngfile import png


def upper_half(shape, cy):
    return lambda x, y: y <= cy and shape(x, y)


# A quarter-turned shaft from the lower right up and over to the left, and a
# head pointing left at its end.
REPLY = union(upper_half(ring(19, 24, 6, 10), 24), rect(25, 24, 29, 28),
              segment(7, 14, 14, 7, 4), segment(7, 14, 14, 21, 4), segment(8, 14, 19, 14, 4))

ICONS = {"MailReply": (REPLY, None, INK, 32)}


def main():
    parser = argparse.ArgumentParser()
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "resources")
    parser.add_argument("--resources", default=root)
    args = parser.parse_args()
    folder = os.path.join(args.resources, "icons")
    os.makedirs(folder, exist_ok=True)
    for name, (ink, accent, colour, size) in ICONS.items():
        with open(os.path.join(folder, "Vyn_%s.ico" % name), "wb") as out:
            out.write(ico(png(size, size, render(ink, accent, colour)), size))


if __name__ == "__main__":
    main()
