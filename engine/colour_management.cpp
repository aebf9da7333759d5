/*
 * Brings pictures from the colours their metadata names into a target profile through lcms, and
 * words those colours for display. ManageImage picks a source profile, the embedded one or one
 * built from cICP, gamma or chromaticity values, checks it against the pixel layout and rewrites
 * the palette or the pixels. Suitable 8-bit RGB pairs run through integer tables, other pictures
 * through an lcms transform, with the rows split over threads. Transforms and tables sit in
 * mutex-guarded maps keyed by profile hashes, so later pictures skip the set-up. TCmykToSrgb uses
 * the same transforms, and its Open has to succeed before Convert does anything.
 */
#include "engine/colour_management.h"

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/conversion.h"

// Declared ahead of the unnamed namespace because ProfileForDescription calls it from inside,
// while the definition further down has external linkage.
std::string FormatCicpWarning(const TColourDescription& D);

namespace {

// ---------------------------------------------------------------------------
// Profiles

struct TProfileCloser {
  // An lcms handle is a plain void pointer, which unique_ptr cannot delete by itself, so the
  // closer supplies the call.
  void operator()(void* P) const {
    if (P) cmsCloseProfile(P);
  }
};
using TProfile = std::unique_ptr<void, TProfileCloser>;

// lcms reports broken profiles through a global handler: kept quiet here,
// the callers say in their own words that a profile was ignored.
void QuietErrors(cmsContext, cmsUInt32Number, const char*) {}

// The handler is global to lcms, so call_once keeps threads that open their first profiles
// together from setting it at the same time.
void InstallErrorHandler() {
  static std::once_flag once;
  std::call_once(once, [] { cmsSetLogErrorHandler(QuietErrors); });
}

// Gives null for data below 132 bytes or above 256 MiB without asking lcms, and also when lcms
// rejects the data. The upper bound also keeps the size within lcms's 32-bit parameter.
TProfile OpenProfile(const std::string& Icc) {
  InstallErrorHandler();
  if (Icc.size() < 132 || Icc.size() > (1u << 28)) return nullptr;
  return TProfile(cmsOpenProfileFromMem(Icc.data(), cmsUInt32Number(Icc.size())));
}

// lcms is asked twice: with a null buffer it reports the size, then it fills a string of that
// size. A null profile gives an empty string, so callers can pass on the result of a failed
// creation unchecked.
std::string SaveProfile(cmsHPROFILE Profile) {
  cmsUInt32Number size = 0;
  if (!Profile || !cmsSaveProfileToMem(Profile, nullptr, &size) || size == 0) return {};
  std::string out(size, '\0');
  if (!cmsSaveProfileToMem(Profile, out.data(), &size)) return {};
  out.resize(size);
  return out;
}

// Parametric type 4 is (a*x + b)^g from x = d upwards and c*x below, with the parameters in the
// order g, a, b, c, d. An encoded 0.5 becomes (0.555 / 1.055)^2.4, about 0.214, and 0.04 becomes
// 0.04 / 12.92, about 0.0031. The caller frees the curve.
cmsToneCurve* SrgbCurve() {
  const cmsFloat64Number p[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
  return cmsBuildParametricToneCurve(nullptr, 4, p);
}

// The transfer functions of ITU-T H.273 that a tone curve can hold; null for
// PQ and HLG, which need more than a display-referred curve.
cmsToneCurve* CicpCurve(uint8_t Transfer) {
  // Code 2, unspecified, ends in the null default as well; ProfileForDescription tells it apart
  // from unsupported codes. The caller owns a returned curve.
  switch (Transfer) {
    case 1:
    case 6:
    case 14:
    case 15: {
      // BT.709's camera curve, inverted: the picture is display-referred.
      const cmsFloat64Number p[5] = {1.0 / 0.45, 1.0 / 1.099, 0.099 / 1.099, 1.0 / 4.5, 0.081};
      return cmsBuildParametricToneCurve(nullptr, 4, p);
    }
    case 4:
      return cmsBuildGamma(nullptr, 2.2);
    case 5:
      return cmsBuildGamma(nullptr, 2.8);
    case 8:
      return cmsBuildGamma(nullptr, 1.0);
    case 13:
      return SrgbCurve();
    default:
      return nullptr;
  }
}

// Writes White and P for a known code only. On false both keep what the caller put there, which
// ProfileForDescription relies on for its default primaries.
bool CicpPrimaries(uint8_t Code, cmsCIExyY& White, cmsCIExyYTRIPLE& P) {
  auto set = [&](double wx, double wy, double rx, double ry, double gx, double gy, double bx, double by) {
    White = {wx, wy, 1.0};
    P.Red = {rx, ry, 1.0};
    P.Green = {gx, gy, 1.0};
    P.Blue = {bx, by, 1.0};
    return true;
  };
  switch (Code) {
    case 1:
      return set(0.3127, 0.3290, 0.64, 0.33, 0.30, 0.60, 0.15, 0.06);
    case 4:
      return set(0.310, 0.316, 0.67, 0.33, 0.21, 0.71, 0.14, 0.08);
    case 5:
      return set(0.3127, 0.3290, 0.64, 0.33, 0.29, 0.60, 0.15, 0.06);
    case 6:
    case 7:
      return set(0.3127, 0.3290, 0.630, 0.340, 0.310, 0.595, 0.155, 0.070);
    case 9:
      return set(0.3127, 0.3290, 0.708, 0.292, 0.170, 0.797, 0.131, 0.046);
    case 11:
      return set(0.314, 0.351, 0.680, 0.320, 0.265, 0.690, 0.150, 0.060);
    case 12:
      return set(0.3127, 0.3290, 0.680, 0.320, 0.265, 0.690, 0.150, 0.060);
    default:
      return false;
  }
}

// A profile for a description without one; empty when it says sRGB or
// nothing usable. Gray pictures get a gray profile with the same curve.
std::string ProfileForDescription(const TColourDescription& D, bool Gray, std::string& Warning) {
  // These defaults, the sRGB primaries with a D65 white, stay in force when the description gives
  // a gamma but no chromaticities, or leaves the cICP primaries unspecified.
  cmsCIExyY white = {0.3127, 0.3290, 1.0};
  cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* curve = nullptr;
  // The order sets the precedence: cICP code points win over the sRGB flag, and that wins over
  // gamma and chromaticities. A description with cICP never falls back to the simpler values, even
  // if its codes are unsupported.
  if (D.HasCicp) {
    if (D.Primaries == 1 && D.Transfer == 13) return {};
    // The call comes first because it also fills white and primaries. Code 2 makes it return false
    // yet is accepted, so the picture goes on with the defaults above.
    if (!CicpPrimaries(D.Primaries, white, primaries) && D.Primaries != 2) {
      Warning = FormatCicpWarning(D);
      return {};
    }
    curve = CicpCurve(D.Transfer);
    if (!curve) {
      // An unspecified transfer gives no profile and no warning; PQ or HLG gives no profile but a
      // warning.
      if (D.Transfer != 2) Warning = FormatCicpWarning(D);
      return {};
    }
  } else if (D.IsSrgb) {
    return {};
  } else if (D.HasGamma || D.HasChromaticities) {
    if (D.HasChromaticities) {
      white = {D.WhiteX, D.WhiteY, 1.0};
      primaries = {{D.RedX, D.RedY, 1.0}, {D.GreenX, D.GreenY, 1.0}, {D.BlueX, D.BlueY, 1.0}};
    }
    // Gamma holds the encoding exponent, so the curve needs its reciprocal: 0.45455 gives a
    // decoding gamma of 2.2. The range check keeps zero and absurd values out of the division;
    // those, and descriptions with chromaticities alone, get the sRGB curve.
    if (D.HasGamma && D.Gamma > 0.01 && D.Gamma < 100)
      curve = cmsBuildGamma(nullptr, 1.0 / D.Gamma);
    else
      curve = SrgbCurve();
  } else {
    return {};
  }
  if (!curve) return {};
  cmsHPROFILE p = nullptr;
  // A gray profile has no primaries, so for gray pictures only the curve of the description counts
  // and the chromaticities drop out.
  if (Gray) {
    p = cmsCreateGrayProfile(cmsD50_xyY(), curve);
  } else {
    cmsToneCurve* curves[3] = {curve, curve, curve};
    p = cmsCreateRGBProfile(&white, &primaries, curves);
  }
  // lcms puts its own copy of the curve into the profile, so it can go here whether or not the
  // creation worked. It is freed once, although the RGB case passes the same pointer three times.
  cmsFreeToneCurve(curve);
  if (!p) {
    Warning = "the picture's chromaticities are not usable; its colours are shown unmanaged";
    return {};
  }
  // The profile says what it was made from, for a panel that names it later.
  TPictureMetadata described;
  // Only the colour description is filled in, so DescribeColour words it from the cICP, gamma or
  // chromaticity values.
  described.Colour = D;
  if (cmsMLU* mlu = cmsMLUalloc(nullptr, 1)) {
    cmsMLUsetASCII(mlu, "en", "US", DescribeColour(described).c_str());
    cmsWriteTag(p, cmsSigProfileDescriptionTag, mlu);
    cmsMLUfree(mlu);
  }
  std::string bytes = SaveProfile(p);
  cmsCloseProfile(p);
  return bytes;
}


// ---------------------------------------------------------------------------
// Transform cache

uint64_t Hash(const std::string& S) {
  // FNV-1a over the bytes with the length mixed in at the end. The maps store this number instead
  // of whole profiles, which can be large.
  uint64_t h = 0xCBF29CE484222325ull;
  for (unsigned char c : S) {
    h ^= c;
    h *= 0x100000001B3ull;
  }
  return h ^ S.size();
}

// Everything that changes what cmsCreateTransform returns has to be in this key and in the
// comparison. A setting left out would make two different transforms share one entry.
struct TTransformKey {
  uint64_t Source, Target;
  cmsUInt32Number InFormat, OutFormat;
  int32_t Intent;
  bool Bpc;
  bool operator<(const TTransformKey& O) const {
    return std::tie(Source, Target, InFormat, OutFormat, Intent, Bpc) <
           std::tie(O.Source, O.Target, O.InFormat, O.OutFormat, O.Intent, O.Bpc);
  }
};

// Passed to the shared_ptr when a transform is made, since a shared_ptr<void> has no other way to
// know how to free it.
struct TTransformCloser {
  void operator()(void* T) const {
    if (T) cmsDeleteTransform(T);
  }
};
using TTransform = std::shared_ptr<void>;

// Guards Cache and is held just for the lookup and the insertion, not while lcms builds a
// transform.
std::mutex CacheMutex;
std::map<TTransformKey, TTransform> Cache;
// Limits both the lcms transforms here and the tables in GetMatrixShaper.
constexpr size_t MaxCachedTransforms = 32;

// Null when lcms cannot make it (a broken profile, spaces that do not fit).
TTransform GetTransform(const std::string& Source, const std::string& Target, cmsUInt32Number InFormat,
                        cmsUInt32Number OutFormat, int32_t Intent, bool Bpc) {
  const TTransformKey key{Hash(Source), Hash(Target), InFormat, OutFormat, Intent, Bpc};
  {
    const std::lock_guard<std::mutex> lock(CacheMutex);
    auto it = Cache.find(key);
    // The entry found may be null, which is the remembered failure; callers have to test the
    // result either way.
    if (it != Cache.end()) return it->second;
  }
  // Built without the lock, so a slow profile does not hold up other threads. Two threads may then
  // build the same transform; the later one replaces the entry and the earlier one lives on with
  // its holder.
  TProfile in = OpenProfile(Source), out = OpenProfile(Target);
  TTransform t;
  if (in && out) {
    // Rows are shared out to threads: no per-transform cache of the last
    // colour, which would be shared state.
    cmsUInt32Number flags = cmsFLAGS_NOCACHE | cmsFLAGS_COPY_ALPHA;
    if (Bpc) flags |= cmsFLAGS_BLACKPOINTCOMPENSATION;
    if (cmsHTRANSFORM h = cmsCreateTransform(in.get(), InFormat, out.get(), OutFormat, cmsUInt32Number(Intent), flags))
      t = TTransform(h, TTransformCloser());
  }
  const std::lock_guard<std::mutex> lock(CacheMutex);
  // A full cache is emptied as a whole instead of tracking use. Transforms still at work survive,
  // because their users hold shared pointers.
  if (Cache.size() >= MaxCachedTransforms) Cache.clear();
  Cache[key] = t;  // failures too: a broken profile is tried once
  return t;
}

// Runs Rows(First, Count) over Height rows, split across the cores once the
// picture is big enough to pay for the threads.
void ForRowBands(int32_t Height, int64_t PixelsPerRow, const std::function<void(int32_t, int32_t)>& Rows) {
  // One thread is granted for each full 262144 pixels, up to the core count, 16 and the number of
  // rows. A picture of 1000 x 1000 gets 1000000 / 262144 = 3 threads on a machine with that many
  // cores, in bands of 334, 334 and 332 rows.
  const int64_t pixels = int64_t(Height) * PixelsPerRow;
  int32_t threads = int32_t(std::min<unsigned>(std::max(1u, std::thread::hardware_concurrency()), 16u));
  threads = int32_t(std::min<int64_t>(threads, std::max<int64_t>(1, pixels / (1 << 18))));
  threads = std::min(threads, std::max(Height, 1));
  if (threads <= 1) {
    Rows(0, Height);
    return;
  }
  std::vector<std::thread> pool;
  // Rounded up so that the bands cover the whole height. This can use up the rows early: 10 rows
  // on 7 threads make bands of 2, so the sixth would start at row 10 and the break below ends the
  // loop before it gets an empty or negative count.
  const int32_t band = (Height + threads - 1) / threads;
  for (int32_t t = 1; t < threads; ++t) {
    const int32_t first = t * band;
    if (first >= Height) break;
    pool.emplace_back([&Rows, first, band, Height] { Rows(first, std::min(band, Height - first)); });
  }
  // The calling thread does the first band itself and then waits for the others, so Rows and
  // whatever it refers to outlive the workers. Rows runs concurrently and must write only to its
  // own band.
  Rows(0, std::min(band, Height));
  for (std::thread& th : pool) th.join();
}

// Matrix-shaper to matrix-shaper on 8-bit rows (nearly every photo's
// profile and every display's): three curves, a matrix and three inverse
// curves by table, several times faster than lcms's general 8-bit path and
// within a level of it. Linear light is kept at 14 bits, the matrix at 12.
struct TMatrixShaper {
  // In maps a source byte to linear light 0 .. 16383, M is row-major with 4096 standing for 1.0,
  // and Out maps linear light back to a target byte. Out has exactly one entry for each 14-bit
  // value, so an index has to be clamped first.
  int32_t In[3][256];
  int32_t M[9];
  uint8_t Out[3][1 << 14];
  bool SharedCurves = false;  // one curve for all three channels, each way: the tables fit the L1 cache
};

// Puts the X, Y, Z of each colorant into one column, so M times linear RGB gives XYZ. The curves
// belong to the profile: they must not be freed, and they are valid only while it is open. False
// when a tag is missing, as with table-based profiles.
bool ReadColorants(cmsHPROFILE P, double (&M)[9], cmsToneCurve* (&Curves)[3]) {
  const cmsTagSignature colorants[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag};
  const cmsTagSignature trcs[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
  for (int c = 0; c < 3; ++c) {
    const auto* xyz = static_cast<const cmsCIEXYZ*>(cmsReadTag(P, colorants[c]));
    Curves[c] = static_cast<cmsToneCurve*>(cmsReadTag(P, trcs[c]));
    if (!xyz || !Curves[c]) return false;
    M[c] = xyz->X, M[3 + c] = xyz->Y, M[6 + c] = xyz->Z;
  }
  return true;
}

// Adjugate divided by the determinant. Primaries that lie almost on a line give a determinant near
// zero and are refused, since dividing by it would blow up the coefficients.
bool Invert3(const double (&A)[9], double (&R)[9]) {
  const double det = A[0] * (A[4] * A[8] - A[5] * A[7]) - A[1] * (A[3] * A[8] - A[5] * A[6]) +
                     A[2] * (A[3] * A[7] - A[4] * A[6]);
  if (std::abs(det) < 1e-9) return false;
  R[0] = (A[4] * A[8] - A[5] * A[7]) / det, R[1] = (A[2] * A[7] - A[1] * A[8]) / det;
  R[2] = (A[1] * A[5] - A[2] * A[4]) / det, R[3] = (A[5] * A[6] - A[3] * A[8]) / det;
  R[4] = (A[0] * A[8] - A[2] * A[6]) / det, R[5] = (A[2] * A[3] - A[0] * A[5]) / det;
  R[6] = (A[3] * A[7] - A[4] * A[6]) / det, R[7] = (A[1] * A[6] - A[0] * A[7]) / det;
  R[8] = (A[0] * A[4] - A[1] * A[3]) / det;
  return true;
}

// Null means that the pair does not suit the tables, not that the picture cannot be managed:
// ManageImage then goes to lcms. The profiles stay open to the end of the function because the
// curves read from them are borrowed.
std::shared_ptr<const TMatrixShaper> BuildMatrixShaper(const std::string& Source, const std::string& Target) {
  TProfile in = OpenProfile(Source), out = OpenProfile(Target);
  if (!in || !out || !cmsIsMatrixShaper(in.get()) || !cmsIsMatrixShaper(out.get()) ||
      cmsGetColorSpace(in.get()) != cmsSigRgbData || cmsGetColorSpace(out.get()) != cmsSigRgbData)
    return nullptr;
  double src[9], dst[9], inv[9];
  cmsToneCurve *inCurves[3], *outCurves[3];
  if (!ReadColorants(in.get(), src, inCurves) || !ReadColorants(out.get(), dst, outCurves) || !Invert3(dst, inv))
    return nullptr;
  // A curve that does not start at black would need black point compensation.
  for (cmsToneCurve* c : inCurves)
    if (cmsEvalToneCurveFloat(c, 0) > 1e-4) return nullptr;
  // The target is tested too, since black point compensation depends on the black of both sides.
  // With both at zero the setting makes no difference, so the tables need not know it.
  for (cmsToneCurve* c : outCurves)
    if (cmsEvalToneCurveFloat(c, 0) > 1e-4) return nullptr;
  // The tables hold the sampled curves. With the sRGB curve, byte 128 is 0.502 encoded and 0.2159
  // linear, stored as 3536.
  auto t = std::make_shared<TMatrixShaper>();
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 256; ++i)
      t->In[c][i] = int32_t(std::lround(std::clamp<double>(cmsEvalToneCurveFloat(inCurves[c], float(i / 255.0)), 0, 1) * 16383));
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      // The product inv(target) * source takes linear source RGB to XYZ and on to linear target
      // RGB in one step. Both sets of colorants are relative to the D50 profile white, so no white
      // adaptation is needed in between.
      double v = 0;
      for (int k = 0; k < 3; ++k) v += inv[r * 3 + k] * src[k * 3 + c];
      if (std::abs(v) > 16) return nullptr;
      t->M[r * 3 + c] = int32_t(std::lround(v * 4096));
    }
  for (int c = 0; c < 3; ++c) {
    // Unlike the curves read from the profile, the reversed one is a new object and is freed after
    // its table is filled.
    cmsToneCurve* reversed = cmsReverseToneCurve(outCurves[c]);
    if (!reversed) return nullptr;
    for (int i = 0; i < (1 << 14); ++i)
      t->Out[c][i] = uint8_t(std::lround(std::clamp<double>(cmsEvalToneCurveFloat(reversed, float(i / 16383.0)), 0, 1) * 255));
    cmsFreeToneCurve(reversed);
  }
  // Compares the finished tables rather than the curves, so differently written curves that sample
  // alike count as shared. A row loop then touches 1 KiB + 16 KiB of tables instead of 51 KiB.
  t->SharedCurves = std::memcmp(t->In[0], t->In[1], sizeof(t->In[0])) == 0 &&
                    std::memcmp(t->In[0], t->In[2], sizeof(t->In[0])) == 0 &&
                    std::memcmp(t->Out[0], t->Out[1], sizeof(t->Out[0])) == 0 &&
                    std::memcmp(t->Out[0], t->Out[2], sizeof(t->Out[0])) == 0;
  return t;
}

// Keyed by the two profiles alone. Intent and black point compensation can stay out, because
// ManageImage does not come here for the absolute intent and BuildMatrixShaper refuses curves that
// do not start at black. A null result is remembered too, so an unsuited pair is examined once
// while its entry lasts.
std::shared_ptr<const TMatrixShaper> GetMatrixShaper(const std::string& Source, const std::string& Target) {
  static std::mutex Mutex;
  static std::map<std::pair<uint64_t, uint64_t>, std::shared_ptr<const TMatrixShaper>> Known;
  const auto key = std::make_pair(Hash(Source), Hash(Target));
  {
    const std::lock_guard<std::mutex> lock(Mutex);
    auto it = Known.find(key);
    if (it != Known.end()) return it->second;
  }
  auto t = BuildMatrixShaper(Source, Target);
  const std::lock_guard<std::mutex> lock(Mutex);
  if (Known.size() >= MaxCachedTransforms) Known.clear();
  Known[key] = t;
  return t;
}

// B, G, R(, A) pixels from In to Out (which may be In when the sizes
// agree); 24-bit pixels widened to 32 bits get an opaque alpha. Shared: the
// same curve on every channel, one table each way.
template <size_t InBpp, size_t OutBpp, bool Shared>
void RunMatrixShaperRows(const TMatrixShaper& T, const uint8_t* In, uint8_t* Out, size_t Pixels) {
  const int32_t m0 = T.M[0], m1 = T.M[1], m2 = T.M[2], m3 = T.M[3], m4 = T.M[4], m5 = T.M[5], m6 = T.M[6],
                m7 = T.M[7], m8 = T.M[8];
  // With Shared the three pointers meet in the first table, so the loop works from a third of the
  // memory.
  const int32_t *inR = T.In[0], *inG = T.In[Shared ? 0 : 1], *inB = T.In[Shared ? 0 : 2];
  const uint8_t *outR = T.Out[0], *outG = T.Out[Shared ? 0 : 1], *outB = T.Out[Shared ? 0 : 2];
  auto clamp14 = [](int32_t V) { return V < 0 ? 0 : V > 16383 ? 16383 : V; };
  for (size_t i = 0; i < Pixels; ++i, In += InBpp, Out += OutBpp) {
    // All three channels are read before anything is written, which is what allows In and Out to
    // be the same row.
    const int32_t r = inR[In[2]], g = inG[In[1]], b = inB[In[0]];
    // Adding 2048, half of 4096, rounds before the shift. With a coefficient of 4096 and the
    // others zero, 16383 comes back as 16383. Colours outside the target's gamut give values below
    // 0 or above 16383, and the clamp keeps them inside the Out table.
    const int32_t R = clamp14((m0 * r + m1 * g + m2 * b + 2048) >> 12);
    const int32_t G = clamp14((m3 * r + m4 * g + m5 * b + 2048) >> 12);
    const int32_t B = clamp14((m6 * r + m7 * g + m8 * b + 2048) >> 12);
    if constexpr (OutBpp == 4) Out[3] = InBpp == 4 ? In[3] : 255;
    Out[2] = outR[R];
    Out[1] = outG[G];
    Out[0] = outB[B];
  }
}

template <size_t InBpp, size_t OutBpp>
void RunMatrixShaper(const TMatrixShaper& T, const uint8_t* In, uint8_t* Out, size_t Pixels) {
  // Decides once per run, so the pixel loop itself has no branch on the table layout.
  if (T.SharedCurves)
    RunMatrixShaperRows<InBpp, OutBpp, true>(T, In, Out, Pixels);
  else
    RunMatrixShaperRows<InBpp, OutBpp, false>(T, In, Out, Pixels);
}

// lcms's description of the engine's pixel layouts; 0 for the layouts it has
// none for (packed 16-bit, special formats), which are widened first.
cmsUInt32Number LcmsFormat(TImageFormat F) {
  // The engine names channels from the highest byte down, lcms in memory order, hence BGR for
  // ifR8G8B8. ifX8R8G8B8 is passed as if it had alpha, so its unused byte is copied along
  // unchanged.
  switch (F) {
    case ifGray8: return TYPE_GRAY_8;
    case ifA8Gray8: return TYPE_GRAYA_8;
    case ifGray16: return TYPE_GRAY_16;
    case ifA16Gray16: return TYPE_GRAYA_16;
    case ifR32F: return TYPE_GRAY_FLT;
    case ifR16F: return TYPE_GRAY_HALF_FLT;
    case ifR8G8B8: return TYPE_BGR_8;
    case ifA8R8G8B8: return TYPE_BGRA_8;
    case ifX8R8G8B8: return TYPE_BGRA_8;
    case ifR16G16B16: return TYPE_BGR_16;
    case ifA16R16G16B16: return TYPE_BGRA_16;
    case ifB16G16R16: return TYPE_RGB_16;
    case ifA16B16G16R16: return TYPE_RGBA_16;
    case ifA32R32G32B32F: return TYPE_BGRA_FLT;
    case ifA32B32G32R32F: return TYPE_RGBA_FLT;
    case ifR32G32B32F: return TYPE_BGR_FLT;
    case ifB32G32R32F: return TYPE_RGB_FLT;
    case ifA16R16G16B16F: return TYPE_BGRA_HALF_FLT;
    case ifA16B16G16R16F: return TYPE_RGBA_HALF_FLT;
    default: return 0;
  }
}

// The sRGB curve on a gray axis: the source for untagged gray pictures and the target when a gray
// picture goes to sRGB. Built once, on first use.
std::string GraySrgbProfile() {
  static const std::string Bytes = [] {
    cmsToneCurve* curve = SrgbCurve();
    cmsHPROFILE p = cmsCreateGrayProfile(cmsD50_xyY(), curve);
    cmsFreeToneCurve(curve);
    std::string b = SaveProfile(p);
    cmsCloseProfile(p);
    return b;
  }();
  return Bytes;
}

// Whether the sRGB profile's transform to Target changes nothing on a grid of
// colours: an sRGB profile by another maker, or sRGB itself.
bool ActsAsSrgb(const std::string& Icc) {
  // Remembered by profile hash, because the test below runs thousands of colours through lcms.
  static std::mutex Mutex;
  static std::map<uint64_t, bool> Known;
  const uint64_t h = Hash(Icc);
  {
    const std::lock_guard<std::mutex> lock(Mutex);
    auto it = Known.find(h);
    if (it != Known.end()) return it->second;
  }
  bool same = false;
  if (TTransform t = GetTransform(Icc, SrgbProfile(), TYPE_RGB_8, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, false)) {
    std::vector<uint8_t> in, out;
    // Steps of 15 from 0 to 255 give 18 values a channel, 5832 colours in all. One channel off by
    // more than 1 is enough to make the profile count as different; the tolerance absorbs
    // rounding. Without a transform the answer is false.
    for (int r = 0; r < 256; r += 15)
      for (int g = 0; g < 256; g += 15)
        for (int b = 0; b < 256; b += 15) in.insert(in.end(), {uint8_t(r), uint8_t(g), uint8_t(b)});
    out.resize(in.size());
    cmsDoTransform(t.get(), in.data(), out.data(), cmsUInt32Number(in.size() / 3));
    same = true;
    for (size_t i = 0; i < in.size() && same; ++i) same = std::abs(int(in[i]) - int(out[i])) <= 1;
  }
  const std::lock_guard<std::mutex> lock(Mutex);
  Known[h] = same;
  return same;
}

// An RGB profile whose neutral axis is Gray's: sRGB's primaries, D50
// white (a gray profile's), and the gray curve on every channel.
std::string RgbFromGray(const std::string& Gray) {
  // The gray curve is borrowed from g, so g has to stay open until the new profile has been
  // created from it.
  TProfile g = OpenProfile(Gray);
  if (!g) return {};
  auto* curve = static_cast<cmsToneCurve*>(cmsReadTag(g.get(), cmsSigGrayTRCTag));
  if (!curve) return {};
  cmsCIExyY white;
  cmsXYZ2xyY(&white, cmsD50_XYZ());
  cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
  std::string bytes = SaveProfile(p);
  if (p) cmsCloseProfile(p);
  return bytes;
}

// The profile the picture's colours are in: its own, or one made from its
// description; empty for sRGB and untagged pictures.
std::string SourceProfile(const TPictureMetadata& Meta, bool Gray, std::string& Warning) {
  // A profile of any colour space that lcms can open is returned here, CMYK included. Whether it
  // fits the pixels is for ManageImage to decide.
  if (!Meta.Icc.empty()) {
    // A profile the reader could not use is passed over: the simpler
    // description (PNG's gAMA/cHRM) still counts then.
    if (ProfileSpace(Meta.Icc) != psNone) return Meta.Icc;
    Warning = "the picture's colour profile is damaged and was ignored; its colours are shown unmanaged";
  }
  return ProfileForDescription(Meta.Colour, Gray, Warning);
}

// A gray picture into an RGB profile: a new picture of the matching colour
// layout, transformed out of place.
bool GrayToColour(TImageData& Image, const std::string& Source, const std::string& Target, const TColourTarget& T,
                  std::string& Warning) {
  TImageFormat to;
  // Each layout goes to the colour layout of the same depth, keeping alpha where there is one.
  // Gray layouts without a partner here are first converted to 16-bit gray.
  switch (Image.Format) {
    case ifGray8: to = ifR8G8B8; break;
    case ifA8Gray8: to = ifA8R8G8B8; break;
    case ifGray16: to = ifR16G16B16; break;
    case ifA16Gray16: to = ifA16R16G16B16; break;
    case ifR32F: to = ifR32G32B32F; break;
    default:
      if (!ConvertToFormat(Image, ifGray16)) return false;
      to = ifR16G16B16;
  }
  TTransform t = GetTransform(Source, Target, LcmsFormat(Image.Format), LcmsFormat(to), T.Intent,
                              T.BlackPointCompensation);
  TImageData out;
  InitImage(out);
  if (!t) {
    Warning = "the picture's colour profile could not be used; its colours are shown unmanaged";
    return false;
  }
  if (!NewImage(Image.Width, Image.Height, to, out)) return false;
  // Rows lie without padding, so the stride is simply width times pixel size. Input and output
  // need separate strides because the colour pixel is larger, which also rules out working in
  // place.
  const size_t inStride = size_t(Image.Width) * size_t(FindDescriptor(Image.Format)->BytesPerPixel);
  const size_t outStride = size_t(Image.Width) * size_t(FindDescriptor(to)->BytesPerPixel);
  ForRowBands(Image.Height, Image.Width, [&](int32_t First, int32_t Count) {
    cmsDoTransformLineStride(t.get(), Image.Bits + size_t(First) * inStride, out.Bits + size_t(First) * outStride,
                             cmsUInt32Number(Image.Width), cmsUInt32Number(Count), cmsUInt32Number(inStride),
                             cmsUInt32Number(outStride), 0, 0);
  });
  // The old pixels are released before the assignment, which would otherwise lose the last
  // reference to them.
  FreeImage(Image);
  Image = out;
  return true;
}

}  // namespace

