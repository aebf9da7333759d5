// Small helpers the format tests share: files and memory streams in and out
// of the engine, and images made from raw bytes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "engine/file_format.h"
#include "engine/image_data.h"
#include "engine/streams.h"

namespace formattest {

using Bytes = std::vector<uint8_t>;

inline Bytes ReadFile(const std::string& Path) {
  std::ifstream f(Path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline bool LoadBytes(const Bytes& Data, TImageData& Image) {
  TMemoryStream s(Data);
  return LoadImageFromStream(s, Image);
}

// Loads or fails the test; the caller frees.
inline TImageData MustLoad(const Bytes& Data) {
  TImageData img;
  InitImage(img);
  EXPECT_TRUE(LoadBytes(Data, img));
  return img;
}

// Image saved in the format of extension Ext.
inline Bytes SaveAs(const std::string& Ext, const TImageData& Image) {
  TMemoryStream s;
  EXPECT_TRUE(SaveImageToStream(Ext, s, Image)) << Ext;
  return s.Data();
}

// A new image whose pixel bytes are Bits (the caller frees).
inline TImageData MakeImage(int32_t W, int32_t H, TImageFormat Format, const Bytes& Bits) {
  TImageData img;
  InitImage(img);
  EXPECT_TRUE(NewImage(W, H, Format, img));
  EXPECT_EQ(size_t(img.Size), Bits.size());
  std::memcpy(img.Bits, Bits.data(), std::min(Bits.size(), size_t(img.Size)));
  return img;
}

inline Bytes Pixels(const TImageData& Image) { return Bytes(Image.Bits, Image.Bits + Image.Size); }

// 8-bit R, G, B, A of every pixel, rows top down, read straight from the
// stored format: packed fields widened as v * 255 / max rounded, the way the
// fixture scripts store their reference decodes.
inline Bytes CanonicalRgba(const TImageData& Image) {
  const TFormatDescriptor* d = FindDescriptor(Image.Format);
  Bytes out;
  const size_t n = size_t(Image.Width) * size_t(Image.Height);
  out.reserve(n * 4);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = Image.Bits + i * size_t(d->BytesPerPixel);
    uint8_t r, g, b, a = 255;
    if (d->IsIndexed) {
      const TPixel32 c = Image.Palette[p[0]];
      r = c.R, g = c.G, b = c.B, a = c.A;
    } else if (d->HasGrayChannel) {
      r = g = b = p[0];
      if (d->HasAlphaChannel) a = p[1];
    } else if (d->UsePackedLayout) {
      const TPackedChannelLayout& l = *d->PackedLayout;
      const uint32_t w = p[0] | uint32_t(p[1]) << 8;
      auto field = [w](uint32_t Mask, int Shift, uint32_t Max) {
        return uint8_t((((w & Mask) >> Shift) * 255 + Max / 2) / Max);
      };
      r = field(l.RMask, l.RShift, l.RMax);
      g = field(l.GMask, l.GShift, l.GMax);
      b = field(l.BMask, l.BShift, l.BMax);
      if (l.ABits) a = field(l.AMask, l.AShift, l.AMax);
    } else {
      b = p[0], g = p[1], r = p[2];
      if (d->HasAlphaChannel) a = p[3];
    }
    out.insert(out.end(), {r, g, b, a});
  }
  return out;
}

// File decodes to Format with the pixels of its reference decode RgbaFile.
inline void ExpectReferenceDecode(const std::string& File, const std::string& RgbaFile, TImageFormat Format) {
  TImageData img;
  InitImage(img);
  ASSERT_TRUE(LoadImageFromFile(File, img)) << File;
  EXPECT_EQ(img.Format, Format) << GetFormatName(img.Format);
  const Bytes ref = ReadFile(RgbaFile);
  EXPECT_EQ(size_t(img.Width) * size_t(img.Height) * 4, ref.size());
  EXPECT_EQ(CanonicalRgba(img), ref);
  FreeImage(img);
}

// The outcome of a load: the image, or the error text it raised.
struct TLoad {
  bool Ok = false;
  std::string Error;
  TImageData Image;
  TLoad() { InitImage(Image); }
  ~TLoad() { FreeImage(Image); }
  TLoad(const TLoad&) = delete;
  TLoad& operator=(const TLoad&) = delete;
};

inline void Load(const Bytes& Data, TLoad& Out) {
  TMemoryStream s(Data);
  try {
    Out.Ok = LoadImageFromStream(s, Out.Image);
  } catch (const EImagingError& e) {
    Out.Error = e.what();
  }
}

// Engine options changed inside a test go back to their values at its end.
struct TOptionScope {
  TOptionScope() { PushOptions(); }
  ~TOptionScope() { PopOptions(); }
};

}  // namespace formattest
