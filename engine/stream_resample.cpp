#include "engine/stream_resample.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "engine/canvas.h"
#include "engine/conversion.h"
#include "engine/cores.h"
#include "engine/errors.h"

namespace {

using v4f = float __attribute__((vector_size(16)));
using v4i = int32_t __attribute__((vector_size(16)));

// As the canvas: the same operations in the same order on every clone.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define ORVALIS_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define ORVALIS_VECTOR_CLONES
#endif

// 16.16 steps of the canvas's fixed-point stretching.
int64_t FixedStep(int32_t SrcLen, int32_t DstLen) { return (int64_t(SrcLen) << 16) / DstLen; }

struct TBilinearTap {
  int32_t I0, I1;
  uint32_t Frac;
};

std::vector<TBilinearTap> BilinearTaps(int32_t SrcLen, int32_t DstLen) {
  const int64_t step = FixedStep(SrcLen, DstLen);
  std::vector<TBilinearTap> taps(static_cast<size_t>(DstLen));
  for (int32_t c = 0; c < DstLen; ++c) {
    const int64_t pos = (step >> 1) - 0x8000 + c * step;
    int32_t i = 0;
    uint32_t f = 0;
    if (pos >= 0) {
      i = int32_t(std::min<int64_t>(pos >> 16, SrcLen - 1));
      f = uint32_t(pos & 0xFFFF);
    }
    taps[size_t(c)] = TBilinearTap{i, i + 1 < SrcLen ? i + 1 : i, f};
  }
  return taps;
}

ORVALIS_VECTOR_CLONES void BytesToFloats(const uint8_t* __restrict In, float* __restrict Out, size_t Count) {
  for (size_t k = 0; k < Count; ++k) Out[k] = float(In[k]) / 255.0f;
}

// 24-bit pixels (blue first, or red first when Rgb) as four floats each,
// blue first, opaque.
void PixelsToFloatsPlain(const uint8_t* __restrict In, float* __restrict Out, size_t Pixels, bool Rgb) {
  const int b = Rgb ? 2 : 0, r = Rgb ? 0 : 2;
  for (size_t k = 0; k < Pixels; ++k, In += 3, Out += 4) {
    Out[0] = float(In[b]) / 255.0f;
    Out[1] = float(In[1]) / 255.0f;
    Out[2] = float(In[r]) / 255.0f;
    Out[3] = 1.0f;
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// Four pixels a step: one shuffle spreads them over 32-bit lanes with the
// alpha byte set, then two at a time to floats. The same exact division as
// above, so the same values.
__attribute__((target("avx2"))) void PixelsToFloatsAvx2(const uint8_t* __restrict In, float* __restrict Out,
                                                         size_t Pixels, bool Rgb) {
  const __m128i spread = Rgb ? _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1)
                             : _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m128i opaque = _mm_set1_epi32(int32_t(0xFF000000u));
  const __m256 scale = _mm256_set1_ps(255.0f);
  size_t k = 0;
  // Each step loads 16 bytes and uses 12: the last few pixels go below.
  for (; k + 6 <= Pixels; k += 4, In += 12, Out += 16) {
    __m128i v;
    std::memcpy(&v, In, sizeof(v));
    v = _mm_or_si128(_mm_shuffle_epi8(v, spread), opaque);
    const __m256 lo = _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(v)), scale);
    const __m256 hi = _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(v, 8))), scale);
    _mm256_storeu_ps(Out, lo);
    _mm256_storeu_ps(Out + 8, hi);
  }
  PixelsToFloatsPlain(In, Out, Pixels - k, Rgb);
}
#endif

void PixelsToFloats(const uint8_t* __restrict In, float* __restrict Out, size_t Pixels, bool Rgb) {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return PixelsToFloatsAvx2(In, Out, Pixels, Rgb);
#endif
  PixelsToFloatsPlain(In, Out, Pixels, Rgb);
}

// Acc (+)= Row * W over Count floats.
ORVALIS_VECTOR_CLONES void AddScaled(float* __restrict Acc, const float* __restrict Row, float W, size_t Count,
                                     bool First) {
  if (First)
    for (size_t k = 0; k < Count; ++k) Acc[k] = 0.0f + Row[k] * W;
  else
    for (size_t k = 0; k < Count; ++k) Acc[k] += Row[k] * W;
}

