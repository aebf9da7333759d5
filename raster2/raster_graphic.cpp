/*
 * Connects the second engine's bitmaps to the platform's graphic classes. Loading decodes into a
 * TRasterBitmap with the registry's reader for the format and copies the pixels into the graphic;
 * saving runs the opposite way. Class records are built on first request and kept in a static
 * table, their callbacks carrying the format to the graphics they create.
 */
#include "raster2/raster_graphic.h"

#include <array>
#include <cstring>
#include <memory>

#include "engine/errors.h"
#include "engine/streams.h"

// Fills a local bitmap and moves it over at the end, so an exception on the way leaves Target as
// it was.
void RasterBitmapToBitmap(const TRasterBitmap& Source, TBitmap& Target) {
  TBitmap result;
  result.SetPixelFormat(pf32bit);
  result.SetSize(Source.Width(), Source.Height());
  const size_t rowBytes = size_t(Source.Width()) * sizeof(TRasterPixel);
  // A picture 0 pixels wide has no rows to copy (and no row memory).
  for (int32_t y = 0; y < Source.Height() && rowBytes > 0; ++y)
    std::memcpy(result.ScanLine(y), Source.Scanline(y), rowBytes);
  Target = std::move(result);
}

void BitmapToRasterBitmap(const TBitmap& Source, TRasterBitmap& Target) {
  const int32_t w = Source.Width(), h = Source.Height();
  Target.SetSize(w, h);
  const int32_t bits = Source.BitsPerPixel();
  // Byte offsets within a stored pixel: red first gives r = 0 and b = 2, otherwise r = 2 and b =
  // 0; green is byte 1 either way.
  const int r = Source.RedFirst() ? 0 : 2, b = 2 - r;
  for (int32_t y = 0; y < h; ++y) {
    TRasterPixel* out = Target.Scanline(y);
    const uint8_t* in = Source.ScanLine(y);
    // Blue-first 32-bit rows already have TRasterPixel's layout, so they are copied whole, alpha
    // included.
    if (bits == 32 && !Source.RedFirst()) {
      std::memcpy(out, in, size_t(w) * 4);
    } else if (bits == 32 || bits == 24) {
      const int32_t step = bits / 8;
      for (int32_t x = 0; x < w; ++x, in += step)
        out[x] = TRasterPixel{in[b], in[1], in[r], bits == 32 ? in[3] : uint8_t(255)};
    } else {
      for (int32_t x = 0; x < w; ++x) {
        const TPixel32 p = Source.Pixel(x, y);
        out[x] = TRasterPixel{p.B, p.G, p.R, p.A};
      }
    }
  }
}

void TRasterGraphic::LoadFromStream(TStream& Stream) {
  std::unique_ptr<TFPCustomImageReader> reader = NewFormatReader(FFormat);
  TRasterBitmap bitmap;
  LoadRasterBitmap(bitmap, Stream, *reader);
  RasterBitmapToBitmap(bitmap, *this);
}

void TRasterGraphic::SaveToStream(TStream& Stream) {
  TRasterBitmap bitmap;
  BitmapToRasterBitmap(*this, bitmap);
  // The writer choice depends on whether any alpha is below 255, so the conversion has to come
  // first.
  std::unique_ptr<TFPCustomImageWriter> writer = NewFormatWriter(FFormat, bitmap.HasTransparentPixels());
  writer->ImageWrite(Stream, bitmap);
}

namespace {

struct TClassRecords {
  std::array<std::unique_ptr<TGraphicClass>, RasterImageFormatCount> Readers, Writers;
};

TClassRecords& Records() {
  static TClassRecords records;
  return records;
}

const TGraphicClass& Record(std::unique_ptr<TGraphicClass>& Slot, TRasterImageFormat Format, const char* Role) {
  // A filled slot is never replaced, so references handed out earlier stay valid.
  if (!Slot) {
    Slot = std::make_unique<TGraphicClass>();
    Slot->ClassName = FormatStr("TRasterGraphic%s%d", Role, int(Format));
    Slot->Create = [Format] { return std::make_unique<TRasterGraphic>(Format); };
    Slot->IsStreamFormatSupported = [Format](TStream& Stream) {
      try {
        // The registry is asked at each call, so a reader registered after this record was built
        // still counts.
        return HasFormatReader(Format) && NewFormatReader(Format)->CheckContents(Stream);
      } catch (const std::exception&) {
        // A failing probe means "not supported" instead of reaching the caller.
        return false;
      }
    };
    Slot->GetFileExtensions = [Format] { return FormatExtensions(Format); };
  }
  return *Slot;
}

size_t Index(TRasterImageFormat Format) {
  // Guards the array access, since the format is used directly as the index.
  if (Format < 0 || Format >= RasterImageFormatCount) throw ERasterError("The image format is unknown.");
  return size_t(Format);
}

}  // namespace

const TGraphicClass& RasterReaderGraphicClass(TRasterImageFormat Format) {
  return Record(Records().Readers[Index(Format)], Format, "Reader");
}

const TGraphicClass& RasterWriterGraphicClass(TRasterImageFormat Format) {
  return Record(Records().Writers[Index(Format)], Format, "Writer");
}
