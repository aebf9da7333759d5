#!/usr/bin/python3
"""Makes the Targa fixtures of tests/engine/formats/test_targa.cpp and their reference decodes.

usage: /usr/bin/python3 tests/data/tga/make_fixtures.py

Needs Pillow (Debian's python3-pil) and ImageMagick 6 (/usr/bin/convert). Writes good/NAME.tga and
good/NAME.rgba: the reference decode as 8-bit RGBA, rows top down. Every file is decoded by Pillow and by
ImageMagick where they read it right, and the two must agree; 16-bit pixels are compared at the precision
of their 5-bit fields and stored widened as v * 255 / 31, rounded. Layouts neither tool writes (16-bit
pixels and colour maps, right-to-left rows, the TGA 2.0 extension area) are built here byte by byte. The outputs are committed; CI does not need the tools.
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
    # Runs for the RLE encoders, also across a row end.
    for x in range(3, 9):
        im.putpixel((x, 2), (200, 100, 50))
    for x in range(10, 13):
        im.putpixel((x, 4), (1, 2, 3))
    im.putpixel((0, 5), (1, 2, 3))
    return im


def rgba_source():
    im = rgb_source().convert("RGBA")
    for y in range(H):
        for x in range(W):
            r, g, b, _ = im.getpixel((x, y))
            im.putpixel((x, y), (r, g, b, 255 if y == 2 else (x * 19 + y * 40) % 256))
    return im


def palette_source():
    im = Image.new("P", (W, H))
    pal = []
    for i in range(256):
        pal += [(i * 53) % 256, (i * 97 + 31) % 256, (i * 13 + 200) % 256]
    im.putpalette(pal)
    for y in range(H):
        for x in range(W):
            im.putpixel((x, y), 7 if y == 3 and x < 9 else (x * 3 + y * 5) % 200)
    return im


def pillow_tga(im, rle=False, top=False):
    b = io.BytesIO()
    im.save(b, "TGA", compression="tga_rle" if rle else None, orientation=1 if top else -1)
    return b.getvalue()


def png_bytes(im):
    b = io.BytesIO()
    im.save(b, "PNG")
    return b.getvalue()


def magick(args, data=None):
    return subprocess.run([CONVERT] + args, input=data, capture_output=True, check=True).stdout


def pillow_rgba(data):
    try:
        im = Image.open(io.BytesIO(data))
        im.load()
    except Exception as e:
        return None, str(e)
    return im.convert("RGBA").tobytes(), None


def quantise(rgba, fields):
    """Every channel cut to its field width and widened again exactly; absent alpha is opaque."""
    out = bytearray(len(rgba))
    for i, v in enumerate(rgba):
        bits = fields[i % 4]
        if bits == 8:
            out[i] = v
        elif bits == 0:
            out[i] = 255
        else:
            m = (1 << bits) - 1
            out[i] = (((v * m + 127) // 255) * 255 + m // 2) // m
    return bytes(out)


def without_alpha(rgba):
    return bytes(v for i, v in enumerate(rgba) if i % 4 != 3)


def header(data):
    return struct.unpack_from("<BBBHHBhhhhBB", data, 0)


def make(name, data, want, fields=(8, 8, 8, 8), pillow_drops_alpha=False, magick_wrong=None):
    """Writes good/NAME.tga and its reference. want = (image type, pixel depth, descriptor)."""
    h = header(data)
    got = (h[2], h[10], h[11])
    assert got == want, "%s: header %s, wanted %s" % (name, got, want)
    refs = {}
    pil, why = pillow_rgba(data)
    if pil is not None:
        refs["pillow"] = quantise(pil, fields)
    if not magick_wrong:
        # ImageMagick leaves rows as stored and reports the origin; -auto-orient applies it.
        refs["magick"] = quantise(magick(["tga:-", "-auto-orient", "-depth", "8", "rgba:-"], data), fields)
    if pillow_drops_alpha:
        if without_alpha(refs.pop("pillow")) != without_alpha(refs["magick"]):
            sys.exit("%s: Pillow's colours disagree with ImageMagick's" % name)
        why = "alpha dropped"
    first = next(iter(refs.values()))
    for tool, ref in refs.items():
        if ref != first:
            sys.exit("%s: %s disagrees with %s" % (name, tool, next(iter(refs))))
    with open(os.path.join(GOOD, name + ".tga"), "wb") as f:
        f.write(data)
    with open(os.path.join(GOOD, name + ".rgba"), "wb") as f:
        f.write(first)
    notes = [n for n in ("Pillow: %s" % why if why else "", "ImageMagick: %s" % magick_wrong if magick_wrong else "") if n]
    print("%-14s %5d bytes  type %2d  %2d bit  descriptor 0x%02x  reference: %s%s" % (
        name, len(data), got[0], got[1], got[2], "+".join(refs), "  (%s)" % "; ".join(notes) if notes else ""))


def tga(image_type, depth, descriptor, pixels, width=W, height=H, cmap=b"", cmap_entries=0, cmap_bits=0,
        image_id=b"", trailer=b""):
    head = struct.pack("<BBBHHBhhhhBB", len(image_id), 1 if cmap_entries else 0, image_type, 0, cmap_entries,
                       cmap_bits, 0, 0, width, height, depth, descriptor)
    return head + image_id + cmap + pixels + trailer


def word555(r, g, b, a=0):
    return (a << 15) | (r >> 3) << 10 | (g >> 3) << 5 | (b >> 3)


def rows(im, bottom_up, right_to_left=False):
    """The picture's pixels in file order."""
    ys = range(H - 1, -1, -1) if bottom_up else range(H)
    xs = range(W - 1, -1, -1) if right_to_left else range(W)
    return [im.getpixel((x, y)) for y in ys for x in xs]


