/*
 * Decodes three multi-picture archive formats into 8-bit indexed images. The BSI and TEXTURE
 * loaders read the whole input into memory, view it through TBytes, append zeroed pictures through
 * the base class and let the row and frame decoders fill them, so pixels the data does not reach
 * stay index 0. The SKY loader has a fixed layout and seeks to each palette and picture instead.
 * Content tests put the handle back where it was, so a load can follow from the same position. A
 * load returns false when the base class refuses another picture because of the pixel budget.
 */
#include "engine/formats/elder_archive.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/errors.h"

namespace {

// Little-endian fields of an in-memory input; bytes past its end read as 0,
// as a short read into a cleared record would leave them.
struct TBytes {
  // A view only: the vector or array behind it must outlive every TBytes made from it.
  const uint8_t* Data;
  int64_t Size;

  // The wider readers are built from this one, so its bounds check covers them byte by byte. With
  // Size 5, U16(4) returns the last byte as its low half and 0 as its high half.
  uint8_t U8(int64_t Pos) const { return Pos >= 0 && Pos < Size ? Data[Pos] : 0; }
  uint16_t U16(int64_t Pos) const { return uint16_t(U8(Pos) | (U8(Pos + 1) << 8)); }
  int16_t S16(int64_t Pos) const { return int16_t(U16(Pos)); }
  uint32_t U32(int64_t Pos) const { return uint32_t(U16(Pos)) | (uint32_t(U16(Pos + 2)) << 16); }
  int32_t S32(int64_t Pos) const { return int32_t(U32(Pos)); }
  uint32_t U32BE(int64_t Pos) const {
    return (uint32_t(U8(Pos)) << 24) | (uint32_t(U8(Pos + 1)) << 16) | (uint32_t(U8(Pos + 2)) << 8) | U8(Pos + 3);
  }
  // Copies up to Count bytes from Pos; the rest of Dst is left alone.
  void Copy(int64_t Pos, int64_t Count, uint8_t* Dst) const {
    // A negative Pos copies nothing at all, not even the part of the range that would fall inside
    // the input.
    if (Pos < 0 || Pos >= Size || Count <= 0) return;
    std::memcpy(Dst, Data + Pos, size_t(std::min(Count, Size - Pos)));
  }
};

// Seeks back by the number of bytes actually read, so a short read also leaves the position
// unchanged. True only when all Count bytes were there.
bool Peek(TIOHandle Handle, void* Buffer, int64_t Count) {
  TIOFunctions io = GetIO();
  int64_t got = io.Read(Handle, Buffer, Count);
  if (got > 0) io.Seek(Handle, -got, soCurrent);
  return got == Count;
}

// ---------------------------------------------------------------------------
// BSI

constexpr int64_t BsiRecordHeaderSize = 13;
constexpr int64_t BsiChunkHeaderSize = 8;
constexpr int64_t BsiHeaderSize = 26;

struct TBsiHeader {
  int16_t Width = 0;
  int16_t Height = 0;
  uint16_t FrameCount = 0;
  uint16_t Compression = 0;
};

// The chunk is copied into a zeroed buffer first, so a short one never picks up fields from the
// chunk after it. A 10-byte BHDR, for example, yields a width and height but FrameCount 0, and
// then no picture is appended.
TBsiHeader ParseBsiHeader(const TBytes& In, int64_t Pos, int64_t Length) {
  uint8_t raw[BsiHeaderSize] = {};
  In.Copy(Pos, std::min(Length, BsiHeaderSize), raw);
  TBytes h{raw, BsiHeaderSize};
  return {h.S16(4), h.S16(6), h.U16(14), h.U16(24)};
}

// Control byte c: n = c & 0x7F; c >= 0x80 repeats the next byte n times,
// otherwise the next n bytes are literal. Runs past the row are cut.
void DecodeBsiRow(const TBytes& Body, int64_t Pos, uint8_t* Row, int32_t Width) {
  // Example for Width 5: 83 07 02 01 09 (hex) gives three pixels of 7, then the literals 1 and 9.
  // A control byte with n = 0 writes nothing but still moves Pos, so the loop ends with the data.
  int32_t x = 0;
  while (x < Width && Pos < Body.Size) {
    uint8_t c = Body.Data[Pos++];
    int32_t n = c & 0x7F;
    if (c >= 0x80) {
      if (Pos >= Body.Size) break;
      std::memset(Row + x, Body.Data[Pos++], size_t(std::min(n, Width - x)));
    } else {
      Body.Copy(Pos, std::min(n, Width - x), Row + x);
      Pos += n;
    }
    x += n;
  }
}

// ---------------------------------------------------------------------------
// TEXTURE

constexpr int64_t TextureHeaderSize = 26;
constexpr int64_t TextureEntrySize = 20;
constexpr int64_t TextureSwatchFileSize = 2586;
constexpr int64_t TextureRawStride = 256;
constexpr uint16_t TextureRowCoded = 0x8000;

// Zero has to be accepted before the strchr call, which would otherwise match it against the
// string's terminator.
bool IsTextureNameChar(uint8_t c) {
  if (c == 0 || c == 9 || c == ' ') return true;
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  return std::strchr("\"'()+,-./\\_", c) != nullptr;
}

// One row: a 16-bit length, then 16-bit codes: c > 0 copies c bytes, else
// the next byte is repeated -c times. Ends with the input at the latest.
void DecodeTextureRow(const TBytes& In, int64_t Pos, uint8_t* Row, int32_t Width) {
  int32_t length = In.S16(Pos);
  Pos += 2;
  int32_t x = 0;
  // The loop runs to the coded length, not to Width; the two may differ. A code of 0 repeats its
  // byte zero times, yet consumes three bytes, so it cannot stall the loop.
  while (x < length && Pos + 2 <= In.Size) {
    int32_t c = In.S16(Pos);
    Pos += 2;
    if (c > 0) {
      // Only the copy is cut to the row; Pos and x move by the full count. With Width 16, a code
      // of 20 stores 16 pixels and still steps over 20 source bytes.
      if (x < Width) In.Copy(Pos, std::min(c, Width - x), Row + x);
      Pos += c;
      x += c;
    } else {
      if (Pos >= In.Size) break;
      uint8_t v = In.Data[Pos++];
      if (x < Width) std::memset(Row + x, v, size_t(std::min(-c, Width - x)));
      x += -c;
    }
  }
}

// Rows of (skip s, count n, n literals) pairs; the picture keeps what fits.
void DecodeTextureFrame(const TBytes& In, int64_t Pos, TImageData& Image) {
  int32_t fw = In.U16(Pos), fh = In.U16(Pos + 2);
  Pos += 4;
  for (int32_t y = 0; y < fh; ++y) {
    // Rows below the picture are still parsed with a null row, because rows have no offsets of
    // their own and the next one starts where this one ends.
    uint8_t* row = y < Image.Height ? Image.Bits + int64_t(y) * Image.Width : nullptr;
    int32_t x = 0;
    while (x < fw) {
      if (Pos + 2 > In.Size) return;
      // For fw = 8 the pairs (2,3) and (1,2) fill pixels 2-4 and 6-7 and end the row at x = 8.
      // Skipped pixels keep the index 0 of the zeroed picture.
      x += In.Data[Pos];
      int32_t n = In.Data[Pos + 1];
      Pos += 2;
      if (row && x < Image.Width) In.Copy(Pos, std::min(n, Image.Width - x), row + x);
      Pos += n;
      x += n;
    }
  }
}

// ---------------------------------------------------------------------------
// SKY

constexpr int64_t SkyPaletteRecordSize = 776;
constexpr int64_t SkyPaletteCount = 32;
constexpr int64_t SkyPixelsStart = 549120;
constexpr int32_t SkyWidth = 512;
constexpr int32_t SkyHeight = 220;
constexpr int32_t SkyPictureCount = 64;
constexpr uint8_t SkyMagic[6] = {0x08, 0x03, 0x00, 0x00, 0x23, 0xB1};

}  // namespace

