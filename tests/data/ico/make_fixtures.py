#!/usr/bin/python3
"""Makes the icon and cursor fixtures of tests/platform/test_icon.cpp and their reference decodes.

usage: /usr/bin/python3 tests/data/ico/make_fixtures.py

Needs Pillow (Debian's python3-pil). The files are built here byte by byte, so that every layout the
reader takes is present: BMP entries of 1, 4, 8, 16, 24 and 32 bits with their AND masks (odd widths,
so rows are padded), PNG entries, a directory size of 0 meaning 256, and two entries of one size and
different depths. Writes ico/good/NAME.ico and cur/good/NAME.cur, and a line "NAME WxH rgba8 HASH" per
file into ico/reference.txt and cur/reference.txt: the picture Pillow picks (the largest, of equal sizes
the deepest) as 8-bit RGBA, rows top down, hashed with 64-bit FNV-1a. Pillow's
cursor plugin leaves the AND mask out, so cursors are decoded by its icon plugin on a copy whose header
says icon. One file is outside what Pillow reads the way Windows does: a 32-bit entry whose alpha bytes
are all zero, which Windows draws through its AND mask; its pixels are computed here. The outputs are
committed; CI does not need the tools. The few files copied from other projects' test suites are listed
with their origin in SOURCES.tsv (good/ ones get a reference line too; bad/ ones must be refused).
"""
import io
import os
import struct

from PIL import Image, IcoImagePlugin  # noqa: F401 (registers the plugin)

HERE = os.path.dirname(os.path.abspath(__file__))
ICO_GOOD = os.path.join(HERE, "good")
CUR_GOOD = os.path.join(os.path.dirname(HERE), "cur", "good")
W, H = 7, 5


def colour(x, y):
    return ((x * 37 + y * 11) % 256, (x * 5 + y * 53) % 256, (x * 71 + y * 29 + 7) % 256)


def masked(x, y):
    return (x + 2 * y) % 3 == 0


