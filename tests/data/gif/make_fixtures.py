#!/usr/bin/python3
"""Makes the GIF fixtures of tests/engine/formats/test_gif.cpp and their reference decodes.

usage: /usr/bin/python3 tests/data/gif/make_fixtures.py

good/pil-*.gif    written by Pillow (save / save_all: stills interlaced by default, later frames cropped to what
                  changed, with local colour tables)
good/im-*.gif     written by ImageMagick's convert from PNG frames placed with -page (local colour tables)
good/gs-*.gif     assembled by gifsicle from single GIFs with their own palettes, merged into one global table,
                  later frames interlaced
reference.txt     one line per frame: FILE FRAME WxH rgba8 FNV1A64 of Pillow's ImageSequence frame as RGBA, with
                  the colour of fully transparent pixels set to 0 (decoders differ there, and it is never seen)
playback.txt      one line per file: FILE LOOP DURATION... as Pillow reports them (LOOP -1 without a loop block)

The animations stay where Pillow 9.4 composes frames as GIF89a says: the first frame covers the screen and has
a transparent colour (without one Pillow composes later frames without alpha), and a frame with disposal 0 never
follows one with disposal 2 or 3 (Pillow keeps the earlier method then).
Needs Pillow and numpy (Debian's python3-pil, python3-numpy), ImageMagick 6 (/usr/bin/convert) and gifsicle.
The outputs are committed; CI does not need the tools.
"""
import os
import shutil
import subprocess
import tempfile

import numpy as np
from PIL import Image, ImageSequence

HERE = os.path.dirname(os.path.abspath(__file__))
GOOD = os.path.join(HERE, "good")
CONVERT = "/usr/bin/convert"
GIFSICLE = "gifsicle"
W, H = 32, 24
KEY = 15  # transparent index of the paletted frames

PALETTE = [
    (0, 0, 0), (255, 255, 255), (200, 30, 40), (30, 160, 60), (40, 60, 200), (240, 200, 20), (20, 200, 210),
    (180, 40, 190), (120, 120, 120), (250, 140, 30), (90, 50, 20), (160, 220, 120), (255, 180, 200),
    (60, 20, 90), (10, 90, 90), (255, 0, 255),
]


def fnv1a64(data):
    h = 0xCBF29CE484222325
    for b in data:
        h ^= b
        h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h


def paletted(a, palette=PALETTE):
    im = Image.fromarray(a.astype(np.uint8), "P")
    flat = [c for rgb in palette for c in rgb]
    im.putpalette(flat + [0] * (768 - len(flat)))
    return im


