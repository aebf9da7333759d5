#include "platform/icon.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/errors.h"
#include "engine/streams.h"
#include "platform/byte_order.h"
#include "platform/picture.h"

namespace {

constexpr int64_t HeaderSize = 6;
constexpr int64_t EntrySize = 16;
constexpr int32_t MaxSide = 256;     // a directory byte of 0 means 256
constexpr int64_t PngHeadSize = 33;  // signature and IHDR chunk
// Pictures of an icon are small; their own headers may say more than the
// directory's 256, not more than this.
constexpr int64_t MaxEntrySide = 16384;
constexpr int64_t DeflateMaxRatio = 1032;
constexpr uint32_t ProfileEmbedded = 0x4D424544;  // 'MBED'
constexpr uint8_t PngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
enum : uint32_t { BI_RGB = 0, BI_BITFIELDS = 3, BI_ALPHABITFIELDS = 6 };

inline uint32_t Get32BE(const uint8_t* P) {
  return uint32_t(P[3]) | uint32_t(P[2]) << 8 | uint32_t(P[1]) << 16 | uint32_t(P[0]) << 24;
}

// Rows end on 32-bit boundaries: 33 mask bits take 8 bytes.
inline int64_t RowBytes(int64_t Width, int64_t Bits) {
  return ((Width * Bits + 31) / 32) * 4;
}

// Read-only stream over a prefix of its own followed by a window of a
// buffer: a BMP file header and a patched picture header in front of a
// picture's tables and pixels, without copying them.
class TJoinedStream : public TStream {
 public:
  // Data is borrowed, not copied, and must outlive the stream; Prefix is taken over.
  TJoinedStream(std::vector<uint8_t> Prefix, const uint8_t* Data, int64_t Length)
      : FPrefix(std::move(Prefix)), FData(Data), FLength(Length) {}

  int64_t Read(void* Buffer, int64_t Count) override {
    uint8_t* out = static_cast<uint8_t*>(Buffer);
    int64_t done = 0;
    const int64_t prefix = int64_t(FPrefix.size());
    while (done < Count && FPosition < Size()) {
      const bool inPrefix = FPosition < prefix;
      const uint8_t* from = inPrefix ? FPrefix.data() + FPosition : FData + (FPosition - prefix);
      const int64_t left = inPrefix ? prefix - FPosition : Size() - FPosition;
      const int64_t n = std::min(Count - done, left);
      std::memcpy(out + done, from, size_t(n));
      done += n;
      FPosition += n;
    }
    return done;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  // A target before the start gives -1 and leaves the position alone; one past the end is
  // accepted, and Read then returns 0.
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    const int64_t base = Origin == soBeginning ? 0 : Origin == soCurrent ? FPosition : Size();
    if (base + Offset < 0) return -1;
    FPosition = base + Offset;
    return FPosition;
  }
  int64_t Size() override { return int64_t(FPrefix.size()) + FLength; }

 private:
  std::vector<uint8_t> FPrefix;
  const uint8_t* FData;
  int64_t FLength;
  int64_t FPosition = 0;
};

// Two bits are reported as the next larger format. 16 bits mean 5-6-5 here, so DescribeBmpEntry
// chooses pf15bit itself for pictures without masks.
TPixelFormat FormatOfBits(uint32_t Bits) {
  switch (Bits) {
    case 1:
      return pf1bit;
    case 2:
    case 4:
      return pf4bit;
    case 8:
      return pf8bit;
    case 16:
      return pf16bit;
    case 24:
      return pf24bit;
    default:
      return pf32bit;
  }
}

// Depth of a PNG entry from its colour type and bit depth.
TPixelFormat FormatOfPng(uint8_t BitDepth, uint8_t ColourType) {
  static const uint8_t Channels[7] = {1, 0, 3, 1, 2, 0, 4};
  // Bit depth 8 with colour type 6 is 8 * 4 = 32 bits; depth 16 with type 2 is 48, capped at 32.
  // Types without a channel count are treated as one channel.
  const uint32_t channels = ColourType < 7 ? Channels[ColourType] : 0;
  return FormatOfBits(std::min<uint32_t>(uint32_t(BitDepth) * std::max<uint32_t>(channels, 1), 32));
}

}  // namespace

