#!/usr/bin/python3
"""Makes the DDS fixtures of tests/engine/formats/test_dds.cpp and their reference decodes.

usage: /usr/bin/python3 tests/data/dds/make_fixtures.py

good/im-*.dds     written by ImageMagick 6 (/usr/bin/convert -define dds:compression=..., dds:mipmaps=...)
good/pil-*.dds    written by Pillow (uncompressed RGB and RGBA)
good/NAME.N.rgba  reference decode of image N as 8-bit RGBA, rows top down: image 0 as the writing tool decodes
                  it (ImageMagick or Pillow; the other tool must agree where it reads the file), the smaller mip
                  levels of the uncompressed file straight from their bytes (no tool decodes them)
reference.txt     FILE IMAGE WxH TOLERANCE IMAGES: the largest difference allowed per channel (1 for the block
                  formats, whose decoders round their interpolated colours differently) and the image count
Needs Pillow and numpy (Debian's python3-pil, python3-numpy) and ImageMagick 6. The outputs are committed; CI
does not need the tools.
"""
import os
import shutil
import subprocess
import tempfile

import numpy as np
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
GOOD = os.path.join(HERE, "good")
CONVERT = "/usr/bin/convert"


def source(w, h, alpha):
    y, x = np.mgrid[0:h, 0:w]
    a = np.zeros((h, w, 4), np.uint8)
    a[..., 0] = (x * 255 // max(1, w - 1)).astype(np.uint8)
    a[..., 1] = (y * 255 // max(1, h - 1)).astype(np.uint8)
    a[..., 2] = ((x + y) * 37 % 256).astype(np.uint8)
    a[..., 3] = ((x * 16 + y * 5) % 256).astype(np.uint8) if alpha else 255
    return a


def magick_rgba(path):
    size = subprocess.run(["identify", "-format", "%w %h", path + "[0]"], check=True, capture_output=True).stdout
    w, h = (int(v) for v in size.split())
    out = subprocess.run([CONVERT, path + "[0]", "-depth", "8", "rgba:-"], check=True, capture_output=True).stdout
    return np.frombuffer(out, np.uint8).reshape(h, w, 4)


def pillow_rgba(path):
    try:
        return np.asarray(Image.open(path).convert("RGBA"))
    except Exception:  # Pillow 9.4 reads no mipmapped uncompressed file, for one
        return None


def raw_levels(path, count):
    """The levels after the first of an uncompressed 32-bit BGRA file, read from their bytes."""
    data = open(path, "rb").read()
    w = int.from_bytes(data[16:20], "little")
    h = int.from_bytes(data[12:16], "little")
    pos = 128 + w * h * 4
    levels = []
    for _ in range(1, count):
        w, h = max(1, w // 2), max(1, h // 2)
        bgra = np.frombuffer(data[pos:pos + w * h * 4], np.uint8).reshape(h, w, 4)
        levels.append(bgra[..., [2, 1, 0, 3]])
        pos += w * h * 4
    return levels


def main():
    if os.path.isdir(GOOD):
        shutil.rmtree(GOOD)
    os.makedirs(GOOD)
    tmp = tempfile.mkdtemp()
    lines = []
    try:
        png = {}
        for name, (w, h, alpha) in {"rgb": (16, 12, False), "rgba": (16, 12, True), "odd": (13, 7, True),
                                    "square": (16, 16, True)}.items():
            png[name] = os.path.join(tmp, name + ".png")
            Image.fromarray(source(w, h, alpha), "RGBA").save(png[name])
        # name: (source, compression, mipmaps, tolerance)
        magick = {
            "im-dxt1.dds": ("rgb", "dxt1", 0, 1),
            "im-dxt5.dds": ("rgba", "dxt5", 0, 1),
            "im-argb.dds": ("odd", "none", 0, 0),
            "im-rgb24.dds": ("rgb", "none", 0, 0),
            "im-dxt1-mipmaps.dds": ("square", "dxt1", 3, 1),
            "im-argb-mipmaps.dds": ("square", "none", 4, 0),
        }
        for name, (src, compression, mipmaps, tol) in magick.items():
            path = os.path.join(GOOD, name)
            args = [CONVERT, png[src]]
            if src == "rgb":
                args += ["-alpha", "off"]
            subprocess.run(args + ["-define", "dds:compression=" + compression, "-define", "dds:mipmaps=%d" % mipmaps,
                                   path], check=True)
            ref = magick_rgba(path)
            other = pillow_rgba(path)
            if other is not None:
                assert np.abs(other.astype(int) - ref.astype(int)).max() <= tol, name
            count = 1 + mipmaps
            levels = [ref] + (raw_levels(path, count) if compression == "none" and mipmaps else [])
            for k, rgba in enumerate(levels):
                open(os.path.join(GOOD, "%s.%d.rgba" % (name, k)), "wb").write(rgba.tobytes())
                lines.append("%s %d %dx%d %d %d" % (name, k, rgba.shape[1], rgba.shape[0], tol, count))
        for name, mode in (("pil-rgb.dds", "RGB"), ("pil-rgba.dds", "RGBA")):
            path = os.path.join(GOOD, name)
            Image.open(png["odd"]).convert(mode).save(path)
            ref = pillow_rgba(path)
            assert np.array_equal(magick_rgba(path), ref), name
            open(os.path.join(GOOD, name + ".0.rgba"), "wb").write(ref.tobytes())
            lines.append("%s 0 %dx%d 0 1" % (name, ref.shape[1], ref.shape[0]))
    finally:
        shutil.rmtree(tmp)
    with open(os.path.join(HERE, "reference.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
