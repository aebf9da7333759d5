// HEIC and AVIF pictures through libheif: graphic classes of the picture
// system that hold a 32-bit bitmap (bytes B, G, R, A).
#pragma once

#include <cstdint>

#include "engine/picture_metadata.h"
#include "platform/picture.h"

class THeicImage : public TGraphic {
 public:
  THeicImage();

  bool UseHevc = true;  // HEVC when true, AV1 when false
  // 32 bits per pixel; 1 x 1 until something is loaded or assigned.
  TBitmap Bitmap;
  int32_t Quality = 90;  // 0..100, negative for lossless
  // The primary image's EXIF and XMP blocks as read (libheif turns the
  // picture upright, so Upright is set), and the blocks to write with it
  // (with its ICC profile as the colr box).
  TPictureMetadata Metadata;

  static const TGraphicClass& ClassType();

  bool Empty() const override { return Bitmap.Empty(); }
  int32_t Width() const override { return Bitmap.Width(); }
  int32_t Height() const override { return Bitmap.Height(); }
  void SetWidth(int32_t Value) { Bitmap.SetWidth(Value); }
  void SetHeight(int32_t Value) { Bitmap.SetHeight(Value); }
  bool Transparent() const { return false; }
  void SetTransparent(bool) {}

  // Source's pixels drawn onto Bitmap at (0, 0), Bitmap taking its size; a
  // source that is not a bitmap leaves Bitmap as it is.
  void Assign(const TGraphic& Source);

  // The primary image of a HEIF file, 8 bits per channel. Raises
  // EImagingError "Decoding error" or "Failed to get image plane".
  void LoadFromStream(TStream& Stream) override;
  // One image: RGBA when any pixel is not opaque, else RGB. Every libheif
  // step is checked; a failure raises EImagingError naming the step, and a
  // missing encoder "No HEVC encoder available" / "No AV1 encoder available".
  void SaveToStream(TStream& Stream) override;
  std::string MimeType() const override { return UseHevc ? "image/heic" : "image/avif"; }
};

class TAvifImage : public THeicImage {
 public:
  TAvifImage() { UseHevc = false; }
  static const TGraphicClass& ClassType();
};

// Picture-system registration ("heic" and "avif"), and its removal at exit.
void RegisterHeifGraphics();
void UnregisterHeifGraphics();
