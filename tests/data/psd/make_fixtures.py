#!/usr/bin/python3
"""Makes the PSD fixtures of tests/engine/formats/test_psd.cpp and their reference decodes.

usage: /usr/bin/python3 tests/data/psd/make_fixtures.py

Needs Pillow (Debian's python3-pil), ImageMagick 6 (/usr/bin/convert) and GIMP 2.10 in batch mode
(Debian's gimp package, /usr/bin/gimp-console-2.10; without it the GIMP files are kept as they are).
Writes good/NAME.psd and good/NAME.rgba (8-bit R, G, B, A, rows top down) or good/NAME.rgba16 (16-bit,
big-endian), and reference.txt with one line per file: NAME WxH KIND TOLERANCE WHO, where WHO names the
decoders that produced the reference and agreed on it.

8-bit files are decoded by Pillow and by ImageMagick, which must agree exactly (ImageMagick is told not to
un-blend the merged image from white, which the format does not ask for). 16-bit files are decoded by
ImageMagick alone. CMYK files are referenced by ImageMagick's conversion to sRGB, which rounds its
floating-point product where the engine divides integers: TOLERANCE 1 (in 8 or 16-bit
units) allows for that.
ImageMagick 6 cannot read indexed documents, its own included: Pillow alone decodes those.
The outputs are committed; CI does not need the tools.
"""
import io
import os
import shutil
import struct
import subprocess
import sys
import tempfile

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
GOOD = os.path.join(HERE, "good")
CONVERT = "/usr/bin/convert"
GIMP = "/usr/bin/gimp-console-2.10"
W, H = 13, 7  # odd sizes; the left columns repeat so that PackBits has runs to find
NO_UNBLEND = ["-define", "psd:alpha-unblend=off"]


def value(x, y, k):
    if x < 5:
        return (40 * k + 17 * y) % 256
    return (x * 37 + y * 11 + k * 91) % 256


def rgb_source():
    im = Image.new("RGB", (W, H))
    for y in range(H):
        for x in range(W):
            im.putpixel((x, y), tuple(value(x, y, k) for k in range(3)))
    im.putpixel((W - 1, 0), (255, 255, 255))
    im.putpixel((W - 1, 1), (0, 0, 0))
    return im


def rgba_source():
    im = rgb_source().convert("RGBA")
    for y in range(H):
        for x in range(W):
            r, g, b, _ = im.getpixel((x, y))
            im.putpixel((x, y), (r, g, b, 255 if x < 5 else (x * 19 + y * 40) % 256))
    return im


def gray_source():
    return rgb_source().convert("L")


def indexed_source():
    im = Image.new("P", (W, H))
    pal = []
    for i in range(256):
        pal += [(i * 53) % 256, (i * 97 + 31) % 256, (i * 13 + 200) % 256]
    im.putpalette(pal)
    for y in range(H):
        for x in range(W):
            im.putpixel((x, y), 3 if x < 5 else (x * 7 + y * 5) % 40)
    return im


def ppm16(gray):
    """A 16-bit PGM/PPM of the source with distinct low bytes, for ImageMagick to turn into PNG or PSD."""
    ch = 1 if gray else 3
    out = bytearray(b"P%d\n%d %d\n65535\n" % (5 if gray else 6, W, H))
    for y in range(H):
        for x in range(W):
            for k in range(ch):
                v = value(x, y, k) * 257 + (0 if x < 5 else (x * 13 + k) % 200)
                out += struct.pack(">H", min(v, 65535))
    return bytes(out)


def magick(args, data=None):
    return subprocess.run([CONVERT] + args, input=data, capture_output=True, check=True).stdout


def png_bytes(im):
    b = io.BytesIO()
    im.save(b, "PNG")
    return b.getvalue()


def pillow_rgba(path):
    try:
        im = Image.open(path)
        im.load()
    except Exception:
        return None
    return im.convert("RGBA").tobytes()


def magick_rgba8(path, extra=()):
    return magick(NO_UNBLEND + [path + "[0]"] + list(extra) + ["-depth", "8", "rgba:-"])


def magick_rgba16(path, extra=()):
    return magick(NO_UNBLEND + [path + "[0]"] + list(extra) + ["-depth", "16", "-endian", "MSB", "rgba:-"])


def header(path):
    with open(path, "rb") as f:
        d = f.read(26)
    _, _, ch, h, w, depth, mode = struct.unpack(">4sH6xHIIHH", d)
    return ch, w, h, depth, mode


