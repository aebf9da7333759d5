/*
 * Reads and writes QOI pictures through the caller's IO functions. Loading parses the 14-byte
 * header, checks the claimed size against the bytes left, reads those bytes in one go and decodes
 * them straight into the new image. Saving first makes the picture compatible, then encodes it
 * through a block buffer that must be flushed before its result is asked for. Encoder and decoder
 * each keep a previous pixel and a 64-entry table of seen colours, and these must evolve
 * identically or the colours drift apart.
 */
#include "engine/formats/qoi.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/conversion.h"
#include "engine/load_limits.h"

namespace {

// ---------------------------------------------------------------------------
// Constants and header

constexpr int32_t HeaderSize = 14;
// OpRgb and OpRgba also carry the two top bits of OpRun, so a decoder has to compare the whole
// byte with them before it masks out the tag.
constexpr uint8_t OpIndex = 0x00, OpDiff = 0x40, OpLuma = 0x80, OpRun = 0xC0, OpRgb = 0xFE, OpRgba = 0xFF;
constexpr uint8_t TagMask = 0xC0;
// A run is stored as length minus one in six bits. Lengths 63 and 64 would give 0xFE and 0xFF,
// which are OpRgb and OpRgba, so 62 (0xFD) is the longest.
constexpr int32_t MaxRun = 62;
constexpr uint8_t EndMarker[8] = {0, 0, 0, 0, 0, 0, 0, 1};

struct TQoiHeader {
  uint32_t Width = 0, Height = 0;
  uint8_t Channels = 0, Colorspace = 0;
};

uint32_t GetBE32(const uint8_t* P) {
  return uint32_t(P[0]) << 24 | uint32_t(P[1]) << 16 | uint32_t(P[2]) << 8 | uint32_t(P[3]);
}
void PutBE32(uint8_t* P, uint32_t V) {
  P[0] = uint8_t(V >> 24);
  P[1] = uint8_t(V >> 16);
  P[2] = uint8_t(V >> 8);
  P[3] = uint8_t(V);
}

// P must hold HeaderSize bytes. Sizes are not judged here, so a zero width or height still passes.
bool ParseHeader(const uint8_t* P, TQoiHeader& H) {
  if (std::memcmp(P, "qoif", 4) != 0) return false;
  H.Width = GetBE32(P + 4);
  H.Height = GetBE32(P + 8);
  H.Channels = P[12];
  H.Colorspace = P[13];
  return (H.Channels == 3 || H.Channels == 4) && H.Colorspace <= 1;
}

struct TRgba {
  uint8_t R, G, B, A;
};
inline bool operator==(TRgba X, TRgba Y) { return X.R == Y.R && X.G == Y.G && X.B == Y.B && X.A == Y.A; }
// Picks the table slot, 0 to 63. Opaque black gives 255 * 11 = 2805, and 2805 % 64 = 53. Changing
// the formula breaks every OpIndex reference in existing files.
inline uint32_t Hash(TRgba P) { return (uint32_t(P.R) * 3 + uint32_t(P.G) * 5 + uint32_t(P.B) * 7 + uint32_t(P.A) * 11) % 64; }

// ---------------------------------------------------------------------------
// Decoder

// Fills Count pixels of Out (Channels bytes each, B G R [A] as the engine
// keeps them) from Data; false when the data end before the pixels do or
// hold a run longer than the picture.
bool DecodePixels(const uint8_t* Data, size_t Size, uint8_t* Out, size_t Count, int Channels) {
  TRgba index[64] = {};
  // The starting pixel is opaque black, as in EncodePixels; the first op may already be a
  // difference or a run based on it.
  TRgba px{0, 0, 0, 255};
  size_t pos = 0;
  for (size_t done = 0; done < Count;) {
    if (pos >= Size) return false;
    const uint8_t b = Data[pos++];
    size_t run = 1;
    if (b == OpRgb) {
      if (Size - pos < 3) return false;
      px.R = Data[pos];
      px.G = Data[pos + 1];
      px.B = Data[pos + 2];
      pos += 3;
    } else if (b == OpRgba) {
      if (Size - pos < 4) return false;
      px = TRgba{Data[pos], Data[pos + 1], Data[pos + 2], Data[pos + 3]};
      pos += 4;
    } else {
      switch (b & TagMask) {
        case OpIndex:
          // The OpIndex tag is zero, so the byte itself is the slot number and stays below 64.
          px = index[b];
          break;
        case OpDiff:
          // Two bits hold -2 to 1 with a bias of 2. The cast wraps modulo 256, so 255 plus 1
          // becomes 0, matching the encoder's int8_t differences.
          px.R = uint8_t(px.R + ((b >> 4) & 3) - 2);
          px.G = uint8_t(px.G + ((b >> 2) & 3) - 2);
          px.B = uint8_t(px.B + (b & 3) - 2);
          break;
        case OpLuma: {
          if (pos >= Size) return false;
          const uint8_t second = Data[pos++];
          // Green's change is stored directly, red's and blue's relative to it. From (100, 100,
          // 100), bytes 0xA8 0xA5 give dg = 8, red 100 + 8 + 2 = 110, green 108 and blue 100 + 8 -
          // 3 = 105.
          const int dg = (b & 0x3F) - 32;
          px.R = uint8_t(px.R + dg + ((second >> 4) & 0x0F) - 8);
          px.G = uint8_t(px.G + dg);
          px.B = uint8_t(px.B + dg + (second & 0x0F) - 8);
          break;
        }
        default:  // OpRun
          run = size_t(b & 0x3F) + 1;
          // Keeps the write loop below inside Out, which has room for exactly Count pixels.
          if (run > Count - done) return false;
          break;
      }
    }
    index[Hash(px)] = px;
    for (size_t i = 0; i < run; ++i, ++done, Out += Channels) {
      Out[0] = px.B;
      Out[1] = px.G;
      Out[2] = px.R;
      if (Channels == 4) Out[3] = px.A;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Encoder

// Output in blocks, so a big picture never needs its whole file in memory.
class TBlockOut {
 public:
  static constexpr size_t BlockSize = size_t(1) << 20;
  // The spare 16 bytes let the last op before a flush go past BlockSize without reallocating. IO
  // is kept by reference, so it must outlive this object.
  TBlockOut(const TIOFunctions& IO, TIOHandle Handle) : FIO(IO), FHandle(Handle) { FBlock.reserve(BlockSize + 16); }
  // Room for a few more bytes (an op is at most 5).
  std::vector<uint8_t>& Room() {
    if (FBlock.size() >= BlockSize) Flush();
    return FBlock;
  }
  // After a failed or short write FOk stays false and later blocks are dropped unwritten. There is
  // no flush on destruction, so the owner must call this for the last block.
  void Flush() {
    if (FOk && !FBlock.empty()) FOk = FIO.Write(FHandle, FBlock.data(), int64_t(FBlock.size())) == int64_t(FBlock.size());
    FBlock.clear();
  }
  bool Ok() const { return FOk; }

 private:
  const TIOFunctions& FIO;
  TIOHandle FHandle;
  std::vector<uint8_t> FBlock;
  bool FOk = true;
};

void EncodePixels(const uint8_t* In, size_t Count, int Channels, TBlockOut& Sink) {
  TRgba index[64] = {};
  TRgba prev{0, 0, 0, 255};
  int32_t run = 0;
  for (size_t i = 0; i < Count; ++i, In += Channels) {
    // Three-channel input gets a constant alpha of 255, equal to the starting pixel's, so OpRgba
    // is never emitted for it.
    const TRgba px{In[2], In[1], In[0], Channels == 4 ? In[3] : uint8_t(255)};
    if (px == prev) {
      // A full run is written at once and counting restarts: 130 equal pixels become runs of 62,
      // 62 and 6, bytes 0xFD 0xFD 0xC5.
      if (++run == MaxRun) {
        Sink.Room().push_back(uint8_t(OpRun | (run - 1)));
        run = 0;
      }
      continue;
    }
    std::vector<uint8_t>& out = Sink.Room();
    // The pending run repeats prev, so it has to go out before the op for the new pixel.
    if (run > 0) {
      out.push_back(uint8_t(OpRun | (run - 1)));
      run = 0;
    }
    const uint32_t slot = Hash(px);
    if (index[slot] == px) {
      out.push_back(uint8_t(OpIndex | slot));
    } else {
      index[slot] = px;
      if (px.A == prev.A) {
        // Differences wrap to signed bytes, so a step from 255 to 0 counts as 1 and still fits the
        // short ops.
        const int8_t dr = int8_t(px.R - prev.R), dg = int8_t(px.G - prev.G), db = int8_t(px.B - prev.B);
        const int8_t drg = int8_t(dr - dg), dbg = int8_t(db - dg);
        if (dr >= -2 && dr <= 1 && dg >= -2 && dg <= 1 && db >= -2 && db <= 1) {
          out.push_back(uint8_t(OpDiff | (dr + 2) << 4 | (dg + 2) << 2 | (db + 2)));
        } else if (dg >= -32 && dg <= 31 && drg >= -8 && drg <= 7 && dbg >= -8 && dbg <= 7) {
          out.push_back(uint8_t(OpLuma | (dg + 32)));
          out.push_back(uint8_t((drg + 8) << 4 | (dbg + 8)));
        } else {
          out.insert(out.end(), {OpRgb, px.R, px.G, px.B});
        }
      } else {
        out.insert(out.end(), {OpRgba, px.R, px.G, px.B, px.A});
      }
    }
    prev = px;
  }
  // A run that reaches the end of the picture has no following pixel to trigger its output.
  if (run > 0) Sink.Room().push_back(uint8_t(OpRun | (run - 1)));
}

}  // namespace

// ---------------------------------------------------------------------------
// TQOIFileFormat

void TQOIFileFormat::Define() {
  Name = "Quite OK Image";
  Features = CanLoad | CanSave;
  AddMasks("*.qoi");
  SupportedFormats.reset();
  SupportedFormats.set(ifR8G8B8);
  SupportedFormats.set(ifA8R8G8B8);
}

bool TQOIFileFormat::TestFormat(TIOHandle Handle) {
  if (!Handle) return false;
  TIOFunctions io = GetIO();
  uint8_t raw[HeaderSize];
  const int64_t n = io.Read(Handle, raw, HeaderSize);
  // Steps back by what was really read, so the position is restored after a short read too.
  if (n > 0) io.Seek(Handle, -n, soCurrent);
  TQoiHeader h;
  return n == HeaderSize && ParseHeader(raw, h);
}

bool TQOIFileFormat::LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool) {
  TIOFunctions io = GetIO();
  const int64_t start = io.Tell(Handle);
  const int64_t inputSize = GetInputSize(io, Handle);
  uint8_t raw[HeaderSize];
  TQoiHeader h;
  if (io.Read(Handle, raw, HeaderSize) != HeaderSize || !ParseHeader(raw, h)) return false;
  CheckNonEmptySize(h.Width, h.Height);
  // NewImage takes int32_t sizes, and with both sides in this range their product below cannot
  // overflow int64_t.
  if (h.Width > uint32_t(INT32_MAX) || h.Height > uint32_t(INT32_MAX)) return false;
  const int64_t available = std::max<int64_t>(0, inputSize - start - HeaderSize);
  // A run op describes at most 62 pixels a byte.
  const int64_t pixels = int64_t(h.Width) * int64_t(h.Height);
  CheckPlausibleSize(h.Width, h.Height, pixels, available, MaxRun);
  CheckLoadPixels(h.Width, h.Height);

  std::vector<uint8_t> data(static_cast<size_t>(available));
  if (available > 0 && io.Read(Handle, data.data(), available) != available) return false;
  Images.resize(1);
  InitImage(Images[0]);
  TImageData& image = Images[0];
  if (!NewImage(int32_t(h.Width), int32_t(h.Height), h.Channels == 4 ? ifA8R8G8B8 : ifR8G8B8, image)) return false;
  if (!DecodePixels(data.data(), data.size(), image.Bits, size_t(pixels), h.Channels)) {
    // Pixels may already be partly filled when the data turn out bad, so the image is released and
    // the caller gets an empty array.
    FreeImage(image);
    Images.clear();
    return false;
  }
  return true;
}

void TQOIFileFormat::ConvertToSupported(TImageData& Image, const TFormatDescriptor& Info) {
  // Indexed images take the alpha format even when HasAlphaChannel is not set.
  ConvertToFormat(Image, Info.HasAlphaChannel || Info.IsIndexed ? ifA8R8G8B8 : ifR8G8B8);
}

bool TQOIFileFormat::SaveData(TIOHandle Handle, const TDynImageDataArray& Images, int32_t Index) {
  TCompatibleImage compatible;
  if (!MakeCompatible(Images[size_t(Index)], compatible)) return false;
  const TImageData& image = compatible.Image;
  const int channels = image.Format == ifA8R8G8B8 ? 4 : 3;
  const size_t count = size_t(image.Width) * size_t(image.Height);
  const TIOFunctions io = GetIO();
  TBlockOut sink(io, Handle);
  // The first Room call returns an empty block, so the resize puts the header at the start of the
  // output.
  std::vector<uint8_t>& header = sink.Room();
  header.resize(HeaderSize);
  std::memcpy(header.data(), "qoif", 4);
  PutBE32(header.data() + 4, uint32_t(image.Width));
  PutBE32(header.data() + 8, uint32_t(image.Height));
  header[12] = uint8_t(channels);
  header[13] = 0;  // sRGB with linear alpha
  EncodePixels(image.Bits, count, channels, sink);
  std::vector<uint8_t>& tail = sink.Room();
  tail.insert(tail.end(), std::begin(EndMarker), std::end(EndMarker));
  sink.Flush();
  return sink.Ok();
}
