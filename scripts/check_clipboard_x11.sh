#!/usr/bin/env bash
# The viewer against a real X clipboard: a PNG put there with xclip enables
# "Insert from Clipbrd" and Insert shows it; "Copy to ClipBrd" makes xclip
# read the picture back. Needs xvfb-run and xclip; skips (exit 0) without them.
#   scripts/check_clipboard_x11.sh [BUILD_DIR]   (default build/test)
set -euo pipefail
BUILD=${1:-build/test}
for tool in xvfb-run xclip convert; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool missing"; exit 0; }
done
[ -x "$BUILD/tests/test_app" ] || { echo "skipped: $BUILD/tests/test_app missing"; exit 0; }
exec xvfb-run -a -s "-screen 0 1920x1080x24" env QT_QPA_PLATFORM=xcb ORVALIS_X11_CLIPBOARD=1 \
  "$BUILD/tests/test_app" --gtest_filter='ClipboardX11.*'
