#!/usr/bin/env python3
"""Draws the main window's icons and the language flags into the resource
folder, with nothing but the standard library, in the manner of
draw_tab_icons.py (whose shapes it reuses). Every pixel is the average of
4 x 4 samples; each icon file holds one PNG image.

  Vyn_MainMenuIcon.ico        three bars (white, for the dark left tool bar)
  Vyn_Container.ico           a box (white)
  Vyn_PwdWallet.ico           a wallet with a clasp (white)
  Vyn_Options.ico             a cog wheel (white)
  Vyn_Help.ico                a question mark in a ring (white)
  Vyn_VideoIcon.ico           a play triangle in a frame
  Vyn_DropDown.ico            a chevron pointing down
  Vyn_DropZoneContainer.ico   a large box with an arrow into it (128 px)
  Vyn_DropZoneVynmail.ico     a large envelope with a lock dot (128 px)
  Vyn_Keys.ico                a key (the options' personal access page)
  Vyn_PwdAccessProperties.ico a password field with three dots
  Vyn_RSAAccessProperties.ico a certificate with a seal
  flag_<code>.ico             plain flags of the eight user-interface
                              languages (deu enu esn fra ita kor nld ptb)

Usage: draw_main_icons.py [--resources DIR]
"""
import math
import os

from draw_editor_icons import ico
from draw_tab_icons import (INK, ACCENT, arrow, disc, frame, plus, rect, resources_folder, ring,
                            segment, union, write_icons)
from pngfile import png

WHITE = (0xFF, 0xFF, 0xFF)


def scaled(shape, factor):
    return lambda x, y: shape(x / factor, y / factor)


def triangle(ax, ay, bx, by, cx, cy):
    def side(px, py, qx, qy, x, y):
        return (qx - px) * (y - py) - (qy - py) * (x - px)

    def inside(x, y):
        d1 = side(ax, ay, bx, by, x, y)
        d2 = side(bx, by, cx, cy, x, y)
        d3 = side(cx, cy, ax, ay, x, y)
        return not ((d1 < 0 or d2 < 0 or d3 < 0) and (d1 > 0 or d2 > 0 or d3 > 0))
    return inside


def cog(cx, cy):
    def inside(x, y):
        r = math.hypot(x - cx, y - cy)
        angle = math.atan2(y - cy, x - cx)
        tooth = math.cos(8 * angle) > 0.3
        return 5 <= r <= (14 if tooth else 10.5)
    return inside


QUESTION = union(
    lambda x, y: 4.5 <= math.hypot(x - 16, y - 12) <= 7.5 and not (y > 12 and x < 16),
    rect(14.5, 15, 17.5, 20), disc(16, 24.5, 2))
ENVELOPE = union(frame(3, 8, 28, 25), segment(4, 9, 16, 18, 2.5), segment(28, 9, 16, 18, 2.5))

# name: (ink shape, accent shape, ink colour, size)
ICONS = {
    "MainMenuIcon": (union(*[rect(5, y, 27, y + 3) for y in (7, 14.5, 22)]), None, WHITE, 32),
    "Container": (union(frame(3, 12, 28, 29), rect(3, 12, 28, 16)), None, WHITE, 32),
    "PwdWallet": (union(frame(3, 8, 28, 27), rect(3, 8, 28, 11)), disc(22, 18, 3), WHITE, 32),
    "Options": (cog(16, 16), None, WHITE, 32),
    "Help": (union(ring(16, 16, 13, 15.5), QUESTION), None, WHITE, 32),
    "VideoIcon": (frame(2, 6, 29, 26), triangle(12, 10, 12, 22, 22, 16), INK, 32),
    "DropDown": (union(segment(7, 12, 16, 21, 4), segment(25, 12, 16, 21, 4)), None, INK, 32),
    "DropZoneContainer": (scaled(union(frame(3, 14, 28, 29), rect(3, 14, 28, 17)), 4),
                          scaled(arrow(16, 1, 16, 12), 4), INK, 128),
    "DropZoneVynmail": (scaled(ENVELOPE, 4), scaled(disc(24, 24, 5), 4), INK, 128),
    "Keys": (union(ring(10, 16, 3.5, 6.5), rect(16, 14.5, 29, 17.5), rect(24, 17, 26.5, 22),
                   rect(19.5, 17, 22, 21)), None, INK, 32),
    "PwdAccessProperties": (frame(2, 9, 29, 23), union(disc(9, 16, 2), disc(15.5, 16, 2),
                                                       disc(22, 16, 2)), INK, 32),
    "RSAAccessProperties": (union(frame(3, 4, 28, 24), rect(7, 9, 24, 11), rect(7, 14, 18, 16)),
                            disc(22, 23, 4.5), INK, 32),
}


def stripes(colours, vertical):
    def pixel(x, y):
        t = (x if vertical else y) / 32
        return colours[min(int(t * len(colours)), len(colours) - 1)] + (255,)
    return pixel


def korea(x, y):
    r = math.hypot(x - 16, y - 16)
    if r <= 7:
        return (0xC6, 0x0C, 0x30, 255) if y < 16 else (0x00, 0x34, 0x78, 255)
    for cx, cy in ((6, 7), (26, 7), (6, 25), (26, 25)):
        if abs(x - cx) <= 3 and abs(y - cy) <= 2:
            return (0, 0, 0, 255)
    return (0xFF, 0xFF, 0xFF, 255)


def uk(x, y):
    blue, red, white = (0x01, 0x21, 0x69, 255), (0xC8, 0x10, 0x2E, 255), (0xFF, 0xFF, 0xFF, 255)
    if abs(x - 16) <= 2 or abs(y - 16) <= 2:
        return red
    if abs(x - 16) <= 4 or abs(y - 16) <= 4:
        return white
    if abs((x - 16) - (y - 16)) <= 2 or abs((x - 16) + (y - 16)) <= 2:
        return white
    return blue


def portugal(x, y):
    if math.hypot(x - 12, y - 16) <= 5:
        return (0xFF, 0xE9, 0x00, 255)
    return (0x04, 0x6A, 0x38, 255) if x < 12 else (0xDA, 0x29, 0x1C, 255)


FLAGS = {
    "deu": stripes([(0, 0, 0), (0xDD, 0x00, 0x00), (0xFF, 0xCE, 0x00)], False),
    "enu": uk,
    "esn": lambda x, y: ((0xAA, 0x15, 0x1B) if y < 8 or y >= 24 else (0xF1, 0xBF, 0x00)) + (255,),
    "fra": stripes([(0x00, 0x23, 0x95), (0xFF, 0xFF, 0xFF), (0xED, 0x29, 0x39)], True),
    "ita": stripes([(0x00, 0x92, 0x46), (0xFF, 0xFF, 0xFF), (0xCE, 0x2B, 0x37)], True),
    "kor": korea,
    "nld": stripes([(0xAE, 0x1C, 0x28), (0xFF, 0xFF, 0xFF), (0x21, 0x46, 0x8B)], False),
    "ptb": portugal,
}


def main():
    resources = resources_folder()
    write_icons(resources, ICONS)
    folder = os.path.join(resources, "icons")
    for code, pixel in FLAGS.items():
        with open(os.path.join(folder, "flag_%s.ico" % code), "wb") as out:
            out.write(ico(png(32, 32, lambda x, y, p=pixel: p(x + 0.5, y + 0.5)), 32))


if __name__ == "__main__":
    main()