std::string FormatCicpWarning(const TColourDescription& D) {
  char text[160];
  std::snprintf(text, sizeof(text),
                "the picture's colour code points (primaries %d, transfer %d) are not supported; its colours are "
                "shown unmanaged",
                D.Primaries, D.Transfer);
  return text;
}

// Doubles as the validity test for a profile: psNone means that lcms could not open it.
TProfileSpace ProfileSpace(const std::string& Icc) {
  TProfile p = OpenProfile(Icc);
  if (!p) return psNone;
  switch (cmsGetColorSpace(p.get())) {
    case cmsSigRgbData: return psRgb;
    case cmsSigGrayData: return psGray;
    case cmsSigCmykData: return psCmyk;
    default: return psOther;
  }
}

std::string ProfileDescription(const std::string& Icc) {
  TProfile p = OpenProfile(Icc);
  if (!p) return {};
  // Names longer than the buffer are cut to fit. Trailing spaces and line breaks are removed, so a
  // name made of nothing else comes back empty.
  char text[256] = {};
  cmsUInt32Number n = cmsGetProfileInfoASCII(p.get(), cmsInfoDescription, "en", "US", text, sizeof(text));
  if (n == 0) return {};
  std::string s(text);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
  return s;
}

// The bytes are made once and stay the same for the whole run, so they hash to the same key and
// compare equal wherever they are used. The error handler is installed here as well, since this
// can run before any OpenProfile.
const std::string& SrgbProfile() {
  static const std::string Bytes = [] {
    InstallErrorHandler();
    cmsHPROFILE p = cmsCreate_sRGBProfile();
    std::string b = SaveProfile(p);
    cmsCloseProfile(p);
    return b;
  }();
  return Bytes;
}

