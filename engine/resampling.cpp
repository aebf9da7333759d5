// Sampling kernels, contribution tables and the whole-image resampling built
// on them (ResizeImage, StretchRect).
#include "engine/resampling.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/conversion.h"
#include "engine/errors.h"
#include "engine/pixel_access.h"
#include "engine/resampling_internal.h"

// ---------------------------------------------------------------------------
// Kernels, all in single precision

namespace {

constexpr float Pi = 3.14159265358979323846f;

float BoxFilter(float X) {
  return (X > -0.5f && X <= 0.5f) ? 1.0f : 0.0f;
}

float TriangleFilter(float X) {
  X = std::fabs(X);
  return X < 1.0f ? 1.0f - X : 0.0f;
}

float CosineFilter(float X) {
  return std::fabs(X) < 1.0f ? (std::cos(Pi * X) + 1.0f) / 2.0f : 0.0f;
}

float HermiteFilter(float X) {
  X = std::fabs(X);
  return X < 1.0f ? X * X * (2.0f * X - 3.0f) + 1.0f : 0.0f;
}

float QuadraticFilter(float X) {
  X = std::fabs(X);
  if (X < 0.5f) return 0.75f - X * X;
  if (X < 1.5f) {
    float t = X - 1.5f;
    return 0.5f * t * t;
  }
  return 0.0f;
}

float GaussianFilter(float X) {
  return std::exp(-2.0f * X * X) * 0.7978845608028654f;
}

float SplineFilter(float X) {
  X = std::fabs(X);
  if (X < 1.0f) return 0.5f * X * X * X - X * X + 2.0f / 3.0f;
  if (X < 2.0f) {
    float t = 2.0f - X;
    return t * t * t / 6.0f;
  }
  return 0.0f;
}

float Sinc(float T) {
  if (T == 0.0f) return 1.0f;
  T *= Pi;
  return std::sin(T) / T;
}

float LanczosFilter(float X) {
  return std::fabs(X) < 3.0f ? Sinc(X) * Sinc(X / 3.0f) : 0.0f;
}

float MitchellFilter(float X) {
  X = std::fabs(X);
  if (X < 1.0f) return (7.0f * X * X * X - 12.0f * X * X + 16.0f / 3.0f) / 6.0f;
  if (X < 2.0f) return (-(7.0f / 3.0f) * X * X * X + 12.0f * X * X - 20.0f * X + 32.0f / 3.0f) / 6.0f;
  return 0.0f;
}

float CatmullRomFilter(float X) {
  X = std::fabs(X);
  if (X < 1.0f) return ((3.0f * X - 5.0f) * X * X + 2.0f) / 2.0f;
  if (X < 2.0f) return (((5.0f - X) * X - 8.0f) * X + 4.0f) / 2.0f;
  return 0.0f;
}

}  // namespace

const TSamplingKernel SamplingKernels[10] = {
    {BoxFilter, 1.0f},       {TriangleFilter, 1.0f},   {CosineFilter, 1.0f}, {HermiteFilter, 1.0f},
    {QuadraticFilter, 1.5f}, {GaussianFilter, 1.25f},  {SplineFilter, 2.0f}, {LanczosFilter, 3.0f},
    {MitchellFilter, 2.0f},  {CatmullRomFilter, 2.0f},
};

TSamplingFilter KernelForResizeFilter(int32_t Filter) {
  switch (Filter) {
    case FilterBilinear:
      return sfTriangle;
    case FilterBicubic:
      return sfCatmullRom;
    case FilterLanczos:
      return sfLanczos;
    default:
      return sfBox;
  }
}

// ---------------------------------------------------------------------------
// Contribution tables

