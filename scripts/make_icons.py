#!/usr/bin/env python3
"""Draws the overlay's 36 built-in icons as 32 x 32 PNGs with alpha.

A profession icon is a disc in the profession's colour with its number; an
elite-specialisation icon is a diamond in the same colour with the
profession's number over the elite's own number (1 to 3). Run from anywhere:
the PNGs are written to resources/icons/ and the resource script beside it.
"""
import os
import struct
import zlib

SIZE = 32
COLOURS = [  # one per profession, RGB
    (0x3C, 0x8D, 0xD8), (0xD8, 0x5A, 0x3C), (0xE0, 0xB0, 0x30),
    (0x4C, 0xB8, 0x5C), (0x9C, 0x5C, 0xD0), (0xD0, 0x48, 0x90),
    (0x40, 0xC0, 0xC0), (0x90, 0x90, 0x40), (0xB0, 0x70, 0x40),
]
# 3 x 5 digits, one string of rows per digit.
DIGITS = {
    "0": "111101101101111", "1": "010110010010111", "2": "111001111100111",
    "3": "111001111001111", "4": "101101111001001", "5": "111100111001111",
    "6": "111100111101111", "7": "111001001001001", "8": "111101111101111",
    "9": "111101111001111",
}
# Name, resource id: profession icon then its three elites, profession 1 first.
TABLE = [
    ("001", 133, "e101", 144, "e102", 154, "e103", 163),
    ("002", 135, "e201", 145, "e202", 155, "e203", 164),
    ("003", 136, "e301", 146, "e302", 156, "e303", 165),
    ("004", 137, "e401", 147, "e402", 157, "e403", 166),
    ("005", 139, "e501", 148, "e502", 158, "e503", 167),
    ("006", 140, "e601", 149, "e602", 159, "e603", 168),
    ("007", 141, "e701", 151, "e702", 160, "e703", 169),
    ("008", 142, "e801", 152, "e802", 161, "e803", 170),
    ("009", 143, "e901", 153, "e902", 162, "e903", 171),
]


def blank():
    return [[(0, 0, 0, 0)] * SIZE for _ in range(SIZE)]


def put_digit(pixels, digit, left, top, scale):
    rows = DIGITS[digit]
    for y in range(5):
        for x in range(3):
            if rows[y * 3 + x] == "1":
                for dy in range(scale):
                    for dx in range(scale):
                        pixels[top + y * scale + dy][left + x * scale + dx] = (255, 255, 255, 255)


def shape(inside, colour):
    pixels = blank()
    for y in range(SIZE):
        for x in range(SIZE):
            if inside(x - 15.5, y - 15.5):
                pixels[y][x] = colour + (255,)
    return pixels


def profession_icon(p):
    pixels = shape(lambda x, y: x * x + y * y <= 15 * 15, COLOURS[p - 1])
    put_digit(pixels, str(p), 10, 6, 4)  # 12 x 20, centred
    return pixels


def elite_icon(p, e):
    pixels = shape(lambda x, y: abs(x) + abs(y) <= 16, COLOURS[p - 1])
    put_digit(pixels, str(p), 13, 6, 2)
    put_digit(pixels, str(e), 13, 17, 2)
    return pixels


def png_bytes(pixels):
    raw = b"".join(b"\0" + b"".join(struct.pack("4B", *px) for px in row) for row in pixels)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "resources")
    folder = os.path.join(root, "icons")
    os.makedirs(folder, exist_ok=True)
    lines = ["// The overlay's built-in icons (made by scripts/make_icons.py).\n"]
    for p, row in enumerate(TABLE, start=1):
        for i in range(0, 8, 2):
            name, rid = row[i], row[i + 1]
            pixels = profession_icon(p) if i == 0 else elite_icon(p, i // 2)
            with open(os.path.join(folder, name + ".png"), "wb") as f:
                f.write(png_bytes(pixels))
            lines.append('%d PNG "resources/icons/%s.png"\n' % (rid, name))
    with open(os.path.join(root, "icons.rc"), "w") as f:
        f.writelines(lines)


if __name__ == "__main__":
    main()
