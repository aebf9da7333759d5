/*
 * Wraps OpenEXR's RGBA reader and writer in C functions that work on memory. A caller opens a
 * file, sizes its float buffer from the returned data window, reads the pixels and closes the
 * handle; writing is one call whose buffer goes back through orvalis_exr_dwa_free. Standard and
 * other C++ exceptions in open, read and write are caught at this boundary and become a null
 * pointer or 1, with a text in Error.
 */
#include "heif/dwa/exr_dwa_shim.h"

#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfRgbaFile.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

namespace {

// Reads from the caller's bytes without copying them, so they must stay valid until the file is
// closed.
class TMemoryIn : public Imf::IStream {
 public:
  TMemoryIn(const char* Data, size_t Size) : Imf::IStream("memory"), FData(Data), FSize(Size) {}
  bool read(char C[], int N) override {
    if (N < 0 || FAt + size_t(N) > FSize) throw std::runtime_error("the file ends early");
    std::memcpy(C, FData + FAt, size_t(N));
    FAt += size_t(N);
    // False means the last byte has just been taken, not that the read failed; a short read throws
    // instead.
    return FAt < FSize;
  }
  uint64_t tellg() override { return FAt; }
  void seekg(uint64_t Pos) override {
    if (Pos > FSize) throw std::runtime_error("a position outside the file");
    FAt = size_t(Pos);
  }

 private:
  const char* FData;
  size_t FSize, FAt = 0;
};

class TMemoryOut : public Imf::OStream {
 public:
  TMemoryOut() : Imf::OStream("memory") {}
  void write(const char C[], int N) override {
    // Grows only when writing past the end. After seeking back, bytes are replaced in place: with
    // 100 bytes, writing 8 at position 20 keeps the size at 100 and moves to 28.
    if (FAt + size_t(N) > FData.size()) FData.resize(FAt + size_t(N));
    std::memcpy(FData.data() + FAt, C, size_t(N));
    FAt += size_t(N);
  }
  uint64_t tellp() override { return FAt; }
  void seekp(uint64_t Pos) override { FAt = size_t(Pos); }
  std::vector<char> FData;

 private:
  size_t FAt = 0;
};

void Say(char* Error, size_t Size, const char* Text) {
  // Cuts the text to fit and always terminates it; without a buffer the message is dropped.
  if (Error && Size) std::snprintf(Error, Size, "%s", Text);
}

}  // namespace

struct orvalis_exr_dwa_file {
  // Must stay ahead of File, whose constructor already reads through In and which is destroyed
  // first.
  TMemoryIn In;
  Imf::RgbaInputFile File;
  orvalis_exr_dwa_file(const void* Data, size_t Size)
      : In(static_cast<const char*>(Data), Size), File(In, 1) {}
};

extern "C" orvalis_exr_dwa_file* orvalis_exr_dwa_open(const void* Data, size_t Size, int32_t DataWindow[4],
                                                      int32_t DisplayWindow[4], char* Error, size_t ErrorSize) {
  try {
    auto file = std::make_unique<orvalis_exr_dwa_file>(Data, Size);
    const Imath::Box2i dw = file->File.dataWindow(), disp = file->File.displayWindow();
    // Both corners are inclusive: min.x -2 and max.x 5 make a width of 8.
    const int32_t d[4] = {dw.min.x, dw.min.y, dw.max.x, dw.max.y}, s[4] = {disp.min.x, disp.min.y, disp.max.x, disp.max.y};
    std::memcpy(DataWindow, d, sizeof(d));
    std::memcpy(DisplayWindow, s, sizeof(s));
    return file.release();
  } catch (const std::exception& e) {
    Say(Error, ErrorSize, e.what());
  } catch (...) {
    Say(Error, ErrorSize, "unknown failure");
  }
  return nullptr;
}

extern "C" int orvalis_exr_dwa_read(orvalis_exr_dwa_file* F, float* Rgba, char* Error, size_t ErrorSize) {
  try {
    const Imath::Box2i dw = F->File.dataWindow();
    const int64_t w = int64_t(dw.max.x) - dw.min.x + 1;
    // One row at a time, so nothing but the caller's picture is large.
    std::vector<Imf::Rgba> row(static_cast<size_t>(w));
    for (int64_t y = dw.min.y; y <= dw.max.y; ++y) {
      // OpenEXR finds a pixel at base + x + y * w, so the base is moved back to make the current
      // line start at row[0]. With min.x -2, w 8 and y 3 the base is row + 2 - 24, and pixel (-2,
      // 3) lands on row[0].
      F->File.setFrameBuffer(row.data() - dw.min.x - y * w, 1, size_t(w));
      F->File.readPixels(int(y));
      float* out = Rgba + size_t(y - dw.min.y) * size_t(w) * 4;
      for (int64_t x = 0; x < w; ++x) {
        out[x * 4 + 0] = row[size_t(x)].r;
        out[x * 4 + 1] = row[size_t(x)].g;
        out[x * 4 + 2] = row[size_t(x)].b;
        out[x * 4 + 3] = row[size_t(x)].a;
      }
    }
    return 0;
  } catch (const std::exception& e) {
    Say(Error, ErrorSize, e.what());
  } catch (...) {
    Say(Error, ErrorSize, "unknown failure");
  }
  return 1;
}

extern "C" void orvalis_exr_dwa_close(orvalis_exr_dwa_file* F) { delete F; }

extern "C" int orvalis_exr_dwa_write(const float* Rgba, int32_t Width, int32_t Height, void** Out, size_t* OutSize,
                                     char* Error, size_t ErrorSize) {
  try {
    TMemoryOut out;
    {
      // The inner scope matters: the file's destructor completes the line offset table in out, so
      // the bytes may be copied only after it has run.
      Imf::Header header(Width, Height);
      header.compression() = Imf::DWAA_COMPRESSION;
      Imf::RgbaOutputFile file(out, header, Imf::WRITE_RGBA, 1);
      std::vector<Imf::Rgba> row(static_cast<size_t>(Width));
      for (int32_t y = 0; y < Height; ++y) {
        const float* in = Rgba + size_t(y) * size_t(Width) * 4;
        for (int32_t x = 0; x < Width; ++x) row[size_t(x)] = Imf::Rgba(in[x * 4], in[x * 4 + 1], in[x * 4 + 2], in[x * 4 + 3]);
        // writePixels takes the line the file has reached, here y, so the base is moved back by y
        // rows to reuse the single row buffer.
        file.setFrameBuffer(row.data() - size_t(y) * size_t(Width), 1, size_t(Width));
        file.writePixels(1);
      }
    }
    // Allocated with malloc to match the free in orvalis_exr_dwa_free. Out and OutSize are set
    // only once everything has succeeded.
    void* buffer = std::malloc(out.FData.size());
    if (!buffer) throw std::bad_alloc();
    std::memcpy(buffer, out.FData.data(), out.FData.size());
    *Out = buffer;
    *OutSize = out.FData.size();
    return 0;
  } catch (const std::exception& e) {
    Say(Error, ErrorSize, e.what());
  } catch (...) {
    Say(Error, ErrorSize, "unknown failure");
  }
  return 1;
}

extern "C" void orvalis_exr_dwa_free(void* Buffer) { std::free(Buffer); }