// Follows the precedence of ProfileForDescription, with an embedded profile ahead of it. Primaries
// 9 with transfer 16 read "BT.2020 (cICP transfer 16)"; primaries without a name here are given as
// the three plain codes.
std::string DescribeColour(const TPictureMetadata& Meta) {
  if (!Meta.Icc.empty()) {
    if (ProfileSpace(Meta.Icc) == psNone) return "damaged profile (ignored)";
    const std::string d = ProfileDescription(Meta.Icc);
    return d.empty() ? "embedded profile" : d;
  }
  const TColourDescription& c = Meta.Colour;
  if (c.HasCicp) {
    if (c.Primaries == 1 && c.Transfer == 13) return "sRGB";
    if (c.Primaries == 2 && c.Transfer == 2) return "none";  // unspecified: taken as sRGB
    const char* name = c.Primaries == 12 ? "Display P3" : c.Primaries == 9 ? "BT.2020" : c.Primaries == 11 ? "DCI-P3"
                       : c.Primaries == 1 ? "BT.709" : nullptr;
    char text[96];
    if (name)
      std::snprintf(text, sizeof(text), "%s (cICP transfer %d)", name, c.Transfer);
    else
      std::snprintf(text, sizeof(text), "cICP %d/%d/%d", c.Primaries, c.Transfer, c.Matrix);
    return text;
  }
  if (c.IsSrgb) return "sRGB";
  if (c.HasGamma || c.HasChromaticities) {
    char text[96];
    if (c.HasGamma && c.HasChromaticities)
      std::snprintf(text, sizeof(text), "gamma %.5g with chromaticities", c.Gamma);
    else if (c.HasGamma)
      std::snprintf(text, sizeof(text), "gamma %.5g", c.Gamma);
    else
      std::snprintf(text, sizeof(text), "chromaticities");
    return text;
  }
  return "none";
}

