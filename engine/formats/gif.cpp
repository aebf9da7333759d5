#include "engine/formats/gif.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/conversion.h"
#include "engine/errors.h"
#include "engine/load_limits.h"
#include "engine/memory.h"

static_assert(std::endian::native == std::endian::little, "the LZW bit reader loads little-endian words");

namespace {

// ---------------------------------------------------------------------------
// Constants and blocks

constexpr const char* SGIFDecodingError = "Error when decoding GIF LZW data";

constexpr int32_t HeaderSize = 13;  // signature and logical screen descriptor
constexpr int32_t DescriptorSize = 9;
constexpr int ExtensionIntroducer = '!';
constexpr int ImageIntroducer = ',';
constexpr int Trailer = ';';
constexpr int GraphicControlLabel = 0xF9;
constexpr int ApplicationLabel = 0xFF;
constexpr int32_t ApplicationIdSize = 11;
constexpr uint8_t LoopSubBlockId = 1;

constexpr uint8_t ColorTableFlag = 0x80;  // global table in the screen, local table in a descriptor
constexpr uint8_t InterlaceFlag = 0x40;
constexpr uint8_t TableSizeMask = 0x07;
constexpr uint8_t TransparencyFlag = 0x01;

constexpr uint32_t MaxLzwCodes = 4096;
constexpr uint32_t MaxCodeBits = 12;
constexpr int32_t MinLzwCodeSize = 2;
// Sizes above 8 give codes beyond the 256 colours; some writers use up to 11.
constexpr int32_t MaxLzwCodeSize = 11;
// The writer starts a fresh table before its codes would need 13 bits.
constexpr uint32_t EncoderTableLimit = 4093;
constexpr uint8_t WriterCodeSize = 8;
constexpr size_t MaxSubBlock = 255;
constexpr uint16_t DefaultDelay = 65;  // hundredths of a second

// An LZW code of at least w bits stands for a string of at most 2^w bytes
// (the table must have grown that far first), and never more than 4096:
// at best 4096 bytes per 12 bits, 2731 pixels per byte of image data.
constexpr int64_t MaxLzwPixelsPerByte = 2731;

enum TDisposal : int32_t { dmNone = 0, dmKeep = 1, dmBackground = 2, dmPrevious = 3 };

struct TFrameInfo {
  int32_t Left, Top, Width, Height;
  int32_t Disposal;
  bool HasTransparency;
  uint8_t TransIndex;
  uint8_t BackIndex;  // the screen's
  bool LocalTable;
};

inline uint16_t Get16(const uint8_t* P) {
  return uint16_t(P[0] | (P[1] << 8));
}
inline void Put16(std::vector<uint8_t>& Out, uint32_t V) {
  Out.push_back(uint8_t(V));
  Out.push_back(uint8_t(V >> 8));
}

// Frees the images of a list when a load is left early.
struct TImageListGuard {
  TDynImageDataArray& Images;
  ~TImageListGuard() { FreeImagesInArray(Images); }
};

// ---------------------------------------------------------------------------
// Reading the block structure from the file held in memory

class TBlockReader {
 public:
  TBlockReader(uint8_t* Data, size_t Size, size_t Position) : FData(Data), FSize(Size), FPos(Position) {}

  // The next byte, or -1 at the end of the input.
  int Next() { return FPos < FSize ? FData[FPos++] : -1; }
  size_t Read(uint8_t* Dst, size_t Count) {
    size_t n = std::min(Count, FSize - FPos);
    std::memcpy(Dst, FData + FPos, n);
    FPos += n;
    return n;
  }
  void Skip(size_t Count) { FPos += std::min(Count, FSize - FPos); }
  size_t Position() const { return FPos; }
  void SetPosition(size_t Position) { FPos = std::min(Position, FSize); }
  // The bytes of data the sub-blocks held.
  size_t SkipSubBlocks() {
    size_t bytes = 0;
    for (int n = Next(); n > 0; n = Next()) {
      Skip(size_t(n));
      bytes += size_t(n);
    }
    return bytes;
  }
  // Concatenates sub-blocks up to the terminator (or the end of the input)
  // in place, over their length bytes, which are not needed again.
  const uint8_t* GatherSubBlocks(size_t& Size) {
    uint8_t* const start = FData + FPos;
    uint8_t* dst = start;
    for (int n = Next(); n > 0; n = Next()) {
      size_t take = std::min(size_t(n), FSize - FPos);
      std::memmove(dst, FData + FPos, take);
      dst += take;
      FPos += take;
    }
    Size = size_t(dst - start);
    return start;
  }
  // Reads a colour table of Count entries; entries the file lacks stay 0.
  void ReadColorTable(TPixel32* Palette, int32_t Count) {
    uint8_t rgb[256 * 3];
    size_t n = Read(rgb, size_t(Count) * 3) / 3;
    for (size_t i = 0; i < n; ++i) Palette[i] = MakeColor32(255, rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
  }

 private:
  uint8_t* FData;
  size_t FSize;
  size_t FPos;
};

// ---------------------------------------------------------------------------
// LZW decoder

// The codes of one frame's data, least significant bit first; where eight
// bytes remain they are taken 56 bits at a time.
struct TLzwCodeReader {
  const uint8_t* Data;
  size_t Size;
  size_t In = 0;
  uint64_t Acc = 0;
  uint32_t Bits = 0;

  // The next code of CodeSize bits; raises when the data end first.
  uint32_t Next(uint32_t CodeSize) {
    if (Bits < CodeSize) {
      if (In + 8 <= Size) {
        uint64_t v;
        std::memcpy(&v, Data + In, 8);
        Acc |= v << Bits;
        In += (63 - Bits) >> 3;
        Bits |= 56;
      } else {
        while (Bits <= 56 && In < Size) {
          Acc |= uint64_t(Data[In++]) << Bits;
          Bits += 8;
        }
        if (Bits < CodeSize) throw EImagingError(SGIFDecodingError);
      }
    }
    const uint32_t code = uint32_t(Acc) & ((1u << CodeSize) - 1);
    Acc >>= CodeSize;
    Bits -= CodeSize;
    return code;
  }
};

class TLzwDecoder {
 public:
  // Decodes one frame's data into Out until Count bytes are written or the
  // end code comes; what the data leaves unwritten stays as it was.
  void Decode(int MinCodeSize, const uint8_t* Data, size_t Size, uint8_t* Out, size_t Count);

