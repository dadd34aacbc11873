#!/usr/bin/env python3
"""Draws the container tab's button icons into the resource folder, with
nothing but the standard library. Each icon is a 32 x 32 picture made of
simple shapes (every pixel the average of 4 x 4 samples, so edges are smooth),
written as an icon file holding one PNG image:

  Vyn_ContainerAddFile.ico        a page with a plus
  Vyn_ContainerAddFolder.ico      a folder with a plus
  Vyn_ContainerNewFolder.ico      a folder with a star-like spark
  Vyn_ContainerExtractFiles.ico   an arrow down into a tray
  Vyn_ContainerProperties.ico     an "i" in a ring
  Vyn_ContainerManageAccesses.ico a key
  Vyn_ContainerListView.ico       rows of a detail list
  Vyn_ContainerTableView.ico      four tiles
  Vyn_ContainerWatermark.ico      a shield
  Vyn_ContainerShare.ico          an arrow out of a tray
  Vyn_NavigationPrevious.ico      an arrow left
  Vyn_NavigationNext.ico          an arrow right
  Vyn_NavigationParent.ico        an arrow up
  Vyn_NavigationSearch.ico        a magnifier
  Vyn_NavigationCancelSearch.ico  a cross
  Vyn_NavigationAddButton.ico     a plus (the container tabs' add button)
  Vyn_OpenContainer.ico           a box with an arrow out of it
  Vyn_CreateContainer.ico         a box with a plus

Usage: draw_tab_icons.py [--resources DIR]
"""
import argparse
import math
import os

from draw_editor_icons import ico
from pngfile import png

SIZE = 32
INK = (0x29, 0x23, 0x5C)
ACCENT = (0xF8, 0xAA, 0x00)


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x <= x1 and y0 <= y <= y1


def ring(cx, cy, r0, r1):
    return lambda x, y: r0 <= math.hypot(x - cx, y - cy) <= r1


def disc(cx, cy, r):
    return ring(cx, cy, 0, r)


def frame(x0, y0, x1, y1, w=2):
    return lambda x, y: rect(x0, y0, x1, y1)(x, y) and not rect(x0 + w, y0 + w, x1 - w, y1 - w)(x, y)


def segment(ax, ay, bx, by, w):
    def inside(x, y):
        dx, dy = bx - ax, by - ay
        t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
        return math.hypot(x - ax - t * dx, y - ay - t * dy) <= w / 2
    return inside


def union(*shapes):
    return lambda x, y: any(s(x, y) for s in shapes)


def upper_half(shape, cy):
    return lambda x, y: y <= cy and shape(x, y)


def lower_half(shape, cy):
    return lambda x, y: y >= cy and shape(x, y)


def plus(cx, cy, r):
    return union(rect(cx - r, cy - 1.5, cx + r, cy + 1.5), rect(cx - 1.5, cy - r, cx + 1.5, cy + r))


def arrow(ax, ay, bx, by):
    # A shaft from a to b with a head at b.
    angle = math.atan2(by - ay, bx - ax)
    wings = [segment(bx, by, bx - 9 * math.cos(angle + s), by - 9 * math.sin(angle + s), 4)
             for s in (0.7, -0.7)]
    return union(segment(ax, ay, bx, by, 4), *wings)


FOLDER = union(frame(3, 9, 28, 27), rect(3, 6, 13, 9))
BOX = union(frame(3, 12, 28, 29), rect(3, 12, 28, 16))
TRAY = union(rect(4, 22, 28, 25), rect(4, 16, 7, 25), rect(25, 16, 28, 25))

ICONS = {
    "ContainerAddFile": (union(frame(6, 3, 22, 29)), plus(23, 22, 7)),
    "ContainerAddFolder": (FOLDER, plus(23, 22, 7)),
    "ContainerNewFolder": (FOLDER, union(plus(23, 20, 6), disc(23, 20, 2.5))),
    "ContainerExtractFiles": (TRAY, arrow(16, 3, 16, 19)),
    "ContainerProperties": (union(ring(16, 16, 11, 14), rect(14.5, 14, 17.5, 23)),
                            disc(16, 9.5, 2)),
    "ContainerManageAccesses": (union(ring(10, 16, 4, 8), rect(17, 14.5, 29, 17.5),
                                      rect(23, 17, 25.5, 22), rect(27, 17, 29, 21)), None),
    "ContainerListView": (union(*[rect(9, y, 29, y + 2) for y in (6, 12, 18, 24)]),
                          union(*[rect(3, y, 6, y + 2) for y in (6, 12, 18, 24)])),
    "ContainerTableView": (union(*[frame(x, y, x + 11, y + 11) for x in (3, 18) for y in (3, 18)]),
                           None),
    "ContainerWatermark": (lambda x, y: 5 <= x <= 27 and 4 <= y <= 29 and
                           (y <= 16 or abs(x - 16) <= (29 - y) * 0.9), disc(16, 14, 4)),
    "ContainerShare": (TRAY, arrow(16, 19, 16, 3)),
    "NavigationPrevious": (arrow(27, 16, 5, 16), None),
    "NavigationNext": (arrow(5, 16, 27, 16), None),
    "NavigationParent": (arrow(16, 27, 16, 5), None),
    "NavigationSearch": (union(ring(13, 13, 7, 10), segment(20, 20, 28, 28, 5)), None),
    "NavigationCancelSearch": (union(segment(7, 7, 25, 25, 5), segment(25, 7, 7, 25, 5)), None),
    "NavigationAddButton": (plus(16, 16, 12), None),
    "OpenContainer": (BOX, arrow(16, 20, 16, 2)),
    "CreateContainer": (BOX, plus(23, 8, 7)),
}


def render(ink, accent, colour=INK):
    def pixel(x, y):
        hits_ink = hits_accent = 0
        for sy in range(4):
            for sx in range(4):
                px, py = x + (sx + 0.5) / 4, y + (sy + 0.5) / 4
                if accent is not None and accent(px, py):
                    hits_accent += 1
                elif ink(px, py):
                    hits_ink += 1
        total = hits_ink + hits_accent
        if total == 0:
            return (0, 0, 0, 0)
        return (ACCENT if hits_accent >= hits_ink else colour) + (round(255 * total / 16),)
    return pixel


def resources_folder():
    """The --resources argument (the tree's resources/ by default)."""
    parser = argparse.ArgumentParser()
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "resources")
    parser.add_argument("--resources", default=root)
    return parser.parse_args().resources


def write_icons(resources, icons):
    """Writes icons/Vyn_<name>.ico for each name: (ink, accent[, colour, size])."""
    folder = os.path.join(resources, "icons")
    os.makedirs(folder, exist_ok=True)
    for name, drawing in icons.items():
        ink, accent, colour, size = (tuple(drawing) + (INK, SIZE))[:4]
        with open(os.path.join(folder, "Vyn_%s.ico" % name), "wb") as out:
            out.write(ico(png(size, size, render(ink, accent, colour)), size))


def main():
    write_icons(resources_folder(), ICONS)


if __name__ == "__main__":
    main()
