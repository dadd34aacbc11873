#!/usr/bin/env python3
"""Draws the reply composer's icons into the resource folder, with nothing but
the standard library, in the manner of draw_tab_icons.py (whose shapes it
reuses). Each icon is a 32 x 32 picture written as an icon file holding one
PNG image:

  Vyn_AddAttach.ico   a paper clip with a plus
  Vyn_MailClose.ico   a cross
  Vyn_Locked.ico      a padlock

Usage: draw_writer_icons.py [--resources DIR]
"""
from draw_tab_icons import (lower_half, plus, rect, resources_folder, ring, segment, union,
                            upper_half, write_icons)

CLIP = union(
    upper_half(ring(14, 9, 4, 6.5), 9),
    segment(7.5, 9, 7.5, 22, 2.5),
    segment(20.5, 9, 20.5, 20, 2.5),
    lower_half(ring(12, 22, 2.5, 5), 22),
    segment(16, 12, 16, 21, 2.5),
    lower_half(ring(17.5, 21, 0.5, 3), 21),
)

ICONS = {
    "AddAttach": (CLIP, plus(24, 24, 6)),
    "MailClose": (union(segment(7, 7, 25, 25, 5), segment(25, 7, 7, 25, 5)), None),
    "Locked": (union(upper_half(ring(16, 13, 5, 8.5), 13), rect(8.5, 13, 12, 15),
                     rect(20, 13, 23.5, 15), rect(5, 15, 27, 30)), rect(14.5, 19, 17.5, 26)),
}


def main():
    write_icons(resources_folder(), ICONS)


if __name__ == "__main__":
    main()
