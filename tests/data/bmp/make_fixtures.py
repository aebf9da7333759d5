#!/usr/bin/python3
"""Makes the BMP fixtures of tests/engine/formats/test_bmp.cpp and their reference decodes.

usage: /usr/bin/python3 tests/data/bmp/make_fixtures.py

Needs Pillow (Debian's python3-pil) and ImageMagick 6 (/usr/bin/convert). Writes good/NAME.bmp and
good/NAME.rgba: the reference decode as 8-bit RGBA, rows top down. Every file is decoded by Pillow and
by ImageMagick where they can read it, and the two must agree; packed 16-bit files are compared at the
precision of their fields, and their reference is stored as each field widened by v * 255 / max, rounded
(ImageMagick 6 widens 4-bit fields and 1-bit alpha by shifting instead, 15 -> 240 and 1 -> 128).
Files no tool writes (RLE4 with deltas, a 124-byte header with an alpha mask) are built here byte by byte.
The outputs are committed; CI does not need the tools.
"""
import io
import os
import struct
import subprocess
import sys

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
GOOD = os.path.join(HERE, "good")
CONVERT = "/usr/bin/convert"
W, H = 13, 7  # odd width: 24-bit rows need padding


def rgb_source():
    im = Image.new("RGB", (W, H))
    for y in range(H):
        for x in range(W):
            im.putpixel((x, y), ((x * 37 + y * 11) % 256, (x * 5 + y * 53) % 256, (x * 71 + y * 29 + 7) % 256))
    im.putpixel((0, 0), (255, 255, 255))
    im.putpixel((W - 1, H - 1), (0, 0, 0))
    im.putpixel((1, 0), (255, 0, 0))
    return im


def rgba_source():
    im = rgb_source().convert("RGBA")
    for y in range(H):
        for x in range(W):
            r, g, b, _ = im.getpixel((x, y))
            im.putpixel((x, y), (r, g, b, (x * 19 + y * 40) % 256))
    im.putpixel((2, 0), (10, 20, 30, 0))
    im.putpixel((3, 0), (40, 50, 60, 255))
    return im


def palette_source(colors):
    im = Image.new("P", (W, H))
    pal = []
    for i in range(256):
        pal += [(i * 53) % 256, (i * 97 + 31) % 256, (i * 13 + 200) % 256]
    im.putpalette(pal)
    for y in range(H):
        for x in range(W):
            im.putpixel((x, y), (x * 3 + y * 5) % colors)
    return im


def png_bytes(im):
    b = io.BytesIO()
    im.save(b, "PNG")
    return b.getvalue()


def magick(args, data=None):
    return subprocess.run([CONVERT] + args, input=data, capture_output=True, check=True).stdout


def magick_write(im, spec, extra=()):
    """ImageMagick writes the PNG of im as spec (e.g. "BMP3:-")."""
    return magick(["png:-"] + list(extra) + [spec], png_bytes(im))


def pillow_rgba(data):
    try:
        im = Image.open(io.BytesIO(data))
        im.load()
    except Exception as e:  # Pillow refuses some layouts; ImageMagick then decides alone
        return None, str(e)
    return im.convert("RGBA").tobytes(), None


def magick_rgba(data):
    return magick(["bmp:-", "-depth", "8", "rgba:-"], data)


def header(data):
    size = struct.unpack_from("<I", data, 14)[0]
    if size == 12:
        w, h, _, bits = struct.unpack_from("<HHHH", data, 18)
        return size, w, h, bits, 0
    w, h, _, bits, comp = struct.unpack_from("<iiHHI", data, 18)
    return size, w, h, bits, comp


