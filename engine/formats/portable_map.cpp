/*
 * Loads and saves the portable map family, from 1-bit bitmaps to float maps, through small format
 * classes that differ mainly in magic characters and pixel formats. On load, ParseHeader pulls
 * tokens through TTokenReader, FormatForHeader picks the memory format, and LoadData parses text
 * samples or hands buffered bytes back and reads the raster straight from the handle. Integer
 * colour pixels sit in memory little-endian with blue first, while binary files hold them
 * big-endian with red first, so loading and saving share the swap helpers. SaveMap writes whole
 * pictures; SavePortableMapRows writes PPM and PGM in bands from a row source.
 */
#include "engine/formats/portable_map.h"

#include "engine/row_source.h"
#include "engine/formats/gray_float.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <strings.h>

#include "engine/conversion.h"
#include "engine/errors.h"
#include "engine/load_limits.h"
#include "engine/stream_resample.h"

// Samples are moved in host order and swapped only where the file is big-endian, and float maps
// are saved with a scale of -1. All of that holds only on a little-endian host.
static_assert(std::endian::native == std::endian::little, "raster fix-ups assume a little-endian host");

namespace {

// ---------------------------------------------------------------------------
// Constants and header

enum TTupleType : int32_t {
  ttInvalid = 0,
  ttBlackAndWhite = 1,
  ttGrayScale = 2,
  ttRGB = 3,
  ttBlackAndWhiteAlpha = 4,
  ttGrayScaleAlpha = 5,
  ttRGBAlpha = 6,
  ttGrayScaleFP = 7,
  ttRGBFP = 8,
};

// Indexed by TTupleType, so both lists must keep the same order and length. ParseHeader stores the
// matching index as the tuple type, and SaveMap writes the name found at that index.
constexpr const char* TupleTypeNames[] = {"INVALID",         "BLACKANDWHITE", "GRAYSCALE",
                                          "RGB",             "BLACKANDWHITE_ALPHA",
                                          "GRAYSCALE_ALPHA", "RGB_ALPHA",     "GRAYSCALEFP",
                                          "RGBFP"};

// ParseHeader clears this with memset, so it must stay free of members with constructors. Cleared
// fields carry meaning: TupleType 0 is ttInvalid, and MaxVal stays 0 for float maps.
struct TPortableMapHeader {
  int32_t Width;
  int32_t Height;
  char Magic;  // second character of the magic number
  int32_t MaxVal;
  int32_t BitCount;  // bits per sample: 1, 8, 16, 32 or 96
  // Samples per pixel. For PAM it comes from the file and must agree with TupleType; for the other
  // kinds ParseHeader sets it.
  int32_t Depth;
  int32_t TupleType;
  bool Binary;
  // Set for all binary integer maps but acted on only when samples are 16 bits wide. For float
  // maps it follows the sign of the scale.
  bool SwapBytes;
};

constexpr int64_t ReadBufferSize = 16384;
// Header tokens are short; a longer run of non-blanks is kept only this far.
constexpr size_t MaxTokenLength = 256;

inline bool IsBlank(int c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// ---------------------------------------------------------------------------
// Token reader over a 16 KiB window of the input

class TTokenReader {
 public:
  // The handle's position runs ahead of the reader by whatever is buffered, so code that reads
  // from the handle directly must call GiveBack first.
  TTokenReader(const TIOFunctions& IO, TIOHandle Handle)
      : FIO(IO), FHandle(Handle), FBuf(std::make_unique<uint8_t[]>(size_t(ReadBufferSize))) {}

  // The buffer holds unsigned bytes, so a data byte of 0xFF comes back as 255 and cannot be
  // mistaken for the -1 that marks the end.
  int Peek() {
    if (FPos >= FLen && !Fill()) return -1;
    return FBuf[FPos];
  }
  // The byte Offset places ahead, or -1 past the end of the input.
  int PeekAt(int64_t Offset) {
    if (FPos + Offset >= FLen) {
      // Keep the unread bytes and append more behind them.
      int64_t keep = FLen - FPos;
      // The unread tail and its new place can overlap, hence memmove. With Offset 1 and a single
      // byte left, that byte moves to the front and up to 16383 more are read behind it.
      std::memmove(FBuf.get(), FBuf.get() + FPos, size_t(keep));
      FPos = 0;
      FLen = keep;
      int64_t n = FIO.Read(FHandle, FBuf.get() + keep, ReadBufferSize - keep);
      if (n > 0) FLen += n;
      if (Offset >= FLen) return -1;
    }
    return FBuf[FPos + Offset];
  }
  int Next() {
    int c = Peek();
    if (c >= 0) ++FPos;
    return c;
  }

  // Skips blanks and comments, then reads up to the next blank, which is
  // consumed too and remembered in Terminator (-1 at the end of the input).
  const std::string& ReadToken() {
    FToken.clear();
    FTooLong = false;
    int c = Next();
    // A # starts a comment only where a token could begin; inside a token it is kept as an
    // ordinary character. The comment runs to the LF, and the Next after it steps onto the
    // following line.
    while (c >= 0 && (IsBlank(c) || c == '#')) {
      if (c == '#')
        while (c >= 0 && c != '\n') c = Next();
      c = Next();
    }
    while (c >= 0 && !IsBlank(c)) {
      // Storing stops at the limit but reading goes on to the blank, so the position stays right
      // while input without blanks cannot grow the string without bound.
      if (FToken.size() < MaxTokenLength)
        FToken += char(c);
      else
        FTooLong = true;
      c = Next();
    }
    Terminator = c;
    return FToken;
  }

  int32_t ReadInt() {
    ReadToken();
    const char* b = FToken.data();
    const char* e = b + FToken.size();
    // from_chars takes a minus but no plus, so a plus is stepped over here. "+7" gives 7, while
    // "+" alone and "+-7" keep their plus and fail below.
    if (b != e && *b == '+' && e - b > 1 && b[1] != '-') ++b;
    int32_t v = 0;
    auto r = std::from_chars(b, e, v, 10);
    // The whole token must be used up: "12x" stops early at the x, 3000000000 does not fit
    // int32_t, and an empty token means the input ended. FTooLong is needed as well, because the
    // kept part of a very long run of zeros would parse.
    if (FTooLong || b == e || r.ec != std::errc() || r.ptr != e)
      throw EImagingError("\"" + FToken + "\" is an invalid integer");
    return v;
  }

  // One digit 0 or 1 of a plain bitmap, where digits need no blanks between them.
  int32_t ReadBit() {
    int c = Next();
    while (c >= 0 && (IsBlank(c) || c == '#')) {
      if (c == '#')
        while (c >= 0 && c != '\n') c = Next();
      c = Next();
    }
    // One digit is used per call, so "0110" yields four pixels. FToken is filled just for the
    // message and is empty at the end of the input.
    if (c != '0' && c != '1') {
      FToken = c >= 0 ? std::string(1, char(c)) : std::string();
      throw EImagingError("\"" + FToken + "\" is an invalid integer");
    }
    return c - '0';
  }

  // Real number with a point; 0 when the token is none.
  double ReadFloat() {
    ReadToken();
    double v = 0;
    const char* b = FToken.data();
    const char* e = b + FToken.size();
    if (b != e && *b == '+') ++b;
    auto r = std::from_chars(b, e, v);
    // Unlike ReadInt, a bad token raises no error. It counts as 0, which ParseHeader treats like a
    // negative scale, leaving the floats unswapped.
    if (FTooLong || b == e || r.ec != std::errc() || r.ptr != e) return 0;
    return v;
  }

  // Bytes read from the input but not used yet.
  int64_t Unread() const { return FLen - FPos; }

  // Returns unread bytes to the input, so that it continues right after the
  // last byte the header used.
  void GiveBack() {
    // With 16384 bytes buffered and 15 of them used, this seeks back 16369 bytes. Emptying the
    // window also brings Unread to 0, so later size checks do not count those bytes twice.
    if (Unread() > 0) FIO.Seek(FHandle, -Unread(), soCurrent);
    FPos = FLen = 0;
  }

  int Terminator = -1;

 private:
  // Called only when the window is used up, since it overwrites what is there. A failed read and
  // the end of the input look the same: both leave the window empty.
  bool Fill() {
    int64_t n = FIO.Read(FHandle, FBuf.get(), ReadBufferSize);
    FPos = 0;
    FLen = n > 0 ? n : 0;
    return FLen > 0;
  }

  TIOFunctions FIO;
  TIOHandle FHandle;
  std::unique_ptr<uint8_t[]> FBuf;
  int64_t FPos = 0;
  int64_t FLen = 0;
  std::string FToken;
  bool FTooLong = false;
};

int32_t BitsForMaxVal(int32_t MaxVal) { return MaxVal < 257 ? 8 : 16; }

// Fills Header from the input. Returns false for headers this reader does not
// accept; numbers that do not parse raise the conversion error.
bool ParseHeader(TTokenReader& Reader, TPortableMapHeader& Header) {
  std::memset(&Header, 0, sizeof(Header));
  if (Reader.Next() != 'P') return false;
  int magic = Reader.Next();
  if (magic < 0) return false;
  Header.Magic = char(magic);

  // The magic number may share its line with the rest of the header
  // ("P6 640 480 255"), so tokens go on right after it. A CR LF after the
  // magic says which line break ends the header.
  const bool crlf = Reader.Peek() == '\r' && Reader.PeekAt(1) == '\n';

  switch (Header.Magic) {
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6': {
      Header.Width = Reader.ReadInt();
      Header.Height = Reader.ReadInt();
      if (Header.Magic == '1' || Header.Magic == '4') {
        // Bitmaps carry no maximum in their header, so reading a third number here would eat into
        // the raster.
        Header.MaxVal = 1;
        Header.BitCount = 1;
      } else {
        Header.MaxVal = Reader.ReadInt();
        Header.BitCount = BitsForMaxVal(Header.MaxVal);
      }
      Header.Depth = 1;
      switch (Header.Magic) {
        case '1':
        case '4':
          Header.TupleType = ttBlackAndWhite;
          break;
        case '2':
        case '5':
          Header.TupleType = ttGrayScale;
          break;
        default:
          Header.TupleType = ttRGB;
          Header.Depth = 3;
          break;
      }
      break;
    }
    case '7': {
      if (Reader.ReadToken() != "WIDTH") return false;
      Header.Width = Reader.ReadInt();
      if (Reader.ReadToken() != "HEIGHT") return false;
      Header.Height = Reader.ReadInt();
      if (Reader.ReadToken() != "DEPTH") return false;
      Header.Depth = Reader.ReadInt();
      if (Reader.ReadToken() != "MAXVAL") return false;
      Header.MaxVal = Reader.ReadInt();
      Header.BitCount = BitsForMaxVal(Header.MaxVal);
      if (Reader.ReadToken() != "TUPLTYPE") return false;
      // word refers to the reader's own token buffer, so it must be compared before the next
      // ReadToken replaces it. A name that matches nothing leaves TupleType at ttInvalid, which
      // the last switch turns down.
      const std::string& word = Reader.ReadToken();
      for (int32_t i = 0; i < int32_t(std::size(TupleTypeNames)); ++i)
        if (strcasecmp(word.c_str(), TupleTypeNames[i]) == 0) Header.TupleType = i;
      if (Reader.ReadToken() != "ENDHDR") return false;
      break;
    }
    case 'F':
    case 'f': {
      Header.Width = Reader.ReadInt();
      Header.Height = Reader.ReadInt();
      double scale = Reader.ReadFloat();
      // A positive scale marks big-endian floats.
      Header.SwapBytes = scale > 0;
      if (Header.Magic == 'F') {
        Header.TupleType = ttRGBFP;
        Header.Depth = 3;
        // 96 covers the whole pixel, three 32-bit floats, whereas the integer kinds count a single
        // sample.
        Header.BitCount = 96;
      } else {
        Header.TupleType = ttGrayScaleFP;
        Header.Depth = 1;
        Header.BitCount = 32;
      }
      break;
    }
    default:
      return false;
  }

  // One line break ends the header: a CR of a CR LF file takes its LF along.
  if (Reader.Terminator == '\r' && crlf && Reader.Peek() == '\n') Reader.Next();

  // Samples reach 1 to 65535; 0 is left to the rescaling's own error.
  if (Header.MaxVal < 0 || Header.MaxVal > 65535) return false;

  Header.Binary = (Header.Magic >= '4' && Header.Magic <= '7') || Header.Magic == 'F' || Header.Magic == 'f';
  // 16-bit samples are big-endian in every binary portable map, whichever
  // line break its header uses.
  if (Header.Binary && Header.Magic != 'F' && Header.Magic != 'f') Header.SwapBytes = true;

  CheckNonEmptySize(Header.Width, Header.Height);
  if (Header.Width < 1 || Header.Height < 1) return false;
  switch (Header.BitCount) {
    case 1:
    case 8:
    case 16:
    case 32:
    case 96:
      break;
    default:
      return false;
  }
  // For PAM this ties the declared depth to the tuple type. The loader sizes and walks pixels by
  // the memory format alone, so a file claiming RGB with a depth of 4 would be read out of step.
  switch (Header.TupleType) {
    case ttBlackAndWhite:
    case ttGrayScale:
      return Header.Depth == 1;
    case ttRGB:
      return Header.Depth == 3;
    case ttBlackAndWhiteAlpha:
    case ttGrayScaleAlpha:
      return Header.Depth == 2;
    case ttRGBAlpha:
      return Header.Depth == 4;
    case ttGrayScaleFP:
    case ttRGBFP:
      return true;
    default:
      return false;
  }
}

// Relies on ParseHeader having accepted the tuple type, since the default stands for ttRGBFP.
// Black and white widens to 8-bit gray, so one bit of a packed bitmap becomes one byte.
TImageFormat FormatForHeader(const TPortableMapHeader& Header) {
  bool wide = Header.BitCount == 16;
  switch (Header.TupleType) {
    case ttBlackAndWhite:
      return ifGray8;
    case ttGrayScale:
      return wide ? ifGray16 : ifGray8;
    case ttRGB:
      return wide ? ifR16G16B16 : ifR8G8B8;
    case ttBlackAndWhiteAlpha:
      return ifA8Gray8;
    case ttGrayScaleAlpha:
      return wide ? ifA16Gray16 : ifA8Gray8;
    case ttRGBAlpha:
      return wide ? ifA16R16G16B16 : ifA8R8G8B8;
    case ttGrayScaleFP:
      return ifR32F;
    default:
      return ifB32G32R32F;
  }
}

// True when the file's maximum is not the top of its sample width: 255 gives 256 == 256 and needs
// nothing, 15 gives 16 != 256 and does. Black-and-white kinds are left out because loading already
// turns them into 0 and 255, and float maps have no maximum.
bool NeedsRescale(const TPortableMapHeader& Header) {
  switch (Header.TupleType) {
    case ttGrayScale:
    case ttRGB:
    case ttGrayScaleAlpha:
    case ttRGBAlpha:
      return int64_t(Header.MaxVal) + 1 != (int64_t(1) << Header.BitCount);
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Raster fix-ups, in place over the whole image

void SwapBytes16(uint8_t* Data, size_t Count) {
  // Count is in samples, not bytes. Going through memcpy puts no demand on the alignment of Data.
  for (size_t i = 0; i < Count; ++i) {
    uint16_t v;
    std::memcpy(&v, Data + 2 * i, 2);
    v = uint16_t((v >> 8) | (v << 8));
    std::memcpy(Data + 2 * i, &v, 2);
  }
}

void SwapBytes32(uint8_t* Data, size_t Count) {
  for (size_t i = 0; i < Count; ++i) {
    uint32_t v;
    std::memcpy(&v, Data + 4 * i, 4);
    v = __builtin_bswap32(v);
    std::memcpy(Data + 4 * i, &v, 4);
  }
}

// Exchanges sample 0 and sample 2 of every pixel (red and blue).
void SwapRedBlue(uint8_t* Data, size_t Pixels, size_t PixelBytes, size_t SampleBytes) {
  if (SampleBytes == 1) {
    for (size_t i = 0; i < Pixels; ++i, Data += PixelBytes) std::swap(Data[0], Data[2]);
  } else {
    // Bytes 0 and 1 trade places with 4 and 5, which keeps the order inside each sample, so this
    // works the same before or after SwapBytes16. Green and an alpha sample behind the third one
    // stay put.
    for (size_t i = 0; i < Pixels; ++i, Data += PixelBytes) {
      std::swap(Data[0], Data[4]);
      std::swap(Data[1], Data[5]);
    }
  }
}

// Spreads samples of 0..MaxVal over the whole range of their width.
void Rescale(TImageData& Image, int32_t MaxVal, int32_t BitCount) {
  // MaxVal must not be 0; LoadData throws before that can reach this point. With MaxVal 15 a
  // sample of 7 becomes 7 * 255 / 15 = 119 and 15 becomes 255, while a stray 20 would give 340 and
  // is clamped to 255. Alpha samples are scaled like the others.
  if (BitCount == 8) {
    uint8_t lut[256];
    for (int64_t v = 0; v < 256; ++v) lut[v] = uint8_t(std::clamp<int64_t>(v * 255 / MaxVal, 0, 255));
    for (int32_t i = 0; i < Image.Size; ++i) Image.Bits[i] = lut[Image.Bits[i]];
  } else {
    // With MaxVal 1023 a sample of 512 becomes 512 * 65535 / 1023 = 32799. The 64-bit counter in
    // the loop keeps v * 65535 from overflowing.
    std::vector<uint16_t> lut(65536);
    for (int64_t v = 0; v < 65536; ++v) lut[size_t(v)] = uint16_t(std::clamp<int64_t>(v * 65535 / MaxVal, 0, 65535));
    size_t count = size_t(Image.Size) / 2;
    for (size_t i = 0; i < count; ++i) {
      uint16_t v;
      std::memcpy(&v, Image.Bits + 2 * i, 2);
      v = lut[v];
      std::memcpy(Image.Bits + 2 * i, &v, 2);
    }
  }
}

inline void StoreWord(uint8_t* P, int64_t V) {
  // Values outside the range are pinned instead of wrapping: 70000 becomes 65535 and -1 becomes 0.
  // The bytes land in host order.
  uint16_t w = uint16_t(std::clamp<int64_t>(V, 0, 65535));
  std::memcpy(P, &w, 2);
}
inline uint8_t ClampSample8(int64_t V) { return uint8_t(std::clamp<int64_t>(V, 0, 255)); }

// Numbers are parsed into host values, so text rasters need no byte swap afterwards. Values are
// clamped to the width of the sample, not to MaxVal; Rescale, where it follows, clamps again. The
// formats handled are the ones FormatForHeader can give for magic digits 1 to 3.
void ReadAsciiRaster(TTokenReader& Reader, const TPortableMapHeader& Header, TImageData& Image) {
  size_t pixels = size_t(Image.Width) * size_t(Image.Height);
  uint8_t* p = Image.Bits;
  switch (Image.Format) {
    case ifGray8:
      if (Header.Magic == '1') {
        // 1 is black, 0 is white.
        for (size_t i = 0; i < pixels; ++i) p[i] = uint8_t((Reader.ReadBit() - 1) & 0xFF);
      } else {
        for (size_t i = 0; i < pixels; ++i) p[i] = ClampSample8(Reader.ReadInt());
      }
      break;
    case ifGray16:
      for (size_t i = 0; i < pixels; ++i) StoreWord(p + 2 * i, Reader.ReadInt());
      break;
    case ifR8G8B8:
      for (size_t i = 0; i < pixels; ++i, p += 3) {
        // The text lists red, green, blue while memory holds blue first, so the first number goes
        // into the last byte of the pixel.
        p[2] = ClampSample8(Reader.ReadInt());
        p[1] = ClampSample8(Reader.ReadInt());
        p[0] = ClampSample8(Reader.ReadInt());
      }
      break;
    case ifR16G16B16:
      for (size_t i = 0; i < pixels; ++i, p += 6) {
        StoreWord(p + 4, Reader.ReadInt());
        StoreWord(p + 2, Reader.ReadInt());
        StoreWord(p, Reader.ReadInt());
      }
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Writer helpers

class TWriter {
 public:
  TWriter(const TIOFunctions& IO, TIOHandle Handle) : FIO(IO), FHandle(Handle) {}
  bool Write(const void* Data, int64_t Count) {
    // A short write counts as failure. Having nothing to write counts as success without touching
    // the output, so WriteAsciiRaster may end on an empty buffer.
    return Count <= 0 || FIO.Write(FHandle, Data, Count) == Count;
  }
  bool Write(const std::string& Text) { return Write(Text.data(), int64_t(Text.size())); }

 private:
  TIOFunctions FIO;
  TIOHandle FHandle;
};

inline uint16_t LoadWord(const uint8_t* P) {
  uint16_t w;
  std::memcpy(&w, P, 2);
  return w;
}

bool WriteBinaryRaster(TWriter& Out, const TImageData& Image, const TFormatDescriptor& Info, int32_t BitCount) {
  size_t rowBytes = size_t(Image.Width) * size_t(Info.BytesPerPixel);
  // Floats go out as they are in memory, bottom row first as float maps
  // store them; 8-bit gray goes out unchanged.
  if (Info.IsFloatingPoint) {
    // Floats get no exchange of red and blue, matching LoadData, which leaves their channel order
    // alone too.
    for (int32_t y = Image.Height - 1; y >= 0; --y)
      if (!Out.Write(Image.Bits + size_t(y) * rowBytes, int64_t(rowBytes))) return false;
    return true;
  }
  if (BitCount == 8 && Info.HasGrayChannel) return Out.Write(Image.Bits, Image.Size);
  // The swaps are done on a copy of one row, so the picture itself keeps its memory layout.
  std::vector<uint8_t> row(rowBytes);
  const size_t bpp = size_t(Info.BytesPerPixel);
  for (int32_t y = 0; y < Image.Height; ++y) {
    std::memcpy(row.data(), Image.Bits + size_t(y) * rowBytes, rowBytes);
    if (!Info.HasGrayChannel) SwapRedBlue(row.data(), size_t(Image.Width), bpp, BitCount == 16 ? 2 : 1);
    if (BitCount == 16) SwapBytes16(row.data(), rowBytes / 2);
    if (!Out.Write(row.data(), int64_t(rowBytes))) return false;
  }
  return true;
}

// Collects the text in memory and passes it on in chunks of about 64 KiB. The gray branch prints a
// single sample per pixel, which is enough because the text variants are chosen only for PGM and
// PPM, whose supported formats have no alpha.
bool WriteAsciiRaster(TWriter& Out, const TImageData& Image, const TFormatDescriptor& Info, int32_t BitCount) {
  std::string text;
  int32_t lineChars = 0;
  size_t pixels = size_t(Image.Width) * size_t(Image.Height);
  const uint8_t* p = Image.Bits;
  const size_t bpp = size_t(Info.BytesPerPixel);
  // The longest cell is "65535 65535 65535 " with 18 characters, so n stays below the buffer size
  // and can serve as the length to append.
  char cell[64];
  for (size_t i = 0; i < pixels; ++i, p += bpp) {
    int n;
    if (Info.HasGrayChannel) {
      unsigned v = BitCount == 16 ? LoadWord(p) : p[0];
      n = std::snprintf(cell, sizeof(cell), "%u ", v);
    } else if (BitCount == 16) {
      n = std::snprintf(cell, sizeof(cell), "%u %u %u ", unsigned(LoadWord(p + 4)), unsigned(LoadWord(p + 2)),
                        unsigned(LoadWord(p)));
    } else {
      n = std::snprintf(cell, sizeof(cell), "%u %u %u ", unsigned(p[2]), unsigned(p[1]), unsigned(p[0]));
    }
    text.append(cell, size_t(n));
    lineChars += n;
    // A line is closed once it has passed 65 characters, and a pixel is never split across two
    // lines. With gray pixels of 255, four characters each, the 17th brings the count to 68 and
    // ends the line.
    if (lineChars > 65) {
      text += '\n';
      lineChars = 1;
    }
    if (text.size() >= 65536) {
      if (!Out.Write(text)) return false;
      text.clear();
    }
  }
  return Out.Write(text);
}

void ConvertTo(TImageData& Image, TImageFormat Format) { ConvertToFormat(Image, Format); }

}  // namespace

// ---------------------------------------------------------------------------
// TPortableMapFileFormat

void TPortableMapFileFormat::Define() {
  Features = CanLoad | CanSave;
  // Any value but 0 selects the binary variant, both in SaveMap and in CanSavePortableMapRows. It
  // matters for PGM and PPM only, as PAM and PFM pass SaveMap a fixed magic.
  SaveBinary = -1;
}

// Moves the handle back by the number of bytes actually read, so the caller finds it where it was.
// ParseHeader accepts all the magic numbers, so it is the comparison with FIdNumbers that tells
// the classes apart. Requiring a blank or # as third byte keeps text such as "P65" from matching.
bool TPortableMapFileFormat::TestFormat(TIOHandle Handle) {
  if (!Handle) return false;
  TIOFunctions io = GetIO();
  uint8_t id[4] = {0, 0, 0, 0};
  int64_t n = io.Read(Handle, id, 4);
  if (n > 0) io.Seek(Handle, -n, soCurrent);
  return n >= 3 && id[0] == 'P' && (id[1] == uint8_t(FIdNumbers[0]) || id[1] == uint8_t(FIdNumbers[1])) &&
         (IsBlank(id[2]) || id[2] == '#');  // a comment may follow the magic number directly
}

namespace {

// Resamples an 8-bit binary raster to the size in Target without holding the whole source.
// LoadData sends only gray, RGB and RGB with alpha that need no rescaling, which is why one-byte
// samples are taken for granted here.
bool LoadStreamed(const TIOFunctions& IO, TIOHandle Handle, TTokenReader& Reader, const TPortableMapHeader& Header,
                  TImageFormat Format, const TStreamTarget& Target, TDynImageDataArray& Images) {
  const size_t bpp = size_t(FindDescriptor(Format)->BytesPerPixel);
  const size_t rowBytes = size_t(Header.Width) * bpp;
  const int64_t rasterBytes = CheckedImageBytes(Header.Width, Header.Height, int64_t(bpp));
  // Must come before the size check and the reads below: they go to the handle directly and would
  // otherwise miss raster bytes already buffered with the header.
  Reader.GiveBack();
  const int64_t available = GetInputSize(IO, Handle) - IO.Tell(Handle) + Reader.Unread();
  if (rasterBytes < 0 || rasterBytes > available) return false;
  Images.resize(1);
  InitImage(Images[0]);
  if (!NewImage(Target.Width, Target.Height, ifA8R8G8B8, Images[0])) return false;
  TStreamResampler resampler(Header.Width, Header.Height, Images[0], Target.Filter);
  // A band is about 1 MiB: rows of 3000 bytes give 349 to a band, and a row longer than the limit
  // still gets a band of one. rowBytes cannot be 0 because ParseHeader refuses a width below 1.
  const size_t band = std::max<size_t>(1, (size_t(1) << 20) / rowBytes);
  std::vector<uint8_t> rows(band * rowBytes);
  for (int32_t y = 0; y < Header.Height;) {
    const size_t n = std::min<size_t>(band, size_t(Header.Height - y));
    if (IO.Read(Handle, rows.data(), int64_t(n * rowBytes)) != int64_t(n * rowBytes)) return false;
    if (Format == ifR8G8B8) {
      // File order goes in as it is: the resampler takes red first.
      for (size_t r = 0; r < n; ++r) resampler.PushRgbRow(rows.data() + r * rowBytes);
    } else {
      // Gray has one byte per pixel, so exchanging samples 0 and 2 would mix up neighbouring
      // pixels and run past the band. Of the formats that reach this branch only the four-channel
      // one needs it.
      if (Header.TupleType != ttGrayScale) SwapRedBlue(rows.data(), n * size_t(Header.Width), bpp, 1);
      for (size_t r = 0; r < n; ++r) resampler.PushRow(rows.data() + r * rowBytes, Format);
    }
    y += int32_t(n);
  }
  return FinishStreamedPicture(Images[0], resampler, Format);
}

}  // namespace

bool TPortableMapFileFormat::LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool) {
  TIOFunctions io = GetIO();
  TTokenReader reader(io, Handle);
  TPortableMapHeader header;
  if (!ParseHeader(reader, header)) return false;

  TImageFormat format = FormatForHeader(header);
  const TFormatDescriptor* info = FindDescriptor(format);
  bool rescale = NeedsRescale(header);
  // A maximum of 0 makes NeedsRescale true, since 1 is not 256, and Rescale would then divide by
  // it. Float maps also have MaxVal 0 but are never rescaled.
  if (rescale && header.MaxVal == 0) throw EImagingError("Division by zero");

  // 8-bit binary rows that are only to be resampled go straight from the
  // file into the resampler, a band at a time.
  TStreamTarget target;
  // AskStreamResize stands last in the condition, so it is consulted only for pictures the banded
  // path can handle.
  if (header.Binary && header.BitCount == 8 && !rescale &&
      (header.TupleType == ttGrayScale || header.TupleType == ttRGB || header.TupleType == ttRGBAlpha) &&
      AskStreamResize(header.Width, header.Height, target))
    return LoadStreamed(io, Handle, reader, header, format, target, Images);

  // Refuse sizes the input cannot hold before anything is allocated.
  int64_t imageBytes = CheckedImageBytes(header.Width, header.Height, info->BytesPerPixel);
  // The fix-up loops count bytes up to Image.Size with an int32_t, so larger pictures are turned
  // down.
  if (imageBytes < 0 || imageBytes > INT32_MAX) return false;
  // The least number of bytes the raster can take in the file. For 10 by 2 pixels that is 20 as a
  // plain bitmap, 20 * 2 - 1 = 39 as plain gray, 60 * 2 - 1 = 119 as plain colour and 2 * 2 = 4 as
  // a packed bitmap.
  int64_t rasterBytes;
  if (!header.Binary && header.Magic == '1')
    // One digit a pixel: a plain bitmap's digits need no blanks between them.
    rasterBytes = CheckedImageBytes(header.Width, header.Height, 1);
  else if (!header.Binary)
    // At least one digit per sample and one blank between samples.
    rasterBytes = CheckedImageBytes(header.Width, header.Height, header.Depth) * 2 - 1;
  else if (header.BitCount == 1)
    rasterBytes = CheckedImageBytes((int64_t(header.Width) + 7) / 8, header.Height, 1);
  else
    rasterBytes = imageBytes;
  // Text rasters go on through the reader's window, while binary ones are read from the handle.
  // Unread therefore adds the buffered text to the available bytes in the first case and is 0 in
  // the second.
  if (header.Binary) reader.GiveBack();
  int64_t here = io.Tell(Handle);
  int64_t available = GetInputSize(io, Handle) - here + reader.Unread();
  if (rasterBytes < 0 || rasterBytes > available) return false;

  Images.resize(1);
  InitImage(Images[0]);
  TImageData& image = Images[0];
  if (!NewImage(header.Width, header.Height, format, image)) return false;

  if (!header.Binary) {
    ReadAsciiRaster(reader, header, image);
  } else if (header.BitCount == 1) {
    // One bit per pixel, most significant first; a set bit is black.
    size_t rowBytes = (size_t(header.Width) + 7) / 8;
    // Rows are padded to whole bytes. A width of 10 takes 2 bytes: pixel 9 is tested in the second
    // one with 0x80 >> 1, and the six bits behind it are ignored.
    std::vector<uint8_t> packed(rowBytes * size_t(header.Height));
    io.Read(Handle, packed.data(), int64_t(packed.size()));
    for (int32_t y = 0; y < header.Height; ++y) {
      const uint8_t* src = packed.data() + size_t(y) * rowBytes;
      uint8_t* dst = image.Bits + size_t(y) * size_t(header.Width);
      for (int32_t x = 0; x < header.Width; ++x) dst[x] = (src[x >> 3] & (0x80 >> (x & 7))) ? 0 : 255;
    }
  } else {
    // Straight into the pixels, then fix the byte order in place.
    io.Read(Handle, image.Bits, image.Size);
    size_t pixels = size_t(image.Width) * size_t(image.Height);
    switch (header.TupleType) {
      case ttGrayScaleFP:
      case ttRGBFP:
        if (header.SwapBytes) SwapBytes32(image.Bits, size_t(image.Size) / 4);
        // A float map stores its bottom row first.
        FlipImage(image);
        break;
      case ttBlackAndWhite:
      case ttBlackAndWhiteAlpha:
        // Negating a byte turns 1 into 255 and leaves 0 alone, for alpha samples too. Packed
        // bitmaps were unpacked above, so only PAM gets here, and its 1 ends up white where a
        // bitmap's 1 is black.
        for (int32_t i = 0; i < image.Size; ++i) image.Bits[i] = uint8_t(-image.Bits[i]);
        break;
      case ttRGB:
      case ttRGBAlpha:
        SwapRedBlue(image.Bits, pixels, size_t(info->BytesPerPixel), header.BitCount == 16 ? 2 : 1);
        break;
      default:
        break;
    }
    // Has to come before Rescale, which uses the samples as table indexes and so needs them in
    // host order.
    if (header.BitCount == 16 && header.SwapBytes) SwapBytes16(image.Bits, size_t(image.Size) / 2);
  }

  if (rescale) Rescale(image, header.MaxVal, header.BitCount);
  // One-channel float maps go through GrayFloatToRgb last, once byte order and row order are
  // settled, and its result becomes the result of the load.
  return header.TupleType != ttGrayScaleFP || GrayFloatToRgb(image);
}

// Magic picks the variant: 0 leaves the choice between the class's two digits to SaveBinary, 'F'
// turns into 'f' for one-channel pictures, and '7' is used as given.
bool TPortableMapFileFormat::SaveMap(TIOHandle Handle, const TImageData& Image, char Magic) {
  TCompatibleImage compatible;
  if (!MakeCompatible(Image, compatible)) return false;
  TImageData& image = compatible.Image;

  const TFormatDescriptor* info = FindDescriptor(image.Format);
  if (!info || info->ChannelCount <= 0 || info->BytesPerPixel <= 0) return false;
  // Bits per sample: 6 bytes with 3 channels give 16, 4 bytes with 4 channels give 8, and a single
  // float gives 32.
  int32_t bitCount = 8 * info->BytesPerPixel / info->ChannelCount;
  int32_t depth = info->ChannelCount;
  int32_t tupleType;
  if (Magic == 'F') {
    tupleType = info->ChannelCount > 1 || info->IsIndexed ? ttRGBFP : ttGrayScaleFP;
    Magic = tupleType == ttRGBFP ? 'F' : 'f';
  } else {
    if (info->HasGrayChannel)
      tupleType = info->HasAlphaChannel ? ttGrayScaleAlpha : ttGrayScale;
    else
      tupleType = info->HasAlphaChannel ? ttRGBAlpha : ttRGB;
  }
  if (Magic == 0) Magic = SaveBinary != 0 ? FIdNumbers[1] : FIdNumbers[0];
  bool binary = !(Magic >= '1' && Magic <= '3');
  int32_t maxVal = bitCount >= 16 ? 65535 : 255;

  std::string header = FormatStr("P%c\n", Magic);
  if (Magic == '7') {
    header += FormatStr("%s %d\n", "WIDTH", image.Width);
    header += FormatStr("%s %d\n", "HEIGHT", image.Height);
    header += FormatStr("%s %d\n", "DEPTH", depth);
    header += FormatStr("%s %d\n", "MAXVAL", maxVal);
    header += FormatStr("%s %s\n", "TUPLTYPE", TupleTypeNames[tupleType]);
    header += "ENDHDR\n";
  } else {
    header += FormatStr("%d\n%d\n", image.Width, image.Height);
    if (tupleType == ttGrayScale || tupleType == ttRGB) header += FormatStr("%d\n", maxVal);
    // Negative scale: little-endian floats.
    if (tupleType == ttGrayScaleFP || tupleType == ttRGBFP) header += "-1\n";
  }

  TWriter out(GetIO(), Handle);
  // The header ends in one line break and the raster must follow at once, because ParseHeader
  // takes a single break after the last token and treats the next byte as data.
  if (!out.Write(header)) return false;
  return binary ? WriteBinaryRaster(out, image, *info, bitCount) : WriteAsciiRaster(out, image, *info, bitCount);
}

// ---------------------------------------------------------------------------
// The five registered formats

void TPBMFileFormat::Define() {
  TPortableMapFileFormat::Define();
  Name = "Portable Bit Map";
  // Narrows the features that the base Define has just set, so it must stay behind that call.
  Features = CanLoad;
  AddMasks("*.pbm");
  FIdNumbers[0] = '1';
  FIdNumbers[1] = '4';
}

void TPGMFileFormat::Define() {
  TPortableMapFileFormat::Define();
  Name = "Portable Gray Map";
  AddMasks("*.pgm");
  // The text digit goes into slot 0 and the binary digit into slot 1. SaveMap chooses by that
  // position, while TestFormat accepts either.
  FIdNumbers[0] = '2';
  FIdNumbers[1] = '5';
  SupportedFormats.reset();
  SupportedFormats.set(ifGray8).set(ifGray16);
  RegisterOption(ImagingPGMSaveBinary, &SaveBinary);
}

namespace {
// PGM and PPM keep 16-bit samples for float sources, gray sources of more than
// one byte per channel and colour sources of more than four bytes per pixel.
bool NeedsWideSamples(const TFormatDescriptor& Info) {
  if (Info.IsFloatingPoint) return true;
  // 8-bit gray with alpha gives 2 / 2 = 1 and stays narrow; 16-bit gray gives 2 / 1 = 2 and is
  // wide. The test of ChannelCount guards the division.
  if (Info.HasGrayChannel) return Info.ChannelCount > 0 && Info.BytesPerPixel / Info.ChannelCount > 1;
  return Info.BytesPerPixel > 4;
}
}  // namespace

bool TPGMFileFormat::SaveData(TIOHandle Handle, const TDynImageDataArray& Images, int32_t Index) {
  return SaveMap(Handle, Images[size_t(Index)], 0);
}

void TPGMFileFormat::ConvertToSupported(TImageData& Image, const TFormatDescriptor& Info) {
  const bool wide = NeedsWideSamples(Info);
  ConvertTo(Image, wide ? ifGray16 : ifGray8);
}

void TPPMFileFormat::Define() {
  TPortableMapFileFormat::Define();
  Name = "Portable Pixel Map";
  AddMasks("*.ppm");
  FIdNumbers[0] = '3';
  FIdNumbers[1] = '6';
  SupportedFormats.reset();
  SupportedFormats.set(ifR8G8B8).set(ifR16G16B16);
  RegisterOption(ImagingPPMSaveBinary, &SaveBinary);
}

bool TPPMFileFormat::SaveData(TIOHandle Handle, const TDynImageDataArray& Images, int32_t Index) {
  return SaveMap(Handle, Images[size_t(Index)], 0);
}

void TPPMFileFormat::ConvertToSupported(TImageData& Image, const TFormatDescriptor& Info) {
  const bool wide = NeedsWideSamples(Info);
  ConvertTo(Image, wide ? ifR16G16B16 : ifR8G8B8);
}

void TPAMFileFormat::Define() {
  TPortableMapFileFormat::Define();
  Name = "Portable Arbitrary Map";
  AddMasks("*.pam");
  // PAM has no text variant, so both slots hold the same character.
  FIdNumbers[0] = '7';
  FIdNumbers[1] = '7';
  SupportedFormats.reset();
  for (TImageFormat f : {ifGray8, ifA8Gray8, ifGray16, ifA16Gray16, ifR8G8B8, ifA8R8G8B8, ifR16G16B16,
                         ifA16R16G16B16})
    SupportedFormats.set(f);
}

bool TPAMFileFormat::SaveData(TIOHandle Handle, const TDynImageDataArray& Images, int32_t Index) {
  return SaveMap(Handle, Images[size_t(Index)], '7');
}

// Float sources end up as 16-bit integers, because PAM is saved here without float samples. Gray
// sources get 16 bits whatever their width, the 8-bit gray formats being on the supported list
// already. Other sources keep 8-bit samples up to 4 bytes per pixel, and alpha survives in each
// case.
void TPAMFileFormat::ConvertToSupported(TImageData& Image, const TFormatDescriptor& Info) {
  bool alpha = Info.HasAlphaChannel;
  TImageFormat target;
  if (Info.IsFloatingPoint)
    target = alpha ? ifA16R16G16B16 : ifR16G16B16;
  else if (Info.HasGrayChannel)
    target = alpha ? ifA16Gray16 : ifGray16;
  else if (Info.BytesPerPixel <= 4)
    target = alpha ? ifA8R8G8B8 : ifR8G8B8;
  else
    target = alpha ? ifA16R16G16B16 : ifR16G16B16;
  ConvertTo(Image, target);
}

void TPFMFileFormat::Define() {
  TPortableMapFileFormat::Define();
  Name = "Portable Float Map";
  AddMasks("*.pfm");
  // Here the slots mean colour and gray, not text and binary. SaveMap does not consult them for
  // float maps, since SaveData passes 'F'.
  FIdNumbers[0] = 'F';
  FIdNumbers[1] = 'f';
  SupportedFormats.reset();
  SupportedFormats.set(ifR32F).set(ifB32G32R32F);
}

bool TPFMFileFormat::SaveData(TIOHandle Handle, const TDynImageDataArray& Images, int32_t Index) {
  return SaveMap(Handle, Images[size_t(Index)], 'F');
}

void TPFMFileFormat::ConvertToSupported(TImageData& Image, const TFormatDescriptor& Info) {
  // An indexed picture is treated as colour even with a single channel, since its palette can hold
  // colours. SaveMap makes the same test when it chooses between 'F' and 'f'.
  ConvertTo(Image, Info.ChannelCount > 1 || Info.IsIndexed ? ifB32G32R32F : ifR32F);
}

// ---------------------------------------------------------------------------
// Binary PPM and PGM from rows that are read as they are written

namespace {

// Ext must be lower case and without a dot. The result is null for other extensions, and also when
// the format found is not a portable map class.
TPortableMapFileFormat* RowsTarget(const std::string& Ext) {
  if (Ext != "ppm" && Ext != "pgm") return nullptr;
  return dynamic_cast<TPortableMapFileFormat*>(FindFormatByExtension(Ext));
}

}  // namespace

bool CanSavePortableMapRows(TImageFormat Format, const std::string& Ext) {
  const TPortableMapFileFormat* format = RowsTarget(Ext);
  if (!format || format->SaveBinary == 0) return false;  // the text variant goes through the whole picture
  return Ext == "ppm" ? Format == ifR8G8B8 || Format == ifR16G16B16 : Format == ifGray8 || Format == ifGray16;
}

// Checks its own preconditions again and returns false before writing anything if they fail. A
// later false means that a write failed and part of the file may already be out.
bool SavePortableMapRows(TIOHandle Handle, const TIOFunctions& IO, TRowSource& Rows, const std::string& Ext) {
  if (!CanSavePortableMapRows(Rows.Format(), Ext) || Rows.Width() <= 0 || Rows.Height() <= 0) return false;
  const TFormatDescriptor& info = *FindDescriptor(Rows.Format());
  const bool wide = info.BytesPerPixel / info.ChannelCount == 2;
  TWriter out(IO, Handle);
  if (!out.Write(FormatStr("P%c\n%d\n%d\n%d\n", Ext == "ppm" ? '6' : '5', Rows.Width(), Rows.Height(),
                           wide ? 65535 : 255)))
    return false;
  const size_t rowBytes = Rows.RowBytes();
  const size_t band = std::max<size_t>(1, (size_t(1) << 20) / rowBytes);
  std::vector<uint8_t> rows(band * rowBytes);
  bool ended = false;
  for (int32_t y = 0; y < Rows.Height();) {
    const size_t n = std::min<size_t>(band, size_t(Rows.Height() - y));
    for (size_t r = 0; r < n; ++r) {
      uint8_t* row = rows.data() + r * rowBytes;
      // Rows past the end of data that stop early are zero, as in a whole load.
      if (ended || Rows.Truncated() || !Rows.ReadRow(row)) {
        // Stays set for the rest of the picture, so ReadRow is not called again after it has
        // failed. The file still gets its full height, and the function can still succeed.
        ended = true;
        std::memset(row, 0, rowBytes);
      }
    }
    // The band is treated as one run of pixels, which relies on RowBytes being exactly the width
    // times the bytes per pixel, without padding.
    if (!info.HasGrayChannel) SwapRedBlue(rows.data(), n * size_t(Rows.Width()), size_t(info.BytesPerPixel), wide ? 2 : 1);
    if (wide) SwapBytes16(rows.data(), n * rowBytes / 2);
    if (!out.Write(rows.data(), int64_t(n * rowBytes))) return false;
    y += int32_t(n);
  }
  return true;
}
