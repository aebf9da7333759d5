// Network Graphics writer: row filters, deflate and the chunk layouts of
// PNG, animated PNG, MNG and JNG.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <thread>
#include <vector>

#include <zlib.h>

#include "engine/conversion.h"
#include "engine/cores.h"
#include "engine/errors.h"
#include "engine/formats/jpeg.h"
#include "engine/formats/png.h"
#include "engine/formats/png_internal.h"
#include "engine/row_source.h"
#include "engine/helpers.h"

using namespace ng;

namespace {

// Turns engine images into PNG, animated PNG, MNG and JNG files. EncodeBands rearranges rows into
// PNG sample order, filters them and deflates them in bands. It gets its rows through a callback,
// so EncodePNGData can point into a whole picture while SavePngRows reads them on demand.
// TNGFileSaver wraps the results in chunks and queues them in memory; Finish writes the queue out,
// and WriteChunk does so ahead of a large chunk. Signature and header chunks therefore have to be
// queued before rows are encoded into a sink, and a last Finish has to follow the closing chunk.
constexpr uint32_t IHDR = ChunkId("IHDR"), IDAT = ChunkId("IDAT"), IEND = ChunkId("IEND"), PLTE = ChunkId("PLTE"),
                   tRNS = ChunkId("tRNS"), pHYs = ChunkId("pHYs"), acTL = ChunkId("acTL"), fcTL = ChunkId("fcTL"),
                   fdAT = ChunkId("fdAT"), MHDR = ChunkId("MHDR"), MEND = ChunkId("MEND"), JHDR = ChunkId("JHDR"),
                   JDAT = ChunkId("JDAT"), JDAA = ChunkId("JDAA");

// ---------------------------------------------------------------------------
// Engine rows to PNG rows

struct TPNGLayout {
  // ColorType is the IHDR code: 0 gray, 2 RGB, 3 palette, 4 gray with alpha, 6 RGB with alpha.
  // BitDepth counts the bits of one sample, not of a pixel, and Channels the samples per pixel.
  uint8_t ColorType, BitDepth;
  int32_t Channels;
};

// Decides which engine formats can be written at all; L is left alone when the answer is false.
// Formats that differ only in channel order share a layout, because BuildRow puts the samples in
// order.
bool LayoutFor(TImageFormat Format, TPNGLayout& L) {
  switch (Format) {
    case ifIndex8:
      L = {3, 8, 1};
      return true;
    case ifBinary:
      L = {0, 1, 1};
      return true;
    case ifGray8:
      L = {0, 8, 1};
      return true;
    case ifA8Gray8:
      L = {4, 8, 2};
      return true;
    case ifGray16:
      L = {0, 16, 1};
      return true;
    case ifA16Gray16:
      L = {4, 16, 2};
      return true;
    case ifR8G8B8:
      L = {2, 8, 3};
      return true;
    case ifA8R8G8B8:
      L = {6, 8, 4};
      return true;
    case ifR16G16B16:
    case ifB16G16R16:
      L = {2, 16, 3};
      return true;
    case ifA16R16G16B16:
    case ifA16B16G16R16:
      L = {6, 16, 4};
      return true;
    default:
      return false;
  }
}

// Converts one engine row to unfiltered PNG bytes. RowBytes is the PNG row without its filter
// byte, and Dst must hold that many. A format added to LayoutFor needs a case here unless its
// bytes already match PNG, since the default is a plain copy.
void BuildRow(TImageFormat Format, const uint8_t* Src, uint8_t* Dst, uint32_t Width, size_t RowBytes) {
  switch (Format) {
    case ifR8G8B8:
      // The engine keeps blue first: a pixel stored as 10 20 30 goes out as 30 20 10.
      for (uint32_t x = 0; x < Width; ++x, Src += 3, Dst += 3) {
        Dst[0] = Src[2];
        Dst[1] = Src[1];
        Dst[2] = Src[0];
      }
      break;
    case ifA8R8G8B8:
      for (uint32_t x = 0; x < Width; ++x, Src += 4, Dst += 4) {
        Dst[0] = Src[2];
        Dst[1] = Src[1];
        Dst[2] = Src[0];
        Dst[3] = Src[3];
      }
      break;
    case ifGray16:
    case ifA16Gray16:
    case ifB16G16R16:
    case ifA16B16G16R16:
      // Already in PNG sample order; only the byte order differs.
      for (size_t i = 0; i < RowBytes; i += 2) {
        Dst[i] = Src[i + 1];
        Dst[i + 1] = Src[i];
      }
      break;
    case ifR16G16B16:
    case ifA16R16G16B16: {
      // Three or four samples of two bytes each. They are read with memcpy because a row need not
      // be aligned for 16-bit access.
      const size_t pb = Format == ifR16G16B16 ? 6 : 8;
      for (uint32_t x = 0; x < Width; ++x, Src += pb, Dst += pb) {
        uint16_t b, g, r;
        std::memcpy(&b, Src, 2);
        std::memcpy(&g, Src + 2, 2);
        std::memcpy(&r, Src + 4, 2);
        StoreBE16(Dst, r);
        StoreBE16(Dst + 2, g);
        StoreBE16(Dst + 4, b);
        if (pb == 8) {
          uint16_t a;
          std::memcpy(&a, Src + 6, 2);
          StoreBE16(Dst + 6, a);
        }
      }
      break;
    }
    default:
      std::memcpy(Dst, Src, RowBytes);
      break;
  }
}

// A is the byte to the left, B the one above, C the one above left. Ties must resolve in the order
// A, B, C, as the decoder repeats the same choice. With A=100, B=110, C=105 the estimate p is 105,
// the distances are 5, 5 and 0, and C wins. The sum is done in int because p can run from -255 to
// 510.
inline uint8_t PaethPredict(uint8_t A, uint8_t B, uint8_t C) {
  int p = int(A) + B - C;
  int pa = std::abs(p - A), pb = std::abs(p - B), pc = std::abs(p - C);
  if (pa <= pb && pa <= pc) return A;
  return pb <= pc ? B : C;
}

// Filters Row (against Prev, zeros for the first row) with Type into Out.
void FilterRow(uint8_t Type, const uint8_t* Row, const uint8_t* Prev, uint8_t* Out, size_t Len, size_t Bpp) {
  // Differences wrap modulo 256, which the decoder undoes by adding: 5 - 250 is stored as 11, and
  // 11 + 250 gives 5 again. Bpp is the distance to the same byte of the pixel before; for the
  // first pixel that neighbour counts as zero.
  switch (Type) {
    case 0:
      std::memcpy(Out, Row, Len);
      break;
    case 1:
      for (size_t i = 0; i < Len; ++i) Out[i] = uint8_t(Row[i] - (i >= Bpp ? Row[i - Bpp] : 0));
      break;
    case 2:
      for (size_t i = 0; i < Len; ++i) Out[i] = uint8_t(Row[i] - Prev[i]);
      break;
    case 3:
      // The sum is taken wider than a byte so its carry survives the shift: 255 and 254 average to
      // 254.
      for (size_t i = 0; i < Len; ++i) Out[i] = uint8_t(Row[i] - ((unsigned(i >= Bpp ? Row[i - Bpp] : 0) + Prev[i]) >> 1));
      break;
    default:
      for (size_t i = 0; i < Len; ++i)
        Out[i] = uint8_t(Row[i] - PaethPredict(i >= Bpp ? Row[i - Bpp] : 0, Prev[i], i >= Bpp ? Prev[i - Bpp] : 0));
      break;
  }
}

// The usual heuristic: bytes read as signed, smallest sum of magnitudes wins.
uint64_t RowCost(const uint8_t* Data, size_t Len) {
  // A byte of 0xFF counts as -1 and costs 1, not 255, so small differences in either direction
  // look cheap. Widening to int first lets -128 give 128.
  uint64_t sum = 0;
  for (size_t i = 0; i < Len; ++i) sum += uint64_t(std::abs(int(int8_t(Data[i]))));
  return sum;
}

// EncodeBands sends only options of 2 and above this way; values past 4 fall back to zlib's
// default strategy.
int ZLibStrategyFor(int32_t Option) {
  switch (Option) {
    case 1:
      return Z_FILTERED;
    case 2:
      return Z_HUFFMAN_ONLY;
    case 3:
      return Z_RLE;
    case 4:
      return Z_FIXED;
    default:
      return Z_DEFAULT_STRATEGY;
  }
}

// The whole stream through zlib, for the strategies libdeflate lacks.
void DeflateWithStrategy(const TByteBuffer& Raw, int32_t Level, int32_t Strategy, TByteBuffer& Out) {
  // Window bits of 15, positive, make zlib add its own header and checksum, so Out is a complete
  // IDAT body. Earlier content of Out is replaced.
  z_stream z;
  std::memset(&z, 0, sizeof(z));
  if (deflateInit2(&z, std::clamp(Level, 0, 9), Z_DEFLATED, 15, 8, ZLibStrategyFor(Strategy)) != Z_OK)
    throw EImagingError("Cannot initialise the compressor.");
  // One deflate call has to finish the stream, so the output block is sized for the worst case up
  // front. Any result but Z_STREAM_END is treated as an error.
  const size_t bound = deflateBound(&z, uLong(Raw.size())) + 16;
  Out.Truncate(0);
  uint8_t* p = Out.Grow(bound);
  z.next_in = const_cast<Bytef*>(Raw.data());
  z.avail_in = uInt(Raw.size());
  z.next_out = p;
  z.avail_out = uInt(bound);
  const int r = deflate(&z, Z_FINISH);
  const size_t used = bound - z.avail_out;
  // Ended before the result is checked, so that the throw below does not leak zlib's state.
  deflateEnd(&z);
  if (r != Z_STREAM_END) throw EImagingError("Error compressing PNG data.");
  Out.Truncate(used);
}

// Shared by all PNG encoding in the process and read without a lock at the start of each
// EncodeBands call. Zero or less means one thread per usable core.
int32_t EncoderThreads = 0;

}  // namespace

