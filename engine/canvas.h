// Drawing on one engine image: fills, single pixels and alpha-blended
// (stretched) copies between images, plus the registry that picks the canvas
// class for an image's format.
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/errors.h"
#include "engine/image_data.h"
#include "engine/resampling.h"

class TBaseImage;
class TImagingCanvas;

class EImagingCanvasError : public EImagingError {
 public:
  using EImagingError::EImagingError;
};

class EImagingCanvasBlendingError : public EImagingError {
 public:
  using EImagingError::EImagingError;
};

// A set of pixel formats, indexed by format value.
struct TImageFormats {
  std::bitset<256> Members;
  bool Contains(TImageFormat Format) const { return Format >= 0 && Format < 256 && Members.test(size_t(Format)); }
  void Include(TImageFormat Format) {
    if (Format >= 0 && Format < 256) Members.set(size_t(Format));
  }
};

// What the registry knows about a canvas class: its supported formats and
// how to make one.
struct TCanvasClass {
  const char* Name;
  TImageFormats (*GetSupportedFormats)();
  std::unique_ptr<TImagingCanvas> (*CreateForData)(TImageData* Data);
};
using TImagingCanvasClass = const TCanvasClass*;

enum TPenStyle : int32_t { psSolid = 0, psClear = 1 };
enum TFillStyle : int32_t { fsSolid = 0, fsClear = 1 };

class TImagingCanvas {
 public:
  // CreateForData: raises EImagingCanvasError for a null pointer, an invalid
  // image or a format the class does not serve.
  explicit TImagingCanvas(TImageData* Data);
  // CreateForImage: the container's current image.
  explicit TImagingCanvas(TBaseImage& Image);
  virtual ~TImagingCanvas() = default;
  TImagingCanvas(const TImagingCanvas&) = delete;
  TImagingCanvas& operator=(const TImagingCanvas&) = delete;

  static std::unique_ptr<TImagingCanvas> CreateForData(TImageData* Data);
  static std::unique_ptr<TImagingCanvas> CreateForImage(TBaseImage& Image);
  static TImageFormats GetSupportedFormats();
  static const TCanvasClass CanvasClass;
  virtual TImagingCanvasClass ClassType() const { return &CanvasClass; }

  TImageData& ImageData() const { return *FImageData; }
  const TFormatDescriptor& Descriptor() const { return FDescriptor; }

  const TRect& ClipRect() const { return FClipRect; }
  // Kept inside the image whatever is asked for.
  void SetClipRect(const TRect& Value);

  const TColorFPRec& PenColorFP() const { return FPenColorFP; }
  void SetPenColorFP(const TColorFPRec& Value);
  TPixel32 PenColor32() const { return FPenColor32; }
  void SetPenColor32(TPixel32 Value);
  TPenStyle PenStyle() const { return FPenStyle; }
  void SetPenStyle(TPenStyle Value) { FPenStyle = Value; }
  int32_t PenWidth() const { return FPenWidth; }
  void SetPenWidth(int32_t Value) { FPenWidth = Value; }

  const TColorFPRec& FillColorFP() const { return FFillColorFP; }
  void SetFillColorFP(const TColorFPRec& Value);
  TPixel32 FillColor32() const { return FFillColor32; }
  void SetFillColor32(TPixel32 Value);
  TFillStyle FillStyle() const { return FFillStyle; }
  void SetFillStyle(TFillStyle Value) { FFillStyle = Value; }

  // Reads outside the image give transparent black.
  virtual TPixel32 GetPixel32(int32_t X, int32_t Y);
  virtual TColorFPRec GetPixelFP(int32_t X, int32_t Y);
  // Writes outside ClipRect are ignored.
  virtual void SetPixel32(int32_t X, int32_t Y, TPixel32 Color);
  virtual void SetPixelFP(int32_t X, int32_t Y, const TColorFPRec& Color);

  // Re-reads the image's format and size; resets ClipRect to the whole image.
  virtual void SyncWithImage();

  void FillRect(const TRect& Rect);
  // The whole image, ignoring ClipRect and FillStyle.
  void Clear();

  virtual void DrawAlpha(const TRect& SrcRect, TImagingCanvas& DestCanvas, int32_t DestX, int32_t DestY);
  virtual void StretchDrawAlpha(const TRect& SrcRect, TImagingCanvas& DestCanvas, const TRect& DestRect,
                                int32_t Filter);

  // Width and height the drawing operations may read from this canvas's
  // image (0 when the image is no longer usable by this class).
  int32_t SourceWidth() const { return FUsable ? FImageData->Width : 0; }
  int32_t SourceHeight() const { return FUsable ? FImageData->Height : 0; }
  // Re-synchronises when the image changed size, format or memory behind the
  // canvas's back, so stale state can never address outside the pixels.
  void EnsureSynced() {
    if (FImageData->Width != FSyncedWidth || FImageData->Height != FSyncedHeight ||
        FImageData->Format != FSyncedFormat || FImageData->Bits != FSyncedBits)
      SyncWithImage();
  }

 protected:
  TImagingCanvas(TImageData* Data, const TImageFormats& Supported);
  // Called once by the constructor of the most derived class.
  void Initialize();
  void FillArea(const TRect& R);

