#include "engine/formats/png.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/canvas.h"
#include "engine/colour_management.h"
#include "engine/conversion.h"
#include "engine/errors.h"
#include "engine/formats/jpeg.h"
#include "engine/formats/png_internal.h"
#include "engine/load_limits.h"
#include "engine/memory.h"
#include "engine/metadata_blocks.h"
#include "engine/picture_metadata.h"
#include "engine/resampling.h"
#include "engine/row_source.h"
#include "engine/stream_resample.h"

static_assert(std::endian::native == std::endian::little, "row conversions assume a little-endian host");

using namespace ng;

namespace {

// ---------------------------------------------------------------------------
// Constants

constexpr uint32_t IHDR = ChunkId("IHDR"), IDAT = ChunkId("IDAT"), IEND = ChunkId("IEND"), PLTE = ChunkId("PLTE"),
                   tRNS = ChunkId("tRNS"), pHYs = ChunkId("pHYs"), bKGD = ChunkId("bKGD"), acTL = ChunkId("acTL"),
                   fcTL = ChunkId("fcTL"), fdAT = ChunkId("fdAT"), MHDR = ChunkId("MHDR"), MEND = ChunkId("MEND"),
                   JHDR = ChunkId("JHDR"), JDAT = ChunkId("JDAT"), JDAA = ChunkId("JDAA"),
                   eXIf = ChunkId("eXIf"), iTXt = ChunkId("iTXt"), tEXt = ChunkId("tEXt"), zTXt = ChunkId("zTXt");
// How the colours are meant.
constexpr uint32_t iCCP = ChunkId("iCCP"), sRGB = ChunkId("sRGB"), gAMA = ChunkId("gAMA"), cHRM = ChunkId("cHRM"),
                   cICP = ChunkId("cICP");
// Profiles beyond this are refused: no real one comes near it.
constexpr size_t MaxIccSize = size_t(64) << 20;

constexpr int32_t MHDRSize = 28;
// A deflate stream cannot expand its input more than about 1032 times; a
// header promising more than that from the data at hand is refused before
// anything is allocated.
constexpr int64_t MaxDeflateRatio = 1032;
// The largest blank MNG frame a file without any embedded image may ask for.
constexpr int32_t MaxBlankCanvasSide = 16384;
constexpr int64_t MaxBlankCanvasPixels = int64_t(MaxBlankCanvasSide) * MaxBlankCanvasSide;

std::string ChunkName(uint32_t Id) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) {
    char c = char((Id >> (24 - 8 * i)) & 0xFF);
    s[size_t(i)] = (c >= 32 && c < 127) ? c : '?';
  }
  return s;
}

// ---------------------------------------------------------------------------
// Chunk reader

class TNGFileLoader {
 public:
  TNGFileLoader(const TIOFunctions& IO, TIOHandle Handle) : FIO(IO), FHandle(Handle) {}

  // Reads the signature and every chunk up to the end marker. False for a
  // signature other than Expected's.
  bool LoadFile(TNGFileType Expected);

  std::vector<TFrameInfo> Frames;
  uint8_t MHDRBody[MHDRSize] = {};
  bool IsAnimated = false;
  uint32_t NumFrames = 0, NumPlays = 0;
  std::string Exif, Xmp, Iptc;  // the file's eXIf block, XMP packet and IPTC records
  std::string Icc;            // iCCP, inflated
  TColourDescription Colour;  // sRGB, gAMA, cHRM, cICP
  bool Truncated = false;     // the input ended before its end marker
  std::string CutChunkError;  // set when it ended inside a chunk
  // Set before LoadFile: image data are passed over, not kept; where they
  // start (the first IDAT chunk's header) and how many bytes they have are
  // noted instead, for a reader that takes them as it needs them.
  bool SkipImageData = false;
  int64_t FirstDataOffset = -1;
  int64_t ImageDataBytes = 0;

 private:
  void ReadBody(uint32_t Name, uint8_t* Dest, uint32_t Length);
  void ReadColourChunk(uint32_t Name, const uint8_t* B, uint32_t Length);
  TFrameInfo* Current() { return Frames.empty() ? nullptr : &Frames.back(); }

  TIOFunctions FIO;
  TIOHandle FHandle;
  std::vector<uint8_t> FFilePalette, FFileTransparency;
  bool FHasFilePalette = false, FHasFileTransparency = false;
  int64_t FInputSize = 0;
};

void TNGFileLoader::ReadBody(uint32_t Name, uint8_t* Dest, uint32_t Length) {
  if (Length == 0) return;
  if (FIO.Read(FHandle, Dest, Length) != int64_t(Length))
    throw EImagingError(FormatStr("Error when reading %s chunk data. File may be corrupted.", ChunkName(Name).c_str()));
}

// A damaged colour chunk is passed over: the picture loads unmanaged.
void TNGFileLoader::ReadColourChunk(uint32_t Name, const uint8_t* B, uint32_t Length) {
  if (Name == iCCP) {
    // Name (1-79 bytes), a zero, compression method 0, zlib data.
    const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(B, 0, std::min<uint32_t>(Length, 80)));
    if (!Icc.empty() || !zero || size_t(zero - B) + 2 > Length || zero[1] != 0) return;
    const size_t at = size_t(zero - B) + 2;
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return;
    z.next_in = const_cast<Bytef*>(B + at);
    z.avail_in = uInt(Length - at);
    std::string out;
    int rc = Z_OK;
    // No more than the compressed bytes can give.
    const size_t limit = std::min(MaxIccSize, size_t(Length - at) * size_t(MaxDeflateRatio));
    while (rc == Z_OK && out.size() < limit) {
      const size_t old = out.size();
      out.resize(old + 65536);
      z.next_out = reinterpret_cast<Bytef*>(out.data() + old);
      z.avail_out = 65536;
      rc = inflate(&z, Z_NO_FLUSH);
      out.resize(old + 65536 - z.avail_out);
      if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
    }
    inflateEnd(&z);
    if (rc == Z_STREAM_END) Icc = std::move(out);
  } else if (Name == sRGB && Length >= 1) {
    Colour.IsSrgb = true;
    Colour.RenderingIntent = B[0];
  } else if (Name == gAMA && Length >= 4 && LoadBE32(B) > 0) {
    Colour.HasGamma = true;
    Colour.Gamma = LoadBE32(B) / 100000.0;
  } else if (Name == cHRM && Length >= 32) {
    double v[8];
    for (int i = 0; i < 8; ++i) v[i] = LoadBE32(B + 4 * i) / 100000.0;
    if (v[1] <= 0 || v[3] <= 0 || v[5] <= 0 || v[7] <= 0) return;
    Colour.HasChromaticities = true;
    Colour.WhiteX = v[0], Colour.WhiteY = v[1], Colour.RedX = v[2], Colour.RedY = v[3];
    Colour.GreenX = v[4], Colour.GreenY = v[5], Colour.BlueX = v[6], Colour.BlueY = v[7];
  } else if (Name == cICP && Length >= 4) {
    Colour.HasCicp = true;
    Colour.Primaries = B[0];
    Colour.Transfer = B[1];
    Colour.Matrix = B[2];
    Colour.FullRange = B[3] != 0;
  }
}

