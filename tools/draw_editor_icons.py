#!/usr/bin/env python3
"""Draws the rich-text editor's tool-bar icons and the password-replacement
header image into the resource folder, with nothing but the standard library.

Each icon is a 16 x 16 glyph given below as text ("#" ink, "." clear), written
as an icon file holding one PNG image:

  icons/Vyn_TextEditInsertImg.ico     a framed picture
  icons/Vyn_TextEditBold.ico          a bold B
  icons/Vyn_TextEditItalics.ico       a slanted I
  icons/Vyn_TextEditUnderline.ico     an underlined U
  icons/Vyn_TextEditAlignLeft.ico     lines flush left
  icons/Vyn_TextEditAlignRight.ico    lines flush right
  icons/Vyn_TextEditAlignCenter.ico   centred lines
  icons/Vyn_TextEditAlignJustify.ico  full lines
  images/AddAccess.png                48 x 48: a key on a blue disc

Usage: draw_editor_icons.py [--resources DIR]
"""
import argparse
import math
import os
import struct

from pngfile import png

INK = (0x20, 0x30, 0x48, 255)
CLEAR = (0, 0, 0, 0)

GLYPHS = {
    "TextEditInsertImg": [
        "................",
        "################",
        "#..............#",
        "#..##..........#",
        "#..##..........#",
        "#..........#...#",
        "#.........###..#",
        "#...#....#####.#",
        "#..###..#######.",
        "#.#############.",
        "################",
        "#..............#",
        "################",
        "................",
        "................",
        "................",
    ],
    "TextEditBold": [
        "................",
        "..#########.....",
        "..###....###....",
        "..###.....###...",
        "..###.....###...",
        "..###....###....",
        "..#########.....",
        "..###....####...",
        "..###.....####..",
        "..###......###..",
        "..###......###..",
        "..###.....####..",
        "..###########...",
        "..##########....",
        "................",
        "................",
    ],
    "TextEditItalics": [
        "................",
        "......######....",
        "........##......",
        "........##......",
        ".......##.......",
        ".......##.......",
        "......##........",
        "......##........",
        ".....##.........",
        ".....##.........",
        "....##..........",
        "....##..........",
        "..######........",
        "................",
        "................",
        "................",
    ],
    "TextEditUnderline": [
        "................",
        "...##......##...",
        "...##......##...",
        "...##......##...",
        "...##......##...",
        "...##......##...",
        "...##......##...",
        "...##......##...",
        "....##....##....",
        ".....######.....",
        "................",
        "..############..",
        "..############..",
        "................",
        "................",
        "................",
    ],
}


def lines(starts_and_ends):
    rows = ["................"] * 16
    for row, (start, end) in starts_and_ends.items():
        rows[row] = "." * start + "#" * (end - start) + "." * (16 - end)
    return rows


GLYPHS["TextEditAlignLeft"] = lines({2: (1, 15), 5: (1, 10), 8: (1, 15), 11: (1, 10), 14: (1, 15)})
GLYPHS["TextEditAlignRight"] = lines({2: (1, 15), 5: (6, 15), 8: (1, 15), 11: (6, 15), 14: (1, 15)})
GLYPHS["TextEditAlignCenter"] = lines({2: (1, 15), 5: (4, 12), 8: (1, 15), 11: (4, 12), 14: (1, 15)})
GLYPHS["TextEditAlignJustify"] = lines({2: (1, 15), 5: (1, 15), 8: (1, 15), 11: (1, 15), 14: (1, 15)})


def ico(png_data, size):
    # ICONDIR, one ICONDIRENTRY, then the PNG image itself.
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(png_data), 6 + 16)
    return directory + entry + png_data


def key_image(x, y, size=48):
    cx = cy = size / 2
    if math.hypot(x + 0.5 - cx, y + 0.5 - cy) > size / 2 - 1:
        return CLEAR
    bow = math.hypot(x + 0.5 - 17, y + 0.5 - 24)
    in_key = (5 <= bow <= 9) or (22 <= x <= 38 and 22 <= y <= 26) or \
        (31 <= x <= 34 and 26 <= y <= 31) or (36 <= x <= 38 and 26 <= y <= 30)
    if in_key:
        return (0xF2, 0xB7, 0x05, 255)
    return (0x2E, 0x7B, 0xCF, 255)


def main():
    parser = argparse.ArgumentParser()
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "resources")
    parser.add_argument("--resources", default=root)
    args = parser.parse_args()
    os.makedirs(os.path.join(args.resources, "icons"), exist_ok=True)
    os.makedirs(os.path.join(args.resources, "images"), exist_ok=True)
    for name, glyph in GLYPHS.items():
        assert len(glyph) == 16 and all(len(row) == 16 for row in glyph), name
        data = png(16, 16, lambda x, y, g=glyph: INK if g[y][x] == "#" else CLEAR)
        with open(os.path.join(args.resources, "icons", "Vyn_%s.ico" % name), "wb") as out:
            out.write(ico(data, 16))
    with open(os.path.join(args.resources, "images", "AddAccess.png"), "wb") as out:
        out.write(png(48, 48, key_image))


if __name__ == "__main__":
    main()
