// The load and save rows whose pictures are decoded and encoded outside the
// image engine: HEIC and AVIF through libheif (AVIF falling back to libavif),
// WebP through libwebp, SVG through librsvg.
#include <algorithm>
#include <cstring>
#include <exception>

#include "app/document/image_document.h"

#include "app/document/container_colour.h"
#include "app/document/picture_handover.h"
#include "engine/errors.h"
#include "engine/file_format.h"
#include "engine/load_limits.h"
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
  const int32_t width = one[0].Width(), height = one[0].Height();
  HandOverDirect(std::move(one), Images);
  DescribeStill(Result, width, height);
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
      if (!Decode(facts)) return false;
      // Every frame shares the container's colour description; the blocks
      // a row read itself (EXIF, XMP) stay.
      const TPictureMetadata colour = ReadContainerColour(FLastFile);
      FFrameMetadata.resize(size_t(FImages.ImageCount()));
      for (TPictureMetadata& m : FFrameMetadata) {
        if (m.Icc.empty()) m.Icc = colour.Icc;
        if (!m.Colour.Any()) m.Colour = colour.Colour;
        if (m.IccApplied.empty()) m.IccApplied = colour.IccApplied;
      }
      return true;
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
  // Sequences play their frames with their own timing through libavif
  // (libheif shows one frame of them at most).
  if (IsAvifSequence(FLastFile) || LowerExtension(FLastFile) == ".avifs") {
    std::vector<int32_t> delays;
    std::string warning;
    const bool ok = LoadOutsideEngine(Result, [&](TLoadResult& Facts) {
      std::vector<TRasterBitmap> frames;
      AvifLoadAnimation(FLastFile, frames, delays, warning);
      GlobalMetadata().ClearMetaItems();
      if (!warning.empty()) GlobalMetadata().SetMetaItem(SMetaLoadWarning, warning);
      if (frames.size() < 2) delays.clear();
      const int32_t width = frames[0].Width(), height = frames[0].Height();
      HandOverDirect(std::move(frames), FImages);
      DescribeStill(Facts, width, height);
      return FImages.ImageCount() > 0;
    });
    if (ok) FFrameDelays = std::move(delays);
    return ok;
  }
  return LoadOutsideEngine(Result, [&](TLoadResult& Facts) {
    // libavif decodes on all usable cores straight into the frame; libheif
    // reads what it leaves (a crop it cannot work out) or cannot read, and a
    // file both refuse keeps libavif's reason. A picture over the pixel limit
    // is refused.
    TRasterBitmap picture;
    TPictureMetadata meta;
    try {
      AvifLoadStill(FLastFile, picture, meta);
    } catch (const EAvifNotHandled&) {
      return DecodeWithLibheif<TAvifImage>(FLastFile, FImages, Facts, FFrameMetadata);
    } catch (const ERasterError&) {
      const std::exception_ptr reason = std::current_exception();
      try {
        return DecodeWithLibheif<TAvifImage>(FLastFile, FImages, Facts, FFrameMetadata);
      } catch (const std::exception&) {
        std::rethrow_exception(reason);
      }
    }
    if (!HandOverStill(std::move(picture), FImages, Facts)) return false;
    FFrameMetadata.assign(1, std::move(meta));
    return true;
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
  int32_t loops = -1;
  const bool ok = LoadOutsideEngine(Result, [&](TLoadResult& Facts) {
    std::vector<TRasterBitmap> frames;
    WebPLoadAnimation(FLastFile, frames, delays, &loops);
    const int32_t width = frames[0].Width(), height = frames[0].Height();
    HandOverDirect(std::move(frames), FImages);
    DescribeStill(Facts, width, height);
    if (FImages.ImageCount() == 0) return false;
    // The file's blocks belong to the whole animation: each frame carries them.
    TPictureMetadata blocks;
    ReadFileMetadata(FLastFile, blocks);
    FFrameMetadata.assign(size_t(FImages.ImageCount()), blocks);
    return true;
  });
  if (ok) {
    FFrameDelays = std::move(delays);
    FLoopCount = loops;
  }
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
  const bool heic = Ext == ".heic" || Ext == ".heif" || Ext == ".hif";
  if (!heic && Ext != ".avif" && Ext != ".avifs" && Ext != ".webp") return false;
  // An animation saved as AVIF becomes an image sequence with its timing.
  const bool animation = !ActiveOnly && FImages.ImageCount() > 1 && !FFrameDelays.empty();
  if (Ext == ".avifs" || (Ext == ".avif" && animation)) {
    std::vector<TRasterBitmap> frames;
    const int32_t active = FImages.ActiveIndex();
    for (int32_t i = 0; i < FImages.ImageCount(); ++i) {
      if ((ActiveOnly || !animation) && i != active) continue;
      FImages.SetActiveIndex(i);
      TBitmap one;
      ExportBitmap(one, true);
      frames.push_back(ToRasterBitmap(one));
    }
    FImages.SetActiveIndex(active);
    const float quality = SaveQuality > 0 ? float(SaveQuality) : 90.0f;
    WriteThroughTemporary(FileName, [&](const std::string& Temp) {
      AvifSaveAnimation(frames, animation ? FFrameDelays : std::vector<int32_t>{}, Temp, quality);
    });
    return true;
  }
  if (Ext == ".webp" && !ActiveOnly && FImages.ImageCount() > 1) {
    SaveWebPAnimation(FileName);
    return true;
  }
  if (Ext == ".webp") {
    // A 24-bit picture goes to the encoder as it stands: the bitmap road
    // below would hold two more copies of it, one of them 32-bit.
    const int32_t index = ActiveOnly ? FImages.ActiveIndex() : 0;
    if (FImages.ImageCount() == 1 || (ActiveOnly && index >= 0 && index < FImages.ImageCount())) {
      TImageData& image = FImages.Image(index);
      if (image.Format == ifR8G8B8 && image.Bits && image.Width > 0 && image.Height > 0) {
        const TPictureMetadata meta = MetadataForSaving(index);  // while the picture is still there
        WriteThroughTemporary(FileName, [&](const std::string& Temp) {
          WebPSaveRows(image.Bits, image.Width, image.Height, int64_t(image.Width) * 3, 3, Temp, WebPQuality(),
                       [&] {
                         if (LastUseOfPixels) FreeImage(image);
                       });
          EmbedMetadata(Temp, meta, FSaveWarnings);
        });
        return true;
      }
    }
  }
  TBitmap bitmap;
  ExportBitmap(bitmap, ActiveOnly);
  if (Ext == ".webp") {
    const TRasterBitmap picture = ToRasterBitmap(bitmap);
    // The viewer writes lossy WebP at the encoder's best quality unless told otherwise.
    WriteThroughTemporary(FileName, [&](const std::string& Temp) {
      WebPSaveToFile(picture, Temp, WebPQuality());
      EmbedMetadata(Temp, MetadataForSaving(ActiveOnly ? FImages.ActiveIndex() : 0), FSaveWarnings);
    });
    return true;
  }
  std::unique_ptr<THeicImage> adapter =
      heic ? std::make_unique<THeicImage>() : std::make_unique<TAvifImage>();
  adapter->Assign(bitmap);
  adapter->Metadata = MetadataForSaving(ActiveOnly ? FImages.ActiveIndex() : 0);
  WriteThroughTemporary(FileName, [&](const std::string& Temp) { adapter->SaveToFile(Temp); });
  return true;
}

// Every subimage a frame, at the top left of a canvas as large as the
// largest; frames without a delay of their own show for 100 ms.
void TImageDocument::SaveWebPAnimation(const std::string& FileName) {
  const int32_t count = FImages.ImageCount(), active = FImages.ActiveIndex();
  std::vector<TRasterBitmap> frames;
  int32_t width = 0, height = 0;
  for (int32_t i = 0; i < count; ++i) {
    FImages.SetActiveIndex(i);
    TBitmap bitmap;
    ExportBitmap(bitmap, true);
    frames.push_back(ToRasterBitmap(bitmap));
    width = std::max(width, frames.back().Width());
    height = std::max(height, frames.back().Height());
  }
  FImages.SetActiveIndex(active);
  for (TRasterBitmap& f : frames) {
    if (f.Width() == width && f.Height() == height) continue;
    TRasterBitmap canvas(width, height);
    for (int32_t y = 0; y < f.Height(); ++y) std::memcpy(canvas.Scanline(y), f.Scanline(y), size_t(f.Width()) * 4);
    f = std::move(canvas);
  }
  std::vector<int32_t> delays(size_t(count), 100);
  for (size_t i = 0; i < delays.size() && i < FFrameDelays.size(); ++i) delays[i] = FFrameDelays[i];
  const int32_t loops = FLoopCount >= 0 ? FLoopCount : (FFrameDelays.empty() ? 0 : 1);
  WriteThroughTemporary(FileName, [&](const std::string& Temp) {
    WebPSaveAnimation(frames, delays, loops, WebPQuality(), Temp);
  });
}