def row_bytes(w, bits):
    return ((w * bits + 31) // 32) * 4


def palette(n):
    return [((i * 53) % 256, (i * 97 + 31) % 256, (i * 13 + 200) % 256) for i in range(n)]


def pack_bits(values, bits, w):
    out = bytearray(row_bytes(w, bits))
    for x, v in enumerate(values):
        bit = x * bits
        out[bit // 8] |= v << (8 - bits - bit % 8)
    return bytes(out)


def and_mask(w, h, is_masked):
    return b"".join(pack_bits([1 if is_masked(x, y) else 0 for x in range(w)], 1, w) for y in reversed(range(h)))


def bmp_entry(w, h, bits, is_masked=masked, alpha=None):
    """A BITMAPINFOHEADER picture of twice the height: colours, then the AND mask, bottom row first."""
    rows = []
    pal = b""
    if bits <= 8:
        n = 1 << bits
        pal = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in palette(n))
        for y in reversed(range(h)):
            rows.append(pack_bits([(x * 3 + y * 5) % n for x in range(w)], bits, w))
    else:
        for y in reversed(range(h)):
            row = bytearray()
            for x in range(w):
                r, g, b = colour(x, y)
                if bits == 16:
                    row += struct.pack("<H", (r >> 3) << 10 | (g >> 3) << 5 | (b >> 3))
                elif bits == 24:
                    row += bytes((b, g, r))
                else:
                    row += bytes((b, g, r, alpha(x, y) if alpha else 0))
            row += bytes(row_bytes(w, bits) - len(row))
            rows.append(bytes(row))
    data = b"".join(rows) + and_mask(w, h, is_masked)
    header = struct.pack("<IiiHHIIiiII", 40, w, 2 * h, 1, bits, 0, len(data), 0, 0, len(pal) // 4, 0)
    return header + pal + data


def png_entry(w, h, mode="RGBA"):
    im = Image.new(mode, (w, h))
    for y in range(h):
        for x in range(w):
            r, g, b = colour(x % 13, y % 11)
            im.putpixel((x, y), (r, g, b, (x * 9 + y * 5) % 256) if mode == "RGBA" else (r, g, b))
    out = io.BytesIO()
    im.save(out, "PNG")
    return out.getvalue()


def icon_file(entries, kind=1):
    """entries: (width, height, bits, data, hot_x, hot_y); sizes of 256 are written as 0."""
    head = struct.pack("<HHH", 0, kind, len(entries))
    offset = 6 + 16 * len(entries)
    directory = b""
    for w, h, bits, data, hx, hy in entries:
        planes, count = (hx, hy) if kind == 2 else (1, bits)
        directory += struct.pack("<BBBBHHII", w % 256, h % 256, 0, 0, planes, count, len(data), offset)
        offset += len(data)
    return head + directory + b"".join(e[3] for e in entries)


def pillow_rgba(data):
    if data[2] == 2:  # read cursors with the icon plugin, which applies the AND mask
        data = data[:2] + b"\x01" + data[3:]
    im = Image.open(io.BytesIO(data))
    im.load()
    return im.size, im.convert("RGBA").tobytes()


def fnv1a64(data):
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h


REFERENCES = {}


def write(folder, name, data, rgba=None):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)
    (w, h), pixels = rgba if rgba else pillow_rgba(data)
    REFERENCES.setdefault(os.path.dirname(folder), []).append("%s %dx%d rgba8 %s" % (name, w, h, fnv1a64(pixels)))


def main():
    def alpha(x, y):
        return (x * 40 + y * 20) % 256

    for bits in (1, 4, 8, 16, 24):
        write(ICO_GOOD, "depth%d.ico" % bits, icon_file([(W, H, bits, bmp_entry(W, H, bits), 0, 0)]))
    # Real alpha: the AND mask (all set here) no longer counts.
    write(ICO_GOOD, "depth32.ico",
          icon_file([(W, H, 32, bmp_entry(W, H, 32, is_masked=lambda x, y: True, alpha=alpha), 0, 0)]))
    # Alpha bytes all zero: the AND mask decides, as Windows draws it.
    expected = b"".join(bytes(colour(x, y)) + (b"\0" if masked(x, y) else b"\xff") for y in range(H) for x in range(W))
    write(ICO_GOOD, "depth32-mask.ico", icon_file([(W, H, 32, bmp_entry(W, H, 32), 0, 0)]), ((W, H), expected))
    write(ICO_GOOD, "png.ico", icon_file([(W, H, 32, png_entry(W, H), 0, 0)]))
    # Largest wins, and a directory size of 0 is 256.
    write(ICO_GOOD, "sizes.ico", icon_file([
        (16, 16, 8, bmp_entry(16, 16, 8), 0, 0),
        (256, 256, 24, png_entry(256, 256, "RGB"), 0, 0),
        (32, 32, 4, bmp_entry(32, 32, 4), 0, 0),
    ]))
    # Of two entries of one size the deeper wins, wherever it stands.
    write(ICO_GOOD, "twins.ico", icon_file([
        (W, H, 8, bmp_entry(W, H, 8), 0, 0),
        (W, H, 32, bmp_entry(W, H, 32, alpha=alpha), 0, 0),
        (W, H, 4, bmp_entry(W, H, 4), 0, 0),
    ]))
    write(CUR_GOOD, "cursor4.cur", icon_file([(W, H, 4, bmp_entry(W, H, 4), 3, 2)], kind=2))
    # Files copied from other projects' test suites (SOURCES.tsv) are decoded as they are.
    for folder in (os.path.dirname(ICO_GOOD), os.path.dirname(CUR_GOOD)):
        with open(os.path.join(folder, "SOURCES.tsv")) as f:
            for line in f.read().splitlines()[1:]:
                name = line.split("\t")[0]
                if name.startswith("good/"):
                    with open(os.path.join(folder, name), "rb") as g:
                        (w, h), pixels = pillow_rgba(g.read())
                    REFERENCES.setdefault(folder, []).append(
                        "%s %dx%d rgba8 %s" % (os.path.basename(name), w, h, fnv1a64(pixels)))
    for folder, lines in REFERENCES.items():
        with open(os.path.join(folder, "reference.txt"), "w") as f:
            f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