using v8f = float __attribute__((vector_size(32)));

// One cluster of horizontal contributions: Count taps from First, their
// weights each repeated over a pixel's four channels (Weights, 4 a tap);
// a cluster whose taps are not one run of pixels (at a clamped edge) goes
// tap by tap (Run false).
struct THorizontalCluster {
  int32_t First, Count;
  size_t Weights;
  bool Run;
};

// Each target column's sum of one source row of floats (Line, from the
// table's lowest position). Two taps at a time on wide vector units; the
// sums differ from the tap-by-tap ones only in float rounding.
ORVALIS_VECTOR_CLONES void SumAcross(const float* __restrict Line, const THorizontalCluster* Clusters, int32_t Cols,
                                     const float* __restrict Weights, const TPointRec* Points,
                                     const int32_t* Starts, int32_t Lo, float* __restrict Out) {
  for (int32_t j = 0; j < Cols; ++j) {
    const THorizontalCluster& c = Clusters[j];
    v4f sum = {0, 0, 0, 0};
    if (c.Run) {
      const float* px = Line + size_t(c.First - Lo) * 4;
      const float* w = Weights + c.Weights;
      v8f acc = {0, 0, 0, 0, 0, 0, 0, 0};
      int32_t k = 0;
      for (; k + 2 <= c.Count; k += 2) {
        v8f a, b;
        std::memcpy(&a, px + size_t(k) * 4, sizeof(a));
        std::memcpy(&b, w + size_t(k) * 4, sizeof(b));
        acc += a * b;
      }
      sum = v4f{acc[0], acc[1], acc[2], acc[3]} + v4f{acc[4], acc[5], acc[6], acc[7]};
      if (k < c.Count) {
        v4f a, b;
        std::memcpy(&a, px + size_t(k) * 4, sizeof(a));
        std::memcpy(&b, w + size_t(k) * 4, sizeof(b));
        sum += a * b;
      }
    } else {
      for (int32_t q = Starts[j]; q < Starts[j + 1]; ++q) {
        v4f a;
        std::memcpy(&a, Line + size_t(Points[q].Pos - Lo) * 4, sizeof(a));
        sum += a * Points[q].Weight;
      }
    }
    std::memcpy(Out + size_t(j) * 4, &sum, sizeof(sum));
  }
}