std::string SourceProfileOf(const TPictureMetadata& Meta, bool Gray) {
  std::string warning;
  return SourceProfile(Meta, Gray, warning);
}

bool IsNonSrgb(const TPictureMetadata& Meta) {
  std::string warning;
  const std::string rgb = SourceProfile(Meta, false, warning);
  if (rgb.empty()) return false;
  const TProfileSpace space = ProfileSpace(rgb);
  // Answered before ActsAsSrgb, whose test feeds RGB pixels and has no meaning for a gray profile.
  if (space == psGray) return true;
  return space != psRgb || !ActsAsSrgb(rgb);
}

// Returns true when pixels or palette were transformed. False covers both nothing to do and
// failure; Warning is written only when there is something to tell. Image may have a new layout
// and new memory afterwards, so pointers and descriptors taken before the call must not be reused.
bool ManageImage(TImageData& Image, const TPictureMetadata& Meta, const TColourTarget& Target, std::string& Warning,
                 bool WidenTo32) {
  const TFormatDescriptor* d = FindDescriptor(Image.Format);
  if (!d || !TestImage(Image)) return false;
  // Indexed pictures count as colour, because their colours are in the palette.
  const bool gray = d->HasGrayChannel && !d->IsIndexed;
  std::string source = SourceProfile(Meta, gray, Warning);
  const bool targetSrgb = Target.Icc.empty();
  if (source.empty() && targetSrgb) return false;
  // An untagged picture is taken as sRGB once there is a target profile to convert it to.
  if (source.empty()) source = gray ? GraySrgbProfile() : SrgbProfile();
  TProfileSpace space = ProfileSpace(source);
  if (space == psGray && !gray) {
    // Gray samples a reader widened to colour: the gray curve on all three.
    source = RgbFromGray(source);
    space = ProfileSpace(source);
  }
  if (space != (gray ? psGray : psRgb)) {
    // A gray profile on colour pixels and the like: the file contradicts itself.
    if (space != psNone)
      Warning = "the picture's colour profile does not fit its pixels and was ignored; its colours are shown "
                "unmanaged";
    return false;
  }
  // Leaves pictures alone whose profile differs from sRGB by rounding only, which saves a pass and
  // its rounding errors.
  if (targetSrgb && space == psRgb && ActsAsSrgb(source)) return false;
  // Gray pictures stay gray on their way to sRGB (as sRGB-curved gray); to
  // another colour profile they become colour pictures in it.
  std::string target = targetSrgb ? SrgbProfile() : Target.Icc;
  const TProfileSpace targetSpace = ProfileSpace(target);
  if (targetSpace != psRgb && targetSpace != psGray) {
    Warning = "the target colour profile is not an RGB or gray profile";
    return false;
  }
  // The order of these cases matters: gray to sRGB swaps in a gray target and goes on below, gray
  // to another RGB profile leaves through GrayToColour. From here on, source and target are of the
  // same kind, so one pixel format serves both ends.
  if (gray && targetSrgb) target = GraySrgbProfile();
  if (gray && targetSpace == psRgb && !targetSrgb) return GrayToColour(Image, source, target, Target, Warning);
  if (!gray && targetSpace == psGray) {
    Warning = "a colour picture cannot be converted to a gray profile";
    return false;
  }
  if (source == target) return false;

  // Only the palette is transformed; the pixels are indices and stay valid.
  if (d->IsIndexed) {
    if (!Image.Palette || d->PaletteEntries <= 0) return false;
    TTransform t = GetTransform(source, target, TYPE_BGRA_8, TYPE_BGRA_8, Target.Intent, Target.BlackPointCompensation);
    if (!t) {
      Warning = "the picture's colour profile could not be used; its colours are shown unmanaged";
      return false;
    }
    cmsDoTransform(t.get(), Image.Palette, Image.Palette, cmsUInt32Number(d->PaletteEntries));
    return true;
  }
  cmsUInt32Number format = LcmsFormat(Image.Format);
  if (format == 0) {
    // Packed 16-bit layouts: widened to the 32-bit one.
    if (d->IsSpecial || !ConvertToFormat(Image, ifA8R8G8B8)) return false;
    // The conversion changed the pixel size, from 2 bytes to 4 for a packed layout. The old
    // descriptor would give wrong row offsets below.
    d = FindDescriptor(Image.Format);
    format = LcmsFormat(Image.Format);
  }
  const size_t bpp = size_t(d->BytesPerPixel);
  // 24-bit pictures the caller wants as 32-bit go to a new picture in the
  // same pass.
  const bool widen = WidenTo32 && Image.Format == ifR8G8B8;
  TImageData wide;
  InitImage(wide);
  // The absolute intent needs the media white points, which the tables do not take into account,
  // so it is left to lcms.
  if ((Image.Format == ifR8G8B8 || Image.Format == ifA8R8G8B8 || Image.Format == ifX8R8G8B8) &&
      Target.Intent != ciAbsolute) {
    if (auto fast = GetMatrixShaper(source, target)) {
      if (widen && !NewImage(Image.Width, Image.Height, ifA8R8G8B8, wide)) return false;
      const size_t w = size_t(Image.Width);
      ForRowBands(Image.Height, Image.Width, [&](int32_t First, int32_t Count) {
        // Rows follow one another without padding, so a band can be run as one stretch of Count *
        // w pixels.
        const size_t n = size_t(Count) * w;
        uint8_t* rows = Image.Bits + size_t(First) * w * bpp;
        if (widen)
          RunMatrixShaper<3, 4>(*fast, rows, wide.Bits + size_t(First) * w * 4, n);
        else if (bpp == 4)
          RunMatrixShaper<4, 4>(*fast, rows, rows, n);
        else
          RunMatrixShaper<3, 3>(*fast, rows, rows, n);
      });
      if (widen) {
        FreeImage(Image);
        Image = wide;
      }
      return true;
    }
  }
  // In place, with the same layout at both ends; alpha is copied through by the flag that
  // GetTransform sets.
  TTransform t = GetTransform(source, target, format, format, Target.Intent, Target.BlackPointCompensation);
  if (!t) {
    Warning = "the picture's colour profile could not be used; its colours are shown unmanaged";
    return false;
  }
  const size_t stride = size_t(Image.Width) * size_t(d->BytesPerPixel);
  ForRowBands(Image.Height, Image.Width, [&](int32_t First, int32_t Count) {
    uint8_t* rows = Image.Bits + size_t(First) * stride;
    cmsDoTransformLineStride(t.get(), rows, rows, cmsUInt32Number(Image.Width), cmsUInt32Number(Count),
                             cmsUInt32Number(stride), cmsUInt32Number(stride), 0, 0);
  });
  return true;
}