void BuildContributions(TMappingTable& Table, int32_t DstLow, int32_t DstHigh, int32_t SrcLow, int32_t SrcHigh,
                        int32_t SrcImageSize, TFilterFunction Kernel, float Radius, bool Wrap) {
  Table.Starts.assign(1, 0);
  Table.Points.clear();
  const int64_t DW = int64_t(DstHigh) - DstLow;
  const int64_t SW = int64_t(SrcHigh) - SrcLow;
  if (DW <= 0 || SW <= 0 || !Kernel) return;
  // A nonsense radius must not turn into a loop over billions of positions.
  if (!(Radius >= 0.0f && Radius <= 1.0e6f)) Radius = 0.0f;
  Table.Starts.reserve(size_t(DW) + 1);

  if (SW == 1) {
    Table.Points.assign(size_t(DW), TPointRec{SrcLow, 1.0f});
    for (int64_t i = 1; i <= DW; ++i) Table.Starts.push_back(int32_t(i));
    return;
  }

  auto Clamp = [&](int64_t J) { return int32_t(std::clamp<int64_t>(J, SrcLow, int64_t(SrcHigh) - 1)); };
  auto Close = [&] { Table.Starts.push_back(int32_t(Table.Points.size())); };
  const float Scale = float(double(DW) / double(SW));

  if (Scale >= 1.0f) {
    const float Step = 1.0f / Scale;
    Table.Points.reserve(size_t(DW) * size_t(2 * std::ceil(Radius) + 1));
    for (int64_t i = 0; i < DW; ++i) {
      const float Center = (float(i) + 0.5f) * Step + float(SrcLow) - 0.5f;
      const int64_t Left = int64_t(std::floor(Center - Radius));
      const int64_t Right = int64_t(std::ceil(Center + Radius));
      for (int64_t J = Left; J <= Right; ++J) {
        const float W = Kernel(Center - float(J));
        if (W == 0.0f) continue;
        int32_t P;
        if (Wrap && (J < 0 || J >= SrcImageSize)) {
          const int64_t Wrapped = J < 0 ? int64_t(SrcImageSize) + J : J - SrcImageSize;
          // One wrap suffices unless the kernel is wider than the image; what
          // is still outside then is clamped so no position leaves the source.
          P = (Wrapped >= 0 && Wrapped < SrcImageSize) ? int32_t(Wrapped) : Clamp(Wrapped);
        } else {
          P = Clamp(J);
        }
        Table.Points.push_back(TPointRec{P, W});
      }
      Close();
    }
    return;
  }

  const float Width = Radius / Scale;
  for (int64_t i = 0; i < DW; ++i) {
    const float Center = (float(i) + 0.5f) / Scale + float(SrcLow) - 0.5f;
    const int64_t Left = int64_t(std::floor(Center - Width));
    const int64_t Right = int64_t(std::ceil(Center + Width));
    const size_t First = Table.Points.size();
    for (int64_t J = Left; J <= Right; ++J) {
      const float W = Kernel((Center - float(J)) * Scale) * Scale;
      if (W != 0.0f) Table.Points.push_back(TPointRec{Clamp(J), W});
    }
    if (Table.Points.size() == First) Table.Points.push_back(TPointRec{int32_t(std::floor(Center)), 1.0f});
    Close();
  }
}

void ContributionRange(const TMappingTable& Table, int32_t& Low, int32_t& High) {
  if (Table.Points.empty()) {
    Low = 0;
    High = -1;
    return;
  }
  Low = High = Table.Points[0].Pos;
  for (const TPointRec& p : Table.Points) {
    Low = std::min(Low, p.Pos);
    High = std::max(High, p.Pos);
  }
}

// ---------------------------------------------------------------------------
// Nearest neighbour (memmove: a rectangle may be stretched within its own image)

namespace {

template <size_t N>
void CopyColumns(uint8_t* Dst, const uint8_t* SrcRow, const size_t* Offsets, int32_t Count) {
  for (int32_t c = 0; c < Count; ++c) std::memmove(Dst + size_t(c) * N, SrcRow + Offsets[c], N);
}

void CopyColumnsAnySize(uint8_t* Dst, const uint8_t* SrcRow, const size_t* Offsets, int32_t Count, size_t Bpp) {
  for (int32_t c = 0; c < Count; ++c) std::memmove(Dst + size_t(c) * Bpp, SrcRow + Offsets[c], Bpp);
}

}  // namespace

