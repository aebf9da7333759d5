#include "engine/formats/tiff.h"

#include "engine/colour_management.h"
#include "engine/formats/gray_float.h"
#include "engine/formats/lab_color.h"
#include "engine/formats/orientation.h"
#include "engine/formats/signed_gray.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

#include <tiffio.h>

#include "engine/conversion.h"
#include "engine/errors.h"
#include "engine/load_limits.h"
#include "engine/memory.h"
#include "engine/picture_metadata.h"
#include "engine/row_source.h"
#include "engine/stream_resample.h"

namespace {

// ---------------------------------------------------------------------------
// Library plumbing: I/O callbacks on the engine table and the error text

TIOFunctions TiffIO = FileIO;
// Per thread: pages may load on a read-ahead thread while the window loads.
thread_local std::string LastError = "None";
// Warnings the library gave on this thread; a fax read counts the damaged
// rows it reports by them.
thread_local int64_t Warnings = 0;

void TiffErrorHandler(const char* Module, const char* Fmt, va_list Args) {
  char text[512];
  std::vsnprintf(text, sizeof(text), Fmt, Args);
  LastError = std::string(Module ? Module : "") + ": " + text;
}

void TiffWarningHandler(const char*, const char*, va_list) {
  ++Warnings;
}

void InstallHandlers() {
  TIFFSetErrorHandler(TiffErrorHandler);
  TIFFSetWarningHandler(TiffWarningHandler);
}

// The callbacks run inside the library's C code, which an exception must not
// cross: a failing stream reports an error the library understands instead.
tmsize_t TiffRead(thandle_t Handle, void* Buffer, tmsize_t Size) {
  try {
    return tmsize_t(TiffIO.Read(Handle, Buffer, Size));
  } catch (const std::exception& e) {
    LastError = e.what();
    return -1;
  }
}
tmsize_t TiffWrite(thandle_t Handle, void* Buffer, tmsize_t Size) {
  try {
    return tmsize_t(TiffIO.Write(Handle, Buffer, Size));
  } catch (const std::exception& e) {
    LastError = e.what();
    return -1;
  }
}
toff_t TiffSeek(thandle_t Handle, toff_t Offset, int Whence) {
  if (Offset == ~toff_t(0)) return ~toff_t(0);
  TSeekOrigin origin = Whence == SEEK_CUR ? soCurrent : Whence == SEEK_END ? soEnd : soBeginning;
  try {
    int64_t r = TiffIO.Seek(Handle, int64_t(Offset), origin);
    return r < 0 ? ~toff_t(0) : toff_t(r);
  } catch (const std::exception& e) {
    LastError = e.what();
    return ~toff_t(0);
  }
}
// The framework closes the handle itself.
int TiffClose(thandle_t) { return 0; }
toff_t TiffSize(thandle_t Handle) {
  try {
    int64_t n = GetInputSize(TiffIO, Handle);
    return n < 0 ? 0 : toff_t(n);
  } catch (const std::exception& e) {
    LastError = e.what();
    return 0;
  }
}
int TiffMap(thandle_t, void**, toff_t*) { return 0; }
void TiffUnmap(thandle_t, void*, toff_t) {}

TIFF* OpenTiff(const TIOFunctions& IO, TIOHandle Handle, const char* Mode) {
  TiffIO = IO;
  return TIFFClientOpen("LibTIFF", Mode, Handle, TiffRead, TiffWrite, TiffSeek, TiffClose, TiffSize, TiffMap,
                        TiffUnmap);
}

struct TTiffCloser {
  TIFF* Tif;
  ~TTiffCloser() {
    if (Tif) TIFFClose(Tif);
  }
};

const char* CompressionName(uint16_t Code) {
  switch (Code) {
    case COMPRESSION_NONE:
      return "None";
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTFAX3:
      return "CCITT";
    case COMPRESSION_CCITTFAX4:
      return "CCITT Group 4 Fax";
    case COMPRESSION_LZW:
      return "LZW";
    case COMPRESSION_OJPEG:
      return "Old JPEG";
    case COMPRESSION_JPEG:
      return "JPEG";
    case COMPRESSION_PACKBITS:
      return "Packbits RLE";
    case COMPRESSION_ADOBE_DEFLATE:
      return "Deflate";
    default:
      return "Unknown";
  }
}

// ---------------------------------------------------------------------------
// Loading

TImageFormat DirectFormat(uint16_t Photometric, uint16_t SampleFormat, uint16_t Bits, uint16_t Samples) {
  if (Photometric == PHOTOMETRIC_MINISWHITE || Photometric == PHOTOMETRIC_MINISBLACK) {
    if (SampleFormat == SAMPLEFORMAT_UINT) {
      if (Bits == 1 && Samples == 1) return ifBinary;
      if (Bits == 8) return Samples == 1 ? ifGray8 : Samples == 2 ? ifA8Gray8 : ifUnknown;
      if (Bits == 16) return Samples == 1 ? ifGray16 : Samples == 2 ? ifA16Gray16 : ifUnknown;
      if (Bits == 32 && Samples == 1) return ifGray32;
    } else if (SampleFormat == SAMPLEFORMAT_IEEEFP && Samples == 1) {
      if (Bits == 16) return ifR16F;
      if (Bits == 32) return ifR32F;
    }
  } else if (Photometric == PHOTOMETRIC_RGB) {
    if (SampleFormat == SAMPLEFORMAT_UINT) {
      if (Bits == 8) return Samples == 3 ? ifR8G8B8 : Samples == 4 ? ifA8R8G8B8 : ifUnknown;
      if (Bits == 16) return Samples == 3 ? ifR16G16B16 : Samples == 4 ? ifA16R16G16B16 : ifUnknown;
    } else if (SampleFormat == SAMPLEFORMAT_IEEEFP && Samples == 4) {
      if (Bits == 16) return ifA16R16G16B16F;
      if (Bits == 32) return ifA32R32G32B32F;
    } else if (SampleFormat == SAMPLEFORMAT_IEEEFP && Samples == 3 && Bits == 32) {
      return ifR32G32B32F;
    }
  } else if (Photometric == PHOTOMETRIC_PALETTE) {
    if (SampleFormat == SAMPLEFORMAT_UINT && Bits == 8 && Samples == 1) return ifIndex8;
  }
  return ifUnknown;
}

// Exchanges the first and third sample of every pixel, in place.
void SwapRedBlue(uint8_t* Row, size_t Pixels, size_t PixelBytes, size_t SampleBytes) {
  if (SampleBytes == 1) {
    for (size_t i = 0; i < Pixels; ++i, Row += PixelBytes) std::swap(Row[0], Row[2]);
    return;
  }
  uint8_t tmp[8];
  for (size_t i = 0; i < Pixels; ++i, Row += PixelBytes) {
    std::memcpy(tmp, Row, SampleBytes);
    std::memcpy(Row, Row + 2 * SampleBytes, SampleBytes);
    std::memcpy(Row + 2 * SampleBytes, tmp, SampleBytes);
  }
}

// What a raster read got: the rows read in full before the first strip or
// tile that failed (all of them when none did), and whether anything at all
// could be read.
struct TRowsRead {
  uint32_t Rows = 0;
  bool Any = false;
};

// Reads the stripped planes of a separate-plane directory, one after the
// other, interleaved into Image's pixels of Samples samples of SampleBytes.
// Stops at the first error, keeping what was read.
TRowsRead ReadPlanes(TIFF* Tif, TImageData& Image, size_t Samples, size_t SampleBytes) {
  const uint32_t height = uint32_t(Image.Height);
  const size_t width = size_t(Image.Width), pixelBytes = Samples * SampleBytes;
  const tmsize_t lineSize = TIFFScanlineSize(Tif);
  if (lineSize <= 0) return {};
  std::vector<uint8_t> line(static_cast<size_t>(lineSize));
  const size_t take = std::min(width, line.size() / SampleBytes);
  for (size_t s = 0; s < Samples; ++s)
    for (uint32_t y = 0; y < height; ++y) {
      if (TIFFReadScanline(Tif, line.data(), y, uint16_t(s)) < 0) return {s == 0 ? y : height, s != 0 || y != 0};
      uint8_t* dst = Image.Bits + size_t(y) * width * pixelBytes + s * SampleBytes;
      for (size_t x = 0; x < take; ++x) std::memcpy(dst + x * pixelBytes, line.data() + x * SampleBytes, SampleBytes);
    }
  return {height, true};
}

// Reads the whole raster of a stripped or tiled directory into Image, whose
// rows are RowBytes long. Stops at the first error, keeping what was read.
TRowsRead ReadDirect(TIFF* Tif, TImageData& Image, size_t RowBytes) {
  const uint32_t height = uint32_t(Image.Height);
  if (TIFFIsTiled(Tif)) {
    uint32_t tw = 0, th = 0;
    TIFFGetField(Tif, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(Tif, TIFFTAG_TILELENGTH, &th);
    tmsize_t tileSize = TIFFTileSize(Tif);
    tmsize_t tileRow = TIFFTileRowSize(Tif);
    if (tw == 0 || th == 0 || tileSize <= 0 || tileRow <= 0) return {};
    std::vector<uint8_t> tile(static_cast<size_t>(tileSize));
    const size_t width = size_t(Image.Width);
    const size_t pixelBits = width ? RowBytes * 8 / width : 0;
    for (uint32_t ty = 0; ty < height; ty += th)
      for (uint32_t tx = 0; tx < uint32_t(Image.Width); tx += tw) {
        if (TIFFReadTile(Tif, tile.data(), tx, ty, 0, 0) < 0) return {ty, tx != 0 || ty != 0};
        uint32_t rows = std::min(th, height - ty);
        size_t startByte = size_t(tx) * pixelBits / 8;
        if (startByte >= RowBytes) continue;
        size_t bytes = std::min(size_t(tileRow), RowBytes - startByte);
        for (uint32_t r = 0; r < rows; ++r)
          std::memcpy(Image.Bits + size_t(ty + r) * RowBytes + startByte, tile.data() + size_t(r) * size_t(tileRow),
                      bytes);
      }
    return {height, true};
  }
  tmsize_t lineSize = TIFFScanlineSize(Tif);
  if (lineSize <= 0) return {};
  if (size_t(lineSize) == RowBytes) {
    // Whole strips straight into the pixels.
    uint32_t rps = 0;
    TIFFGetFieldDefaulted(Tif, TIFFTAG_ROWSPERSTRIP, &rps);
    if (rps == 0 || rps > height) rps = height;
    uint32_t strips = TIFFNumberOfStrips(Tif);
    for (uint32_t s = 0; s < strips && uint64_t(s) * rps < height; ++s) {
      uint32_t rows = std::min<uint32_t>(rps, height - s * rps);
      tmsize_t want = tmsize_t(rows) * lineSize;
      if (TIFFReadEncodedStrip(Tif, s, Image.Bits + size_t(s) * rps * RowBytes, want) < 0) return {s * rps, s != 0};
    }
    return {height, true};
  }
  std::vector<uint8_t> line(static_cast<size_t>(lineSize));
  for (uint32_t y = 0; y < height; ++y) {
    if (TIFFReadScanline(Tif, line.data(), y, 0) < 0) return {y, y != 0};
    std::memcpy(Image.Bits + size_t(y) * RowBytes, line.data(), std::min(RowBytes, line.size()));
  }
  return {height, true};
}

bool IsFax(uint16_t Compression) {
  return Compression == COMPRESSION_CCITTRLE || Compression == COMPRESSION_CCITTRLEW ||
         Compression == COMPRESSION_CCITTFAX3 || Compression == COMPRESSION_CCITTFAX4;
}

// A fax page read row by row: a row the decoder cannot finish ends only its
// strip (the next strip starts afresh), and rows that are lost show as
// paper. Problems counts the rows lost and those the decoder reported as
// damaged and mended itself.
struct TFaxRead {
  TRowsRead Read;
  int64_t Problems = 0;
};

TFaxRead ReadFaxRows(TIFF* Tif, uint8_t* Bits, uint32_t Height, size_t RowBytes, uint8_t Paper) {
  uint32_t rps = 0;
  TIFFGetFieldDefaulted(Tif, TIFFTAG_ROWSPERSTRIP, &rps);
  if (rps == 0 || rps > Height) rps = Height;
  const tmsize_t lineSize = TIFFScanlineSize(Tif);
  if (lineSize <= 0) return {{}, int64_t(Height)};
  std::vector<uint8_t> line(static_cast<size_t>(lineSize));
  const int64_t warningsBefore = Warnings;
  uint32_t good = 0;
  for (uint64_t y = 0; y < Height;) {
    uint8_t* row = Bits + size_t(y) * RowBytes;
    if (TIFFReadScanline(Tif, line.data(), uint32_t(y), 0) < 0) {
      const uint64_t next = std::min<uint64_t>(Height, (y / rps + 1) * rps);
      std::memset(row, Paper, size_t(next - y) * RowBytes);
      y = next;
      continue;
    }
    std::memcpy(row, line.data(), std::min(RowBytes, line.size()));
    ++good;
    ++y;
  }
  return {{good, good > 0}, int64_t(Height - good) + (Warnings - warningsBefore)};
}

// A fax page. Rows the decoder loses show as paper and the rest of the page
// is kept. Group 3 pages of 1-D rows that decode with problems are read
// again as rows without end-of-line codes, which some writers leave out, and
// the reading with fewer problems is kept.
TRowsRead ReadFaxPage(TIFF* Tif, TImageData& Image, size_t RowBytes, uint16_t Compression, uint16_t Photometric) {
  const uint8_t paper = Photometric == PHOTOMETRIC_MINISBLACK ? 0xFF : 0x00;
  const uint32_t height = uint32_t(Image.Height);
  TFaxRead best = ReadFaxRows(Tif, Image.Bits, height, RowBytes, paper);
  uint32_t options = 0;
  TIFFGetField(Tif, TIFFTAG_GROUP3OPTIONS, &options);
  if (best.Problems > 0 && Compression == COMPRESSION_CCITTFAX3 && !(options & GROUP3OPT_2DENCODING) &&
      TIFFSetField(Tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTRLE) &&
      TIFFSetField(Tif, TIFFTAG_FAXMODE, FAXMODE_NORTC | FAXMODE_NOEOL)) {
    std::vector<uint8_t> other(size_t(Image.Size));
    const TFaxRead again = ReadFaxRows(Tif, other.data(), height, RowBytes, paper);
    if (again.Problems < best.Problems) {
      std::memcpy(Image.Bits, other.data(), other.size());
      best = again;
    }
  }
  return best.Read;
}

// Associated (premultiplied) alpha to the engine's straight alpha.
void Unpremultiply(TImageData& Image) {
  const size_t pixels = size_t(Image.Width) * size_t(Image.Height);
  if (Image.Format == ifA8Gray8) {
    uint8_t* p = Image.Bits;
    for (size_t i = 0; i < pixels; ++i, p += 2)
      if (p[1] != 255) p[0] = p[1] ? uint8_t(std::min(255u, p[0] * 255u / p[1])) : 0;
  } else if (Image.Format == ifA16Gray16) {
    uint16_t px[2];
    for (size_t i = 0; i < pixels; ++i) {
      std::memcpy(px, Image.Bits + 4 * i, 4);
      if (px[1] == 65535) continue;
      px[0] = px[1] ? uint16_t(std::min<uint32_t>(65535u, px[0] * 65535u / px[1])) : 0;
      std::memcpy(Image.Bits + 4 * i, px, 4);
    }
  } else if (Image.Format == ifA8R8G8B8) {
    uint8_t* p = Image.Bits;
    for (size_t i = 0; i < pixels; ++i, p += 4) {
      unsigned a = p[3];
      if (a == 255) continue;
      for (int c = 0; c < 3; ++c) p[c] = a ? uint8_t(std::min(255u, p[c] * 255u / a)) : 0;
    }
  } else if (Image.Format == ifA16R16G16B16) {
    uint16_t px[4];
    for (size_t i = 0; i < pixels; ++i) {
      std::memcpy(px, Image.Bits + 8 * i, 8);
      uint32_t a = px[3];
      if (a == 65535) continue;
      for (int c = 0; c < 3; ++c) px[c] = a ? uint16_t(std::min<uint32_t>(65535u, px[c] * 65535u / a)) : 0;
      std::memcpy(Image.Bits + 8 * i, px, 8);
    }
  }
}

// ---------------------------------------------------------------------------
// Orientation: the stored raster turned upright (tag values 2 to 8)

// One pixel of a given byte size, so that rows can be walked with typed
// pointers and pixels moved by plain assignment.
template <size_t N>
struct TPixelBytes {
  uint8_t B[N];
};

// Orientations 2 (mirror), 3 (half turn) and 4 (flip) keep the size and are
// done in place.
template <size_t N>
void FlipInPlace(uint8_t* Bits, size_t Width, size_t Height, bool Mirror, bool Flip) {
  using P = TPixelBytes<N>;
  const size_t stride = Width * N;
  if (Flip)
    for (size_t y = 0; y < Height / 2; ++y)
      std::swap_ranges(Bits + y * stride, Bits + (y + 1) * stride, Bits + (Height - 1 - y) * stride);
  if (Mirror)
    for (size_t y = 0; y < Height; ++y) {
      P* row = reinterpret_cast<P*>(Bits + y * stride);
      std::reverse(row, row + Width);
    }
}

// Orientations 5 to 8 exchange rows and columns: stored pixel (c, r) of a
// Width x Height raster goes to (x, y) of the Height x Width result, with
// x = r or Height-1-r and y = c or Width-1-c. Blocks keep both sides in cache.
template <size_t N>
void TransposeInto(const uint8_t* Src, size_t Width, size_t Height, uint8_t* Dst, bool ReverseX, bool ReverseY) {
  using P = TPixelBytes<N>;
  const P* src = reinterpret_cast<const P*>(Src);
  P* dst = reinterpret_cast<P*>(Dst);
  constexpr size_t Block = 32;
  for (size_t r0 = 0; r0 < Height; r0 += Block) {
    const size_t r1 = std::min(Height, r0 + Block);
    for (size_t c0 = 0; c0 < Width; c0 += Block) {
      const size_t c1 = std::min(Width, c0 + Block);
      for (size_t r = r0; r < r1; ++r) {
        const P* row = src + r * Width;
        P* column = dst + (ReverseX ? Height - 1 - r : r);
        if (ReverseY)
          for (size_t c = c0; c < c1; ++c) column[(Width - 1 - c) * Height] = row[c];
        else
          for (size_t c = c0; c < c1; ++c) column[c * Height] = row[c];
      }
    }
  }
}

template <typename F>
bool WithPixelSize(size_t Bytes, F&& Body) {
  switch (Bytes) {
    case 1:
      Body(std::integral_constant<size_t, 1>());
      return true;
    case 2:
      Body(std::integral_constant<size_t, 2>());
      return true;
    case 3:
      Body(std::integral_constant<size_t, 3>());
      return true;
    case 4:
      Body(std::integral_constant<size_t, 4>());
      return true;
    case 6:
      Body(std::integral_constant<size_t, 6>());
      return true;
    case 8:
      Body(std::integral_constant<size_t, 8>());
      return true;
    case 16:
      Body(std::integral_constant<size_t, 16>());
      return true;
    default:
      return false;
  }
}

// 1-bit rows (most significant bit first) go bit by bit into a fresh raster;
// bilevel pages are small next to the byte formats.
void OrientBits(const TImageData& Src, TImageData& Dst, uint16_t Orientation) {
  const size_t w = size_t(Src.Width), h = size_t(Src.Height);
  const size_t srcRow = (w + 7) / 8, dstRow = (size_t(Dst.Width) + 7) / 8;
  for (size_t r = 0; r < h; ++r) {
    const uint8_t* row = Src.Bits + r * srcRow;
    for (size_t c = 0; c < w; ++c) {
      if (!(row[c >> 3] & (0x80 >> (c & 7)))) continue;
      size_t x, y;
      switch (Orientation) {
        case ORIENTATION_TOPRIGHT:
          x = w - 1 - c, y = r;
          break;
        case ORIENTATION_BOTRIGHT:
          x = w - 1 - c, y = h - 1 - r;
          break;
        case ORIENTATION_BOTLEFT:
          x = c, y = h - 1 - r;
          break;
        case ORIENTATION_LEFTTOP:
          x = r, y = c;
          break;
        case ORIENTATION_RIGHTTOP:
          x = h - 1 - r, y = c;
          break;
        case ORIENTATION_RIGHTBOT:
          x = h - 1 - r, y = w - 1 - c;
          break;
        default:  // ORIENTATION_LEFTBOT
          x = r, y = w - 1 - c;
          break;
      }
      Dst.Bits[y * dstRow + (x >> 3)] |= uint8_t(0x80 >> (x & 7));
    }
  }
}

bool Transposes(uint16_t Orientation) {
  return Orientation >= ORIENTATION_LEFTTOP && Orientation <= ORIENTATION_LEFTBOT;
}

// Turns a loaded raster upright; false only when the turned copy cannot be made.
bool OrientImage(TImageData& Image, uint16_t Orientation) {
  if (Orientation <= ORIENTATION_TOPLEFT || Orientation > ORIENTATION_LEFTBOT) return true;
  const bool transpose = Transposes(Orientation);
  const size_t w = size_t(Image.Width), h = size_t(Image.Height);
  const size_t pixelBytes = size_t(FindDescriptor(Image.Format)->BytesPerPixel);
  if (!transpose && Image.Format != ifBinary) {
    const bool mirror = Orientation != ORIENTATION_BOTLEFT, flip = Orientation != ORIENTATION_TOPRIGHT;
    return WithPixelSize(pixelBytes, [&](auto n) { FlipInPlace<decltype(n)::value>(Image.Bits, w, h, mirror, flip); });
  }
  TImageData turned;
  InitImage(turned);
  if (!NewImage(transpose ? Image.Height : Image.Width, transpose ? Image.Width : Image.Height, Image.Format, turned))
    return false;
  if (Image.Format == ifBinary) {
    OrientBits(Image, turned, Orientation);
  } else {
    const bool reverseX = Orientation == ORIENTATION_RIGHTTOP || Orientation == ORIENTATION_RIGHTBOT;
    const bool reverseY = Orientation == ORIENTATION_RIGHTBOT || Orientation == ORIENTATION_LEFTBOT;
    if (!WithPixelSize(pixelBytes, [&](auto n) {
          TransposeInto<decltype(n)::value>(Image.Bits, w, h, turned.Bits, reverseX, reverseY);
        })) {
      FreeImage(turned);
      return false;
    }
  }
  std::swap(turned.Palette, Image.Palette);
  FreeImage(Image);
  Image = turned;
  return true;
}

// 8-bit CIE L*a*b* (a and b signed) to sRGB, in place; stored order L, a, b.
void LabToRgb(TImageData& Image) {
  const size_t bpp = size_t(FindDescriptor(Image.Format)->BytesPerPixel);
  const size_t pixels = size_t(Image.Width) * size_t(Image.Height);
  uint8_t* p = Image.Bits;
  for (size_t i = 0; i < pixels; ++i, p += bpp) {
    double rgb[3];
    LabToSrgb(p[0] * 100.0 / 255, int8_t(p[1]), int8_t(p[2]), rgb);
    for (int k = 0; k < 3; ++k) p[2 - k] = uint8_t(std::lround(rgb[k] * 255));
  }
}

// Replaces Image by one in Format filled by Fill(new image).
template <typename F>
bool Rebuild(TImageData& Image, TImageFormat Format, F&& Fill) {
  TImageData out;
  InitImage(out);
  if (!NewImage(Image.Width, Image.Height, Format, out)) return false;
  Fill(out);
  FreeImage(Image);
  Image = out;
  return true;
}

// Decoded bytes per stored byte at a scheme's best; 0 where no bound is
// known (the scheme's strips then only have to exist).
int64_t BestRatio(uint16_t Compression, int64_t RowBytes) {
  switch (Compression) {
    case COMPRESSION_NONE:
      return 1;
    case COMPRESSION_PACKBITS:
      return 64;  // 128 bytes from a 2-byte run
    case COMPRESSION_LZW:
      return 2731;  // at most 4096 bytes per 12-bit code
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
      return 1032;
    case COMPRESSION_JPEG:
    case COMPRESSION_OJPEG:
      return 4096;  // a bit per 8x8 block of up to 8 samples
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTRLEW:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4:
      return 8 * std::max<int64_t>(RowBytes, 1);  // an unchanged row costs one bit
    default:
      return 0;
  }
}

// A directory's strips (or tiles) must be able to describe at least this
// part of the picture: strips that are missing or lie past the end of the
// input describe nothing, and the rest at most their scheme's best ratio.
// Honestly truncated files above that keep their partial load.
constexpr int64_t TiffMinDescribedPart = 8;

void CheckStripsPlausible(TIFF* Tif, uint32_t Width, uint32_t Height, uint16_t Compression) {
  const bool tiled = TIFFIsTiled(Tif) != 0;
  const uint32_t count = tiled ? TIFFNumberOfTiles(Tif) : TIFFNumberOfStrips(Tif);
  const int64_t chunkRaw = tiled ? int64_t(TIFFTileSize64(Tif)) : int64_t(TIFFStripSize64(Tif));
  const int64_t ratio = BestRatio(Compression, int64_t(TIFFScanlineSize64(Tif)));
  const int64_t inputSize = int64_t(TIFFGetSizeProc(Tif)(TIFFClientdata(Tif)));
  if (count == 0 || chunkRaw <= 0) return;
  int64_t present = 0, reachable = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const int64_t offset = int64_t(TIFFGetStrileOffset(Tif, i));
    const int64_t bytes = int64_t(TIFFGetStrileByteCount(Tif, i));
    if (offset <= 0 || bytes <= 0 || offset >= inputSize) continue;
    const int64_t held = std::min(bytes, inputSize - offset);
    present += held;
    reachable += ratio > 0 ? std::min(chunkRaw, held > chunkRaw / ratio ? chunkRaw : held * ratio) : chunkRaw;
  }
  // Strips that share their bytes hold them only once.
  if (present > inputSize) {
    present = inputSize;
    if (ratio > 0 && inputSize <= INT64_MAX / ratio) reachable = std::min(reachable, inputSize * ratio);
  }
  const int64_t declared = chunkRaw * int64_t(count);
  if (__int128(reachable) * TiffMinDescribedPart >= declared) return;
  // Stated in the stored bytes: how many the picture would need at least.
  CheckPlausibleSize(Width, Height, declared, present,
                     std::max<int64_t>(1, present > 0 ? reachable * TiffMinDescribedPart / present : 1));
}

// The library's RGBA reader, one strip (or row of tiles) at a time straight
// into the rows of Image, as TIFFReadRGBAStrip and TIFFReadRGBATile do but
// without their bottom-up staging buffer: asked for the file's own
// orientation it leaves the rows as stored, and they are turned afterwards
// like those of the direct formats. Returns the rows read before the first
// strip or tile that failed.
uint32_t ReadRgbaBands(TIFF* Tif, TImageData& Image) {
  TIFFRGBAImage rgba;
  char why[1024] = "";
  if (!TIFFRGBAImageBegin(&rgba, Tif, 1, why)) {
    LastError = std::string("LibTIFF: ") + why;
    return 0;
  }
  rgba.req_orientation = rgba.orientation;
  const uint32_t width = uint32_t(Image.Width), height = uint32_t(Image.Height);
  uint32_t band = 0;
  if (TIFFIsTiled(Tif))
    TIFFGetField(Tif, TIFFTAG_TILELENGTH, &band);
  else
    TIFFGetFieldDefaulted(Tif, TIFFTAG_ROWSPERSTRIP, &band);
  if (band == 0 || band > height) band = height;
  uint32_t done = 0;
  while (done < height) {
    const uint32_t rows = std::min(band, height - done);
    rgba.row_offset = int(done);
    rgba.col_offset = 0;
    uint32_t* raster = reinterpret_cast<uint32_t*>(Image.Bits) + size_t(done) * width;
    if (!TIFFRGBAImageGet(&rgba, raster, width, rows)) break;
    done += rows;
  }
  TIFFRGBAImageEnd(&rgba);
  return done;
}

void ReadColormap(TIFF* Tif, uint16_t Bits, TPixel32* Palette) {
  uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
  if (!TIFFGetField(Tif, TIFFTAG_COLORMAP, &r, &g, &b) || !r || !g || !b) return;
  const int entries = 1 << std::min<int>(Bits, 8);
  // Some writers store 8-bit entries; a 16-bit map that dark does not
  // occur in practice.
  const uint16_t top = std::max(
      {*std::max_element(r, r + entries), *std::max_element(g, g + entries), *std::max_element(b, b + entries)});
  const int shift = top < 256 ? 0 : 8;
  for (int i = 0; i < entries; ++i)
    Palette[i] = MakeColor32(255, uint8_t(r[i] >> shift), uint8_t(g[i] >> shift), uint8_t(b[i] >> shift));
}

// ---------------------------------------------------------------------------
// Row by row: the pages whose samples are the engine's pixels as they are
// stored (after the red-blue swap and the inversion of white-is-zero gray),
// one scanline or one band of tiles at a time.

class TTiffRowSource : public TRowSource {
 public:
  // Tif at the page to read; with Owned it takes over Tif and Handle.
  TTiffRowSource(TIFF* Tif, TImageFormat Format, uint32_t Width, uint32_t Height, uint16_t Photometric,
                 uint16_t Bits, bool Owned, TIOHandle Handle = nullptr)
      : FTif(Tif), FOwned(Owned), FHandle(Handle), FPhotometric(Photometric) {
    FWidth = int32_t(Width);
    FHeight = int32_t(Height);
    FFormat = Format;
    const TFormatDescriptor* info = FindDescriptor(Format);
    FPixelBytes = size_t(info->BytesPerPixel);
    FSampleBytes = FPixelBytes / size_t(std::max<int32_t>(info->ChannelCount, 1));
    FRowBytes = Format == ifBinary ? (size_t(Width) + 7) / 8 : size_t(Width) * FPixelBytes;
    if (Format == ifIndex8) {
      FPalette.assign(256, TPixel32{0});
      ReadColormap(Tif, Bits, FPalette.data());
    }
    FTiled = TIFFIsTiled(Tif) != 0;
    if (FTiled) {
      TIFFGetField(Tif, TIFFTAG_TILEWIDTH, &FTileW);
      TIFFGetField(Tif, TIFFTAG_TILELENGTH, &FTileH);
      const tmsize_t tileSize = TIFFTileSize(Tif), tileRow = TIFFTileRowSize(Tif);
      if (FTileW == 0 || FTileH == 0 || tileSize <= 0 || tileRow <= 0) throw EImagingError("LibTIFF: bad tile size.");
      FTileRow = size_t(tileRow);
      FTile.resize(size_t(tileSize));
      FBand.resize(FRowBytes * std::min<uint32_t>(FTileH, Height));
    } else {
      const tmsize_t lineSize = TIFFScanlineSize(Tif);
      if (lineSize <= 0) throw EImagingError("LibTIFF: bad scanline size.");
      FLine.resize(std::max(size_t(lineSize), FRowBytes));
    }
  }
  ~TTiffRowSource() override {
    if (!FOwned) return;
    TIFFClose(FTif);
    if (FHandle) FileIO.Close(FHandle);
  }