def reference(name, lines):
    path = os.path.join(GOOD, name + ".psd")
    ch, w, h, depth, mode = header(path)
    if depth == 16:
        extra = ["-colorspace", "sRGB"] if mode == 4 else []
        ref, kind, who = magick_rgba16(path, extra), "rgba16", "imagemagick"
        tol = 1 if mode == 4 else 0
    elif mode == 4:
        ref, kind, who, tol = magick_rgba8(path, ["-colorspace", "sRGB"]), "rgba8", "imagemagick", 1
    else:
        kind, tol = "rgba8", 0
        try:
            ref = magick_rgba8(path)
        except subprocess.CalledProcessError:  # ImageMagick 6 refuses its own indexed files
            ref = None
        pil = pillow_rgba(path)
        if pil is None and ref is None:
            sys.exit("%s: no decoder reads it" % name)
        if pil is None:
            who = "imagemagick"
        elif ref is None:
            ref, who = pil, "pillow"
        elif pil != ref:
            sys.exit("%s: Pillow and ImageMagick disagree" % name)
        else:
            who = "pillow+imagemagick"
    with open(os.path.join(GOOD, name + "." + kind.replace("rgba8", "rgba")), "wb") as f:
        f.write(ref)
    lines.append("%s %dx%d %s %d %s" % (name, w, h, kind, tol, who))
    print("%-18s %2d ch %2d bit mode %d  %s" % (name, ch, depth, mode, who))


def gimp_save(jobs):
    """jobs: (source png, target psd) pairs, saved by GIMP's own PSD exporter with RLE."""
    calls = "".join('(save "%s" "%s")\n' % (src, dst) for src, dst in jobs)
    script = """
(define (save in out)
  (let* ((img (car (gimp-file-load RUN-NONINTERACTIVE in in)))
         (drw (car (gimp-image-get-active-drawable img))))
    (file-psd-save RUN-NONINTERACTIVE img drw out out 1 0)
    (gimp-image-delete img)))
""" + calls
    subprocess.run([GIMP, "-i", "-d", "-f", "-b", script, "-b", "(gimp-quit 0)"], capture_output=True, check=True,
                   timeout=600)


def main():
    os.makedirs(GOOD, exist_ok=True)
    tmp = tempfile.mkdtemp()
    try:
        srcs = {
            "rgb8": png_bytes(rgb_source()),
            "rgba8": png_bytes(rgba_source()),
            "gray8": png_bytes(gray_source()),
            "indexed": png_bytes(indexed_source()),
            "rgb16": magick(["ppm:-", "png48:-"], ppm16(False)),
            "gray16": magick(["pgm:-", "-depth", "16", "png:-"], ppm16(True)),
        }
        files = {}
        for k, v in srcs.items():
            files[k] = os.path.join(tmp, k + ".png")
            with open(files[k], "wb") as f:
                f.write(v)

        made = []

        def im(name, src, extra=()):
            magick([files[src]] + list(extra) + [os.path.join(GOOD, name + ".psd")])
            made.append(name)

        im("im-rgb8", "rgb8")
        im("im-rgb8-raw", "rgb8", ["-compress", "None"])
        im("im-rgba8", "rgba8")
        im("im-gray8", "gray8")
        im("im-indexed", "indexed", ["-type", "Palette"])
        im("im-rgb16", "rgb16")
        im("im-gray16", "gray16")
        im("im-cmyk8", "rgb8", ["-colorspace", "CMYK"])
        im("im-cmyk16", "rgb16", ["-colorspace", "CMYK"])

        gimp = [("gimp-rgb8", "rgb8"), ("gimp-rgba8", "rgba8"), ("gimp-gray8", "gray8"),
                ("gimp-indexed", "indexed"), ("gimp-rgb16", "rgb16"), ("gimp-gray16", "gray16")]
        if os.access(GIMP, os.X_OK):
            gimp_save([(files[src], os.path.join(GOOD, name + ".psd")) for name, src in gimp])
        else:
            print("GIMP not installed: keeping the committed GIMP files")
        made += [name for name, _ in gimp if os.path.exists(os.path.join(GOOD, name + ".psd"))]

        lines = []
        for name in made:
            reference(name, lines)
        with open(os.path.join(HERE, "reference.txt"), "w") as f:
            f.write("\n".join(lines) + "\n")
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