void SetPNGEncoderThreads(int32_t Count) { EncoderThreads = Count; }

// Collects the sink's pieces into one block. The pieces may come from worker threads, but in order
// and one at a time, so appending needs no lock here.
void ng::EncodePNGData(const TImageData& Image, int32_t PreFilter, int32_t CompressLevel, int32_t Strategy,
                       TPNGHeader& Header, TByteBuffer& Out) {
  Out.Truncate(0);
  EncodePNGData(Image, PreFilter, CompressLevel, Strategy, Header,
                [&Out](const uint8_t* Head, size_t HeadSize, const uint8_t* Body, size_t BodySize, const uint8_t* Tail,
                       size_t TailSize) {
                  Out.Append(Head, HeadSize);
                  Out.Append(Body, BodySize);
                  Out.Append(Tail, TailSize);
                });
}

namespace {

// The engine rows of [Y0, Y1) (Stride bytes each, one after the other) and
// the row above Y0 (Y0 > 0): pointers into the picture, or into the two
// scratch blocks for rows that are read as they come.
using TBandRows = std::function<const uint8_t*(size_t Y0, size_t Y1, std::vector<uint8_t>& Scratch,
                                               std::vector<uint8_t>& AboveScratch, const uint8_t*& Above)>;

// Common core of the whole-image and the row-by-row writers. It fills Header, splits the picture
// into bands of whole rows, and hands the zlib stream to Sink in order. Height must be above zero,
// as the band arithmetic divides by the rows per band. Throws for a format without a layout.
void EncodeBands(TImageFormat Format, uint32_t Width, uint32_t Height, int32_t PreFilter, int32_t CompressLevel,
                 int32_t Strategy, TPNGHeader& Header, const TBandRows& Rows, const TBandSink& Sink,
                 int32_t MaxThreads = INT32_MAX) {
  TPNGLayout layout;
  if (!LayoutFor(Format, layout)) throw EImagingError("Unsupported pixel format for PNG data.");
  Header.Width = Width;
  Header.Height = Height;
  Header.BitDepth = layout.BitDepth;
  Header.ColorType = layout.ColorType;
  Header.Compression = 0;
  Header.Filter = 0;
  Header.Interlace = 0;

  // Rounded up to whole bytes for one-bit pictures: 10 pixels need (10 + 7) / 8 = 2 bytes.
  const size_t rowBytes = (size_t(Width) * size_t(layout.Channels) * layout.BitDepth + 7) / 8;
  // Filters work on whole bytes, so the distance is at least 1 even where a pixel is a single bit;
  // 16-bit RGB gives 6.
  const size_t bpp = std::max<size_t>(1, size_t(layout.Channels) * layout.BitDepth / 8);
  // Engine rows are taken as packed, with no padding between them.
  const size_t srcStride =
      Format == ifBinary ? (size_t(Width) + 7) / 8 : size_t(Width) * size_t(FindDescriptor(Format)->BytesPerPixel);
  const bool colour = layout.ColorType == 2 || layout.ColorType == 6;
  // Palette indices and packed bits are not magnitudes, so the cost heuristic is not used on them.
  // With PreFilter 6 they keep fixedType 0, no filtering.
  const bool adaptive = PreFilter == 6 && layout.ColorType != 3 && layout.BitDepth >= 8;
  uint8_t fixedType = 0;
  if (PreFilter >= 0 && PreFilter <= 4)
    fixedType = uint8_t(PreFilter);
  else if (PreFilter == 5)
    fixedType = colour ? 4 : 0;

  const size_t height = size_t(Height);
  const size_t rawBytes = (rowBytes + 1) * height;
  const int32_t threads = std::min(EncoderThreads > 0 ? EncoderThreads : UsableCores(), MaxThreads);
  // Bands of about 8 MiB, at least one per thread when there is enough to
  // share; a single band needs no joining.
  size_t bands = 1;
  // Below 2 MiB of raw data the picture stays in one band. With 8 threads, 100 MiB gives max(8,
  // 13) = 13 bands. The cap at height leaves at least one row per band. As bands are deflated
  // separately, the compressed bytes can differ with the thread count while the pixels stay the
  // same.
  if (threads > 1 && rawBytes >= (size_t(2) << 20))
    bands = std::min(height, std::max(size_t(threads), (rawBytes + (size_t(8) << 20) - 1) / (size_t(8) << 20)));
  const size_t rowsPerBand = (height + bands - 1) / bands;
  // Rounding up the rows per band can leave fewer bands than planned. For 10 rows in 7 bands there
  // are 2 rows each, so only 5 bands exist; without the recount band 6 would start at row 12, and
  // y1 - y0 would wrap around.
  bands = (height + rowsPerBand - 1) / rowsPerBand;

  // Filtered rows of one band; the row above the band is built again.
  auto produce = [&](size_t Band, TByteBuffer& Raw) {
    // Runs on several threads at once, so all working rows are local and the captured variables
    // are only read.
    const size_t y0 = Band * rowsPerBand, y1 = std::min(height, y0 + rowsPerBand);
    std::vector<uint8_t> cur(rowBytes), prev(rowBytes, 0), trial(adaptive ? rowBytes + 1 : 0),
        best(adaptive ? rowBytes + 1 : 0), scratch, aboveScratch;
    const uint8_t* above = nullptr;
    const uint8_t* rows = Rows(y0, y1, scratch, aboveScratch, above);
    // Filtering looks across the band border although deflating does not. Without this row the
    // first row of the band would be filtered against zeros and decode wrongly.
    if (y0 > 0 && above) BuildRow(Format, above, prev.data(), Header.Width, rowBytes);
    // Counts from the present size, because the Strategy path appends every band to the same
    // buffer.
    Raw.Reserve(Raw.size() + (y1 - y0) * (rowBytes + 1));
    for (size_t y = y0; y < y1; ++y) {
      BuildRow(Format, rows + (y - y0) * srcStride, cur.data(), Header.Width, rowBytes);
      uint8_t* out = Raw.Grow(rowBytes + 1);
      if (adaptive) {
        uint64_t least = UINT64_MAX;
        // Each trial carries its filter type in byte 0, so the winner can be copied out whole. The
        // strict comparison gives ties to the lower type. Swapping avoids a copy, and the buffer
        // that comes back is overwritten by the next trial.
        for (uint8_t t = 0; t <= 4; ++t) {
          trial[0] = t;
          FilterRow(t, cur.data(), prev.data(), trial.data() + 1, rowBytes, bpp);
          uint64_t cost = RowCost(trial.data() + 1, rowBytes);
          if (cost < least) {
            least = cost;
            best.swap(trial);
          }
        }
        std::memcpy(out, best.data(), rowBytes + 1);
      } else {
        out[0] = fixedType;
        FilterRow(fixedType, cur.data(), prev.data(), out + 1, rowBytes, bpp);
      }
      // The unfiltered row becomes the one above for the next round; the old one is overwritten by
      // BuildRow.
      cur.swap(prev);
    }
  };

  // These strategies need the whole raw stream in memory. The bands are produced in ascending
  // order on this thread, which a source that reads its rows in sequence depends on. Sink gets one
  // piece, already with its zlib header and checksum.
  if (Strategy >= 2) {
    TByteBuffer raw, out;
    produce(0, raw);
    for (size_t b = 1; b < bands; ++b) produce(b, raw);
    DeflateWithStrategy(raw, CompressLevel, Strategy, out);
    Sink(nullptr, 0, out.data(), out.size(), nullptr, 0);
    return;
  }
  DeflateBands(bands, threads, CompressLevel, produce, Sink);
}

}  // namespace