// SumAcross of four rows at once: each row's sums in the same order as
// there (the same values), the four running sums independent of each other,
// so the adds of one wait for none of the others, and each weight is loaded
// once for the four.
ORVALIS_VECTOR_CLONES void SumAcross4(const float* const* Lines, const THorizontalCluster* Clusters, int32_t Cols,
                                      const float* __restrict Weights, const TPointRec* Points,
                                      const int32_t* Starts, int32_t Lo, float* const* Outs) {
  const float* __restrict l0 = Lines[0];
  const float* __restrict l1 = Lines[1];
  const float* __restrict l2 = Lines[2];
  const float* __restrict l3 = Lines[3];
  for (int32_t j = 0; j < Cols; ++j) {
    const THorizontalCluster& c = Clusters[j];
    v4f s0 = {0, 0, 0, 0}, s1 = s0, s2 = s0, s3 = s0;
    if (c.Run) {
      const size_t at = size_t(c.First - Lo) * 4;
      const float* w = Weights + c.Weights;
      v8f a0 = {0, 0, 0, 0, 0, 0, 0, 0}, a1 = a0, a2 = a0, a3 = a0;
      int32_t k = 0;
      for (; k + 2 <= c.Count; k += 2) {
        const size_t o = at + size_t(k) * 4;
        v8f b, x0, x1, x2, x3;
        std::memcpy(&b, w + size_t(k) * 4, sizeof(b));
        std::memcpy(&x0, l0 + o, sizeof(x0));
        std::memcpy(&x1, l1 + o, sizeof(x1));
        std::memcpy(&x2, l2 + o, sizeof(x2));
        std::memcpy(&x3, l3 + o, sizeof(x3));
        a0 += x0 * b;
        a1 += x1 * b;
        a2 += x2 * b;
        a3 += x3 * b;
      }
      s0 = v4f{a0[0], a0[1], a0[2], a0[3]} + v4f{a0[4], a0[5], a0[6], a0[7]};
      s1 = v4f{a1[0], a1[1], a1[2], a1[3]} + v4f{a1[4], a1[5], a1[6], a1[7]};
      s2 = v4f{a2[0], a2[1], a2[2], a2[3]} + v4f{a2[4], a2[5], a2[6], a2[7]};
      s3 = v4f{a3[0], a3[1], a3[2], a3[3]} + v4f{a3[4], a3[5], a3[6], a3[7]};
      if (k < c.Count) {
        const size_t o = at + size_t(k) * 4;
        v4f b, x0, x1, x2, x3;
        std::memcpy(&b, w + size_t(k) * 4, sizeof(b));
        std::memcpy(&x0, l0 + o, sizeof(x0));
        std::memcpy(&x1, l1 + o, sizeof(x1));
        std::memcpy(&x2, l2 + o, sizeof(x2));
        std::memcpy(&x3, l3 + o, sizeof(x3));
        s0 += x0 * b;
        s1 += x1 * b;
        s2 += x2 * b;
        s3 += x3 * b;
      }
    } else {
      for (int32_t q = Starts[j]; q < Starts[j + 1]; ++q) {
        const size_t o = size_t(Points[q].Pos - Lo) * 4;
        const float wt = Points[q].Weight;
        v4f x0, x1, x2, x3;
        std::memcpy(&x0, l0 + o, sizeof(x0));
        std::memcpy(&x1, l1 + o, sizeof(x1));
        std::memcpy(&x2, l2 + o, sizeof(x2));
        std::memcpy(&x3, l3 + o, sizeof(x3));
        s0 += x0 * wt;
        s1 += x1 * wt;
        s2 += x2 * wt;
        s3 += x3 * wt;
      }
    }
    std::memcpy(Outs[0] + size_t(j) * 4, &s0, sizeof(s0));
    std::memcpy(Outs[1] + size_t(j) * 4, &s1, sizeof(s1));
    std::memcpy(Outs[2] + size_t(j) * 4, &s2, sizeof(s2));
    std::memcpy(Outs[3] + size_t(j) * 4, &s3, sizeof(s3));
  }
}

inline uint32_t FloatToPixel(v4f C) {
  v4f v = C * 255.0f;
  const v4f zero = {0, 0, 0, 0}, top = {255, 255, 255, 255};
  v = v > 0.0f ? v : zero;
  v = v >= 255.0f ? top : v;
  const v4i b = __builtin_convertvector(v + 0.5f, v4i);
  return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}


// A few helper threads that share out the items of one call of Run with the
// calling thread; Count() counts the caller too.
class TWorkers {
 public:
  ~TWorkers() {
    {
      std::lock_guard<std::mutex> lock(FLock);
      FStop = true;
    }
    FWake.notify_all();
    for (std::thread& t : FThreads) t.join();
  }
  void Start(int32_t Count) {
    for (int32_t w = 1; w < Count; ++w) FThreads.emplace_back([this, w] { Loop(w); });
  }
  int32_t Count() const { return int32_t(FThreads.size()) + 1; }
  void Run(int32_t Items, const std::function<void(int32_t Item, int32_t Worker)>& Fn) {
    if (Items <= 0) return;
    if (FThreads.empty() || Items == 1) {
      for (int32_t i = 0; i < Items; ++i) Fn(i, 0);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(FLock);
      FFn = &Fn;
      FItems = Items;
      FNext = 0;
      FBusy = int32_t(FThreads.size());
      ++FGeneration;
    }
    FWake.notify_all();
    Work(0);
    std::unique_lock<std::mutex> lock(FLock);
    FDone.wait(lock, [this] { return FBusy == 0; });
    FFn = nullptr;
  }

 private:
  void Work(int32_t Worker) {
    for (int32_t i; (i = FNext.fetch_add(1)) < FItems;) (*FFn)(i, Worker);
  }
  void Loop(int32_t Worker) {
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(FLock);
        FWake.wait(lock, [&] { return FStop || FGeneration != seen; });
        if (FStop) return;
        seen = FGeneration;
      }
      Work(Worker);
      std::lock_guard<std::mutex> lock(FLock);
      if (--FBusy == 0) FDone.notify_all();
    }
  }
  std::vector<std::thread> FThreads;
  std::mutex FLock;
  std::condition_variable FWake, FDone;
  const std::function<void(int32_t, int32_t)>* FFn = nullptr;
  int32_t FItems = 0, FBusy = 0;
  std::atomic<int32_t> FNext{0};
  uint64_t FGeneration = 0;
  bool FStop = false;
};

