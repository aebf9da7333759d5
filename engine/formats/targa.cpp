/*
 * Loads and saves Truevision Targa pictures, raw or run-length coded. LoadData parses the 18-byte
 * header, picks an engine format from type and depth, refuses large pictures that the input cannot
 * back, then reads id, colour map, pixels and trailer in file order. Each step starts where the
 * one before left the input, so a reader must consume its own bytes and give back the rest. Coded
 * pixels go through ReadRle, which feeds pieces to a TRleDecoder that writes into the image rows.
 * SaveData writes header, palette, then the raw rows or the packets made by EncodeRow.
 */
#include "engine/load_limits.h"
#include "engine/formats/targa.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/conversion.h"
#include "engine/helpers.h"

static_assert(std::endian::native == std::endian::little, "16-bit pixels are read as little-endian words");

namespace {

// ---------------------------------------------------------------------------
// Constants and header

constexpr int32_t HeaderSize = 18;
constexpr uint16_t ExtensionAreaSize = 495;
constexpr int32_t FooterSize = 26;
// SkipTrailer compares these 16 characters at byte 8 of the footer; bytes 24 and 25 are not looked
// at.
constexpr char FooterSignature[] = "TRUEVISION-XFILE";
// A packet header holds the length minus one in its low 7 bits, so 127 stands for 128 pixels.
constexpr int32_t MaxPacket = 128;
constexpr uint8_t RightToLeft = 0x10;   // descriptor bit: rows stored right pixel first
constexpr uint8_t AttributeBits = 0x0F;  // descriptor field: alpha bits per pixel
// Pictures larger than this must be backed by input: raw data at least 1/16
// present, RLE data at least one header and pixel per 128 pixels.
constexpr int64_t TrustedRasterBytes = 1 << 20;
constexpr int64_t MinPresentFraction = 16;

// Filled field by field in ParseHeader, not laid over the raw bytes: the file has words at odd
// offsets such as 3 and 5, where the compiler would pad. Width and Height are signed, so a stored
// 40000 becomes -25536 and LoadData refuses it.
struct TTargaHeader {
  uint8_t IdLength;
  uint8_t ColorMapType;
  uint8_t ImageType;
  uint16_t ColorMapFirst;
  uint16_t ColorMapLength;
  uint8_t ColorMapEntrySize;
  int16_t Width;
  int16_t Height;
  uint8_t PixelDepth;
  uint8_t Descriptor;
};

// Goes through memcpy because the word may lie at an odd address; the byte order is right only on
// the little-endian host asserted above.
inline uint16_t Get16(const uint8_t* P) {
  uint16_t v;
  std::memcpy(&v, P, 2);
  return v;
}
inline void Put16(uint8_t* P, uint16_t V) { std::memcpy(P, &V, 2); }

// P must point at HeaderSize bytes. Bytes 8 to 11, the picture's origin, are skipped.
TTargaHeader ParseHeader(const uint8_t* P) {
  TTargaHeader h;
  h.IdLength = P[0];
  h.ColorMapType = P[1];
  h.ImageType = P[2];
  h.ColorMapFirst = Get16(P + 3);
  h.ColorMapLength = Get16(P + 5);
  h.ColorMapEntrySize = P[7];
  h.Width = int16_t(Get16(P + 12));
  h.Height = int16_t(Get16(P + 14));
  h.PixelDepth = P[16];
  h.Descriptor = P[17];
  return h;
}

// 15-bit pixels fill two bytes like 16-bit ones, but their top bit does not count as alpha.
TImageFormat TrueColorFormat(uint8_t Depth) {
  switch (Depth) {
    case 15:
      return ifX1R5G5B5;
    case 16:
      return ifA1R5G5B5;
    case 24:
      return ifR8G8B8;
    case 32:
      return ifA8R8G8B8;
    default:
      return ifUnknown;
  }
}

// A run-length type is its raw type plus 8, so each pair shares a format. Colour-mapped types give
// ifIndex8 whatever the depth field says.
TImageFormat FormatForHeader(const TTargaHeader& H) {
  switch (H.ImageType) {
    case 1:
    case 9:
      return ifIndex8;
    case 2:
    case 10:
      return TrueColorFormat(H.PixelDepth);
    case 3:
    case 11:
      // Sixteen bits are gray and alpha.
      return H.PixelDepth == 16 ? ifA8Gray8 : ifGray8;
    // Type 0 also ends up here, where the depth alone decides and 8 bits are taken as gray.
    default:
      return H.PixelDepth == 8 ? ifGray8 : TrueColorFormat(H.PixelDepth);
  }
}

inline bool IsRle(uint8_t ImageType) { return ImageType >= 9 && ImageType <= 11; }

// Row R of the file's row order in the image: bottom-up files fill from the last row.
inline uint8_t* TargetRow(const TImageData& Image, int64_t R, bool BottomUp, size_t RowBytes) {
  // In a bottom-up picture of height 4, file row 0 lands in image row 3 and file row 3 in image
  // row 0.
  return Image.Bits + size_t(BottomUp ? Image.Height - 1 - R : R) * RowBytes;
}

// ---------------------------------------------------------------------------
// Decoding

// 0..31 onto 0..255, so that 31 is full intensity.
inline uint8_t Widen5(uint32_t V) { return uint8_t((V * 255 + 15) / 31); }

// Entry bits are rounded up to whole bytes: 256 entries of 15 bits take 256 * 2 = 512 bytes.
// LoadData steps over an unneeded map by the same figure.
inline size_t ColorMapBytes(const TTargaHeader& H) {
  return size_t(H.ColorMapLength) * ((size_t(H.ColorMapEntrySize) + 7) / 8);
}

// Reads the whole map, even entries beyond index 255, so that the input is left at the pixels. The
// buffer starts zeroed, so entries missing from a short input are decoded from zero bytes.
void ReadColorMap(const TIOFunctions& IO, TIOHandle Handle, const TTargaHeader& H, TImageData& Image) {
  std::vector<uint8_t> map(ColorMapBytes(H));
  IO.Read(Handle, map.data(), int64_t(map.size()));
  // Entry k of the map is palette index First + k.
  const size_t first = std::min<size_t>(H.ColorMapFirst, 256);
  // Keeps writes inside 256 palette entries: First 250 with Length 20 stores 6 entries, and First
  // 256 or more stores none.
  const size_t count = std::min<size_t>(H.ColorMapLength, 256 - first);
  TPixel32* pal = Image.Palette + first;
  const uint8_t* p = map.data();
  switch (H.ColorMapEntrySize) {
    case 24:
      for (size_t i = 0; i < count; ++i, p += 3) pal[i] = MakeColor32(255, p[2], p[1], p[0]);
      break;
    case 32:
      for (size_t i = 0; i < count; ++i, p += 4) pal[i] = MakeColor32(p[3], p[2], p[1], p[0]);
      break;
    case 15:
    case 16: {
      // The top bit is alpha only when the descriptor declares attribute bits.
      const bool alpha = H.ColorMapEntrySize == 16 && (H.Descriptor & AttributeBits) != 0;
      for (size_t i = 0; i < count; ++i, p += 2) {
        const uint16_t w = Get16(p);
        pal[i] = MakeColor32(!alpha || (w & 0x8000) ? 255 : 0, Widen5((w >> 10) & 31), Widen5((w >> 5) & 31),
                             Widen5(w & 31));
      }
      break;
    }
    default:
      break;
  }
}

// A short input is no error here: the rows read so far stay and LoadData goes on. Top-down files
// already match the image's row order and need one read; bottom-up files go row by row and stop at
// the first short one.
void ReadRawRows(const TIOFunctions& IO, TIOHandle Handle, TImageData& Image, bool BottomUp, size_t Bpp) {
  if (!BottomUp) {
    IO.Read(Handle, Image.Bits, Image.Size);
    return;
  }
  const size_t rowBytes = size_t(Image.Width) * Bpp;
  for (int64_t r = 0; r < Image.Height; ++r)
    if (IO.Read(Handle, TargetRow(Image, r, true, rowBytes), int64_t(rowBytes)) < int64_t(rowBytes)) return;
}

// Run-length decoder that writes each row straight into its final place.
// Data come in pieces; a packet cut by the end of a piece waits for the next.
template <size_t Bpp>
class TRleDecoder {
 public:
  TRleDecoder(TImageData& Image, bool BottomUp)
      : FImage(Image), FBottomUp(BottomUp), FRowBytes(size_t(Image.Width) * Bpp),
        FRemaining(int64_t(Image.Width) * Image.Height) {
    SetRow(0);
  }