void ng::EncodePNGData(const TImageData& Image, int32_t PreFilter, int32_t CompressLevel, int32_t Strategy,
                       TPNGHeader& Header, const TBandSink& Sink) {
  if (!TestImage(Image)) throw EImagingError("Unsupported pixel format for PNG data.");
  const size_t stride = Image.Format == ifBinary
                            ? (size_t(Image.Width) + 7) / 8
                            : size_t(Image.Width) * size_t(FindDescriptor(Image.Format)->BytesPerPixel);
  // The callback points straight into the image and leaves both scratch blocks unused, so the
  // pixels must stay in place and unchanged until the call returns.
  EncodeBands(Image.Format, uint32_t(Image.Width), uint32_t(Image.Height), PreFilter, CompressLevel, Strategy, Header,
              [&](size_t Y0, size_t, std::vector<uint8_t>&, std::vector<uint8_t>&, const uint8_t*& Above) {
                Above = Y0 > 0 ? Image.Bits + (Y0 - 1) * stride : nullptr;
                return Image.Bits + Y0 * stride;
              },
              Sink);
}

void ng::EncodePNGData(const TImageData& Image, int32_t PreFilter, int32_t CompressLevel, int32_t Strategy,
                       TPNGHeader& Header, std::vector<uint8_t>& Out) {
  TByteBuffer data;
  EncodePNGData(Image, PreFilter, CompressLevel, Strategy, Header, data);
  Out.assign(data.data(), data.data() + data.size());
}

