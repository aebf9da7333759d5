#!/usr/bin/env bash
# The first start under a real window manager (openbox on Xvfb, 1600x1000):
# the whole frame, title bar included, lies on the screen and is centred.
# Needs xvfb-run and openbox; skips (exit 0) without them.
#   scripts/check_first_start_x11.sh [BUILD_DIR]   (default build/test)
set -euo pipefail
BUILD=${1:-build/test}
for tool in xvfb-run openbox; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool missing"; exit 0; }
done
[ -x "$BUILD/tests/test_app" ] || { echo "skipped: $BUILD/tests/test_app missing"; exit 0; }
# A settings folder of its own: no settings file (a first start), and none
# shared with a test run beside it.
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
XDG_DATA_HOME=$data xvfb-run -a -s "-screen 0 1600x1000x24" bash -c '
  openbox >/dev/null 2>&1 &
  wm=$!
  # A machine busy with other tests can take a while to start openbox.
  for _ in $(seq 300); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break; sleep 0.1; done
  QT_QPA_PLATFORM=xcb ORVALIS_X11_WM=1 LSAN_OPTIONS=suppressions=$1 "$0" --gtest_filter="FirstStartX11.*"
  rc=$?
  kill "$wm" 2>/dev/null || true
  exit $rc' "$BUILD/tests/test_app" "$(dirname "$0")/../tests/lsan.supp"
