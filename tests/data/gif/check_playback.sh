#!/bin/sh
# Plays an animation written by our GIF writer with ImageMagick: the frame
# delays, the loop count and the pixels of a noisy 256 x 256 frame must come
# out as written.
#
# usage: tests/data/gif/check_playback.sh BUILD_DIR   (a build with tests, e.g. build/test)
# Needs ImageMagick 6 (identify, /usr/bin/convert). Exit status 0 when everything matches.
set -eu
build=${1:?usage: check_playback.sh BUILD_DIR}
build=$(cd "$build" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# The test writes gif-playback.gif and gif-playback-2.rgba into this folder.
ORVALIS_PLAYBACK_DIR="$work" "$build/tests/test_formats" --gtest_filter=GifSave.AnimationForImageMagick >/dev/null

delays=$(identify -format "%T " gif-playback.gif)
iterations=$(identify -verbose gif-playback.gif | sed -n 's/^ *Iterations: //p' | sort -u)
status=0
# FrameDelay 100 ms, none (65 hundredths), 1200 ms; AnimationLoops 4: four plays.
if [ "$delays" = "10 65 120 " ]; then echo "delays ok: $delays"; else echo "delays WRONG: $delays"; status=1; fi
if [ "$iterations" = "4" ]; then echo "iterations ok: $iterations"; else echo "iterations WRONG: $iterations"; status=1; fi
if /usr/bin/convert 'gif-playback.gif[2]' -depth 8 rgba:- | cmp -s - gif-playback-2.rgba; then
  echo "pixels of frame 2 ok"
else
  echo "pixels of frame 2 WRONG"
  status=1
fi
exit $status