// ---------------------------------------------------------------------------
// BSI

void TBSIFileFormat::Define() {
  TElderFileFormat::Define();
  Name = "Bethesda Image";
  AddMasks("*.bsi,texbsi.*");
  Features = CanLoad | IsMultiImage;
  // Follows the base Define so that this palette is the one left in FPalette, which LoadData falls
  // back on when the input has neither HICL nor CMAP.
  SetRawPalette(ElderBsiPalette);
}

// An archive puts a 13-byte record header before the first chunk, so the tag is looked for at
// offset 13; a lone image has IFHD at offset 0. The position is restored whether or not the seek
// and read succeed.
bool TBSIFileFormat::IsArchive(TIOHandle Handle) {
  if (!Handle) return false;
  TIOFunctions io = GetIO();
  int64_t here = io.Tell(Handle);
  char tag[4];
  bool ok = io.Seek(Handle, BsiRecordHeaderSize, soCurrent) >= 0 && io.Read(Handle, tag, 4) == 4;
  io.Seek(Handle, here, soBeginning);
  return ok && (std::memcmp(tag, "IFHD", 4) == 0 || std::memcmp(tag, "BSIF", 4) == 0);
}

bool TBSIFileFormat::TestFormat(TIOHandle Handle) {
  if (IsArchive(Handle)) return true;
  char tag[4];
  return Handle && Peek(Handle, tag, 4) && std::memcmp(tag, "IFHD", 4) == 0;
}

