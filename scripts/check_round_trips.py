#!/usr/bin/python3
"""Transparent PNG -> .webp/.avif/.heic through orvalis-convert, read back by the
libraries' own tools (dwebp, avifdec, heif-convert) and by orvalis-convert.

usage: check_round_trips.py [--convert PATH]
Prints, per format and reader, the largest and mean colour difference (over
pixels with alpha > 0) and the largest alpha difference. Needs python3-pil,
python3-numpy, webp, libavif-bin, libheif-examples.
"""
import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def source(path):
    y, x = np.mgrid[0:256, 0:256]
    rgba = np.zeros((256, 256, 4), np.uint8)
    rgba[..., 0] = x
    rgba[..., 1] = y
    rgba[..., 2] = (x + y) // 2
    rgba[..., 3] = np.where(x < 64, 255, np.where(x < 128, 128, np.where(x < 192, 32, (y // 2) + 1)))
    Image.fromarray(rgba, "RGBA").save(path)
    return rgba.astype(np.int16)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--convert", default=os.path.join(ROOT, "build", "test", "orvalis-convert"))
    args = ap.parse_args()
    env = dict(os.environ, LSAN_OPTIONS="suppressions=" + os.path.join(ROOT, "tests", "lsan.supp"))
    with tempfile.TemporaryDirectory() as tmp:
        png = os.path.join(tmp, "src.png")
        ref = source(png)
        for ext, tool in ((".webp", ["dwebp", "{in}", "-o", "{out}"]), (".avif", ["avifdec", "{in}", "{out}"]),
                          (".heic", ["heif-convert", "{in}", "{out}"])):
            enc = os.path.join(tmp, "rt" + ext)
            subprocess.run([args.convert, png, enc], check=True, env=env, capture_output=True)
            for reader in ("tool", "orvalis"):
                out = os.path.join(tmp, f"back-{reader}{ext}.png")
                cmd = [a.format(**{"in": enc, "out": out}) for a in tool] if reader == "tool" else [args.convert, enc, out]
                subprocess.run(cmd, check=True, env=env, capture_output=True)
                back = np.asarray(Image.open(out).convert("RGBA"), dtype=np.int16)
                visible = ref[..., 3] > 0
                d = np.abs(back - ref)
                colour = d[..., :3][visible]
                print(f"{ext} read by {tool[0] if reader == 'tool' else 'orvalis'}: colour max {colour.max()}, "
                      f"mean {colour.mean():.2f}; alpha max {d[..., 3].max()}, "
                      f"translucent pixels kept {np.count_nonzero(back[..., 3] < 255)}/{np.count_nonzero(ref[..., 3] < 255)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
