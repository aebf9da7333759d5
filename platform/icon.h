// Windows icons (.ico) and cursors (.cur): a list of pictures of several sizes
// and depths, one of them current. Entries are BMP pictures with an AND mask
// (1, 4, 8, 16, 24 and 32 bits) or PNG files.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/bitmap.h"

class TCustomIcon : public TGraphic {
 public:
  bool Empty() const override { return FImages.empty(); }
  // Of the current picture; 0 when there is none.
  int32_t Width() const override;
  int32_t Height() const override;

  int32_t Count() const { return int32_t(FImages.size()); }
  // -1 when the icon is empty. SetCurrent raises EImagingError outside the list.
  int32_t Current() const { return FCurrent; }
  void SetCurrent(int32_t Index);

  // Facts of picture Index as the file describes it; EImagingError outside
  // the list. Formats compare by depth: pf1bit < pf4bit < ... < pf32bit.
  TPixelFormat ImagePixelFormat(int32_t Index) const;
  int32_t ImageWidth(int32_t Index) const;
  int32_t ImageHeight(int32_t Index) const;
  // Cursor hot spot of picture Index (0, 0 for icons).
  void ImageHotSpot(int32_t Index, uint16_t& X, uint16_t& Y) const;

  // The picture nearest to Width x Height (sum of the two differences); of
  // pictures of the same size the deeper one. -1 when the icon is empty.
  int32_t GetBestIndexForSize(int32_t Width, int32_t Height) const;

  // Reads every picture of the file at the stream's position; offsets count
  // from there. The picture nearest to 65536 x 65536 (the largest) becomes
  // current. Directory and picture headers are checked against the stream
  // before anything is decoded; failures raise EImagingError ("Stream read
  // error" for a short header or directory) and leave the icon as it was.
  // Pixels are decoded when a picture is first used.
  void LoadFromStream(TStream& Stream) override;
  // One 32-bit BMP entry with its AND mask per picture; pictures must be
  // 1 to 256 pixels wide and high.
  void SaveToStream(TStream& Stream) override;

  // Bitmap becomes a 32-bit copy of the current picture, the AND mask (or a
  // 32-bit entry's own alpha) in its alpha channel. An empty icon gives an
  // empty bitmap.
  void AssignTo(TBitmap& Bitmap) const;
  // The same picture without a copy; valid until the icon changes.
  const TBitmap& CurrentBitmap() const;
  // The icon becomes one picture, a 32-bit copy of Bitmap.
  void Assign(const TBitmap& Bitmap);
  // Every pixel of this colour (alpha not compared) becomes transparent, in
  // every picture.
  void MakeColorTransparent(uint8_t Red, uint8_t Green, uint8_t Blue);

  struct TImage;

 protected:
  // Resource type written into the file header, and those the reader takes.
  virtual uint16_t ResourceType() const = 0;
  virtual bool AcceptsResourceType(uint16_t Type) const = 0;

 private:
  const TImage& Image(int32_t Index) const;
  const TBitmap& Pixels(const TImage& Image) const;

  std::shared_ptr<const std::vector<uint8_t>> FData;  // the file, for pictures not yet decoded
  std::vector<std::shared_ptr<TImage>> FImages;
  int32_t FCurrent = -1;
};

// Reads icons and cursors alike, writes icons.
class TIcon : public TCustomIcon {
 public:
  std::string MimeType() const override { return "image/x-icon"; }

 protected:
  uint16_t ResourceType() const override { return 1; }
  bool AcceptsResourceType(uint16_t Type) const override { return Type == 1 || Type == 2; }
};

// Reads and writes cursors only.
class TCursorImage : public TCustomIcon {
 public:
  std::string MimeType() const override { return "image/x-win-bitmap"; }

 protected:
  uint16_t ResourceType() const override { return 2; }
  bool AcceptsResourceType(uint16_t Type) const override { return Type == 2; }
};