bool TNGFileLoader::LoadFile(TNGFileType Expected) {
  uint8_t sig[8];
  if (FIO.Read(FHandle, sig, 8) != 8) return false;
  const uint8_t* want = Expected == ngPNG ? PNGSignature : Expected == ngMNG ? MNGSignature : JNGSignature;
  if (std::memcmp(sig, want, 8) != 0) return false;
  FInputSize = GetInputSize(FIO, FHandle);

  std::vector<uint8_t> body;
  std::optional<TPrefault> prefault;  // the image data's block, while it is read
  bool first = true;
  for (;;) {
    uint8_t head[8];
    if (FIO.Read(FHandle, head, 8) != 8) {
      Truncated = true;
      break;
    }
    uint32_t length = LoadBE32(head), name = LoadBE32(head + 4);
    // A length the rest of the input cannot hold is a truncated chunk. Once
    // image data have come, the file was cut short: what it holds is kept
    // (the decoder then shows the rows that arrived).
    int64_t here = FIO.Tell(FHandle);
    if (int64_t(length) > FInputSize - here) {
      TFrameInfo* frame = Current();
      const bool imageData = name == IDAT || name == fdAT;
      if (!frame || (!imageData && frame->Data.empty() && FirstDataOffset < 0))
        throw EImagingError(
            FormatStr("Error when reading %s chunk data. File may be corrupted.", ChunkName(name).c_str()));
      Truncated = true;
      CutChunkError = FormatStr("Error when reading %s chunk data. File may be corrupted.", ChunkName(name).c_str());
      if (SkipImageData && name == IDAT) {
        if (FirstDataOffset < 0) FirstDataOffset = here - 8;
        ImageDataBytes += FInputSize - here;
      } else if (imageData && FInputSize - here > (name == fdAT ? 4 : 0)) {
        const uint32_t sequence = name == fdAT ? 4 : 0;
        FIO.Seek(FHandle, sequence, soCurrent);
        const uint32_t present = uint32_t(FInputSize - here) - sequence;
        ReadBody(name, frame->Data.Grow(present), present);
      }
      break;
    }

    if (Expected == ngMNG && first) {
      first = false;
      if (name == MHDR) {
        body.resize(length);
        ReadBody(name, body.data(), length);
        if (length > 0) std::memcpy(MHDRBody, body.data(), std::min<size_t>(length, MHDRSize));
        FIO.Seek(FHandle, 4, soCurrent);
        continue;
      }
    }
    if (name == MEND || (Expected != ngMNG && name == IEND)) break;

    TFrameInfo* frame = Current();
    if (frame && SkipImageData && (name == IDAT || name == fdAT)) {
      if (name == IDAT && FirstDataOffset < 0) FirstDataOffset = here - 8;
      if (name == IDAT) ImageDataBytes += length;
      FIO.Seek(FHandle, int64_t(length) + 4, soCurrent);
      continue;
    }
    if (frame && (name == IDAT || name == fdAT)) {
      // Image data go straight to the frame's stream. The first frame's
      // stream gets room for the rest of the input at once: a big picture's
      // data then arrive without a single reallocation.
      uint32_t sequence = name == fdAT ? std::min<uint32_t>(4, length) : 0;
      uint8_t skipped[4];
      ReadBody(name, skipped, sequence);
      TByteBuffer& data = frame->Data;
      if (data.empty() && Frames.size() == 1) {
        data.Reserve(size_t(FInputSize - here));
        if (!prefault) prefault.emplace(const_cast<uint8_t*>(data.data()), size_t(FInputSize - here));
      }
      ReadBody(name, data.Grow(length - sequence), length - sequence);
      FIO.Seek(FHandle, 4, soCurrent);  // CRC, read past and not verified
      continue;
    }
    if (frame && (name == JDAT || name == JDAA)) {
      std::vector<uint8_t>& data = name == JDAT ? frame->JpegData : frame->JpegAlpha;
      size_t old = data.size();
      data.resize(old + length);
      ReadBody(name, data.data() + old, length);
      FIO.Seek(FHandle, 4, soCurrent);
      continue;
    }

    bool wanted = name == IHDR || name == JHDR || name == fcTL || name == PLTE || name == tRNS || name == pHYs ||
                  name == acTL || name == bKGD || name == iCCP || name == sRGB || name == gAMA || name == cHRM ||
                  name == cICP || (name == eXIf && Exif.empty()) || (name == iTXt && Xmp.empty()) || name == tEXt ||
                  name == zTXt;
    if (!wanted) {
      FIO.Seek(FHandle, int64_t(length) + 4, soCurrent);
      continue;
    }
    body.resize(length);
    ReadBody(name, body.data(), length);
    FIO.Seek(FHandle, 4, soCurrent);
    const uint8_t* b = body.data();

    if (name == IHDR) {
      if (length < 13) throw EImagingError("Error when reading IHDR chunk data. File may be corrupted.");
      TFrameInfo f;
      f.Header.Width = LoadBE32(b);
      f.Header.Height = LoadBE32(b + 4);
      f.Header.BitDepth = b[8];
      f.Header.ColorType = b[9];
      f.Header.Compression = b[10];
      f.Header.Filter = b[11];
      f.Header.Interlace = b[12];
      Frames.push_back(std::move(f));
    } else if (name == JHDR) {
      if (length < 16) throw EImagingError("Error when reading JHDR chunk data. File may be corrupted.");
      TFrameInfo f;
      f.IsJNG = true;
      TJNGHeader& h = f.JHeader;
      h.Width = LoadBE32(b);
      h.Height = LoadBE32(b + 4);
      h.ColorType = b[8];
      h.SampleDepth = b[9];
      h.Compression = b[10];
      h.Interlace = b[11];
      h.AlphaSampleDepth = b[12];
      h.AlphaCompression = b[13];
      h.AlphaFilter = b[14];
      h.AlphaInterlace = b[15];
      Frames.push_back(std::move(f));
    } else if (name == fcTL) {
      if (!frame || length < 26) continue;
      TFrameControl c;
      c.Width = LoadBE32(b + 4);
      c.Height = LoadBE32(b + 8);
      c.XOffset = LoadBE32(b + 12);
      c.YOffset = LoadBE32(b + 16);
      c.DelayNumer = LoadBE16(b + 20);
      c.DelayDenom = LoadBE16(b + 22);
      c.DisposeOp = b[24];
      c.BlendOp = b[25];
      // The first fcTL before any image data belongs to the default image.
      if (!(Frames.size() == 1 && frame->Data.empty() && !frame->HasFrameControl)) {
        TFrameInfo f;
        f.Header = frame->Header;
        f.Header.Width = c.Width;
        f.Header.Height = c.Height;
        f.Palette = frame->Palette;
        f.HasPalette = frame->HasPalette;
        f.Transparency = frame->Transparency;
        f.HasTransparency = frame->HasTransparency;
        Frames.push_back(std::move(f));
        frame = Current();
      }
      frame->HasFrameControl = true;
      frame->Control = c;
    } else if (name == PLTE) {
      auto& pal = frame ? frame->Palette : FFilePalette;
      pal.assign(b, b + length);
      (frame ? frame->HasPalette : FHasFilePalette) = true;
    } else if (name == tRNS) {
      auto& trns = frame ? frame->Transparency : FFileTransparency;
      trns.assign(b, b + length);
      (frame ? frame->HasTransparency : FHasFileTransparency) = true;
    } else if (name == pHYs) {
      if (frame && length >= 9) {
        frame->HasPhys = true;
        frame->PhysX = LoadBE32(b);
        frame->PhysY = LoadBE32(b + 4);
        frame->PhysUnit = b[8];
      }
    } else if (name == eXIf) {
      std::string block(reinterpret_cast<const char*>(b), length);
      if (LooksLikeTiffHeader(block)) Exif = std::move(block);
    } else if (name == iTXt) {
      PngItxtXmp(b, length, Xmp);
    } else if (name == tEXt || name == zTXt) {
      std::string type, block;
      if (PngRawProfile(b, length, name == zTXt, type, block)) {
        std::string& slot = type == "exif" ? Exif : type == "xmp" ? Xmp : Iptc;
        if (slot.empty()) slot = std::move(block);
      }
    } else if (name == iCCP || name == sRGB || name == gAMA || name == cHRM || name == cICP) {
      ReadColourChunk(name, b, length);
    } else if (name == acTL) {
      if (length >= 8) {
        IsAnimated = true;
        NumFrames = LoadBE32(b);
        NumPlays = LoadBE32(b + 4);
      }
    }
  }

  // Frames without a palette or transparency of their own use the file's.
  for (TFrameInfo& f : Frames) {
    if (f.Palette.empty() && FHasFilePalette) {
      f.Palette = FFilePalette;
      f.HasPalette = true;
    }
    if (f.Transparency.empty() && FHasFileTransparency) {
      f.Transparency = FFileTransparency;
      f.HasTransparency = true;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Inflate

class TInflater {
 public:
  explicit TInflater(const TByteBuffer& Data) : FData(Data.data()), FLeft(Data.size()) {
    std::memset(&FStream, 0, sizeof(FStream));
    if (inflateInit(&FStream) != Z_OK) throw EImagingError("Cannot initialise the decompressor.");
    // Chunk CRCs go unchecked too; the Adler sum would only cost time.
    inflateValidate(&FStream, 0);
  }
  ~TInflater() { inflateEnd(&FStream); }
  TInflater(const TInflater&) = delete;
  TInflater& operator=(const TInflater&) = delete;

  // Fills Dest and returns Count, or returns how many bytes there were when
  // the data end early; raises on a corrupt stream.
  size_t Read(uint8_t* Dest, size_t Count) {
    FStream.next_out = Dest;
    FStream.avail_out = uInt(Count);
    while (FStream.avail_out > 0) {
      if (FStream.avail_in == 0 && FLeft > 0) {
        size_t n = std::min<size_t>(FLeft, 1u << 30);
        FStream.next_in = const_cast<Bytef*>(FData);
        FStream.avail_in = uInt(n);
        FData += n;
        FLeft -= n;
      }
      int r = inflate(&FStream, Z_SYNC_FLUSH);
      if (r == Z_STREAM_END) break;
      if (r == Z_BUF_ERROR && FStream.avail_in == 0 && FLeft == 0) break;
      if (r != Z_OK && r != Z_BUF_ERROR)
        throw EImagingError(
            FormatStr("Error decompressing PNG data: %s", FStream.msg ? FStream.msg : "corrupt data stream"));
    }
    return Count - FStream.avail_out;
  }

  // Read that raises when the data end early.
  void ReadAll(uint8_t* Dest, size_t Count) {
    if (Read(Dest, Count) < Count) throw EImagingError(SDataEndEarly);
  }

  static constexpr const char* SDataEndEarly = "Error decompressing PNG data: the image data end early.";

 private:
  z_stream FStream;
  const uint8_t* FData;
  size_t FLeft;
};

// Inflates the whole stream in one call when it holds exactly Count bytes
// with a valid checksum (libdeflate, about twice zlib's speed); false leaves
// the stream to the incremental inflater, which reports what is wrong.
bool InflateWhole(const TByteBuffer& Data, uint8_t* Dest, size_t Count) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  if (!d) return false;
  size_t produced = 0;
  const libdeflate_result r = libdeflate_zlib_decompress(d, Data.data(), Data.size(), Dest, Count, &produced);
  libdeflate_free_decompressor(d);
  return r == LIBDEFLATE_SUCCESS && produced == Count;
}

// A block from the engine's allocator (huge pages for big pictures).
struct TRawBlock {
  explicit TRawBlock(size_t Size) : Data(static_cast<uint8_t*>(AllocRaw(Size))) {}
  ~TRawBlock() { FreeBlock(Data); }
  TRawBlock(const TRawBlock&) = delete;
  TRawBlock& operator=(const TRawBlock&) = delete;
  uint8_t* Data;
};

// ---------------------------------------------------------------------------
// Row filters

inline uint8_t Paeth(uint8_t A, uint8_t B, uint8_t C) {
  int p = int(A) + B - C;
  int pa = std::abs(p - A), pb = std::abs(p - B), pc = std::abs(p - C);
  if (pa <= pb && pa <= pc) return A;
  return pb <= pc ? B : C;
}

// Row filters are undone out of place: Raw holds the filtered bytes, Prev the
// previous unfiltered row (zeros for the first) and Out receives this one.
// Keeping loads and stores apart lets the per-pixel loops run without
// store-to-load stalls. Out has room for 16 bytes past Len.
template <size_t Bpp>
void UnfilterRowT(uint8_t Filter, const uint8_t* Raw, const uint8_t* Prev, uint8_t* Out, size_t Len) {
  switch (Filter) {
    case 0:
      std::memcpy(Out, Raw, Len);
      break;
    case 1: {
      size_t i = 0;
      for (; i < Bpp && i < Len; ++i) Out[i] = Raw[i];
      for (; i < Len; ++i) Out[i] = uint8_t(Raw[i] + Out[i - Bpp]);
      break;
    }
    case 2:
      for (size_t i = 0; i < Len; ++i) Out[i] = uint8_t(Raw[i] + Prev[i]);
      break;
    case 3: {
      size_t i = 0;
      for (; i < Bpp && i < Len; ++i) Out[i] = uint8_t(Raw[i] + (Prev[i] >> 1));
      for (; i < Len; ++i) Out[i] = uint8_t(Raw[i] + ((unsigned(Out[i - Bpp]) + Prev[i]) >> 1));
      break;
    }
    case 4: {
      size_t i = 0;
      for (; i < Bpp && i < Len; ++i) Out[i] = uint8_t(Raw[i] + Prev[i]);
      for (; i < Len; ++i) Out[i] = uint8_t(Raw[i] + Paeth(Out[i - Bpp], Prev[i], Prev[i - Bpp]));
      break;
    }
    default:
      throw EImagingError(FormatStr("Error decompressing PNG data: unknown row filter %d.", Filter));
  }
}

#if defined(__SSE2__)
// Average and Paeth for 3- and 4-byte pixels, one pixel per step in 16-bit
// lanes: each pixel depends on the one before it, so the parallelism is
// across its channels. Reads stay inside the rows (the last pixel of a
// 3-byte row is read in three bytes); the 4-byte stores use Out's slack.
template <size_t Bpp>
inline __m128i LoadPixel(const uint8_t* P, bool Last) {
  uint32_t v = 0;
  if (Bpp == 4 || !Last)
    std::memcpy(&v, P, 4);
  else
    std::memcpy(&v, P, 3);
  return _mm_unpacklo_epi8(_mm_cvtsi32_si128(int(v)), _mm_setzero_si128());
}
inline void StorePixel(uint8_t* P, __m128i V) {
  uint32_t v = uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(V, V)));
  std::memcpy(P, &v, 4);
}

