#!/usr/bin/python3
"""Makes the XPM fixtures of tests/engine/formats/test_xpm.cpp and their reference decodes.

usage: /usr/bin/python3 tests/data/xpm/make_fixtures.py

Needs Pillow (Debian's python3-pil) and ImageMagick 6 (/usr/bin/convert). ImageMagick writes the files
(Pillow cannot write XPM) and must read back the very picture it was given; that decode is stored as
good/NAME.rgba (8-bit RGBA, rows top down). Pillow 9.4 is asked too and its disagreement reported. Named colours are left to the unit tests: the X11 colour database of the
tools is not the table this reader uses. The outputs are committed; CI does not need the tools.
"""
import io
import os
import subprocess
import sys

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
GOOD = os.path.join(HERE, "good")
CONVERT = "/usr/bin/convert"


def picture(w, h, colors, transparent):
    im = Image.new("RGBA", (w, h))
    for y in range(h):
        for x in range(w):
            i = (x * 7 + y * 3) % colors
            im.putpixel((x, y), ((i * 53) % 256, (i * 97 + 31) % 256, (i * 13 + 200) % 256, 255))
    for x, y in transparent:
        im.putpixel((x, y), (0, 0, 0, 0))
    return im


def png_bytes(im):
    b = io.BytesIO()
    im.save(b, "PNG")
    return b.getvalue()


def make(name, im, cpp):
    data = subprocess.run([CONVERT, "png:-", "xpm:-"], input=png_bytes(im), capture_output=True,
                          check=True).stdout
    header = data.split(b'"')[1].split()
    assert int(header[3]) == cpp, "%s: %s characters per pixel, wanted %d" % (name, header[3].decode(), cpp)
    magick = subprocess.run([CONVERT, "xpm:-", "-depth", "8", "rgba:-"], input=data, capture_output=True,
                            check=True).stdout
    if magick != im.tobytes():
        sys.exit("%s: ImageMagick does not read back the picture it wrote" % name)
    try:
        pil = Image.open(io.BytesIO(data)).convert("RGBA").tobytes()
        # Pillow 9.4 takes the "/* pixels */" comment line for the first row.
        note = "pillow+magick" if pil == magick else "magick (Pillow 9.4 misreads the rows)"
    except ValueError as e:
        note = "magick (Pillow 9.4: %s)" % e
    with open(os.path.join(GOOD, name + ".xpm"), "wb") as f:
        f.write(data)
    with open(os.path.join(GOOD, name + ".rgba"), "wb") as f:
        f.write(magick)
    print("%-10s %5d bytes  %s colours  %d character(s) per pixel  reference: %s" % (
        name, len(data), header[2].decode(), cpp, note))


def main():
    os.makedirs(GOOD, exist_ok=True)
    make("cpp1", picture(13, 7, 9, [(0, 0), (5, 3)]), 1)
    make("cpp2", picture(29, 11, 120, [(28, 10)]), 2)


if __name__ == "__main__":
    main()
