#!/usr/bin/env python3
"""Writes the sample pictures of this folder (plain Python, no packages).

landscape.ppm  colour pixmap, 300 x 200 (binary P6)
portrait.pgm   graymap, 160 x 240 (binary P5)
badge.pam      RGB with alpha: a round badge on a transparent ground, 128 x 128
glow.pfm       floating-point map, 96 x 64, brightest values above 1.0
checker.pbm    bitmap, 64 x 48 (ASCII P1)
frames.tif     three uncompressed pages, 64 x 64 each, for stepping and animation
"""
import math
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def clamp(v):
    return max(0, min(255, int(round(v))))


def landscape(w, h):
    rows = []
    for y in range(h):
        row = bytearray()
        for x in range(w):
            t = y / (h - 1)
            r, g, b = 60 + 120 * t, 120 + 100 * t, 215 + 30 * t  # sky
            if (x - 220) ** 2 + (y - 55) ** 2 < 24 ** 2:  # sun
                r, g, b = 255, 210, 70
            hill1 = 140 - 45 * math.sin(x / 60.0)
            hill2 = 165 - 25 * math.cos(x / 35.0 + 1)
            if y > hill1:
                r, g, b = 50, 125 + 30 * math.sin(x / 9.0), 70
            if y > hill2:
                r, g, b = 30, 90, 50
            if y > 185:  # a lake
                r, g, b = 40, 90 + (x % 7) * 3, 160
            row += bytes((clamp(r), clamp(g), clamp(b)))
        rows.append(bytes(row))
    return b"P6\n%d %d\n255\n" % (w, h) + b"".join(rows)


def portrait(w, h):
    data = bytearray()
    for y in range(h):
        for x in range(w):
            d = math.hypot(x - w / 2, (y - h * 0.4) * 0.8)
            v = 230 - d * 1.6 + 20 * math.sin(y / 6.0)
            data.append(clamp(v))
    return b"P5\n%d %d\n255\n" % (w, h) + bytes(data)


def badge(n):
    data = bytearray()
    c = (n - 1) / 2
    for y in range(n):
        for x in range(n):
            d = math.hypot(x - c, y - c)
            if d > n * 0.46:
                data += bytes((0, 0, 0, 0))  # transparent: the view's gray shows through
                continue
            ring = d > n * 0.38
            r, g, b = (250, 250, 250) if ring else (200 - d, 40 + d, 90 + d * 1.2)
            a = 255 if d < n * 0.45 else 128  # a soft edge
            data += bytes((clamp(r), clamp(g), clamp(b), a))
    head = b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" % (n, n)
    return head + bytes(data)


def glow(w, h):
    # PFM rows run bottom to top; a negative scale means little-endian floats.
    rows = []
    for y in range(h):
        row = b""
        for x in range(w):
            d = math.hypot(x - w / 2, y - h / 2) / (h / 2)
            v = 1.6 * math.exp(-3 * d * d)
            row += struct.pack("<3f", v, v * 0.7, 0.25 + v * 0.3)
        rows.append(row)
    return b"PF\n%d %d\n-1.0\n" % (w, h) + b"".join(rows)


def checker(w, h):
    lines = ["P1", "%d %d" % (w, h)]
    for y in range(h):
        lines.append(" ".join("1" if ((x // 8) + (y // 8)) % 2 else "0" for x in range(w)))
    return ("\n".join(lines) + "\n").encode()


def tiff_pages(pages):
    """Baseline TIFF, one strip of 8-bit RGB per page."""
    out = bytearray(b"II*\x00" + struct.pack("<I", 0))
    previous_next = 4
    for (w, h, pixels) in pages:
        strip = len(out)
        out += pixels
        if len(out) % 2:
            out += b"\x00"
        bps = len(out)
        out += struct.pack("<3H", 8, 8, 8)
        entries = [
            (256, 4, 1, w), (257, 4, 1, h), (258, 3, 3, bps), (259, 3, 1, 1), (262, 3, 1, 2),
            (273, 4, 1, strip), (277, 3, 1, 3), (278, 4, 1, h), (279, 4, 1, len(pixels)), (284, 3, 1, 1),
        ]
        ifd = len(out)
        struct.pack_into("<I", out, previous_next, ifd)
        out += struct.pack("<H", len(entries))
        for tag, typ, count, value in entries:
            if typ == 3 and count == 1:
                out += struct.pack("<HHIHH", tag, typ, count, value, 0)
            else:
                out += struct.pack("<HHII", tag, typ, count, value)
        previous_next = len(out)
        out += struct.pack("<I", 0)
    return bytes(out)


def frame(n, k):
    data = bytearray()
    colours = [(220, 60, 60), (60, 170, 80), (60, 90, 220)]
    for y in range(n):
        for x in range(n):
            a = math.atan2(y - n / 2, x - n / 2) + k * 2 * math.pi / 3
            inside = math.hypot(x - n / 2, y - n / 2) < n * 0.42
            on = inside and (math.cos(a) > 0.3)
            data += bytes(colours[k] if on else (245, 245, 235))
    return bytes(data)


def main():
    files = {
        "landscape.ppm": landscape(300, 200),
        "portrait.pgm": portrait(160, 240),
        "badge.pam": badge(128),
        "glow.pfm": glow(96, 64),
        "checker.pbm": checker(64, 48),
        "frames.tif": tiff_pages([(64, 64, frame(64, k)) for k in range(3)]),
    }
    for name, data in files.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
