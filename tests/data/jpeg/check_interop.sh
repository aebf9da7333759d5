#!/bin/sh
# Opens JPEGs that this program writes in ImageMagick and djpeg: size, colour
# space, quality, scan type and JFIF density must be what was written, and
# both decoders must give the pixels our own loader gives.
#
# usage: tests/data/jpeg/check_interop.sh BUILD_DIR   (holds orvalis-convert and the engine libraries)
# orvalis-convert writes the gray and RGB files at the default settings (quality 90, baseline, no
# density). It has no switches for quality, progressive scans or density, so a small writer compiled
# here against BUILD_DIR's engine libraries writes those files through the same JPEG format class.
# Needs ImageMagick 6 (/usr/bin/convert, identify), djpeg, /usr/bin/python3 with PIL and a C++ compiler.
# Not run by CI. Exit status 0 when everything matches.
set -eu
build=${1:?usage: check_interop.sh BUILD_DIR}
build=$(cd "$build" && pwd)
root=$(cd "$(dirname "$0")/../../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Sources: 45 x 37 (not a multiple of any MCU), smooth ramps with one noisy channel.
/usr/bin/python3 - <<'EOF'
import numpy as np
from PIL import Image
rng = np.random.default_rng(7)
h, w = 37, 45
a = np.zeros((h, w, 3), np.uint8)
a[..., 0] = np.arange(w, dtype=np.uint8)[None, :] * 5
a[..., 1] = np.arange(h, dtype=np.uint8)[:, None] * 6
a[..., 2] = rng.integers(0, 256, (h, w), dtype=np.uint8)
Image.fromarray(a, "RGB").save("rgb.ppm")
Image.fromarray(a, "RGB").convert("L").save("gray.pgm")
EOF

cat >writer.cpp <<'EOF'
// writer IN OUT QUALITY PROGRESSIVE DPCM: IN saved as a JPEG by the engine.
#include <cstdlib>

#include "engine/file_format.h"
#include "engine/formats/jpeg.h"

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  TImageData image;
  InitImage(image);
  if (!LoadImageFromFile(argv[1], image)) return 1;
  SetOption(ImagingJpegQuality, std::atoi(argv[3]));
  SetOption(ImagingJpegProgressive, std::atoi(argv[4]));
  GlobalMetadata().ClearMetaItemsForSaving();
  const double dpcm = std::atof(argv[5]);
  if (dpcm > 0) GlobalMetadata().SetPhysicalPixelSize(ruDpcm, dpcm, dpcm, true, 0);
  const bool ok = SaveImageToFile(argv[2], image);
  FreeImage(image);
  return ok ? 0 : 3;
}
EOF
sanitize=
grep -q '^ORVALIS_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" && sanitize="-fsanitize=address,undefined"
c++ -std=c++20 -O1 $sanitize -I"$root" writer.cpp -o writer \
  -Wl,--start-group "$build/liborvalis_engine.a" "$build/liborvalis_formats.a" -Wl,--end-group -ljpeg -ltiff -lz

# name source how quality progressive dpcm
cases="gray gray.pgm convert 90 0 0
rgb rgb.ppm convert 90 0 0
rgb-q10 rgb.ppm writer 10 0 0
rgb-q90-density rgb.ppm writer 90 0 40
rgb-progressive rgb.ppm writer 75 1 0
gray-progressive-q10 gray.pgm writer 10 1 118"

echo "$cases" | while read -r name src how quality progressive dpcm; do
  if [ "$how" = convert ]; then
    "$build/orvalis-convert" "$src" "$name.jpg"
  else
    ./writer "$src" "$name.jpg" "$quality" "$progressive" "$dpcm"
  fi
  case $src in *.pgm) space=Gray ext=pgm raw=gray ;; *) space=sRGB ext=ppm raw=rgb ;; esac
  [ "$progressive" = 1 ] && scan=JPEG || scan=None
  # With no density the JFIF header says 1:1 (unit 0), which ImageMagick shows as 72 x 72 Undefined.
  [ "$dpcm" = 0 ] && density="72x72 Undefined" || density="${dpcm}x${dpcm} PixelsPerCentimeter"
  want="45x37 $space q=$quality $scan $density"
  got=$(identify -format "%wx%h %[colorspace] q=%Q %[interlace] %xx%y %U" "$name.jpg")
  "$build/orvalis-convert" "$name.jpg" "ours.$ext"
  /usr/bin/convert "ours.$ext" -depth 8 "$raw:ours.raw"
  /usr/bin/convert "$name.jpg" -depth 8 "$raw:magick.raw"
  djpeg -pnm "$name.jpg" | /usr/bin/convert - -depth 8 "$raw:djpeg.raw"
  pixels=$(/usr/bin/python3 -c '
import sys
a, b, c = (open(f, "rb").read() for f in ("ours.raw", "magick.raw", "djpeg.raw"))
def peak(x, y):
    return "size differs" if len(x) != len(y) else max(abs(p - q) for p, q in zip(x, y))
print("magick %s djpeg %s" % (peak(a, b), peak(a, c)))')
  if [ "$got" = "$want" ] && [ "$pixels" = "magick 0 djpeg 0" ]; then verdict=ok; else verdict=DIFFERS; fi
  printf '%-26s %-7s %s; largest sample difference from our decode: %s\n' "$name.jpg" "$verdict" "$got" "$pixels"
  [ "$verdict" = ok ] || { [ "$got" = "$want" ] || echo "  expected $want"; echo fail >>"$work/failed"; }
done
status=0
[ -e "$work/failed" ] && status=1
exit $status
