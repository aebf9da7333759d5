/*
 * Copies or moves pictures decoded elsewhere into engine images of four bytes per pixel, rows top
 * first and without padding. The new images are collected in a local array, which Images adopts
 * only once all of them exist. A bitmap that is not 32-bit BGRA is saved as a BMP stream and
 * loaded from it instead.
 */
#include "app/document/picture_handover.h"

#include <cstring>

#include "engine/errors.h"
#include "engine/streams.h"

namespace {

template <class RowOf>
TImageData EngineImage(int32_t Width, int32_t Height, RowOf&& Row) {
  TImageData image{};
  if (!NewImage(Width, Height, ifA8R8G8B8, image)) throw EImagingError("The picture is too large.");
  const size_t rowBytes = size_t(Width) * 4;
  for (int32_t y = 0; y < Height; ++y) std::memcpy(image.Bits + size_t(y) * rowBytes, Row(y), rowBytes);
  return image;
}

}  // namespace

// Widened before multiplying, so large sizes do not overflow 32 bits. A 10 x 10 bitmap gives 14 +
// 108 + 400 = 522.
int64_t Bmp32StreamSize(int32_t Width, int32_t Height) { return 14 + 108 + int64_t(Width) * Height * 4; }

namespace {
bool IsBgra32(const TBitmap& Bitmap) { return Bitmap.PixelFormat() == pf32bit && !Bitmap.RedFirst(); }
}  // namespace

int64_t HandOverBitmap(const TBitmap& Bitmap, TMultiImage& Images) {
  if (!IsBgra32(Bitmap)) return HandOverThroughBmp(Bitmap, Images);
  HandOverDirect(Bitmap, Images);
  return Bmp32StreamSize(Bitmap.Width(), Bitmap.Height());
}

void HandOverDirect(const TBitmap& Bitmap, TMultiImage& Images) {
  if (!IsBgra32(Bitmap)) {
    HandOverThroughBmp(Bitmap, Images);
    return;
  }
  TDynImageDataArray images;
  images.push_back(EngineImage(Bitmap.Width(), Bitmap.Height(), [&](int32_t y) { return Bitmap.ScanLine(y); }));
  Images.AdoptImages(std::move(images));
}

void HandOverDirect(const std::vector<TRasterBitmap>& Pictures, TMultiImage& Images) {
  TDynImageDataArray images;
  try {
    for (const TRasterBitmap& p : Pictures)
      images.push_back(EngineImage(p.Width(), p.Height(), [&](int32_t y) { return p.Scanline(y); }));
  } catch (...) {
    // The array does not free the pixel blocks of its entries, so those already made are released
    // by hand.
    FreeImagesInArray(images);
    throw;
  }
  Images.AdoptImages(std::move(images));
}

void HandOverDirect(std::vector<TRasterBitmap>&& Pictures, TMultiImage& Images) {
  TDynImageDataArray images;
  try {
    for (TRasterBitmap& p : Pictures) {
      // A block can be handed over only when its rows already lie in the engine's order; others
      // are copied row by row.
      if (p.LineOrder() != rloTopToBottom || p.Empty()) {
        images.push_back(EngineImage(p.Width(), p.Height(), [&](int32_t y) { return p.Scanline(y); }));
        continue;
      }
      // The bitmap's block comes from the engine's allocator, as NewImage's do.
      TImageData image{};
      image.Width = p.Width();
      image.Height = p.Height();
      image.Format = ifA8R8G8B8;
      image.Size = int32_t(p.NbPixels() * 4);
      image.Bits = reinterpret_cast<uint8_t*>(p.ReleasePixels());
      images.push_back(image);
    }
  } catch (...) {
    FreeImagesInArray(images);
    throw;
  }
  Images.AdoptImages(std::move(images));
}

int64_t HandOverThroughBmp(const TBitmap& Bitmap, TMultiImage& Images) {
  TMemoryStream stream;
  const_cast<TBitmap&>(Bitmap).SaveToStream(stream);  // saving does not change the bitmap
  Images.Clear();
  // Saving leaves the position at the end, and loading starts from the current position.
  stream.SetPosition(0);
  Images.LoadAllFromStream(stream);
  return stream.Size();
}
