#!/usr/bin/env bash
# JPEG -> JPEG of a tagged 24 MP photo: keeping its EXIF/XMP/IPTC (the default)
# against --strip, and beside ImageMagick and libvips, which keep them too.
# Whole process, alternating rounds (ROUNDS, default 7), medians in ms.
set -euo pipefail
BUILD=${1:-build/release}
OURS="$BUILD/orvalis-convert"
[ -x "$OURS" ] || { echo "no $OURS"; exit 1; }
command -v exiftool >/dev/null || { echo "exiftool missing: skipped"; exit 0; }
DIR=$(mktemp -d)
trap 'rm -rf "$DIR"' EXIT
python3 - "$DIR/big.ppm" <<'PY'
import sys
w, h = 6000, 4000
row = bytes((x * 7) & 255 for x in range(w * 3))
with open(sys.argv[1], "wb") as f:
    f.write(b"P6\n%d %d\n255\n" % (w, h))
    for _ in range(h):
        f.write(row)
PY
"$OURS" "$DIR/big.ppm" "$DIR/big.jpg"
exiftool -q -overwrite_original -Make=Canon -Model=X -Orientation#=6 -GPSLatitude=1 -XMP-dc:Title=T \
  -IPTC:Keywords=k "$DIR/big.jpg"
python3 - "$OURS" "$DIR" "${ROUNDS:-7}" <<'PY'
import shutil, statistics, subprocess, sys, time
ours, d, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
src = f"{d}/big.jpg"
tools = {"orvalis keep": [ours, src, f"{d}/o1.jpg"], "orvalis --strip": [ours, src, f"{d}/o2.jpg", "--strip"]}
if shutil.which("magick") or shutil.which("convert"):
    tools["imagemagick"] = [shutil.which("magick") or shutil.which("convert"), src, f"{d}/o3.jpg"]
if shutil.which("vips"):
    tools["vips copy"] = ["vips", "copy", src, f"{d}/o4.jpg"]
times = {k: [] for k in tools}
for _ in range(rounds):
    for k, argv in tools.items():
        t = time.perf_counter()
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times[k].append((time.perf_counter() - t) * 1000)
base = statistics.median(times["orvalis --strip"])
for k, v in times.items():
    m = statistics.median(v)
    print(f"{k:18s} {m:8.0f} ms   x{m / base:.2f} of --strip")
PY
