#!/usr/bin/python3
"""Writes Radiance files with the engine's converter and loads them in ImageMagick.

usage: /usr/bin/python3 tests/data/hdr/check_interop.py BUILD_DIR

BUILD_DIR holds orvalis-convert. A 16-bit PPM is converted to HDR at three widths: 21 (run-length rows),
5 and 33000 (flat rows, outside the run-length range; too wide for ImageMagick's policy, so the engine
alone reads that one back). ImageMagick 6 (/usr/bin/convert) decodes each file
(samples relabelled sRGB so that they come out unconverted, 16-bit); every sample must be the source's
within one RGBE step (1/256 of the pixel's largest channel, plus 16-bit rounding). The engine's own load of
the file is checked the same way, after its 255/256 scale. Exit status 1 on any difference.
Not run by CI: it needs ImageMagick.
"""
import os
import struct
import subprocess
import sys
import tempfile

CONVERT = "/usr/bin/convert"


def source(w, h):
    vals = []
    for y in range(h):
        for x in range(w):
            px = [(x * 4099 + y * 1237 + k * 20011) % 65536 if x % 9 else 30000 + 5000 * k for k in range(3)]
            if x == w - 1:
                px = [0, 0, 0]
            vals.append(px)
    data = b"P6\n%d %d\n65535\n" % (w, h) + b"".join(struct.pack(">3H", *p) for p in vals)
    return vals, data


def check(label, vals, got, scale):
    worst = 0.0
    for i, px in enumerate(vals):
        m = max(px) / 65535.0
        for k in range(3):
            ours = got[3 * i + k] * scale
            err = abs(ours - px[k] / 65535.0) - (m / 256 + 1 / 65535)
            worst = max(worst, err)
    ok = worst <= 1e-9
    print("%-28s %s" % (label, "within one RGBE step" if ok else "DIFFERS (%.6f beyond a step)" % worst))
    return ok


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/test"
    conv = os.path.join(build, "orvalis-convert")
    tmp = tempfile.mkdtemp(prefix="hdr-interop-")
    bad = 0
    for w, h in ((21, 6), (5, 3), (33000, 2)):
        vals, ppm = source(w, h)
        src = os.path.join(tmp, "src%d.ppm" % w)
        hdr = os.path.join(tmp, "ours%d.hdr" % w)
        pfm = os.path.join(tmp, "back%d.pfm" % w)
        with open(src, "wb") as f:
            f.write(ppm)
        subprocess.run([conv, src, hdr], check=True, capture_output=True)
        with open(hdr, "rb") as f:
            data = f.read()
        body = data[data.index(b"+X %d\n" % w) + len(b"+X %d\n" % w):]
        coding = "run-length" if body[:2] == b"\x02\x02" else "flat"
        if w > 16384:  # beyond ImageMagick's default width limit
            print("%-28s skipped: wider than ImageMagick's policy allows" % ("%dx%d %s, ImageMagick" % (w, h, coding)))
            im = None
        else:
            im = subprocess.run([CONVERT, hdr, "-set", "colorspace", "sRGB", "-depth", "16", "-endian", "MSB", "rgb:-"],
                                capture_output=True)
        if im is None:
            pass
        elif im.returncode != 0 or len(im.stdout) != w * h * 6:
            print("%-28s NOT READ by ImageMagick: %s" % ("%dx%d %s" % (w, h, coding), im.stderr.decode()[-200:]))
            bad += 1
            continue
        else:
            got = [v / 65535.0 for v in struct.unpack(">%dH" % (w * h * 3), im.stdout)]
            bad += not check("%dx%d %s, ImageMagick" % (w, h, coding), vals, got, 1.0)
        # Our own load, written back as a PFM (rows bottom up, little-endian floats).
        subprocess.run([conv, hdr, pfm], check=True, capture_output=True)
        with open(pfm, "rb") as f:
            d = f.read()
        floats = struct.unpack("<%df" % (w * h * 3), d[len(d) - w * h * 12:])
        rows = [floats[y * w * 3:(y + 1) * w * 3] for y in range(h)]
        ours = [v for row in reversed(rows) for v in row]
        bad += not check("%dx%d %s, engine" % (w, h, coding), vals, ours, 255.0 / 256.0)
    print("%d differences" % bad)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
