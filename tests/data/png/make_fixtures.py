#!/usr/bin/python3
"""Builds the PNG/APNG/MNG/JNG fixtures and their reference decodes.

usage: make_fixtures.py [CORPUS_DIR]   (default /work/shared/corpus)

good/*.png        PngSuite files (copied from the corpus, provenance in SOURCES.tsv here)
good/anim-*.png   animated PNGs written by Pillow (save_all)
good/*.jng        JNG written by ImageMagick
reference.txt     one line per picture: FILE FRAME WxH KIND FNV1A64
                  KIND rgba16: ImageMagick's decode of a 16-bit file as 16-bit RGBA, big-endian samples
                  KIND rgba8:  ImageMagick's decode of other files, Pillow's composed APNG frames, as 8-bit RGBA
                  (ImageMagick's result is labelled sRGB so that a gAMA of 1.0 does not make it convert samples
                  it takes for linear)
Needs /usr/bin/python3 with PIL and numpy, and ImageMagick's convert.
"""
import os
import shutil
import subprocess
import sys

import numpy as np
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = sys.argv[1] if len(sys.argv) > 1 else "/work/shared/corpus"
GOOD = os.path.join(HERE, "good")

SUITE = """basn0g01 basn0g02 basn0g04 basn0g08 basn0g16 basn2c08 basn2c16 basn3p01 basn3p02 basn3p04 basn3p08
basn4a08 basn4a16 basn6a08 basn6a16 basi0g01 basi0g04 basi0g16 basi2c16 basi3p02 basi4a08 basi6a16
f00n2c08 f01n2c08 f02n2c08 f03n2c08 f04n2c08 f04n0g08 s01i3p01 s02i3p01 s03n3p01 s05i3p02 s07i3p02
s09n3p02 s35i3p04 tbbn0g04 tbbn2c16 tbwn3p08 tp0n3p08 tp1n3p08 tm3n3p02 z00n2c08 z09n2c08 cs3n2c16""".split()


def fnv1a64(data):
    h = 0xCBF29CE484222325
    a = np.frombuffer(data, dtype=np.uint8)
    for b in a.tobytes():
        h ^= b
        h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h


def magick_rgba(path, max_depth=16):
    """ImageMagick's decode: 16-bit RGBA for 16-bit files, else 8-bit RGBA."""
    size = subprocess.run(["identify", "-format", "%w %h %z", path + "[0]"], check=True, capture_output=True).stdout
    w, h, depth = (int(v) for v in size.split())
    depth = 16 if depth > 8 and max_depth > 8 else 8
    out = subprocess.run(["convert", path + "[0]", "-set", "colorspace", "sRGB", "-depth", str(depth), "-endian", "MSB",
                          "rgba:-"],
                         check=True, capture_output=True).stdout
    return w, h, "rgba%d" % depth, out


def apng_fixtures(lines):
    # Four RGBA frames of different sizes and places, with every dispose and blend operation; alpha is 0 or
    # 255 only, where every reader agrees on the blending.
    rng = np.random.default_rng(7)
    base = np.zeros((24, 32, 4), np.uint8)
    base[..., 0] = np.arange(32, dtype=np.uint8)[None, :] * 7
    base[..., 1] = rng.integers(0, 256, (24, 32), dtype=np.uint8)
    base[..., 2] = 90
    base[..., 3] = 255
    frames = []
    for i in range(4):
        # Each frame changes one block of the picture, so the writer stores only that block at its offset.
        a = base.copy()
        y, x = 3 + 4 * i, 2 + 6 * i
        a[y:y + 9, x:x + 11, 0] = 255 - 60 * i
        a[y:y + 9, x:x + 11, 2] = 40 * i
        a[y + 2:y + 6, x + 3:x + 8, 3] = 0 if i % 2 else 255
        frames.append(Image.fromarray(a, "RGBA"))
    specs = {
        "anim-dispose-none.png": dict(disposal=0, blend=0),
        "anim-dispose-bg.png": dict(disposal=1, blend=1),
        "anim-dispose-prev.png": dict(disposal=2, blend=1),
        "anim-mixed.png": dict(disposal=[0, 2, 1, 0], blend=[0, 1, 0, 1]),
    }
    for name, s in specs.items():
        path = os.path.join(GOOD, name)
        frames[0].save(path, save_all=True, append_images=frames[1:], duration=[100, 200, 50, 1000], loop=2,
                       disposal=s["disposal"], blend=s["blend"])
        add_apng_reference(lines, name, path)
    # The default image left out of the animation.
    path = os.path.join(GOOD, "anim-default-out.png")
    frames[3].convert("RGBA").save(path, save_all=True, append_images=frames[:3], default_image=True,
                                   duration=100, disposal=0, blend=1)
    add_apng_reference(lines, "anim-default-out.png", path)


def add_apng_reference(lines, name, path):
    im = Image.open(path)
    first = 1 if im.info.get("default_image") else 0
    for k in range(first, im.n_frames):
        im.seek(k)
        rgba = np.asarray(im.convert("RGBA")).tobytes()
        lines.append("%s %d %dx%d rgba8 %s" % (name, k - first, im.width, im.height, fnv1a64(rgba)))


def ng_fixtures(lines):
    # A JNG with deflated alpha, made by ImageMagick from a picture with a soft alpha edge.
    a = np.zeros((20, 28, 4), np.uint8)
    a[..., 0] = np.arange(28, dtype=np.uint8)[None, :] * 9
    a[..., 1] = np.arange(20, dtype=np.uint8)[:, None] * 12
    a[..., 2] = 200
    a[..., 3] = np.clip(np.arange(28)[None, :] * 12, 0, 255).astype(np.uint8)
    src = os.path.join(HERE, "src-rgba.png")
    Image.fromarray(a, "RGBA").save(src)
    for name, extra in (("alpha-deflate.jng", []),):
        path = os.path.join(GOOD, name)
        subprocess.run(["convert", src, "-quality", "95"] + extra + [path], check=True)
        w, h, kind, rgba = magick_rgba(path, 8)  # JNG samples are 8 bits; ImageMagick calls them 16
        lines.append("%s 0 %dx%d %s %s" % (name, w, h, kind, fnv1a64(rgba)))
    os.remove(src)


def main():
    os.makedirs(GOOD, exist_ok=True)
    lines = []
    provenance = []
    for stem in SUITE:
        name = stem + ".png"
        shutil.copy(os.path.join(CORPUS, "png", "libspng--images_" + name), os.path.join(GOOD, name))
        w, h, kind, rgba = magick_rgba(os.path.join(GOOD, name))
        lines.append("%s 0 %dx%d %s %s" % (name, w, h, kind, fnv1a64(rgba)))
        provenance.append("good/%s\tPngSuite (libspng tests/images/%s)" % (name, name))
    apng_fixtures(lines)
    ng_fixtures(lines)
    with open(os.path.join(HERE, "reference.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(os.path.join(HERE, "SOURCES.tsv"), "w") as f:
        f.write("\n".join(provenance) + "\n")


if __name__ == "__main__":
    main()