def background():
    """Indices 0..14 in diagonal bands with a key-coloured hole: writers then mark the first frame transparent."""
    y, x = np.mgrid[0:H, 0:W]
    a = (x // 3 + y // 4) % 15
    a[1:3, 1:3] = KEY
    return a


def frames(count, square=7):
    """Frame 0 is the background; later frames move a square of colour 2 + i, with a key-coloured hole."""
    out = [background()]
    for i in range(1, count):
        a = out[0].copy()
        x, y = 3 + 6 * i, 2 + 4 * i
        a[y:y + square, x:x + square] = 2 + i
        a[y + 2:y + 4, x + 2:x + 5] = KEY
        out.append(a)
    return out


def pillow_fixtures():
    f = frames(4)
    # A still picture, interlaced (Pillow's default from 16 rows) and not.
    paletted(f[0]).save(os.path.join(GOOD, "pil-interlaced.gif"))
    paletted(f[0]).save(os.path.join(GOOD, "pil-still.gif"), interlace=False)
    ims = [paletted(a) for a in f]
    specs = {
        "pil-anim-none.gif": 0,
        "pil-anim-keep.gif": 1,
        "pil-anim-background.gif": 2,
        "pil-anim-previous.gif": 3,
        "pil-anim-mixed.gif": [1, 2, 3, 1],
    }
    for name, disposal in specs.items():
        ims[0].save(os.path.join(GOOD, name), save_all=True, append_images=ims[1:], duration=[100, 200, 50, 1000],
                    loop=2, disposal=disposal, transparency=KEY)
    # An endless loop without transparency.
    ims[0].save(os.path.join(GOOD, "pil-anim-opaque.gif"), save_all=True, append_images=ims[1:], duration=70, loop=0,
                disposal=1)


def write_png_frame(a, path, palette=PALETTE):
    rgba = np.zeros(a.shape + (4,), np.uint8)
    for i, rgb in enumerate(palette):
        rgba[a == i, :3] = rgb
    rgba[..., 3] = np.where(a == KEY, 0, 255)
    Image.fromarray(rgba, "RGBA").save(path)


def magick_fixtures(tmp):
    f = frames(4)
    # Later frames are the changed blocks only, placed with -page.
    paths = []
    for i, a in enumerate(f):
        p = os.path.join(tmp, "f%d.png" % i)
        if i == 0:
            write_png_frame(a, p)
            paths.append((p, 0, 0))
        else:
            x, y = 3 + 6 * i, 2 + 4 * i
            write_png_frame(a[y:y + 7, x:x + 7], p)
            paths.append((p, x, y))
    for name, dispose in (("im-anim-none.gif", "None"), ("im-anim-background.gif", "Background"),
                          ("im-anim-previous.gif", "Previous")):
        args = [CONVERT, "-loop", "3", "-dispose", dispose]
        for k, (p, x, y) in enumerate(paths):
            args += ["-delay", str(10 + 5 * k), "-page", "%dx%d+%d+%d" % (W, H, x, y), p]
        subprocess.run(args + [os.path.join(GOOD, name)], check=True)
    still = os.path.join(tmp, "still.png")
    write_png_frame(f[1], still)
    subprocess.run([CONVERT, still, "-interlace", "GIF", os.path.join(GOOD, "im-interlaced-transparent.gif")],
                   check=True)


def gifsicle_fixtures(tmp):
    # Three single GIFs whose palettes differ; gifsicle merges them into one global table.
    f = frames(3, square=9)
    rot = [PALETTE[(i * 5) % 15] for i in range(15)] + [PALETTE[KEY]]
    singles = []
    for i, a in enumerate(f):
        pal = PALETTE if i == 0 else [tuple(255 - c for c in rgb) for rgb in (rot if i == 1 else PALETTE[:15])]
        pal = pal[:15] + [PALETTE[KEY]]
        if i == 0:
            im = paletted(a, pal)
        else:
            x, y = 3 + 6 * i, 2 + 4 * i
            im = paletted(a[y:y + 9, x:x + 9], pal)
        p = os.path.join(tmp, "s%d.gif" % i)
        im.save(p, transparency=KEY, interlace=False)
        singles.append(p)
    out = os.path.join(GOOD, "gs-anim.gif")
    subprocess.run([GIFSICLE, "--loopcount=5", "-d", "30", "-D", "none", singles[0],
                    "-i", "-D", "background", "-p", "9,6", singles[1],
                    "-D", "previous", "-p", "15,10", singles[2],
                    "-D", "none", "-p", "15,10", singles[2], "-o", out], check=True)
    # The same frames disposed one by one, interlaced and without a loop block.
    out = os.path.join(GOOD, "gs-interlaced.gif")
    subprocess.run([GIFSICLE, "-i", "-d", "12", "-D", "background", singles[0], "-p", "9,6", singles[1],
                    "-D", "asis", "-p", "15,10", singles[2], "-o", out], check=True)


def references():
    lines, playback = [], []
    for name in sorted(os.listdir(GOOD)):
        im = Image.open(os.path.join(GOOD, name))
        durations = []
        for k, frame in enumerate(ImageSequence.Iterator(im)):
            rgba = np.asarray(frame.convert("RGBA")).copy()
            rgba[rgba[..., 3] == 0] = 0
            lines.append("%s %d %dx%d rgba8 %s" % (name, k, rgba.shape[1], rgba.shape[0], fnv1a64(rgba.tobytes())))
            durations.append(str(frame.info.get("duration", -1)))
        playback.append("%s %d %s" % (name, im.info.get("loop", -1), " ".join(durations)))
    with open(os.path.join(HERE, "reference.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(os.path.join(HERE, "playback.txt"), "w") as f:
        f.write("\n".join(playback) + "\n")


def main():
    if os.path.isdir(GOOD):
        shutil.rmtree(GOOD)
    os.makedirs(GOOD)
    tmp = tempfile.mkdtemp()
    try:
        pillow_fixtures()
        magick_fixtures(tmp)
        gifsicle_fixtures(tmp)
    finally:
        shutil.rmtree(tmp)
    references()


if __name__ == "__main__":
    main()