namespace {

// ---------------------------------------------------------------------------
// Saver

class TNGFileSaver {
 public:
  // The format and the metadata are kept by reference and must outlive the saver.
  TNGFileSaver(const TIOFunctions& IO, TIOHandle Handle, TNetworkGraphicsFileFormat& Format, TMetadata& Metadata)
      : FIO(IO), FHandle(Handle), FFormat(Format), FMeta(Metadata) {}

  // Chunks are collected and go out in one write at the end: fewer calls,
  // and the output is written strictly front to back.
  void Signature(const uint8_t* Sig) { FOut.Append(Sig, 8); }
  void Chunk(uint32_t Name, const std::vector<uint8_t>& Body) { Chunk(Name, Body.data(), Body.size()); }
  void Chunk(uint32_t Name, const uint8_t* Body, size_t Size) {
    // The 12 extra bytes are length, name and CRC. The length counts the body alone while the CRC
    // covers name and body: a pHYs body of 9 bytes takes 21 bytes and has 9 in its length field.
    // Body may be null when Size is 0, as for IEND.
    uint8_t* p = FOut.Grow(12 + Size);
    StoreBE32(p, uint32_t(Size));
    StoreBE32(p + 4, Name);
    if (Size) std::memcpy(p + 8, Body, Size);
    StoreBE32(p + 8 + Size, uint32_t(crc32(0, p + 4, uInt(4 + Size))));
  }
  // Leaves the queue filled, so WriteChunk empties it before it goes on. A short write gives
  // false.
  bool Finish() { return FIO.Write(FHandle, FOut.data(), int64_t(FOut.size())) == int64_t(FOut.size()); }
  // What was collected goes out, then one chunk of up to three pieces
  // straight to the output (a big picture's data are not copied again).
  void WriteChunk(uint32_t Name, const uint8_t* A, size_t SizeA, const uint8_t* B, size_t SizeB, const uint8_t* C,
                  size_t SizeC) {
    // Called once per band, which yields several IDAT chunks in a row; PNG readers join their
    // bodies into one stream. The calls may come from worker threads, where DeflateBands catches
    // what is thrown here and rethrows it to its caller.
    uint8_t head[8];
    StoreBE32(head, uint32_t(SizeA + SizeB + SizeC));
    StoreBE32(head + 4, Name);
    uLong crc = crc32(0, head + 4, 4);
    // Empty pieces are skipped because crc32_z on a null pointer returns the initial value and
    // would lose the sum so far.
    for (auto [p, n] : {std::pair{A, SizeA}, std::pair{B, SizeB}, std::pair{C, SizeC}})
      if (n) crc = crc32_z(crc, p, n);
    uint8_t tail[4];
    StoreBE32(tail, uint32_t(crc));
    FOut.Append(head, 8);
    if (!Finish()) throw EImagingError("The PNG data could not be written.");
    FOut.Truncate(0);
    for (auto [p, n] : {std::pair{A, SizeA}, std::pair{B, SizeB}, std::pair{C, SizeC}})
      if (n && FIO.Write(FHandle, p, int64_t(n)) != int64_t(n)) throw EImagingError("The PNG data could not be written.");
    // The CRC only joins the queue here; it goes out with the next WriteChunk or the final Finish.
    FOut.Append(tail, 4);
  }

