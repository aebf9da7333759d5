// Metadata store: values reported by the last load and values for the next save.
#include <cctype>
#include <charconv>

#include "engine/errors.h"
#include "engine/file_format.h"

// Orders text by its lower-cased bytes, so strings differing only in case are equivalent as keys.
// When one string is a prefix of the other, the shorter comes first.
bool TCaseInsensitiveLess::operator()(const std::string& A, const std::string& B) const {
  size_t n = std::min(A.size(), B.size());
  for (size_t i = 0; i < n; ++i) {
    // Without the cast, a byte of 0x80 or above could reach tolower as a negative int, which is
    // undefined behaviour.
    int a = std::tolower(static_cast<unsigned char>(A[i]));
    int b = std::tolower(static_cast<unsigned char>(B[i]));
    if (a != b) return a < b;
  }
  return A.size() < B.size();
}

namespace {

void StoreItem(TMetadataItemList& List, const std::string& Id, const TMetaValue& Value, int32_t ImageIndex) {
  std::string key = TMetadata::MakeKey(Id, ImageIndex);
  auto it = List.find(key);
  if (it != List.end()) {
    // Only the value is replaced; the item keeps the Id spelling it was first stored with.
    it->second.Value = Value;
    return;
  }
  List.emplace(key, TMetadataItem{Id, ImageIndex, Value});
}

TMetaValue FindItem(const TMetadataItemList& List, const std::string& Id, int32_t ImageIndex) {
  auto it = List.find(TMetadata::MakeKey(Id, ImageIndex));
  return it == List.end() ? TMetaValue{} : it->second.Value;
}

// Numeric reading of a stored value; text that is no number counts as absent.
bool MetaToDouble(const TMetaValue& Value, double& Out) {
  if (auto* i = std::get_if<int64_t>(&Value)) {
    Out = double(*i);
    return true;
  }
  if (auto* d = std::get_if<double>(&Value)) {
    Out = *d;
    return true;
  }
  if (auto* s = std::get_if<std::string>(&Value)) {
    const char* end = s->data() + s->size();
    auto r = std::from_chars(s->data(), end, Out);
    // The whole text must be a number: "72" is accepted, "72 dpi" is not, although Out already
    // holds 72 by then. Callers must therefore look at the result before using Out.
    return r.ec == std::errc() && r.ptr == end;
  }
  return false;
}

// Pixels per unit length for each resolution unit, as a length in micrometres.
double UnitFactor(int32_t Unit) {
  switch (Unit) {
    case ruDpi:
      return 25400.0;
    case ruDpm:
      return 1000000.0;
    case ruDpcm:
      return 10000.0;
    default:
      return 0.0;  // micrometres: no conversion
  }
}

// Converts in both directions, because dividing the factor by a value is its own inverse: 254 dpi
// gives 25400 / 254 = 100 micrometres, and 100 micrometres gives 254 dpi. Zero stays zero instead
// of dividing by zero.
double ConvertSize(int32_t Unit, double Value) {
  double f = UnitFactor(Unit);
  if (f == 0.0) return Value;
  return Value != 0.0 ? f / Value : 0.0;
}

}  // namespace

std::string TMetadata::MakeKey(const std::string& Id, int32_t ImageIndex) {
  // Image 0 uses the bare Id, so values that concern the whole file and those of the first image
  // share one key; image 2 gets the Id followed by "/2".
  return ImageIndex == 0 ? Id : FormatStr("%s/%d", Id.c_str(), ImageIndex);
}

void TMetadata::SetMetaItem(const std::string& Id, const TMetaValue& Value, int32_t ImageIndex) {
  StoreItem(FLoaded, Id, Value, ImageIndex);
}

void TMetadata::SetMetaItemForSaving(const std::string& Id, const TMetaValue& Value, int32_t ImageIndex) {
  StoreItem(FForSaving, Id, Value, ImageIndex);
}

TMetaValue TMetadata::GetMetaItem(const std::string& Id, int32_t ImageIndex) const {
  return FindItem(FLoaded, Id, ImageIndex);
}

TMetaValue TMetadata::GetMetaItemForSaving(const std::string& Id, int32_t ImageIndex) const {
  return FindItem(FForSaving, Id, ImageIndex);
}

bool TMetadata::HasMetaItem(const std::string& Id, int32_t ImageIndex) const {
  return FLoaded.count(MakeKey(Id, ImageIndex)) != 0;
}

bool TMetadata::HasMetaItemForSaving(const std::string& Id, int32_t ImageIndex) const {
  return FForSaving.count(MakeKey(Id, ImageIndex)) != 0;
}

bool TMetadata::GetPhysicalPixelSize(int32_t Unit, double& XSize, double& YSize, bool ForSaving,
                                     int32_t ImageIndex) const {
  const TMetadataItemList& list = ForSaving ? FForSaving : FLoaded;
  TMetaValue x = FindItem(list, SMetaPhysicalPixelSizeX, ImageIndex);
  TMetaValue y = FindItem(list, SMetaPhysicalPixelSizeY, ImageIndex);
  // A negative size marks an axis that has not been read, which the fallback between the axes
  // below relies on.
  XSize = -1;
  YSize = -1;
  if (MetaIsNull(x) && MetaIsNull(y)) return false;
  double v;
  if (MetaToDouble(x, v)) XSize = v;
  if (MetaToDouble(y, v)) YSize = v;
  // One axis stands for both when the other is missing.
  if (XSize < 0) XSize = YSize;
  if (YSize < 0) YSize = XSize;
  XSize = ConvertSize(Unit, XSize);
  YSize = ConvertSize(Unit, YSize);
  return true;
}

// Stores micrometres whatever Unit is, so a later read may ask for another unit: 254 dpi is kept
// as 100 and comes back as 100 pixels per centimetre.
void TMetadata::SetPhysicalPixelSize(int32_t Unit, double XSize, double YSize, bool ForSaving, int32_t ImageIndex) {
  TMetadataItemList& list = ForSaving ? FForSaving : FLoaded;
  StoreItem(list, SMetaPhysicalPixelSizeX, ConvertSize(Unit, XSize), ImageIndex);
  StoreItem(list, SMetaPhysicalPixelSizeY, ConvertSize(Unit, YSize), ImageIndex);
}

TMetadata& GlobalMetadata() {
  // Built on the first call, so code that runs during static initialisation elsewhere can already
  // use it.
  static TMetadata Global;
  return Global;
}