// One thread that runs posted jobs one after the other, while the poster
// goes on (decoding the next rows).
class TBackground {
 public:
  TBackground() : FThread([this] { Loop(); }) {}
  ~TBackground() {
    Wait();
    {
      std::lock_guard<std::mutex> lock(FLock);
      FStop = true;
    }
    FChanged.notify_all();
    FThread.join();
  }
  // Waits for the job before, then hands this one over.
  void Post(std::function<void()> Job) {
    std::unique_lock<std::mutex> lock(FLock);
    FChanged.wait(lock, [this] { return !FJob; });
    FJob = std::move(Job);
    FChanged.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(FLock);
    FChanged.wait(lock, [this] { return !FJob; });
  }

 private:
  void Loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(FLock);
        FChanged.wait(lock, [this] { return FStop || FJob; });
        if (!FJob) return;
        job = FJob;
      }
      job();
      std::lock_guard<std::mutex> lock(FLock);
      FJob = nullptr;
      FChanged.notify_all();
    }
  }
  std::mutex FLock;
  std::condition_variable FChanged;
  std::function<void()> FJob;
  bool FStop = false;
  std::thread FThread;
};

}  // namespace

// How a kept row's bytes are laid out.
enum : char { RowArgb, RowBgr, RowRgb };

// Source rows waiting for their pass across.
struct TStreamResampler::TBand {
  std::vector<uint8_t> Bytes;
  std::vector<int32_t> Rows;
  std::vector<char> Layout;  // one of the row layouts below, per row
  int32_t Count = 0;
};

struct TStreamResampler::TState {
  // Kernel filters.
  TMappingTable H, V;
  int32_t Lo = 0, Hi = -1, Rows = 0, Cols = 0;
  std::vector<int32_t> RowMin, RowMax;  // source rows of each target row's cluster
  int32_t Ring = 1;
  std::vector<float> RingRows;  // Ring x Cols x 4 horizontally resampled rows
  std::vector<int32_t> Tags;
  std::vector<float> Lines;     // four source rows as floats, per worker
  std::vector<float> Acc;       // one target row being summed, per worker
  // Two bands: one filled while the other is resampled in the background.
  TBand Bands[2];
  int32_t Filling = 0, BandSize = 1;
  TWorkers Pool;
  std::unique_ptr<TBackground> Background;  // last: done with its job first
  std::vector<THorizontalCluster> Across;
  std::vector<float> AcrossWeights;
  int32_t NextOut = 0;
  // Nearest and bilinear.
  std::vector<int32_t> NearestCols;
  std::vector<TBilinearTap> XTaps, YTaps;
  std::vector<uint32_t> Prev, Cur, Sampled;
  // Rows of formats that are converted first.
  std::vector<uint32_t> Argb;
};

