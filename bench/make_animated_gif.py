#!/usr/bin/python3
"""make_animated_gif.py OUT [FRAMES] [WIDTH] [HEIGHT]: an animated GIF for the
benchmarks, frames of a gradient with a moving disc, one global palette,
each frame stored as the box that changed (as GIF optimisers write them)."""
import sys
from PIL import Image, ImageDraw

out = sys.argv[1]
n = int(sys.argv[2]) if len(sys.argv) > 2 else 380
w = int(sys.argv[3]) if len(sys.argv) > 3 else 472
h = int(sys.argv[4]) if len(sys.argv) > 4 else 298
base = Image.new("RGB", (w, h))
px = base.load()
for y in range(h):
    for x in range(w):
        px[x, y] = (x * 255 // w, y * 255 // h, (x + y) * 255 // (w + h))
palette = base.quantize(colors=255)
frames = []
for i in range(n):
    f = base.copy()
    d = ImageDraw.Draw(f)
    cx, cy = (i * 7) % w, (i * 3) % h
    d.ellipse((cx - 30, cy - 30, cx + 30, cy + 30), fill=(255, 255, 255))
    frames.append(f.quantize(palette=palette, dither=Image.Dither.NONE))
frames[0].save(out, save_all=True, append_images=frames[1:], duration=40, loop=0, optimize=False)
