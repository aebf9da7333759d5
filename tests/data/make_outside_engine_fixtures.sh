#!/bin/sh
# Makes the small WebP, AVIF and HEIC fixtures with the libraries' own
# encoders (Debian: webp, libavif-bin, libheif-examples, python3-pil).
# The picture is 24 x 16: red = 10 * x, green = 15 * y, blue = 128, alpha
# 255 in the left half and 128 in the right half.
set -eu
cd "$(dirname "$0")"
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
/usr/bin/python3 - "$T" <<'PY'
import sys
from PIL import Image
t = sys.argv[1]
def pattern(shift=0):
    im = Image.new("RGBA", (24, 16))
    for y in range(16):
        for x in range(24):
            im.putpixel((x, y), ((10 * x + shift) % 256, 15 * y, 128, 255 if x < 12 else 128))
    return im
pattern().save(f"{t}/alpha.png")
pattern().convert("RGB").save(f"{t}/opaque.png")
for i in range(3):
    pattern(80 * i).save(f"{t}/frame{i}.png")
PY
cwebp -quiet -lossless -exact "$T/alpha.png" -o webp/alpha_lossless.webp
cwebp -quiet -q 90 "$T/opaque.png" -o webp/opaque_lossy.webp
img2webp -lossless -loop 0 -d 100 "$T/frame0.png" -d 250 "$T/frame1.png" -d 40 "$T/frame2.png" -o webp/anim.webp
heif-enc -q 90 "$T/alpha.png" -o heic/alpha.heic >/dev/null
heif-enc -A -q 90 "$T/alpha.png" -o avif/alpha.avif >/dev/null
# A sequence without a primary still item: libheif refuses it, libavif reads it.
avifenc -s 10 --min 5 --max 15 "$T/frame0.png" "$T/frame1.png" avif/sequence.avif >/dev/null
