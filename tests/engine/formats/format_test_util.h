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

// Engine options changed inside a test go back to their values at its end.
struct TOptionScope {
  TOptionScope() { PushOptions(); }
  ~TOptionScope() { PopOptions(); }
};

}  // namespace formattest
