#!/usr/bin/env python3
"""Checks the engine's decoders against the reference corpus.

usage: check_corpus.py FMT [FMT ...] [--decoder PATH] [--corpus DIR] [--dump DIR] [--verbose]

For every file of CORPUS/<fmt>/ listed in CORPUS/MANIFEST.jsonl, runs
corpus-decode (tools/corpus_decode.cpp) under a 10 s timeout and compares:
  - files the reference decoded: our image 0 as 8-bit RGBA must hash to rgba_sha256;
  - files the suite calls invalid: must be refused (exit 1) or decoded, never crash.
Icons and cursors (ico, cur) go through orvalis-convert (next to corpus-decode) to PAM, the road of the
window's ".ico" and ".cur" rows; their reference is Pillow's icon plugin run here (cursors too: Pillow's
cursor plugin leaves the AND mask out), and pixels of alpha 0 compare equal whatever their colour.
A crash is a signal, a timeout or a sanitizer report. Prints one line per
problem and a summary line per format:
  <fmt>: N files, V valid ok, M mismatches, I invalid refused, C crashes
With --dump DIR our decode of every mismatch is written there as a PAM file.
Exit status 1 when something crashed, else 0. Skips cleanly when the corpus
folder is absent.
"""

import argparse
import hashlib
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DEFAULT_CORPUS = "/work/shared/corpus"
TIMEOUT = 10
CONVERTER_FORMATS = ("ico", "cur")
PILLOW_ICON = r"""
import io, struct, sys
from PIL import Image, IcoImagePlugin
data = bytearray(open(sys.argv[1], "rb").read())
if data[2] == 2:
    # A cursor entry holds the hot spot where an icon entry has planes and bit count.
    data[2] = 1
    for i in range(struct.unpack_from("<H", data, 4)[0]):
        offset = struct.unpack_from("<I", data, 6 + 16 * i + 12)[0]
        bits = struct.unpack_from("<H", data, offset + 14)[0] if offset + 16 <= len(data) else 0
        struct.pack_into("<HH", data, 6 + 16 * i + 4, 1, bits)
im = Image.open(io.BytesIO(bytes(data)))
im = im.convert("RGBA")
sys.stdout.buffer.write(b"%dx%d\n" % im.size + im.tobytes())
"""
SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "UndefinedBehaviorSanitizer")


def find_decoder(explicit):
    if explicit:
        return explicit
    # Prefer a sanitizer build: it is the one that notices memory errors.
    candidates = [os.path.join(ROOT, "build", d, "corpus-decode") for d in ("test", "framework", "release")]
    build = os.path.join(ROOT, "build")
    if os.path.isdir(build):
        candidates += sorted(os.path.join(build, d, "corpus-decode") for d in os.listdir(build))
    for c in candidates:
        if os.access(c, os.X_OK):
            return c
    return None