bool TCmykToSrgb::Open(const std::string& Icc, bool Inverted, bool Reversed, int Bytes) {
  // Any value other than 2 counts as one byte per channel. Convert relies on FBytes being 1 or 2.
  FBytes = Bytes == 2 ? 2 : 1;
  // Inverted tells lcms that the samples are stored as complements, Reversed that the four
  // channels come in the opposite order. lcms then undoes both while reading, so the pixels need
  // no pass beforehand.
  const cmsUInt32Number in = COLORSPACE_SH(PT_CMYK) | CHANNELS_SH(4) | BYTES_SH(FBytes) | FLAVOR_SH(Inverted ? 1 : 0) |
                             DOSWAP_SH(Reversed ? 1 : 0);
  FTransform = GetTransform(Icc, SrgbProfile(), in, FBytes == 2 ? TYPE_BGRA_16 : TYPE_BGRA_8,
                            INTENT_RELATIVE_COLORIMETRIC, true);
  return FTransform != nullptr;
}

// Works in place: four CMYK samples and one BGRA pixel take the same space. Without a successful
// Open the pixels stay as they are.
void TCmykToSrgb::Convert(uint8_t* Pixels, size_t Count) const {
  if (!FTransform) return;
  // lcms leaves the output's alpha byte alone when the input has none.
  const size_t chunk = 1 << 16;
  // Chunks of 65536 pixels play the part of rows. For 150000 pixels there are 3, the last with
  // 150000 - 131072 = 18928 pixels.
  const size_t bands = (Count + chunk - 1) / chunk;
  ForRowBands(int32_t(std::min<size_t>(bands, INT32_MAX)), int64_t(chunk), [&](int32_t First, int32_t N) {
    for (size_t i = size_t(First); i < size_t(First) + size_t(N); ++i) {
      const size_t at = i * chunk, n = std::min(chunk, Count - at);
      uint8_t* p = Pixels + at * 4 * size_t(FBytes);
      cmsDoTransform(FTransform.get(), p, p, cmsUInt32Number(n));
      // The fourth sample still holds ink from the input and would show up as transparency, so it
      // is set to opaque: byte 3 of a pixel at 8 bits, bytes 6 and 7 at 16 bits.
      if (FBytes == 1)
        for (size_t k = 0; k < n; ++k) p[k * 4 + 3] = 255;
      else
        for (size_t k = 0; k < n; ++k) std::memset(p + k * 8 + 6, 0xFF, 2);
    }
  });
}