bool TBSIFileFormat::LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool) {
  FreeImagesInArray(Images);
  // Must come before ReadRest, which moves the handle to the end of the input.
  bool archive = IsArchive(Handle);
  std::vector<uint8_t> data = ReadRest(Handle);
  TBytes in{data.data(), int64_t(data.size())};
  // Lives outside the record loop, so a record without a BHDR chunk uses the values of the record
  // before it.
  TBsiHeader header;
  int64_t pos = 0;
  for (;;) {
    if (archive) {
      // A zero in the four bytes at offset 9 of the record header ends the archive. The value is
      // not used to find the next record; that one starts where chunk parsing stopped.
      if (pos + BsiRecordHeaderSize > in.Size || in.U32(pos + 9) == 0) break;
      pos += BsiRecordHeaderSize;
    }
    // Description chunks; the first one only names the description.
    bool hasCmap = false, hasHicl = false, hasData = false;
    uint8_t cmap[768] = {};
    int64_t hiclPos = 0, hiclLen = 0, dataPos = 0, dataLen = 0;
    if (pos + BsiChunkHeaderSize <= in.Size) pos = std::min(pos + BsiChunkHeaderSize + in.U32BE(pos + 4), in.Size);
    else pos = in.Size;
    while (pos + BsiChunkHeaderSize <= in.Size) {
      char name[5] = {};
      std::memcpy(name, in.Data + pos, 4);
      int64_t length = in.U32BE(pos + 4);
      pos += BsiChunkHeaderSize;
      // END is left right after its 8-byte header and its length is ignored, so in an archive the
      // next record header is expected at this position.
      if (std::memcmp(name, "END ", 4) == 0) break;
      bool known = std::memcmp(name, "BHDR", 4) == 0 || std::memcmp(name, "CMAP", 4) == 0 ||
                   std::memcmp(name, "HICL", 4) == 0 || std::memcmp(name, "HTBL", 4) == 0 ||
                   std::memcmp(name, "DATA", 4) == 0;
      // A chunk this loader knows must lie wholly inside the input, or the load raises an error.
      // An unknown chunk that runs too far is merely skipped to the end of the input.
      if (known && pos + length > in.Size) throw EImagingError(FormatStr("Error when reading %s chunk data.", name));
      if (std::memcmp(name, "BHDR", 4) == 0) {
        header = ParseBsiHeader(in, pos, length);
      } else if (std::memcmp(name, "CMAP", 4) == 0) {
        hasCmap = true;
        in.Copy(pos, std::min<int64_t>(length, sizeof(cmap)), cmap);
      } else if (std::memcmp(name, "HICL", 4) == 0) {
        hasHicl = true;
        hiclPos = pos;
        hiclLen = length;
      } else if (std::memcmp(name, "DATA", 4) == 0) {
        // The pixel data stay those of "DATA" whatever chunk follows.
        hasData = true;
        dataPos = pos;
        dataLen = length;
      }
      pos = std::min(pos + length, in.Size);
    }

    TPixel32 palette[256] = {};
    if (hasHicl) {
      // The view is limited to the chunk, so colours beyond a short HICL read as 0 and not as
      // bytes of the next chunk.
      TBytes hicl{in.Data + hiclPos, hiclLen};
      for (int i = 0; i < 128; ++i) {
        uint16_t v = hicl.U16(2 * i);
        // Word i sets entry 2i, and odd entries stay zeroed. Each 5-bit channel is scaled to
        // 0-255: a red field of 16 becomes 16 * 255 / 31 = 131.
        palette[2 * i].A = 255;
        palette[2 * i].R = uint8_t(((v >> 11) & 31) * 255 / 31);
        palette[2 * i].G = uint8_t(((v >> 6) & 31) * 255 / 31);
        palette[2 * i].B = uint8_t(((v >> 1) & 31) * 255 / 31);
      }
    } else if (hasCmap) {
      ExpandRawPalette(cmap, palette);
    } else {
      std::memcpy(palette, FPalette, sizeof(palette));
    }

    TBytes body{hasData ? in.Data + dataPos : nullptr, hasData ? dataLen : 0};
    int32_t w = header.Width, h = header.Height;
    int32_t frames = header.FrameCount;
    // Each frame of an animation has its row table in the data.
    if (frames > 1) frames = int32_t(std::min<int64_t>(frames, body.Size / (int64_t(std::max(h, 1)) * 4)));
    for (int32_t f = 0; f < frames; ++f) {
      int32_t idx = AppendIndexedImage(Images, w, h);
      if (idx < 0) return false;
      TImageData& img = Images[size_t(idx)];
      // A size that is not positive leaves a record without pixels; it stays in the array for the
      // framework's check to reject.
      if (!img.Bits) continue;
      std::memcpy(img.Palette, palette, sizeof(palette));
      // Tests the count from the header, not the limited one: an animation cut down to one frame
      // still has a row table and must not be copied as plain pixels.
      if (header.FrameCount == 1) {
        body.Copy(0, img.Size, img.Bits);
        break;
      }
      for (int32_t y = 0; y < h; ++y) {
        // The tables of all frames stand one after another at the start of the data, and row
        // offsets count from the start of the data too. Frame 2, row 3 at height 10 has its entry
        // at (20 + 3) * 4 = 92.
        int64_t entryPos = (int64_t(f) * h + y) * 4;
        if (entryPos + 4 > body.Size) break;
        uint32_t entry = body.U32(entryPos);
        uint8_t* row = img.Bits + int64_t(y) * w;
        int64_t offset;
        bool coded = false;
        if (!hasHicl)
          offset = entry;
        else if (header.Compression == 0)
          offset = entry & 0xFFFF;
        else {
          // The top bit marks a run-length row and the low 24 bits hold its offset: 0x80000120 is
          // a coded row at 0x120.
          offset = entry & 0xFFFFFF;
          coded = (entry & 0x80000000u) != 0;
        }
        if (coded)
          DecodeBsiRow(body, offset, row, w);
        else
          body.Copy(offset, w, row);
      }
    }
    if (!archive) break;
  }
  return true;
}

