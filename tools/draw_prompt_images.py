#!/usr/bin/env python3
"""Draws the images of the container-open prompt into resources/images/.

Plain shapes on transparent or gradient backgrounds, written as PNG (and one
24-bit BMP) with nothing but the standard library, so that the images can be
redrawn anywhere:

  OpenHeader.png      the prompt's default header banner
  Vyn_OpenHeader.bmp  the banner the container engine's prompt shows
  SosAccess24.png     the rescue button (a red and white ring)
  SosAccess16.png, SosAccess32.png
                      the same ring: the rescue wizard's window icon and the
                      rescue-password choice
  SosAccessOta.png    the one-time-access choice (a ticket with a hole)
  WizSosRedBullet.png the rescue pages' bullets (a red dot)
  NewPwd.png          the new-password page's image (three dots in a field)
  OpenZoneToolbar.png 25 x 25 tiles: password, key file, token
  KCImageList16.png   16 x 16 tiles; 11 login, 12 key file, 13 token; the
                      helpdesk list's 58 person, 59 web link, 60 mail,
                      61 telephone, 62 fax, 63 message
  ImageList24.png     24 x 24 tiles; 2 the personal access file (a sheet with
                      a padlock)
  Vyn_Header.jpg      the wizard pages' header banner and its one-pixel
  Vyn_HeaderHorz.jpg  filler, JPEG through netpbm's pnmtojpeg
"""
import math
import os
import struct
import subprocess
import sys

from pngfile import png


def bmp(width, height, pixel):
    stride = (width * 3 + 3) & ~3
    data = b""
    for y in reversed(range(height)):
        row = b"".join(bytes((b, g, r)) for r, g, b, _ in (pixel(x, y) for x in range(width)))
        data += row + b"\x00" * (stride - width * 3)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    return b"BM" + struct.pack("<IHHI", 14 + 40 + len(data), 0, 0, 54) + info + data


def jpeg(width, height, pixel):
    # Opaque pixels only: the alpha channel is dropped.
    ppm = b"P6 %d %d 255\n" % (width, height) + b"".join(
        bytes(pixel(x, y)[:3]) for y in range(height) for x in range(width))
    return subprocess.run(["pnmtojpeg", "-quality=95"], input=ppm, check=True,
                          stdout=subprocess.PIPE).stdout


CLEAR = (0, 0, 0, 0)


def banner(x, y, width=480, height=64):
    # A blue gradient with a padlock near the right edge.
    t = x / width
    base = (int(20 + 30 * t), int(60 + 70 * t), int(120 + 90 * t), 255)
    cx, top = width - 52, 14
    in_body = cx - 14 <= x <= cx + 14 and top + 16 <= y <= top + 40
    d = math.hypot(x - cx, y - (top + 16))
    in_shackle = 7 <= d <= 11 and y <= top + 16
    if in_body or in_shackle:
        return (235, 235, 240, 255)
    return base