 private:
  // A table entry is the string of an earlier code plus one byte, so it
  // stands in the output already: where the earlier code was written, one
  // byte longer. Strings are copied from there.
  size_t FStart[MaxLzwCodes];
  uint16_t FLength[MaxLzwCodes];
};

void TLzwDecoder::Decode(int MinCodeSize, const uint8_t* Data, size_t Size, uint8_t* Out, size_t Count) {
  if (MinCodeSize < MinLzwCodeSize || MinCodeSize > MaxLzwCodeSize) throw EImagingError(SGIFDecodingError);
  const uint32_t clear = 1u << MinCodeSize;
  const uint32_t end = clear + 1;
  for (uint32_t i = 0; i < clear; ++i) FLength[i] = 1;
  uint32_t codeSize = uint32_t(MinCodeSize) + 1;
  uint32_t next = clear + 2;
  int32_t old = -1;
  size_t oldPos = 0;  // where the string of old was written
  TLzwCodeReader codes{Data, Size};
  size_t pos = 0;
  while (pos < Count) {
    const uint32_t code = codes.Next(codeSize);

    if (code == clear) {
      codeSize = uint32_t(MinCodeSize) + 1;
      next = clear + 2;
      old = -1;
      continue;
    }
    if (code == end) break;
    if (code < clear) {
      Out[pos] = uint8_t(code);
    } else if (old < 0 || code > next) {
      throw EImagingError(SGIFDecodingError);
    }
    // code == next is the string of old plus its own first byte; its last
    // byte is not written yet when the copy starts.
    const bool selfReference = code == next;
    if (old >= 0 && next < MaxLzwCodes) {
      FStart[next] = oldPos;
      FLength[next] = uint16_t(FLength[old] + 1);
      ++next;
      if (next == (1u << codeSize) && codeSize < MaxCodeBits) ++codeSize;
    }
    size_t len = FLength[code];
    if (code >= clear) {
      const size_t room = Count - pos;
      const size_t src = FStart[code];
      const size_t copy = std::min(selfReference ? len - 1 : len, room);
      if (copy <= 16 && room >= 16) {
        // Both loads come before the stores; bytes past the string are
        // overwritten by the codes that follow.
        uint64_t w0, w1;
        std::memcpy(&w0, Out + src, 8);
        std::memcpy(&w1, Out + src + 8, 8);
        std::memcpy(Out + pos, &w0, 8);
        std::memcpy(Out + pos + 8, &w1, 8);
      } else {
        std::memcpy(Out + pos, Out + src, copy);
      }
      if (selfReference && len <= room) Out[pos + len - 1] = Out[src];
      len = std::min(len, room);
    }
    oldPos = pos;
    pos += len;
    old = int32_t(code);
  }
}

// Decoder for frames wider than the screen: the usual decoder copies strings
// out of its own output, which would have to hold the whole stored frame.
// This one keeps the strings in its table and hands every byte to Put with
// its position in the stored frame, so only the visible part is kept.
class TLzwStreamDecoder {
 public:
  template <class TPut>
  void Decode(int MinCodeSize, const uint8_t* Data, size_t Size, size_t Count, TPut Put);

 private:
  uint16_t FPrefix[MaxLzwCodes];
  uint8_t FSuffix[MaxLzwCodes];
  uint8_t FFirst[MaxLzwCodes];
  uint8_t FStack[MaxLzwCodes + 1];
};

template <class TPut>
void TLzwStreamDecoder::Decode(int MinCodeSize, const uint8_t* Data, size_t Size, size_t Count, TPut Put) {
  if (MinCodeSize < MinLzwCodeSize || MinCodeSize > MaxLzwCodeSize) throw EImagingError(SGIFDecodingError);
  const uint32_t clear = 1u << MinCodeSize;
  const uint32_t end = clear + 1;
  for (uint32_t i = 0; i < clear; ++i) {
    FSuffix[i] = uint8_t(i);
    FFirst[i] = uint8_t(i);
  }
  uint32_t codeSize = uint32_t(MinCodeSize) + 1;
  uint32_t next = clear + 2;
  int32_t old = -1;
  TLzwCodeReader codes{Data, Size};
  size_t pos = 0;
  while (pos < Count) {
    const uint32_t code = codes.Next(codeSize);
    if (code == clear) {
      codeSize = uint32_t(MinCodeSize) + 1;
      next = clear + 2;
      old = -1;
      continue;
    }
    if (code == end) break;
    if (code >= clear && (old < 0 || code > next)) throw EImagingError(SGIFDecodingError);
    // The string of code, or for code == next that of old and its first byte.
    size_t depth = 0;
    uint32_t c = code;
    if (code == next) {
      FStack[depth++] = FFirst[old];
      c = uint32_t(old);
    }
    while (c >= clear) {
      FStack[depth++] = FSuffix[c];
      c = FPrefix[c];
    }
    FStack[depth++] = uint8_t(c);
    const uint8_t first = uint8_t(c);
    if (old >= 0 && next < MaxLzwCodes) {
      FPrefix[next] = uint16_t(old);
      FSuffix[next] = first;
      FFirst[next] = FFirst[old];
      ++next;
      if (next == (1u << codeSize) && codeSize < MaxCodeBits) ++codeSize;
    }
    while (depth > 0 && pos < Count) Put(pos++, FStack[--depth]);
    old = int32_t(code);
  }
}

// Row order of an interlaced frame: every 8th row from 0, every 8th from 4,
// every 4th from 2, every 2nd from 1.
void DeinterlaceRows(const uint8_t* Src, uint8_t* Dst, int32_t Width, int32_t Height) {
  static constexpr int32_t Start[4] = {0, 4, 2, 1};
  static constexpr int32_t Step[4] = {8, 8, 4, 2};
  const size_t w = size_t(Width);
  for (int pass = 0; pass < 4; ++pass)
    for (int32_t y = Start[pass]; y < Height; y += Step[pass], Src += w) std::memcpy(Dst + size_t(y) * w, Src, w);
}

// ---------------------------------------------------------------------------
// Composition onto the logical screen

class TComposer {
 public:
  TComposer(int32_t Width, int32_t Height, const std::vector<TFrameInfo>& Frames, const TDynImageDataArray& Raw)
      : FWidth(Width), FHeight(Height), FFrames(Frames), FRaw(Raw) {}

  // Composes frame I; frames 0 .. I - 1 must have been composed into Done.
  bool Compose(size_t I, const TDynImageDataArray& Done, TImageData& Canvas);

  // When every frame draws its colours from the one table Shared and some
  // index is never shown, the frames can be composed as 8-bit indices into
  // that table, that index standing for transparent: a quarter of the memory
  // of 32-bit frames. False when they cannot.
  bool UseIndices(const TPixel32* Shared, uint8_t BackIndex);

 private:
  bool ComposeIndexed(size_t I, const TDynImageDataArray& Done, TImageData& Canvas);
  // Frame I covers the screen and shows every one of its pixels.
  bool PaintsEveryPixel(size_t I) const;
  void FillRect8(uint8_t* Px, const TFrameInfo& F, uint8_t Index) const;
  void Draw8(uint8_t* Px, size_t K) const;
  void Replay8(size_t Upto);