TStreamResampler::TStreamResampler(int32_t SrcWidth, int32_t SrcHeight, TImageData& Dst, int32_t Filter)
    : FSrcW(SrcWidth), FSrcH(SrcHeight), FDst(Dst), FFilter(Filter), FState(std::make_unique<TState>()) {
  if (SrcWidth <= 0 || SrcHeight <= 0 || Dst.Format != ifA8R8G8B8 || Dst.Width <= 0 || Dst.Height <= 0 || !Dst.Bits)
    throw EImagingError("The picture cannot be resampled.");
  TState& s = *FState;
  s.Argb.resize(size_t(SrcWidth));
  if (Filter == FilterNearest) {
    const int64_t xstep = FixedStep(SrcWidth, Dst.Width);
    s.NearestCols.resize(size_t(Dst.Width));
    for (int32_t c = 0; c < Dst.Width; ++c) s.NearestCols[size_t(c)] = int32_t((c * xstep) >> 16);
    return;
  }
  if (Filter == FilterBilinear) {
    s.XTaps = BilinearTaps(SrcWidth, Dst.Width);
    s.YTaps = BilinearTaps(SrcHeight, Dst.Height);
    s.Prev.resize(size_t(SrcWidth));
    s.Cur.resize(size_t(SrcWidth));
    s.Sampled.resize(size_t(Dst.Width));
    return;
  }
  if (Filter != FilterBicubic && Filter != FilterLanczos) throw EImagingError("Unknown resampling filter.");
  const TSamplingKernel& kernel = SamplingKernels[KernelForResizeFilter(Filter)];
  BuildContributions(s.H, 0, Dst.Width, 0, SrcWidth, SrcWidth, kernel.Function, kernel.Radius, false);
  BuildContributions(s.V, 0, Dst.Height, 0, SrcHeight, SrcHeight, kernel.Function, kernel.Radius, false);
  for (TPointRec& p : s.H.Points) p.Pos = std::clamp(p.Pos, 0, SrcWidth - 1);
  for (TPointRec& p : s.V.Points) p.Pos = std::clamp(p.Pos, 0, SrcHeight - 1);
  s.Rows = std::min(s.V.ClusterCount(), Dst.Height);
  s.Cols = std::min(s.H.ClusterCount(), Dst.Width);
  ContributionRange(s.H, s.Lo, s.Hi);
  if (s.Rows <= 0 || s.Cols <= 0 || s.Hi < s.Lo) {
    s.Rows = 0;
    return;
  }
  s.RowMin.resize(size_t(s.Rows));
  s.RowMax.resize(size_t(s.Rows));
  for (int32_t i = 0; i < s.Rows; ++i) {
    int32_t lo = INT32_MAX, hi = -1;
    for (const TPointRec* p = s.V.ClusterBegin(i); p != s.V.ClusterEnd(i); ++p) {
      lo = std::min(lo, p->Pos);
      hi = std::max(hi, p->Pos);
    }
    if (hi < 0) lo = hi = i ? s.RowMax[size_t(i - 1)] : 0;  // an empty cluster adds nothing
    // Later clusters never reach back further than earlier ones; kept so,
    // the window below always holds what a cluster needs.
    if (i) lo = std::max(lo, s.RowMin[size_t(i - 1)]), hi = std::max(hi, s.RowMax[size_t(i - 1)]);
    s.RowMin[size_t(i)] = lo;
    s.RowMax[size_t(i)] = hi;
    s.Ring = std::max(s.Ring, hi - lo + 1);
  }
  s.Across.resize(size_t(s.Cols));
  for (int32_t j = 0; j < s.Cols; ++j) {
    THorizontalCluster& c = s.Across[size_t(j)];
    const TPointRec* b = s.H.ClusterBegin(j);
    c.Count = s.H.ClusterSize(j);
    c.First = c.Count ? b->Pos : s.Lo;
    c.Weights = s.AcrossWeights.size();
    c.Run = true;
    for (int32_t k = 0; k < c.Count; ++k) {
      c.Run = c.Run && b[k].Pos == c.First + k;
      for (int r = 0; r < 4; ++r) s.AcrossWeights.push_back(b[k].Weight);
    }
  }
  // Big pictures take the helper threads, a band of rows at a time.
  const size_t span = size_t(s.Hi - s.Lo + 1);
  const int64_t work = int64_t(s.H.Points.size()) + int64_t(span);
  const int32_t threads = work >= 4096 ? std::min(UsableCores(), 4) : 1;
  if (threads > 1) s.Background = std::make_unique<TBackground>();
  s.Pool.Start(threads);
  s.BandSize = threads > 1 ? 16 * threads : 1;
  s.Ring += 2 * s.BandSize;
  for (TBand& band : s.Bands) {
    band.Bytes.resize(size_t(s.BandSize) * span * 4);
    band.Rows.resize(size_t(s.BandSize));
    band.Layout.resize(size_t(s.BandSize));
  }
  s.RingRows.assign(size_t(s.Ring) * size_t(s.Cols) * 4, 0.0f);
  s.Tags.assign(size_t(s.Ring), -1);
  s.Lines.resize(size_t(s.Pool.Count()) * 4 * span * 4);
  s.Acc.resize(size_t(s.Pool.Count()) * size_t(s.Cols) * 4);
}

TStreamResampler::~TStreamResampler() = default;

