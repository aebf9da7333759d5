#!/usr/bin/python3
"""Compares the viewer's WebP, AVIF, HEIC and SVG decodes with the libraries' own tools.

usage: check_outside_engine.py [FMT ...] [--convert PATH] [--corpus DIR] [--verbose]

For every file of CORPUS/<fmt>/ (webp, avif, heic, svg) the reference tool
(dwebp, heif-convert, heif-convert, rsvg-convert) and orvalis-convert each
write a picture; both are read as straight 8-bit RGBA and must agree within
+-1 per channel (colour is ignored where alpha is 0). Files the tool refuses
must be refused by orvalis-convert with exit status 1 and a message. A crash
is a signal, a timeout or a sanitizer report. Prints one line per problem and
one summary line per format; exit status 1 when something crashed.
Needs Debian's python3-pil and python3-numpy.
"""
import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TIMEOUT = 60
SANITIZER = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")


def reference(fmt, path, tmp):
    out = os.path.join(tmp, "ref.png")
    for f in os.listdir(tmp):
        os.unlink(os.path.join(tmp, f))
    if fmt == "webp":
        cmd = ["dwebp", path, "-o", out]
    elif fmt == "svg":
        cmd = ["rsvg-convert", path, "-o", out]
    else:
        cmd = ["heif-convert", path, out]
    try:
        r = subprocess.run(cmd, capture_output=True, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        return None
    if r.returncode != 0:
        return None
    for name in (out, os.path.join(tmp, "ref-1.png")):
        if os.path.exists(name) and os.path.getsize(name) > 0:
            try:
                return np.asarray(Image.open(name).convert("RGBA"), dtype=np.int16)
            except Exception:
                return None
    return None


def ours(convert, path, tmp):
    out = os.path.join(tmp, "ours.png")
    try:
        env = dict(os.environ, LSAN_OPTIONS="suppressions=" + os.path.join(ROOT, "tests", "lsan.supp"))
        r = subprocess.run([convert, path, out], capture_output=True, timeout=TIMEOUT, text=True, errors="replace",
                           env=env)
    except subprocess.TimeoutExpired:
        return "timeout", None, ""
    if r.returncode < 0 or any(m in r.stderr for m in SANITIZER):
        return "crash", None, r.stderr[-400:]
    if r.returncode != 0:
        return r.returncode, None, r.stderr.strip()
    return 0, np.asarray(Image.open(out).convert("RGBA"), dtype=np.int16), ""


def compare(a, b):
    if a.shape != b.shape:
        return f"size {b.shape[1]}x{b.shape[0]} vs reference {a.shape[1]}x{a.shape[0]}"
    d = np.abs(a - b)
    transparent = (a[..., 3] == 0) & (b[..., 3] == 0)
    d[transparent, :3] = 0
    m = int(d.max()) if d.size else 0
    return None if m <= 1 else f"max difference {m} ({np.count_nonzero(d.max(axis=2) > 1)} pixels)"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("formats", nargs="*", default=["webp", "avif", "heic", "svg"])
    ap.add_argument("--convert", default=os.path.join(ROOT, "build", "test", "orvalis-convert"))
    ap.add_argument("--corpus", default="/work/shared/corpus")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()
    if not os.path.isdir(args.corpus):
        print("corpus not found; skipped")
        return 0
    crashed = False
    with tempfile.TemporaryDirectory() as tmp:
        reftmp = os.path.join(tmp, "ref")
        os.mkdir(reftmp)
        for fmt in args.formats:
            folder = os.path.join(args.corpus, fmt)
            counts = dict(files=0, same=0, differ=0, refused_both=0, refused_ours=0, extra=0, crash=0)
            for name in sorted(os.listdir(folder)):
                path = os.path.join(folder, name)
                counts["files"] += 1
                ref = reference(fmt, path, reftmp)
                status, img, err = ours(args.convert, path, tmp)
                if status in ("crash", "timeout"):
                    counts["crash"] += 1
                    crashed = True
                    print(f"{fmt}: {name}: {status} {err}")
                elif ref is None and status == 0:
                    counts["extra"] += 1
                    if args.verbose:
                        print(f"{fmt}: {name}: reference refused, we decoded")
                elif ref is None:
                    if status == 1 and err:
                        counts["refused_both"] += 1
                    else:
                        counts["crash"] += 1
                        print(f"{fmt}: {name}: refused with status {status} and message {err!r}")
                elif status != 0:
                    counts["refused_ours"] += 1
                    print(f"{fmt}: {name}: reference decoded, we refused: {err}")
                else:
                    why = compare(ref, img)
                    if why:
                        counts["differ"] += 1
                        print(f"{fmt}: {name}: {why}")
                    else:
                        counts["same"] += 1
            print(f"{fmt}: {counts['files']} files, {counts['same']} same within 1, {counts['differ']} differ, "
                  f"{counts['refused_ours']} refused by us only, {counts['refused_both']} refused by both, "
                  f"{counts['extra']} decoded by us only, {counts['crash']} crashes", flush=True)
    return 1 if crashed else 0


if __name__ == "__main__":
    sys.exit(main())