  bool ReadRow(uint8_t* Row) override {
    if (FRowsRead >= FHeight || FTruncated) return false;
    const uint32_t y = uint32_t(FRowsRead);
    if (FTiled) {
      if (y % FTileH == 0 && !ReadTileBand(y)) {
        FTruncated = true;
        return false;
      }
      std::memcpy(Row, FBand.data() + size_t(y % FTileH) * FRowBytes, FRowBytes);
    } else {
      if (TIFFReadScanline(FTif, FLine.data(), y, 0) < 0) {
        FTruncated = true;
        return false;
      }
      std::memcpy(Row, FLine.data(), FRowBytes);
    }
    if (FPhotometric == PHOTOMETRIC_RGB) SwapRedBlue(Row, size_t(FWidth), FPixelBytes, FSampleBytes);
    if (FPhotometric == PHOTOMETRIC_MINISWHITE)
      for (size_t i = 0; i < FRowBytes; ++i) Row[i] = uint8_t(~Row[i]);
    ++FRowsRead;
    return true;
  }

 private:
  bool ReadTileBand(uint32_t Top) {
    const size_t pixelBits = FWidth ? FRowBytes * 8 / size_t(FWidth) : 0;
    const uint32_t rows = std::min<uint32_t>(FTileH, uint32_t(FHeight) - Top);
    for (uint32_t tx = 0; tx < uint32_t(FWidth); tx += FTileW) {
      if (TIFFReadTile(FTif, FTile.data(), tx, Top, 0, 0) < 0) return false;
      const size_t startByte = size_t(tx) * pixelBits / 8;
      if (startByte >= FRowBytes) continue;
      const size_t bytes = std::min(FTileRow, FRowBytes - startByte);
      for (uint32_t r = 0; r < rows; ++r)
        std::memcpy(FBand.data() + size_t(r) * FRowBytes + startByte, FTile.data() + size_t(r) * FTileRow, bytes);
    }
    return true;
  }

