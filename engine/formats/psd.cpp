#include "engine/load_limits.h"
#include "engine/formats/psd.h"

#include "engine/colour_management.h"
#include "engine/formats/gray_float.h"
#include "engine/formats/lab_color.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/conversion.h"
#include "engine/errors.h"
#include "engine/formats/input_window.h"
#include "engine/metadata_blocks.h"
#include "engine/picture_metadata.h"

static_assert(std::endian::native == std::endian::little, "samples are swapped from big-endian to host order");

namespace {

// ---------------------------------------------------------------------------
// Constants and header

constexpr int32_t HeaderSize = 26;
constexpr char Signature[] = "8BPS";
constexpr int32_t PaletteBytes = 768;
constexpr int32_t MaxPlacedChannel = 5;  // file channels from this number on are never placed
constexpr size_t MaxPackBitsRow = 65535;  // row byte counts are 16-bit

enum TColorMode : uint16_t {
  cmBitmap = 0,
  cmGray = 1,
  cmIndexed = 2,
  cmRGB = 3,
  cmCMYK = 4,
  cmMultichannel = 7,
  cmDuotone = 8,
  cmLab = 9,
};

enum TCompression : uint16_t { ctRaw = 0, ctPackBits = 1 };

struct TPSDHeader {
  uint16_t Version;
  uint16_t Channels;
  uint32_t Height;
  uint32_t Width;
  uint16_t Depth;
  uint16_t Mode;
};

inline uint16_t Get16BE(const uint8_t* P) { return uint16_t((P[0] << 8) | P[1]); }
inline uint32_t Get32BE(const uint8_t* P) {
  return (uint32_t(P[0]) << 24) | (uint32_t(P[1]) << 16) | (uint32_t(P[2]) << 8) | P[3];
}

TPSDHeader ParseHeader(const uint8_t* P) {
  TPSDHeader h;
  h.Version = Get16BE(P + 4);
  h.Channels = Get16BE(P + 12);
  h.Height = Get32BE(P + 14);
  h.Width = Get32BE(P + 18);
  h.Depth = Get16BE(P + 22);
  h.Mode = Get16BE(P + 24);
  return h;
}

// Transparency says whether the channel after the colours is the merged
// image's transparency rather than a spot or saved-selection channel.
TImageFormat FormatForHeader(const TPSDHeader& H, bool Transparency = true) {
  uint16_t c = H.Channels;
  if (c == 0) return ifUnknown;
  switch (H.Mode) {
    case cmBitmap:
      return H.Depth == 1 ? ifGray8 : ifUnknown;
    case cmGray:
    case cmDuotone:
      if (H.Depth == 8) return c == 1 ? ifGray8 : ifA8Gray8;
      if (H.Depth == 16) return c == 1 ? ifGray16 : ifA16Gray16;
      if (H.Depth == 32 && c == 1) return ifR32F;
      return ifUnknown;
    case cmIndexed:
      return H.Depth == 8 ? ifIndex8 : ifUnknown;
    case cmMultichannel:
      // One or two ink channels: the first shows as gray.
      if (c < 3) return H.Depth == 8 ? ifGray8 : H.Depth == 16 ? ifGray16 : ifUnknown;
      [[fallthrough]];
    case cmRGB:
    case cmCMYK:
    case cmLab:
      if (c < 3) return ifUnknown;
      if (!Transparency && H.Mode != cmCMYK) c = 3;
      if (H.Depth == 8) return c == 3 ? ifR8G8B8 : ifA8R8G8B8;
      if (H.Depth == 16) return c == 3 ? ifR16G16B16 : ifA16R16G16B16;
      if (H.Depth == 32) return c == 3 ? ifR32G32B32F : ifA32R32G32B32F;
      return ifUnknown;
    default:
      return ifUnknown;
  }
}

// Engine channel of file channel I, or -1 when the channel is not placed.
// Red, green, blue and alpha in the file land in the engine's B, G, R, A
// order; CMYK keeps all four colour channels in reverse.
int32_t Placement(int32_t I, int32_t C, bool AlphaLast) {
  if (I >= MaxPlacedChannel) return -1;
  int32_t p;
  if (AlphaLast)
    p = I == C - 1 ? C - 1 : C - I - 2;
  else
    p = C - I - 1;
  return p < 0 ? -1 : p;
}

// ---------------------------------------------------------------------------
// Decoder

// PackBits into Dst; never reads past SrcLen nor writes past DstLen. Returns
// the bytes written.
size_t UnpackBits(const uint8_t* Src, size_t SrcLen, uint8_t* Dst, size_t DstLen) {
  size_t i = 0, o = 0;
  while (i < SrcLen && o < DstLen) {
    const int n = int8_t(Src[i++]);
    if (n >= 0) {
      const size_t count = std::min(size_t(n) + 1, SrcLen - i);
      std::memcpy(Dst + o, Src + i, std::min(count, DstLen - o));
      o += std::min(count, DstLen - o);
      i += count;
    } else if (n != -128) {
      if (i >= SrcLen) break;
      const size_t count = std::min(size_t(1 - n), DstLen - o);
      std::memset(Dst + o, Src[i++], count);
      o += count;
    }
  }
  return o;
}

// Big-endian samples of one channel row into every Bpp-th place of Dst.
void PlaceRow(const uint8_t* Row, uint8_t* Dst, int32_t Width, size_t SampleBytes, size_t Bpp) {
  switch (SampleBytes) {
    case 1:
      if (Bpp == 1) {
        std::memcpy(Dst, Row, size_t(Width));
      } else {
        for (int32_t x = 0; x < Width; ++x, Dst += Bpp) *Dst = Row[x];
      }
      break;
    case 2:
      for (int32_t x = 0; x < Width; ++x, Dst += Bpp, Row += 2) {
        const uint16_t v = Get16BE(Row);
        std::memcpy(Dst, &v, 2);
      }
      break;
    default:
      for (int32_t x = 0; x < Width; ++x, Dst += Bpp, Row += 4) {
        const uint32_t v = Get32BE(Row);
        std::memcpy(Dst, &v, 4);
      }
      break;
  }
}

// Stored CMYK values are inverted ink amounts; the placement left them as
// K, Y, M, C in the engine's B, G, R, A slots.
template <typename T, uint32_t Max>
void CmykToRgb(uint8_t* Bits, size_t Pixels) {
  for (size_t i = 0; i < Pixels; ++i, Bits += 4 * sizeof(T)) {
    T s[4];
    std::memcpy(s, Bits, sizeof(s));
    const uint32_t k = Max - s[0];
    const uint32_t y = Max - s[1];
    const uint32_t m = Max - s[2];
    const uint32_t c = Max - s[3];
    T out[4];
    out[0] = T(Max - (y + k - y * k / Max));
    out[1] = T(Max - (m + k - m * k / Max));
    out[2] = T(Max - (c + k - c * k / Max));
    out[3] = T(Max);
    std::memcpy(Bits, out, sizeof(out));
  }
}

// Lab documents (L 0..100 over the sample range, a and b offset by half of
// it) to sRGB: D50 white, Bradford-adapted to D65. The placement left L, a, b
// in the engine's R, G, B slots.
void LabToRgb(TImageData& Image, size_t SampleBytes) {
  const size_t bpp = size_t(FindDescriptor(Image.Format)->BytesPerPixel);
  const size_t pixels = size_t(Image.Width) * size_t(Image.Height);
  for (size_t i = 0; i < pixels; ++i) {
    uint8_t* p = Image.Bits + i * bpp;
    double v[3];  // slots B, G, R = b, a, L
    for (int k = 0; k < 3; ++k) {
      if (SampleBytes == 1) {
        v[k] = p[k] / 255.0;
      } else if (SampleBytes == 2) {
        uint16_t w;
        std::memcpy(&w, p + 2 * k, 2);
        v[k] = w / 65535.0;
      } else {
        float w;
        std::memcpy(&w, p + 4 * k, 4);
        v[k] = w;
      }
    }
    double rgb[3];
    LabToSrgb(v[2] * 100, v[1] * 255 - 128, v[0] * 255 - 128, rgb);
    for (int k = 0; k < 3; ++k) {
      const double e = rgb[2 - k];  // slot k: B, G, R
      if (SampleBytes == 1) {
        p[k] = uint8_t(std::lround(e * 255));
      } else if (SampleBytes == 2) {
        const uint16_t w = uint16_t(std::lround(e * 65535));
        std::memcpy(p + 2 * k, &w, 2);
      } else {
        const float w = float(e);
        std::memcpy(p + 4 * k, &w, 4);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Photoshop's white matte

constexpr uint16_t ResPrintFlags = 1011;
constexpr uint16_t ResVersionInfo = 1057;
constexpr uint16_t ResAlphaNames = 1006;
constexpr uint16_t ResUnicodeAlphaNames = 1045;
constexpr uint16_t ResIccProfile = 1039;
constexpr char16_t PhotoshopWriter[] = u"Adobe Photoshop";
constexpr size_t PhotoshopWriterLength = sizeof(PhotoshopWriter) / 2 - 1;

// Whether the image resources show that Photoshop saved the document: its
// print flags, which other writers leave out, and since Photoshop 6 version
// info naming it as the writer. Both are needed where both apply, as some
// programs name Photoshop in version info of their own (Affinity Photo does).
// Programs that copy every resource when they re-save a document are told
// apart by the pixels (ShowsWhiteMatte).
struct TWriterHints {
  bool PrintFlags = false;
  bool VersionInfo = false;
  bool PhotoshopVersionInfo = false;
  bool NamesChannels = false;  // alpha channel names: the extra channels are selections or spots
  std::string Exif, Xmp, Iptc;  // resources 1058, 1060 and 1028
  std::string Icc;  // resource 1039
  bool Photoshop() const { return PrintFlags && (!VersionInfo || PhotoshopVersionInfo); }
};

// Steps through the image resource blocks of a section of Length bytes.
// Blocks that do not fit end the walk; false only when the input ends first.
bool ReadWriterHints(TInputWindow& In, uint32_t Length, TWriterHints& Hints) {
  int64_t left = Length;
  while (left >= 12) {
    // Signature, id and the Pascal name (padded to an even length).
    uint8_t head[7];
    if (In.Read(head, 7) != 7) return false;
    left -= 7;
    const bool adobe = std::memcmp(head, "8BIM", 4) == 0;
    const uint16_t id = Get16BE(head + 4);
    const int64_t nameRest = int64_t(head[6]) + ((head[6] + 1) & 1);  // the name's bytes and its pad
    uint32_t size;
    if (nameRest + 4 > left) break;
    if (!In.Skip(nameRest) || !In.ReadBE32(size)) return false;
    left -= nameRest + 4;
    const int64_t padded = int64_t(size) + (size & 1);
    if (padded > left) break;
    if (adobe && id == ResPrintFlags) Hints.PrintFlags = true;
    if (adobe && (id == ResAlphaNames || id == ResUnicodeAlphaNames)) Hints.NamesChannels = true;
    if (adobe && id == ResIccProfile && size > 0 && Hints.Icc.empty() && int64_t(size) <= In.Remaining()) {
      Hints.Icc.resize(size);
      if (In.Read(reinterpret_cast<uint8_t*>(Hints.Icc.data()), size) != size) return false;
      left -= padded;
      if (!In.Skip(padded - int64_t(size))) return false;
      continue;
    }
    if (adobe && id == ResVersionInfo) {
      // Version, "has real merged data", then the writer's name as a count
      // of UTF-16 units and the units.
      Hints.VersionInfo = true;
      const size_t want = 9 + 2 * PhotoshopWriterLength;
      if (size >= want && In.Ensure(want) >= want) {
        const uint8_t* p = In.Data();
        bool same = Get32BE(p + 5) >= PhotoshopWriterLength;
        for (size_t i = 0; same && i < PhotoshopWriterLength; ++i) same = Get16BE(p + 9 + 2 * i) == PhotoshopWriter[i];
        Hints.PhotoshopVersionInfo = same;
      }
    }
    std::string* block = !adobe                      ? nullptr
                         : id == PsdResourceExif ? &Hints.Exif
                         : id == PsdResourceXmp  ? &Hints.Xmp
                         : id == PsdResourceIptc ? &Hints.Iptc
                                                 : nullptr;
    if (block && block->empty()) {
      // Grown as the data arrive, so a size the file does not hold costs nothing.
      for (uint32_t done = 0; done < size;) {
        const size_t n = In.Ensure(std::min<size_t>(size - done, TInputWindow::ChunkSize));
        if (n == 0) return false;
        const size_t take = std::min<size_t>(n, size - done);
        block->append(reinterpret_cast<const char*>(In.Data()), take);
        In.Advance(take);
        done += uint32_t(take);
      }
      if (block == &Hints.Exif && !LooksLikeTiffHeader(*block)) block->clear();
      if (!In.Skip(padded - size)) return false;
    } else if (!In.Skip(padded)) {
      return false;
    }
    left -= padded;
  }
  return In.Skip(left);
}

// The layer count of a layer and mask section of Length bytes: that of the
// classic layer information, else that of a 16- or 32-bit document's Lr16 or
// Lr32 block; 0 without layers. Steps over the whole section; false only when
// the input ends first.
bool ReadLayerCount(TInputWindow& In, uint32_t Length, int16_t& Count) {
  int64_t left = Length;
  Count = 0;
  uint32_t infoLength = 0, maskLength = 0;
  if (left >= 4) {
    if (!In.ReadBE32(infoLength)) return false;
    left -= 4;
    if (infoLength >= 2 && left >= 2) {
      uint16_t n;
      if (!In.ReadBE16(n)) return false;
      left -= 2;
      infoLength -= 2;
      Count = int16_t(n);
    }
    if (int64_t(infoLength) > left) return In.Skip(left);
    if (!In.Skip(infoLength)) return false;
    left -= infoLength;
  }
  if (left >= 4) {
    if (!In.ReadBE32(maskLength)) return false;
    left -= 4;
    if (int64_t(maskLength) > left) return In.Skip(left);
    if (!In.Skip(maskLength)) return false;
    left -= maskLength;
  }
  // Tagged blocks: signature, key, length, data.
  while (Count == 0 && left >= 14) {
    uint8_t head[12];
    if (In.Read(head, 12) != 12) return false;
    left -= 12;
    const uint32_t size = Get32BE(head + 8);
    if (std::memcmp(head, "8BIM", 4) != 0 && std::memcmp(head, "8B64", 4) != 0) break;
    if (int64_t(size) > left) break;
    int64_t rest = size;
    if ((std::memcmp(head + 4, "Lr16", 4) == 0 || std::memcmp(head + 4, "Lr32", 4) == 0) && size >= 2) {
      uint16_t n;
      if (!In.ReadBE16(n)) return false;
      rest -= 2;
      left -= 2;
      Count = int16_t(n);
    }
    if (!In.Skip(rest)) return false;
    left -= rest;
  }
  return In.Skip(left);
}

// Where a decoded merged image keeps its colours and their transparency.
struct TMatteLayout {
  uint8_t* Bits;
  size_t Pixels;
  size_t Bpp;
  int32_t Colours;       // the first slots of a pixel
  const uint8_t* Alpha;  // the first pixel's transparency, then every AlphaStride bytes
  size_t AlphaStride;
  double White[4];  // per colour slot, in sample units
  double Max;       // full scale: opaque
};

template <typename T>
double SampleAt(const uint8_t* P) {
  T v;
  std::memcpy(&v, P, sizeof(T));
  return double(v);
}

// Photoshop saves the merged image of a transparent document blended over
// white: colour c of opacity a becomes a·c + (1 − a)·white, so a pixel of no
// opacity is white and no colour lies outside that range. A merged image
// with other samples (re-saved by a program that took the matte out) is
// left alone.
template <typename T>
bool ShowsWhiteMatte(const TMatteLayout& L) {
  const double slack = L.Max / 255;  // Photoshop rounds in its own precision
  for (size_t i = 0; i < L.Pixels; ++i) {
    const double a = std::max(SampleAt<T>(L.Alpha + i * L.AlphaStride), 0.0) / L.Max;
    if (a >= 1) continue;
    const uint8_t* p = L.Bits + i * L.Bpp;
    for (int32_t k = 0; k < L.Colours; ++k) {
      const double c = SampleAt<T>(p + size_t(k) * sizeof(T));
      const double low = (1 - a) * L.White[k];
      if (!(c >= low - slack && c <= low + a * L.Max + slack)) return false;
    }
  }
  return true;
}

template <typename T>
void RemoveWhiteMatte(const TMatteLayout& L) {
  for (size_t i = 0; i < L.Pixels; ++i) {
    const double a = SampleAt<T>(L.Alpha + i * L.AlphaStride);
    if (!(a > 0 && a < L.Max)) continue;  // no opacity stays as it is, full opacity holds no matte
    uint8_t* p = L.Bits + i * L.Bpp;
    for (int32_t k = 0; k < L.Colours; ++k) {
      const double c = SampleAt<T>(p + size_t(k) * sizeof(T));
      double v = std::clamp(L.White[k] + (c - L.White[k]) * L.Max / a, 0.0, L.Max);
      if constexpr (std::is_integral_v<T>) v = std::round(v);
      const T out = T(v);
      std::memcpy(p + size_t(k) * sizeof(T), &out, sizeof(T));
    }
  }
}

// Takes the matte out when the merged image shows one.
void RemoveWhiteMatte(const TMatteLayout& L, size_t SampleBytes) {
  if (SampleBytes == 1) {
    if (ShowsWhiteMatte<uint8_t>(L)) RemoveWhiteMatte<uint8_t>(L);
  } else if (SampleBytes == 2) {
    if (ShowsWhiteMatte<uint16_t>(L)) RemoveWhiteMatte<uint16_t>(L);
  } else if (ShowsWhiteMatte<float>(L)) {
    RemoveWhiteMatte<float>(L);
  }
}

// ---------------------------------------------------------------------------
// Encoder

// Runs of 3 to 128 equal bytes become repeat packets, everything else
// literal packets of up to 128 bytes.
void PackBitsRow(const uint8_t* S, size_t N, std::vector<uint8_t>& Out) {
  size_t i = 0;
  while (i < N) {
    size_t run = 1;
    while (i + run < N && run < 128 && S[i + run] == S[i]) ++run;
    if (run >= 3) {
      Out.push_back(uint8_t(1 - int(run)));
      Out.push_back(S[i]);
      i += run;
      continue;
    }
    const size_t start = i;
    while (i < N && i - start < 128) {
      if (i + 2 < N && S[i] == S[i + 1] && S[i] == S[i + 2]) break;
      ++i;
    }
    Out.push_back(uint8_t(i - start - 1));
    Out.insert(Out.end(), S + start, S + i);
  }
}

// One engine channel of a row (every Bpp-th sample of Src) as big-endian samples.
void GatherRow(const uint8_t* Src, int32_t Width, size_t SampleBytes, size_t Bpp, uint8_t* Row) {
  switch (SampleBytes) {
    case 1:
      if (Bpp == 1) {
        std::memcpy(Row, Src, size_t(Width));
      } else {
        for (int32_t x = 0; x < Width; ++x, Src += Bpp) Row[x] = *Src;
      }
      break;
    case 2:
      for (int32_t x = 0; x < Width; ++x, Src += Bpp, Row += 2) {
        uint16_t v;
        std::memcpy(&v, Src, 2);
        Row[0] = uint8_t(v >> 8);
        Row[1] = uint8_t(v);
      }
      break;
    default:
      for (int32_t x = 0; x < Width; ++x, Src += Bpp, Row += 4) {
        uint32_t v;
        std::memcpy(&v, Src, 4);
        v = __builtin_bswap32(v);
        std::memcpy(Row, &v, 4);
      }
      break;
  }
}

// Collects output and hands it to the I/O functions in large blocks.
class TOutput {
 public:
  TOutput(const TIOFunctions& IO, TIOHandle Handle) : FIO(IO), FHandle(Handle) { FBuf.reserve(BlockSize); }
  ~TOutput() = default;

  void Bytes(const void* Data, size_t Count) {
    if (FBuf.size() + Count > BlockSize) Flush();
    if (Count >= BlockSize) {
      if (FOk) FOk = FIO.Write(FHandle, Data, int64_t(Count)) == int64_t(Count);
      return;
    }
    const uint8_t* p = static_cast<const uint8_t*>(Data);
    FBuf.insert(FBuf.end(), p, p + Count);
  }
  void Text(const char* S) { Bytes(S, std::strlen(S)); }
  void U8(uint8_t V) { Bytes(&V, 1); }
  void U16(uint32_t V) {
    const uint8_t b[2] = {uint8_t(V >> 8), uint8_t(V)};
    Bytes(b, 2);
  }
  void U32(uint32_t V) {
    const uint8_t b[4] = {uint8_t(V >> 24), uint8_t(V >> 16), uint8_t(V >> 8), uint8_t(V)};
    Bytes(b, 4);
  }
  bool Flush() {
    if (!FBuf.empty() && FOk) FOk = FIO.Write(FHandle, FBuf.data(), int64_t(FBuf.size())) == int64_t(FBuf.size());
    FBuf.clear();
    return FOk;
  }

 private:
  static constexpr size_t BlockSize = size_t(1) << 18;
  TIOFunctions FIO;
  TIOHandle FHandle;
  std::vector<uint8_t> FBuf;
  bool FOk = true;
};

// One channel's PackBits rows and their byte counts.
struct TPackedChannel {
  std::vector<uint16_t> Counts;
  std::vector<uint8_t> Data;
  size_t Bytes() const { return Counts.size() * 2 + Data.size(); }
};

}  // namespace

// ---------------------------------------------------------------------------
// TPSDFileFormat

void TPSDFileFormat::Define() {
  Name = "Photoshop Image";
  Features = CanLoad | CanSave;
  AddMasks("*.psd,*.pdd");
  SaveAsLayer = 1;
  SupportedFormats.reset();
  for (TImageFormat f : {ifIndex8, ifGray8, ifA8Gray8, ifGray16, ifA16Gray16, ifR8G8B8, ifA8R8G8B8, ifR16G16B16,
                         ifA16R16G16B16, ifR32F, ifA32R32G32B32F, ifR32G32B32F})
    SupportedFormats.set(f);
  RegisterOption(ImagingPSDSaveAsLayer, &SaveAsLayer);
}

bool TPSDFileFormat::TestFormat(TIOHandle Handle) {
  if (!Handle) return false;
  TIOFunctions io = GetIO();
  uint8_t h[HeaderSize];
  int64_t n = io.Read(Handle, h, HeaderSize);
  if (n > 0) io.Seek(Handle, -n, soCurrent);
  return n == HeaderSize && std::memcmp(h, Signature, 4) == 0 && Get16BE(h + 4) == 1;
}

bool TPSDFileFormat::LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool) {
  TIOFunctions io = GetIO();
  TInputWindow in(io, Handle, GetInputSize(io, Handle));
  uint8_t raw[HeaderSize];
  if (in.Read(raw, HeaderSize) != HeaderSize) return false;
  const TPSDHeader header = ParseHeader(raw);
  TImageFormat format = FormatForHeader(header);
  const TFormatDescriptor* info = FindDescriptor(format);
  if (info) CheckNonEmptySize(header.Width, header.Height);
  if (!info || header.Width > INT32_MAX || header.Height > INT32_MAX) return false;
  const int32_t width = int32_t(header.Width);
  const int32_t height = int32_t(header.Height);
  const int64_t imageBytes = CheckedImageBytes(width, height, info->BytesPerPixel);
  if (imageBytes < 0 || imageBytes > INT32_MAX) return false;

  // Colour-mode data: the palette of indexed documents, three planes of 256.
  uint8_t palette[PaletteBytes] = {};
  uint32_t length;
  if (!in.ReadBE32(length)) return false;
  if (format == ifIndex8) {
    const uint32_t take = std::min<uint32_t>(length, PaletteBytes);
    if (in.Read(palette, take) != take) return false;
    length -= take;
  }
  // Image resources and the layer and mask information are not needed for
  // the merged image, but for whether it carries transparency (a negative
  // layer count says so) and who blended it. A section reaching past the end
  // leaves no image data.
  if (!in.Skip(length) || !in.ReadBE32(length)) return false;
  TWriterHints writer;
  if (!ReadWriterHints(in, length, writer)) return false;
  int16_t layerCount = 0;
  if (!in.ReadBE32(length)) return false;
  if (!ReadLayerCount(in, length, layerCount)) return false;
  // A negative layer count marks the merged image transparent. Writers other
  // than Photoshop (no print flags) that name no extra channel mean the extra
  // channel as alpha, with or without layers.
  const bool transparency = layerCount < 0 || (!writer.PrintFlags && !writer.NamesChannels);
  const TImageFormat chosen = FormatForHeader(header, transparency);
  if (chosen != format) {
    format = chosen;
    info = FindDescriptor(format);
  }

  uint16_t compression;
  if (!in.ReadBE16(compression)) return false;
  const bool packBits = compression == ctPackBits;
  const int32_t channels = header.Channels;
  const bool bitmap = header.Mode == cmBitmap;
  const size_t sampleBytes = bitmap ? 1 : size_t(header.Depth / 8);
  const size_t rowBytes = bitmap ? (size_t(width) + 7) / 8 : size_t(width) * sampleBytes;
  const int64_t rows = int64_t(height) * channels;

  // A packed row takes at least its count and one two-byte packet per 128
  // bytes, a raw row that much or its own size: a file shorter than that for
  // its declared size is refused before anything is allocated.
  const int64_t packets = 2 * ((int64_t(rowBytes) + 127) / 128);
  const int64_t minRowBytes = packBits ? packets + 2 : std::min<int64_t>(packets, int64_t(rowBytes));
  if (rows * minRowBytes > in.Remaining()) return false;

  std::vector<uint16_t> counts;
  if (packBits) {
    counts.resize(size_t(rows));
    std::vector<uint8_t> table(size_t(rows) * 2);
    if (in.Read(table.data(), table.size()) != table.size()) return false;
    for (size_t i = 0; i < counts.size(); ++i) counts[i] = Get16BE(table.data() + 2 * i);
  }

  Images.resize(1);
  InitImage(Images[0]);
  TImageData& image = Images[0];
  if (!NewImage(width, height, format, image)) return false;
  if (!writer.Exif.empty()) Metadata->SetMetaItem(SMetaExif, writer.Exif);
  if (!writer.Xmp.empty()) Metadata->SetMetaItem(SMetaXmp, writer.Xmp);
  if (!writer.Iptc.empty()) Metadata->SetMetaItem(SMetaIptc, writer.Iptc);
  if (format == ifIndex8)
    for (int32_t i = 0; i < 256; ++i)
      image.Palette[i] = MakeColor32(255, palette[i], palette[256 + i], palette[512 + i]);

  const int32_t c = info->ChannelCount;
  const bool cmyk = header.Mode == cmCMYK;
  const bool alphaLast = info->HasAlphaChannel && !cmyk;
  const size_t bpp = size_t(info->BytesPerPixel);
  std::vector<uint8_t> row(rowBytes);
  // CMYK's colours fill all four slots: its transparency waits in a plane of its own.
  const bool cmykAlpha = cmyk && c == 4 && channels >= 5 && transparency;
  std::vector<uint8_t> alphaPlane(cmykAlpha ? size_t(width) * size_t(height) * sampleBytes : 0);
  bool ended = false;
  for (int32_t ch = 0; ch < channels && !ended; ++ch) {
    const int32_t place = cmykAlpha && ch == 4 ? 0 : Placement(ch, c, alphaLast);
    const uint16_t* channelCounts = packBits ? counts.data() + size_t(ch) * size_t(height) : nullptr;
    if (place < 0) {
      int64_t skip = 0;
      if (packBits)
        for (int32_t y = 0; y < height; ++y) skip += channelCounts[y];
      else
        skip = int64_t(rowBytes) * height;
      if (!in.Skip(skip)) break;
      continue;
    }
    const bool toPlane = cmykAlpha && ch == 4;
    const size_t stride = toPlane ? sampleBytes : bpp;
    uint8_t* dst = toPlane ? alphaPlane.data() : image.Bits + size_t(place) * sampleBytes;
    for (int32_t y = 0; y < height; ++y, dst += size_t(width) * stride) {
      size_t got;
      if (packBits) {
        const size_t count = channelCounts[y];
        const size_t avail = in.Ensure(count);
        const size_t used = std::min(avail, count);
        got = UnpackBits(in.Data(), used, row.data(), rowBytes);
        in.Advance(used);
        if (used < count) ended = true;
      } else {
        got = in.Read(row.data(), rowBytes);
        if (got < rowBytes) ended = true;
      }
      if (got < rowBytes) std::memset(row.data() + got, 0, rowBytes - got);
      if (bitmap) {
        // One bit a pixel, set bits black.
        for (int32_t x = 0; x < width; ++x) dst[x] = (row[size_t(x) >> 3] >> (7 - (x & 7))) & 1 ? 0 : 255;
      } else {
        PlaceRow(row.data(), dst, width, sampleBytes, stride);
      }
      if (ended) break;
    }
  }

  const size_t pixels = size_t(width) * size_t(height);
  if (writer.Photoshop() && (cmykAlpha || (info->HasAlphaChannel && !cmyk))) {
    // White is full scale in every channel (no ink for CMYK), except for
    // Lab's a and b, whose neutral is mid scale.
    const double max = sampleBytes == 1 ? 255 : sampleBytes == 2 ? 65535 : 1;
    const int32_t colours = cmyk ? 4 : c - 1;
    TMatteLayout matte{image.Bits, pixels, bpp, colours, nullptr, sampleBytes, {max, max, max, max}, max};
    matte.Alpha = cmyk ? alphaPlane.data() : image.Bits + size_t(colours) * sampleBytes;
    if (!cmyk) matte.AlphaStride = bpp;
    if (header.Mode == cmLab) matte.White[0] = matte.White[1] = sampleBytes == 1 ? 128 : 32768;
    RemoveWhiteMatte(matte, sampleBytes);
  }
  // A CMYK profile takes the place of the formula (and is then said to be
  // applied); other documents keep theirs for the colour management.
  TCmykToSrgb profile;
  const bool profiled = cmyk && c == 4 && sampleBytes <= 2 && !writer.Icc.empty() &&
                        profile.Open(writer.Icc, true, true, int(sampleBytes));
  // CMYK and Lab documents leave the decoder as sRGB either way.
  if (!writer.Icc.empty())
    Metadata->SetMetaItem(cmyk || header.Mode == cmLab ? SMetaIccApplied : SMetaIccProfile, writer.Icc);
  if (profiled) {
    profile.Convert(image.Bits, pixels);
    if (cmykAlpha)
      for (size_t i = 0; i < pixels; ++i)
        std::memcpy(image.Bits + i * bpp + 3 * sampleBytes, alphaPlane.data() + i * sampleBytes, sampleBytes);
  } else if (cmyk && c == 4) {
    if (sampleBytes == 1)
      CmykToRgb<uint8_t, 255>(image.Bits, pixels);
    else if (sampleBytes == 2)
      CmykToRgb<uint16_t, 65535>(image.Bits, pixels);
    if (cmykAlpha)
      for (size_t i = 0; i < pixels; ++i)
        std::memcpy(image.Bits + i * bpp + 3 * sampleBytes, alphaPlane.data() + i * sampleBytes, sampleBytes);
  }
  if (header.Mode == cmLab && c >= 3) LabToRgb(image, sampleBytes);
  return GrayFloatToRgb(image);
}

bool TPSDFileFormat::SaveData(TIOHandle Handle, const TDynImageDataArray& Images, int32_t Index) {
  TCompatibleImage compatible;
  if (!MakeCompatible(Images[size_t(Index)], compatible)) return false;
  TImageData& image = compatible.Image;

  const TFormatDescriptor* info = FindDescriptor(image.Format);
  if (!info || info->ChannelCount <= 0) return false;
  const int32_t c = info->ChannelCount;
  const size_t bpp = size_t(info->BytesPerPixel);
  const size_t sampleBytes = bpp / size_t(c);
  const bool isFloat = sampleBytes == 4;
  const int32_t w = image.Width;
  const int32_t h = image.Height;
  const size_t rowBytes = size_t(w) * sampleBytes;
  const uint16_t mode = info->IsIndexed ? cmIndexed : (info->HasGrayChannel || c == 1) ? cmGray : cmRGB;
  const bool alpha = info->HasAlphaChannel;

  // Integer samples are packed once; the layer and the merged image share
  // the rows.
  std::vector<TPackedChannel> packed;
  std::vector<uint8_t> row(rowBytes);
  if (!isFloat) {
    packed.resize(size_t(c));
    for (int32_t i = 0; i < c; ++i) {
      TPackedChannel& pc = packed[size_t(i)];
      pc.Counts.resize(size_t(h));
      pc.Data.reserve(size_t(h) * (rowBytes + rowBytes / 64 + 2));
      const uint8_t* src = image.Bits + size_t(Placement(i, c, alpha)) * sampleBytes;
      for (int32_t y = 0; y < h; ++y, src += size_t(w) * bpp) {
        GatherRow(src, w, sampleBytes, bpp, row.data());
        const size_t before = pc.Data.size();
        PackBitsRow(row.data(), rowBytes, pc.Data);
        // Rows whose packing does not fit the 16-bit counts cannot be stored.
        if (pc.Data.size() - before > MaxPackBitsRow) return false;
        pc.Counts[size_t(y)] = uint16_t(pc.Data.size() - before);
      }
    }
  }

  TOutput out(GetIO(), Handle);
  out.Text(Signature);
  out.U16(1);
  out.Bytes("\0\0\0\0\0\0", 6);
  out.U16(uint32_t(c));
  out.U32(uint32_t(h));
  out.U32(uint32_t(w));
  out.U16(uint32_t(8 * sampleBytes));
  out.U16(mode);

  if (info->IsIndexed) {
    out.U32(PaletteBytes);
    uint8_t planes[PaletteBytes] = {};
    for (int32_t i = 0; i < std::min(info->PaletteEntries, 256); ++i) {
      planes[i] = image.Palette[i].R;
      planes[256 + i] = image.Palette[i].G;
      planes[512 + i] = image.Palette[i].B;
    }
    out.Bytes(planes, PaletteBytes);
  } else {
    out.U32(0);
  }
  out.U32(0);  // image resources

  auto writeChannel = [&](const TPackedChannel& pc) {
    for (uint16_t n : pc.Counts) out.U16(n);
    out.Bytes(pc.Data.data(), pc.Data.size());
  };

  // Indexed documents have no layers in the format (GIMP misreads one as
  // transparency); they keep only the merged image.
  if (SaveAsLayer != 0 && !isFloat && !info->IsIndexed) {
    // Record and channel data of one layer covering the whole image.
    size_t layerInfo = 2 + 16 + 2 + size_t(c) * 6 + 8 + 4 + 4 + 16;
    for (const TPackedChannel& pc : packed) layerInfo += 2 + pc.Bytes();
    // Readers expect the layer information to fill a whole number of words.
    const size_t pad = layerInfo & 1;
    layerInfo += pad;
    out.U32(uint32_t(4 + layerInfo + 4));
    out.U32(uint32_t(layerInfo));
    out.U16(alpha ? 0xFFFF : 1);  // negative: the first alpha channel is the merged transparency
    out.U32(0);
    out.U32(0);
    out.U32(uint32_t(h));
    out.U32(uint32_t(w));
    out.U16(uint32_t(c));
    for (int32_t i = 0; i < c; ++i) {
      out.U16(alpha && i == c - 1 ? 0xFFFF : uint32_t(i));
      out.U32(uint32_t(2 + packed[size_t(i)].Bytes()));
    }
    out.Text("8BIMnorm");
    out.U8(255);  // opacity
    out.U8(0);    // clipping
    out.U8(0);    // flags
    out.U8(0);    // filler
    out.U32(16);
    out.U32(0);  // layer mask
    out.U32(0);  // blending ranges
    out.U8(7);
    out.Text("Layer 0");
    for (const TPackedChannel& pc : packed) {
      out.U16(ctPackBits);
      writeChannel(pc);
    }
    if (pad) out.U8(0);
    out.U32(0);  // global layer mask
  } else {
    out.U32(4);
    out.U32(0);  // global layer mask
  }

  if (isFloat) {
    out.U16(ctRaw);
    for (int32_t i = 0; i < c; ++i) {
      const uint8_t* src = image.Bits + size_t(Placement(i, c, alpha)) * sampleBytes;
      for (int32_t y = 0; y < h; ++y, src += size_t(w) * bpp) {
        GatherRow(src, w, sampleBytes, bpp, row.data());
        out.Bytes(row.data(), rowBytes);
      }
    }
  } else {
    out.U16(ctPackBits);
    for (const TPackedChannel& pc : packed)
      for (uint16_t n : pc.Counts) out.U16(n);
    for (const TPackedChannel& pc : packed) out.Bytes(pc.Data.data(), pc.Data.size());
  }
  return out.Flush();
}

void TPSDFileFormat::ConvertToSupported(TImageData& Image, const TFormatDescriptor& Info) {
  TImageFormat target;
  if (Info.IsFloatingPoint)
    target = Info.ChannelCount == 1 ? ifR32F : Info.HasAlphaChannel ? ifA32R32G32B32F : ifR32G32B32F;
  else if (Info.HasGrayChannel)
    target = Info.HasAlphaChannel ? ifA16Gray16 : ifGray16;
  else if (Info.RBSwapFormat != ifUnknown && GetSupportedFormats().test(size_t(Info.RBSwapFormat)))
    target = Info.RBSwapFormat;
  else
    target = Info.HasAlphaChannel ? ifA8R8G8B8 : ifR8G8B8;
  ConvertToFormat(Image, target);
}
