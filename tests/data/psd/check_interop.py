#!/usr/bin/python3
"""Opens the engine's PSD files in ImageMagick and GIMP and compares their pixels with the engine's.

usage: /usr/bin/python3 tests/data/psd/check_interop.py BUILD_DIR

BUILD_DIR holds a test build (tests/test_formats). The test PsdInterop.WriteDocumentsForOtherReaders writes
every writable pixel format, with the layer (NAME-layer.psd) and without it (NAME-flat.psd), and the
engine's pixels as 16-bit RGBA (NAME.rgba16). ImageMagick 6 (/usr/bin/convert) decodes each document
(merged image, no un-blending from white; it cannot read indexed documents); GIMP 2.10 in batch mode
(/usr/bin/gimp-console-2.10, skipped when absent) opens each one, merges its visible layers and exports
PNG, which ImageMagick decodes. Prints one line per document and tool; exit status 1 on any difference.
Not run by CI: it needs the tools.
"""
import os
import subprocess
import sys
import tempfile

CONVERT = "/usr/bin/convert"
GIMP = "/usr/bin/gimp-console-2.10"
# Differences that are the reader's own: ImageMagick 6.9 reads a gray document with transparency (its own
# included) with the alpha of the first visible pixel of a row in place of zero alpha.
KNOWN = {("graya8-layer", "imagemagick"), ("graya16-layer", "imagemagick")}


def rgba16(path, extra=()):
    out = subprocess.run([CONVERT] + list(extra) + [path, "-depth", "16", "-endian", "MSB", "rgba:-"],
                         capture_output=True)
    return out.stdout if out.returncode == 0 else None


def worst(a, b):
    if a is None or len(a) != len(b):
        return None
    return max(abs((a[i] << 8 | a[i + 1]) - (b[i] << 8 | b[i + 1])) for i in range(0, len(a), 2))


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/test"
    tmp = tempfile.mkdtemp(prefix="psd-interop-")
    env = dict(os.environ, ORVALIS_PSD_INTEROP_DIR=tmp)
    subprocess.run([os.path.join(build, "tests", "test_formats"), "--gtest_filter=PsdInterop.*"], env=env,
                   check=True, capture_output=True)
    docs = sorted(f[:-4] for f in os.listdir(tmp) if f.endswith(".psd"))
    gimp = os.access(GIMP, os.X_OK)
    if gimp:
        calls = "".join('(export "%s/%s.psd" "%s/%s.gimp.png")\n' % (tmp, d, tmp, d) for d in docs)
        script = """
(define (export in out)
  (let* ((img (car (gimp-file-load RUN-NONINTERACTIVE in in)))
         (drw (car (gimp-image-merge-visible-layers img CLIP-TO-IMAGE))))
    (file-png-save-defaults RUN-NONINTERACTIVE img drw out out)
    (gimp-image-delete img)))
""" + calls
        subprocess.run([GIMP, "-i", "-d", "-f", "-b", script, "-b", "(gimp-quit 0)"], capture_output=True,
                       timeout=900)
    bad = 0
    for d in docs:
        with open(os.path.join(tmp, d.rsplit("-", 1)[0] + ".rgba16"), "rb") as f:
            ref = f.read()
        # Floats pass through 16-bit integers in both tools.
        tolerance = 1 if "32f" in d else 0
        # Without a layer nothing marks the extra channel as the picture's
        # transparency: readers keep it as a separate channel and show the
        # colours opaque.
        opaque = d.endswith("-flat") and d.startswith(("rgba", "graya"))
        if opaque:
            ref = bytes(65535 >> 8 * (1 - i % 2) & 0xFF if i % 8 >= 6 else v for i, v in enumerate(ref))
        results = []
        if d.startswith("indexed"):
            results.append(("imagemagick", "cannot read indexed documents"))
        else:
            w = worst(rgba16(os.path.join(tmp, d + ".psd") + "[0]", ["-define", "psd:alpha-unblend=off"]), ref)
            results.append(("imagemagick", w))
        if gimp and "32f" in d:
            results.append(("gimp", "GIMP 2.10 takes 32-bit samples for integers, not floats"))
        elif gimp:
            png = os.path.join(tmp, d + ".gimp.png")
            results.append(("gimp", worst(rgba16(png), ref) if os.path.exists(png) else None))
        for tool, w in results:
            if isinstance(w, str):
                print("%-20s %-12s skipped: %s" % (d, tool, w))
                continue
            ok = w is not None and w <= tolerance
            if not ok and (d, tool) in KNOWN:
                print("%-20s %-12s differs by up to %d: ImageMagick's own misreading, see KNOWN" % (d, tool, w))
                continue
            bad += not ok
            note = " (opaque: the extra channel is not transparency)" if opaque and ok else ""
            print("%-20s %-12s %s%s" % (d, tool, "same pixels" if ok and w == 0 else
                                      "within %d (16-bit units)" % w if ok else
                                      "NOT READ" if w is None else "DIFFERS by up to %d" % w, note))
    print("%d documents, %d differences" % (len(docs), bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