void ResamplingInternal::StretchNearest(const TImageData& Src, int32_t SrcX, int32_t SrcY, int32_t SrcWidth,
                                        int32_t SrcHeight, TImageData& Dst, int32_t DstX, int32_t DstY,
                                        int32_t DstWidth, int32_t DstHeight) {
  const size_t Bpp = size_t(FindDescriptor(Dst.Format)->BytesPerPixel);
  const size_t SrcStride = size_t(Src.Width) * Bpp;
  const size_t DstStride = size_t(Dst.Width) * Bpp;
  // 64-bit positions: the same values as 32-bit 16.16 arithmetic while that
  // does not overflow, and still right for sources of 32768 pixels or more.
  const int64_t XStep = (int64_t(SrcWidth) << 16) / DstWidth;
  const int64_t YStep = (int64_t(SrcHeight) << 16) / DstHeight;

  std::vector<size_t> Offsets(static_cast<size_t>(DstWidth));
  int64_t Pos = 0;
  for (int32_t c = 0; c < DstWidth; ++c, Pos += XStep) Offsets[size_t(c)] = size_t(SrcX + (Pos >> 16)) * Bpp;

  const size_t RowBytes = size_t(DstWidth) * Bpp;
  int64_t PrevRow = -1;
  const uint8_t* PrevDst = nullptr;
  Pos = 0;
  for (int32_t r = 0; r < DstHeight; ++r, Pos += YStep) {
    const int64_t SrcRowIndex = SrcY + (Pos >> 16);
    uint8_t* D = Dst.Bits + size_t(DstY + r) * DstStride + size_t(DstX) * Bpp;
    // Enlarging repeats source rows; the previous output row is already right.
    if (SrcRowIndex == PrevRow && &Src != &Dst) {
      std::memcpy(D, PrevDst, RowBytes);
      PrevDst = D;
      continue;
    }
    const uint8_t* S = Src.Bits + size_t(SrcRowIndex) * SrcStride;
    const size_t* O = Offsets.data();
    switch (Bpp) {
      case 1:
        CopyColumns<1>(D, S, O, DstWidth);
        break;
      case 2:
        CopyColumns<2>(D, S, O, DstWidth);
        break;
      case 3:
        CopyColumns<3>(D, S, O, DstWidth);
        break;
      case 4:
        CopyColumns<4>(D, S, O, DstWidth);
        break;
      case 6:
        CopyColumns<6>(D, S, O, DstWidth);
        break;
      case 8:
        CopyColumns<8>(D, S, O, DstWidth);
        break;
      case 12:
        CopyColumns<12>(D, S, O, DstWidth);
        break;
      case 16:
        CopyColumns<16>(D, S, O, DstWidth);
        break;
      default:
        CopyColumnsAnySize(D, S, O, DstWidth, Bpp);
        break;
    }
    PrevRow = SrcRowIndex;
    PrevDst = D;
  }
}

// ---------------------------------------------------------------------------
// Kernel resampler
//
// Source rows are turned into float rows once each and kept in a small ring;
// each destination row is the sum of its weighted float rows (vertical pass,
// into one line buffer) followed by the horizontal sums out of that line.
// Every element is summed in table order starting from 0, so the
// format-specific row readers and pixel writers below give bit for bit what
// the descriptor accessors give.