def quantise(rgba, fields, tool):
    """RGBA -> the same RGBA with every channel cut to its field width and widened again exactly."""
    out = bytearray(len(rgba))
    for i, v in enumerate(rgba):
        bits = fields[i % 4]
        if bits == 8:
            out[i] = v
            continue
        if bits == 0:
            out[i] = 255 if i % 4 == 3 else 0
            continue
        m = (1 << bits) - 1
        q = v >> (8 - bits) if tool == "magick" and bits in (1, 4) else (v * m + 127) // 255
        out[i] = (q * 255 + m // 2) // m
    return bytes(out)


def without_alpha(rgba):
    return bytes(v for i, v in enumerate(rgba) if i % 4 != 3)


def make(name, data, want, fields=(8, 8, 8, 8), pillow_drops_alpha=False, pillow_wrong=None):
    """Writes good/NAME.bmp and its reference. want = (header size, bit count, compression, top-down).
    pillow_drops_alpha: Pillow reads 32-bit BI_RGB and 1-5-5-5 pixels as RGB; its colours must still agree.
    pillow_wrong: why Pillow's decode is not used at all."""
    size, w, h, bits, comp = header(data)
    got = (size, bits, comp, h < 0)
    assert got == want, "%s: header %s, wanted %s" % (name, got, want)
    refs = {}
    pil, why = pillow_rgba(data) if not pillow_wrong else (None, pillow_wrong)
    if pil is not None:
        refs["pillow"] = quantise(pil, fields, "pillow")
    refs["magick"] = quantise(magick_rgba(data), fields, "magick")
    first = next(iter(refs.values()))
    if pillow_drops_alpha:
        if without_alpha(refs.pop("pillow")) != without_alpha(refs["magick"]):
            sys.exit("%s: Pillow's colours disagree with ImageMagick's" % name)
        first = refs["magick"]
        why = "alpha dropped"
    for tool, ref in refs.items():
        if ref != first:
            sys.exit("%s: %s disagrees with %s" % (name, tool, next(iter(refs))))
    with open(os.path.join(GOOD, name + ".bmp"), "wb") as f:
        f.write(data)
    with open(os.path.join(GOOD, name + ".rgba"), "wb") as f:
        f.write(first)
    print("%-16s %5d bytes  header %3d  %2d bit  compression %d%s  reference: %s%s" % (
        name, len(data), size, bits, comp, "  top-down" if h < 0 else "", "+".join(refs),
        "" if why is None else " (Pillow: %s)" % why))


def top_down(data):
    """The same picture with a negative height and its rows in top-down order."""
    size, w, h, bits, comp = header(data)
    offset = struct.unpack_from("<I", data, 10)[0]
    row = ((w * bits + 31) // 32) * 4
    rows = [data[offset + i * row: offset + (i + 1) * row] for i in range(h)]
    out = bytearray(data[:offset]) + b"".join(reversed(rows))
    struct.pack_into("<i", out, 22, -h)
    return bytes(out)


def bmp_file(info, palette, pixels):
    """File header + info header bytes (image size filled in) + palette + pixels."""
    offset = 14 + len(info) + len(palette)
    info = info[:20] + struct.pack("<I", len(pixels)) + info[24:]
    return b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset) + info + palette + pixels


def rle4_with_deltas():
    """8 x 4, RLE4: encoded runs, an absolute run with its pad byte, a delta, end of line, end of bitmap."""
    info = struct.pack("<IiiHHIIiiII", 40, 8, 4, 1, 4, 2, 0, 2835, 2835, 16, 0)
    palette = b"".join(struct.pack("<BBBB", (i * 16) % 256, 255 - i * 16, (i * 40) % 256, 0) for i in range(16))
    stream = bytes([
        4, 0x12, 0, 3, 0x34, 0x50, 0, 0,      # bottom row: 1 2 1 2 3 4 5, then end of line
        2, 0xAB, 0, 2, 3, 1, 2, 0xCD, 0, 0,   # row 1: A B, delta 3 right 1 up, row 2 from x=5: C D
        0, 5, 0x67, 0x89, 0xA0, 0, 0, 1,      # row 3: absolute 6 7 8 9 A (pad byte), end of bitmap
        0, 0,                                 # ImageMagick reads two bytes past the end of bitmap
    ])
    return bmp_file(info, palette, stream)


def v5_alpha_mask_all_zero():
    """4 x 2, 32-bit bit fields with a 124-byte header whose alpha mask is 0xFF000000; every alpha is 0."""
    info = struct.pack("<IiiHHIIiiII", 124, 4, 2, 1, 32, 3, 0, 2835, 2835, 0, 0)
    info += struct.pack("<IIII", 0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000)
    info += b"sRGB"[::-1] + bytes(124 - len(info) - 4)
    pixels = b"".join(struct.pack("<BBBB", 20 * i, 200 - 20 * i, 7 * i, 0) for i in range(8))
    return bmp_file(info, b"", pixels)


def main():
    os.makedirs(GOOD, exist_ok=True)
    rgb, rgba = rgb_source(), rgba_source()

    def pillow_bmp(im):
        b = io.BytesIO()
        im.save(b, "BMP")
        return b.getvalue()

    make("pal1", pillow_bmp(rgb.convert("1")), (40, 1, 0, False))
    make("pal4", magick_write(palette_source(16), "BMP3:-", ["-colors", "16", "-compress", "none"]),
         (40, 4, 0, False))
    make("pal8", pillow_bmp(palette_source(200)), (40, 8, 0, False))
    make("gray8", pillow_bmp(rgb.convert("L")), (40, 8, 0, False))
    make("pal8-rle", magick_write(palette_source(200), "BMP3:-", ["-type", "palette", "-compress", "RLE"]),
         (40, 8, 1, False))
    make("pal8-os2", magick_write(palette_source(200), "BMP2:-", ["-type", "palette", "-compress", "none"]),
         (12, 8, 0, False))
    make("rgb24", pillow_bmp(rgb), (40, 24, 0, False))
    make("rgb24-topdown", top_down(pillow_bmp(rgb)), (40, 24, 0, True))
    make("rgba32-bi-rgb", pillow_bmp(rgba), (40, 32, 0, False), pillow_drops_alpha=True)
    make("rgba32-v5", magick_write(rgba, "BMP:-"), (124, 32, 3, False))
    make("rgb16-565", magick_write(rgb, "BMP:-", ["-define", "bmp:subtype=RGB565"]), (124, 16, 3, False),
         (5, 6, 5, 0))
    make("argb16-1555", magick_write(rgba, "BMP:-", ["-define", "bmp:subtype=ARGB1555"]), (124, 16, 3, False),
         (5, 5, 5, 1), pillow_drops_alpha=True)
    make("argb16-4444", magick_write(rgba, "BMP:-", ["-define", "bmp:subtype=ARGB4444"]), (124, 16, 3, False),
         (4, 4, 4, 4))
    make("rle4-delta", rle4_with_deltas(), (40, 4, 2, False), pillow_wrong="9.4 misreads RLE4")
    make("v5-alpha-zero", v5_alpha_mask_all_zero(), (124, 32, 3, False))


if __name__ == "__main__":
    main()