// A and C are the pixels left of the first one (zero at a row's start).
template <size_t Bpp>
void UnfilterAvgSse2(const uint8_t* Raw, const uint8_t* Prev, uint8_t* Out, size_t Len,
                     __m128i A = _mm_setzero_si128()) {
  __m128i a = A;
  for (size_t i = 0; i + Bpp <= Len; i += Bpp) {
    bool last = i + Bpp == Len;
    __m128i b = LoadPixel<Bpp>(Prev + i, last), x = LoadPixel<Bpp>(Raw + i, last);
    // Bytes add with wrap-around in the low half of each lane; the high
    // halves stay zero, which saves masking the sum.
    a = _mm_add_epi8(x, _mm_srli_epi16(_mm_add_epi16(a, b), 1));
    StorePixel(Out + i, a);
  }
}

template <size_t Bpp>
void UnfilterPaethSse2(const uint8_t* Raw, const uint8_t* Prev, uint8_t* Out, size_t Len,
                       __m128i A = _mm_setzero_si128(), __m128i C = _mm_setzero_si128()) {
  const __m128i zero = _mm_setzero_si128();
  __m128i a = A, c = C;
  for (size_t i = 0; i + Bpp <= Len; i += Bpp) {
    bool last = i + Bpp == Len;
    __m128i b = LoadPixel<Bpp>(Prev + i, last), x = LoadPixel<Bpp>(Raw + i, last);
    // pa = |b - c|, pb = |a - c|, pc = |a + b - 2c|
    __m128i bc = _mm_sub_epi16(b, c), ac = _mm_sub_epi16(a, c);
    __m128i sum = _mm_add_epi16(bc, ac);
    __m128i pa = _mm_max_epi16(bc, _mm_sub_epi16(zero, bc));
    __m128i pb = _mm_max_epi16(ac, _mm_sub_epi16(zero, ac));
    __m128i pc = _mm_max_epi16(sum, _mm_sub_epi16(zero, sum));
    // a when pa <= pb and pa <= pc, else b when pb <= pc, else c.
    __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    __m128i notB = _mm_cmpgt_epi16(pb, pc);
    __m128i bOrC = _mm_or_si128(_mm_andnot_si128(notB, b), _mm_and_si128(notB, c));
    __m128i pred = _mm_or_si128(_mm_andnot_si128(notA, a), _mm_and_si128(notA, bOrC));
    a = _mm_add_epi8(x, pred);
    c = b;
    StorePixel(Out + i, a);
  }
}
#endif

void UnfilterRow(uint8_t Filter, const uint8_t* Raw, const uint8_t* Prev, uint8_t* Out, size_t Len, size_t Bpp) {
#if defined(__SSE2__)
  if ((Filter == 3 || Filter == 4) && (Bpp == 3 || Bpp == 4) && Len % Bpp == 0) {
    if (Bpp == 3)
      return Filter == 3 ? UnfilterAvgSse2<3>(Raw, Prev, Out, Len) : UnfilterPaethSse2<3>(Raw, Prev, Out, Len);
    return Filter == 3 ? UnfilterAvgSse2<4>(Raw, Prev, Out, Len) : UnfilterPaethSse2<4>(Raw, Prev, Out, Len);
  }
#endif
  switch (Bpp) {
    case 1:
      return UnfilterRowT<1>(Filter, Raw, Prev, Out, Len);
    case 2:
      return UnfilterRowT<2>(Filter, Raw, Prev, Out, Len);
    case 3:
      return UnfilterRowT<3>(Filter, Raw, Prev, Out, Len);
    case 4:
      return UnfilterRowT<4>(Filter, Raw, Prev, Out, Len);
    case 6:
      return UnfilterRowT<6>(Filter, Raw, Prev, Out, Len);
    default:
      return UnfilterRowT<8>(Filter, Raw, Prev, Out, Len);
  }
}

#if defined(__SSE2__)
// The rest of a row of 3- or 4-byte pixels from byte Begin (whole pixels
// in), whose left neighbours are in Out and Prev already.
template <size_t Bpp>
void UnfilterRowFrom(uint8_t Filter, const uint8_t* Raw, const uint8_t* Prev, uint8_t* Out, size_t Begin, size_t Len) {
  switch (Filter) {
    case 0:
      std::memcpy(Out + Begin, Raw + Begin, Len - Begin);
      break;
    case 1:
      for (size_t i = Begin; i < Len; ++i) Out[i] = uint8_t(Raw[i] + Out[i - Bpp]);
      break;
    case 2:
      for (size_t i = Begin; i < Len; ++i) Out[i] = uint8_t(Raw[i] + Prev[i]);
      break;
    case 3:
      UnfilterAvgSse2<Bpp>(Raw + Begin, Prev + Begin, Out + Begin, Len - Begin,
                           LoadPixel<Bpp>(Out + Begin - Bpp, false));
      break;
    default:
      UnfilterPaethSse2<Bpp>(Raw + Begin, Prev + Begin, Out + Begin, Len - Begin,
                             LoadPixel<Bpp>(Out + Begin - Bpp, false), LoadPixel<Bpp>(Prev + Begin - Bpp, false));
      break;
  }
}
#endif

// ---------------------------------------------------------------------------
// Row conversion from PNG samples to the engine's layout

enum TRowConversion {
  rcCopy,       // bytes as they are (8-bit gray, indices, A8Gray8, 1-bit binary)
  rcUnpack,     // 1/2/4-bit samples to bytes, scaled (gray) or not (indices)
  rcSwap16,     // big-endian words to native
  rcRGB8,       // R,G,B -> B,G,R
  rcRGBA8,      // R,G,B,A -> B,G,R,A
  rcRGB16,      // big-endian R,G,B words -> native B,G,R
  rcRGBA16,     // ... with alpha
  rcGrayKey8,   // gray of any depth up to 8 with a tRNS key -> A8Gray8
  rcGrayKey16,  // 16-bit gray with a key -> A16Gray16
  rcRGBKey8,    // RGB with a key -> A8R8G8B8
  rcRGBKey16,   // 16-bit RGB with a key -> A16R16G16B16
};

struct TRowPlan {
  TImageFormat Format = ifUnknown;
  TRowConversion Conversion = rcCopy;
  int32_t BitDepth = 8;
  int32_t Channels = 1;
  bool Scale = false;  // sub-byte gray spread over 0..255
  uint16_t Key[3] = {0, 0, 0};
  bool Intrapixel = false;
};

inline uint16_t BE16(const uint8_t* P) {
  return uint16_t((P[0] << 8) | P[1]);
}
inline void StoreLE16(uint8_t* P, uint16_t V) {
  std::memcpy(P, &V, 2);
}

// Sample X of a row of sub-byte samples, first sample in the top bits.
inline uint32_t SubByteSample(const uint8_t* Row, uint32_t X, int32_t Depth) {
  uint32_t bit = X * uint32_t(Depth);
  return (Row[bit >> 3] >> (8 - Depth - (bit & 7))) & ((1u << Depth) - 1);
}

void ConvertRow(const TRowPlan& Plan, const uint8_t* Src, uint8_t* Dst, uint32_t Count) {
  switch (Plan.Conversion) {
    case rcCopy: {
      size_t bytes = Plan.Format == ifBinary ? (size_t(Count) + 7) / 8
                                             : size_t(Count) * size_t(Plan.Channels) * size_t(Plan.BitDepth / 8);
      std::memcpy(Dst, Src, bytes);
      break;
    }
    case rcUnpack: {
      const int32_t depth = Plan.BitDepth;
      const uint32_t scale = Plan.Scale ? 255u / ((1u << depth) - 1) : 1u;
      for (uint32_t x = 0; x < Count; ++x) Dst[x] = uint8_t(SubByteSample(Src, x, depth) * scale);
      break;
    }
    case rcSwap16: {
      size_t words = size_t(Count) * size_t(Plan.Channels);
      for (size_t i = 0; i < words; ++i) StoreLE16(Dst + 2 * i, BE16(Src + 2 * i));
      break;
    }
    case rcRGB8:
      for (uint32_t x = 0; x < Count; ++x, Src += 3, Dst += 3) {
        uint8_t r = Src[0], g = Src[1], b = Src[2];
        Dst[0] = b;
        Dst[1] = g;
        Dst[2] = r;
      }
      break;
    case rcRGBA8:
      for (uint32_t x = 0; x < Count; ++x, Src += 4, Dst += 4) {
        uint32_t v;
        std::memcpy(&v, Src, 4);
        v = (v & 0xFF00FF00u) | ((v & 0xFFu) << 16) | ((v >> 16) & 0xFFu);
        std::memcpy(Dst, &v, 4);
      }
      break;
    case rcRGB16:
      for (uint32_t x = 0; x < Count; ++x, Src += 6, Dst += 6) {
        uint16_t r = BE16(Src), g = BE16(Src + 2), b = BE16(Src + 4);
        StoreLE16(Dst, b);
        StoreLE16(Dst + 2, g);
        StoreLE16(Dst + 4, r);
      }
      break;
    case rcRGBA16:
      for (uint32_t x = 0; x < Count; ++x, Src += 8, Dst += 8) {
        uint16_t r = BE16(Src), g = BE16(Src + 2), b = BE16(Src + 4), a = BE16(Src + 6);
        StoreLE16(Dst, b);
        StoreLE16(Dst + 2, g);
        StoreLE16(Dst + 4, r);
        StoreLE16(Dst + 6, a);
      }
      break;
    case rcGrayKey8: {
      const int32_t depth = Plan.BitDepth;
      const uint32_t scale = 255u / ((1u << depth) - 1);
      for (uint32_t x = 0; x < Count; ++x) {
        uint32_t v = depth == 8 ? Src[x] : SubByteSample(Src, x, depth);
        Dst[2 * x] = uint8_t(v * scale);
        Dst[2 * x + 1] = v == Plan.Key[0] ? 0 : 255;
      }
      break;
    }
    case rcGrayKey16:
      for (uint32_t x = 0; x < Count; ++x) {
        uint16_t v = BE16(Src + 2 * x);
        StoreLE16(Dst + 4 * x, v);
        StoreLE16(Dst + 4 * x + 2, v == Plan.Key[0] ? 0 : 0xFFFF);
      }
      break;
    case rcRGBKey8:
      for (uint32_t x = 0; x < Count; ++x, Src += 3, Dst += 4) {
        uint8_t r = Src[0], g = Src[1], b = Src[2];
        Dst[0] = b;
        Dst[1] = g;
        Dst[2] = r;
        Dst[3] = (r == Plan.Key[0] && g == Plan.Key[1] && b == Plan.Key[2]) ? 0 : 255;
      }
      break;
    case rcRGBKey16:
      for (uint32_t x = 0; x < Count; ++x, Src += 6, Dst += 8) {
        uint16_t r = BE16(Src), g = BE16(Src + 2), b = BE16(Src + 4);
        StoreLE16(Dst, b);
        StoreLE16(Dst + 2, g);
        StoreLE16(Dst + 4, r);
        StoreLE16(Dst + 6, (r == Plan.Key[0] && g == Plan.Key[1] && b == Plan.Key[2]) ? 0 : 0xFFFF);
      }
      break;
  }
}

