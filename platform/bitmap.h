// The picture system's bitmap: a device-independent pixel buffer with a pixel
// format, scan-line access and (for up to 8 bits per pixel) a colour table.
// Rows are top down and padded to 32 bits, like a Windows DIB section.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/image_data.h"

// In this order; PixelFormatText and the settings of other programs count on it.
enum TPixelFormat : int32_t { pfDevice, pf1bit, pf4bit, pf8bit, pf15bit, pf16bit, pf24bit, pf32bit, pfCustom };

// How the pixels of a bitmap are laid out, as a raw image.
struct TRawImageDescription {
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t BitsPerPixel = 0;
  int32_t Depth = 0;  // significant bits: 15 for 5-5-5 pixels, otherwise BitsPerPixel
  // Bit positions of the channels inside one pixel (16, 24 and 32 bits).
  int32_t RedShift = 0, GreenShift = 0, BlueShift = 0, AlphaShift = 0;
  int32_t LineSize = 0;  // bytes from one row to the next
};

class TStream;

class TGraphic {
 public:
  virtual ~TGraphic() = default;
  virtual bool Empty() const = 0;
  virtual int32_t Width() const = 0;
  virtual int32_t Height() const = 0;

  // Reads or writes the graphic at the stream's position; failures raise
  // EImagingError and leave the graphic as it was.
  virtual void LoadFromStream(TStream& Stream) = 0;
  virtual void SaveToStream(TStream& Stream) = 0;
  virtual void LoadFromFile(const std::string& FileName);
  virtual void SaveToFile(const std::string& FileName);
  virtual std::string MimeType() const { return std::string(); }
};

class TBitmap : public TGraphic {
 public:
  TBitmap() = default;
  TBitmap(const TBitmap&) = default;
  TBitmap& operator=(const TBitmap&) = default;
  TBitmap(TBitmap&&) = default;
  TBitmap& operator=(TBitmap&&) = default;

  bool Empty() const override { return FWidth == 0 || FHeight == 0; }
  int32_t Width() const override { return FWidth; }
  int32_t Height() const override { return FHeight; }

  TPixelFormat PixelFormat() const { return FPixelFormat; }
  // Changing the format or the size gives fresh, zeroed pixels; pfDevice is
  // stored as 32 bits (the screen's depth) and pfCustom is refused (the
  // format stays as it was). Sizes whose pixels would not fit in memory
  // raise EImagingError.
  void SetPixelFormat(TPixelFormat Value);
  void SetSize(int32_t Width, int32_t Height);
  void SetWidth(int32_t Value) { SetSize(Value, FHeight); }
  void SetHeight(int32_t Value) { SetSize(FWidth, Value); }

  // Pixels of 24 and 32 bits are stored blue first unless told otherwise.
  bool RedFirst() const { return FRedFirst; }
  void SetRedFirst(bool Value) { FRedFirst = Value; }

  int32_t BitsPerPixel() const;
  int32_t LineSize() const;
  TRawImageDescription RawImage() const;

  // Row Y, 0 at the top; null outside the bitmap.
  uint8_t* ScanLine(int32_t Y);
  const uint8_t* ScanLine(int32_t Y) const;

  // Colour table of 1, 4 and 8 bit bitmaps (2, 16, 256 entries; empty otherwise).
  std::vector<TPixel32>& Palette() { return FPalette; }
  const std::vector<TPixel32>& Palette() const { return FPalette; }

  // 32-bit colour of one pixel (alpha 255 where the format has none); for
  // tests and the slow paths, not for loops over whole pictures.
  TPixel32 Pixel(int32_t X, int32_t Y) const;

  void Assign(const TBitmap& Source) { *this = Source; }

  // Windows BMP streams. Loading takes 1, 4, 8, 16, 24 and 32-bit pictures
  // (core, info, V4 and V5 headers; raw, RLE4, RLE8 and bit fields, rows
  // either way up) into the matching pixel format: 16-bit 5-5-5 and 5-6-5
  // stay 16 bits, other 16-bit layouts and unusual 32-bit masks become
  // 32 bits. Alpha of 32-bit data is kept, except that a file without an
  // alpha mask whose alpha bytes are all zero is opaque. Saving writes the
  // bitmap's own pixel format, bottom-up, with a V4 header and an alpha mask
  // for 32 bits.
  void LoadFromStream(TStream& Stream) override;
  void SaveToStream(TStream& Stream) override;
  std::string MimeType() const override { return "image/bmp"; }

 private:
  void Reallocate();

  int32_t FWidth = 0;
  int32_t FHeight = 0;
  TPixelFormat FPixelFormat = pfDevice;
  bool FRedFirst = false;
  std::vector<uint8_t> FBits;
  std::vector<TPixel32> FPalette;
};