// One picture: its facts, where its encoded form lies in the file, and its
// pixels once decoded (or as assigned).
struct TCustomIcon::TImage {
  int32_t Width = 0;
  int32_t Height = 0;
  TPixelFormat PixelFormat = pf32bit;
  uint16_t HotSpotX = 0, HotSpotY = 0;
  // Encoded form: Offset into the file data; a BMP entry's tables and XOR
  // pixels are TablesSize and XorSize bytes long, its AND mask follows.
  bool Png = false;
  int64_t Offset = 0;
  int64_t Available = 0;  // bytes from Offset to the end of the file
  uint32_t HeaderSize = 0;
  uint32_t BitCount = 0;
  uint32_t Compression = BI_RGB;
  uint32_t AlphaMask = 0;
  int64_t TablesSize = 0;
  int64_t XorSize = 0;
  int64_t MaskSize = 0;  // bytes of the AND mask present, up to its full size
  // 32-bit copy, transparency in alpha; empty until decoded.
  TBitmap Pixels;
};

namespace {

using TImage = TCustomIcon::TImage;

[[noreturn]] void Fail(const char* Kind, const std::string& What) {
  throw EImagingError(std::string("Invalid ") + Kind + ": " + What);
}

// Checks a BMP entry's header against the directory and the file and notes
// where its parts lie; nothing is allocated here.
void DescribeBmpEntry(const char* Kind, int32_t Index, const uint8_t* P, TImage& Image) {
  if (Image.Available < 4) Fail(Kind, FormatStr("picture %d is truncated.", Index));
  const uint32_t headerSize = Get32(P);
  int64_t width, height2;
  uint32_t bits, compression = BI_RGB, coloursUsed = 0;
  switch (headerSize) {
    case 12:
    case 40:
    case 52:
    case 56:
    case 108:
    case 124:
      break;
    default:
      Fail(Kind, FormatStr("picture %d has an unsupported bitmap header (%u bytes).", Index, headerSize));
  }
  if (Image.Available < int64_t(headerSize)) Fail(Kind, FormatStr("picture %d is truncated.", Index));
  if (headerSize == 12) {
    width = Get16(P + 4);
    height2 = Get16(P + 6);
    bits = Get16(P + 10);
  } else {
    width = int32_t(Get32(P + 4));
    height2 = int32_t(Get32(P + 8));
    bits = Get16(P + 14);
    compression = Get32(P + 16);
    coloursUsed = Get32(P + 32);
  }
  // The picture is stored over twice its height: colours, then the AND
  // mask. Its own header gives the size: real files' directories often say
  // another.
  if (width <= 0 || height2 < 2 || width > MaxEntrySide || height2 / 2 > MaxEntrySide)
    Fail(Kind, FormatStr("picture %d has a bitmap header of %lldx%lld pixels.", Index, (long long)width,
                         (long long)(height2 / 2)));
  Image.Width = int32_t(width);
  Image.Height = int32_t(height2 / 2);
  const bool masks = compression == BI_BITFIELDS || compression == BI_ALPHABITFIELDS;
  const bool bitsOk = bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
  if (!bitsOk || !(compression == BI_RGB || (masks && (bits == 16 || bits == 32))) || (masks && headerSize == 12))
    Fail(Kind, FormatStr("picture %d has %u bits per pixel with compression %u, which icons do not use.", Index, bits,
                         compression));
  int64_t tables = headerSize;
  // A short header is followed by its masks; longer ones hold them.
  if (masks && headerSize == 40) tables += compression == BI_ALPHABITFIELDS ? 16 : 12;
  const bool alphaMask = masks && (headerSize >= 56 || (headerSize == 40 && compression == BI_ALPHABITFIELDS));
  if (alphaMask && Image.Available >= 56) Image.AlphaMask = Get32(P + 52);
  const int64_t entries =
      bits <= 8 ? (coloursUsed == 0 ? 1 << bits : std::min<int64_t>(coloursUsed, 1 << bits)) : int64_t(coloursUsed);
  tables += entries * (headerSize == 12 ? 3 : 4);
  const int64_t xorSize = RowBytes(width, bits) * Image.Height;
  const int64_t maskSize = RowBytes(width, 1) * Image.Height;
  // Some writers put a wrong size into the directory; what counts is that
  // the picture lies inside the file. The AND mask follows the colours and
  // ends before an embedded colour profile (V5 headers); a 32-bit picture
  // whose mask is cut short keeps its transparency in its alpha bytes.
  int64_t maskEnd = Image.Available;
  if (headerSize == 124 && Get32(P + 56) == ProfileEmbedded) {
    const int64_t profile = Get32(P + 112);
    if (profile >= tables + xorSize && profile < maskEnd) maskEnd = profile;
  }
  const int64_t maskPresent = std::clamp<int64_t>(maskEnd - tables - xorSize, 0, maskSize);
  if (tables + xorSize > Image.Available || (maskPresent < maskSize && bits != 32 && maskEnd == Image.Available))
    Fail(Kind, FormatStr("picture %d is truncated.", Index));
  Image.MaskSize = maskPresent;
  Image.HeaderSize = headerSize;
  Image.BitCount = bits;
  Image.Compression = compression;
  Image.TablesSize = tables;
  Image.XorSize = xorSize;
  Image.PixelFormat = bits == 16 && !masks ? pf15bit : FormatOfBits(bits);
}

void DescribePngEntry(const char* Kind, int32_t Index, const uint8_t* P, TImage& Image) {
  if (Image.Available < PngHeadSize || Get32BE(P + 8) != 13 || std::memcmp(P + 12, "IHDR", 4) != 0)
    Fail(Kind, FormatStr("picture %d is not a complete PNG file.", Index));
  // Its own header gives the size, bounded by what the entry's bytes can
  // hold at deflate's best ratio (eight bytes a pixel at most).
  const uint32_t width = Get32BE(P + 16), height = Get32BE(P + 20);
  const int64_t bytesPerPixel = std::max(1, (P[24] * 4 + 7) / 8);
  if (width == 0 || height == 0 || width > MaxEntrySide || height > MaxEntrySide ||
      int64_t(width) * height * bytesPerPixel > (Image.Available + 64) * DeflateMaxRatio)
    Fail(Kind, FormatStr("picture %d declares %ux%u pixels, more than its %lld bytes can hold.", Index, width, height,
                         (long long)Image.Available));
  Image.Width = int32_t(width);
  Image.Height = int32_t(height);
  Image.Png = true;
  Image.PixelFormat = FormatOfPng(P[24], P[25]);
}

// The XOR picture as a 32-bit bitmap with the AND mask (or its own alpha)
// applied.
TBitmap DecodeBmpEntry(const TImage& Image, const uint8_t* P) {
  // The picture's own header, made to describe the XOR part alone, behind a
  // BMP file header that says where the pixels start.
  std::vector<uint8_t> prefix(14 + Image.HeaderSize);
  prefix[0] = 'B';
  prefix[1] = 'M';
  Put32(prefix.data() + 10, uint32_t(14 + Image.TablesSize));
  std::memcpy(prefix.data() + 14, P, Image.HeaderSize);
  if (Image.HeaderSize == 12)
    Put16(prefix.data() + 14 + 6, uint32_t(Image.Height));
  else
    Put32(prefix.data() + 14 + 8, uint32_t(Image.Height));
  TJoinedStream stream(std::move(prefix), P + Image.HeaderSize, Image.Available - Image.HeaderSize);
  TBitmap colours;
  colours.LoadFromStream(stream);

  TBitmap out;
  out.SetPixelFormat(pf32bit);
  out.SetSize(Image.Width, Image.Height);
  bool alpha = false;
  if (Image.BitCount == 32) {
    // Alpha counts when a mask names it or any stored alpha byte is set;
    // older 32-bit icons leave it zero and rely on the AND mask.
    alpha = Image.Compression == BI_RGB ? false : Image.AlphaMask != 0;
    if (Image.Compression == BI_RGB) {
      const uint8_t* pixels = P + Image.TablesSize;
      for (int64_t i = 3; i < Image.XorSize && !alpha; i += 4) alpha = pixels[i] != 0;
    }
    for (int32_t y = 0; y < Image.Height; ++y)
      std::memcpy(out.ScanLine(y), colours.ScanLine(y), size_t(Image.Width) * 4);
  } else if (Image.BitCount == 24) {
    for (int32_t y = 0; y < Image.Height; ++y) {
      const uint8_t* s = colours.ScanLine(y);
      uint8_t* d = out.ScanLine(y);
      for (int32_t x = 0; x < Image.Width; ++x, s += 3, d += 4) {
        d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = 255;
      }
    }
  } else {
    for (int32_t y = 0; y < Image.Height; ++y) {
      uint8_t* d = out.ScanLine(y);
      for (int32_t x = 0; x < Image.Width; ++x, d += 4) {
        const TPixel32 p = colours.Pixel(x, y);
        d[0] = p.B, d[1] = p.G, d[2] = p.R, d[3] = 255;
      }
    }
  }
  if (!alpha) {
    const int64_t maskRow = RowBytes(Image.Width, 1);
    const uint8_t* mask = P + Image.TablesSize + Image.XorSize;
    for (int32_t y = 0; y < Image.Height; ++y) {
      if ((Image.Height - y) * maskRow > Image.MaskSize) continue;  // rows of a mask cut short stay opaque
      const uint8_t* m = mask + (Image.Height - 1 - y) * maskRow;  // bottom row first
      uint8_t* d = out.ScanLine(y);
      for (int32_t x = 0; x < Image.Width; ++x)
        if ((m[x >> 3] >> (7 - (x & 7))) & 1) d[4 * x + 3] = 0;
    }
  }
  return out;
}

TBitmap DecodePngEntry(const TImage& Image, const uint8_t* P) {
  TJoinedStream stream({}, P, Image.Available);
  TPortableNetworkGraphic png;
  png.LoadFromStream(stream);
  // Other code here steps through the rows 4 bytes at a time and relies on the directory's sides,
  // so a different result must stop here.
  if (png.Width() != Image.Width || png.Height() != Image.Height || png.BitsPerPixel() != 32)
    throw EImagingError("Invalid icon: a PNG picture could not be decoded.");
  return png;
}

// Any bitmap as 32 bits, blue first; pixels without alpha are opaque.
TBitmap To32Bits(const TBitmap& Source) {
  TBitmap out;
  out.SetPixelFormat(pf32bit);
  out.SetSize(Source.Width(), Source.Height());
  for (int32_t y = 0; y < Source.Height(); ++y) {
    uint8_t* d = out.ScanLine(y);
    if (Source.BitsPerPixel() == 32 && !Source.RedFirst()) {
      std::memcpy(d, Source.ScanLine(y), size_t(Source.Width()) * 4);
      continue;
    }
    for (int32_t x = 0; x < Source.Width(); ++x, d += 4) {
      const TPixel32 p = Source.Pixel(x, y);
      d[0] = p.B, d[1] = p.G, d[2] = p.R, d[3] = p.A;
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

int32_t TCustomIcon::Width() const {
  return FCurrent < 0 ? 0 : Image(FCurrent).Width;
}
int32_t TCustomIcon::Height() const {
  return FCurrent < 0 ? 0 : Image(FCurrent).Height;
}

const TCustomIcon::TImage& TCustomIcon::Image(int32_t Index) const {
  if (Index < 0 || Index >= Count()) throw EImagingError(FormatStr("Icon picture index %d out of bounds.", Index));
  return *FImages[size_t(Index)];
}

void TCustomIcon::SetCurrent(int32_t Index) {
  // Called for its bounds check: a bad index throws before FCurrent changes.
  Image(Index);
  FCurrent = Index;
}

TPixelFormat TCustomIcon::ImagePixelFormat(int32_t Index) const {
  return Image(Index).PixelFormat;
}
int32_t TCustomIcon::ImageWidth(int32_t Index) const {
  return Image(Index).Width;
}
int32_t TCustomIcon::ImageHeight(int32_t Index) const {
  return Image(Index).Height;
}

void TCustomIcon::ImageHotSpot(int32_t Index, uint16_t& X, uint16_t& Y) const {
  X = Image(Index).HotSpotX;
  Y = Image(Index).HotSpotY;
}

// Picks the smallest sum of width and height differences, or -1 for an empty icon. On a tie the
// earlier picture stays, unless a later one of the same size has a higher PixelFormat: for 40 x
// 40, both 32 x 32 and 48 x 48 are 16 away and the first wins.
int32_t TCustomIcon::GetBestIndexForSize(int32_t Width, int32_t Height) const {
  int32_t best = -1;
  int64_t bestDistance = 0;
  for (int32_t i = 0; i < Count(); ++i) {
    const TImage& image = *FImages[size_t(i)];
    const int64_t distance = std::llabs(int64_t(image.Height) - Height) + std::llabs(int64_t(image.Width) - Width);
    if (best >= 0) {
      const TImage& b = *FImages[size_t(best)];
      const bool sameSize = image.Width == b.Width && image.Height == b.Height;
      if (!(distance < bestDistance || (sameSize && image.PixelFormat > b.PixelFormat))) continue;
    }
    best = i;
    bestDistance = distance;
  }
  return best;
}

// Decodes on first use, so an error in a PNG picture's pixel data shows up here and not in
// LoadFromStream. Pictures from Assign have no FData: their pixels are already there, or a side is
// 0 and the size test keeps them from the buffer.
const TBitmap& TCustomIcon::Pixels(const TImage& Image) const {
  if (Image.Pixels.Empty() && Image.Width > 0 && Image.Height > 0) {
    const uint8_t* p = FData->data() + Image.Offset;
    // Decoding fills a cache; the picture's facts do not change.
    const_cast<TImage&>(Image).Pixels = Image.Png ? DecodePngEntry(Image, p) : DecodeBmpEntry(Image, p);
  }
  return Image.Pixels;
}

// The directory must pass its checks before the rest is read, and every picture's header before
// any member is replaced, so a throw leaves the old icon in place.
void TCustomIcon::LoadFromStream(TStream& Stream) {
  const char* kind = ResourceType() == 2 ? "cursor" : "icon";
  const int64_t start = Stream.Position();
  uint8_t header[HeaderSize];
  Stream.ReadBuffer(header, HeaderSize);
  const uint16_t type = Get16(header + 2), count = Get16(header + 4);
  if (Get16(header) != 0 || (type != 1 && type != 2))
    Fail(kind, "the stream does not start with an icon or cursor header.");
  if (!AcceptsResourceType(type)) Fail(kind, "the file holds icons, not cursors.");
  std::vector<uint8_t> directory(size_t(count) * EntrySize);
  Stream.ReadBuffer(directory.data(), int64_t(directory.size()));

  // Directory offsets count from the icon header, so the total does too; the icon may start in
  // mid-stream.
  const int64_t total = Stream.Size() - start;
  const int64_t directoryEnd = HeaderSize + int64_t(directory.size());
  std::vector<std::shared_ptr<TImage>> images;
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t* e = directory.data() + size_t(i) * EntrySize;
    auto image = std::make_shared<TImage>();
    image->Width = e[0] == 0 ? MaxSide : e[0];
    image->Height = e[1] == 0 ? MaxSide : e[1];
    // In an icon these words hold planes and bits per pixel, so its hot spot stays 0.
    if (type == 2) {
      image->HotSpotX = Get16(e + 4);
      image->HotSpotY = Get16(e + 6);
    }
    const int64_t size = Get32(e + 8), offset = Get32(e + 12);
    if (size == 0 || offset < directoryEnd || offset + size > total)
      Fail(kind, FormatStr("picture %d lies outside the file.", i));
    image->Offset = offset;
    image->Available = total - offset;
    images.push_back(std::move(image));
  }

  // Every picture lies inside the stream: reading it whole is bounded by
  // what the stream holds.
  auto data = std::make_shared<std::vector<uint8_t>>(size_t(count ? total : directoryEnd));
  // Header and directory are put back in front so that directory offsets index the buffer
  // directly.
  std::memcpy(data->data(), header, HeaderSize);
  std::copy(directory.begin(), directory.end(), data->begin() + HeaderSize);
  Stream.ReadBuffer(data->data() + directoryEnd, int64_t(data->size()) - directoryEnd);
  for (int32_t i = 0; i < count; ++i) {
    TImage& image = *images[size_t(i)];
    const uint8_t* p = data->data() + image.Offset;
    if (image.Available >= 8 && std::memcmp(p, PngSignature, 8) == 0)
      DescribePngEntry(kind, i, p, image);
    else
      DescribeBmpEntry(kind, i, p, image);
  }

  FData = std::move(data);
  FImages = std::move(images);
  // A target larger than any picture selects the largest one: 16 x 16 is 131040 away, 48 x 48 only
  // 130976.
  FCurrent = GetBestIndexForSize(65536, 65536);
}

const TBitmap& TCustomIcon::CurrentBitmap() const {
  static const TBitmap None;
  return FCurrent < 0 ? None : Pixels(Image(FCurrent));
}

void TCustomIcon::AssignTo(TBitmap& Bitmap) const {
  // Copied before Bitmap is touched: if decoding throws, Bitmap keeps its picture.
  TBitmap copy = CurrentBitmap();
  Bitmap = std::move(copy);
}

void TCustomIcon::Assign(const TBitmap& Bitmap) {
  auto image = std::make_shared<TImage>();
  image->Pixels = To32Bits(Bitmap);
  image->Width = Bitmap.Width();
  image->Height = Bitmap.Height();
  image->PixelFormat = pf32bit;
  // The new picture has its pixels and no encoded form, so the buffer can go.
  FData.reset();
  FImages = {std::move(image)};
  FCurrent = 0;
}

void TCustomIcon::MakeColorTransparent(uint8_t Red, uint8_t Green, uint8_t Blue) {
  for (auto& shared : FImages) {
    // Pictures may be shared with copies of this icon: change a copy.
    auto image = std::make_shared<TImage>(*shared);
    // Decodes the shared picture if needed, then copies its pixels. With pixels of its own, the
    // copy is not decoded again from the file data, where the colour is still opaque.
    image->Pixels = Pixels(*shared);
    for (int32_t y = 0; y < image->Height; ++y) {
      uint8_t* p = image->Pixels.ScanLine(y);
      for (int32_t x = 0; x < image->Width; ++x, p += 4)
        if (p[0] == Blue && p[1] == Green && p[2] == Red) p[3] = 0;
    }
    shared = std::move(image);
  }
}

// Builds every entry in memory and writes last, so a picture that fails to decode leaves the
// stream untouched. PNG entries come out as BMP too.
void TCustomIcon::SaveToStream(TStream& Stream) {
  const char* kind = ResourceType() == 2 ? "cursor" : "icon";
  if (FImages.empty()) throw EImagingError(FormatStr("The %s holds no picture to write.", kind));
  for (const auto& image : FImages)
    if (image->Width < 1 || image->Height < 1 || image->Width > MaxSide || image->Height > MaxSide)
      throw EImagingError(FormatStr("An %s picture must be 1 to 256 pixels wide and high, not %dx%d.", kind,
                                    image->Width, image->Height));
  std::vector<uint8_t> head(size_t(HeaderSize + EntrySize * Count()), 0);
  Put16(head.data() + 2, ResourceType());
  Put16(head.data() + 4, uint32_t(Count()));
  std::vector<std::vector<uint8_t>> entries;
  int64_t offset = int64_t(head.size());
  for (int32_t i = 0; i < Count(); ++i) {
    const TImage& image = *FImages[size_t(i)];
    const TBitmap& pixels = Pixels(image);
    const int64_t w = image.Width, h = image.Height, maskRow = RowBytes(w, 1);
    // Header, colours and mask: 32 x 32 takes 40 + 4096 + 128 = 4264 bytes. The zero fill leaves
    // the compression at BI_RGB and all mask bits clear.
    std::vector<uint8_t> entry(size_t(40 + w * h * 4 + maskRow * h), 0);
    uint8_t* bi = entry.data();
    Put32(bi, 40);
    Put32(bi + 4, uint32_t(w));
    Put32(bi + 8, uint32_t(2 * h));
    Put16(bi + 12, 1);
    Put16(bi + 14, 32);
    Put32(bi + 20, uint32_t(entry.size() - 40));
    uint8_t* xorRow = bi + 40;
    uint8_t* maskBits = xorRow + w * h * 4;
    for (int64_t y = h - 1; y >= 0; --y, xorRow += w * 4, maskBits += maskRow) {
      const uint8_t* s = pixels.ScanLine(int32_t(y));
      for (int64_t x = 0; x < w; ++x, s += 4) {
        // A picture transparent everywhere ends up with no alpha byte set, and DecodeBmpEntry then
        // falls back on this mask when reading it again.
        if (s[3] == 0) {
          // Transparent: black in the colours, set in the mask, so that
          // mask-only readers leave the screen as it is.
          maskBits[x >> 3] |= uint8_t(0x80 >> (x & 7));
          continue;
        }
        std::memcpy(xorRow + 4 * x, s, 4);
      }
    }
    uint8_t* e = head.data() + HeaderSize + EntrySize * i;
    e[0] = uint8_t(w & 0xFF);  // 256 is written as 0
    e[1] = uint8_t(h & 0xFF);
    Put16(e + 4, ResourceType() == 2 ? image.HotSpotX : 1);
    Put16(e + 6, ResourceType() == 2 ? image.HotSpotY : 32);
    Put32(e + 8, uint32_t(entry.size()));
    Put32(e + 12, uint32_t(offset));
    offset += int64_t(entry.size());
    entries.push_back(std::move(entry));
  }
  Stream.WriteBuffer(head.data(), int64_t(head.size()));
  for (const auto& entry : entries) Stream.WriteBuffer(entry.data(), int64_t(entry.size()));
}
