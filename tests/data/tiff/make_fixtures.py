#!/usr/bin/python3
"""Builds the TIFF fixtures and their reference decodes.

good/*.tif     small TIFFs written by ImageMagick (multi-page, every compression) and Pillow
reference.txt  FILE PAGE WxH KIND FNV1A64 per page
               KIND rgba8:  Pillow's decode of the page converted to RGBA
               KIND rgba16: ImageMagick's decode as 16-bit RGBA, big-endian samples (labelled sRGB, so
               that ImageMagick does not convert samples it takes for linear)
good/cmyk.rgba ImageMagick's RGBA of the CMYK page: CMYK-to-RGB rounding differs by one step between
               libraries, so the test compares it with a tolerance of one
good/orient-rgb-N.tif, good/orient-cmyk-N.tif
               one picture with orientation tag N (1 to 8, set by tiffset), 8-bit RGB and CMYK; their
               references are the upright picture, as Pillow's decode and ImageMagick's -auto-orient
               both show it (the script stops when the two disagree)
Needs /usr/bin/python3 with PIL and numpy, ImageMagick's convert and libtiff's tiffset.
"""
import os
import shutil
import subprocess

import numpy as np
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
GOOD = os.path.join(HERE, "good")
CONVERT = "/usr/bin/convert"  # ImageMagick's own, whatever else is first on PATH


def fnv1a64(data):
    h = 0xCBF29CE484222325
    for b in data:
        h ^= b
        h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h


def pillow_pages(lines, name):
    im = Image.open(os.path.join(GOOD, name))
    for k in range(im.n_frames):
        im.seek(k)
        lines.append("%s %d %dx%d rgba8 %s" % (name, k, im.width, im.height,
                                               fnv1a64(np.asarray(im.convert("RGBA")).tobytes())))