  TImageData* FImageData;
  TImageFormats FSupported;
  TRect FClipRect{0, 0, 0, 0};
  TColorFPRec FPenColorFP{};
  TPixel32 FPenColor32{};
  TPenStyle FPenStyle = psSolid;
  int32_t FPenWidth = 1;
  TColorFPRec FFillColorFP{};
  TPixel32 FFillColor32{};
  TFillStyle FFillStyle = fsSolid;
  uint8_t FScratch[16]{};
  TFormatDescriptor FDescriptor{};
  // Image state seen by the last SyncWithImage.
  bool FUsable = false;
  int32_t FSyncedWidth = 0, FSyncedHeight = 0;
  TImageFormat FSyncedFormat = ifUnknown;
  uint8_t* FSyncedBits = nullptr;
};

// Only ifA8R8G8B8; reads and writes whole 32-bit pixels through row pointers
// and blends with integer arithmetic when both canvases are of this class.
class TFastARGB32Canvas : public TImagingCanvas {
 public:
  explicit TFastARGB32Canvas(TImageData* Data);
  explicit TFastARGB32Canvas(TBaseImage& Image);

  static std::unique_ptr<TImagingCanvas> CreateForData(TImageData* Data);
  static std::unique_ptr<TImagingCanvas> CreateForImage(TBaseImage& Image);
  static TImageFormats GetSupportedFormats();
  static const TCanvasClass CanvasClass;
  TImagingCanvasClass ClassType() const override { return &CanvasClass; }

  uint32_t* const* RowStarts() const { return FRowStarts.data(); }

  TPixel32 GetPixel32(int32_t X, int32_t Y) override;
  void SetPixel32(int32_t X, int32_t Y, TPixel32 Color) override;
  void SyncWithImage() override;
  void DrawAlpha(const TRect& SrcRect, TImagingCanvas& DestCanvas, int32_t DestX, int32_t DestY) override;
  void StretchDrawAlpha(const TRect& SrcRect, TImagingCanvas& DestCanvas, const TRect& DestRect,
                        int32_t Filter) override;

 private:
  std::vector<uint32_t*> FRowStarts;
};

// The rows of a picture handed out as ifA8R8G8B8 one at a time, so that a
// frame kept in the format it was decoded in is drawn without a 32-bit copy
// of the whole of it.
class TArgbRowSource {
 public:
  virtual ~TArgbRowSource() = default;
  virtual int32_t Width() const = 0;
  virtual int32_t Height() const = 0;
  // The following Row calls want pixels [X0, X1) (0 <= X0 < X1 <= Width).
  virtual void SetColumns(int32_t X0, int32_t X1) = 0;
  // Pixels X0 .. X1 - 1 of row Y (0 <= Y < Height); null when the row cannot
  // be made. Valid until the next call.
  virtual const uint32_t* Row(int32_t Y) = 0;
};

// StretchDrawAlpha from such rows onto an ifA8R8G8B8 canvas, with the
// arithmetic the drawing of a 32-bit copy would use (the fast canvases'
// nearest and bilinear, the kernel path's bicubic and Lanczos), so the
// result is the same pixel for pixel.
void StretchDrawRows(TArgbRowSource& Src, const TRect& SrcRect, TImagingCanvas& DestCanvas, const TRect& DestRect,
                     int32_t Filter);

// Registry of canvas classes; TFastARGB32Canvas is in it from the start.
void RegisterCanvas(TImagingCanvasClass Class);
// Last registered class that supports the format; TImagingCanvas otherwise.
TImagingCanvasClass FindCanvasClass(TImageFormat Format);
TImagingCanvasClass FindCanvasClass(const TImageData& Image);
TImagingCanvasClass FindCanvasClass(const TBaseImage& Image);

// The blending rule of DrawAlpha and StretchDrawAlpha, in float.
inline TColorFPRec AlphaOver(const TColorFPRec& S, const TColorFPRec& D) {
  TColorFPRec r;
  float a = S.A + D.A - S.A * D.A;
  float f = a != 0.0f ? S.A / a : 0.0f;
  r.B = D.B * (1.0f - f) + S.B * f;
  r.G = D.G * (1.0f - f) + S.G * f;
  r.R = D.R * (1.0f - f) + S.R * f;
  r.A = a;
  return r;
}

// The integer form, used between two fast canvases. Its factors cannot reach
// the ends exactly (an opaque source would keep 1/256 of the destination and
// a transparent one would lift the destination's alpha by one), so both ends
// are taken as they are meant: an opaque source replaces the pixel, a fully
// transparent one leaves it alone.
inline TPixel32 AlphaOver(TPixel32 S, TPixel32 D) {
  if (S.A == 255) return S;
  if (S.A == 0) return D;
  uint32_t m = (((256 - uint32_t(S.A)) * D.A) >> 8) + S.A + 1;
  uint32_t fs = (uint32_t(S.A) * 256) / m;
  uint32_t fd = 256 - fs;
  TPixel32 r;
  r.A = uint8_t(m < 255 ? m : 255);
  r.B = uint8_t((S.B * fs + D.B * fd) >> 8);
  r.G = uint8_t((S.G * fs + D.G * fd) >> 8);
  r.R = uint8_t((S.R * fs + D.R * fd) >> 8);
  return r;
}

// Largest rectangle with Source's aspect ratio centred in Target.
TRect FitRectInRect(const TRect& Source, const TRect& Target);