// Unfilters a whole inflated stream of 3- or 4-byte pixels on two cores: a
// helper takes the left half of every row, this thread the right half half a
// row behind it and the conversion into Dst. Rows pass through a small ring,
// so a big picture's filtered rows may lie in Dst itself (row y of Dst ends
// before filtered row y + 1 begins, and no row is converted before both
// halves of it were read). False, with nothing done, where it does not pay
// or does not apply (unknown filters are left to the plain path to report).
bool UnfilterOnTwoCores(const uint8_t* Filtered, size_t RowBytes, size_t Bpp, uint32_t Height, const TRowPlan& Plan,
                        uint32_t Width, uint8_t* Dst, size_t DstStride) {
#if defined(__SSE2__)
  if ((Bpp != 3 && Bpp != 4) || RowBytes < 4096 || Height < 256 || std::thread::hardware_concurrency() < 2)
    return false;
  const size_t stride = RowBytes + 1;
  for (uint32_t y = 0; y < Height; ++y)
    if (Filtered[size_t(y) * stride] > 4) return false;
  constexpr uint32_t Ring = 16;
  const size_t slot = RowBytes + 16, mid = (Width / 2) * Bpp;
  std::vector<uint8_t> ring(slot * (Ring + 1));
  uint8_t* zero = ring.data() + slot * Ring;  // the row above the first
  auto rowOf = [&](uint32_t Y) { return ring.data() + (Y % Ring) * slot; };
  auto above = [&](uint32_t Y) -> const uint8_t* { return Y ? rowOf(Y - 1) : zero; };
  auto wait = [](const std::atomic<uint32_t>& Value, auto Ready) {
    for (uint32_t spins = 0; !Ready(Value.load(std::memory_order_acquire)); ++spins)
      if (spins < 4096)
        _mm_pause();
      else
        std::this_thread::yield();
  };
  std::atomic<uint32_t> leftDone{0}, rightDone{0};
  std::thread helper;
  try {
    helper = std::thread([&] {
      for (uint32_t y = 0; y < Height; ++y) {
        // Slot y % Ring is free once the right half is two rows past it.
        wait(rightDone, [&](uint32_t Done) { return y < Done + Ring - 1; });
        const uint8_t* raw = Filtered + size_t(y) * stride;
        UnfilterRow(raw[0], raw + 1, above(y), rowOf(y), mid, Bpp);
        leftDone.store(y + 1, std::memory_order_release);
      }
    });
  } catch (...) {
    return false;
  }
  for (uint32_t y = 0; y < Height; ++y) {
    wait(leftDone, [&](uint32_t Done) { return y < Done; });
    const uint8_t* raw = Filtered + size_t(y) * stride;
    if (Bpp == 3)
      UnfilterRowFrom<3>(raw[0], raw + 1, above(y), rowOf(y), mid, RowBytes);
    else
      UnfilterRowFrom<4>(raw[0], raw + 1, above(y), rowOf(y), mid, RowBytes);
    ConvertRow(Plan, rowOf(y), Dst + size_t(y) * DstStride, Width);
    rightDone.store(y + 1, std::memory_order_release);
  }
  helper.join();
  return true;
#else
  (void)Filtered, (void)RowBytes, (void)Bpp, (void)Height, (void)Plan, (void)Width, (void)Dst, (void)DstStride;
  return false;
#endif
}

// MNG filter method 64: red and blue were stored as differences to green.
void UndoIntrapixel(uint8_t* Row, uint32_t Count, int32_t Channels, int32_t BitDepth) {
  if (BitDepth == 8) {
    for (uint32_t x = 0; x < Count; ++x, Row += Channels) {
      Row[0] = uint8_t(Row[0] + Row[1]);
      Row[2] = uint8_t(Row[2] + Row[1]);
    }
  } else {
    for (uint32_t x = 0; x < Count; ++x, Row += 2 * Channels) {
      uint16_t g = BE16(Row + 2);
      StoreBE16(Row, uint16_t(BE16(Row) + g));
      StoreBE16(Row + 4, uint16_t(BE16(Row + 4) + g));
    }
  }
}

int32_t ChannelsOf(uint8_t ColorType) {
  switch (ColorType) {
    case 0:
    case 3:
      return 1;
    case 2:
      return 3;
    case 4:
      return 2;
    case 6:
      return 4;
    default:
      return 0;
  }
}

bool ValidDepth(uint8_t ColorType, uint8_t Depth) {
  switch (ColorType) {
    case 0:
      return Depth == 1 || Depth == 2 || Depth == 4 || Depth == 8 || Depth == 16;
    case 3:
      return Depth == 1 || Depth == 2 || Depth == 4 || Depth == 8;
    case 2:
    case 4:
    case 6:
      return Depth == 8 || Depth == 16;
    default:
      return false;
  }
}

bool IsBlackWhitePalette(const TFrameInfo& Frame) {
  static const uint8_t bw[6] = {0, 0, 0, 255, 255, 255};
  if (Frame.Palette.size() != 6 || std::memcmp(Frame.Palette.data(), bw, 6) != 0) return false;
  for (uint8_t a : Frame.Transparency)
    if (a != 255) return false;
  return true;
}

// Picks the engine format and the per-row conversion for a header.
bool PlanRows(const TFrameInfo& Frame, TRowPlan& Plan) {
  const TPNGHeader& h = Frame.Header;
  Plan.BitDepth = h.BitDepth;
  Plan.Channels = ChannelsOf(h.ColorType);
  Plan.Intrapixel = h.Filter == 64 && (h.ColorType == 2 || h.ColorType == 6);
  const auto& trns = Frame.Transparency;
  switch (h.ColorType) {
    case 0:
      if (Frame.HasTransparency && trns.size() >= 2) {
        Plan.Key[0] = BE16(trns.data());
        if (h.BitDepth == 16) {
          Plan.Format = ifA16Gray16;
          Plan.Conversion = rcGrayKey16;
        } else {
          Plan.Format = ifA8Gray8;
          Plan.Conversion = rcGrayKey8;
        }
      } else if (h.BitDepth == 1) {
        Plan.Format = ifBinary;
      } else if (h.BitDepth == 16) {
        Plan.Format = ifGray16;
        Plan.Conversion = rcSwap16;
      } else {
        Plan.Format = ifGray8;
        if (h.BitDepth < 8) {
          Plan.Conversion = rcUnpack;
          Plan.Scale = true;
        }
      }
      return true;
    case 2:
      if (Frame.HasTransparency && trns.size() >= 6) {
        for (int i = 0; i < 3; ++i) Plan.Key[i] = BE16(trns.data() + 2 * i);
        Plan.Format = h.BitDepth == 16 ? ifA16R16G16B16 : ifA8R8G8B8;
        Plan.Conversion = h.BitDepth == 16 ? rcRGBKey16 : rcRGBKey8;
      } else {
        Plan.Format = h.BitDepth == 16 ? ifR16G16B16 : ifR8G8B8;
        Plan.Conversion = h.BitDepth == 16 ? rcRGB16 : rcRGB8;
      }
      return true;
    case 3:
      if (!Frame.HasPalette || Frame.Palette.size() < 3) return false;
      if (h.BitDepth == 1 && IsBlackWhitePalette(Frame)) {
        Plan.Format = ifBinary;
      } else {
        Plan.Format = ifIndex8;
        if (h.BitDepth < 8) Plan.Conversion = rcUnpack;
      }
      return true;
    case 4:
      Plan.Format = h.BitDepth == 16 ? ifA16Gray16 : ifA8Gray8;
      if (h.BitDepth == 16) Plan.Conversion = rcSwap16;
      return true;
    case 6:
      Plan.Format = h.BitDepth == 16 ? ifA16R16G16B16 : ifA8R8G8B8;
      Plan.Conversion = h.BitDepth == 16 ? rcRGBA16 : rcRGBA8;
      return true;
    default:
      return false;
  }
}

void FillPalette(const TFrameInfo& Frame, TImageData& Image) {
  if (!Image.Palette) return;
  size_t entries = std::min<size_t>(Frame.Palette.size() / 3, 256);
  for (size_t i = 0; i < 256; ++i) {
    if (i < entries) {
      const uint8_t* p = Frame.Palette.data() + 3 * i;
      Image.Palette[i] = MakeColor32(255, p[0], p[1], p[2]);
    } else {
      // Indices past the palette are an error the file made; a gray ramp
      // shows them as other decoders do.
      Image.Palette[i] = MakeColor32(255, uint8_t(i), uint8_t(i), uint8_t(i));
    }
  }
  size_t alphas = std::min<size_t>(Frame.Transparency.size(), 256);
  for (size_t i = 0; i < alphas; ++i) Image.Palette[i].A = Frame.Transparency[i];
}

// Places the pixels of one Adam7 pass row into every Step-th pixel of an image row.
void ScatterPixels(const uint8_t* Src, uint8_t* DstRow, uint32_t Count, uint32_t X0, uint32_t Step, size_t Bpp,
                   bool Binary) {
  if (Binary) {
    for (uint32_t i = 0; i < Count; ++i) {
      uint32_t x = X0 + i * Step;
      uint8_t mask = uint8_t(0x80 >> (x & 7));
      bool set = (Src[i >> 3] >> (7 - (i & 7))) & 1;
      if (set)
        DstRow[x >> 3] |= mask;
      else
        DstRow[x >> 3] &= uint8_t(~mask);
    }
    return;
  }
  uint8_t* d = DstRow + size_t(X0) * Bpp;
  const size_t step = size_t(Step) * Bpp;
  switch (Bpp) {
    case 1:
      for (uint32_t i = 0; i < Count; ++i, d += step) d[0] = Src[i];
      break;
    case 3:
      for (uint32_t i = 0; i < Count; ++i, d += step, Src += 3) std::memcpy(d, Src, 3);
      break;
    case 4:
      for (uint32_t i = 0; i < Count; ++i, d += step, Src += 4) std::memcpy(d, Src, 4);
      break;
    default:
      for (uint32_t i = 0; i < Count; ++i, d += step, Src += Bpp) std::memcpy(d, Src, Bpp);
      break;
  }
}

struct TAdam7Pass {
  uint32_t X0, Y0, DX, DY;
};
constexpr TAdam7Pass Adam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                 {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

}  // namespace

// ---------------------------------------------------------------------------
// PNG frame decoding