  struct TClip {
    int32_t X, Y, W, H;
  };
  TClip ClipFrame(const TFrameInfo& F) const {
    return {F.Left, F.Top, std::min(F.Width, FWidth - F.Left), std::min(F.Height, FHeight - F.Top)};
  }
  void FillRect(uint32_t* Px, const TFrameInfo& F, uint32_t Color) const;
  void Draw(uint32_t* Px, size_t K) const;
  bool CoversScreen(const TFrameInfo& F) const {
    return F.Left == 0 && F.Top == 0 && F.Width >= FWidth && F.Height >= FHeight;
  }
  void Replay(size_t Upto);

  int32_t FWidth, FHeight;
  const std::vector<TFrameInfo>& FFrames;
  const TDynImageDataArray& FRaw;
  // Composition from scratch replays the earlier frames over a background
  // whose colour depends on the frame being composed. The replay is kept
  // incrementally, with each pixel's colour or a background mark, so that
  // long runs of restore-to-previous frames stay linear.
  std::vector<uint32_t> FReplayColor;
  std::vector<uint8_t> FReplayBack;
  size_t FReplayed = 0;
  // The indexed composition: its table and transparent index, and the
  // replay as indices.
  bool FIndexed = false;
  TPixel32 FShared[256] = {};
  uint8_t FClear = 0;
  std::vector<uint8_t> FReplayIndex;
};

bool TComposer::UseIndices(const TPixel32* Shared, uint8_t BackIndex) {
  // Every colour a frame can show (the opaque entries of its table, local
  // tables included: many writers repeat the global one in every frame)
  // must be the shared table's at the same index.
  for (size_t k = 0; k < FFrames.size(); ++k)
    for (int i = 0; i < 256; ++i)
      if (FRaw[k].Palette[i].A != 0 && FRaw[k].Palette[i].Color != Shared[i].Color) return false;
  // Indices a frame draws are those its table makes opaque; the screen's
  // background index may be shown too.
  bool drawn[256] = {};
  drawn[BackIndex] = true;
  for (size_t k = 0; k < FFrames.size(); ++k) {
    const TFrameInfo& f = FFrames[k];
    TClip r = ClipFrame(f);
    if (r.W <= 0 || r.H <= 0) continue;
    const TPixel32* pal = FRaw[k].Palette;
    for (int32_t y = 0; y < r.H; ++y) {
      const uint8_t* src = FRaw[k].Bits + size_t(y) * size_t(f.Width);
      for (int32_t x = 0; x < r.W; ++x) drawn[src[x]] = drawn[src[x]] || pal[src[x]].A != 0;
    }
  }
  std::memcpy(FShared, Shared, sizeof(FShared));
  FIndexed = true;
  // Frames without transparency, disposal to the background or a missing
  // background colour never show a transparent pixel, so a full table is
  // fine for them.
  bool clears = !Shared[BackIndex].A;
  for (size_t k = 0; k < FFrames.size(); ++k)
    clears = clears || FFrames[k].HasTransparency || FFrames[k].Disposal == dmBackground || !FRaw[k].Palette[BackIndex].A;
  if (!clears) return true;
  int clear = -1;
  for (int i = 255; i >= 0 && clear < 0; --i)
    if (!drawn[i]) clear = i;
  if (clear < 0) {
    FIndexed = false;
    return false;
  }
  FClear = uint8_t(clear);
  // Restoring to the background clears to transparent black.
  FShared[FClear].Color = 0;
  return true;
}

void TComposer::FillRect8(uint8_t* Px, const TFrameInfo& F, uint8_t Index) const {
  TClip r = ClipFrame(F);
  if (r.W <= 0 || r.H <= 0) return;
  for (int32_t y = 0; y < r.H; ++y) std::memset(Px + size_t(r.Y + y) * size_t(FWidth) + size_t(r.X), Index, size_t(r.W));
}

void TComposer::Draw8(uint8_t* Px, size_t K) const {
  const TFrameInfo& f = FFrames[K];
  TClip r = ClipFrame(f);
  if (r.W <= 0 || r.H <= 0) return;
  const TPixel32* pal = FRaw[K].Palette;
  for (int32_t y = 0; y < r.H; ++y) {
    const uint8_t* src = FRaw[K].Bits + size_t(y) * size_t(f.Width);
    uint8_t* dst = Px + size_t(r.Y + y) * size_t(FWidth) + size_t(r.X);
    for (int32_t x = 0; x < r.W; ++x)
      if (pal[src[x]].A) dst[x] = src[x];
  }
}

void TComposer::Replay8(size_t Upto) {
  const size_t pixels = size_t(FWidth) * size_t(FHeight);
  if (FReplayBack.empty()) {
    FReplayIndex.assign(pixels, FClear);
    FReplayBack.assign(pixels, 1);
  }
  for (; FReplayed < Upto; ++FReplayed) {
    const size_t k = FReplayed;
    const TFrameInfo& f = FFrames[k];
    if (f.Disposal == dmBackground && CoversScreen(f)) {
      std::fill(FReplayIndex.begin(), FReplayIndex.end(), FClear);
      std::fill(FReplayBack.begin(), FReplayBack.end(), 0);
      continue;
    }
    TClip r = ClipFrame(f);
    if (r.W <= 0 || r.H <= 0 || f.Disposal == dmPrevious) continue;
    const TPixel32* pal = FRaw[k].Palette;
    for (int32_t y = 0; y < r.H; ++y) {
      const size_t row = size_t(r.Y + y) * size_t(FWidth) + size_t(r.X);
      if (f.Disposal == dmBackground) {
        std::fill_n(FReplayIndex.begin() + ptrdiff_t(row), r.W, FClear);
        std::fill_n(FReplayBack.begin() + ptrdiff_t(row), r.W, 0);
        continue;
      }
      const uint8_t* src = FRaw[k].Bits + size_t(y) * size_t(f.Width);
      for (int32_t x = 0; x < r.W; ++x)
        if (pal[src[x]].A) {
          FReplayIndex[row + size_t(x)] = src[x];
          FReplayBack[row + size_t(x)] = 0;
        }
    }
  }
}

bool TComposer::ComposeIndexed(size_t I, const TDynImageDataArray& Done, TImageData& Canvas) {
  if (!NewImage(FWidth, FHeight, ifIndex8, Canvas)) return false;
  std::memcpy(Canvas.Palette, FShared, sizeof(FShared));
  uint8_t* px = Canvas.Bits;
  const size_t pixels = size_t(FWidth) * size_t(FHeight);
  const TFrameInfo& f = FFrames[I];
  if (I > 0 && FFrames[I - 1].Disposal != dmPrevious) {
    std::memcpy(px, Done[I - 1].Bits, pixels);
    const TFrameInfo& prev = FFrames[I - 1];
    if (prev.Disposal == dmBackground) FillRect8(px, prev, FClear);
  } else {
    // The screen's background colour where it is opaque, else transparent.
    const uint8_t back = !f.HasTransparency && FRaw[I].Palette[f.BackIndex].A ? f.BackIndex : FClear;
    if (I == 0) {
      if (back != 0) std::memset(px, back, pixels);
    } else {
      Replay8(I);
      for (size_t p = 0; p < pixels; ++p) px[p] = FReplayBack[p] ? back : FReplayIndex[p];
    }
  }
  Draw8(px, I);
  return true;
}

void TComposer::FillRect(uint32_t* Px, const TFrameInfo& F, uint32_t Color) const {
  TClip r = ClipFrame(F);
  if (r.W <= 0 || r.H <= 0) return;
  for (int32_t y = 0; y < r.H; ++y) std::fill_n(Px + size_t(r.Y + y) * size_t(FWidth) + size_t(r.X), r.W, Color);
}

void TComposer::Draw(uint32_t* Px, size_t K) const {
  const TFrameInfo& f = FFrames[K];
  TClip r = ClipFrame(f);
  if (r.W <= 0 || r.H <= 0) return;
  const uint32_t* pal = &FRaw[K].Palette[0].Color;
  for (int32_t y = 0; y < r.H; ++y) {
    const uint8_t* src = FRaw[K].Bits + size_t(y) * size_t(f.Width);
    uint32_t* dst = Px + size_t(r.Y + y) * size_t(FWidth) + size_t(r.X);
    for (int32_t x = 0; x < r.W; ++x) {
      uint32_t c = pal[src[x]];
      if (c >> 24) dst[x] = c;
    }
  }
}

void TComposer::Replay(size_t Upto) {
  const size_t pixels = size_t(FWidth) * size_t(FHeight);
  if (FReplayBack.empty()) {
    FReplayColor.assign(pixels, 0);
    FReplayBack.assign(pixels, 1);
  }
  for (; FReplayed < Upto; ++FReplayed) {
    const size_t k = FReplayed;
    const TFrameInfo& f = FFrames[k];
    // Restoring to the background leaves transparent pixels.
    if (f.Disposal == dmBackground && CoversScreen(f)) {
      std::fill(FReplayColor.begin(), FReplayColor.end(), 0);
      std::fill(FReplayBack.begin(), FReplayBack.end(), 0);
      continue;
    }
    TClip r = ClipFrame(f);
    if (r.W <= 0 || r.H <= 0 || f.Disposal == dmPrevious) continue;
    for (int32_t y = 0; y < r.H; ++y) {
      const size_t row = size_t(r.Y + y) * size_t(FWidth) + size_t(r.X);
      if (f.Disposal == dmBackground) {
        std::fill_n(FReplayColor.begin() + ptrdiff_t(row), r.W, 0);
        std::fill_n(FReplayBack.begin() + ptrdiff_t(row), r.W, 0);
        continue;
      }
      const uint32_t* pal = &FRaw[k].Palette[0].Color;
      const uint8_t* src = FRaw[k].Bits + size_t(y) * size_t(f.Width);
      for (int32_t x = 0; x < r.W; ++x) {
        uint32_t c = pal[src[x]];
        if (c >> 24) {
          FReplayColor[row + size_t(x)] = c;
          FReplayBack[row + size_t(x)] = 0;
        }
      }
    }
  }
}

bool TComposer::PaintsEveryPixel(size_t I) const {
  const TFrameInfo& f = FFrames[I];
  if (!CoversScreen(f) || f.Width != FWidth) return false;
  const TPixel32* pal = FRaw[I].Palette;
  bool shown[256];
  for (int i = 0; i < 256; ++i) shown[i] = pal[i].A != 0;
  const uint8_t* bits = FRaw[I].Bits;
  const size_t pixels = size_t(FWidth) * size_t(FHeight);
  bool all = true;
  for (size_t p = 0; p < pixels; ++p) all &= shown[bits[p]];
  return all;
}

bool TComposer::Compose(size_t I, const TDynImageDataArray& Done, TImageData& Canvas) {
  if (FIndexed) return ComposeIndexed(I, Done, Canvas);
  const size_t pixels = size_t(FWidth) * size_t(FHeight);
  const TFrameInfo& f = FFrames[I];
  const TPixel32* pal = FRaw[I].Palette;
  if (PaintsEveryPixel(I)) {
    // Whatever came before, such a frame is its own indices and table.
    if (!NewImage(FWidth, FHeight, ifIndex8, Canvas)) return false;
    std::memcpy(Canvas.Bits, FRaw[I].Bits, pixels);
    std::memcpy(Canvas.Palette, pal, 256 * sizeof(TPixel32));
    return true;
  }
  if (!NewImage(FWidth, FHeight, ifA8R8G8B8, Canvas)) return false;
  uint32_t* px = reinterpret_cast<uint32_t*>(Canvas.Bits);
  if (I > 0 && FFrames[I - 1].Disposal != dmPrevious) {
    if (Done[I - 1].Format == ifIndex8) {
      const TPixel32* before = Done[I - 1].Palette;
      for (size_t p = 0; p < pixels; ++p) px[p] = before[Done[I - 1].Bits[p]].Color;
    } else {
      std::memcpy(Canvas.Bits, Done[I - 1].Bits, size_t(Canvas.Size));
    }
    const TFrameInfo& prev = FFrames[I - 1];
    // Restoring to the background clears to transparent, as browsers do.
    if (prev.Disposal == dmBackground) FillRect(px, prev, 0);
  } else {
    uint32_t back = f.HasTransparency ? pal[f.TransIndex].Color & 0x00FFFFFF : pal[f.BackIndex].Color;
    if (I == 0) {
      if (back != 0) std::fill_n(px, pixels, back);
    } else {
      Replay(I);
      for (size_t p = 0; p < pixels; ++p) px[p] = FReplayBack[p] ? back : FReplayColor[p];
    }
  }
  Draw(px, I);
  return true;
}

// ---------------------------------------------------------------------------
// Loader

class TGifLoader {
 public:
  TGifLoader(uint8_t* Data, size_t Size, TMetadata& Meta, bool Animated)
      : FReader(Data, Size, HeaderSize), FData(Data), FSize(Size), FMeta(Meta), FAnimated(Animated) {}

