// Helpers for the fixture tests of the PNG, JPEG and TIFF families: the
// reference lists written by tests/data/<fmt>/make_fixtures.py and the pixel
// forms they hash.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/conversion.h"
#include "engine/file_format.h"
#include "engine/image_data.h"
#include "tests/engine/formats/format_test_util.h"

namespace refdecode {

using formattest::Bytes;

// 64-bit FNV-1a, as the fixture scripts compute it.
inline std::string Fnv1a64(const Bytes& Data) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (uint8_t b : Data) {
    h ^= b;
    h *= 0x100000001B3ull;
  }
  char text[17];
  std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(h));
  return text;
}

struct TReference {
  std::string File;
  int32_t Frame = 0;
  int32_t Width = 0, Height = 0;
  std::string Kind;  // rgba8, rgba16, djpeg
  std::string Hash;
};

// Names the case in test output instead of dumping its bytes.
inline void PrintTo(const TReference& R, std::ostream* Out) { *Out << R.File << " #" << R.Frame; }

inline std::string DataDir(const std::string& Format) { return std::string(ORVALIS_TEST_DATA) + "/" + Format; }

// Lines "FILE [FRAME] WxH KIND HASH"; WithFrame says whether FRAME is there.
inline std::vector<TReference> ReadReferences(const std::string& Format, bool WithFrame) {
  std::vector<TReference> out;
  std::ifstream in(DataDir(Format) + "/reference.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream s(line);
    TReference r;
    std::string size;
    s >> r.File;
    if (WithFrame) s >> r.Frame;
    s >> size >> r.Kind >> r.Hash;
    std::sscanf(size.c_str(), "%dx%d", &r.Width, &r.Height);
    out.push_back(r);
  }
  return out;
}

// 8-bit R, G, B, A per pixel, rows top down.
inline Bytes Rgba8(const TImageData& Image) {
  TImageData c;
  InitImage(c);
  CloneImage(Image, c);
  ConvertToFormat(c, ifA8R8G8B8);
  Bytes out(size_t(c.Width) * size_t(c.Height) * 4);
  for (size_t i = 0; i < out.size(); i += 4) {
    out[i] = c.Bits[i + 2];
    out[i + 1] = c.Bits[i + 1];
    out[i + 2] = c.Bits[i];
    out[i + 3] = c.Bits[i + 3];
  }
  FreeImage(c);
  return out;
}

// 16-bit R, G, B, A per pixel, big-endian samples (ImageMagick's "rgba:" with
// depth 16), read straight from the 16-bit engine formats.
inline Bytes Rgba16(const TImageData& Image) {
  const size_t pixels = size_t(Image.Width) * size_t(Image.Height);
  Bytes out(pixels * 8);
  const uint16_t* p = reinterpret_cast<const uint16_t*>(Image.Bits);
  for (size_t i = 0; i < pixels; ++i) {
    uint16_t v[4] = {0, 0, 0, 0xFFFF};
    switch (Image.Format) {
      case ifGray16:
        v[0] = v[1] = v[2] = p[i];
        break;
      case ifA16Gray16:
        v[0] = v[1] = v[2] = p[2 * i];
        v[3] = p[2 * i + 1];
        break;
      case ifR16G16B16:
        v[0] = p[3 * i + 2];
        v[1] = p[3 * i + 1];
        v[2] = p[3 * i];
        break;
      case ifA16R16G16B16:
        v[0] = p[4 * i + 2];
        v[1] = p[4 * i + 1];
        v[2] = p[4 * i];
        v[3] = p[4 * i + 3];
        break;
      default:
        return Bytes();  // not a 16-bit picture
    }
    for (int k = 0; k < 4; ++k) {
      out[i * 8 + 2 * k] = uint8_t(v[k] >> 8);
      out[i * 8 + 2 * k + 1] = uint8_t(v[k]);
    }
  }
  return out;
}

// Writes the decoded picture next to the test binary so a person can look at it.
inline std::string DumpPam(const TImageData& Image, const std::string& Name) {
  Bytes rgba = Rgba8(Image);
  std::string path = std::filesystem::current_path().string() + "/" + Name + ".pam";
  std::ofstream f(path, std::ios::binary);
  f << "P7\nWIDTH " << Image.Width << "\nHEIGHT " << Image.Height << "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
  f.write(reinterpret_cast<const char*>(rgba.data()), std::streamsize(rgba.size()));
  return path;
}

using formattest::ReadFile;

// Frees every image of the array when the test leaves.
struct TImagesGuard {
  TDynImageDataArray& Images;
  ~TImagesGuard() { FreeImagesInArray(Images); }
};
struct TImageGuard {
  TImageData& Image;
  ~TImageGuard() { FreeImage(Image); }
};

}  // namespace refdecode
