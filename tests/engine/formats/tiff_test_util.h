// TIFF files written by libtiff into memory, for layouts the engine's own
// writer does not make (signed samples, fax coding variants, separate planes,
// tiles, orientation tags). No temporary file is involved.
#pragma once

#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "format_test_util.h"

namespace tifftest {

using formattest::Bytes;

struct TMemoryFile {
  Bytes Data;
  uint64_t Position = 0;
};

inline tmsize_t MemRead(thandle_t H, void* Buffer, tmsize_t Size) {
  auto* f = static_cast<TMemoryFile*>(H);
  const uint64_t n =
      std::min<uint64_t>(uint64_t(Size), f->Data.size() - std::min<uint64_t>(f->Position, f->Data.size()));
  if (n) std::memcpy(Buffer, f->Data.data() + f->Position, size_t(n));
  f->Position += n;
  return tmsize_t(n);
}
inline tmsize_t MemWrite(thandle_t H, void* Buffer, tmsize_t Size) {
  auto* f = static_cast<TMemoryFile*>(H);
  if (f->Position + uint64_t(Size) > f->Data.size()) f->Data.resize(size_t(f->Position) + size_t(Size));
  std::memcpy(f->Data.data() + f->Position, Buffer, size_t(Size));
  f->Position += uint64_t(Size);
  return Size;
}
inline toff_t MemSeek(thandle_t H, toff_t Offset, int Whence) {
  auto* f = static_cast<TMemoryFile*>(H);
  const uint64_t base = Whence == SEEK_CUR ? f->Position : Whence == SEEK_END ? f->Data.size() : 0;
  f->Position = base + Offset;
  return f->Position;
}
inline int MemClose(thandle_t) {
  return 0;
}
inline toff_t MemSize(thandle_t H) {
  return static_cast<TMemoryFile*>(H)->Data.size();
}
inline int MemMap(thandle_t, void**, toff_t*) {
  return 0;
}
inline void MemUnmap(thandle_t, void*, toff_t) {}

// The bytes of a little-endian TIFF whose directories Fill writes (tags,
// then strips or tiles; TIFFWriteDirectory between pages).
inline Bytes WriteTiff(const std::function<void(TIFF*)>& Fill) {
  TMemoryFile file;
  TIFF* tif = TIFFClientOpen("memory", "wl", &file, MemRead, MemWrite, MemSeek, MemClose, MemSize, MemMap, MemUnmap);
  EXPECT_NE(tif, nullptr);
  if (!tif) return {};
  Fill(tif);
  TIFFClose(tif);
  return file.Data;
}

// The basic tags of one page.
inline void SetLayout(TIFF* Tif, uint32_t Width, uint32_t Height, uint16_t Photometric, uint16_t Samples, uint16_t Bits,
                      uint16_t Compression = COMPRESSION_NONE) {
  TIFFSetField(Tif, TIFFTAG_IMAGEWIDTH, Width);
  TIFFSetField(Tif, TIFFTAG_IMAGELENGTH, Height);
  TIFFSetField(Tif, TIFFTAG_PHOTOMETRIC, Photometric);
  TIFFSetField(Tif, TIFFTAG_SAMPLESPERPIXEL, Samples);
  TIFFSetField(Tif, TIFFTAG_BITSPERSAMPLE, Bits);
  TIFFSetField(Tif, TIFFTAG_COMPRESSION, Compression);
  TIFFSetField(Tif, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
}

}  // namespace tifftest