  // Also true once Decode has met a literal packet cut by the end of the data, even though some
  // pixels were then never written.
  bool Done() const { return FRemaining == 0; }

  // Decodes whole packets of [Data, Data + Count) and returns the bytes they
  // took. Last: no more data follow, so a cut literal packet gives what it has.
  size_t Decode(const uint8_t* Data, size_t Count, bool Last) {
    const uint8_t* p = Data;
    const uint8_t* const end = Data + Count;
    while (FRemaining > 0 && p < end) {
      const uint8_t h = p[0];
      // The top bit tells runs from literals: 0x83 is one pixel repeated 4 times, 0x03 is followed
      // by 4 separate pixels.
      size_t n = (h & 0x7F) + 1;
      if (int64_t(n) > FRemaining) n = size_t(FRemaining);  // a packet passing the end is cut
      if (h & 0x80) {
        // A run without its whole pixel yields nothing, so even with Last set its bytes are
        // reported as unused.
        if (size_t(end - p) < 1 + Bpp) break;
        Fill(p + 1, n);
        p += 1 + Bpp;
      } else if (size_t(end - p) >= 1 + n * Bpp) {
        Copy(p + 1, n);
        p += 1 + n * Bpp;
      } else {
        if (!Last) break;
        // Only whole pixels are taken: with 3 bytes per pixel and 14 bytes after the header, 4
        // pixels are copied and 2 bytes stay unused.
        const size_t k = size_t(end - p - 1) / Bpp;
        Copy(p + 1, k);
        p += 1 + k * Bpp;
        FRemaining = 0;  // the data ended inside the packet
        break;
      }
    }
    return size_t(p - Data);
  }

