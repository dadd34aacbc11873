#!/usr/bin/env python3
"""Draws the mail viewer's icon into the resource folder, with nothing but the
standard library, in the manner of draw_main_icons.py (whose helpers it uses).

  Vyn_MailReply.ico           an arrow bending back to the left

Usage: draw_viewer_icons.py [--resources DIR]
"""
from draw_tab_icons import INK, rect, resources_folder, ring, segment, union, upper_half, write_icons

# A quarter-turned shaft from the lower right up and over to the left, and a
# head pointing left at its end.
REPLY = union(upper_half(ring(19, 24, 6, 10), 24), rect(25, 24, 29, 28),
              segment(7, 14, 14, 7, 4), segment(7, 14, 14, 21, 4), segment(8, 14, 19, 14, 4))

ICONS = {"MailReply": (REPLY, None, INK, 32)}


def main():
    write_icons(resources_folder(), ICONS)


if __name__ == "__main__":
    main()
