#!/usr/bin/python3
"""Builds the JPEG fixtures and their reference decodes.

good/*.jpg     small JPEGs written by cjpeg (libjpeg-turbo) and ImageMagick
reference.txt  FILE WxH KIND FNV1A64 per file
               KIND djpeg: the pixel bytes of `djpeg -pnm` (RGB or gray), the same library with the same
                           settings (ISLOW DCT, fancy upsampling) as the engine's loader
               KIND rgba8: Pillow's decode converted to RGBA (for CMYK, which djpeg cannot show as RGB)
Needs /usr/bin/python3 with PIL and numpy, cjpeg/djpeg (libjpeg-turbo-progs) and ImageMagick's convert.
"""
import os
import subprocess

import numpy as np
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
GOOD = os.path.join(HERE, "good")


def fnv1a64(data):
    h = 0xCBF29CE484222325
    for b in data:
        h ^= b
        h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h


def djpeg_pixels(path):
    # Exit status 2 means warnings (a truncated file): the picture is still written.
    r = subprocess.run(["djpeg", "-pnm", path], capture_output=True)
    if r.returncode not in (0, 2) or not r.stdout:
        raise RuntimeError("djpeg failed on " + path)
    out = r.stdout
    # P5/P6 header: magic, width, height, maxval, each followed by one blank.
    fields, pos = [], 0
    while len(fields) < 4:
        while out[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while not out[pos:pos + 1].isspace():
            pos += 1
        fields.append(out[start:pos])
    return int(fields[1]), int(fields[2]), out[pos + 1:]


def main():
    os.makedirs(GOOD, exist_ok=True)
    rng = np.random.default_rng(11)
    h, w = 37, 45  # not multiples of the MCU size
    a = np.zeros((h, w, 3), np.uint8)
    a[..., 0] = np.arange(w, dtype=np.uint8)[None, :] * 5
    a[..., 1] = np.arange(h, dtype=np.uint8)[:, None] * 6
    a[..., 2] = rng.integers(0, 256, (h, w), dtype=np.uint8)
    src = os.path.join(HERE, "src.ppm")
    Image.fromarray(a, "RGB").save(src)
    cjpeg = {
        "baseline-420.jpg": ["-quality", "80"],
        "baseline-444.jpg": ["-quality", "90", "-sample", "1x1"],
        "baseline-422-restart.jpg": ["-quality", "85", "-sample", "2x1", "-restart", "2"],
        "progressive.jpg": ["-quality", "85", "-progressive"],
        "gray.jpg": ["-quality", "85", "-grayscale"],
        "gray-progressive.jpg": ["-quality", "70", "-grayscale", "-progressive"],
        "arithmetic.jpg": ["-quality", "75", "-arithmetic"],
    }
    lines = []
    for name, args in cjpeg.items():
        path = os.path.join(GOOD, name)
        subprocess.run(["cjpeg"] + args + ["-outfile", path, src], check=True)
    # Truncated in the middle of the entropy-coded data: still loads, like djpeg shows it.
    # The cut must fall inside scan data, not in a table between scans (a fatal error for every decoder).
    data = open(os.path.join(GOOD, "progressive.jpg"), "rb").read()
    for cut in range(len(data) * 2 // 3, len(data)):
        open(os.path.join(GOOD, "truncated-progressive.jpg"), "wb").write(data[:cut])
        if subprocess.run(["djpeg", "-pnm", os.path.join(GOOD, "truncated-progressive.jpg")],
                          capture_output=True).returncode == 2:
            break
    data = open(os.path.join(GOOD, "baseline-444.jpg"), "rb").read()
    open(os.path.join(GOOD, "truncated-baseline.jpg"), "wb").write(data[:len(data) // 2])
    for name in sorted(os.listdir(GOOD)):
        if name.startswith("cmyk") or name.startswith("density"):
            continue
        w_, h_, pix = djpeg_pixels(os.path.join(GOOD, name))
        lines.append("%s %dx%d djpeg %s" % (name, w_, h_, fnv1a64(pix)))
    # Adobe CMYK (stored inverted) and a JFIF file of 300 dpi.
    subprocess.run(["convert", src, "-colorspace", "CMYK", "-quality", "90", os.path.join(GOOD, "cmyk.jpg")], check=True)
    im = Image.open(os.path.join(GOOD, "cmyk.jpg"))
    lines.append("cmyk.jpg %dx%d rgba8 %s" % (im.width, im.height, fnv1a64(np.asarray(im.convert("RGBA")).tobytes())))
    subprocess.run(["convert", src, "-units", "PixelsPerInch", "-density", "300", "-quality", "80",
                    os.path.join(GOOD, "density-300dpi.jpg")], check=True)
    w_, h_, pix = djpeg_pixels(os.path.join(GOOD, "density-300dpi.jpg"))
    lines.append("density-300dpi.jpg %dx%d djpeg %s" % (w_, h_, fnv1a64(pix)))
    os.remove(src)
    with open(os.path.join(HERE, "reference.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
