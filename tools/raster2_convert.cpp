// raster2-convert IN OUT [--pcx-rle]: loads IN through the second engine's
// registry (format by content and extension) and saves it through the writer
// for OUT's extension; with --pcx-rle OUT is written by the PCX writer with
// run-length encoding on. Exit status: 0 written, 1 not read, 2 usage,
// 3 not written. Used by scripts/check_pcx_interop.py.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "engine/streams.h"
#include "raster2/raster_formats.h"
#include "raster2/raster_pcx.h"

int main(int argc, char** argv) {
  const bool rle = argc == 4 && std::strcmp(argv[3], "--pcx-rle") == 0;
  if (argc != 3 && !rle) {
    std::fprintf(stderr, "usage: raster2-convert IN OUT [--pcx-rle]\n");
    return 2;
  }
  RegisterRaster2Formats();
  TRasterBitmap bitmap;
  try {
    LoadRasterBitmap(bitmap, argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[1], e.what());
    return 1;
  }
  try {
    if (rle) {
      TRasterWriterPCX writer;
      writer.Compressed = true;
      TFileStream out(argv[2], fmCreate);
      writer.ImageWrite(out, bitmap);
    } else {
      SaveRasterBitmap(bitmap, argv[2]);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[2], e.what());
    return 3;
  }
  return 0;
}
