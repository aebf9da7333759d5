/*
 * Decides whether a declared picture size may be loaded, by comparing its pixels with an
 * adjustable process-wide limit and its declared units with what the data bytes could encode. The
 * throwing checks and the bool variant share the same two predicates, so they agree on every size.
 * While a load scope is open on the thread, AdmitPicture stores the text of a refusal, and
 * TakeLoadRefusal hands it out once.
 */
#include "engine/load_limits.h"

#include <algorithm>
#include <climits>

#include "engine/errors.h"

namespace {

int64_t MaxLoadPixels = DefaultMaxLoadPixels;
// Counts nested scopes per thread: a helper thread that opens no scope of its own sees 0 here, and
// AdmitPicture lets everything through on it.
thread_local int LoadDepth = 0;
thread_local std::string LoadRefusal;

std::string LimitMessage(int64_t Width, int64_t Height) {
  return FormatStr("Picture of %lld x %lld pixels exceeds the limit of %lld pixels (MaxLoadPixels).",
                   static_cast<long long>(Width), static_cast<long long>(Height),
                   static_cast<long long>(MaxLoadPixels));
}

bool OverLimit(int64_t Width, int64_t Height) {
  // Sizes of zero or less are not this test's business, and a zero Height must not reach the
  // division.
  if (Width <= 0 || Height <= 0) return false;
  // Dividing keeps the product from overflowing and loses nothing: at 536870912 pixels and Height
  // 32768 the quotient is 16384, so width 16384 passes and 16385 does not.
  return Width > MaxLoadPixels / Height;
}

// The product is 128 bits wide, so huge arguments cannot wrap. With 100 data bytes at 8 units
// each, (100 + 64) * 8 = 1312 units still pass and 1313 do not.
bool Implausible(int64_t Units, int64_t DataBytes, int64_t UnitsPerByte) {
  // The small allowance covers headers of pictures that are nearly empty.
  const __int128 reachable = __int128(std::max<int64_t>(DataBytes, 0) + 64) * std::max<int64_t>(UnitsPerByte, 1);
  return __int128(Units) > reachable;
}

}  // namespace

int64_t GetMaxLoadPixels() {
  return MaxLoadPixels;
}

void SetMaxLoadPixels(int64_t Pixels) {
  MaxLoadPixels = Pixels > 0 ? Pixels : DefaultMaxLoadPixels;
}

int64_t GetLoadFrameBudget() {
  // The comparison comes before the multiplication so that a very large limit cannot overflow. The
  // default limit would give 2 GiB and is cut to MaxFrameBudget.
  return std::min(MaxLoadPixels > INT64_MAX / 4 ? INT64_MAX : MaxLoadPixels * 4, MaxFrameBudget);
}

std::string EmptySizeMessage(int64_t Width, int64_t Height) {
  return FormatStr("The file declares a picture of %lld x %lld pixels: a picture needs a width and a height of at "
                   "least one pixel.",
                   static_cast<long long>(Width), static_cast<long long>(Height));
}

void CheckNonEmptySize(int64_t Width, int64_t Height) {
  if (Width == 0 || Height == 0) throw EImagingError(EmptySizeMessage(Width, Height));
}

void CheckLoadPixels(int64_t Width, int64_t Height) {
  if (OverLimit(Width, Height)) throw EImagingError(LimitMessage(Width, Height));
}

void CheckPlausibleSize(int64_t Width, int64_t Height, int64_t Units, int64_t DataBytes, int64_t UnitsPerByte) {
  CheckLoadPixels(Width, Height);
  CheckHonestSize(Width, Height, Units, DataBytes, UnitsPerByte);
}

void CheckHonestSize(int64_t Width, int64_t Height, int64_t Units, int64_t DataBytes, int64_t UnitsPerByte) {
  if (Implausible(Units, DataBytes, UnitsPerByte))
    throw EImagingError(
        FormatStr("Picture of %lld x %lld pixels declared, more than the %lld bytes of image data "
                  "in the file can hold.",
                  static_cast<long long>(Width), static_cast<long long>(Height),
                  static_cast<long long>(std::max<int64_t>(DataBytes, 0))));
}

bool LoadSizeAcceptable(int64_t Width, int64_t Height, int64_t Units, int64_t DataBytes, int64_t UnitsPerByte) {
  return !OverLimit(Width, Height) && !Implausible(Units, DataBytes, UnitsPerByte);
}

TLoadScope::TLoadScope() {
  // Only the outermost scope clears the text; a nested load must not wipe a refusal its outer load
  // has yet to report.
  if (LoadDepth++ == 0) LoadRefusal.clear();
}

TLoadScope::~TLoadScope() {
  --LoadDepth;
}

bool AdmitPicture(int64_t Width, int64_t Height) {
  if (LoadDepth == 0 || !OverLimit(Width, Height)) return true;
  LoadRefusal = LimitMessage(Width, Height);
  return false;
}

std::string TakeLoadRefusal() {
  std::string text;
  // The swap leaves the stored text empty, so a second call returns "". Closing the scope does not
  // clear it, so it can still be fetched afterwards.
  text.swap(LoadRefusal);
  return text;
}

std::string FrameBudgetMessage(int64_t Loaded, int64_t Total) {
  return FormatStr("%lld of %lld frames loaded: memory budget reached", static_cast<long long>(Loaded),
                   static_cast<long long>(Total));
}