bool ng::DecodePNGFrame(const TFrameInfo& Frame, TImageData& Image, int64_t* RowsDecoded) {
  const TPNGHeader& h = Frame.Header;
  CheckNonEmptySize(h.Width, h.Height);
  if (h.Width > INT32_MAX || h.Height > INT32_MAX) return false;
  if (!ValidDepth(h.ColorType, h.BitDepth) || h.Compression != 0 || h.Interlace > 1) return false;
  if (h.Filter != 0 && h.Filter != 64) return false;
  TRowPlan plan;
  if (!PlanRows(Frame, plan)) return false;
  const TFormatDescriptor* info = FindDescriptor(plan.Format);

  const size_t bitsPerPixel = size_t(plan.Channels) * h.BitDepth;
  const size_t filterBpp = std::max<size_t>(1, bitsPerPixel / 8);
  const int64_t rowBytes = (int64_t(h.Width) * int64_t(bitsPerPixel) + 7) / 8;
  const int64_t imageBytes = plan.Format == ifBinary ? CheckedImageBytes((int64_t(h.Width) + 7) / 8, h.Height, 1)
                                                     : CheckedImageBytes(h.Width, h.Height, info->BytesPerPixel);
  if (imageBytes < 0 || imageBytes > INT32_MAX) {
    // Say why, rather than leave it to look like a damaged file.
    CheckLoadPixels(h.Width, h.Height);
    throw EImagingError(FormatStr("Picture of %u x %u pixels needs more than the 2 GiB one picture can hold.",
                                  unsigned(h.Width), unsigned(h.Height)));
  }
  const int64_t rawBytes = CheckedImageBytes(rowBytes + 1, h.Height, 1);
  if (rawBytes < 0) return false;
  CheckPlausibleSize(h.Width, h.Height, rawBytes, int64_t(Frame.Data.size()), MaxDeflateRatio);

  if (!NewImage(int32_t(h.Width), int32_t(h.Height), plan.Format, Image)) return false;
  if (plan.Format == ifIndex8) FillPalette(Frame, Image);

  TInflater inflater(Frame.Data);
  const size_t stride = size_t(rowBytes) + 1;
  const size_t dstBpp = size_t(info->BytesPerPixel);
  const size_t dstStride = plan.Format == ifBinary ? (size_t(h.Width) + 7) / 8 : size_t(h.Width) * dstBpp;
  // Two unfiltered rows (this one and the one above), with slack for the
  // filters' 4-byte stores.
  std::vector<uint8_t> rowA(stride + 16), rowB(stride + 16);
  uint8_t* cur = rowA.data();
  uint8_t* prev = rowB.data();

  if (h.Interlace == 0) {
    // Where a converted row is no longer than a filtered one, the stream is
    // inflated into the picture's own block (made large enough for it) and
    // each row is unfiltered to a small buffer and converted back into place:
    // row y of the picture ends before filtered row y + 1 begins, so nothing
    // unread is overwritten, and a big picture touches one block instead of
    // two. Other layouts inflate into a block of their own.
    const bool inPlace = dstStride <= stride;
    std::unique_ptr<TRawBlock> own;
    uint8_t* filtered;
    if (inPlace) {
      if (size_t(rawBytes) > size_t(Image.Size)) {
        uint8_t* bigger = static_cast<uint8_t*>(AllocZeroed(size_t(rawBytes)));
        FreeBlock(Image.Bits);
        Image.Bits = bigger;
      }
      filtered = Image.Bits;
    } else {
      own = std::make_unique<TRawBlock>(size_t(rawBytes));
      filtered = own->Data;
    }
    // The whole stream in one call where it is sound; else many rows per
    // inflate call into a batch buffer: zlib copies each call's output into
    // its window, which per row would double the memory traffic.
    TPrefault prefault(filtered, size_t(rawBytes));
    const bool inflated = InflateWhole(Frame.Data, filtered, size_t(rawBytes));
    const size_t batch =
        inflated ? h.Height : std::max<size_t>(1, std::min<size_t>(h.Height, (size_t(1) << 20) / stride));
    std::vector<uint8_t> batchRows(inflated ? 0 : batch * stride);
    bool ended = false;
    for (uint32_t y = 0; y < h.Height;) {
      size_t rows = std::min<size_t>(batch, h.Height - y);
      const uint8_t* base = filtered + size_t(y) * stride;
      if (!inflated) {
        const size_t got = inflater.Read(batchRows.data(), rows * stride);
        base = batchRows.data();
        if (got < rows * stride) {
          // The data end early: keep the complete rows when the caller
          // takes a partial picture, else report it.
          if (!RowsDecoded || (y == 0 && got < stride)) throw EImagingError(TInflater::SDataEndEarly);
          rows = got / stride;
          *RowsDecoded = int64_t(y) + int64_t(rows);
          ended = true;
        }
      }
      if (inflated && !plan.Intrapixel &&
          UnfilterOnTwoCores(filtered, size_t(rowBytes), filterBpp, h.Height, plan, h.Width, Image.Bits, dstStride))
        break;
      for (size_t r = 0; r < rows; ++r, ++y) {
        const uint8_t* raw = base + r * stride;
        UnfilterRow(raw[0], raw + 1, prev, cur, size_t(rowBytes), filterBpp);
        if (plan.Intrapixel) {
          // Undone on a copy: the next row is unfiltered against the stored values.
          std::memcpy(prev, cur, size_t(rowBytes));
          UndoIntrapixel(prev, h.Width, plan.Channels, h.BitDepth);
          ConvertRow(plan, prev, Image.Bits + size_t(y) * dstStride, h.Width);
        } else {
          ConvertRow(plan, cur, Image.Bits + size_t(y) * dstStride, h.Width);
        }
        std::swap(cur, prev);
      }
      if (ended) {
        // The rows that never came stay zero (a failed whole-stream attempt
        // may have left bytes in the picture's block).
        const size_t done = size_t(y) * dstStride;
        if (done < size_t(Image.Size)) std::memset(Image.Bits + done, 0, size_t(Image.Size) - done);
        break;
      }
    }
    return true;
  }

  std::vector<uint8_t> raw(stride), tmp(stride);
  std::vector<uint8_t> passRow(plan.Format == ifBinary ? (size_t(h.Width) + 7) / 8 : size_t(h.Width) * dstBpp);
  for (const TAdam7Pass& pass : Adam7) {
    if (pass.X0 >= h.Width || pass.Y0 >= h.Height) continue;
    uint32_t pw = (h.Width - pass.X0 + pass.DX - 1) / pass.DX;
    uint32_t ph = (h.Height - pass.Y0 + pass.DY - 1) / pass.DY;
    size_t passBytes = (size_t(pw) * bitsPerPixel + 7) / 8;
    std::memset(prev, 0, stride);
    for (uint32_t py = 0; py < ph; ++py) {
      inflater.ReadAll(raw.data(), passBytes + 1);
      UnfilterRow(raw[0], raw.data() + 1, prev, cur, passBytes, filterBpp);
      const uint8_t* samples = cur;
      if (plan.Intrapixel) {
        std::memcpy(tmp.data(), cur, passBytes);
        UndoIntrapixel(tmp.data(), pw, plan.Channels, h.BitDepth);
        samples = tmp.data();
      }
      ConvertRow(plan, samples, passRow.data(), pw);
      uint32_t y = pass.Y0 + py * pass.DY;
      ScatterPixels(passRow.data(), Image.Bits + size_t(y) * dstStride, pw, pass.X0, pass.DX, dstBpp,
                    plan.Format == ifBinary);
      std::swap(cur, prev);
    }
  }
  return true;
}

namespace {

// ---------------------------------------------------------------------------
// Row by row: the image data are read and inflated as the rows are asked for

class TPngRowSource : public TRowSource {
 public:
  // Frame: header, palette and transparency as the chunk reader found them;
  // DataOffset: the first IDAT chunk's header. Takes over Handle when Owned.
  // FileCut: the file ends before its end marker (rows missing at the end
  // are then no error).
  TPngRowSource(const TIOFunctions& IO, TIOHandle Handle, bool Owned, const TFrameInfo& Frame, int64_t DataOffset,
                bool FileCut)
      : FIO(IO), FHandle(Handle), FOwned(Owned), FFileCut(FileCut) {
    const TPNGHeader& h = Frame.Header;
    if (!PlanRows(Frame, FPlan)) throw EImagingError("Unsupported PNG image.");
    FWidth = int32_t(h.Width);
    FHeight = int32_t(h.Height);
    FFormat = FPlan.Format;
    const TFormatDescriptor* info = FindDescriptor(FFormat);
    FRowBytes = FFormat == ifBinary ? (size_t(h.Width) + 7) / 8 : size_t(h.Width) * size_t(info->BytesPerPixel);
    const size_t bitsPerPixel = size_t(FPlan.Channels) * h.BitDepth;
    FFilterBpp = std::max<size_t>(1, bitsPerPixel / 8);
    FSampleBytes = (size_t(h.Width) * bitsPerPixel + 7) / 8;
    FRaw.resize(FSampleBytes + 1 + 16);
    FCur.assign(FSampleBytes + 16, 0);
    FPrev.assign(FSampleBytes + 16, 0);
    if (FPlan.Intrapixel) FTmp.resize(FSampleBytes + 16);
    if (FFormat == ifIndex8) {
      TImageData pal{};
      InitImage(pal);
      if (!NewImage(1, 1, ifIndex8, pal)) throw EImagingError("There is not enough memory for the picture.");
      FillPalette(Frame, pal);
      FPalette.assign(pal.Palette, pal.Palette + 256);
      FreeImage(pal);
    }
    FIn.resize(size_t(1) << 16);
    std::memset(&FStream, 0, sizeof(FStream));
    if (inflateInit(&FStream) != Z_OK) throw EImagingError("Cannot initialise the decompressor.");
    inflateValidate(&FStream, 0);
    FIO.Seek(FHandle, DataOffset, soBeginning);
    // Inflating is most of the work: for a big picture it runs on a thread
    // of its own, bands of rows ahead of the unfiltering here.
    if (int64_t(FSampleBytes + 1) * FHeight >= (int64_t(16) << 20))
      FAhead = std::make_unique<TReadAhead>(*this, FSampleBytes + 1, uint32_t(FHeight));
  }
  ~TPngRowSource() override {
    FAhead.reset();  // stops and joins the inflating thread first
    inflateEnd(&FStream);
    if (FOwned) FIO.Close(FHandle);
  }

  bool ReadRow(uint8_t* Row) override {
    if (FRowsRead >= FHeight || FTruncated) return false;
    const size_t stride = FSampleBytes + 1;
    const uint8_t* raw = FRaw.data();
    if (FAhead ? !(raw = FAhead->Next()) : Inflate(FRaw.data(), stride) < stride) {
      // As a whole load: a file cut short keeps the rows that came; data
      // that end early in a whole file are damaged.
      if (!FFileCut || FRowsRead == 0) throw EImagingError(TInflater::SDataEndEarly);
      FTruncated = true;
      return false;
    }
    UnfilterRow(raw[0], raw + 1, FPrev.data(), FCur.data(), FSampleBytes, FFilterBpp);
    const uint8_t* samples = FCur.data();
    if (FPlan.Intrapixel) {
      // Undone on a copy: the next row is unfiltered against the stored values.
      std::memcpy(FTmp.data(), FCur.data(), FSampleBytes);
      UndoIntrapixel(FTmp.data(), uint32_t(FWidth), FPlan.Channels, FPlan.BitDepth);
      samples = FTmp.data();
    }
    ConvertRow(FPlan, samples, Row, uint32_t(FWidth));
    std::swap(FCur, FPrev);
    ++FRowsRead;
    return true;
  }