namespace {

// ifA8R8G8B8: bytes B, G, R, A are already the TColorFPRec order.
struct FormatBGRA8 {
  static constexpr int C = 4;
  size_t Bpp = 4;
  void LoadRow(const uint8_t* S, size_t Count, float* __restrict Out) const {
    for (size_t k = 0; k < Count * 4; ++k) Out[k] = float(S[k]) / 255.0f;
  }
  void Store(uint8_t* D, const float* Sum) const {
    D[0] = ClampToByte(Sum[0]);
    D[1] = ClampToByte(Sum[1]);
    D[2] = ClampToByte(Sum[2]);
    D[3] = ClampToByte(Sum[3]);
  }
};

// ifR8G8B8: alpha reads as 1 and is never written, so it is not carried.
struct FormatBGR8 {
  static constexpr int C = 3;
  size_t Bpp = 3;
  void LoadRow(const uint8_t* S, size_t Count, float* __restrict Out) const {
    for (size_t k = 0; k < Count * 3; ++k) Out[k] = float(S[k]) / 255.0f;
  }
  void Store(uint8_t* D, const float* Sum) const {
    D[0] = ClampToByte(Sum[0]);
    D[1] = ClampToByte(Sum[1]);
    D[2] = ClampToByte(Sum[2]);
  }
};

// ifGray8: red, green and blue read equal and stay equal through the sums.
struct FormatGray8 {
  static constexpr int C = 1;
  size_t Bpp = 1;
  void LoadRow(const uint8_t* S, size_t Count, float* __restrict Out) const {
    for (size_t k = 0; k < Count; ++k) Out[k] = float(S[k]) / 255.0f;
  }
  void Store(uint8_t* D, const float* Sum) const { D[0] = ClampToByte(GrayOfFP(Sum[0], Sum[0], Sum[0])); }
};

// Every other format, through the descriptor's float accessors.
struct FormatGeneric {
  static constexpr int C = 4;
  size_t Bpp;
  const TFormatDescriptor* Info;
  const TPixel32* SrcPalette;
  const TPixel32* DstPalette;
  void LoadRow(const uint8_t* S, size_t Count, float* Out) const {
    for (size_t x = 0; x < Count; ++x) {
      TColorFPRec c = Info->GetPixelFP(S + x * Bpp, Info, SrcPalette);
      std::memcpy(Out + x * 4, c.Channels, sizeof(c.Channels));
    }
  }
  void Store(uint8_t* D, const float* Sum) const {
    TColorFPRec c;
    std::memcpy(c.Channels, Sum, sizeof(c.Channels));
    Info->SetPixelFP(D, Info, DstPalette, c);
  }
};

// Four floats in one SSE register (GCC/Clang vector extension); lane
// arithmetic is the same IEEE single precision as the scalar code.
typedef float V4 __attribute__((vector_size(16)));
inline V4 LoadV4(const float* P) {
  V4 v;
  std::memcpy(&v, P, sizeof(v));
  return v;
}
inline void StoreV4(float* P, V4 V) {
  std::memcpy(P, &V, sizeof(V));
}
inline V4 Splat(float X) {
  return V4{X, X, X, X};
}

// Line[k] = sum over t of Rows[t][k] * Weights[t], added in tap order from 0.
// Sixteen columns at a time stay in registers across all taps, so each row is
// read once and the line written once.
void VerticalSum(float* __restrict Line, const float* const* Rows, const float* Weights, size_t Taps, size_t Count) {
  size_t k = 0;
  for (; k + 16 <= Count; k += 16) {
    V4 a0 = Splat(0.0f), a1 = a0, a2 = a0, a3 = a0;
    for (size_t t = 0; t < Taps; ++t) {
      const float* r = Rows[t] + k;
      const V4 w = Splat(Weights[t]);
      a0 += LoadV4(r) * w;
      a1 += LoadV4(r + 4) * w;
      a2 += LoadV4(r + 8) * w;
      a3 += LoadV4(r + 12) * w;
    }
    StoreV4(Line + k, a0);
    StoreV4(Line + k + 4, a1);
    StoreV4(Line + k + 8, a2);
    StoreV4(Line + k + 12, a3);
  }
  for (; k < Count; ++k) {
    float a = 0.0f;
    for (size_t t = 0; t < Taps; ++t) a += Rows[t][k] * Weights[t];
    Line[k] = a;
  }
}

// Line += Row * W: the same sums one row at a time, for clusters wider than
// the row ring.
inline void AddWeighted(float* __restrict Line, const float* __restrict Row, float W, size_t Count) {
  for (size_t k = 0; k < Count; ++k) Line[k] += Row[k] * W;
}

template <class Fmt>
void KernelLoop(const TImageData& Src, TImageData& Dst, int32_t DstX, int32_t DstY, const TMappingTable& HTable,
                const TMappingTable& VTable, const Fmt& F) {
  constexpr int C = Fmt::C;
  constexpr size_t ColumnBytes = C * sizeof(float);
  // The float rows of one cluster should stay in the second-level cache, so
  // wide images are done in strips of destination columns; only the few
  // source columns shared by neighbouring strips are converted twice.
  constexpr size_t StripBudget = size_t(256) << 10;
  // A ring wider than this (extreme reductions) is capped; clusters that no
  // longer fit then add each row as soon as it is loaded.
  constexpr size_t RingBudget = size_t(64) << 20;

  auto Extent = [&](int32_t i) {
    int32_t lo = INT32_MAX, hi = INT32_MIN;
    for (const TPointRec* p = VTable.ClusterBegin(i); p != VTable.ClusterEnd(i); ++p) {
      lo = std::min(lo, p->Pos);
      hi = std::max(hi, p->Pos);
    }
    return hi >= lo ? hi - lo + 1 : 0;
  };
  int32_t MaxExtent = 1;
  for (int32_t i = 0; i < VTable.ClusterCount(); ++i) MaxExtent = std::max(MaxExtent, Extent(i));

  std::vector<float> Ring, Line;
  std::vector<int32_t> RingRow;
  std::vector<const float*> Rows;
  std::vector<float> Weights;
  std::vector<uint32_t> HOffset(HTable.Points.size());
  const size_t SrcStride = size_t(Src.Width) * F.Bpp;
  const size_t DstStride = size_t(Dst.Width) * F.Bpp;
  const int32_t DstCount = HTable.ClusterCount();

  for (int32_t j0 = 0, j1 = 0; j0 < DstCount; j0 = j1) {
    int32_t Low = INT32_MAX, High = INT32_MIN;
    for (j1 = j0; j1 < DstCount; ++j1) {
      int32_t lo = Low, hi = High;
      for (const TPointRec* p = HTable.ClusterBegin(j1); p != HTable.ClusterEnd(j1); ++p) {
        lo = std::min(lo, p->Pos);
        hi = std::max(hi, p->Pos);
      }
      if (j1 > j0 && hi >= lo && size_t(hi - lo + 1) * ColumnBytes * size_t(MaxExtent) > StripBudget) break;
      Low = lo;
      High = hi;
    }
    if (High < Low) Low = 0, High = -1;
    const size_t Span = size_t(High - Low + 1);
    const size_t RowFloats = Span * C;

    // Ring of float rows: a slot per row of the widest cluster, so a
    // cluster's rows never evict each other.
    const int32_t Window =
        int32_t(std::clamp<size_t>(RingBudget / std::max<size_t>(RowFloats * sizeof(float), 1), 1, size_t(MaxExtent)));
    Ring.resize(size_t(Window) * RowFloats);
    RingRow.assign(size_t(Window), -1);
    Line.resize(RowFloats);
    auto FloatRow = [&](int32_t Y) -> const float* {
      const size_t Slot = size_t(Y) % size_t(Window);
      float* R = Ring.data() + Slot * RowFloats;
      if (RingRow[Slot] != Y) {
        F.LoadRow(Src.Bits + size_t(Y) * SrcStride + size_t(Low) * F.Bpp, Span, R);
        RingRow[Slot] = Y;
      }
      return R;
    };
    // Horizontal taps of the strip as offsets into the line buffer.
    for (int32_t k = HTable.Starts[size_t(j0)]; k < HTable.Starts[size_t(j1)]; ++k)
      HOffset[size_t(k)] = uint32_t(size_t(HTable.Points[size_t(k)].Pos - Low) * C);

    for (int32_t i = 0; i < VTable.ClusterCount(); ++i) {
      // Vertical pass.
      const TPointRec* VBegin = VTable.ClusterBegin(i);
      const size_t Taps = size_t(VTable.ClusterSize(i));
      if (Extent(i) <= Window) {
        Rows.resize(Taps);
        Weights.resize(Taps);
        for (size_t t = 0; t < Taps; ++t) {
          Rows[t] = FloatRow(VBegin[t].Pos);
          Weights[t] = VBegin[t].Weight;
        }
        VerticalSum(Line.data(), Rows.data(), Weights.data(), Taps, RowFloats);
      } else {
        std::fill(Line.begin(), Line.end(), 0.0f);
        for (size_t t = 0; t < Taps; ++t)
          AddWeighted(Line.data(), FloatRow(VBegin[t].Pos), VBegin[t].Weight, RowFloats);
      }

      // Horizontal pass.
      uint8_t* D = Dst.Bits + size_t(DstY + i) * DstStride + size_t(DstX) * F.Bpp;
      const float* L = Line.data();
      const TPointRec* Points = HTable.Points.data();
      for (int32_t j = j0; j < j1; ++j) {
        const int32_t kEnd = HTable.Starts[size_t(j) + 1];
        float Sum[C];
        if constexpr (C == 4) {
          V4 a = Splat(0.0f);
          for (int32_t k = HTable.Starts[size_t(j)]; k < kEnd; ++k)
            a += LoadV4(L + HOffset[size_t(k)]) * Splat(Points[k].Weight);
          StoreV4(Sum, a);
        } else {
          for (int c = 0; c < C; ++c) Sum[c] = 0.0f;
          for (int32_t k = HTable.Starts[size_t(j)]; k < kEnd; ++k) {
            const float* s = L + HOffset[size_t(k)];
            const float w = Points[k].Weight;
            for (int c = 0; c < C; ++c) Sum[c] += s[c] * w;
          }
        }
        F.Store(D + size_t(j) * F.Bpp, Sum);
      }
    }
  }
}

}  // namespace

