"""PNG files written with nothing but the standard library, for the scripts
that draw the program's icons and images: 8-bit RGBA, filter type 0 (none) on
every row, so the bytes depend only on the pixels."""
import struct
import zlib


def chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data
            + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def png_from_rows(width, height, rows, extra_chunks=b""):
    """rows: height byte strings of width RGBA pixels each."""
    raw = b"".join(b"\x00" + row for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + extra_chunks + chunk(b"IEND", b""))


def png(width, height, pixel):
    """pixel(x, y) gives an (r, g, b, a) tuple."""
    rows = [b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height)]
    return png_from_rows(width, height, rows)