 private:
  void SetRow(int64_t R) {
    FRowIndex = R;
    FDst = TargetRow(FImage, R, FBottomUp, FRowBytes);
    FRowEnd = FDst + FRowBytes;
  }

  // Called after a row is full; the last row keeps its end pointer.
  void NextRow() {
    if (FRowIndex + 1 < FImage.Height) SetRow(FRowIndex + 1);
  }

  // Count must not exceed the pixels left, which Decode ensures by cutting n. After the last row
  // FDst stays at FRowEnd, so with pixels still to place k would be 0 and the loop would never
  // end.
  void Fill(const uint8_t* Pixel, size_t Count) {
    FRemaining -= int64_t(Count);
    uint8_t px[4] = {};
    std::memcpy(px, Pixel, Bpp);
    while (Count > 0) {
      const size_t k = std::min(Count, size_t(FRowEnd - FDst) / Bpp);
      uint8_t* d = FDst;
      if constexpr (Bpp == 1) {
        std::memset(d, px[0], k);
      } else {
        for (size_t i = 0; i < k; ++i, d += Bpp) std::memcpy(d, px, Bpp);
      }
      FDst += k * Bpp;
      Count -= k;
      if (FDst == FRowEnd) NextRow();
    }
  }

  // Splits a packet at row ends, as packets may span rows: with 10 pixels per row and 7 written, a
  // packet of 5 puts 3 in this row and 2 in the next. The same limit on Count holds as in Fill.
  void Copy(const uint8_t* Src, size_t Count) {
    FRemaining -= int64_t(Count);
    while (Count > 0) {
      const size_t k = std::min(Count, size_t(FRowEnd - FDst) / Bpp);
      std::memcpy(FDst, Src, k * Bpp);
      Src += k * Bpp;
      FDst += k * Bpp;
      Count -= k;
      if (FDst == FRowEnd) NextRow();
    }
  }