  bool Load(TDynImageDataArray& Images);

 private:
  enum TStep { stNext, stStop, stFail, stBudget };

  void ReadExtension();
  TStep ReadImage(TDynImageDataArray& Raw);
  // The next block introducer; bytes that are none are skipped, as other readers do.
  int NextIntroducer() {
    for (;;) {
      const int b = FReader.Next();
      if (b < 0) return Trailer;
      if (b == ImageIntroducer || b == ExtensionIntroducer || b == Trailer) return b;
    }
  }
  int64_t CountRemainingFrames(int B);
  void FramesExtent(int B, int64_t& Left, int64_t& Top, int64_t& Right, int64_t& Bottom);
  int NextOrTrailer() {
    int b = FReader.Next();
    return b < 0 ? Trailer : b;
  }

  TBlockReader FReader;
  const uint8_t* FData;
  size_t FSize;
  TMetadata& FMeta;
  bool FAnimated;
  int32_t FScreenWidth = 0, FScreenHeight = 0;
  // Where the kept part of an oversized screen starts (see Load).
  int32_t FOriginX = 0, FOriginY = 0;
  uint8_t FBackIndex = 0;
  TPixel32 FGlobalPalette[256] = {};
  bool FHasGlobalTable = false;
  bool FLoopsFound = false;
  bool FHasControl = false;
  uint8_t FControl[4] = {};
  int64_t FLoadedBytes = 0;
  std::vector<TFrameInfo> FFrames;
  std::vector<uint8_t> FInterlaced;
  std::unique_ptr<TLzwDecoder> FDecoder = std::make_unique<TLzwDecoder>();
  std::unique_ptr<TLzwStreamDecoder> FStreamDecoder;
};

void TGifLoader::ReadExtension() {
  int label = FReader.Next();
  if (label == GraphicControlLabel) {
    // Only the first sub-block carries the fields; short ones leave zeros.
    std::memset(FControl, 0, sizeof(FControl));
    int n = FReader.Next();
    if (n > 0) {
      size_t take = std::min<size_t>(size_t(n), sizeof(FControl));
      FReader.Read(FControl, take);
      FReader.Skip(size_t(n) - take);
      FHasControl = true;
    } else {
      return;
    }
  } else if (label == ApplicationLabel && !FLoopsFound) {
    uint8_t id[ApplicationIdSize];
    int n = FReader.Next();
    if (n <= 0) return;
    size_t got = FReader.Read(id, std::min<size_t>(size_t(n), ApplicationIdSize));
    FReader.Skip(size_t(n) - got);
    if (n == ApplicationIdSize && (std::memcmp(id, "NETSCAPE2.0", ApplicationIdSize) == 0 ||
                                   std::memcmp(id, "ANIMEXTS1.0", ApplicationIdSize) == 0)) {
      uint8_t block[MaxSubBlock];
      for (int len = FReader.Next(); len > 0; len = FReader.Next()) {
        size_t m = FReader.Read(block, size_t(len));
        if (!FLoopsFound && m >= 3 && block[0] == LoopSubBlockId) {
          int64_t loops = Get16(block + 1);
          FMeta.SetMetaItem("AnimationLoops", loops > 0 ? loops + 1 : 0);
          FLoopsFound = true;
        }
      }
      return;
    }
  }
  // Comments, plain text, other applications and what is left of the above.
  FReader.SkipSubBlocks();
}

TGifLoader::TStep TGifLoader::ReadImage(TDynImageDataArray& Raw) {
  uint8_t d[DescriptorSize];
  if (FReader.Read(d, DescriptorSize) < size_t(DescriptorSize)) return stStop;
  TFrameInfo f{};
  f.Left = std::max(0, Get16(d) - FOriginX);
  f.Top = std::max(0, Get16(d + 2) - FOriginY);
  f.Width = Get16(d + 4);
  f.Height = Get16(d + 6);
  const uint8_t packed = d[8];
  // Rows of a frame wider than the screen are stored at their own width;
  // only the part on the screen is kept.
  const int32_t storedWidth = f.Width > FScreenWidth ? f.Width : 0;
  if (f.Width == 0 || f.Width > FScreenWidth) f.Width = FScreenWidth;
  if (f.Height == 0 || f.Height > FScreenHeight) f.Height = FScreenHeight;
  f.LocalTable = (packed & ColorTableFlag) != 0;
  f.BackIndex = FBackIndex;

  TPixel32 palette[256] = {};
  if (f.LocalTable)
    FReader.ReadColorTable(palette, 2 << (packed & TableSizeMask));
  else if (FHasGlobalTable)
    std::memcpy(palette, FGlobalPalette, sizeof(FGlobalPalette));
  else
    FillGrayscalePalette(palette, 256);
  const bool offScreen = f.Left > FScreenWidth + 1 || f.Top > FScreenHeight + 1;
  const int minCodeSize = FReader.Next();
  size_t dataSize = 0;
  const uint8_t* data = nullptr;
  if (offScreen)
    FReader.SkipSubBlocks();
  else
    data = FReader.GatherSubBlocks(dataSize);

  const int64_t budget = GetLoadFrameBudget();
  int64_t cost = MappedBytes(int64_t(f.Width) * f.Height);
  if (FAnimated) cost += MappedBytes(int64_t(FScreenWidth) * FScreenHeight * 4);
  if (!Raw.empty() && FLoadedBytes + cost > budget) return stBudget;
  // A frame is at most what its data can describe; a later frame that is
  // not ends the animation there.
  const int64_t decoded = int64_t(storedWidth > 0 ? storedWidth : f.Width) * f.Height;
  if (!LoadSizeAcceptable(f.Width, f.Height, decoded, int64_t(dataSize), MaxLzwPixelsPerByte)) {
    if (!Raw.empty()) return stStop;
    CheckPlausibleSize(f.Width, f.Height, decoded, int64_t(dataSize), MaxLzwPixelsPerByte);
  }
  FLoadedBytes += cost;

  TImageData img;
  InitImage(img);
  if (!NewImage(f.Width, f.Height, ifIndex8, img)) return stFail;
  Raw.push_back(img);
  const int32_t index = int32_t(Raw.size()) - 1;
  std::memcpy(img.Palette, palette, sizeof(palette));
  if (FHasControl) {
    f.HasTransparency = (FControl[0] & TransparencyFlag) != 0;
    f.Disposal = (FControl[0] >> 2) & 7;
    f.TransIndex = FControl[3];
    if (f.HasTransparency) img.Palette[f.TransIndex].A = 0;
    FMeta.SetMetaItem("FrameDelay", int64_t(Get16(FControl + 1)) * 10, index);
  }
  FFrames.push_back(f);
  if (offScreen) return stNext;

  const bool interlaced = (packed & InterlaceFlag) != 0;
  if (storedWidth > 0) {
    // Stored row r lands on row Rows[r] (interlaced) or r.
    std::vector<int32_t> rows(size_t(f.Height));
    if (interlaced) {
      static constexpr int32_t Start[4] = {0, 4, 2, 1};
      static constexpr int32_t Step[4] = {8, 8, 4, 2};
      size_t r = 0;
      for (int pass = 0; pass < 4; ++pass)
        for (int32_t y = Start[pass]; y < f.Height; y += Step[pass]) rows[r++] = y;
    } else {
      for (int32_t y = 0; y < f.Height; ++y) rows[size_t(y)] = y;
    }
    const size_t stored = size_t(storedWidth), visible = size_t(f.Width);
    uint8_t* bits = img.Bits;
    if (!FStreamDecoder) FStreamDecoder = std::make_unique<TLzwStreamDecoder>();
    FStreamDecoder->Decode(minCodeSize, data, dataSize, stored * size_t(f.Height), [&](size_t Pos, uint8_t Value) {
      const size_t x = Pos % stored;
      if (x < visible) bits[size_t(rows[Pos / stored]) * visible + x] = Value;
    });
    return stNext;
  }
  const size_t count = size_t(f.Width) * size_t(f.Height);
  if (interlaced) {
    FInterlaced.assign(count, 0);
    FDecoder->Decode(minCodeSize, data, dataSize, FInterlaced.data(), count);
    DeinterlaceRows(FInterlaced.data(), img.Bits, f.Width, f.Height);
  } else {
    FDecoder->Decode(minCodeSize, data, dataSize, img.Bits, count);
  }
  return stNext;
}

// Counts the image descriptors from here on without decoding anything.
int64_t TGifLoader::CountRemainingFrames(int B) {
  int64_t frames = 0;
  for (;;) {
    while (B == ExtensionIntroducer) {
      FReader.Next();
      FReader.SkipSubBlocks();
      B = NextOrTrailer();
    }
    if (B != ImageIntroducer) return frames;
    uint8_t d[DescriptorSize];
    if (FReader.Read(d, DescriptorSize) < size_t(DescriptorSize)) return frames;
    ++frames;
    if (d[8] & ColorTableFlag) FReader.Skip(size_t(3) << ((d[8] & TableSizeMask) + 1));
    FReader.Next();
    FReader.SkipSubBlocks();
    B = NextOrTrailer();
  }
}

// The box around the frames from here on that touch the screen, without
// decoding (a frame wholly off the screen draws nothing on it).
void TGifLoader::FramesExtent(int B, int64_t& Left, int64_t& Top, int64_t& Right, int64_t& Bottom) {
  Left = FScreenWidth;
  Top = FScreenHeight;
  Right = Bottom = 0;
  bool first = true;
  for (;;) {
    while (B == ExtensionIntroducer) {
      FReader.Next();
      FReader.SkipSubBlocks();
      B = NextIntroducer();
    }
    if (B != ImageIntroducer) return;
    uint8_t d[DescriptorSize];
    if (FReader.Read(d, DescriptorSize) < size_t(DescriptorSize)) return;
    // A side of 0 is read as the screen's.
    const int64_t w = Get16(d + 4) ? Get16(d + 4) : FScreenWidth, h = Get16(d + 6) ? Get16(d + 6) : FScreenHeight;
    const int64_t x = Get16(d), y = Get16(d + 2);
    if (d[8] & ColorTableFlag) FReader.Skip(size_t(3) << ((d[8] & TableSizeMask) + 1));
    FReader.Next();
    const size_t bytes = FReader.SkipSubBlocks();
    // Only what a frame's data can describe counts, as when it is decoded,
    // where a later frame that cannot ends the animation (and a first one is
    // refused, by its own size).
    const int64_t cw = std::min<int64_t>(w, FScreenWidth), ch = std::min<int64_t>(h, FScreenHeight);
    const bool describable =
        LoadSizeAcceptable(cw, ch, (w > FScreenWidth ? w : cw) * ch, int64_t(bytes), MaxLzwPixelsPerByte);
    if (!describable && !first) return;
    first = false;
    if (x < FScreenWidth && y < FScreenHeight) {
      Left = std::min(Left, x);
      Top = std::min(Top, y);
      Right = std::max(Right, x + w);
      Bottom = std::max(Bottom, y + h);
    }
    B = NextIntroducer();
  }
}

bool TGifLoader::Load(TDynImageDataArray& Images) {
  FScreenWidth = Get16(FData + 6);
  FScreenHeight = Get16(FData + 8);
  const uint8_t packed = FData[10];
  FBackIndex = FData[11];
  FHasGlobalTable = (packed & ColorTableFlag) != 0;
  if (FHasGlobalTable) FReader.ReadColorTable(FGlobalPalette, 2 << (packed & TableSizeMask));
  // A screen larger than the file's data can describe is only as large as
  // its frames need: a few hundred bytes cannot ask for gigabytes of blank
  // canvas. Real files whose frames leave part of a screen empty are small
  // enough to keep theirs.
  CheckNonEmptySize(FScreenWidth, FScreenHeight);
  const int64_t screen = int64_t(FScreenWidth) * FScreenHeight;
  if (!LoadSizeAcceptable(FScreenWidth, FScreenHeight, screen, int64_t(FSize), MaxLzwPixelsPerByte)) {
    const size_t start = FReader.Position();
    int64_t left = 0, top = 0, right = 0, bottom = 0;
    FramesExtent(NextIntroducer(), left, top, right, bottom);
    FReader.SetPosition(start);
    // The blank border above and left of every frame goes too: one small
    // frame near the far corner must not keep the whole screen.
    right = std::min<int64_t>(right, FScreenWidth);
    bottom = std::min<int64_t>(bottom, FScreenHeight);
    if (left < right && top < bottom) {
      FOriginX = int32_t(left);
      FOriginY = int32_t(top);
      FScreenWidth = int32_t(right - left);
      FScreenHeight = int32_t(bottom - top);
    } else {
      FScreenWidth = FScreenHeight = 1;
    }
  }

  TDynImageDataArray raw;
  TImageListGuard rawGuard{raw};
  int b = NextIntroducer();
  for (;;) {
    // A graphic control block applies to the image that follows it only.
    FHasControl = false;
    while (b == ExtensionIntroducer) {
      ReadExtension();
      b = NextIntroducer();
    }
    if (b != ImageIntroducer) break;
    TStep step = ReadImage(raw);
    if (step == stFail) return false;
    if (step == stBudget) {
      // The frame just read did not fit either.
      const int64_t total = int64_t(raw.size()) + 1 + CountRemainingFrames(NextOrTrailer());
      FMeta.SetMetaItem(SMetaLoadWarning, FrameBudgetMessage(int64_t(raw.size()), total));
      break;
    }
    if (step == stStop) break;
    b = NextIntroducer();
  }

  if (!FAnimated) {
    Images.swap(raw);
    return true;
  }
  TDynImageDataArray composed;
  TImageListGuard composedGuard{composed};
  TComposer composer(FScreenWidth, FScreenHeight, FFrames, raw);
  TPixel32 shared[256] = {};
  if (FHasGlobalTable)
    std::memcpy(shared, FGlobalPalette, sizeof(shared));
  else
    FillGrayscalePalette(shared, 256);
  composer.UseIndices(shared, FBackIndex);
  composed.reserve(raw.size());
  // Only a frame that follows one restoring the previous picture replays the
  // earlier frames; without such frames each is done once composed.
  const bool replays = std::any_of(FFrames.begin(), FFrames.end(), [](const TFrameInfo& F) { return F.Disposal == dmPrevious; });
  for (size_t i = 0; i < raw.size(); ++i) {
    TImageData canvas;
    InitImage(canvas);
    if (!composer.Compose(i, composed, canvas)) return false;
    composed.push_back(canvas);
    if (!replays) FreeImage(raw[i]);
  }
  Images.swap(composed);
  return true;
}

// ---------------------------------------------------------------------------
// Writer

class TLzwEncoder {
 public:
  // Appends the minimum code size, the LZW data in sub-blocks and the block terminator.
  void Encode(const uint8_t* Pixels, size_t Count, std::vector<uint8_t>& Out);