void TStreamResampler::PushRow(const uint8_t* Row, TImageFormat Format, const TPixel32* Palette) {
  if (FNextRow >= FSrcH) return;
  TState& s = *FState;
  const bool kernel = FFilter == FilterBicubic || FFilter == FilterLanczos;
  if (Format == ifR8G8B8 && kernel) return PushKernel(Row, RowBgr);
  const uint32_t* argb = reinterpret_cast<const uint32_t*>(s.Argb.data());
  if (Format == ifA8R8G8B8) {
    std::memcpy(s.Argb.data(), Row, size_t(FSrcW) * 4);
  } else if (Format == ifGray8 || Format == ifR8G8B8) {
    // The engine's own conversion of these two, without a picture around it.
    uint32_t* d = s.Argb.data();
    if (Format == ifGray8)
      for (int32_t x = 0; x < FSrcW; ++x) d[x] = 0xFF000000u | uint32_t(Row[x]) * 0x010101u;
    else
      for (int32_t x = 0; x < FSrcW; ++x, Row += 3)
        d[x] = 0xFF000000u | uint32_t(Row[0]) | uint32_t(Row[1]) << 8 | uint32_t(Row[2]) << 16;
  } else {
    const TFormatDescriptor* d = FindDescriptor(Format);
    if (!d) throw EImagingError("The picture cannot be resampled.");
    TImageData row{};
    InitImage(row);
    if (!NewImage(FSrcW, 1, Format, row)) throw EImagingError("The picture cannot be resampled.");
    std::memcpy(row.Bits, Row, size_t(row.Size));
    if (row.Palette && Palette) std::memcpy(row.Palette, Palette, size_t(d->PaletteEntries) * sizeof(TPixel32));
    const bool ok = ConvertToFormat(row, ifA8R8G8B8);
    if (ok) std::memcpy(s.Argb.data(), row.Bits, size_t(FSrcW) * 4);
    FreeImage(row);
    if (!ok) throw EImagingError("The picture cannot be resampled.");
  }
  const TFormatDescriptor* d = FindDescriptor(Format);
  if (!FTransparent && d && (d->HasAlphaChannel || d->IsIndexed || d->IsSpecial))
    for (int32_t x = 0; x < FSrcW && !FTransparent; ++x) FTransparent = (argb[x] >> 24) != 255;
  if (kernel) return PushKernel(reinterpret_cast<const uint8_t*>(argb), RowArgb);
  PushArgb(argb);
}

void TStreamResampler::PushRgbRow(const uint8_t* Row) {
  if (FNextRow >= FSrcH) return;
  if (FFilter == FilterBicubic || FFilter == FilterLanczos) return PushKernel(Row, RowRgb);
  uint32_t* d = FState->Argb.data();
  for (int32_t x = 0; x < FSrcW; ++x, Row += 3)
    d[x] = 0xFF000000u | uint32_t(Row[2]) | uint32_t(Row[1]) << 8 | uint32_t(Row[0]) << 16;
  PushArgb(d);
}