 private:
  // The next piece of the IDAT chunks; false once they end (another chunk,
  // or the end of the input).
  bool Refill() {
    while (FChunkLeft == 0) {
      if (FChunksEnded) return false;
      if (FStarted) FIO.Seek(FHandle, 4, soCurrent);  // the CRC, unchecked as in a whole load
      FStarted = true;
      uint8_t head[8];
      if (FIO.Read(FHandle, head, 8) != 8 || LoadBE32(head + 4) != IDAT) {
        FChunksEnded = true;
        return false;
      }
      FChunkLeft = LoadBE32(head);
    }
    const int64_t want = int64_t(std::min<uint64_t>(FChunkLeft, FIn.size()));
    const int64_t got = FIO.Read(FHandle, FIn.data(), want);
    if (got <= 0) {
      FChunksEnded = true;
      return false;
    }
    FChunkLeft -= uint32_t(got);
    if (got < want) FChunksEnded = true, FChunkLeft = 0;
    FStream.next_in = FIn.data();
    FStream.avail_in = uInt(got);
    return true;
  }

  size_t Inflate(uint8_t* Dest, size_t Count) {
    FStream.next_out = Dest;
    FStream.avail_out = uInt(Count);
    while (FStream.avail_out > 0 && !FStreamEnded) {
      if (FStream.avail_in == 0 && !Refill()) break;
      const int r = inflate(&FStream, Z_SYNC_FLUSH);
      if (r == Z_STREAM_END) FStreamEnded = true;
      else if (r == Z_BUF_ERROR && FStream.avail_in == 0) continue;
      else if (r != Z_OK && r != Z_BUF_ERROR)
        throw EImagingError(
            FormatStr("Error decompressing PNG data: %s", FStream.msg ? FStream.msg : "corrupt data stream"));
    }
    return Count - FStream.avail_out;
  }

  // Bands of filtered rows in a ring of a few slots, filled by a thread.
  class TReadAhead {
   public:
    TReadAhead(TPngRowSource& Owner, size_t Stride, uint32_t Rows)
        : FOwner(Owner), FStride(Stride), FRows(Rows),
          FBandRows(std::max<size_t>(1, std::min<size_t>(Rows, (size_t(256) << 10) / Stride))) {
      for (TSlot& slot : FSlots) slot.Data.resize(FBandRows * FStride);
      FThread = std::thread([this] { Run(); });
    }
    ~TReadAhead() {
      {
        std::lock_guard<std::mutex> lock(FLock);
        FStop = true;
      }
      FChanged.notify_all();
      FThread.join();
    }
    // The next filtered row; null once the data end (raises what the
    // inflater raised).
    const uint8_t* Next() {
      if (FHave == FTaken) {
        std::unique_lock<std::mutex> lock(FLock);
        if (FHolding) {
          FSlots[FRead % Slots].Full = false;
          ++FRead;
          FHolding = false;
          FChanged.notify_all();
        }
        FChanged.wait(lock, [this] { return FSlots[FRead % Slots].Full || FDone; });
        TSlot& slot = FSlots[FRead % Slots];
        if (!slot.Full) {
          if (FError) std::rethrow_exception(FError);
          return nullptr;
        }
        FHolding = true;
        FHave = slot.Count;
        FTaken = 0;
        FBand = slot.Data.data();
        if (FHave == 0) return nullptr;
      }
      return FBand + FTaken++ * FStride;
    }

   private:
    static constexpr size_t Slots = 4;
    struct TSlot {
      std::vector<uint8_t> Data;
      size_t Count = 0;  // whole rows in it
      bool Full = false;
    };
    void Run() {
      size_t written = 0, rows = 0;
      try {
        while (rows < FRows) {
          TSlot& slot = FSlots[written % Slots];
          {
            std::unique_lock<std::mutex> lock(FLock);
            FChanged.wait(lock, [&] { return !slot.Full || FStop; });
            if (FStop) break;
          }
          const size_t want = std::min<size_t>(FBandRows, FRows - rows);
          const size_t got = FOwner.Inflate(slot.Data.data(), want * FStride) / FStride;
          {
            std::lock_guard<std::mutex> lock(FLock);
            slot.Count = got;
            slot.Full = true;
          }
          FChanged.notify_all();
          ++written;
          rows += got;
          if (got < want) break;
        }
      } catch (...) {
        std::lock_guard<std::mutex> lock(FLock);
        FError = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(FLock);
      FDone = true;
      FChanged.notify_all();
    }
    TPngRowSource& FOwner;
    size_t FStride;
    uint32_t FRows;
    size_t FBandRows;
    TSlot FSlots[Slots];
    std::mutex FLock;
    std::condition_variable FChanged;
    std::thread FThread;
    bool FStop = false, FDone = false, FHolding = false;
    std::exception_ptr FError;
    size_t FRead = 0;                 // the slot being read from
    size_t FHave = 0, FTaken = 0;     // rows in it, rows handed out
    const uint8_t* FBand = nullptr;
  };

  TIOFunctions FIO;
  TIOHandle FHandle;
  bool FOwned, FFileCut;
  std::unique_ptr<TReadAhead> FAhead;
  TRowPlan FPlan;
  size_t FFilterBpp = 1, FSampleBytes = 0;
  std::vector<uint8_t> FRaw, FCur, FPrev, FTmp, FIn;
  z_stream FStream;
  uint32_t FChunkLeft = 0;
  bool FStarted = false, FChunksEnded = false, FStreamEnded = false;
};

// The size check of a whole load, without the pixel limit.
void CheckStreamedFrame(const TFrameInfo& Frame, int64_t DataBytes) {
  const TPNGHeader& h = Frame.Header;
  TRowPlan plan;
  if (!PlanRows(Frame, plan)) throw EImagingError("Unsupported PNG image.");
  const int64_t rowBytes = (int64_t(h.Width) * int64_t(plan.Channels) * h.BitDepth + 7) / 8;
  const int64_t rawBytes = CheckedImageBytes(rowBytes + 1, h.Height, 1);
  if (rawBytes < 0) throw EImagingError("Unsupported PNG image.");
  CheckHonestSize(h.Width, h.Height, rawBytes, DataBytes, MaxDeflateRatio);
}

// Whether a frame can come row by row: what a whole load would decode the
// same way.
bool StreamableFrame(const TNGFileLoader& Loader) {
  if (Loader.Frames.size() != 1 || Loader.IsAnimated || Loader.FirstDataOffset < 0) return false;
  const TFrameInfo& f = Loader.Frames[0];
  const TPNGHeader& h = f.Header;
  return !f.IsJNG && h.Interlace == 0 && h.Width > 0 && h.Height > 0 && h.Width <= INT32_MAX &&
         h.Height <= INT32_MAX && ValidDepth(h.ColorType, h.BitDepth) && h.Compression == 0 &&
         (h.Filter == 0 || h.Filter == 64);
}

}  // namespace

std::unique_ptr<TRowSource> OpenPngRows(const std::string& FileName) {
  TIOHandle handle = FileIO.Open(FileName.c_str(), omReadOnly);
  if (!handle) return nullptr;
  try {
    TNGFileLoader loader(FileIO, handle);
    loader.SkipImageData = true;
    if (!loader.LoadFile(ngPNG) || !StreamableFrame(loader)) {
      FileIO.Close(handle);
      return nullptr;
    }
    CheckStreamedFrame(loader.Frames[0], loader.ImageDataBytes);
    return std::make_unique<TPngRowSource>(FileIO, handle, true, loader.Frames[0], loader.FirstDataOffset,
                                           loader.Truncated);
  } catch (...) {
    FileIO.Close(handle);
    throw;
  }
}

namespace {

// ---------------------------------------------------------------------------
// JNG frame decoding

// Decodes a JPEG stream held in memory (first image only).
bool DecodeJpegInMemory(const std::vector<uint8_t>& Data, TImageData& Image) {
  if (Data.empty()) return false;
  TMetadata scratch;  // JFIF densities of embedded streams are not the file's
  auto jpeg = CreateFileFormat<TCustomIOJpegFileFormat>(&scratch);
  jpeg->SetCustomIO(MemoryIO);
  TMemoryIORec rec{const_cast<uint8_t*>(Data.data()), 0, int64_t(Data.size())};
  TDynImageDataArray images;
  bool ok = jpeg->LoadData(&rec, images, true) && !images.empty() && TestImage(images[0]);
  if (ok) {
    Image = images[0];
    images.erase(images.begin());
  }
  FreeImagesInArray(images);
  return ok;
}

bool DecodeJNGFrame(const TFrameInfo& Frame, TImageData& Image) {
  const TJNGHeader& h = Frame.JHeader;
  CheckNonEmptySize(h.Width, h.Height);
  if (h.Width > INT32_MAX || h.Height > INT32_MAX) return false;
  int64_t bytes = CheckedImageBytes(h.Width, h.Height, 4);
  if (bytes < 0 || bytes > INT32_MAX) return false;

  if (h.SampleDepth == 12) {
    // 12-bit JPEG colour is not decoded: a blank picture of the right size.
    return NewImage(int32_t(h.Width), int32_t(h.Height), ifR8G8B8, Image);
  }
  if (!DecodeJpegInMemory(Frame.JpegData, Image)) return false;

  bool wantsAlpha = h.ColorType == 12 || h.ColorType == 14;
  if (!wantsAlpha || (Image.Format != ifGray8 && Image.Format != ifR8G8B8)) return true;

  TImageData alpha;
  InitImage(alpha);
  struct TAlphaGuard {
    TImageData& Img;
    ~TAlphaGuard() { FreeImage(Img); }
  } guard{alpha};
  bool ok;
  if (h.AlphaCompression != 0) {
    ok = DecodeJpegInMemory(Frame.JpegAlpha, alpha);
  } else {
    TFrameInfo png;
    png.Header.Width = h.Width;
    png.Header.Height = h.Height;
    png.Header.BitDepth = h.AlphaSampleDepth;
    png.Header.ColorType = 0;
    png.Header.Filter = h.AlphaFilter;
    png.Header.Interlace = h.AlphaInterlace;
    png.Data = Frame.Data;
    ok = DecodePNGFrame(png, alpha);
  }
  if (!ok) return true;
  if (alpha.Format != ifGray8) ConvertToFormat(alpha, ifGray8);
  if (alpha.Width != Image.Width || alpha.Height != Image.Height)
    ResizeImage(alpha, Image.Width, Image.Height, FilterNearest);
  if (alpha.Format != ifGray8 || alpha.Width != Image.Width || alpha.Height != Image.Height) return true;

  ConvertToFormat(Image, Image.Format == ifGray8 ? ifA8Gray8 : ifA8R8G8B8);
  const size_t pixels = size_t(Image.Width) * size_t(Image.Height);
  const size_t bpp = Image.Format == ifA8Gray8 ? 2 : 4;
  for (size_t i = 0; i < pixels; ++i) Image.Bits[i * bpp + bpp - 1] = alpha.Bits[i];
  return true;
}

bool DecodeFrame(const TFrameInfo& Frame, TImageData& Image) {
  return Frame.IsJNG ? DecodeJNGFrame(Frame, Image) : DecodePNGFrame(Frame, Image);
}

void StorePhys(TMetadata* Metadata, const TFrameInfo& Frame, int32_t Index) {
  if (Frame.HasPhys && Frame.PhysUnit == 1 && Frame.PhysX > 0 && Frame.PhysY > 0)
    Metadata->SetPhysicalPixelSize(ruDpm, Frame.PhysX, Frame.PhysY, false, Index);
}

int64_t FrameDelayMs(const TFrameControl& Control) {
  double denom = Control.DelayDenom == 0 ? 100.0 : Control.DelayDenom;
  return std::llround(Control.DelayNumer / denom * 1000.0);
}

// ---------------------------------------------------------------------------
// Animated PNG composition

class TAPNGAnimator {
 public:
  // Replaces the decoded frames of Images (one per entry of Frames) by
  // composed pictures of Width x Height.
  // First is 1 when the default image is left out of the animation.
  static void Animate(TDynImageDataArray& Images, const std::vector<TFrameInfo>& Frames, size_t First, int32_t Width,
                      int32_t Height);