  // Held by reference: the image must outlive the decoder and its Bits must stay in place, since
  // FDst and FRowEnd point into them.
  TImageData& FImage;
  bool FBottomUp;
  size_t FRowBytes;
  // Counted in pixels, not bytes, over the whole picture.
  int64_t FRemaining;
  int64_t FRowIndex = 0;
  uint8_t* FDst = nullptr;
  uint8_t* FRowEnd = nullptr;
};

// Reads at most Limit bytes in pieces and decodes them; the input is left
// right after the last packet used.
template <size_t Bpp>
void ReadRle(const TIOFunctions& IO, TIOHandle Handle, TImageData& Image, bool BottomUp, int64_t Limit) {
  constexpr size_t PieceSize = 256 * 1024;
  constexpr size_t MaxPacketBytes = 1 + MaxPacket * Bpp;
  // A cut packet kept from the last piece is shorter than MaxPacketBytes, so it and a full new
  // piece always fit together.
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[PieceSize + MaxPacketBytes]);
  TRleDecoder<Bpp> decoder(Image, BottomUp);
  size_t kept = 0;  // bytes of a cut packet at the start of the buffer
  while (!decoder.Done() && Limit > 0) {
    const int64_t want = std::min<int64_t>(int64_t(PieceSize), Limit);
    const int64_t got = std::max<int64_t>(0, IO.Read(Handle, buffer.get() + kept, want));
    Limit -= got;
    // A short read counts as the end of the data, as does a used-up Limit; Decode may then take
    // part of a cut literal packet.
    const bool last = got < want || Limit == 0;
    const size_t have = kept + size_t(got);
    const size_t used = decoder.Decode(buffer.get(), have, last);
    kept = have - used;
    if (last || decoder.Done()) break;
    // Moves the cut packet to the front so that the next read continues it; the two ranges can
    // overlap, hence memmove.
    std::memmove(buffer.get(), buffer.get() + used, kept);
  }
  // Whatever was read past the last packet may be the start of the trailer, which SkipTrailer has
  // to see from its first byte.
  if (kept > 0) IO.Seek(Handle, -int64_t(kept), soCurrent);
}

// Steps over the TGA 2.0 extension area and footer that may follow the pixels.
void SkipTrailer(const TIOFunctions& IO, TIOHandle Handle) {
  // Repeats until a pass finds neither part. Bytes that do not match are given back, so the input
  // ends right after the last part recognised, or where it was. At the end of the input both reads
  // return nothing and the loop stops.
  for (bool found = true; found;) {
    found = false;
    uint8_t size[2];
    int64_t n = IO.Read(Handle, size, 2);
    // The area begins with its own size, and the 495 includes these two bytes, so 493 more follow.
    if (n == 2 && Get16(size) == ExtensionAreaSize) {
      uint8_t rest[ExtensionAreaSize - 2];
      IO.Read(Handle, rest, sizeof(rest));
      found = true;
    } else if (n > 0) {
      IO.Seek(Handle, -n, soCurrent);
    }
    uint8_t footer[FooterSize];
    n = IO.Read(Handle, footer, FooterSize);
    if (n == FooterSize && std::memcmp(footer + 8, FooterSignature, 16) == 0) {
      found = true;
    } else if (n > 0) {
      IO.Seek(Handle, -n, soCurrent);
    }
  }
}

