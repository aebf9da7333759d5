/*
 * Writes bitmaps as 24-bit PCX, while reading is left to the image engine. The writer emits a
 * 128-byte header, then splits each row into a red, a green and a blue plane, dropping alpha, and
 * writes them raw or through EncodePcxRow.
 */
#include "raster2/raster_pcx.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/formats/pcx.h"
#include "engine/streams.h"
#include "platform/byte_order.h"

namespace {

constexpr size_t HeaderSize = 128;
constexpr int32_t DefaultResolution = 300;
constexpr size_t MaxRun = 63;

// Pixels per inch as a header word: truncated, 300 when unknown.
uint32_t ResolutionWord(double Value) {
  // Written as a negation so that NaN also takes the default. 96.9 gives 96.
  if (!(Value >= 1)) return DefaultResolution;
  return uint32_t(std::min(std::trunc(Value), 65535.0));
}

}  // namespace

void EncodePcxRow(const uint8_t* Row, size_t Count, std::vector<uint8_t>& Out) {
  for (size_t i = 0; i < Count;) {
    const uint8_t v = Row[i];
    size_t n = 1;
    while (n < MaxRun && i + n < Count && Row[i + n] == v) ++n;
    // A lone byte of 0xC0 or more needs a count of 1, or a decoder would take it for a count
    // itself. 5, 5, 5, 200 becomes C3 05 C1 C8.
    if (n > 1 || v >= 0xC0) Out.push_back(uint8_t(0xC0 + n));
    Out.push_back(v);
    i += n;
  }
}

TRasterReaderPCX::TRasterReaderPCX() : TRasterEngineReader(typeid(TPCXFileFormat)) {}

void TRasterWriterPCX::InternalWrite(TStream& Stream, const TRasterBitmap& Bitmap) {
  const int32_t w = Bitmap.Width(), h = Bitmap.Height();
  // The height limit is one higher because only h - 1 is stored, while w itself goes into the
  // bytes-per-line field.
  if (w < 1 || h < 1 || w > 65535 || h > 65536)
    throw ERasterError(FormatStr("Image size %dx%d cannot be saved as PCX", w, h));
  uint8_t header[HeaderSize] = {};
  header[0] = 10;  // ZSoft
  header[1] = 5;   // version 3.0 and later
  header[2] = Compressed ? 1 : 0;
  header[3] = 8;
  Put16(header + 8, uint32_t(w - 1));
  Put16(header + 10, uint32_t(h - 1));
  Put16(header + 12, ResolutionWord(Bitmap.ResolutionX));
  Put16(header + 14, ResolutionWord(Bitmap.ResolutionY));
  header[65] = 3;
  Put16(header + 66, uint32_t(w));  // not rounded to an even count
  Put16(header + 68, 1);
  Stream.WriteBuffer(header, HeaderSize);

  const size_t line = size_t(w);
  std::vector<uint8_t> planes(3 * line);
  std::vector<uint8_t> packed;
  // Worst case: each byte needs a count byte of its own.
  packed.reserve(2 * planes.size());
  for (int32_t y = 0; y < h; ++y) {
    const TRasterPixel* p = Bitmap.Scanline(y);
    uint8_t* r = planes.data();
    uint8_t* g = r + line;
    uint8_t* b = g + line;
    for (size_t x = 0; x < line; ++x) {
      r[x] = p[x].red;
      g[x] = p[x].green;
      b[x] = p[x].blue;
    }
    if (!Compressed) {
      Stream.WriteBuffer(planes.data(), int64_t(planes.size()));
      continue;
    }
    packed.clear();
    // The three planes are packed in one call, so a run may pass from one plane to the next but
    // not into the next row.
    EncodePcxRow(planes.data(), planes.size(), packed);
    Stream.WriteBuffer(packed.data(), int64_t(packed.size()));
  }
}

void RegisterPcxFormat() {
  RegisterFormatHandlers(
      ifPcx, [] { return std::unique_ptr<TFPCustomImageReader>(std::make_unique<TRasterReaderPCX>()); },
      [] { return std::unique_ptr<TFPCustomImageWriter>(std::make_unique<TRasterWriterPCX>()); }, true, "PCX Format",
      "pcx");
}