 private:
  static constexpr uint32_t HashBits = 13;
  static constexpr uint32_t HashSize = 1u << HashBits;

  void Put(uint32_t Code);
  void PutByte(uint8_t B) {
    FBlock[FBlockLen++] = B;
    if (FBlockLen == MaxSubBlock) FlushBlock();
  }
  void FlushBlock() {
    FOut->push_back(uint8_t(FBlockLen));
    FOut->insert(FOut->end(), FBlock, FBlock + FBlockLen);
    FBlockLen = 0;
  }
  void ResetTable() {
    std::memset(FKeys, 0, sizeof(FKeys));
    FNext = FClear + 2;
  }
  static uint32_t Hash(uint32_t Key) { return (Key * 0x9E3779B1u) >> (32 - HashBits); }

  std::vector<uint8_t>* FOut = nullptr;
  uint8_t FBlock[MaxSubBlock];
  size_t FBlockLen = 0;
  uint64_t FAcc = 0;
  uint32_t FBits = 0;
  uint32_t FClear = 1u << WriterCodeSize;
  uint32_t FNext = 0;  // next free code of the encoder's table
  // The reader's view: its next free code and code size, which decide how
  // wide each code is written.
  uint32_t FCodeSize = 0;
  uint32_t FReaderNext = 0;
  bool FFirstAfterClear = true;
  uint32_t FKeys[HashSize];  // (prefix << 8 | byte) + 1, 0 when empty
  uint16_t FCodes[HashSize];
};

void TLzwEncoder::Put(uint32_t Code) {
  FAcc |= uint64_t(Code) << FBits;
  FBits += FCodeSize;
  while (FBits >= 8) {
    PutByte(uint8_t(FAcc));
    FAcc >>= 8;
    FBits -= 8;
  }
  if (Code == FClear) {
    FCodeSize = WriterCodeSize + 1;
    FReaderNext = FClear + 2;
    FFirstAfterClear = true;
    return;
  }
  // The reader adds a table entry for every code but the first after a clear.
  if (!FFirstAfterClear && FReaderNext < MaxLzwCodes) {
    ++FReaderNext;
    if (FReaderNext == (1u << FCodeSize) && FCodeSize < MaxCodeBits) ++FCodeSize;
  }
  FFirstAfterClear = false;
}

void TLzwEncoder::Encode(const uint8_t* Pixels, size_t Count, std::vector<uint8_t>& Out) {
  FOut = &Out;
  FBlockLen = 0;
  FAcc = 0;
  FBits = 0;
  FCodeSize = WriterCodeSize + 1;
  Out.push_back(WriterCodeSize);
  ResetTable();
  Put(FClear);
  if (Count > 0) {
    uint32_t prefix = Pixels[0];
    for (size_t i = 1; i < Count; ++i) {
      const uint32_t key = (prefix << 8 | Pixels[i]) + 1;
      uint32_t h = Hash(key);
      while (FKeys[h] != 0 && FKeys[h] != key) h = (h + 1) & (HashSize - 1);
      if (FKeys[h] == key) {
        prefix = FCodes[h];
        continue;
      }
      Put(prefix);
      if (FNext > EncoderTableLimit) {
        Put(FClear);
        ResetTable();
      } else {
        FKeys[h] = key;
        FCodes[h] = uint16_t(FNext++);
      }
      prefix = Pixels[i];
    }
    Put(prefix);
  }
  Put(FClear + 1);
  if (FBits > 0) PutByte(uint8_t(FAcc));
  if (FBlockLen > 0) FlushBlock();
  Out.push_back(0);
}

int64_t MetaInteger(const TMetaValue& Value, int64_t Default) {
  if (auto* v = std::get_if<int64_t>(&Value)) return *v;
  if (auto* v = std::get_if<double>(&Value)) return int64_t(*v);
  return Default;
}

}  // namespace

// ---------------------------------------------------------------------------
// TGIFFileFormat

void TGIFFileFormat::Define() {
  Name = "Graphics Interchange Format";
  Features = CanLoad | CanSave | IsMultiImage;
  AddMasks("*.gif");
  SupportedFormats.reset();
  SupportedFormats.set(ifIndex8);
  LoadAnimated = 1;
  RegisterOption(ImagingGIFLoadAnimated, &LoadAnimated);
}

bool TGIFFileFormat::TestFormat(TIOHandle Handle) {
  if (!Handle) return false;
  TIOFunctions io = GetIO();
  uint8_t head[HeaderSize];
  int64_t n = io.Read(Handle, head, HeaderSize);
  if (n > 0) io.Seek(Handle, -n, soCurrent);
  return n == HeaderSize && std::memcmp(head, "GIF", 3) == 0 &&
         (std::memcmp(head + 3, "87a", 3) == 0 || std::memcmp(head + 3, "89a", 3) == 0);
}

bool TGIFFileFormat::LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool) {
  // GIF is read front to back in small blocks: the whole file goes to memory
  // in one read and is parsed there.
  TIOFunctions io = GetIO();
  int64_t start = io.Tell(Handle);
  int64_t size = GetInputSize(io, Handle) - start;
  if (size < HeaderSize) return false;
  std::unique_ptr<uint8_t[]> data(new uint8_t[size_t(size)]);
  size = io.Read(Handle, data.get(), size);
  if (size < HeaderSize || std::memcmp(data.get(), "GIF", 3) != 0) return false;
  TGifLoader loader(data.get(), size_t(size), *Metadata, LoadAnimated != 0);
  return loader.Load(Images);
}

