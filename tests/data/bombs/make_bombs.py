#!/usr/bin/env python3
"""Writes the crafted files ("bombs") of this folder: small files whose
headers ask for far more memory or work than their data can describe. Each
must be refused or load cheaply (tests/raster2/test_bombs.cpp).

usage: make_bombs.py [DIR]   (default: the folder of this script)
Needs only the Python standard library; the WebP one is made from
../webp/anim.webp. gif-frames-beyond-their-data.gif is kept as the fuzzer
found it (frames whose declared sizes their data cannot fill).
"""

import io
import os
import struct
import sys
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def u32(v):
    return struct.pack("<I", v)


def lazpaint(width, height, padding):
    # Header: magic, zero, header size, width, height, layers, image offset,
    # zero, compression (2: RLE image), reserved, layers offset.
    head = b"LazPaint" + b"".join(u32(v) for v in (0, 48, width, height, 1, 48, 0, 2, 0, 0))
    # RLE image block: width, height, caption length, flags (alpha plane
    # first), the alpha plane's code length 0, then padding.
    block = u32(width) + u32(height) + u32(0) + b"\0" + u32(0)
    return head + block + b"\0" * padding


def png(width, height):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + b"\xff\0\0\xff" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def ora(stack_xml, members=()):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(zipfile.ZipInfo("mimetype"), "image/openraster")
        z.writestr("stack.xml", stack_xml)
        for name, data in members:
            z.writestr(name, data)
    return out.getvalue()


def gif_huge_screen():
    # 23060 x 23050 screen, two 1 x 1 frames (a graphic control block makes
    # it an animation).
    b = b"GIF89a" + struct.pack("<HH", 23060, 23050) + bytes([0x80, 0, 0]) + b"\0\0\0\xff\xff\xff"
    frame = (b"!\xf9\x04\x04\x0a\x00\x00\x00" + b"," + struct.pack("<HHHH", 0, 0, 1, 1) + b"\0" +
             b"\x02\x02\x44\x01\x00")
    return b + frame + frame + b";"


def gif_far_frame():
    # The same screen; a 1 x 1 frame wholly off it and one at its far corner
    # (found by the fuzzer in its first form: a frame off the screen kept it).
    b = b"GIF89a" + struct.pack("<HH", 23060, 23050) + bytes([0x80, 0, 0]) + b"\0\0\0\xff\xff\xff"
    def frame(x, y):
        return (b"!\xf9\x04\x04\x0a\x00\x00\x00" + b"," + struct.pack("<HHHH", x, y, 1, 1) + b"\0" +
                b"\x02\x02\x44\x01\x00")
    return b + frame(65498, 65535) + frame(23000, 23000) + frame(23059, 23049) + b";"


def webp_huge_canvas():
    data = bytearray(open(os.path.join(HERE, "..", "webp", "anim.webp"), "rb").read())
    assert data[12:16] == b"VP8X"
    for at in (24, 27):
        data[at:at + 3] = (16383).to_bytes(3, "little")
    return bytes(data)


def fax_tiff(width, height, pages):
    # Group 4 pages of white paper: every row is one vertical-mode code (a
    # single 1 bit) against the white row above, then the end of block.
    strip = b"\xff" * (height // 8) + b"\x00\x10\x01"
    assert height % 8 == 0
    out = bytearray(b"II*\0" + u32(0))
    ifd_at = []
    for _ in range(pages):
        data_at = len(out)
        out += strip
        if len(out) % 2:
            out += b"\0"
        ifd_at.append(len(out))
        tags = [(256, 4, width), (257, 4, height), (258, 3, 1), (259, 3, 4), (262, 3, 0), (273, 4, data_at),
                (277, 3, 1), (278, 4, height), (279, 4, len(strip))]
        out += struct.pack("<H", len(tags))
        for tag, kind, value in tags:
            out += struct.pack("<HHI", tag, kind, 1) + (struct.pack("<HH", value, 0) if kind == 3 else u32(value))
        out += u32(0)
    struct.pack_into("<I", out, 4, ifd_at[0])
    for this, following in zip(ifd_at, ifd_at[1:]):
        struct.pack_into("<I", out, this + 2 + 12 * 9, following)
    return bytes(out)


def main():
    target = sys.argv[1] if len(sys.argv) > 1 else HERE
    layers = "".join("<layer src='a.png'/>" for _ in range(200000))
    files = {
        "lazpaint-plane-without-code.lzp": lazpaint(23170, 23170, 16384),
        "lazpaint-zero-width.lzp": lazpaint(0, 0x7FFFFFFF, 16),
        "ora-canvas-only.ora": ora("<image w='23170' h='23170'><stack/></image>"),
        "ora-200000-layers.ora": ora("<image w='64' h='64'><stack>" + layers + "</stack></image>",
                                     [("a.png", png(64, 64))]),
        "gif-huge-screen.gif": gif_huge_screen(),
        "gif-far-frame.gif": gif_far_frame(),
        "webp-anim-huge-canvas.webp": webp_huge_canvas(),
        "tiff-fax-100-pages.tif": fax_tiff(8000, 8000, 100),
    }
    for name, data in files.items():
        with open(os.path.join(target, name), "wb") as f:
            f.write(data)
        print(f"{name}: {len(data)} bytes")


if __name__ == "__main__":
    main()