// Writes 18 values separated by spaces. DecodeColourDescription reads them by position, so both
// functions have to change together.
std::string EncodeColourDescription(const TColourDescription& D) {
  char text[512];
  std::snprintf(text, sizeof(text), "%d %.9g %d %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %d %d %d %d %d %d %d",
                int(D.HasGamma), D.Gamma, int(D.HasChromaticities), D.WhiteX, D.WhiteY, D.RedX, D.RedY, D.GreenX,
                D.GreenY, D.BlueX, D.BlueY, int(D.IsSrgb), int(D.RenderingIntent), int(D.HasCicp), int(D.Primaries),
                int(D.Transfer), int(D.Matrix), int(D.FullRange));
  return text;
}

bool DecodeColourDescription(const std::string& Text, TColourDescription& D) {
  int g, c, s, intent, cicp, p, t, m, f;
  // Parsed into a local copy, so that D keeps its old contents when the text is incomplete or
  // malformed.
  TColourDescription r;
  if (std::sscanf(Text.c_str(), "%d %lf %d %lf %lf %lf %lf %lf %lf %lf %lf %d %d %d %d %d %d %d", &g, &r.Gamma, &c,
                  &r.WhiteX, &r.WhiteY, &r.RedX, &r.RedY, &r.GreenX, &r.GreenY, &r.BlueX, &r.BlueY, &s, &intent,
                  &cicp, &p, &t, &m, &f) != 18)
    return false;
  // Flags travel as integers, and any value other than zero counts as set.
  r.HasGamma = g != 0;
  r.HasChromaticities = c != 0;
  r.IsSrgb = s != 0;
  r.RenderingIntent = intent;
  r.HasCicp = cicp != 0;
  r.Primaries = uint8_t(p);
  r.Transfer = uint8_t(t);
  r.Matrix = uint8_t(m);
  r.FullRange = f != 0;
  D = r;
  return true;
}
