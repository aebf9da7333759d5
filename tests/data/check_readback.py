#!/usr/bin/python3
"""Checks that Pillow and ImageMagick read back the BMP, Targa and XPM files this program writes.

usage: /usr/bin/python3 tests/data/check_readback.py BUILD_DIR

Runs BUILD_DIR/tests/test_formats with ORVALIS_READBACK_DIR set, so that the *ReadbackSamplesForOtherReaders
tests write one file per writable pixel format (BMP raw, RLE8 and bit fields; Targa raw and RLE; XPM with
one and two characters per pixel) beside the RGBA the engine held. Each file is decoded by Pillow
(Debian's python3-pil) and ImageMagick 6 and compared with that RGBA; 16-bit pixels are compared at the
precision of their fields (ImageMagick 6 widens 4-bit fields and 1-bit alpha by shifting). Prints one
line per file and tool; exit status 1 when a file is not read back identically by some tool.
"""
import io
import os
import subprocess
import sys
import tempfile

from PIL import Image

CONVERT = "/usr/bin/convert"
FIELDS = {  # red, green, blue, alpha bits of the packed formats
    "r5g6b5": (5, 6, 5, 0), "a1r5g5b5": (5, 5, 5, 1), "x1r5g5b5": (5, 5, 5, 0),
    "a4r4g4b4": (4, 4, 4, 4), "x4r4g4b4": (4, 4, 4, 0),
}


def quantise(rgba, fields, tool):
    out = bytearray(len(rgba))
    for i, v in enumerate(rgba):
        bits = fields[i % 4]
        if bits == 8:
            out[i] = v
        elif bits == 0:
            out[i] = 255
        else:
            m = (1 << bits) - 1
            q = v >> (8 - bits) if tool == "magick" and bits in (1, 4) else (v * m + 127) // 255
            out[i] = (q * 255 + m // 2) // m
    return bytes(out)


def decode(tool, path):
    if tool == "pillow":
        im = Image.open(path)
        im.load()
        return im.convert("RGBA").tobytes()
    p = subprocess.run([CONVERT, path, "-auto-orient", "-depth", "8", "rgba:-"], capture_output=True)
    if p.returncode:
        raise RuntimeError(p.stderr.decode(errors="replace").strip().splitlines()[-1])
    return p.stdout


def compare(ours, theirs):
    if len(ours) != len(theirs):
        return "size differs"
    bad = [i // 4 for i in range(0, len(ours), 4) if ours[i:i + 4] != theirs[i:i + 4]]
    if not bad:
        return None
    alpha_only = all(ours[4 * p:4 * p + 3] == theirs[4 * p:4 * p + 3] for p in bad)
    return "%d of %d pixels differ%s" % (len(bad), len(ours) // 4, " (alpha only)" if alpha_only else "")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    runner = os.path.join(sys.argv[1], "tests", "test_formats")
    failures = 0
    with tempfile.TemporaryDirectory() as out:
        env = dict(os.environ, ORVALIS_READBACK_DIR=out)
        subprocess.run([runner, "--gtest_filter=*ReadbackSamplesForOtherReaders*"], env=env, check=True,
                       capture_output=True)
        for name in sorted(os.listdir(out)):
            stem, ext = os.path.splitext(name)
            if ext == ".rgba":
                continue
            with open(os.path.join(out, stem + ".rgba"), "rb") as f:
                ours = f.read()
            kind = stem.split("-")[1]
            fields = FIELDS.get(kind, (8, 8, 8, 8))
            for tool in ("pillow", "magick"):
                try:
                    theirs = quantise(decode(tool, os.path.join(out, name)), fields, tool)
                    problem = compare(quantise(ours, fields, "pillow"), theirs)
                except Exception as e:  # the tool refused the file
                    problem = "not read: %s" % str(e)[:90]
                failures += problem is not None
                print("%-22s %-7s %s" % (name, tool, problem or "identical"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