void TStreamResampler::PushArgb(const uint32_t* Row) {
  TState& s = *FState;
  const int32_t y = FNextRow++;
  const int32_t dw = FDst.Width, dh = FDst.Height;
  auto out = [&](int32_t R) { return reinterpret_cast<uint32_t*>(FDst.Bits + int64_t(R) * dw * 4); };
  if (FFilter == FilterNearest) {
    const int64_t ystep = FixedStep(FSrcH, dh);
    // Target rows whose source row is this one.
    for (int32_t r = s.NextOut; r < dh; ++r) {
      const int32_t from = int32_t((int64_t(r) * ystep) >> 16);
      if (from > y) break;
      s.NextOut = r + 1;
      if (from < y) continue;
      uint32_t* d = out(r);
      for (int32_t c = 0; c < dw; ++c) d[c] = AlphaOver(TPixel32{Row[s.NearestCols[size_t(c)]]}, TPixel32{d[c]}).Color;
    }
    return;
  }
  std::swap(s.Prev, s.Cur);
  std::memcpy(s.Cur.data(), Row, size_t(FSrcW) * 4);
  for (; s.NextOut < dh; ++s.NextOut) {
    const TBilinearTap& ty = s.YTaps[size_t(s.NextOut)];
    if (ty.I1 > y) break;
    const uint32_t* row0 = ty.I0 == y ? s.Cur.data() : s.Prev.data();
    const uint32_t* row1 = ty.I1 == y ? s.Cur.data() : s.Prev.data();
    const uint32_t fy = ty.Frac, gy = 0x10000 - fy;
    for (int32_t c = 0; c < dw; ++c) {
      const TBilinearTap& tx = s.XTaps[size_t(c)];
      const uint32_t fx = tx.Frac;
      const uint32_t w01 = (gy * fx) >> 16, w00 = gy - w01;
      const uint32_t w11 = (fy * fx) >> 16, w10 = fy - w11;
      const uint32_t c00 = row0[tx.I0], c01 = row0[tx.I1], c10 = row1[tx.I0], c11 = row1[tx.I1];
      uint32_t v32 = 0;
      for (int shift = 0; shift < 32; shift += 8) {
        const uint32_t v = ((c00 >> shift) & 0xFF) * w00 + ((c01 >> shift) & 0xFF) * w01 +
                           ((c10 >> shift) & 0xFF) * w10 + ((c11 >> shift) & 0xFF) * w11 + 0x8000;
        v32 |= (v >> 16) << shift;
      }
      s.Sampled[size_t(c)] = v32;
    }
    uint32_t* d = out(s.NextOut);
    for (int32_t c = 0; c < dw; ++c) d[c] = AlphaOver(TPixel32{s.Sampled[size_t(c)]}, TPixel32{d[c]}).Color;
  }
}

void TStreamResampler::PushKernel(const uint8_t* Row, char Layout) {
  TState& s = *FState;
  const int32_t y = FNextRow++;
  if (s.Rows == 0 || s.NextOut >= s.Rows) {
    // Nothing more to emit; the target is complete once the last job is.
    if (y + 1 >= FSrcH && s.Background) s.Background->Wait();
    return;
  }
  TBand& band = s.Bands[s.Filling];
  if (y >= s.RowMin[size_t(s.NextOut)]) {
    // Kept for the next pass across, a band of rows at a time.
    const size_t bytes = size_t(s.Hi - s.Lo + 1) * 4;
    uint8_t* slot = band.Bytes.data() + size_t(band.Count) * bytes;
    if (Layout != RowArgb)
      std::memcpy(slot, Row + size_t(s.Lo) * 3, bytes / 4 * 3);
    else
      std::memcpy(slot, Row + size_t(s.Lo) * 4, bytes);
    band.Rows[size_t(band.Count)] = y;
    band.Layout[size_t(band.Count)] = Layout;
    ++band.Count;
  }
  if (band.Count == s.BandSize || y + 1 >= FSrcH) Flush();
}

// The band's rows across (each target column's sum), then every target row
// whose cluster is complete; both spread over the helper threads.
void TStreamResampler::Flush() {
  TState& s = *FState;
  TBand& band = s.Bands[s.Filling];
  // Which target rows this band completes is settled here, before the work
  // may go to the background: the next rows come in meanwhile.
  const int32_t last = band.Count ? band.Rows[size_t(band.Count - 1)] : FNextRow - 1;
  const int32_t first = s.NextOut;
  while (s.NextOut < s.Rows && s.RowMax[size_t(s.NextOut)] <= last) ++s.NextOut;
  const int32_t end = s.NextOut;
  auto job = [this, &band, first, end] { Resample(band, first, end); };
  if (s.Background) {
    s.Background->Post(job);
    if (FNextRow >= FSrcH) s.Background->Wait();  // the last rows: the target is complete on return
  } else {
    job();
  }
  s.Filling ^= 1;
  s.Bands[s.Filling].Count = 0;  // its job is done: Post waited for it
}

