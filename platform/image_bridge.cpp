/*
 * Copies pixels between engine images and platform bitmaps, row by row. Toward the bitmap, an
 * image not yet in a 32-bit layout passes through a converted temporary copy, and the result is
 * built aside before it replaces the target. Toward the engine, the bitmap's raw description picks
 * the format and the channel order is settled after the copy.
 */
#include "platform/image_bridge.h"

#include <cstring>
#include <new>

#include "engine/conversion.h"
#include "engine/errors.h"

void ImageDataToBitmap(const TImageData& Image, TBitmap& Bitmap) {
  const TImageData* source = &Image;
  TImageData copy{};
  InitImage(copy);
  // Frees the copy on every way out, the throw included; InitImage has given it a defined state
  // even when no conversion took place.
  struct Guard {
    TImageData& Data;
    ~Guard() { FreeImage(Data); }
  } guard{copy};
  if (!TestImage(Image) || (Image.Format != ifA8R8G8B8 && Image.Format != ifX8R8G8B8)) {
    if (!CloneImage(Image, copy) || !ConvertToFormat(copy, ifA8R8G8B8))
      throw EImagingError(FormatStr("Cannot find compatible bitmap format for image %s", DescribeImage(Image).c_str()));
    source = &copy;
  }
  TBitmap result;
  try {
    result.SetPixelFormat(pf32bit);
    result.SetSize(source->Width, source->Height);
  } catch (const std::bad_alloc&) {
    return;
  } catch (const EImagingError&) {
    return;
  }
  const size_t rowBytes = size_t(source->Width) * 4;
  for (int32_t y = 0; y < source->Height; ++y)
    std::memcpy(result.ScanLine(y), source->Bits + size_t(y) * rowBytes, rowBytes);
  // Only here does the caller's bitmap change, so the earlier exits leave its old pixels.
  Bitmap = std::move(result);
}

void BitmapToImageData(const TBitmap& Bitmap, TImageData& Image) {
  const TRawImageDescription raw = Bitmap.RawImage();
  TImageFormat format;
  switch (raw.BitsPerPixel) {
    case 8: format = ifIndex8; break;
    case 16: format = raw.Depth == 15 ? ifA1R5G5B5 : ifR5G6B5; break;
    case 24: format = ifR8G8B8; break;
    case 32: format = ifA8R8G8B8; break;
    case 48: format = ifR16G16B16; break;
    case 64: format = ifA16R16G16B16; break;
    default:
      throw EImagingError(
          FormatStr("Cannot find compatible data format for bitmap %p", static_cast<const void*>(&Bitmap)));
  }
  // The depth has been checked by now, so an unsupported one raises with Image intact; an empty
  // bitmap leaves Image freed.
  FreeImage(Image);
  if (Bitmap.Empty()) return;
  if (!NewImage(raw.Width, raw.Height, format, Image))
    throw EImagingError(FormatStr("Cannot find compatible data format for bitmap %p", static_cast<const void*>(&Bitmap)));
  // Engine rows are packed: 3 pixels at 24 bits take 9 bytes, whatever the spacing of the bitmap's
  // rows.
  const size_t rowBytes = size_t(raw.Width) * size_t(raw.BitsPerPixel / 8);
  for (int32_t y = 0; y < raw.Height; ++y)
    std::memcpy(Image.Bits + size_t(y) * rowBytes, Bitmap.ScanLine(y), rowBytes);
  // The engine's palette is fixed at 256 entries; shorter tables leave the rest black.
  if (format == ifIndex8 && Image.Palette)
    for (size_t i = 0; i < Bitmap.Palette().size() && i < 256; ++i) Image.Palette[i] = Bitmap.Palette()[i];
  // Red at a lower shift than blue, say 0 against 16, is the reverse of the engine's order.
  if (raw.BitsPerPixel >= 24 && raw.RedShift < raw.BlueShift) SwapChannels(Image, ChannelRed, ChannelBlue);
}