def magick_rgba16(lines, name):
    path = os.path.join(GOOD, name)
    size = subprocess.run(["identify", "-format", "%w %h\n", path], check=True, capture_output=True).stdout.split()
    for k in range(len(size) // 2):
        out = subprocess.run([CONVERT, "%s[%d]" % (path, k), "-set", "colorspace", "sRGB", "-depth", "16",
                              "-endian", "MSB", "rgba:-"], check=True,
                             capture_output=True).stdout
        lines.append("%s %d %sx%s rgba16 %s" % (name, k, size[2 * k].decode(), size[2 * k + 1].decode(), fnv1a64(out)))


def write_miniswhite(path, gray):
    """Uncompressed 8-bit gray TIFF with photometric 0 (white is zero); ImageMagick always writes 1."""
    import struct
    h, w = gray.shape
    pixels = (255 - gray).astype(np.uint8).tobytes()
    entries = [(256, 3, 1, w), (257, 3, 1, h), (258, 3, 1, 8), (259, 3, 1, 1), (262, 3, 1, 0),
               (273, 4, 1, 0), (277, 3, 1, 1), (278, 3, 1, h), (279, 4, 1, len(pixels))]
    ifd_offset = 8 + len(pixels)
    out = bytearray(b"II*\0" + struct.pack("<I", ifd_offset) + pixels)
    out += struct.pack("<H", len(entries))
    for tag, typ, count, value in entries:
        if tag == 273:
            value = 8
        out += struct.pack("<HHII", tag, typ, count, value) if typ == 4 else struct.pack("<HHIHH", tag, typ, count, value, 0)
    out += struct.pack("<I", 0)
    open(path, "wb").write(out)


def orientation_set(lines, base, stem):
    """Copies of one TIFF that differ only in the orientation tag, with the upright picture as reference."""
    for n in range(1, 9):
        name = "%s-%d.tif" % (stem, n)
        path = os.path.join(GOOD, name)
        shutil.copyfile(base, path)
        subprocess.run(["tiffset", "-s", "274", str(n), path], check=True)
        im = Image.open(path)
        assert im.getexif().get(0x0112) == n, name
        # Pillow turns the picture upright while decoding (exif_transpose would turn it a second time).
        upright = im.convert("RGBA")
        pillow = np.asarray(upright).tobytes()
        magick = subprocess.run([CONVERT, path, "-auto-orient", "-depth", "8", "rgba:-"], check=True,
                                capture_output=True).stdout
        assert pillow == magick, "Pillow and ImageMagick disagree on " + name
        lines.append("%s 0 %dx%d rgba8 %s" % (name, upright.width, upright.height, fnv1a64(pillow)))
    os.remove(base)


def main():
    os.makedirs(GOOD, exist_ok=True)
    rng = np.random.default_rng(5)
    pages = []
    for i, (w, h) in enumerate(((33, 21), (18, 30), (40, 9))):
        a = np.zeros((h, w, 3), np.uint8)
        a[..., 0] = np.arange(w, dtype=np.uint8)[None, :] * 6
        a[..., 1] = np.arange(h, dtype=np.uint8)[:, None] * 8
        a[..., 2] = rng.integers(0, 256, (h, w), dtype=np.uint8) // (i + 1)
        path = os.path.join(HERE, "p%d.png" % i)
        Image.fromarray(a, "RGB").save(path)
        pages.append(path)
    lines = []
    # Three pages of different sizes, RGB, in every compression ImageMagick writes.
    for comp in ("None", "LZW", "Zip", "RLE"):
        name = "pages-%s.tif" % comp.lower()
        subprocess.run([CONVERT] + pages + ["-compress", comp, os.path.join(GOOD, name)], check=True)
        pillow_pages(lines, name)
    name = "pages-jpeg.tif"
    subprocess.run([CONVERT] + pages + ["-compress", "JPEG", "-quality", "85", os.path.join(GOOD, name)], check=True)
    pillow_pages(lines, name)
    # Bilevel CCITT G4 pages, gray with a min-is-white variant, palette of 8 and 4 bits, gray + alpha, 16 bits.
    name = "bilevel-g4.tif"
    subprocess.run([CONVERT] + pages[:2] + ["-threshold", "50%", "-type", "bilevel", "-compress", "Group4",
                                               os.path.join(GOOD, name)], check=True)
    pillow_pages(lines, name)
    name = "gray-miniswhite.tif"
    write_miniswhite(os.path.join(GOOD, name), np.asarray(Image.open(pages[0]).convert("L")))
    pillow_pages(lines, name)
    name = "gray16.tif"
    subprocess.run([CONVERT, pages[1], "-colorspace", "gray", "-depth", "16", "-compress", "LZW",
                    os.path.join(GOOD, name)], check=True)
    magick_rgba16(lines, name)
    name = "palette8.tif"
    subprocess.run([CONVERT, pages[1], "-colors", "200", "-type", "Palette", "-depth", "8",
                    os.path.join(GOOD, name)], check=True)
    pillow_pages(lines, name)
    name = "palette4.tif"
    subprocess.run([CONVERT, pages[1], "-colors", "12", "-type", "Palette", "-depth", "4",
                    os.path.join(GOOD, name)], check=True)
    pillow_pages(lines, name)
    name = "gray-alpha.tif"
    subprocess.run([CONVERT, pages[0], "-colorspace", "gray", "(", "+clone", "-fx", "i/w", ")", "-alpha", "off",
                    "-compose", "CopyOpacity", "-composite", "-define", "tiff:alpha=unassociated",
                    os.path.join(GOOD, name)], check=True)
    pillow_pages(lines, name)
    name = "rgb16.tif"
    subprocess.run([CONVERT, pages[2], "-depth", "16", "-compress", "Zip", os.path.join(GOOD, name)], check=True)
    magick_rgba16(lines, name)
    name = "tiled.tif"
    subprocess.run([CONVERT, pages[0], "-define", "tiff:tile-geometry=16x16", "-compress", "LZW",
                    os.path.join(GOOD, name)], check=True)
    pillow_pages(lines, name)
    name = "cmyk.tif"
    subprocess.run([CONVERT, pages[2], "-colorspace", "CMYK", os.path.join(GOOD, name)], check=True)
    rgba = subprocess.run([CONVERT, os.path.join(GOOD, name), "-colorspace", "sRGB", "-depth", "8", "rgba:-"],
                          check=True, capture_output=True).stdout
    open(os.path.join(GOOD, "cmyk.rgba"), "wb").write(rgba)
    # Orientation: a 7x4 RGB picture (uncompressed, read on the direct path) and a CMYK one (the library's
    # RGBA reader) of full inks only, so that every CMYK-to-RGB rule gives the same colours.
    base = os.path.join(HERE, "orient.tif")
    small = os.path.join(HERE, "orient.png")
    Image.fromarray(rng.integers(0, 256, (4, 7, 3), dtype=np.uint8), "RGB").save(small)
    subprocess.run([CONVERT, small, "-compress", "None", base], check=True)
    os.remove(small)
    orientation_set(lines, base, "orient-rgb")
    Image.fromarray(rng.integers(0, 2, (4, 7, 4), dtype=np.uint8) * 255, "CMYK").save(base)
    orientation_set(lines, base, "orient-cmyk")
    for p in pages:
        os.remove(p)
    with open(os.path.join(HERE, "reference.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