  // IHDR with PLTE, tRNS and pHYs; Data gets the image's deflated rows.
  template <class TBuffer>
  void PNGHead(const TImageData& Image, TBuffer& Data);
  // IHDR with PLTE, tRNS and pHYs of a picture of Image's size, format and
  // palette (its pixels are not read).
  TPNGHeader HeadChunks(const TImageData& Image);
  void Phys();
  // Embedded JNG: JHDR ... IEND.
  void JNG(const TImageData& Image);

 private:
  TIOFunctions FIO;
  TIOHandle FHandle;
  TNetworkGraphicsFileFormat& FFormat;
  TMetadata& FMeta;
  // Bytes queued but not yet written.
  TByteBuffer FOut;
};

void TNGFileSaver::Phys() {
  double x, y;
  if (!FMeta.GetPhysicalPixelSize(ruDpm, x, y, true)) return;
  // Written as negations so that NaN is refused too.
  if (!(x > 0) || !(y > 0)) return;
  uint8_t b[9];
  // Clamped to what the 32-bit field holds, then rounded: 3779.53 per metre is stored as 3780.
  StoreBE32(b, uint32_t(std::lround(std::min(x, 4294967295.0))));
  StoreBE32(b + 4, uint32_t(std::lround(std::min(y, 4294967295.0))));
  // Unit 1 says that the numbers are pixels per metre.
  b[8] = 1;
  Chunk(pHYs, b, 9);
}

// The type of Data picks the EncodePNGData overload. With a vector the caller still has to add the
// IDAT chunk; with a TBandSink the sink writes the data itself.
template <class TBuffer>
void TNGFileSaver::PNGHead(const TImageData& Image, TBuffer& Data) {
  TPNGHeader h = HeadChunks(Image);
  // The data after the chunks before them: a sink may write them out at once.
  EncodePNGData(Image, FFormat.PreFilter, FFormat.CompressLevel, FFormat.ZLibStrategy, h, Data);
}

// Queues the chunks in the order PNG demands: IHDR first, PLTE before tRNS, and all of them ahead
// of IDAT. Compression, filter and interlace stay at the header's default of zero, matching what
// EncodeBands sets.
TPNGHeader TNGFileSaver::HeadChunks(const TImageData& Image) {
  TPNGHeader h;
  TPNGLayout layout;
  if (!LayoutFor(Image.Format, layout)) throw EImagingError("Unsupported pixel format for PNG data.");
  h.Width = uint32_t(Image.Width);
  h.Height = uint32_t(Image.Height);
  h.BitDepth = layout.BitDepth;
  h.ColorType = layout.ColorType;
  uint8_t b[13];
  StoreBE32(b, h.Width);
  StoreBE32(b + 4, h.Height);
  b[8] = h.BitDepth;
  b[9] = h.ColorType;
  b[10] = h.Compression;
  b[11] = h.Filter;
  b[12] = h.Interlace;
  Chunk(IHDR, b, 13);
  if (Image.Format == ifIndex8 && Image.Palette) {
    std::vector<uint8_t> pal(256 * 3);
    // tRNS may be shorter than the palette, and entries it leaves out count as opaque. If entry 3
    // alone is transparent with alpha 0, four bytes are written: 255 255 255 0. A fully opaque
    // palette gets no tRNS.
    int32_t lastAlpha = -1;
    for (int32_t i = 0; i < 256; ++i) {
      pal[size_t(i) * 3] = Image.Palette[i].R;
      pal[size_t(i) * 3 + 1] = Image.Palette[i].G;
      pal[size_t(i) * 3 + 2] = Image.Palette[i].B;
      if (Image.Palette[i].A != 255) lastAlpha = i;
    }
    Chunk(PLTE, pal);
    if (lastAlpha >= 0) {
      std::vector<uint8_t> trns(size_t(lastAlpha) + 1);
      for (int32_t i = 0; i <= lastAlpha; ++i) trns[size_t(i)] = Image.Palette[i].A;
      Chunk(tRNS, trns);
    }
  }
  Phys();
  return h;
}

// JPEG-codes Image into Out through the custom-I/O coder.
void EncodeJpegInMemory(const TImageData& Image, int32_t Quality, bool Progressive, std::vector<uint8_t>& Out) {
  // Works on a format object of its own with empty metadata, so neither the registered JPEG
  // options nor the metadata of the picture being saved are touched.
  TMetadata scratch;
  auto jpeg = CreateFileFormat<TCustomIOJpegFileFormat>(&scratch);
  jpeg->SetCustomIO(StreamIO);
  jpeg->Quality = Quality;
  jpeg->Progressive = Progressive ? 1 : 0;
  jpeg->CheckOptionsValidity();
  TMemoryStream stream;
  TDynImageDataArray one{Image};
  if (!jpeg->SaveData(static_cast<TStream*>(&stream), one, 0)) throw EImagingError("Error coding JNG colour data.");
  Out = std::move(stream.Data());
}

void TNGFileSaver::JNG(const TImageData& Image) {
  const TFormatDescriptor* info = FindDescriptor(Image.Format);
  const bool alpha = info->HasAlphaChannel;
  const bool gray = info->HasGrayChannel;
  uint8_t b[16];
  StoreBE32(b, uint32_t(Image.Width));
  StoreBE32(b + 4, uint32_t(Image.Height));
  // JNG colour types: 8 gray, 10 colour, 12 gray with alpha, 14 colour with alpha.
  b[8] = gray ? (alpha ? 12 : 8) : (alpha ? 14 : 10);
  b[9] = 8;
  b[10] = 8;
  b[11] = FFormat.Progressive ? 8 : 0;
  b[12] = alpha ? 8 : 0;
  // Tells the reader where the alpha is: 8 for JPEG data in JDAA, 0 for deflated PNG rows in IDAT.
  // It has to agree with the branch on LossyAlpha below.
  b[13] = FFormat.LossyAlpha ? 8 : 0;
  b[14] = 0;
  b[15] = 0;
  Chunk(JHDR, b, 16);
  Phys();

  std::vector<uint8_t> data;
  if (!alpha) {
    EncodeJpegInMemory(Image, FFormat.Quality, FFormat.Progressive != 0, data);
    Chunk(JDAT, data);
  } else {
    TImageData colour, mask;
    InitImage(colour);
    InitImage(mask);
    // Frees both working images on every way out, including when the JPEG coder or the deflater
    // throws.
    struct TGuard {
      TImageData &A, &B;
      ~TGuard() {
        FreeImage(A);
        FreeImage(B);
      }
    } guard{colour, mask};
    // The conversion drops the alpha channel, so it is done on a copy and the alpha is taken from
    // Image itself.
    CloneImage(Image, colour);
    ConvertToFormat(colour, gray ? ifGray8 : ifR8G8B8);
    NewImage(Image.Width, Image.Height, ifGray8, mask);
    const size_t pixels = size_t(Image.Width) * size_t(Image.Height);
    const size_t bpp = size_t(info->BytesPerPixel);
    // Alpha is the last byte of a pixel: with 4 bytes per pixel, that of pixel 2 is at 2 * 4 + 3 =
    // 11.
    for (size_t i = 0; i < pixels; ++i) mask.Bits[i] = Image.Bits[i * bpp + bpp - 1];
    EncodeJpegInMemory(colour, FFormat.Quality, FFormat.Progressive != 0, data);
    Chunk(JDAT, data);
    if (FFormat.LossyAlpha) {
      // Not progressive whatever the option says, in line with the zero alpha interlace field in
      // JHDR.
      EncodeJpegInMemory(mask, FFormat.Quality, false, data);
      Chunk(JDAA, data);
    } else {
      TPNGHeader h;
      // The filled header is dropped, since JHDR already describes the alpha plane.
      EncodePNGData(mask, FFormat.PreFilter, FFormat.CompressLevel, FFormat.ZLibStrategy, h, data);
      Chunk(IDAT, data);
    }
  }
  Chunk(IEND, nullptr, 0);
}

// Images in a form the target format can write. Images and Owned run in parallel; only entries
// marked as owned are freed, the others still belong to the caller.
struct TCompatibleList {
  TDynImageDataArray Images;
  std::vector<bool> Owned;
  ~TCompatibleList() {
    for (size_t i = 0; i < Images.size(); ++i)
      if (Owned[i]) FreeImage(Images[i]);
  }
  bool Add(TImageFileFormat& Format, const TImageData& Image) {
    TCompatibleImage c;
    if (!Format.MakeCompatible(Image, c)) return false;
    // Both arrays get their room first, so a failed allocation happens while c still owns the
    // image and cannot leave the arrays with different lengths.
    Images.reserve(Images.size() + 1);
    Owned.reserve(Owned.size() + 1);
    Images.push_back(c.Image);
    Owned.push_back(c.Owned);
    c.Owned = false;  // the list frees it now
    return true;
  }
  // Puts a replacement in place of entry I (freeing the old one if owned).
  void Replace(size_t I, const TImageData& Image) {
    // The list takes the new image over, so the caller must not free it afterwards.
    if (Owned[I]) FreeImage(Images[I]);
    Images[I] = Image;
    Owned[I] = true;
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// SaveData of the three formats

bool TPNGFileFormat::SaveData(TIOHandle Handle, const TDynImageDataArray& Images, int32_t Index) {
  TIOFunctions io = GetIO();
  TNGFileSaver saver(io, Handle, *this, *Metadata);
  // Index counts only when there are fewer than two images; otherwise the range FirstIndex to
  // LastIndex is written. That range may still hold one image, which then becomes a plain PNG.
  int32_t first = Images.size() < 2 ? Index : FirstIndex;
  int32_t last = Images.size() < 2 ? Index : LastIndex;
  TCompatibleList list;
  for (int32_t i = first; i <= last; ++i)
    if (!list.Add(*this, Images[size_t(i)])) return false;

  std::vector<uint8_t> data;
  saver.Signature(PNGSignature);
  if (list.Images.size() < 2) {
    // The header chunks first, then the data band by band as they are
    // deflated: the stream is never held whole.
    const TBandSink sink = [&saver](const uint8_t* Head, size_t HeadSize, const uint8_t* Body, size_t BodySize,
                                    const uint8_t* Tail, size_t TailSize) {
      saver.WriteChunk(IDAT, Head, HeadSize, Body, BodySize, Tail, TailSize);
    };
    saver.PNGHead(list.Images[0], sink);
    saver.Chunk(IEND, nullptr, 0);
    return saver.Finish();
  }

  // Animated: a canvas as large as the largest image.
  int32_t width = 0, height = 0;
  for (const TImageData& img : list.Images) {
    width = std::max(width, img.Width);
    height = std::max(height, img.Height);
  }
  TImageData& head = list.Images[0];
  // IHDR is made from the first image, whose size is therefore the canvas. Images of 100x50 and
  // 80x120 need 100x120, so the first is copied into the top left corner of a larger one.
  if (head.Width < width || head.Height < height) {
    TImageData big;
    InitImage(big);
    if (!NewImage(width, height, head.Format, big)) return false;
    if (head.Palette && big.Palette) std::memcpy(big.Palette, head.Palette, 256 * sizeof(TPixel32));
    CopyRect(head, 0, 0, head.Width, head.Height, big, 0, 0);
    list.Replace(0, big);
  }
  // One IHDR describes all frames, so each must have the format of the first. The conversion works
  // on a clone because the entry may be the caller's own image.
  for (size_t i = 1; i < list.Images.size(); ++i) {
    if (list.Images[i].Format == list.Images[0].Format) continue;
    TImageData c;
    InitImage(c);
    CloneImage(list.Images[i], c);
    ConvertToFormat(c, list.Images[0].Format);
    list.Replace(i, c);
  }

  // The first frame's stream stays in data until the loop writes it, because acTL has to come
  // before IDAT.
  saver.PNGHead(list.Images[0], data);
  uint8_t actl[8];
  StoreBE32(actl, uint32_t(list.Images.size()));
  TMetaValue loops = Metadata->GetMetaItemForSaving("AnimationLoops");
  // Zero plays means looping without end in APNG, and it also stands when the metadata has no
  // usable value.
  int64_t plays = 0;
  if (auto* v = std::get_if<int64_t>(&loops)) plays = *v;
  if (auto* v = std::get_if<double>(&loops)) plays = std::llround(*v);
  StoreBE32(actl + 4, uint32_t(std::clamp<int64_t>(plays, 0, UINT32_MAX)));
  saver.Chunk(acTL, actl, 8);

  // fcTL and fdAT share one count: frame 0 takes 0, frame 1 takes 1 and 2, frame 2 takes 3 and 4.
  // IDAT carries no number.
  uint32_t sequence = 0;
  for (size_t i = 0; i < list.Images.size(); ++i) {
    const TImageData& img = list.Images[i];
    if (i > 0) {
      TPNGHeader h;
      EncodePNGData(img, PreFilter, CompressLevel, ZLibStrategy, h, data);
    }
    // Offsets, dispose and blend stay zero, so a frame sits in the top left corner and overwrites
    // what is there.
    uint8_t fc[26] = {};
    StoreBE32(fc, sequence++);
    StoreBE32(fc + 4, uint32_t(img.Width));
    StoreBE32(fc + 8, uint32_t(img.Height));
    // Delays are stored under the image's index in the source array, not its position in the list.
    TMetaValue delay = Metadata->GetMetaItemForSaving("FrameDelay", first + int32_t(i));
    int64_t ms = -1;
    if (auto* v = std::get_if<int64_t>(&delay)) ms = *v;
    if (auto* v = std::get_if<double>(&delay)) ms = std::llround(*v);
    // The delay is a fraction of a second: milliseconds over 1000, capped at 65535 by the 16-bit
    // field. Without a delay, or with a negative one, the frame lasts 1/3 second.
    if (ms >= 0) {
      StoreBE16(fc + 20, uint16_t(std::min<int64_t>(ms, 65535)));
      StoreBE16(fc + 22, 1000);
    } else {
      StoreBE16(fc + 20, 1);
      StoreBE16(fc + 22, 3);
    }
    saver.Chunk(fcTL, fc, 26);
    if (i == 0) {
      saver.Chunk(IDAT, data);
    } else {
      std::vector<uint8_t> fd(data.size() + 4);
      StoreBE32(fd.data(), sequence++);
      std::memcpy(fd.data() + 4, data.data(), data.size());
      saver.Chunk(fdAT, fd);
    }
  }
  saver.Chunk(IEND, nullptr, 0);
  return saver.Finish();
}

bool TMNGFileFormat::SaveData(TIOHandle Handle, const TDynImageDataArray& Images, int32_t) {
  TIOFunctions io = GetIO();
  TNGFileSaver saver(io, Handle, *this, *Metadata);
  TCompatibleList list;
  for (int32_t i = FirstIndex; i <= LastIndex; ++i)
    if (!list.Add(*this, Images[size_t(i)])) return false;
  uint32_t width = 0, height = 0;
  for (const TImageData& img : list.Images) {
    width = std::max(width, uint32_t(img.Width));
    height = std::max(height, uint32_t(img.Height));
  }
  saver.Signature(MNGSignature);
  // Fields not set below stay zero, among them the tick rate and the play time.
  uint8_t mhdr[28] = {};
  StoreBE32(mhdr, width);
  StoreBE32(mhdr + 4, height);
  StoreBE32(mhdr + 16, uint32_t(list.Images.size()));
  StoreBE32(mhdr + 24, 473);
  saver.Chunk(MHDR, mhdr, 28);
  std::vector<uint8_t> data;
  for (const TImageData& img : list.Images) {
    // One option decides for all images. Each is embedded without a file signature and closed by
    // its own IEND. Nothing reaches the output before Finish.
    if (LossyCompression) {
      saver.JNG(img);
    } else {
      saver.PNGHead(img, data);
      saver.Chunk(IDAT, data);
      saver.Chunk(IEND, nullptr, 0);
    }
  }
  saver.Chunk(MEND, nullptr, 0);
  return saver.Finish();
}

bool TJNGFileFormat::SaveData(TIOHandle Handle, const TDynImageDataArray& Images, int32_t Index) {
  TIOFunctions io = GetIO();
  TNGFileSaver saver(io, Handle, *this, *Metadata);
  TCompatibleList list;
  // A refused image returns here before anything has been queued or written. JNG holds one
  // picture, so only Index is saved.
  if (!list.Add(*this, Images[size_t(Index)])) return false;
  saver.Signature(JNGSignature);
  saver.JNG(list.Images[0]);
  return saver.Finish();
}

// ---------------------------------------------------------------------------
// A PNG file from rows that are read as they are written

namespace {

// Bands of rows handed out in order to whichever thread deflates them: a
// thread waits until the band before its own was read.
class TSourceBands {
 public:
  explicit TSourceBands(TRowSource& Rows) : FRows(Rows), FLast(Rows.RowBytes(), 0) {}
  const uint8_t* Read(size_t Y0, size_t Y1, std::vector<uint8_t>& Scratch, std::vector<uint8_t>& AboveScratch,
                      const uint8_t*& Above) {
    std::unique_lock<std::mutex> lock(FLock);
    // FNext is the first row not read yet, so a band's turn comes when it equals its Y0. Bands
    // must adjoin and be asked for once each.
    FTurn.wait(lock, [&] { return FNext == Y0 || FBroken; });
    // After a failed read no band can follow, so waiting threads give up here.
    if (FBroken) throw EImagingError("The picture could not be read.");
    try {
      const size_t bytes = FRows.RowBytes();
      Scratch.assign((Y1 - Y0) * bytes, 0);
      // Copied while the lock is held, because the next band replaces FLast while this one is
      // still being filtered.
      AboveScratch = FLast;
      Above = Y0 > 0 ? AboveScratch.data() : nullptr;
      // Rows past the end of data that stop early stay zero, as in a whole load.
      for (size_t y = Y0; y < Y1 && !FRows.Truncated(); ++y)
        if (!FRows.ReadRow(Scratch.data() + (y - Y0) * bytes)) break;
      if (Y1 > Y0) std::memcpy(FLast.data(), Scratch.data() + (Y1 - Y0 - 1) * bytes, bytes);
    } catch (...) {
      FBroken = true;
      FTurn.notify_all();
      throw;
    }
    // Lets the next band read while this one is filtered and deflated outside the lock. All
    // waiters are woken, as each waits for a different row.
    FNext = Y1;
    FTurn.notify_all();
    return Scratch.data();
  }

 private:
  TRowSource& FRows;
  std::vector<uint8_t> FLast;
  std::mutex FLock;
  std::condition_variable FTurn;
  size_t FNext = 0;
  bool FBroken = false;
};

}  // namespace

bool SavePngRows(TIOHandle Handle, const TIOFunctions& IO, TRowSource& Rows, TMetadata& Meta) {
  TPNGLayout layout;
  // Refusals up to here and for a missing format return false with nothing written; later encoding
  // errors are thrown.
  if (!LayoutFor(Rows.Format(), layout) || Rows.Width() <= 0 || Rows.Height() <= 0) return false;
  auto* png = dynamic_cast<TNetworkGraphicsFileFormat*>(FindFormatByExtension("png"));
  if (!png) return false;
  png->CheckOptionsValidity();
  TNGFileSaver saver(IO, Handle, *png, Meta);
  saver.Signature(PNGSignature);
  // The header chunks ask only the size, format and palette of the picture.
  TImageData shape{};
  InitImage(shape);
  shape.Width = Rows.Width();
  shape.Height = Rows.Height();
  shape.Format = Rows.Format();
  std::vector<TPixel32> palette(256, TPixel32{0xFF000000u});
  if (Rows.Palette()) std::copy(Rows.Palette(), Rows.Palette() + 256, palette.begin());
  // Borrowed from the local vector, so shape must not be passed to FreeImage.
  shape.Palette = Rows.Format() == ifIndex8 ? palette.data() : nullptr;
  TPNGHeader h = saver.HeadChunks(shape);
  TSourceBands bands(Rows);
  EncodeBands(Rows.Format(), uint32_t(Rows.Width()), uint32_t(Rows.Height()), png->PreFilter, png->CompressLevel,
              png->ZLibStrategy, h,
              [&bands](size_t Y0, size_t Y1, std::vector<uint8_t>& Scratch, std::vector<uint8_t>& AboveScratch,
                       const uint8_t*& Above) { return bands.Read(Y0, Y1, Scratch, AboveScratch, Above); },
              [&saver](const uint8_t* Head, size_t HeadSize, const uint8_t* Body, size_t BodySize, const uint8_t* Tail,
                       size_t TailSize) { saver.WriteChunk(IDAT, Head, HeadSize, Body, BodySize, Tail, TailSize); },
              // Each thread holds a band read and one filtered: a few are enough
              // to keep up with the reader.
              4);
  saver.Chunk(IEND, nullptr, 0);
  // Also carries out the CRC of the last IDAT, which WriteChunk left in the queue.
  return saver.Finish();
}