void ResamplingInternal::StretchKernel(const TImageData& Src, int32_t SrcX, int32_t SrcY, int32_t SrcWidth,
                                       int32_t SrcHeight, TImageData& Dst, int32_t DstX, int32_t DstY, int32_t DstWidth,
                                       int32_t DstHeight, TSamplingFilter Kernel, bool ForceGeneric) {
  const TSamplingKernel& K = SamplingKernels[std::clamp<int32_t>(Kernel, 0, 9)];
  TMappingTable HTable, VTable;
  BuildContributions(HTable, DstX, DstX + DstWidth, SrcX, SrcX + SrcWidth, Src.Width, K.Function, K.Radius, false);
  BuildContributions(VTable, DstY, DstY + DstHeight, SrcY, SrcY + SrcHeight, Src.Height, K.Function, K.Radius, false);
  int32_t HLow, HHigh, VLow, VHigh;
  ContributionRange(HTable, HLow, HHigh);
  ContributionRange(VTable, VLow, VHigh);
  // Clamped tables never leave the source rectangle; refuse rather than
  // trust that when they would.
  if (HTable.ClusterCount() != DstWidth || VTable.ClusterCount() != DstHeight || HLow < 0 || HHigh >= Src.Width ||
      VLow < 0 || VHigh >= Src.Height || HHigh < HLow || VHigh < VLow)
    return;

  const TFormatDescriptor* Info = FindDescriptor(Dst.Format);
  if (!ForceGeneric) {
    switch (Dst.Format) {
      case ifA8R8G8B8:
        KernelLoop(Src, Dst, DstX, DstY, HTable, VTable, FormatBGRA8{});
        return;
      case ifR8G8B8:
        KernelLoop(Src, Dst, DstX, DstY, HTable, VTable, FormatBGR8{});
        return;
      case ifGray8:
        KernelLoop(Src, Dst, DstX, DstY, HTable, VTable, FormatGray8{});
        return;
      default:
        break;
    }
  }
  KernelLoop(Src, Dst, DstX, DstY, HTable, VTable,
             FormatGeneric{size_t(Info->BytesPerPixel), Info, Src.Palette, Dst.Palette});
}

