#!/usr/bin/env python3
"""Writes the second raster engine's fixtures: animated PNGs, OpenRaster
archives and PNG streams that break one rule each. Standard library only."""
import os
import struct
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def chunk(kind, body, bad_crc=False):
    crc = zlib.crc32(kind + body) ^ (1 if bad_crc else 0)
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", crc)


def ihdr(w, h, color_type=6):
    return chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, color_type, 0, 0, 0))


def pixels(w, h, rgba):
    """Deflated rows of one RGBA colour, filter 0."""
    row = b"\0" + bytes(rgba) * w
    return zlib.compress(row * h)


def actl(frames, loops=0):
    return chunk(b"acTL", struct.pack(">II", frames, loops))


def fctl(seq, w, h, x=0, y=0, num=1, den=10, dispose=0, blend=0):
    return chunk(b"fcTL", struct.pack(">IIIIIHHBB", seq, w, h, x, y, num, den, dispose, blend))


def fdat(seq, data):
    return chunk(b"fdAT", struct.pack(">I", seq) + data)


SIG = b"\x89PNG\r\n\x1a\n"
IEND = chunk(b"IEND", b"")


def png(w, h, rgba):
    return SIG + ihdr(w, h) + chunk(b"IDAT", pixels(w, h, rgba)) + IEND


def write(rel, data):
    path = os.path.join(HERE, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def ora(rel, members):
    path = os.path.join(HERE, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with zipfile.ZipFile(path, "w") as z:
        z.writestr(zipfile.ZipInfo("mimetype"), "image/openraster")  # stored, first
        for name, data in members:
            z.writestr(name, data, compress_type=zipfile.ZIP_DEFLATED)


def main():
    red, blue = (255, 0, 0, 255), (0, 0, 255, 128)
    write("good/apng-default-first.png",
          SIG + ihdr(4, 4) + actl(2) + fctl(0, 4, 4) + chunk(b"IDAT", pixels(4, 4, red))
          + fctl(1, 2, 2, 1, 1, den=0) + fdat(2, pixels(2, 2, blue)) + IEND)
    write("good/apng-default-outside.png",
          SIG + ihdr(4, 4) + actl(1, 3) + chunk(b"IDAT", pixels(4, 4, red))
          + fctl(0, 4, 4) + fdat(1, pixels(4, 4, blue)) + IEND)
    write("good/png-named-lazpaint.lzp", png(3, 2, red))
    write("bad/idat-crc.png", SIG + ihdr(2, 2) + chunk(b"IDAT", pixels(2, 2, red), bad_crc=True) + IEND)
    write("bad/zero-frames.png", SIG + ihdr(2, 2) + actl(0) + chunk(b"IDAT", pixels(2, 2, red)) + IEND)
    write("bad/fdat-without-fctl.png",
          SIG + ihdr(2, 2) + actl(1) + fdat(0, pixels(2, 2, red)) + chunk(b"IDAT", pixels(2, 2, red)) + IEND)
    write("bad/main-frame-size.png",
          SIG + ihdr(4, 4) + actl(1) + fctl(0, 2, 2) + chunk(b"IDAT", pixels(4, 4, red)) + IEND)
    stack = ('<?xml version="1.0" encoding="UTF-8"?>\n<image w="4" h="4"><stack>'
             '<layer src="data/top.png" x="1" y="1" opacity="0.5"/>'
             '<layer src="data/hidden.png" visibility="hidden"/>'
             '<layer src="data/bottom.png"/></stack></image>\n')
    layers = [("stack.xml", stack), ("data/top.png", png(2, 2, blue)),
              ("data/hidden.png", png(4, 4, (0, 255, 0, 255))), ("data/bottom.png", png(4, 4, red))]
    ora("good/layers.ora", layers)
    ora("good/merged.ora", layers + [("mergedimage.png", png(4, 4, (10, 20, 30, 255)))])
    ora("bad/missing-layer.ora", [("stack.xml", stack)])


if __name__ == "__main__":
    main()