  TIFF* FTif;
  bool FOwned;
  TIOHandle FHandle;
  uint16_t FPhotometric;
  size_t FPixelBytes = 1, FSampleBytes = 1;
  bool FTiled = false;
  uint32_t FTileW = 0, FTileH = 0;
  size_t FTileRow = 0;
  std::vector<uint8_t> FLine, FTile, FBand;
};

// The page's engine format when its rows can come as they are stored;
// ifUnknown when the page needs the whole load's conversions.
TImageFormat StreamableFormat(TIFF* Tif) {
  uint16_t bits = 1, samples = 1, sampleFormat = SAMPLEFORMAT_UINT, photometric = 0, planar = PLANARCONFIG_CONTIG,
           compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(Tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(Tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(Tif, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
  if (!TIFFGetField(Tif, TIFFTAG_PHOTOMETRIC, &photometric))
    photometric = samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  TIFFGetFieldDefaulted(Tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(Tif, TIFFTAG_COMPRESSION, &compression);
  uint16_t extraCount = 0;
  uint16_t* extra = nullptr;
  const bool associated = TIFFGetField(Tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extra) && extraCount > 0 && extra &&
                          extra[0] == EXTRASAMPLE_ASSOCALPHA;
  if (sampleFormat != SAMPLEFORMAT_UINT || associated || (planar != PLANARCONFIG_CONTIG && samples > 1) ||
      IsFax(compression) || compression == COMPRESSION_OJPEG)
    return ifUnknown;
  const TImageFormat format = DirectFormat(photometric, sampleFormat, bits, samples);
  // 32-bit gray is shown through conversions a row does not take apart.
  return format == ifGray32 ? ifUnknown : format;
}

// The page streamed through the resampler to Target (see SetStreamResizeHint).
bool LoadStreamedDirectory(TIFF* Tif, TImageData& Image, TMetadata& Meta, int32_t Index, TImageFormat Format,
                           uint32_t Width, uint32_t Height, uint16_t Photometric, uint16_t Bits, uint16_t Orientation,
                           TStreamTarget Target) {
  if (Transposes(Orientation) && OrientPhotos()) std::swap(Target.Width, Target.Height);
  if (!Target.Pixels) return NewImage(Target.Width, Target.Height, ifR8G8B8, Image);
  TTiffRowSource rows(Tif, Format, Width, Height, Photometric, Bits, false);
  if (!NewImage(Target.Width, Target.Height, ifA8R8G8B8, Image)) return false;
  TStreamResampler resampler(rows.Width(), rows.Height(), Image, Target.Filter);
  std::vector<uint8_t> row(rows.RowBytes() + 8);
  while (rows.ReadRow(row.data())) resampler.PushRow(row.data(), rows.Format(), rows.Palette());
  if (rows.RowsRead() == 0) {
    FreeImage(Image);
    return false;
  }
  if (rows.Truncated())
    Meta.SetMetaItem(SMetaDecodedRows, int64_t(rows.RowsRead()) * Target.Height / rows.Height(), Index);
  resampler.Finish(rows.Format(), rows.Palette());
  if (!FinishStreamedPicture(Image, resampler, rows.Format()) || (OrientPhotos() && !OrientImage(Image, Orientation))) {
    FreeImage(Image);
    return false;
  }
  return true;
}

bool LoadDirectory(TIFF* Tif, TImageData& Image, TMetadata& Meta, int32_t Index, bool MayStream) {
  uint32_t width = 0, height = 0;
  TIFFGetField(Tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(Tif, TIFFTAG_IMAGELENGTH, &height);
  uint16_t orientation = ORIENTATION_TOPLEFT, bits = 1, samples = 1, sampleFormat = SAMPLEFORMAT_UINT,
           photometric = 0, planar = PLANARCONFIG_CONTIG, compression = COMPRESSION_NONE, resUnit = RESUNIT_INCH;
  TIFFGetFieldDefaulted(Tif, TIFFTAG_ORIENTATION, &orientation);
  TIFFGetFieldDefaulted(Tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(Tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(Tif, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
  // Without the tag: gray for one or two samples, RGB for more.
  if (!TIFFGetField(Tif, TIFFTAG_PHOTOMETRIC, &photometric))
    photometric = samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  TIFFGetFieldDefaulted(Tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(Tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(Tif, TIFFTAG_RESOLUTIONUNIT, &resUnit);

  Meta.SetMetaItem("TiffResolutionUnit", int64_t(resUnit));
  float xres = 0, yres = 0;
  if (resUnit != RESUNIT_NONE && TIFFGetField(Tif, TIFFTAG_XRESOLUTION, &xres) &&
      TIFFGetField(Tif, TIFFTAG_YRESOLUTION, &yres) && xres >= 0.1f && yres >= 0.1f) {
    // The resolutions belong to the stored rows and columns.
    if (Transposes(orientation) && OrientPhotos()) std::swap(xres, yres);
    Meta.SetPhysicalPixelSize(resUnit == RESUNIT_CENTIMETER ? ruDpcm : ruDpi, xres, yres, false, Index);
  }
  Meta.SetMetaItem("TiffCompressionName", std::string(CompressionName(compression)));
  {
    uint32_t count = 0;
    void* data = nullptr;
    if (TIFFGetField(Tif, TIFFTAG_XMLPACKET, &count, &data) && data && count)
      Meta.SetMetaItem(SMetaXmp, std::string(static_cast<const char*>(data), count), Index);
    // Some writers store the records as bytes, others as longs.
    const TIFFField* iptc = TIFFFindField(Tif, TIFFTAG_RICHTIFFIPTC, TIFF_ANY);
    if (iptc && TIFFGetField(Tif, TIFFTAG_RICHTIFFIPTC, &count, &data) && data && count) {
      const int width = TIFFFieldSetGetSize(iptc);
      const uint64_t bytes = uint64_t(count) * uint64_t(width > 0 ? width : 1);
      if (bytes <= UINT32_MAX) Meta.SetMetaItem(SMetaIptc, std::string(static_cast<const char*>(data), bytes), Index);
    }
    if (OrientPhotos() && orientation > ORIENTATION_TOPLEFT && orientation <= ORIENTATION_LEFTBOT)
      Meta.SetMetaItem(SMetaUpright, int64_t(1), Index);
  }
  uint32_t iccSize = 0;
  const void* icc = nullptr;
  std::string iccBytes;
  if (TIFFGetField(Tif, TIFFTAG_ICCPROFILE, &iccSize, &icc) && icc && iccSize > 0) {
    // A CMYK page leaves the reader as RGB either way: its profile is named,
    // not applied again.
    iccBytes.assign(static_cast<const char*>(icc), iccSize);
    Meta.SetMetaItem(photometric == PHOTOMETRIC_SEPARATED ? SMetaIccApplied : SMetaIccProfile, iccBytes, Index);
  }
  // Plain 8- and 16-bit CMYK with a CMYK profile goes through the profile
  // instead of the library's formula.
  uint16_t inkSet = INKSET_CMYK;
  TIFFGetFieldDefaulted(Tif, TIFFTAG_INKSET, &inkSet);
  TCmykToSrgb cmykProfile;
  const bool profiledCmyk = photometric == PHOTOMETRIC_SEPARATED && samples == 4 && inkSet == INKSET_CMYK &&
                            sampleFormat == SAMPLEFORMAT_UINT && (bits == 8 || bits == 16) &&
                            planar == PLANARCONFIG_CONTIG && !iccBytes.empty() &&
                            cmykProfile.Open(iccBytes, false, false, bits / 8);

  CheckNonEmptySize(width, height);
  if (width > INT32_MAX || height > INT32_MAX) return false;
  try {
    CheckStripsPlausible(Tif, width, height, compression);
  } catch (const EImagingError&) {
    if (Index > 0) return false;  // the pages end before it
    throw;
  }
  if (MayStream) {
    const TImageFormat streamed = StreamableFormat(Tif);
    const bool oriented = OrientPhotos() && orientation > ORIENTATION_TOPLEFT && orientation <= ORIENTATION_LEFTBOT;
    const bool turned = oriented && Transposes(orientation);
    TStreamTarget target;
    // Turned pages are resampled stored and turned afterwards, which only
    // the kernel filters take without moving a sample.
    if (streamed != ifUnknown &&
        AskStreamResize(int32_t(turned ? height : width), int32_t(turned ? width : height), target) &&
        (!oriented || target.Filter == FilterBicubic || target.Filter == FilterLanczos))
      return LoadStreamedDirectory(Tif, Image, Meta, Index, streamed, width, height, photometric, bits,
                                   oriented ? orientation : uint16_t(ORIENTATION_TOPLEFT), target);
  }
  TImageFormat format = ifUnknown;
  // Layouts read as raw samples and turned into an engine format afterwards.
  enum class TAfter {
    None,
    Lab,
    PaletteAlpha,
    Double,
    Rgb32,
    Cmyk16,
    GrayAlpha4,
    Gray12,
    Signed,
    Packed,
    CmykProfile
  } after = TAfter::None;
  // 16-bit separate planes are read plane by plane, so that associated
  // alpha is taken out at full depth rather than after the RGBA reader's
  // reduction to 8 bits.
  const bool planes = planar == PLANARCONFIG_SEPARATE && samples > 1 && !TIFFIsTiled(Tif) &&
                      sampleFormat == SAMPLEFORMAT_UINT && bits == 16 &&
                      DirectFormat(photometric, sampleFormat, bits, samples) != ifUnknown;
  if (planes) {
    format = DirectFormat(photometric, sampleFormat, bits, samples);
  } else if (profiledCmyk) {
    format = bits == 8 ? ifA8R8G8B8 : ifA16R16G16B16;  // C, M, Y, K, turned into B, G, R, A in place
    after = TAfter::CmykProfile;
  } else if (planar == PLANARCONFIG_CONTIG || samples == 1) {
    format = DirectFormat(photometric, sampleFormat, bits, samples);
    if (sampleFormat == SAMPLEFORMAT_UINT && bits == 8 && photometric == PHOTOMETRIC_CIELAB &&
        (samples == 3 || samples == 4)) {
      format = samples == 3 ? ifR8G8B8 : ifA8R8G8B8;
      after = TAfter::Lab;
    } else if (sampleFormat == SAMPLEFORMAT_UINT && bits == 8 && photometric == PHOTOMETRIC_PALETTE && samples == 2) {
      format = ifA8Gray8;  // index and alpha
      after = TAfter::PaletteAlpha;
    } else if (sampleFormat == SAMPLEFORMAT_IEEEFP && bits == 64 && samples == 1 &&
               (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE)) {
      format = ifGray64;  // eight bytes a sample, made floats below
      after = TAfter::Double;
    } else if (sampleFormat == SAMPLEFORMAT_UINT && bits == 32 && samples == 3 && photometric == PHOTOMETRIC_RGB) {
      format = ifB32G32R32F;  // twelve bytes a pixel, made 16-bit below
      after = TAfter::Rgb32;
    } else if (sampleFormat == SAMPLEFORMAT_UINT && bits == 16 && samples == 4 &&
               photometric == PHOTOMETRIC_SEPARATED) {
      format = ifA16R16G16B16;  // C, M, Y, K
      after = TAfter::Cmyk16;
    } else if (sampleFormat == SAMPLEFORMAT_UINT && bits == 4 && samples == 2 &&
               (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE)) {
      format = ifGray8;  // one byte a pixel: gray and alpha nibbles
      after = TAfter::GrayAlpha4;
    } else if (sampleFormat == SAMPLEFORMAT_UINT &&
               (bits == 2 || bits == 4 || (bits == 1 && photometric == PHOTOMETRIC_PALETTE)) && samples == 1 &&
               (photometric == PHOTOMETRIC_PALETTE || photometric == PHOTOMETRIC_MINISBLACK ||
                photometric == PHOTOMETRIC_MINISWHITE)) {
      // A byte a pixel rather than the four of the RGBA reader.
      format = photometric == PHOTOMETRIC_PALETTE ? ifIndex8 : ifGray8;
      after = TAfter::Packed;
    } else if (sampleFormat == SAMPLEFORMAT_INT && (bits == 8 || bits == 16 || bits == 32) && samples == 1 &&
               (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE)) {
      format = bits == 8 ? ifGray8 : bits == 16 ? ifGray16 : ifGray32;  // shown as other viewers do below
      after = TAfter::Signed;
    } else if (sampleFormat == SAMPLEFORMAT_UINT && bits == 12 && samples == 1 &&
               (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE)) {
      format = ifGray16;  // packed rows of 12-bit samples, spread below
      after = TAfter::Gray12;
    }
  }

  if (format != ifUnknown) {
    const TFormatDescriptor* info = FindDescriptor(format);
    size_t rowBytes = format == ifBinary ? (size_t(width) + 7) / 8 : size_t(width) * size_t(info->BytesPerPixel);
    if (after == TAfter::Gray12 || after == TAfter::Packed) rowBytes = (size_t(width) * bits + 7) / 8;
    int64_t bytes = CheckedImageBytes(int64_t(rowBytes), height, 1);
    if (bytes < 0 || bytes > INT32_MAX) return false;
    if (!NewImage(int32_t(width), int32_t(height), format, Image)) return false;
    const TRowsRead read = planes ? ReadPlanes(Tif, Image, samples, 2)
                           : format == ifBinary && IsFax(compression) && !TIFFIsTiled(Tif)
                               ? ReadFaxPage(Tif, Image, rowBytes, compression, photometric)
                               : ReadDirect(Tif, Image, rowBytes);
    if (!read.Any) {
      FreeImage(Image);
      return false;
    }
    if (read.Rows < height) Meta.SetMetaItem(SMetaDecodedRows, int64_t(read.Rows), Index);
    TPixel32 palette[256] = {};
    if (format == ifIndex8 || after == TAfter::PaletteAlpha) {
      ReadColormap(Tif, bits, palette);
      if (format == ifIndex8) std::memcpy(Image.Palette, palette, sizeof(palette));
    }
    if (photometric == PHOTOMETRIC_RGB && after != TAfter::Rgb32)
      SwapRedBlue(Image.Bits, size_t(width) * height, size_t(info->BytesPerPixel),
                  size_t(info->BytesPerPixel / info->ChannelCount));
    const bool floats = sampleFormat == SAMPLEFORMAT_IEEEFP;
    if (photometric == PHOTOMETRIC_MINISWHITE && !floats)
      for (int32_t i = 0; i < Image.Size; ++i) Image.Bits[i] = uint8_t(~Image.Bits[i]);
    bool built = true;
    const size_t pixels = size_t(width) * height;
    if (after == TAfter::CmykProfile) {
      cmykProfile.Convert(Image.Bits, pixels);
    } else if (after == TAfter::Lab) {
      LabToRgb(Image);
    } else if (after == TAfter::PaletteAlpha) {
      const TImageData src = Image;
      built = Rebuild(Image, ifA8R8G8B8, [&](TImageData& Out) {
        for (size_t i = 0; i < pixels; ++i) {
          TPixel32 c = palette[src.Bits[2 * i]];
          c.A = src.Bits[2 * i + 1];
          std::memcpy(Out.Bits + 4 * i, &c, 4);
        }
      });
    } else if (after == TAfter::Rgb32) {
      const TImageData src = Image;
      built = Rebuild(Image, ifR16G16B16, [&](TImageData& Out) {
        for (size_t i = 0; i < pixels; ++i)
          for (size_t c = 0; c < 3; ++c) {
            uint32_t v;
            std::memcpy(&v, src.Bits + 12 * i + 4 * (2 - c), 4);
            const uint16_t w = uint16_t(v >> 16);
            std::memcpy(Out.Bits + 6 * i + 2 * c, &w, 2);
          }
      });
    } else if (after == TAfter::Cmyk16) {
      const TImageData src = Image;
      built = Rebuild(Image, ifR16G16B16, [&](TImageData& Out) {
        for (size_t i = 0; i < pixels; ++i) {
          uint16_t s[4];
          std::memcpy(s, src.Bits + 8 * i, 8);
          const uint32_t k = 65535u - s[3];
          for (size_t c = 0; c < 3; ++c) {
            const uint16_t w = uint16_t((65535u - s[2 - c]) * k / 65535u);  // B from Y, G from M, R from C
            std::memcpy(Out.Bits + 6 * i + 2 * c, &w, 2);
          }
        }
      });
    } else if (after == TAfter::GrayAlpha4) {
      // The inversion above turned both nibbles; alpha is never inverted.
      const bool white = photometric == PHOTOMETRIC_MINISWHITE;
      const TImageData src = Image;
      built = Rebuild(Image, ifA8Gray8, [&](TImageData& Out) {
        for (size_t i = 0; i < pixels; ++i) {
          const uint8_t b = src.Bits[i];
          Out.Bits[2 * i] = uint8_t((b >> 4) * 17);
          Out.Bits[2 * i + 1] = uint8_t(((white ? ~b : b) & 15) * 17);
        }
      });
    } else if (after == TAfter::Gray12) {
      // Rows of packed samples (most significant bits first) lie at the start
      // of the buffer; spread them, last row first, widened to 16 bits.
      for (size_t y = height; y-- > 0;) {
        const uint8_t* row = Image.Bits + y * rowBytes;
        uint16_t line[2];
        for (size_t x = width; x-- > 0;) {
          const size_t bit = x * 12;
          const uint32_t two = uint32_t(row[bit / 8]) << 8 | (bit / 8 + 1 < rowBytes ? row[bit / 8 + 1] : 0);
          const uint32_t v = (bit % 8 ? two : two >> 4) & 0xFFF;
          line[0] = uint16_t(v << 4 | v >> 8);
          std::memcpy(Image.Bits + (y * width + x) * 2, line, 2);
        }
      }
    } else if (after == TAfter::Packed) {
      // Rows of packed samples (most significant bits first) lie at the start
      // of the buffer; spread them to a byte each, last row first. Gray
      // samples are widened to the full range.
      const unsigned mask = (1u << bits) - 1, scale = photometric == PHOTOMETRIC_PALETTE ? 1 : 255 / mask;
      for (size_t y = height; y-- > 0;) {
        const uint8_t* row = Image.Bits + y * rowBytes;
        for (size_t x = width; x-- > 0;) {
          const size_t bit = x * bits;
          const unsigned v = (row[bit / 8] >> (8 - bits - bit % 8)) & mask;
          Image.Bits[y * width + x] = uint8_t(v * scale);
        }
      }
    } else if (after == TAfter::Signed) {
      ShowSignedGray(Image.Bits, pixels, bits / 8u);
    } else if (after == TAfter::Double) {
      const TImageData src = Image;
      built = Rebuild(Image, ifR32F, [&](TImageData& Out) {
        for (size_t i = 0; i < pixels; ++i) {
          double d;
          std::memcpy(&d, src.Bits + 8 * i, 8);
          const float f = float(photometric == PHOTOMETRIC_MINISWHITE ? 1.0 - d : d);
          std::memcpy(Out.Bits + 4 * i, &f, 4);
        }
      });
    }
    uint16_t extraCount = 0;
    uint16_t* extra = nullptr;
    if (TIFFGetField(Tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extra) && extraCount > 0 && extra &&
        extra[0] == EXTRASAMPLE_ASSOCALPHA)
      Unpremultiply(Image);
    // One float channel is gray; the engine's one-channel float format is red.
    if (!built || (OrientPhotos() && !OrientImage(Image, orientation)) || !GrayFloatToRgb(Image)) {
      FreeImage(Image);
      return false;
    }
    return true;
  }

  // Everything else through the library's RGBA reader.
  int64_t bytes = CheckedImageBytes(width, height, 4);
  if (bytes < 0 || bytes > INT32_MAX) return false;
  char why[1024] = "";
  if (!TIFFRGBAImageOK(Tif, why)) throw EImagingError(std::string("LibTIFF: ") + why);
  if (!NewImage(int32_t(width), int32_t(height), ifA8R8G8B8, Image)) return false;
  const uint32_t rows = ReadRgbaBands(Tif, Image);
  if (rows == 0) {
    FreeImage(Image);
    throw EImagingError(LastError);
  }
  if (rows < height) Meta.SetMetaItem(SMetaDecodedRows, int64_t(rows), Index);
  // The reader puts red in the lowest byte; the engine keeps blue there.
  SwapRedBlue(Image.Bits, size_t(width) * height, 4, 1);
  // It hands out alpha premultiplied, whether the file's alpha was or not.
  uint16_t extraCount = 0;
  uint16_t* extra = nullptr;
  if (TIFFGetField(Tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extra) && extraCount > 0 && extra &&
      (extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA))
    Unpremultiply(Image);
  if (OrientPhotos() && !OrientImage(Image, orientation)) {
    FreeImage(Image);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Saving

constexpr uint16_t CompressionCodes[6] = {COMPRESSION_NONE,          COMPRESSION_LZW,  COMPRESSION_PACKBITS,
                                          COMPRESSION_ADOBE_DEFLATE, COMPRESSION_JPEG, COMPRESSION_CCITTFAX4};

// Image gives the size, format and palette; Row(y, Out) the pixels of row y.
bool SaveDirectory(TIFF* Tif, const TImageData& Image, TMetadata& Meta, int32_t Index, int32_t CompressionOption,
                   int32_t JpegQuality, const std::function<void(int32_t, uint8_t*)>& Row) {
  const TFormatDescriptor* info = FindDescriptor(Image.Format);
  const bool binary = Image.Format == ifBinary;
  const uint16_t samples = uint16_t(info->ChannelCount);
  const uint16_t bits = binary ? 1 : uint16_t(8 * info->BytesPerPixel / info->ChannelCount);
  uint16_t photometric = info->IsIndexed                                  ? PHOTOMETRIC_PALETTE
                         : (info->HasGrayChannel || info->ChannelCount == 1) ? PHOTOMETRIC_MINISBLACK
                                                                            : PHOTOMETRIC_RGB;
  uint16_t compression = CompressionCodes[std::clamp(CompressionOption, 0, 5)];
  if (compression == COMPRESSION_JPEG &&
      !(bits == 8 && (samples == 1 || samples == 3) && !info->IsIndexed && !info->IsFloatingPoint))
    compression = COMPRESSION_LZW;
  if (compression == COMPRESSION_CCITTFAX4 && !binary) compression = COMPRESSION_LZW;
  if (binary && compression != COMPRESSION_NONE) compression = COMPRESSION_CCITTFAX4;

  TIFFSetField(Tif, TIFFTAG_IMAGEWIDTH, uint32_t(Image.Width));
  TIFFSetField(Tif, TIFFTAG_IMAGELENGTH, uint32_t(Image.Height));
  TIFFSetField(Tif, TIFFTAG_ORIENTATION, uint16_t(ORIENTATION_TOPLEFT));
  TIFFSetField(Tif, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
  TIFFSetField(Tif, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(Tif, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(Tif, TIFFTAG_SAMPLEFORMAT, uint16_t(info->IsFloatingPoint ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT));
  TIFFSetField(Tif, TIFFTAG_PHOTOMETRIC, photometric);
  if (info->HasAlphaChannel) {
    // Without this tag other readers take the alpha for an unknown extra
    // channel and drop it.
    const uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(Tif, TIFFTAG_EXTRASAMPLES, uint16_t(1), extra);
  }
  TIFFSetField(Tif, TIFFTAG_COMPRESSION, compression);
  if (compression == COMPRESSION_JPEG) TIFFSetField(Tif, TIFFTAG_JPEGQUALITY, int(JpegQuality));
  // Strips of about 256 KB: a reader and this writer (the library buffers
  // the strip being coded) hold one strip, not the picture, and the coders
  // still see long runs. JPEG strips hold whole rows of MCUs.
  const uint64_t scanline = std::max<uint64_t>(TIFFScanlineSize64(Tif), 1);
  uint32_t stripRows = uint32_t(std::max<uint64_t>(1, (uint64_t(256) << 10) / scanline));
  if (compression == COMPRESSION_JPEG) stripRows = std::max<uint32_t>(16, stripRows / 16 * 16);
  TIFFSetField(Tif, TIFFTAG_ROWSPERSTRIP, std::min(stripRows, uint32_t(Image.Height)));

  int32_t unit = ruDpcm;
  uint16_t tiffUnit = RESUNIT_CENTIMETER;
  TMetaValue savedUnit = Meta.GetMetaItemForSaving("TiffResolutionUnit");
  if (auto* v = std::get_if<int64_t>(&savedUnit); v && *v == RESUNIT_INCH) {
    unit = ruDpi;
    tiffUnit = RESUNIT_INCH;
  }
  double xres, yres;
  bool hasRes = Meta.GetPhysicalPixelSize(unit, xres, yres, true, Index) ||
                Meta.GetPhysicalPixelSize(unit, xres, yres, true, 0);
  if (hasRes && xres > 0 && yres > 0) {
    TIFFSetField(Tif, TIFFTAG_RESOLUTIONUNIT, tiffUnit);
    TIFFSetField(Tif, TIFFTAG_XRESOLUTION, float(xres));
    TIFFSetField(Tif, TIFFTAG_YRESOLUTION, float(yres));
  }
  if (info->IsIndexed && Image.Palette) {
    std::vector<uint16_t> r(256), g(256), b(256);
    for (int i = 0; i < 256; ++i) {
      r[size_t(i)] = uint16_t(Image.Palette[i].R * 256);
      g[size_t(i)] = uint16_t(Image.Palette[i].G * 256);
      b[size_t(i)] = uint16_t(Image.Palette[i].B * 256);
    }
    TIFFSetField(Tif, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
  }

  const size_t rowBytes = binary ? (size_t(Image.Width) + 7) / 8 : size_t(Image.Width) * size_t(info->BytesPerPixel);
  std::vector<uint8_t> row(rowBytes);
  const bool swap = photometric == PHOTOMETRIC_RGB;
  for (int32_t y = 0; y < Image.Height; ++y) {
    Row(y, row.data());
    if (swap)
      SwapRedBlue(row.data(), size_t(Image.Width), size_t(info->BytesPerPixel),
                  size_t(info->BytesPerPixel / info->ChannelCount));
    if (TIFFWriteScanline(Tif, row.data(), uint32_t(y), 0) < 0) throw EImagingError(LastError);
  }
  return TIFFWriteDirectory(Tif) != 0;
}

}  // namespace

bool OrientUpright(TImageData& Image, uint16_t Orientation) { return OrientImage(Image, Orientation); }

const std::string& TiffLastError() { return LastError; }

// ---------------------------------------------------------------------------
// TBaseTiffFileFormat

void TBaseTiffFileFormat::Define() {
  Name = "Tagged Image File Format";
  Features = CanLoad | CanSave | IsMultiImage;
  Compression = 1;
  JpegQuality = 90;
  AddMasks("*.tif,*.tiff");
  RegisterOption(ImagingTiffCompression, &Compression);
  RegisterOption(ImagingTiffJpegQuality, &JpegQuality);
}

bool TBaseTiffFileFormat::TestFormat(TIOHandle Handle) {
  if (!Handle) return false;
  TIOFunctions io = GetIO();
  uint8_t id[4];
  int64_t n = io.Read(Handle, id, 4);
  if (n > 0) io.Seek(Handle, -n, soCurrent);
  if (n != 4) return false;
  return (id[0] == 'I' && id[1] == 'I' && id[2] == '*' && id[3] == 0) || (id[0] == 'M' && id[1] == 'M' && id[2] == 0);
}

// ---------------------------------------------------------------------------
// TTiffLibFileFormat

void TTiffLibFileFormat::Define() {
  TBaseTiffFileFormat::Define();
  SupportedFormats.reset();
  for (TImageFormat f : {ifIndex8, ifGray8, ifA8Gray8, ifGray16, ifGray32, ifA16Gray16, ifR8G8B8, ifA8R8G8B8,
                         ifR16G16B16, ifA16R16G16B16, ifR32F, ifA32R32G32B32F, ifR16F, ifA16R16G16B16F, ifBinary})
    SupportedFormats.set(f);
}

// The library refuses to open a file whose first page has a width or height
// of 0; the size is read from that directory, so the refusal can say why.
void CheckFirstPageSize(const TIOFunctions& IO, TIOHandle Handle) {
  const int64_t start = IO.Tell(Handle);
  uint8_t head[8];
  if (IO.Read(Handle, head, 8) != 8) return;
  const bool little = head[0] == 'I';
  auto get16 = [&](const uint8_t* P) { return little ? uint32_t(P[0] | P[1] << 8) : uint32_t(P[0] << 8 | P[1]); };
  auto get32 = [&](const uint8_t* P) {
    return little ? get16(P) | get16(P + 2) << 16 : get16(P) << 16 | get16(P + 2);
  };
  if (get16(head + 2) != 42) return;  // BigTIFF: left to the library
  uint8_t countBytes[2];
  IO.Seek(Handle, start + int64_t(get32(head + 4)), soBeginning);
  if (IO.Read(Handle, countBytes, 2) != 2) return;
  int64_t width = -1, height = -1;
  for (uint32_t k = 0, n = std::min<uint32_t>(get16(countBytes), 4096); k < n; ++k) {
    uint8_t e[12];
    if (IO.Read(Handle, e, 12) != 12) break;
    const uint32_t tag = get16(e), type = get16(e + 2);
    const int64_t value = type == TIFF_SHORT ? get16(e + 8) : type == TIFF_LONG ? get32(e + 8) : -1;
    if (tag == TIFFTAG_IMAGEWIDTH) width = value;
    if (tag == TIFFTAG_IMAGELENGTH) height = value;
  }
  if (width == 0 || height == 0) CheckNonEmptySize(width, height);
}

bool TTiffLibFileFormat::LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel) {
  InstallHandlers();
  const int64_t start = GetIO().Tell(Handle);
  TTiffCloser tif{OpenTiff(GetIO(), Handle, "r")};
  if (!tif.Tif) {
    GetIO().Seek(Handle, start, soBeginning);
    CheckFirstPageSize(GetIO(), Handle);
    return false;
  }
  uint32_t count = std::min<uint32_t>(TIFFNumberOfDirectories(tif.Tif), 65535);
  if (OnlyFirstLevel) count = std::min<uint32_t>(count, 1);
  if (count == 0) return false;
  Images.resize(count);
  for (TImageData& img : Images) InitImage(img);
  // Pages share the frame budget of animations: a hundred fax pages of a
  // few bytes each must not take the machine's memory. A page is counted as
  // it is held, in the format it was decoded in.
  const int64_t budget = GetLoadFrameBudget();
  int64_t spent = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // A directory that cannot be reached ends the pages.
    // A single page that is only to be resampled comes row by row.
    const bool loaded = TIFFSetDirectory(tif.Tif, tdir_t(i)) &&
                        LoadDirectory(tif.Tif, Images[i], *Metadata, int32_t(i), count == 1 && StreamResizeHintSet());
    if (loaded) spent += MappedBytes(int64_t(Images[i].Size));
    const bool overBudget = loaded && i > 0 && spent > budget;
    if (!loaded || overBudget) {
      if (i == 0) return false;
      if (overBudget) Metadata->SetMetaItem(SMetaLoadWarning, FrameBudgetMessage(int64_t(i), int64_t(count)));
      TDynImageDataArray rest(Images.begin() + i, Images.end());
      FreeImagesInArray(rest);
      Images.resize(i);
      break;
    }
  }
  return true;
}

bool TTiffLibFileFormat::SaveData(TIOHandle Handle, const TDynImageDataArray& Images, int32_t) {
  InstallHandlers();
  if (Compression > 5) Compression = 5;
  // The library seeks back to patch offsets while it writes; the file is
  // assembled in memory and goes out front to back in one write.
  TIOFunctions io = GetIO();
  TMemoryStream staging;
  TTiffCloser tif{OpenTiff(StreamIO, static_cast<TStream*>(&staging), "w")};
  if (!tif.Tif) return false;
  for (int32_t i = FirstIndex; i <= LastIndex; ++i) {
    TCompatibleImage compatible;
    if (!MakeCompatible(Images[size_t(i)], compatible)) continue;
    TImageData& image = compatible.Image;
    const size_t rowBytes = image.Height > 0 ? size_t(image.Size) / size_t(image.Height) : 0;
    SaveDirectory(tif.Tif, image, *Metadata, i, Compression, JpegQuality, [&image, rowBytes](int32_t Y, uint8_t* Out) {
      std::memcpy(Out, image.Bits + size_t(Y) * rowBytes, rowBytes);
    });
  }
  TIFFClose(tif.Tif);
  tif.Tif = nullptr;
  const int64_t size = int64_t(staging.Data().size());
  return io.Write(Handle, staging.Data().data(), size) == size;
}

void TTiffLibFileFormat::ConvertToSupported(TImageData& Image, const TFormatDescriptor& Info) {
  if (GetSupportedFormats().test(size_t(Info.Format))) return;
  TImageFormat target;
  if (Info.IsFloatingPoint)
    target = Info.ChannelCount == 1 ? ifR32F : ifA32R32G32B32F;
  else if (Info.HasAlphaChannel)
    target = Info.HasGrayChannel ? ifA16Gray16 : ifA8R8G8B8;
  else
    target = Info.HasGrayChannel ? ifGray32 : ifR8G8B8;
  ConvertToFormat(Image, target);
}

std::unique_ptr<TRowSource> OpenTiffRows(const std::string& FileName) {
  InstallHandlers();
  TIOHandle handle = FileIO.Open(FileName.c_str(), omReadOnly);
  if (!handle) return nullptr;
  TIFF* tif = OpenTiff(FileIO, handle, "r");
  if (!tif) {
    FileIO.Close(handle);
    return nullptr;
  }
  uint32_t width = 0, height = 0;
  uint16_t photometric = 0, bits = 1, samples = 1;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric))
    photometric = samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  const TImageFormat format = StreamableFormat(tif);
  try {
    if (format != ifUnknown && width > 0 && height > 0 && width <= INT32_MAX && height <= INT32_MAX) {
      uint16_t compression = COMPRESSION_NONE;
      TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
      CheckStripsPlausible(tif, width, height, compression);
      return std::make_unique<TTiffRowSource>(tif, format, width, height, photometric, bits, true, handle);
    }
  } catch (...) {
    TIFFClose(tif);
    FileIO.Close(handle);
    throw;
  }
  TIFFClose(tif);
  FileIO.Close(handle);
  return nullptr;
}

bool SaveTiffRows(TIOHandle Handle, const TIOFunctions& IO, TRowSource& Rows, TMetadata& Meta) {
  auto* format = dynamic_cast<TTiffLibFileFormat*>(FindFormatByExtension("tif"));
  if (!format || !CanSaveTiffRows(Rows.Format()) || Rows.Width() <= 0 || Rows.Height() <= 0) return false;
  InstallHandlers();
  format->CheckOptionsValidity();
  if (format->Compression > 5) format->Compression = 5;
  // Straight onto the file: the library seeks back only to patch the
  // directory's offsets, so memory holds a strip, not the picture.
  TTiffCloser tif{OpenTiff(IO, Handle, "w")};
  if (!tif.Tif) return false;
  TImageData shape{};
  InitImage(shape);
  shape.Width = Rows.Width();
  shape.Height = Rows.Height();
  shape.Format = Rows.Format();
  std::vector<TPixel32> palette(256, TPixel32{0xFF000000u});
  if (Rows.Palette()) std::copy(Rows.Palette(), Rows.Palette() + 256, palette.begin());
  shape.Palette = Rows.Format() == ifIndex8 ? palette.data() : nullptr;
  const size_t rowBytes = Rows.RowBytes();
  bool ended = false;
  if (!SaveDirectory(tif.Tif, shape, Meta, 0, format->Compression, format->JpegQuality,
                     [&](int32_t, uint8_t* Out) {
                       // Rows past the end of data that stop early are zero, as in a whole load.
                       if (ended || Rows.Truncated() || !Rows.ReadRow(Out)) {
                         ended = true;
                         std::memset(Out, 0, rowBytes);
                       }
                     }))
    return false;
  TIFFClose(tif.Tif);
  tif.Tif = nullptr;
  return true;
}

bool CanSaveTiffRows(TImageFormat Format) {
  // Binary rows would need packing; the rest go to the file as they come.
  TImageFileFormat* format = FindFormatByExtension("tif");
  return format && Format != ifBinary && format->GetSupportedFormats().test(size_t(Format));
}