// ---------------------------------------------------------------------------
// ResizeImage and StretchRect

namespace {

// Frees a temporary image on every way out.
struct TempImage {
  TImageData Image;
  TempImage() { InitImage(Image); }
  ~TempImage() { FreeImage(Image); }
  TempImage(const TempImage&) = delete;
  TempImage& operator=(const TempImage&) = delete;
};

// Converts a special destination back to its format if stretching fails
// half-way; the normal path converts back itself so that errors surface.
struct FormatRestorer {
  TImageData& Image;
  TImageFormat Format;
  bool Active = false;
  ~FormatRestorer() {
    if (!Active) return;
    try {
      ConvertToFormat(Image, Format);
    } catch (...) {
    }
  }
};

bool RectInside(int32_t X, int32_t Y, int32_t W, int32_t H, const TImageData& Image) {
  return X >= 0 && Y >= 0 && W > 0 && H > 0 && int64_t(X) + W <= Image.Width && int64_t(Y) + H <= Image.Height;
}

}  // namespace

bool StretchRect(const TImageData& Src, int32_t SrcX, int32_t SrcY, int32_t SrcWidth, int32_t SrcHeight,
                 TImageData& Dst, int32_t DstX, int32_t DstY, int32_t DstWidth, int32_t DstHeight, int32_t Filter) {
  if (!TestImage(Src) || !TestImage(Dst) || Filter < FilterNearest || Filter > FilterLanczos) return false;
  // Nothing to draw; also keeps the clipping away from a zero scale.
  if (SrcWidth <= 0 || SrcHeight <= 0 || DstWidth <= 0 || DstHeight <= 0) return true;
  try {
    ClipStretchRects(SrcX, SrcY, SrcWidth, SrcHeight, DstX, DstY, DstWidth, DstHeight, Src.Width, Src.Height,
                     Rect(0, 0, Dst.Width, Dst.Height));
    if (SrcWidth <= 0 || SrcHeight <= 0 || DstWidth <= 0 || DstHeight <= 0) return true;
    if (!RectInside(SrcX, SrcY, SrcWidth, SrcHeight, Src) || !RectInside(DstX, DstY, DstWidth, DstHeight, Dst))
      return true;
    if (SrcWidth == DstWidth && SrcHeight == DstHeight)
      return CopyRect(Src, SrcX, SrcY, SrcWidth, SrcHeight, Dst, DstX, DstY);

    FormatRestorer Restorer{Dst, Dst.Format};
    if (FindDescriptor(Dst.Format)->IsSpecial) {
      if (!ConvertToFormat(Dst, ifA8R8G8B8)) return false;
      Restorer.Active = true;
    }
    TempImage Converted;
    const TImageData* S = &Src;
    if (Src.Format != Dst.Format) {
      if (!CloneImage(Src, Converted.Image) || !ConvertToFormat(Converted.Image, Dst.Format)) return false;
      if (!RectInside(SrcX, SrcY, SrcWidth, SrcHeight, Converted.Image)) return false;
      S = &Converted.Image;
    }

    if (FindDescriptor(Dst.Format)->IsIndexed) Filter = FilterNearest;
    if (Filter == FilterNearest)
      ResamplingInternal::StretchNearest(*S, SrcX, SrcY, SrcWidth, SrcHeight, Dst, DstX, DstY, DstWidth, DstHeight);
    else
      ResamplingInternal::StretchKernel(*S, SrcX, SrcY, SrcWidth, SrcHeight, Dst, DstX, DstY, DstWidth, DstHeight,
                                        KernelForResizeFilter(Filter));

    if (Restorer.Active) {
      Restorer.Active = false;
      ConvertToFormat(Dst, Restorer.Format);
    }
    return true;
  } catch (...) {
    ReraiseImaging(FormatStr("Error while stretching rect from image %s to image %s.", DescribeImage(Src).c_str(),
                             DescribeImage(Dst).c_str()));
  }
}

bool ResizeImage(TImageData& Image, int32_t NewWidth, int32_t NewHeight, int32_t Filter) {
  if (!TestImage(Image) || Filter < FilterNearest || Filter > FilterLanczos) return false;
  if (Image.Width == NewWidth && Image.Height == NewHeight) return true;
  TempImage Work;
  try {
    if (!NewImage(NewWidth, NewHeight, Image.Format, Work.Image)) return false;
    if (!StretchRect(Image, 0, 0, Image.Width, Image.Height, Work.Image, 0, 0, Work.Image.Width, Work.Image.Height,
                     Filter))
      return false;
    const TFormatDescriptor* Info = FindDescriptor(Image.Format);
    if (Info->PaletteEntries > 0 && Image.Palette && Work.Image.Palette)
      std::memcpy(Work.Image.Palette, Image.Palette, size_t(Info->PaletteEntries) * sizeof(TPixel32));
    const uintptr_t UserData = Image.UserData;
    FreeImage(Image);
    Image = Work.Image;
    Image.UserData = UserData;
    InitImage(Work.Image);
    return true;
  } catch (...) {
    ReraiseImaging(FormatStr("Error while resizing image.  %s", DescribeImage(Image).c_str()));
  }
}