 private:
  struct TArea {
    int32_t DstX, DstY, SrcX, SrcY, W, H;
  };
  static TArea ClipFrame(const TFrameControl& Control, const TImageData& Frame, int32_t Width, int32_t Height);
  static void CopyArea(const TImageData& Src, const TArea& A, TImageData& Dst);
  static void BlendArea(TImageData& Src, const TArea& A, TImageData& Dst);
  static void ClearArea(TImageData& Dst, const TArea& A);
};

TAPNGAnimator::TArea TAPNGAnimator::ClipFrame(const TFrameControl& Control, const TImageData& Frame, int32_t Width,
                                              int32_t Height) {
  int64_t x0 = Control.XOffset, y0 = Control.YOffset;
  int64_t x1 = std::min<int64_t>(x0 + Frame.Width, Width), y1 = std::min<int64_t>(y0 + Frame.Height, Height);
  TArea a{};
  if (x0 >= Width || y0 >= Height || x1 <= x0 || y1 <= y0) return a;
  a.DstX = int32_t(x0);
  a.DstY = int32_t(y0);
  a.W = int32_t(x1 - x0);
  a.H = int32_t(y1 - y0);
  return a;
}

void TAPNGAnimator::CopyArea(const TImageData& Src, const TArea& A, TImageData& Dst) {
  const size_t bpp = size_t(FindDescriptor(Dst.Format)->BytesPerPixel);
  for (int32_t y = 0; y < A.H; ++y)
    std::memcpy(Dst.Bits + (size_t(A.DstY + y) * size_t(Dst.Width) + size_t(A.DstX)) * bpp,
                Src.Bits + (size_t(A.SrcY + y) * size_t(Src.Width) + size_t(A.SrcX)) * bpp, size_t(A.W) * bpp);
}

void TAPNGAnimator::ClearArea(TImageData& Dst, const TArea& A) {
  const size_t bpp = size_t(FindDescriptor(Dst.Format)->BytesPerPixel);
  for (int32_t y = 0; y < A.H; ++y)
    std::memset(Dst.Bits + (size_t(A.DstY + y) * size_t(Dst.Width) + size_t(A.DstX)) * bpp, 0, size_t(A.W) * bpp);
}

void TAPNGAnimator::BlendArea(TImageData& Src, const TArea& A, TImageData& Dst) {
  if (Dst.Format == ifA8R8G8B8) {
    // Opaque and fully transparent pixels are exact; the rest follows the
    // canvas's integer blending rule.
    for (int32_t y = 0; y < A.H; ++y) {
      const uint8_t* s = Src.Bits + (size_t(A.SrcY + y) * size_t(Src.Width) + size_t(A.SrcX)) * 4;
      uint8_t* d = Dst.Bits + (size_t(A.DstY + y) * size_t(Dst.Width) + size_t(A.DstX)) * 4;
      for (int32_t x = 0; x < A.W; ++x, s += 4, d += 4) {
        TPixel32 sp, dp;
        std::memcpy(&sp, s, 4);
        if (sp.A == 0) continue;
        std::memcpy(&dp, d, 4);
        if (sp.A == 255 || dp.A == 0) {
          std::memcpy(d, s, 4);
          continue;
        }
        dp = AlphaOver(sp, dp);
        std::memcpy(d, &dp, 4);
      }
    }
    return;
  }
  auto src = FindCanvasClass(Src)->CreateForData(&Src);
  auto dst = FindCanvasClass(Dst)->CreateForData(&Dst);
  src->DrawAlpha(Rect(A.SrcX, A.SrcY, A.SrcX + A.W, A.SrcY + A.H), *dst, A.DstX, A.DstY);
}

void TAPNGAnimator::Animate(TDynImageDataArray& Images, const std::vector<TFrameInfo>& Frames, size_t First,
                            int32_t Width, int32_t Height) {
  const size_t count = std::min(Images.size(), Frames.size());
  const size_t first = First;
  if (first >= count) return;

  TImageFormat work = Images[first].Format;
  const TFormatDescriptor* info = FindDescriptor(work);
  bool blends = false;
  for (size_t i = first; i < count; ++i) blends |= Frames[i].HasFrameControl && Frames[i].Control.BlendOp == 1;
  if (info->IsSpecial || (info->IsIndexed && blends)) work = ifA8R8G8B8;
  for (size_t i = first; i < count; ++i)
    if (Images[i].Format != work) ConvertToFormat(Images[i], work);

  TDynImageDataArray results;
  TImageData buffer, saved;
  InitImage(buffer);
  InitImage(saved);
  try {
    if (!NewImage(Width, Height, work, buffer)) throw EImagingError("Cannot create the animation canvas.");
    if (buffer.Palette && Images[first].Palette)
      std::memcpy(buffer.Palette, Images[first].Palette, 256 * sizeof(TPixel32));
    for (size_t i = first; i < count; ++i) {
      TImageData& frame = Images[i];
      TFrameControl control;
      if (Frames[i].HasFrameControl) control = Frames[i].Control;
      TArea area = ClipFrame(control, frame, Width, Height);
      uint8_t dispose = control.DisposeOp;
      if (i == first && dispose == 2) dispose = 1;
      if (dispose == 2 && area.W > 0) {
        NewImage(area.W, area.H, work, saved);
        TArea back{0, 0, area.DstX, area.DstY, area.W, area.H};
        CopyArea(buffer, back, saved);
      }
      if (area.W > 0 && frame.Format == work) {
        if (control.BlendOp == 1)
          BlendArea(frame, area, buffer);
        else
          CopyArea(frame, area, buffer);
      }
      TImageData out;
      InitImage(out);
      CloneImage(buffer, out);
      results.push_back(out);
      if (area.W > 0) {
        if (dispose == 1) {
          ClearArea(buffer, area);
        } else if (dispose == 2 && TestImage(saved)) {
          TArea back{area.DstX, area.DstY, 0, 0, area.W, area.H};
          CopyArea(saved, back, buffer);
          FreeImage(saved);
        }
      }
    }
  } catch (...) {
    FreeImage(buffer);
    FreeImage(saved);
    FreeImagesInArray(results);
    throw;
  }
  FreeImage(buffer);
  FreeImage(saved);
  FreeImagesInArray(Images);
  Images = std::move(results);
}

// What the file says about all its pictures.
void StoreFileMetadata(TMetadata* Metadata, const TNGFileLoader& Loader, size_t Count) {
  if (Loader.IsAnimated) Metadata->SetMetaItem("AnimationLoops", int64_t(Loader.NumPlays));
  if (!Loader.Exif.empty()) Metadata->SetMetaItem(SMetaExif, Loader.Exif);
  if (!Loader.Xmp.empty()) Metadata->SetMetaItem(SMetaXmp, Loader.Xmp);
  if (!Loader.Iptc.empty()) Metadata->SetMetaItem(SMetaIptc, Loader.Iptc);
  // One description for every frame; cICP and iCCP outrank sRGB, which
  // outranks gAMA and cHRM, as the chunks' order of precedence says.
  for (size_t i = 0; i < Count; ++i) {
    if (!Loader.Icc.empty() && !Loader.Colour.HasCicp) Metadata->SetMetaItem(SMetaIccProfile, Loader.Icc, int32_t(i));
    if (Loader.Colour.Any()) {
      TColourDescription c = Loader.Colour;
      if (c.HasCicp || c.IsSrgb) c.HasGamma = c.HasChromaticities = false;
      Metadata->SetMetaItem(SMetaColourDescription, EncodeColourDescription(c), int32_t(i));
    }
  }
}

// The picture streamed through the resampler to Target (see
// SetStreamResizeHint), with the metadata of a whole load.
bool LoadStreamedPng(TMetadata* Metadata, const TIOFunctions& IO, TIOHandle Handle, const TNGFileLoader& Loader,
                     const TStreamTarget& Target, TDynImageDataArray& Images) {
  const TFrameInfo& frame = Loader.Frames[0];
  CheckStreamedFrame(frame, Loader.ImageDataBytes);
  Images.resize(1);
  InitImage(Images[0]);
  if (!NewImage(Target.Width, Target.Height, ifA8R8G8B8, Images[0])) return false;
  if (!Target.Pixels) {
    StorePhys(Metadata, frame, 0);
    StoreFileMetadata(Metadata, Loader, 1);
    return ConvertToFormat(Images[0], ifR8G8B8);
  }
  TPngRowSource rows(IO, Handle, false, frame, Loader.FirstDataOffset, Loader.Truncated);
  TStreamResampler resampler(rows.Width(), rows.Height(), Images[0], Target.Filter);
  std::vector<uint8_t> row(rows.RowBytes() + 16);
  try {
    while (rows.ReadRow(row.data())) resampler.PushRow(row.data(), rows.Format(), rows.Palette());
  } catch (const EImagingError&) {
    // Cut before a single row: the chunk that ends early is what went wrong.
    if (Loader.Truncated && rows.RowsRead() == 0 && !Loader.CutChunkError.empty())
      throw EImagingError(Loader.CutChunkError);
    throw;
  }
  if (rows.Truncated()) {
    Metadata->SetMetaItem(SMetaDecodedRows, int64_t(rows.RowsRead()) * Target.Height / rows.Height(), 0);
  }
  resampler.Finish(rows.Format(), rows.Palette());
  if (!FinishStreamedPicture(Images[0], resampler, rows.Format())) return false;
  StorePhys(Metadata, frame, 0);
  StoreFileMetadata(Metadata, Loader, 1);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// TNetworkGraphicsFileFormat

void TNetworkGraphicsFileFormat::Define() {
  Features = CanLoad | CanSave;
  PreFilter = 5;
  CompressLevel = 5;
  LossyCompression = 0;
  LossyAlpha = 0;
  Quality = 90;
  Progressive = 0;
  ZLibStrategy = 1;
}

TImageFormatSet TNetworkGraphicsFileFormat::GetSupportedFormats() const {
  TImageFormatSet set;
  if (LossyCompression) {
    for (TImageFormat f : {ifGray8, ifA8Gray8, ifR8G8B8, ifA8R8G8B8}) set.set(f);
  } else {
    for (TImageFormat f : {ifIndex8, ifGray8, ifA8Gray8, ifGray16, ifA16Gray16, ifR8G8B8, ifA8R8G8B8, ifR16G16B16,
                           ifA16R16G16B16, ifB16G16R16, ifA16B16G16R16, ifBinary})
      set.set(f);
  }
  return set;
}

void TNetworkGraphicsFileFormat::ConvertToSupported(TImageData& Image, const TFormatDescriptor& Info) {
  TImageFormat target;
  if (LossyCompression) {
    if (Info.HasGrayChannel)
      target = Info.HasAlphaChannel ? ifA8Gray8 : ifGray8;
    else
      target = Info.HasAlphaChannel ? ifA8R8G8B8 : ifR8G8B8;
  } else if (Info.HasGrayChannel) {
    if (Info.HasAlphaChannel)
      target = Info.BytesPerPixel > 2 ? ifA16Gray16 : ifA8Gray8;
    else
      target = ifGray16;
  } else if (Info.IsFloatingPoint) {
    target = Info.HasAlphaChannel ? ifA16B16G16R16 : ifB16G16R16;
  } else if (Info.HasAlphaChannel || Info.IsSpecial) {
    target = ifA8R8G8B8;
  } else {
    target = ifR8G8B8;
  }
  ConvertToFormat(Image, target);
}

void TNetworkGraphicsFileFormat::CheckOptionsValidity() {
  if (PreFilter > 6) PreFilter = 5;
  if (CompressLevel > 9) CompressLevel = 5;
  if (Quality < 1 || Quality > 100) Quality = 90;
}

bool TNetworkGraphicsFileFormat::TestFormat(TIOHandle Handle) {
  if (!Handle) return false;
  TIOFunctions io = GetIO();
  uint8_t id[8];
  int64_t n = io.Read(Handle, id, 8);
  if (n > 0) io.Seek(Handle, -n, soCurrent);
  return n == 8 && std::memcmp(id, FSignature, 8) == 0;
}

// ---------------------------------------------------------------------------
// TPNGFileFormat

void TPNGFileFormat::Define() {
  TNetworkGraphicsFileFormat::Define();
  Name = "Portable Network Graphics";
  Features = CanLoad | CanSave | IsMultiImage;
  LoadAnimated = 1;
  AddMasks("*.png");
  std::memcpy(FSignature, PNGSignature, 8);
  RegisterOption(ImagingPNGPreFilter, &PreFilter);
  RegisterOption(ImagingPNGCompressLevel, &CompressLevel);
  RegisterOption(ImagingPNGLoadAnimated, &LoadAnimated);
  RegisterOption(ImagingPNGZLibStrategy, &ZLibStrategy);
}

bool TPNGFileFormat::LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel) {
  if (StreamResizeHintSet()) {
    // A picture that is only to be resampled comes row by row: its chunks
    // are read first, passing over the image data, which are read after.
    const int64_t start = GetIO().Tell(Handle);
    TNGFileLoader scan(GetIO(), Handle);
    scan.SkipImageData = true;
    if (!scan.LoadFile(ngPNG)) return false;
    TStreamTarget target;
    if (StreamableFrame(scan) && AskStreamResize(int32_t(scan.Frames[0].Header.Width),
                                                 int32_t(scan.Frames[0].Header.Height), target))
      return LoadStreamedPng(Metadata, GetIO(), Handle, scan, target, Images);
    GetIO().Seek(Handle, start, soBeginning);
  }
  TNGFileLoader loader(GetIO(), Handle);
  if (!loader.LoadFile(ngPNG)) return false;
  std::vector<TFrameInfo>& frames = loader.Frames;
  if (frames.empty() || frames[0].IsJNG) return false;
  const int32_t fullWidth = int32_t(std::min<uint32_t>(frames[0].Header.Width, INT32_MAX));
  const int32_t fullHeight = int32_t(std::min<uint32_t>(frames[0].Header.Height, INT32_MAX));
  const bool compose = loader.IsAnimated && LoadAnimated != 0 && frames.size() > 1;
  // The default image is not part of the animation when the frame count
  // leaves it out or no frame control precedes its data.
  const size_t first =
      compose && (uint64_t(loader.NumFrames) + 1 == frames.size() || !frames[0].HasFrameControl) ? 1 : 0;
  if (OnlyFirstLevel) frames.resize(first + 1);

  Images.resize(frames.size());
  for (TImageData& img : Images) InitImage(img);
  // Frames, and with composition one full canvas per frame, stop at the
  // load's frame budget: many tiny frames on a large canvas cost far more
  // memory than the file's size suggests.
  const int64_t budget = GetLoadFrameBudget();
  int64_t spent = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (OnlyFirstLevel && i < first) {
      // Left out of the animation anyway: a placeholder keeps the indices.
      NewImage(1, 1, ifA8R8G8B8, Images[i]);
      continue;
    }
    // The last frame of a file cut short shows the rows that arrived.
    int64_t rows = -1;
    const bool cut = loader.Truncated && i + 1 == frames.size();
    try {
      if (!DecodePNGFrame(frames[i], Images[i], cut ? &rows : nullptr)) return false;
    } catch (const EImagingError&) {
      // Cut before a single row: the chunk that ends early is what went wrong.
      if (cut && !loader.CutChunkError.empty()) throw EImagingError(loader.CutChunkError);
      throw;
    }
    if (rows >= 0) Metadata->SetMetaItem(SMetaDecodedRows, rows, int32_t(i));
    StorePhys(Metadata, frames[i], int32_t(i));
    const TFormatDescriptor* info = FindDescriptor(Images[i].Format);
    const int64_t canvasBpp = info->IsIndexed || info->IsSpecial ? 4 : info->BytesPerPixel;
    spent += MappedBytes(Images[i].Size) + (compose ? MappedBytes(int64_t(fullWidth) * fullHeight * canvasBpp) : 0);
    if (spent > budget && i > first) {
      Metadata->SetMetaItem(SMetaLoadWarning, FrameBudgetMessage(int64_t(i - first), int64_t(frames.size() - first)));
      TDynImageDataArray rest(Images.begin() + ptrdiff_t(i), Images.end());
      FreeImagesInArray(rest);
      Images.resize(i);
      frames.resize(i);
      break;
    }
  }