// Tells whether a 16-bit picture uses its alpha bit at all. Going block by block lets it stop
// early: 10000 pixels are checked as 4096, 4096 and 1808.
bool AnyTopBitSet(const TImageData& Image) {
  const size_t count = size_t(Image.Size) / 2;
  constexpr size_t Block = 4096;
  for (size_t i = 0; i < count; i += Block)
    if (Has16BitImageAlpha(std::min(Block, count - i), reinterpret_cast<const uint16_t*>(Image.Bits + 2 * i)))
      return true;
  return false;
}

// ---------------------------------------------------------------------------
// Encoding

// Packets of one row: literal runs up to the first pair of equal neighbours,
// runs of equal pixels; neither longer than 128 pixels.
void EncodeRow(const uint8_t* Row, size_t Width, size_t Bpp, std::vector<uint8_t>& Out) {
  auto same = [Row, Bpp](size_t A, size_t B) { return std::memcmp(Row + A * Bpp, Row + B * Bpp, Bpp) == 0; };
  // Pixels A A A B C give 0x82 A, a run of 3, then 0x01 B C, a literal of 2. Since each row is
  // coded by its own call, no packet crosses a row end.
  size_t x = 0;
  while (x < Width) {
    size_t diff = 0;
    while (x + diff < Width && diff < MaxPacket && !(x + diff + 1 < Width && same(x + diff, x + diff + 1))) ++diff;
    if (diff > 0) {
      Out.push_back(uint8_t(diff - 1));
      Out.insert(Out.end(), Row + x * Bpp, Row + (x + diff) * Bpp);
      x += diff;
      continue;
    }
    // Getting here means that pixels x and x + 1 are equal, so the run is at least 2 long.
    size_t run = 1;
    while (x + run < Width && run < MaxPacket && same(x, x + run)) ++run;
    Out.push_back(uint8_t((run - 1) | 0x80));
    Out.insert(Out.end(), Row + x * Bpp, Row + (x + 1) * Bpp);
    x += run;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// TTargaFileFormat

void TTargaFileFormat::Define() {
  Name = "Truevision Targa Image";
  Features = CanLoad | CanSave;
  AddMasks("*.tga");
  SupportedFormats.reset();
  // LoadData can also produce ifX1R5G5B5 and ifA8Gray8, which are not in this set;
  // ConvertToSupported maps them to ifA1R5G5B5 and ifA8R8G8B8.
  for (TImageFormat f : {ifIndex8, ifGray8, ifA1R5G5B5, ifR8G8B8, ifA8R8G8B8}) SupportedFormats.set(f);
  UseRLE = 0;
  RegisterOption(ImagingTargaRLE, &UseRLE);
}

// Judges by header fields that make sense together, as the start of the file holds no signature.
// The bytes read are given back, so the position is the same afterwards.
bool TTargaFileFormat::TestFormat(TIOHandle Handle) {
  if (!Handle) return false;
  TIOFunctions io = GetIO();
  uint8_t raw[HeaderSize];
  const int64_t n = io.Read(Handle, raw, HeaderSize);
  if (n > 0) io.Seek(Handle, -n, soCurrent);
  if (n < HeaderSize) return false;
  const TTargaHeader h = ParseHeader(raw);
  const bool type = h.ImageType <= 3 || (h.ImageType >= 9 && h.ImageType <= 11);
  const bool depth = h.PixelDepth == 1 || h.PixelDepth == 8 || h.PixelDepth == 15 || h.PixelDepth == 16 ||
                     h.PixelDepth == 24 || h.PixelDepth == 32;
  // Without a map (type 0) the map fields mean nothing, whatever they hold.
  const bool entry = h.ColorMapType == 0 || h.ColorMapEntrySize == 0 || h.ColorMapEntrySize == 15 || h.ColorMapEntrySize == 16 ||
                     h.ColorMapEntrySize == 24 || h.ColorMapEntrySize == 32;
  // A colour-mapped picture needs its map: without one, the header is not a
  // Targa header (icon files, for one, start like a map-less type 1).
  const bool map = h.ColorMapType == 1 || (h.ColorMapType == 0 && h.ImageType != 1 && h.ImageType != 9);
  return type && depth && entry && map;
}

bool TTargaFileFormat::LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool) {
  TIOFunctions io = GetIO();
  const int64_t inputSize = GetInputSize(io, Handle);
  uint8_t raw[HeaderSize];
  if (io.Read(Handle, raw, HeaderSize) != HeaderSize) return false;
  const TTargaHeader h = ParseHeader(raw);
  // IdLength is a single byte, so the id is at most 255 bytes and fits. It is read only to move
  // past it.
  uint8_t id[255];
  io.Read(Handle, id, h.IdLength);

  const TImageFormat format = FormatForHeader(h);
  const TFormatDescriptor* desc = FindDescriptor(format);
  if (!desc) return false;
  CheckNonEmptySize(h.Width, h.Height);
  if (h.Width <= 0 || h.Height <= 0) return false;
  const size_t bpp = size_t(desc->BytesPerPixel);
  // Computed in 64 bits, as 32767 x 32767 pixels of 4 bytes pass INT32_MAX.
  const int64_t imageBytes = int64_t(h.Width) * h.Height * int64_t(bpp);
  const int64_t available = std::max<int64_t>(0, inputSize - io.Tell(Handle));
  // Done before NewImage, so a tiny file cannot claim a huge allocation. For 1024 x 1024 at 24
  // bits, raw data need 3145728 / 16 = 196608 bytes, run-length data 8192 packets of 4 bytes =
  // 32768. Available still includes the colour map at this point.
  if (imageBytes > TrustedRasterBytes) {
    const int64_t needed = IsRle(h.ImageType) ? (int64_t(h.Width) * h.Height / MaxPacket) * int64_t(1 + bpp)
                                              : imageBytes / MinPresentFraction;
    if (available < needed) return false;
  }

  Images.resize(1);
  InitImage(Images[0]);
  TImageData& image = Images[0];
  if (!NewImage(h.Width, h.Height, format, image)) return false;

  if (h.ColorMapType == 1) {
    if (h.ImageType == 1 || h.ImageType == 9)
      ReadColorMap(io, Handle, h, image);
    else  // true-colour and gray files may carry a map too; their pixels follow it
      io.Seek(Handle, int64_t(ColorMapBytes(h)), soCurrent);
  }

  // A descriptor with bit 0x20 set is at least 32 and so read as top-down, which covers the 32, 33
  // and 40 that SaveData writes; 0 and 8 mean bottom-up.
  const bool bottomUp = h.Descriptor < 31;
  if (h.ImageType <= 3) {
    ReadRawRows(io, Handle, image, bottomUp, bpp);
  } else if (IsRle(h.ImageType)) {
    // Bounds the reading by picture size as well as by input. The extra byte matters for tiny
    // pictures: one 8-bit pixel gives 1 + 0 + 1 = 2, just a header and its pixel.
    const int64_t limit = std::min<int64_t>(imageBytes + imageBytes / 2 + 1, available);
    switch (bpp) {
      case 1:
        ReadRle<1>(io, Handle, image, bottomUp, limit);
        break;
      case 2:
        ReadRle<2>(io, Handle, image, bottomUp, limit);
        break;
      case 3:
        ReadRle<3>(io, Handle, image, bottomUp, limit);
        break;
      default:
        ReadRle<4>(io, Handle, image, bottomUp, limit);
        break;
    }
  }

  // With no alpha bit set anywhere, the picture would come out fully transparent. Only the format
  // label changes, as both formats keep the colour bits in the same places.
  if (image.Format == ifA1R5G5B5 && !AnyTopBitSet(image)) image.Format = ifX1R5G5B5;
  SkipTrailer(io, Handle);
  if (h.Descriptor & RightToLeft) MirrorImage(image);
  return true;
}

bool TTargaFileFormat::SaveData(TIOHandle Handle, const TDynImageDataArray& Images, int32_t Index) {
  TCompatibleImage compatible;
  if (!MakeCompatible(Images[size_t(Index)], compatible)) return false;
  TImageData& image = compatible.Image;

  const TFormatDescriptor* desc = FindDescriptor(image.Format);
  const TIOFunctions io = GetIO();
  const bool colorMap = desc->PaletteEntries > 0;
  uint8_t header[HeaderSize] = {};
  header[1] = colorMap ? 1 : 0;
  // Adding 8 turns a raw type into its run-length twin: gray is 3 raw and 11 coded.
  header[2] = uint8_t((desc->IsIndexed ? 1 : desc->HasGrayChannel ? 3 : 2) + (UseRLE != 0 ? 8 : 0));
  Put16(header + 5, uint16_t(desc->PaletteEntries));
  // Palette entries are written as 24 bits, blue first, so their alpha is not saved.
  header[7] = colorMap ? 24 : 0;
  Put16(header + 12, uint16_t(image.Width));
  Put16(header + 14, uint16_t(image.Height));
  header[16] = uint8_t(8 * desc->BytesPerPixel);
  // 32 marks the rows as top-down, the order of Image.Bits; the low bits add the alpha depth, 32 +
  // 8 = 40 or 32 + 1 = 33.
  header[17] = image.Format == ifA8R8G8B8 ? 40 : image.Format == ifA1R5G5B5 ? 33 : 32;
  if (io.Write(Handle, header, HeaderSize) != HeaderSize) return false;

  if (colorMap) {
    std::vector<uint8_t> map;
    map.reserve(size_t(desc->PaletteEntries) * 3);
    for (int32_t i = 0; i < desc->PaletteEntries; ++i)
      map.insert(map.end(), {image.Palette[i].B, image.Palette[i].G, image.Palette[i].R});
    if (io.Write(Handle, map.data(), int64_t(map.size())) != int64_t(map.size())) return false;
  }

  if (UseRLE == 0) return io.Write(Handle, image.Bits, image.Size) == image.Size;

  const size_t bpp = size_t(desc->BytesPerPixel);
  const size_t rowBytes = size_t(image.Width) * bpp;
  std::vector<uint8_t> packets;
  // Room for rows made of literals alone: the pixels, a header per 128 of them and one more per
  // row. Rows that mix short runs and literals can need more, and the vector then grows.
  packets.reserve(size_t(image.Size) + size_t(image.Size) / (MaxPacket * bpp) + size_t(image.Height) + 16);
  for (int32_t y = 0; y < image.Height; ++y)
    EncodeRow(image.Bits + size_t(y) * rowBytes, size_t(image.Width), bpp, packets);
  return io.Write(Handle, packets.data(), int64_t(packets.size())) == int64_t(packets.size());
}

void TTargaFileFormat::ConvertToSupported(TImageData& Image, const TFormatDescriptor& Info) {
  // The order of the tests matters. Gray with alpha has no supported gray format and becomes
  // ifA8R8G8B8, and alpha is tested before the packed layout so that it gets 8 bits, not the
  // single one of ifA1R5G5B5.
  TImageFormat target;
  if (Info.HasGrayChannel)
    target = Info.HasAlphaChannel ? ifA8R8G8B8 : ifGray8;
  else if (Info.IsIndexed)
    target = ifIndex8;
  else if (Info.HasAlphaChannel)
    target = ifA8R8G8B8;
  else if (Info.UsePackedLayout)
    target = ifA1R5G5B5;
  else
    target = ifR8G8B8;
  ConvertToFormat(Image, target);
}
