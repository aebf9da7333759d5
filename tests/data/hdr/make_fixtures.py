#!/usr/bin/python3
"""Makes the Radiance HDR fixtures of tests/engine/formats/test_radiance_hdr.cpp and their reference decodes.

usage: /usr/bin/python3 tests/data/hdr/make_fixtures.py

Needs ImageMagick 6 (/usr/bin/convert). Pillow cannot write (or read) Radiance files, so ImageMagick makes
them all: good/NAME.hdr from a 16-bit source, and good/NAME.rgb16, ImageMagick's decode of that file as
16-bit R, G, B samples (big-endian, rows top down). ImageMagick scales the mantissa by 2^(e-136), that is
m / 256 * 2^(e-128), where this engine takes m / 255 * 2^(e-128): the test compares our floats times
255/256 with the reference. reference.txt lists NAME WxH CODING: rle when ImageMagick wrote run-length
scanlines (widths 8 to 32767), flat otherwise.
The outputs are committed; CI does not need the tools.
"""
import os
import struct
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
GOOD = os.path.join(HERE, "good")
CONVERT = "/usr/bin/convert"


def ppm16(w, h):
    """Values below 1, with runs on the left (for the run-length coder) and zeros at the top right."""
    out = bytearray(b"P6\n%d %d\n65535\n" % (w, h))
    for y in range(h):
        for x in range(w):
            for k in range(3):
                if x < 6:
                    v = 20000 + 9000 * k + 3000 * y
                elif y == 0 and x >= w - 2:
                    v = 0
                else:
                    v = (x * 4099 + y * 1237 + k * 20011) % 65536
                out += struct.pack(">H", v)
    return bytes(out)


def magick(args, data=None):
    return subprocess.run([CONVERT] + args, input=data, capture_output=True, check=True).stdout


def main():
    os.makedirs(GOOD, exist_ok=True)
    lines = []
    for name, w, h in (("im-rle", 21, 6), ("im-flat", 5, 3)):
        path = os.path.join(GOOD, name + ".hdr")
        with open(path, "wb") as f:
            f.write(magick(["ppm:-", "hdr:-"], ppm16(w, h)))
        # The file is linear RGB; relabelled, so that ImageMagick hands out the samples unconverted.
        ref = magick([path, "-set", "colorspace", "sRGB", "-depth", "16", "-endian", "MSB", "rgb:-"])
        assert len(ref) == w * h * 6
        with open(os.path.join(GOOD, name + ".rgb16"), "wb") as f:
            f.write(ref)
        with open(path, "rb") as f:
            data = f.read()
        body = data[data.index(b"+X %d\n" % w) + len(b"+X %d\n" % w):]
        coding = "rle" if body[:2] == b"\x02\x02" else "flat"
        lines.append("%s %dx%d %s" % (name, w, h, coding))
        print(lines[-1])
    with open(os.path.join(HERE, "reference.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
