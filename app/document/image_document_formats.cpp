// The load and save rows whose pictures are decoded and encoded outside the
// image engine: HEIC and AVIF through libheif (AVIF falling back to libavif),
// WebP through libwebp, SVG through librsvg.
#include <cstring>

#include "app/document/image_document.h"
#include "app/document/picture_handover.h"
#include "engine/errors.h"
#include "engine/streams.h"
#include "heif/heif_image.h"
#include "raster2/avif_file.h"
#include "raster2/svg_render.h"
#include "raster2/webp_file.h"

namespace {

TRasterBitmap ToRasterBitmap(const TBitmap& Source) {
  TRasterBitmap bitmap(Source.Width(), Source.Height());
  const bool sameLayout = Source.PixelFormat() == pf32bit && !Source.RedFirst();
  for (int32_t y = 0; y < Source.Height(); ++y) {
    if (sameLayout) {
      std::memcpy(bitmap.Scanline(y), Source.ScanLine(y), size_t(Source.Width()) * 4);
      continue;
    }
    TRasterPixel* row = bitmap.Scanline(y);
    for (int32_t x = 0; x < Source.Width(); ++x) {
      const TPixel32 p = Source.Pixel(x, y);
      row[x] = TRasterPixel{p.B, p.G, p.R, p.A};
    }
  }
  return bitmap;
}

void DescribeStill(TLoadResult& Result, int32_t Width, int32_t Height) {
  Result.Width = Width;
  Result.Height = Height;
  Result.ByteSize = Bmp32StreamSize(Width, Height);
}

bool HandOverStill(TRasterBitmap&& Picture, TMultiImage& Images, TLoadResult& Result) {
  if (Picture.Empty()) return false;
  std::vector<TRasterBitmap> one;
  one.push_back(std::move(Picture));
  HandOverDirect(one, Images);
  DescribeStill(Result, one[0].Width(), one[0].Height());
  return Images.ImageCount() > 0;
}

template <class TAdapter>
bool DecodeWithLibheif(const std::string& FileName, TMultiImage& Images, TLoadResult& Result,
                       std::vector<TPictureMetadata>& Metadata) {
  TAdapter adapter;
  adapter.LoadFromFile(FileName);
  HandOverDirect(adapter.Bitmap, Images);
  Metadata.assign(size_t(Images.ImageCount()), adapter.Metadata);
  DescribeStill(Result, adapter.Width(), adapter.Height());
  return Images.ImageCount() > 0;
}

}  // namespace

bool TImageDocument::LoadOutsideEngine(TLoadResult& Result, const std::function<bool(TLoadResult&)>& Decode) {
  TLoadResult facts;
  const bool ok = RunRow(GetTimeMicroseconds(), [&] {
    try {
      return Decode(facts);
    } catch (const std::exception& e) {
      FLoadNote = e.what();  // why the row gave up, for the converter's message
      throw;
    }
  });
  if (ok) {
    Result.FormatText = "32 Bit";  // the platform bitmap's pixel format
    Result.Width = facts.Width;
    Result.Height = facts.Height;
    Result.ByteSize = facts.ByteSize;
  }
  return ok;
}

bool TImageDocument::LoadHeic(TLoadResult& Result) {
  return LoadOutsideEngine(Result, [&](TLoadResult& Facts) {
    return DecodeWithLibheif<THeicImage>(FLastFile, FImages, Facts, FFrameMetadata);
  });
}

bool TImageDocument::LoadAvif(TLoadResult& Result) {
  return LoadOutsideEngine(Result, [&](TLoadResult& Facts) {
    try {
      return DecodeWithLibheif<TAvifImage>(FLastFile, FImages, Facts, FFrameMetadata);
    } catch (const std::exception&) {
      // Some files libheif refuses (sequences, unusual boxes) libavif reads.
      TRasterBitmap picture;
      AvifLoadFromFile(picture, FLastFile);
      return HandOverStill(std::move(picture), FImages, Facts);
    }
  });
}

bool TImageDocument::LoadWebP(TLoadResult& Result) {
  if (!IsAnimatedWebP(FLastFile))
    return LoadOutsideEngine(Result, [&](TLoadResult& Facts) {
      TRasterBitmap picture;
      WebPLoadFromFile(picture, FLastFile);
      if (!HandOverStill(std::move(picture), FImages, Facts)) return false;
      FFrameMetadata.assign(1, TPictureMetadata{});
      ReadFileMetadata(FLastFile, FFrameMetadata[0]);
      return true;
    });
  // An animation shows its composed frames as subimages, each with its own
  // display time.
  std::vector<int32_t> delays;
  const bool ok = LoadOutsideEngine(Result, [&](TLoadResult& Facts) {
    std::vector<TRasterBitmap> frames;
    WebPLoadAnimation(FLastFile, frames, delays);
    HandOverDirect(frames, FImages);
    DescribeStill(Facts, frames[0].Width(), frames[0].Height());
    if (FImages.ImageCount() == 0) return false;
    // The file's blocks belong to the whole animation: each frame carries them.
    TPictureMetadata blocks;
    ReadFileMetadata(FLastFile, blocks);
    FFrameMetadata.assign(size_t(FImages.ImageCount()), blocks);
    return true;
  });
  if (ok) FFrameDelays = std::move(delays);
  return ok;
}

bool TImageDocument::LoadSvg(TLoadResult& Result) {
  // A drawing librsvg cannot read leaves the view as it was and goes on to
  // the later rows, so the reader runs before the shared shape.
  TRasterBitmap picture(100, 100);
  std::string note;
  const int64_t t0 = GetTimeMicroseconds();
  try {
    TFileStream stream(FLastFile, fmOpenRead);
    RenderSvg(stream, picture, note);
  } catch (const std::exception& e) {
    FLoadNote = e.what();
    return false;
  }
  if (picture.Empty()) return false;
  const bool ok = LoadOutsideEngine(
      Result, [&](TLoadResult& Facts) { return HandOverStill(std::move(picture), FImages, Facts); });
  FLoadTime = int32_t((GetTimeMicroseconds() - t0) / 1000);
  if (ok) FLoadNote = note;
  return ok;
}

bool TImageDocument::SaveOutsideEngine(const std::string& FileName, const std::string& Ext, bool ActiveOnly) {
  if (Ext != ".heic" && Ext != ".avif" && Ext != ".webp") return false;
  TBitmap bitmap;
  ExportBitmap(bitmap, ActiveOnly);
  if (Ext == ".webp") {
    const TRasterBitmap picture = ToRasterBitmap(bitmap);
    // The viewer writes lossy WebP at the encoder's best quality.
    WriteThroughTemporary(FileName, [&](const std::string& Temp) {
      WebPSaveToFile(picture, Temp, 100.0f);
      EmbedMetadata(Temp, MetadataForSaving(ActiveOnly ? FImages.ActiveIndex() : 0), FSaveWarnings);
    });
    return true;
  }
  std::unique_ptr<THeicImage> adapter =
      Ext == ".heic" ? std::make_unique<THeicImage>() : std::make_unique<TAvifImage>();
  adapter->Assign(bitmap);
  adapter->Metadata = MetadataForSaving(ActiveOnly ? FImages.ActiveIndex() : 0);
  WriteThroughTemporary(FileName, [&](const std::string& Temp) { adapter->SaveToFile(Temp); });
  return true;
}
