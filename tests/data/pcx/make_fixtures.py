#!/usr/bin/python3
"""Makes the PCX fixtures of tests/engine/formats/test_pcx.cpp and their reference decodes.

usage: /usr/bin/python3 tests/data/pcx/make_fixtures.py

Needs Pillow (Debian's python3-pil) and ImageMagick 6 (/usr/bin/convert). Writes good/NAME.pcx and
good/NAME.rgba: the reference decode as 8-bit RGBA, rows top down, from Pillow and ImageMagick, which
must agree where both read the file. Neither writes 4-bit pictures, so the 16-colour layouts (four 1-bit
planes, one 4-bit plane) are built here byte by byte, raw and run-length encoded. The outputs are
committed; CI does not need the tools.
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
W, H = 13, 7


def rgb_source():
    im = Image.new("RGB", (W, H))
    for y in range(H):
        for x in range(W):
            im.putpixel((x, y), ((x * 37 + y * 11) % 256, (x * 5 + y * 53) % 256, (x * 71 + y * 29 + 7) % 256))
    for x in range(2, 11):  # runs, and bytes of 0xC0 and above that need a run of one
        im.putpixel((x, 3), (0xC5, 0xC0, 0xFF))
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


def to_bytes(im, fmt, **kw):
    b = io.BytesIO()
    im.save(b, fmt, **kw)
    return b.getvalue()


def magick_write(im, extra=()):
    return subprocess.run([CONVERT, "png:-"] + list(extra) + ["pcx:-"], input=to_bytes(im, "PNG"),
                          capture_output=True, check=True).stdout


def header_info(data):
    return data[3], data[65], data[2]  # bits per pixel, planes, encoding


def make(name, data, want, magick_wrong=None):
    """Writes good/NAME.pcx and its reference. want = (bits per pixel, planes, encoding)."""
    got = header_info(data)
    assert got == want, "%s: header %s, wanted %s" % (name, got, want)
    refs = {}
    notes = []
    try:
        im = Image.open(io.BytesIO(data))
        im.load()
        refs["pillow"] = im.convert("RGBA").tobytes()
    except Exception as e:
        notes.append("Pillow: %s" % e)
    if magick_wrong:
        notes.append("ImageMagick: %s" % magick_wrong)
    else:
        refs["magick"] = subprocess.run([CONVERT, "pcx:-", "-depth", "8", "rgba:-"], input=data,
                                        capture_output=True, check=True).stdout
    first = next(iter(refs.values()))
    for tool, ref in refs.items():
        if ref != first:
            sys.exit("%s: %s disagrees with %s" % (name, tool, next(iter(refs))))
    with open(os.path.join(GOOD, name + ".pcx"), "wb") as f:
        f.write(data)
    with open(os.path.join(GOOD, name + ".rgba"), "wb") as f:
        f.write(first)
    print("%-14s %5d bytes  %d bit x %d plane(s)  %s  reference: %s%s" % (
        name, len(data), got[0], got[1], "RLE" if got[2] else "raw", "+".join(refs),
        "  (%s)" % "; ".join(notes) if notes else ""))


def pcx_file(bits, planes, bytes_per_line, palette16, body, encoding=1, trailer=b""):
    head = struct.pack("<BBBBhhhhhh", 10, 5, encoding, bits, 0, 0, W - 1, H - 1, 72, 72)
    head += palette16.ljust(48, b"\0") + b"\0" + bytes([planes]) + struct.pack("<HH", bytes_per_line, 1)
    return head.ljust(128, b"\0") + body + trailer


def rle(data):
    """ZSoft run-length encoding of one byte string (runs may span lines, as decoders allow)."""
    out = bytearray()
    i = 0
    while i < len(data):
        n = 1
        while i + n < len(data) and n < 63 and data[i + n] == data[i]:
            n += 1
        if n > 1 or data[i] >= 0xC0:
            out += bytes([0xC0 | n, data[i]])
        else:
            out.append(data[i])
        i += n
    return bytes(out)


def sixteen_colours():
    im = palette_source(16)
    pal = bytes(im.getpalette()[:48])
    return im, pal


def planar4(im):
    """Four 1-bit planes per line, bit n of the index in plane n."""
    bpl = 2
    out = bytearray()
    for y in range(H):
        for n in range(4):
            line = bytearray(bpl)
            for x in range(W):
                if (im.getpixel((x, y)) >> n) & 1:
                    line[x >> 3] |= 0x80 >> (x & 7)
            out += line
    return bytes(out), bpl


def packed4(im):
    """One plane, two pixels a byte, high nibble first; lines padded to an even length."""
    bpl = 8
    out = bytearray()
    for y in range(H):
        line = bytearray(bpl)
        for x in range(W):
            line[x >> 1] |= im.getpixel((x, y)) << (0 if x & 1 else 4)
        out += line
    return bytes(out), bpl


def main():
    os.makedirs(GOOD, exist_ok=True)
    rgb = rgb_source()
    # Pillow leaves the header palette of its 1-bit files black (and reads them as black and white whatever
    # the palette says): the file gets the black and white palette Pillow means.
    bw = bytearray(to_bytes(rgb.convert("1"), "PCX"))
    bw[16:22] = b"\0\0\0\xff\xff\xff"
    make("bw1", bytes(bw), (1, 1, 1), magick_wrong="ignores the header palette of 1-bit files, 0 is white")
    make("pal8", to_bytes(palette_source(200), "PCX"), (8, 1, 1))
    make("gray8", to_bytes(rgb.convert("L"), "PCX"), (8, 1, 1))
    make("im-pal8", magick_write(palette_source(200)), (8, 1, 1))
    make("rgb24", to_bytes(rgb, "PCX"), (8, 3, 1))
    make("im-rgb24", magick_write(rgb), (8, 3, 1))
    im16, pal16 = sixteen_colours()
    body, bpl = planar4(im16)
    make("ega4-rle", pcx_file(1, 4, bpl, pal16, rle(body)), (1, 4, 1))
    make("ega4-raw", pcx_file(1, 4, bpl, pal16, body, encoding=0), (1, 4, 0))
    body, bpl = packed4(im16)
    make("nibble4-rle", pcx_file(4, 1, bpl, pal16, rle(body)), (4, 1, 1))


if __name__ == "__main__":
    main()