def load_manifest(corpus):
    entries = []
    with open(os.path.join(corpus, "MANIFEST.jsonl"), encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line:
                entries.append(json.loads(line))
    return entries


def run_decoder(decoder, path, out):
    env = dict(os.environ)
    env.setdefault("ASAN_OPTIONS", "halt_on_error=1:detect_leaks=1")
    env.setdefault("UBSAN_OPTIONS", "halt_on_error=1:print_stacktrace=1")
    try:
        p = subprocess.run([decoder, path, out], capture_output=True, timeout=TIMEOUT, env=env)
    except subprocess.TimeoutExpired:
        return None, "timeout after %d s" % TIMEOUT
    return p.returncode, p.stderr.decode("utf-8", "replace")


def run_converter(decoder, path, out):
    converter = os.path.join(os.path.dirname(decoder), "orvalis-convert")
    rc, err = run_decoder(converter, path, out + ".pam")
    if rc == 0:
        with open(out + ".pam", "rb") as f:
            data = f.read()
        head, _, pixels = data.partition(b"ENDHDR\n")
        fields = dict(line.split(b" ", 1) for line in head.split(b"\n")[1:] if b" " in line)
        with open(out, "wb") as f:
            f.write(b"%sx%s\n" % (fields[b"WIDTH"], fields[b"HEIGHT"]) + pixels)
        os.remove(out + ".pam")
    return rc, err


def pillow_icon(path):
    """(w, h, rgba) as Pillow's icon plugin reads the file, or None."""
    p = subprocess.run(["/usr/bin/python3", "-c", PILLOW_ICON, path], capture_output=True)
    if p.returncode != 0:
        return None
    nl = p.stdout.index(b"\n")
    w, h = (int(v) for v in p.stdout[:nl].decode().split("x"))
    return w, h, p.stdout[nl + 1:]


def clear_transparent(rgba):
    out = bytearray(rgba)
    for i in range(3, len(out), 4):
        if out[i] == 0:
            out[i - 3:i] = b"\0\0\0"
    return bytes(out)


def read_rgba(out):
    with open(out, "rb") as f:
        data = f.read()
    nl = data.index(b"\n")
    w, h = (int(v) for v in data[:nl].decode().split("x"))
    return w, h, data[nl + 1:]


def write_pam(path, w, h, rgba):
    with open(path, "wb") as f:
        f.write(b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" % (w, h))
        f.write(rgba)


def check_format(fmt, entries, corpus, decoder, dump, verbose):
    folder = os.path.join(corpus, fmt)
    if not os.path.isdir(folder):
        print("%s: corpus folder absent, skipped" % fmt)
        return 0
    mine = [e for e in entries if e["path"].startswith(fmt + "/")]
    valid_ok = mismatches = refused = crashes = accepted_invalid = 0
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "out.rgba")
        for e in mine:
            path = os.path.join(corpus, e["path"])
            if os.path.exists(out):
                os.remove(out)
            icons = fmt in CONVERTER_FORMATS
            rc, err = (run_converter if icons else run_decoder)(decoder, path, out)
            name = e["path"]
            first_err = err.strip().splitlines()[-1] if err.strip() else ""
            if rc is None or rc < 0 or any(m in err for m in SANITIZER_MARKERS):
                crashes += 1
                print("CRASH    %s: %s" % (name, "timeout" if rc is None else "exit %s" % rc))
                print("         " + "\n         ".join(err.strip().splitlines()[-15:]))
                continue
            has_reference = bool(e.get("ok")) and e.get("rgba_sha256")
            if e.get("suite_status") == "invalid" or not has_reference:
                if rc == 0:
                    accepted_invalid += 1
                    w, h, _ = read_rgba(out)
                    print("ACCEPTED %s: %s file decoded as %dx%d" % (name, e.get("suite_status"), w, h))
                else:
                    refused += 1
                    if verbose:
                        print("refused  %s: %s" % (name, first_err))
                continue
            ref = "%sx%s %s (%s)" % (e.get("width"), e.get("height"), e.get("mode"), e.get("reference"))
            if rc != 0:
                mismatches += 1
                print("MISMATCH %s: refused (%s); reference %s" % (name, first_err, ref))
                continue
            w, h, rgba = read_rgba(out)
            reference = pillow_icon(path) if icons else None
            if reference:
                same = (w, h) == reference[:2] and clear_transparent(rgba) == clear_transparent(reference[2])
            else:
                same = hashlib.sha256(rgba).hexdigest() == e["rgba_sha256"]
            if same:
                valid_ok += 1
                if verbose:
                    print("ok       %s: %dx%d" % (name, w, h))
                continue
            mismatches += 1
            note = "" if (w, h) == (e.get("width"), e.get("height")) else " (dimensions differ)"
            print("MISMATCH %s: ours %dx%d [%s], reference %s%s" % (name, w, h, first_err, ref, note))
            if dump:
                os.makedirs(dump, exist_ok=True)
                write_pam(os.path.join(dump, name.replace("/", "__") + ".pam"), w, h, rgba)
    print("%s: %d files, %d valid ok, %d mismatches, %d invalid refused, %d crashes"
          % (fmt, len(mine), valid_ok, mismatches, refused, crashes))
    if accepted_invalid:
        print("%s: %d invalid or unreferenced files decoded without error" % (fmt, accepted_invalid))
    return crashes


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("formats", nargs="+", help="corpus folder names, e.g. pnm")
    ap.add_argument("--decoder", help="path of corpus-decode (default: looked up under build/)")
    ap.add_argument("--corpus", default=DEFAULT_CORPUS)
    ap.add_argument("--dump", help="write our decode of every mismatch here as PAM")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()

    if not os.path.isfile(os.path.join(args.corpus, "MANIFEST.jsonl")):
        print("corpus not found at %s, skipped" % args.corpus)
        return 0
    decoder = find_decoder(args.decoder)
    if not decoder:
        print("corpus-decode not found; build it first (cmake --build BUILD --target corpus-decode)")
        return 2
    entries = load_manifest(args.corpus)
    crashes = 0
    for fmt in args.formats:
        crashes += check_format(fmt, entries, args.corpus, decoder, args.dump, args.verbose)
    return 1 if crashes else 0


if __name__ == "__main__":
    sys.exit(main())
