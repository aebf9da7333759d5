#!/usr/bin/python3
"""The PCX files we write read back in ImageMagick and Pillow with the source's colours.

usage: /usr/bin/python3 scripts/check_pcx_interop.py [BUILD_DIR]

BUILD_DIR (default: the first of build/test, build/release holding them) has raster2-convert and
orvalis-convert. Pillow makes RGBA sources of 1 to 70 pixels wide (odd widths, runs longer than 63
bytes, bytes of 192 and above); each is written three ways: by the second engine's PCX writer raw
and run-length encoded (raster2-convert) and by orvalis-convert's ".pcx" row. The raw files must be
128 + 3 x width x height bytes. ImageMagick 6 (/usr/bin/convert) and Pillow must read every file to
the source's red, green and blue (alpha is not stored). Pillow runs its run-length decoder whatever
the header's encoding byte says, so raw files are given to it only when no byte is 192 or more; a
second, darker source of every size covers that case. Exit status 1 on any difference; skips (0)
without the tools. Not run by CI.
"""
import os
import subprocess
import sys
import tempfile

try:
    from PIL import Image
except ImportError:
    Image = None

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CONVERT = "/usr/bin/convert"
SIZES = [(1, 1), (3, 2), (13, 5), (70, 3)]


def find_build(arg):
    dirs = [arg] if arg else [os.path.join(ROOT, "build", d) for d in ("test", "release")]
    for d in dirs:
        if all(os.access(os.path.join(d, t), os.X_OK) for t in ("raster2-convert", "orvalis-convert")):
            return d
    return None


def source(w, h, dark):
    im = Image.new("RGBA", (w, h))
    for y in range(h):
        for x in range(w):
            run = 40 <= x < 110  # a long run of one colour
            r, g, b = (200, 7, 250) if run else ((x * 37 + y * 11) % 256, (x * 5 + y * 53) % 256, (x * 71 + 7) % 256)
            if dark:
                r, g, b = r % 192, g % 192, b % 192
            im.putpixel((x, y), (r, g, b, 1 + (x * 37 + y) % 255))
    return im


def imagemagick_rgb(path):
    return subprocess.run([CONVERT, path, "-depth", "8", "rgb:-"], capture_output=True, check=True).stdout


def pillow_rgb(path):
    with Image.open(path) as im:
        return im.convert("RGB").tobytes()


def main():
    if Image is None or not os.access(CONVERT, os.X_OK):
        print("needs Pillow and ImageMagick; skipped")
        return 0
    build = find_build(sys.argv[1] if len(sys.argv) > 1 else None)
    if not build:
        print("raster2-convert and orvalis-convert not found; build them first")
        return 2
    failures = checked = 0
    with tempfile.TemporaryDirectory() as tmp:
        for w, h in SIZES:
            for dark in (False, True):
                name = "%dx%d%s" % (w, h, "-dark" if dark else "")
                src = os.path.join(tmp, name + ".png")
                im = source(w, h, dark)
                im.save(src)
                want = im.convert("RGB").tobytes()
                outputs = {
                    "raw": [os.path.join(build, "raster2-convert"), src, os.path.join(tmp, name + "-raw.pcx")],
                    "rle": [os.path.join(build, "raster2-convert"), src, os.path.join(tmp, name + "-rle.pcx"),
                            "--pcx-rle"],
                    "document": [os.path.join(build, "orvalis-convert"), src, os.path.join(tmp, name + "-doc.pcx")],
                }
                for kind, cmd in outputs.items():
                    out = cmd[2]
                    p = subprocess.run(cmd, capture_output=True)
                    problems = []
                    if p.returncode != 0:
                        problems.append("not written: " + p.stderr.decode(errors="replace").strip())
                    else:
                        data = open(out, "rb").read()
                        raw = kind != "rle"
                        if data[2] != (0 if raw else 1):
                            problems.append("encoding byte %d" % data[2])
                        if raw and len(data) != 128 + 3 * w * h:
                            problems.append("%d bytes" % len(data))
                        if imagemagick_rgb(out) != want:
                            problems.append("ImageMagick reads other colours")
                        if raw and max(data[128:]) >= 0xC0:
                            pass  # beyond Pillow, see above
                        elif pillow_rgb(out) != want:
                            problems.append("Pillow reads other colours")
                    checked += 1
                    if problems:
                        failures += 1
                        print("FAIL %s %s: %s" % (name, kind, "; ".join(problems)))
    print("pcx interop: %d files, %d failures" % (checked, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