// ---------------------------------------------------------------------------
// TEXTURE

void TTextureFileFormat::Define() {
  TElderFileFormat::Define();
  Name = "Daggerfall Texture";
  AddMasks("*.dagtexture,texture.*");
  Features = CanLoad | IsMultiImage;
  // A 16-bit run code repeats one byte up to 32768 times from 3 bytes.
  FMaxPixelsPerByte = 10923;
}

// Drops control characters anywhere and spaces at the front, but keeps inner and trailing spaces.
// The cast to unsigned keeps bytes from 128 up, which a signed char would compare as below 32.
std::string TTextureFileFormat::TrimName(const char* Name24) {
  std::string out;
  for (int i = 0; i < 24 && Name24[i] != 0; ++i) {
    char c = Name24[i];
    if (uint8_t(c) < 32) continue;
    if (c == ' ' && out.empty()) continue;
    out += c;
  }
  return out;
}

bool TTextureFileFormat::TestFormat(TIOHandle Handle) {
  uint8_t raw[TextureHeaderSize];
  if (!Handle || !Peek(Handle, raw, TextureHeaderSize)) return false;
  int32_t count = raw[0] | (raw[1] << 8);
  if (count < 1 || count > 2048) return false;
  return std::all_of(raw + 2, raw + TextureHeaderSize, IsTextureNameChar);
}