void TStreamResampler::Resample(TBand& Band, int32_t First, int32_t End) {
  TState& s = *FState;
  const size_t span = size_t(s.Hi - s.Lo + 1), bytes = span * 4, across = size_t(s.Cols) * 4;
  // Four rows an item; a band's last few one by one.
  const int32_t groups = Band.Count / 4, items = groups + Band.Count % 4;
  s.Pool.Run(items, [&](int32_t Item, int32_t Worker) {
    const int32_t first = Item < groups ? Item * 4 : groups * 4 + (Item - groups), count = Item < groups ? 4 : 1;
    const float* lines[4];
    float* outs[4];
    for (int32_t r = 0; r < count; ++r) {
      const int32_t K = first + r;
      float* line = s.Lines.data() + (size_t(Worker) * 4 + size_t(r)) * span * 4;
      const uint8_t* row = Band.Bytes.data() + size_t(K) * bytes;
      const char layout = Band.Layout[size_t(K)];
      if (layout != RowArgb)
        PixelsToFloats(row, line, span, layout == RowRgb);
      else
        BytesToFloats(row, line, span * 4);
      const int32_t y = Band.Rows[size_t(K)];
      const size_t slot = size_t(y) % size_t(s.Ring);
      lines[r] = line;
      outs[r] = s.RingRows.data() + slot * across;
    }
    if (count == 4)
      SumAcross4(lines, s.Across.data(), s.Cols, s.AcrossWeights.data(), s.H.Points.data(), s.H.Starts.data(), s.Lo,
                 outs);
    else
      SumAcross(lines[0], s.Across.data(), s.Cols, s.AcrossWeights.data(), s.H.Points.data(), s.H.Starts.data(),
                s.Lo, outs[0]);
    for (int32_t r = 0; r < count; ++r) s.Tags[size_t(Band.Rows[size_t(first + r)]) % size_t(s.Ring)] = Band.Rows[size_t(first + r)];
  });
  s.Pool.Run(End - First, [&](int32_t K, int32_t Worker) {
    const int32_t i = First + K;
    float* acc = s.Acc.data() + size_t(Worker) * across;
    bool none = true;
    for (const TPointRec* p = s.V.ClusterBegin(i); p != s.V.ClusterEnd(i); ++p) {
      const size_t from = size_t(p->Pos) % size_t(s.Ring);
      if (s.Tags[from] != p->Pos) continue;  // cannot happen with monotone clusters; skipped, not misread
      AddScaled(acc, s.RingRows.data() + from * across, p->Weight, across, none);
      none = false;
    }
    if (none) return;  // an empty cluster leaves the target as it is
    // Each target row is written once, over the cleared target: the blend
    // onto a transparent pixel keeps the sum where it has any alpha (the
    // factor is then exactly 1) and leaves the pixel clear where it has none.
    uint32_t* d = reinterpret_cast<uint32_t*>(FDst.Bits + int64_t(i) * FDst.Width * 4);
    for (int32_t j = 0; j < s.Cols; ++j) {
      v4f sum;
      std::memcpy(&sum, acc + size_t(j) * 4, sizeof(sum));
      d[j] = sum[3] != 0.0f ? FloatToPixel(sum) : 0u;
    }
  });
}

void TStreamResampler::Finish(TImageFormat Format, const TPixel32* Palette) {
  if (FNextRow >= FSrcH) return;
  const TFormatDescriptor* d = FindDescriptor(Format);
  if (!d) throw EImagingError("The picture cannot be resampled.");
  TImageData row{};
  InitImage(row);
  if (!NewImage(FSrcW, 1, Format, row)) throw EImagingError("The picture cannot be resampled.");
  std::vector<uint8_t> zero(size_t(row.Size), 0);
  FreeImage(row);
  while (FNextRow < FSrcH) PushRow(zero.data(), Format, Palette);
}

namespace {
TStreamResizeHint& Hint() {
  static TStreamResizeHint hint;
  return hint;
}
}  // namespace

void SetStreamResizeHint(TStreamResizeHint H) { Hint() = std::move(H); }
bool StreamResizeHintSet() { return bool(Hint()); }

bool AskStreamResize(int32_t Width, int32_t Height, TStreamTarget& Target) {
  if (!Hint() || Width <= 0 || Height <= 0) return false;
  TStreamTarget t;
  if (!Hint()(Width, Height, t) || t.Width <= 0 || t.Height <= 0) return false;
  Target = t;
  return true;
}

bool FinishStreamedPicture(TImageData& Image, const TStreamResampler& Resampler, TImageFormat SourceFormat) {
  if (Resampler.SawTransparency()) return true;
  const TFormatDescriptor* d = FindDescriptor(SourceFormat);
  const bool gray = d && d->HasGrayChannel && !d->IsIndexed && d->BytesPerPixel <= 2;
  return ConvertToFormat(Image, gray ? ifGray8 : ifR8G8B8);
}
