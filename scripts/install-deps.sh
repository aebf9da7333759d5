#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing.
# `apt-get update` runs only when something has to be installed.
#   scripts/install-deps.sh program   what building and running the program needs (make run)
#   scripts/install-deps.sh [all]     that and the test kit (make test, make bench)
set -euo pipefail

PROGRAM=(
  cmake ninja-build g++ pkg-config qt6-base-dev libjpeg62-turbo-dev libtiff-dev zlib1g-dev
  libheif-dev libwebp-dev libavif-dev librsvg2-dev libzip-dev libdeflate-dev
  # Colour management, photo metadata, lossless JPEG transforms, and the
  # libraries of JPEG XL, camera RAW, OpenEXR and JPEG 2000; Qt's own texts.
  liblcms2-dev libexiv2-dev libturbojpeg0-dev libjxl-dev libraw-dev libopenexr-dev
  libopenjp2-7-dev qt6-translations-l10n
  # The display's colour profile, read from the X11 root window.
  libxcb1-dev
  # Huge PNGs read row by row for the tiled view, whose tiles zstd packs.
  libpng-dev libzstd-dev
)
TEST_KIT=(
  libgtest-dev libgmock-dev libbenchmark-dev
  # Tools the tests run: the libraries' own command-line decoders, clipboard
  # access and a PNG checker.
  xclip pngcheck webp libavif-bin libheif-examples librsvg2-bin
  libimage-exiftool-perl libjpeg-turbo-progs libjxl-tools libraw-bin libopenjp2-tools
  # ICC profiles (Adobe RGB and others) that the colour-profile tests embed.
  libgs-common
  # An X server with a window manager for scripts/check_*_x11.sh, ImageMagick
  # for their pictures, xprop to wait for the window manager.
  xvfb imagemagick openbox xdotool x11-utils
  # The peer viewer the launch-to-first-picture bench times side by side.
  feh
)

case "${1:-all}" in
  program) PACKAGES=("${PROGRAM[@]}") ;;
  all) PACKAGES=("${PROGRAM[@]}" "${TEST_KIT[@]}") ;;
  *) echo "usage: $0 [program|all]" >&2; exit 2 ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