bool TTextureFileFormat::LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool) {
  FreeImagesInArray(Images);
  std::vector<uint8_t> data = ReadRest(Handle);
  TBytes in{data.data(), int64_t(data.size())};
  char name[24] = {};
  in.Copy(2, 24, reinterpret_cast<uint8_t*>(name));
  FTextureName = TrimName(name);
  Metadata->SetMetaItem("DagTexture.Name", FTextureName, 0);
  int32_t count = in.U16(0);

  // This exact size selects pictures made without pixel data: each is 16 x 16 = 256 bytes of one
  // index. Record 5 is filled with 5, or with 133 when the name contains a capital B.
  if (in.Size == TextureSwatchFileSize) {
    int32_t base = FTextureName.find('B') != std::string::npos ? 128 : 0;
    for (int32_t i = 0; i < count; ++i) {
      int32_t idx = AppendIndexedImage(Images, 16, 16);
      if (idx < 0) return false;
      std::memset(Images[size_t(idx)].Bits, (i + base) & 255, 256);
    }
    return true;
  }
  // These sizes equal the 26-byte header plus 1, 5 or 12 entries of 20 bytes. The name has already
  // been stored in the metadata when the load fails here.
  if (in.Size == 46 || in.Size == 126 || in.Size == 266) return false;

  for (int32_t r = 0; r < count; ++r) {
    // rec counts from the start of the input, while the data offset read below counts from rec.
    // When rec lies past the end, all fields read as 0, the frame count included, and the record
    // adds no picture.
    int64_t rec = in.S32(TextureHeaderSize + int64_t(r) * TextureEntrySize + 2);
    int32_t w = in.U16(rec + 4), h = in.U16(rec + 6);
    uint16_t compression = in.U16(rec + 8);
    int64_t dataPos = rec + in.U32(rec + 14);
    int32_t frames = in.U16(rec + 20);
    const bool still = frames == 1;
    // 0x1108 means coded rows only for a single frame; with several frames it takes the
    // frame-offset branch at the end.
    bool rowCoded = compression == 0x108 || (still && compression == 0x1108);
    // Frames beyond the row tables or frame offsets the data holds do not exist.
    if (!still) {
      // Row-coded frames need 4 bytes per row, the others one 4-byte offset per frame. At height
      // 24 a row-coded frame therefore takes 96 bytes of table.
      const int64_t perFrame = rowCoded ? int64_t(std::max(h, 1)) * 4 : 4;
      frames = int32_t(std::min<int64_t>(frames, std::max<int64_t>(in.Size - dataPos, 0) / perFrame));
    }

    if (still && !rowCoded) {
      int32_t idx = AppendIndexedImage(Images, w, h);
      if (idx < 0) return false;
      TImageData& img = Images[size_t(idx)];
      if (!img.Bits) continue;
      // Source rows lie 256 bytes apart whatever the width, while the picture is packed: row 3 of
      // a 64-pixel picture comes from dataPos + 768 and goes to byte 192.
      for (int32_t y = 0; y < h; ++y) in.Copy(dataPos + int64_t(y) * TextureRawStride, w, img.Bits + int64_t(y) * w);
    } else if (rowCoded) {
      for (int32_t f = 0; f < frames; ++f) {
        int32_t idx = AppendIndexedImage(Images, w, h);
        if (idx < 0) return false;
        TImageData& img = Images[size_t(idx)];
        if (!img.Bits) continue;
        int64_t table = dataPos + int64_t(f) * h * 4;
        for (int32_t y = 0; y < h; ++y) {
          // Each table entry is a 16-bit offset followed by a 16-bit row kind. The offset counts
          // from rec, not from dataPos, unlike the frame offsets in the branch below.
          int64_t rowPos = rec + in.U16(table + 4 * y);
          uint8_t* row = img.Bits + int64_t(y) * w;
          if (in.U16(table + 4 * y + 2) == TextureRowCoded)
            DecodeTextureRow(in, rowPos, row, w);
          else
            in.Copy(rowPos, w, row);
        }
      }
    } else {
      for (int32_t f = 0; f < frames; ++f) {
        int32_t idx = AppendIndexedImage(Images, w, h);
        if (idx < 0) return false;
        if (!Images[size_t(idx)].Bits) continue;
        DecodeTextureFrame(in, dataPos + in.S32(dataPos + 4 * int64_t(f)), Images[size_t(idx)]);
      }
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// SKY

void TSKYFileFormat::Define() {
  TElderFileFormat::Define();
  Name = "Daggerfall Sky Images";
  AddMasks("*.dagsky,sky??.dat");
  Features = CanLoad | IsMultiImage;
}

bool TSKYFileFormat::TestFormat(TIOHandle Handle) {
  uint8_t magic[6];
  return Handle && Peek(Handle, magic, 6) && std::memcmp(magic, SkyMagic, 6) == 0;
}

bool TSKYFileFormat::LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool) {
  FreeImagesInArray(Images);
  TIOFunctions io = GetIO();
  int64_t start = io.Tell(Handle);
  int64_t size = GetInputSize(io, Handle);
  // Reads Count bytes at Offset from the start, as far as the input goes.
  auto readAt = [&](int64_t Offset, void* Buffer, int64_t Count) -> int64_t {
    if (start + Offset >= size || io.Seek(Handle, start + Offset, soBeginning) != start + Offset) return 0;
    // A failed read counts as 0 bytes, so callers can use the result as a length.
    return std::max<int64_t>(io.Read(Handle, Buffer, Count), 0);
  };
  Images.resize(SkyPictureCount);
  // All records are initialised before the first allocation, so a failing NewImage does not leave
  // later ones unset.
  for (TImageData& img : Images) InitImage(img);
  for (int32_t i = 0; i < SkyPictureCount; ++i) {
    TImageData& img = Images[size_t(i)];
    if (!NewImage(SkyWidth, SkyHeight, ifIndex8, img)) return false;
    uint8_t raw[768];
    // The 64 pictures share 32 palettes, so picture 40 uses palette 8, at 8 * 776 + 8 = 6216. The
    // 8 steps over the start of the record, leaving 768 colour bytes.
    int64_t got = readAt((i % SkyPaletteCount) * SkyPaletteRecordSize + 8, raw, sizeof(raw));
    // Sky palettes are opaque throughout; entries the file lacks stay 0.
    for (int64_t e = 0; e < got / 3; ++e) {
      img.Palette[e].R = raw[3 * e];
      img.Palette[e].G = raw[3 * e + 1];
      img.Palette[e].B = raw[3 * e + 2];
      img.Palette[e].A = 255;
    }
    // Pictures follow each other without gaps, 512 * 220 = 112640 bytes each, so picture 1 starts
    // at 661760. The count read is ignored: an input that ends early still loads with all 64
    // pictures.
    readAt(SkyPixelsStart + int64_t(i) * img.Size, img.Bits, img.Size);
  }
  return true;
}