def ring(x, y, size=24):
    c = (size - 1) / 2
    d = math.hypot(x - c, y - c)
    if d > c or d < c * 0.45:
        return CLEAR
    angle = (math.degrees(math.atan2(y - c, x - c)) + 360) % 360
    return (210, 30, 30, 255) if int((angle + 45) // 90) % 2 == 0 else (250, 250, 250, 255)


def ticket(x, y, size=32):
    # A tilted card with a round hole.
    c = (size - 1) / 2
    u, v = (x - c) * 0.94 + (y - c) * 0.34, (y - c) * 0.94 - (x - c) * 0.34
    if abs(u) > size * 0.42 or abs(v) > size * 0.24:
        return CLEAR
    if math.hypot(u - size * 0.26, v) < size * 0.07:
        return CLEAR
    edge = abs(u) > size * 0.42 - 1.5 or abs(v) > size * 0.24 - 1.5
    return (140, 20, 20, 255) if edge else (210, 30, 30, 255)


def bullet(x, y, size=16):
    c = (size - 1) / 2
    d = math.hypot(x - c, y - c)
    if d > size * 0.3:
        return CLEAR
    return (250, 120, 120, 255) if d < size * 0.1 else (210, 30, 30, 255)


def password_tile(x, y, s):
    # Three dots in a field.
    if 2 <= y <= s - 3 and 1 <= x <= s - 2 and (y in (2, s - 3) or x in (1, s - 2)):
        return (60, 60, 70, 255)
    for i in range(3):
        cx = s * (i + 1) / 4
        if math.hypot(x - cx, y - s / 2) <= s / 10 + 0.5:
            return (30, 30, 30, 255)
    return CLEAR


def keyfile_tile(x, y, s):
    # A sheet with a folded corner and a key bow on it.
    fold = s // 4
    left, right, top, bottom = s // 5, s - s // 5, 1, s - 2
    if not (left <= x <= right and top <= y <= bottom):
        return CLEAR
    if x - (right - fold) > y - top:
        return CLEAR
    if math.hypot(x - s / 2, y - s * 0.45) <= s / 7:
        return (200, 150, 20, 255)
    edge = x in (left, right) or y in (top, bottom) or x - (right - fold) == y - top
    return (70, 70, 80, 255) if edge else (245, 245, 235, 255)


def token_tile(x, y, s):
    # A card with a gold chip.
    if not (1 <= x <= s - 2 and s // 5 <= y <= s - s // 5):
        return CLEAR
    if s // 5 <= x <= s // 5 + s // 4 and s * 2 // 5 <= y <= s * 3 // 5:
        return (220, 180, 40, 255)
    return (40, 110, 180, 255)


def plain_tile(index):
    hue = [(120, 120, 120, 255), (90, 140, 90, 255), (140, 90, 90, 255)][index % 3]

    def draw(x, y, s):
        return hue if abs(x - s / 2) + abs(y - s / 2) <= s / 3 else CLEAR
    return draw


def person_tile(x, y, s):
    if math.hypot(x - s / 2, y - s * 0.3) <= s / 5:
        return (60, 90, 150, 255)
    if y >= s * 0.55 and abs(x - s / 2) <= s * 0.38 - (s - 1 - y) * 0.2:
        return (60, 90, 150, 255)
    return CLEAR


def globe_tile(x, y, s):
    c = (s - 1) / 2
    d = math.hypot(x - c, y - c)
    if d > c:
        return CLEAR
    if abs(d - c) < 1 or abs(x - c) < 0.6 or abs(y - c) < 0.6 or abs(math.hypot((x - c) * 2, y - c) - c) < 0.8:
        return (30, 80, 160, 255)
    return (200, 225, 250, 255)


def envelope_tile(x, y, s):
    top, bottom = s // 4, s - s // 4
    if not (1 <= x <= s - 2 and top <= y <= bottom):
        return CLEAR
    edge = x in (1, s - 2) or y in (top, bottom) or abs((y - top) - abs(x - (s - 1) / 2) * 0.0 - (x if x < s / 2 else s - 1 - x) * 0.6) < 0.7
    return (90, 90, 100, 255) if edge else (250, 245, 225, 255)


def phone_tile(x, y, s):
    if 3 <= x <= s - 4 and 1 <= y <= s - 2 and (x - 3) * 2 <= s:
        return (50, 50, 60, 255) if x in (3, s - 4) or y in (1, s - 2) else (120, 200, 120, 255)
    return CLEAR


def fax_tile(x, y, s):
    if 1 <= x <= s - 2 and s // 2 <= y <= s - 2:
        return (70, 70, 80, 255)
    if 4 <= x <= s - 5 and 1 <= y < s // 2:
        return (250, 250, 250, 255) if y % 3 else (120, 120, 120, 255)
    return CLEAR


def bubble_tile(x, y, s):
    if math.hypot((x - s / 2) / 1.0, (y - s * 0.42) * 1.3) <= s * 0.42:
        return (240, 200, 60, 255)
    if s * 0.25 <= x <= s * 0.4 and s * 0.7 <= y <= s - 2 and x - s * 0.25 >= y - s * 0.7:
        return (240, 200, 60, 255)
    return CLEAR


def header_banner(x, y, width=600, height=58):
    # White, fading into a light blue band with a key at the right.
    t = x / width
    base = (int(255 - 40 * t), int(255 - 25 * t), 255, 255)
    cx, cy = width - 40, height // 2
    if math.hypot(x - cx, y - cy) <= 10 and math.hypot(x - cx, y - cy) >= 5:
        return (200, 150, 20, 255)
    if cx - 34 <= x <= cx - 10 and cy - 2 <= y <= cy + 2:
        return (200, 150, 20, 255)
    if x in (cx - 30, cx - 24) and cy + 2 < y <= cy + 8:
        return (200, 150, 20, 255)
    return base


def access_file_tile(x, y, s):
    # A sheet with a folded corner and a padlock on it.
    fold = s // 4
    left, right, top, bottom = s // 6, s - s // 6, 1, s - 2
    if not (left <= x <= right and top <= y <= bottom):
        return CLEAR
    if x - (right - fold) > y - top:
        return CLEAR
    cx, body = s / 2, s * 0.5
    if cx - s / 6 <= x <= cx + s / 6 and body <= y <= body + s / 4:
        return (40, 90, 170, 255)
    d = math.hypot(x - cx, y - body)
    if s / 10 <= d <= s / 10 + 1.5 and y <= body:
        return (40, 90, 170, 255)
    edge = x in (left, right) or y in (top, bottom) or x - (right - fold) == y - top
    return (70, 70, 80, 255) if edge else (245, 245, 235, 255)


def header_filler(x, y):
    return (255, 255, 255, 255)


def strip(tiles, s):
    def pixel(x, y):
        return tiles[x // s](x % s, y, s)
    return len(tiles) * s, s, pixel


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "resources", "images")
    files = {
        "OpenHeader.png": png(480, 64, banner),
        "Vyn_OpenHeader.bmp": bmp(480, 64, banner),
        "SosAccess24.png": png(24, 24, ring),
        "SosAccess16.png": png(16, 16, lambda x, y: ring(x, y, 16)),
        "SosAccess32.png": png(32, 32, lambda x, y: ring(x, y, 32)),
        "SosAccessOta.png": png(32, 32, ticket),
        "WizSosRedBullet.png": png(16, 16, bullet),
        "NewPwd.png": png(32, 32, lambda x, y: password_tile(x, y, 32)),
        "OpenZoneToolbar.png": png(*strip([password_tile, keyfile_tile, token_tile], 25)),
        "KCImageList16.png": png(*strip([plain_tile(i) for i in range(11)] +
                                        [password_tile, keyfile_tile, token_tile] +
                                        [plain_tile(i) for i in range(14, 58)] +
                                        [person_tile, globe_tile, envelope_tile, phone_tile,
                                         fax_tile, bubble_tile], 16)),
        "ImageList24.png": png(*strip([plain_tile(0), plain_tile(1), access_file_tile], 24)),
        "Vyn_Header.jpg": jpeg(600, 58, header_banner),
        "Vyn_HeaderHorz.jpg": jpeg(1, 58, header_filler),
    }
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