bool TGIFFileFormat::SaveData(TIOHandle Handle, const TDynImageDataArray& Images, int32_t) {
  TIOFunctions io = GetIO();
  int32_t width = 0, height = 0;
  for (int32_t i = FirstIndex; i <= LastIndex; ++i) {
    width = std::max(width, Images[size_t(i)].Width);
    height = std::max(height, Images[size_t(i)].Height);
  }
  std::vector<uint8_t> out = {'G', 'I', 'F', '8', '9', 'a'};
  Put16(out, uint32_t(width));
  Put16(out, uint32_t(height));
  out.insert(out.end(), {0x70, 0, 0});  // no global table, background 0, no aspect

  TMetaValue loops = Metadata->GetMetaItemForSaving("AnimationLoops");
  if (!MetaIsNull(loops)) {
    int64_t count = MetaInteger(loops, 0);
    count = std::clamp<int64_t>(count != 0 ? count - 1 : 0, 0, 65535);
    out.insert(out.end(), {uint8_t(ExtensionIntroducer), uint8_t(ApplicationLabel), uint8_t(ApplicationIdSize)});
    out.insert(out.end(), {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, LoopSubBlockId});
    Put16(out, uint32_t(count));
    out.push_back(0);
  }
  if (io.Write(Handle, out.data(), int64_t(out.size())) != int64_t(out.size())) return false;

  bool anyTransparent = false;
  for (int32_t i = FirstIndex; i <= LastIndex && !anyTransparent; ++i) {
    const TImageData& image = Images[size_t(i)];
    const TFormatDescriptor* d = FindDescriptor(image.Format);
    if (!d || !image.Bits) continue;
    const size_t n = size_t(image.Width) * size_t(image.Height);
    if (d->IsIndexed && image.Palette && d->BytesPerPixel == 1) {
      for (size_t k = 0; k < n && !anyTransparent; ++k) anyTransparent = image.Palette[image.Bits[k]].A < 128;
    } else if (image.Format == ifA8R8G8B8) {
      const TPixel32* p = reinterpret_cast<const TPixel32*>(image.Bits);
      for (size_t k = 0; k < n && !anyTransparent; ++k) anyTransparent = p[k].A < 128;
    } else if (d->HasAlphaChannel) {
      anyTransparent = true;  // rare formats: clearing the canvas is never wrong for whole frames
    }
  }
  auto encoder = std::make_unique<TLzwEncoder>();
  for (int32_t i = FirstIndex; i <= LastIndex; ++i) {
    // Pixels of a direct-colour picture under half opacity: the palette
    // reduction knows no alpha, so they are taken out before it.
    std::vector<uint8_t> clearMask;
    TCompatibleImage opaque;
    const TImageData* source = &Images[size_t(i)];
    const TFormatDescriptor* sd = FindDescriptor(source->Format);
    if (sd && sd->HasAlphaChannel && !sd->IsIndexed && CloneImage(*source, opaque.Image)) {
      opaque.Owned = true;
      if (opaque.Image.Format == ifA8R8G8B8 || ConvertToFormat(opaque.Image, ifA8R8G8B8)) {
        TPixel32* p = reinterpret_cast<TPixel32*>(opaque.Image.Bits);
        const size_t n = size_t(opaque.Image.Width) * size_t(opaque.Image.Height);
        clearMask.assign(n, 0);
        bool any = false;
        for (size_t k = 0; k < n; ++k)
          if (p[k].A < 128) clearMask[k] = 1, any = true;
        for (size_t k = 0; k < n; ++k) p[k].A = 255;
        if (any) source = &opaque.Image;
        else clearMask.clear();
      }
    }
    TCompatibleImage compatible;
    if (!MakeCompatible(*source, compatible)) continue;
    TImageData& img = compatible.Image;

    out.clear();
    int64_t delay = DefaultDelay;
    TMetaValue ms = Metadata->GetMetaItemForSaving("FrameDelay", i);
    if (!MetaIsNull(ms)) delay = std::clamp<int64_t>((MetaInteger(ms, 0) + 5) / 10, 0, 65535);
    // Palette entries under half opacity become the one transparent index.
    int transparent = -1;
    for (int32_t k = 0; k < 256 && transparent < 0; ++k)
      if (img.Palette[k].A < 128) transparent = k;
    const size_t pixels = size_t(img.Width) * size_t(img.Height);
    std::vector<uint8_t> remapped;  // the picture may be the caller's own
    if (!clearMask.empty() && clearMask.size() == pixels) {
      // The transparent index: one the picture leaves unused, else the
      // least used, whose pixels move to the nearest other colour.
      std::vector<size_t> uses(256, 0);
      for (size_t p = 0; p < pixels; ++p)
        if (!clearMask[p]) ++uses[img.Bits[p]];
      transparent = int(std::min_element(uses.begin(), uses.end()) - uses.begin());
      remapped.assign(img.Bits, img.Bits + pixels);
      if (uses[size_t(transparent)] > 0) {
        const TPixel32 t = img.Palette[transparent];
        int nearest = transparent == 0 ? 1 : 0;
        int64_t best = INT64_MAX;
        for (int k = 0; k < 256; ++k) {
          if (k == transparent) continue;
          const TPixel32 c = img.Palette[k];
          const int64_t d = int64_t(c.R - t.R) * (c.R - t.R) + int64_t(c.G - t.G) * (c.G - t.G) +
                            int64_t(c.B - t.B) * (c.B - t.B);
          if (d < best) best = d, nearest = k;
        }
        for (uint8_t& p : remapped)
          if (p == transparent) p = uint8_t(nearest);
      }
      for (size_t p = 0; p < pixels; ++p)
        if (clearMask[p]) remapped[p] = uint8_t(transparent);
    } else if (transparent >= 0) {
      bool clear[256];
      for (int32_t k = 0; k < 256; ++k) clear[k] = img.Palette[k].A < 128;
      remapped.assign(img.Bits, img.Bits + pixels);
      for (uint8_t& p : remapped)
        if (clear[p]) p = uint8_t(transparent);
    }
    // Every frame is a whole picture: when any has transparent pixels, each
    // clears the canvas after its time so no frame shows through the next.
    const uint8_t disposal = anyTransparent ? dmBackground : dmNone;
    out.insert(out.end(), {uint8_t(ExtensionIntroducer), uint8_t(GraphicControlLabel), 4,
                           uint8_t(disposal << 2 | (transparent >= 0 ? 1 : 0))});
    Put16(out, uint32_t(delay));
    out.insert(out.end(), {uint8_t(transparent >= 0 ? transparent : 0), 0});
    out.push_back(uint8_t(ImageIntroducer));
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, uint32_t(img.Width));
    Put16(out, uint32_t(img.Height));
    out.push_back(ColorTableFlag | TableSizeMask);
    for (int32_t k = 0; k < 256; ++k) out.insert(out.end(), {img.Palette[k].R, img.Palette[k].G, img.Palette[k].B});
    encoder->Encode(remapped.empty() ? img.Bits : remapped.data(), pixels, out);
    if (io.Write(Handle, out.data(), int64_t(out.size())) != int64_t(out.size())) return false;
  }
  const uint8_t trailer = uint8_t(Trailer);
  return io.Write(Handle, &trailer, 1) == 1;
}

void TGIFFileFormat::ConvertToSupported(TImageData& Image, const TFormatDescriptor&) {
  ConvertToFormat(Image, ifIndex8);
}