  if (compose) {
    TAPNGAnimator::Animate(Images, frames, first, fullWidth, fullHeight);
    for (size_t i = 0; i < Images.size(); ++i)
      if (frames[first + i].HasFrameControl)
        Metadata->SetMetaItem("FrameDelay", FrameDelayMs(frames[first + i].Control), int32_t(i));
  } else if (loader.IsAnimated) {
    for (size_t i = 0; i < Images.size(); ++i)
      if (frames[i].HasFrameControl) Metadata->SetMetaItem("FrameDelay", FrameDelayMs(frames[i].Control), int32_t(i));
  }
  StoreFileMetadata(Metadata, loader, Images.size());
  if (OnlyFirstLevel && Images.size() > 1) {
    TDynImageDataArray rest(Images.begin() + 1, Images.end());
    FreeImagesInArray(rest);
    Images.resize(1);
  }
  return true;
}

// ---------------------------------------------------------------------------
// TMNGFileFormat

void TMNGFileFormat::Define() {
  TNetworkGraphicsFileFormat::Define();
  Name = "Multiple Network Graphics";
  Features = CanLoad | CanSave | IsMultiImage;
  AddMasks("*.mng");
  std::memcpy(FSignature, MNGSignature, 8);
  RegisterOption(ImagingMNGLossyCompression, &LossyCompression);
  RegisterOption(ImagingMNGLossyAlpha, &LossyAlpha);
  RegisterOption(ImagingMNGPreFilter, &PreFilter);
  RegisterOption(ImagingMNGCompressLevel, &CompressLevel);
  RegisterOption(ImagingMNGQuality, &Quality);
  RegisterOption(ImagingMNGProgressive, &Progressive);
}

bool TMNGFileFormat::LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel) {
  TNGFileLoader loader(GetIO(), Handle);
  if (!loader.LoadFile(ngMNG)) return false;
  std::vector<TFrameInfo>& frames = loader.Frames;
  if (OnlyFirstLevel && frames.size() > 1) frames.resize(1);
  if (frames.empty()) {
    // Nothing embedded: one blank picture of the header's frame size.
    uint32_t w = LoadBE32(loader.MHDRBody), h = LoadBE32(loader.MHDRBody + 4);
    int64_t bytes = CheckedImageBytes(w, h, 4);
    if (w == 0 || h == 0 || bytes < 0) return false;
    // Nothing in the file backs such a canvas but two header fields.
    if (int64_t(w) * h > MaxBlankCanvasPixels)
      throw EImagingError(
          FormatStr("MNG file without image data declares a blank frame of %u x %u pixels; "
                    "more than %d x %d is refused.",
                    w, h, MaxBlankCanvasSide, MaxBlankCanvasSide));
    if (bytes > INT32_MAX) return false;
    Images.resize(1);
    InitImage(Images[0]);
    return NewImage(int32_t(w), int32_t(h), ifA8R8G8B8, Images[0]);
  }
  Images.resize(frames.size());
  for (TImageData& img : Images) InitImage(img);
  for (size_t i = 0; i < frames.size(); ++i) {
    if (!DecodeFrame(frames[i], Images[i])) return false;
    StorePhys(Metadata, frames[i], int32_t(i));
  }
  return true;
}

// ---------------------------------------------------------------------------
// TJNGFileFormat

void TJNGFileFormat::Define() {
  TNetworkGraphicsFileFormat::Define();
  Name = "JPEG Network Graphics";
  Features = CanLoad | CanSave;
  LossyCompression = 1;
  AddMasks("*.jng");
  std::memcpy(FSignature, JNGSignature, 8);
  RegisterOption(ImagingJNGLossyAlpha, &LossyAlpha);
  RegisterOption(ImagingJNGPreFilter, &PreFilter);
  RegisterOption(ImagingJNGCompressLevel, &CompressLevel);
  RegisterOption(ImagingJNGQuality, &Quality);
  RegisterOption(ImagingJNGProgressive, &Progressive);
}

bool TJNGFileFormat::LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool) {
  TNGFileLoader loader(GetIO(), Handle);
  if (!loader.LoadFile(ngJNG)) return false;
  const TFrameInfo* jng = nullptr;
  for (const TFrameInfo& f : loader.Frames)
    if (f.IsJNG) {
      jng = &f;
      break;
    }
  if (!jng) return false;
  Images.resize(1);
  InitImage(Images[0]);
  if (!DecodeJNGFrame(*jng, Images[0])) return false;
  StorePhys(Metadata, *jng, 0);
  return true;
}
