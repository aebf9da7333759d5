#!/usr/bin/env bash
# Whole-process comparison against ImageMagick/libvips/Pillow (see side_by_side.py).
exec "$(dirname "$0")/side_by_side.py" "$@"