def bgr(pixels):
    return b"".join(struct.pack("<BBB", b, g, r) for r, g, b in pixels)


def rle_literals(pixels, size):
    """Run-length data of literal packets only, spanning row ends (as the format allows)."""
    out = b""
    for i in range(0, len(pixels) // size, 128):
        chunk = pixels[i * size:(i + 128) * size]
        out += bytes([len(chunk) // size - 1]) + chunk
    return out


def footer(extension=False, offset=0):
    """TGA 2.0 trailer: optional 495-byte extension area, then the 26-byte footer."""
    ext = b""
    if extension:
        ext = struct.pack("<H", 495) + b"made by hand".ljust(41, b"\0") + bytes(495 - 43)
    return ext + struct.pack("<II", offset if extension else 0, 0) + b"TRUEVISION-XFILE.\0"


def main():
    os.makedirs(GOOD, exist_ok=True)
    rgb, rgba, pal = rgb_source(), rgba_source(), palette_source()
    gray, la = rgb.convert("L"), rgba.convert("LA")

    make("pal-bl", pillow_tga(pal), (1, 8, 0))
    make("pal-tl-rle", pillow_tga(pal, rle=True, top=True), (9, 8, 0x20))
    make("gray-tl", pillow_tga(gray, top=True), (3, 8, 0x20))
    make("gray-bl-rle", pillow_tga(gray, rle=True), (11, 8, 0))
    make("la-bl", pillow_tga(la), (3, 16, 8), magick_wrong="misreads 16-bit gray and alpha")
    make("la-tl-rle", pillow_tga(la, rle=True, top=True), (11, 16, 0x28),
         magick_wrong="misreads 16-bit gray and alpha")
    make("rgb-bl", pillow_tga(rgb), (2, 24, 0))
    make("rgb-tl-rle", pillow_tga(rgb, rle=True, top=True), (10, 24, 0x20))
    make("rgba-tl", pillow_tga(rgba, top=True), (2, 32, 0x28))
    make("rgba-bl-rle", pillow_tga(rgba, rle=True), (10, 32, 8))
    make("im-pal-rle", magick(["png:-", "-type", "palette", "-compress", "RLE", "tga:-"], png_bytes(pal)), (9, 8, 0))
    make("im-gray", magick(["png:-", "-type", "grayscale", "-compress", "none", "tga:-"], png_bytes(gray)), (3, 8, 0))
    make("im-rgb-rle", magick(["png:-", "-compress", "RLE", "tga:-"], png_bytes(rgb)), (10, 24, 0))

    # 16-bit pixels: no alpha bit used (descriptor 0), and with alpha bits (descriptor 0x21).
    px = rows(rgb, bottom_up=True)
    make("rgb16-bl", tga(2, 16, 0, b"".join(struct.pack("<H", word555(*p)) for p in px)), (2, 16, 0),
         (5, 5, 5, 0))
    px = rows(rgba, bottom_up=False)
    make("argb16-tl", tga(2, 16, 0x21, b"".join(struct.pack("<H", word555(r, g, b, a >> 7)) for r, g, b, a in px)),
         (2, 16, 0x21), (5, 5, 5, 1), pillow_drops_alpha=True)
    # A 16-bit colour map whose entries leave the top bit clear, run-length encoded indices.
    cmap = b"".join(struct.pack("<H", word555(*pal.getpalette()[3 * i:3 * i + 3])) for i in range(200))
    idx = bytes(rows(pal, bottom_up=True))
    make("cmap16-rle", tga(9, 8, 0, rle_literals(idx, 1), cmap=cmap, cmap_entries=200, cmap_bits=16),
         (9, 8, 0), (5, 5, 5, 0))
    # Rows stored right pixel first.
    make("rgb-tr", tga(2, 24, 0x30, bgr(rows(rgb, bottom_up=False, right_to_left=True))), (2, 24, 0x30))
    make("rgb-br-rle", tga(10, 24, 0x10, rle_literals(bgr(rows(rgb, bottom_up=True, right_to_left=True)), 3)),
         (10, 24, 0x10))
    # An image ID, and the TGA 2.0 extension area and footer.
    body = bgr(rows(rgb, bottom_up=True))
    make("rgb-id-ext", tga(2, 24, 0, body, image_id=b"hello", trailer=footer(extension=True, offset=23 + len(body))),
         (2, 24, 0))


if __name__ == "__main__":
    main()
