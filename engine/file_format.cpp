// TImageFileFormat's load and save sequences, and the format registry.
#include "engine/file_format.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "engine/conversion.h"
#include "engine/engine_options.h"
#include "engine/errors.h"
#include "engine/load_limits.h"
#include "engine/file_format_internal.h"

namespace {

constexpr const char* SFormatCantLoad = "Image Format \"%s\" does not support loading images.";
constexpr const char* SFormatCantSave = "Image Format \"%s\" does not support saving images.";
constexpr const char* SFileNotValid = "File \"%s\" is not valid image in \"%s\" format.";
constexpr const char* SStreamNotValid = "Stream %p does not contain valid image in \"%s\" format.";
constexpr const char* SErrorLoadingFile = "Error while loading images from file \"%s\" (file format: %s).";
constexpr const char* SErrorLoadingStream = "Error while loading images from stream %p (file format: %s).";
constexpr const char* SErrorSavingFile = "Error while saving images to file \"%s\" (file format: %s).";
constexpr const char* SErrorSavingStream = "Error while saving images to stream %p (file format: %s).";

// Strips spaces and control bytes from both ends. The unsigned cast matters: a UTF-8 byte such as
// 0xC3 is negative in a signed char and would be taken for a blank.
std::string Trim(const std::string& S) {
  size_t b = 0, e = S.size();
  while (b < e && static_cast<unsigned char>(S[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(S[e - 1]) <= ' ') --e;
  return S.substr(b, e - b);
}

std::string LowerCase(std::string S) {
  for (char& c : S) c = char(std::tolower(static_cast<unsigned char>(c)));
  return S;
}

bool SameText(const std::string& A, const std::string& B) { return LowerCase(A) == LowerCase(B); }

std::string ExtractFileName(const std::string& Path) {
  size_t p = Path.find_last_of('/');
  return p == std::string::npos ? Path : Path.substr(p + 1);
}

// Extension with its dot, "" when the name part has none.
std::string ExtractFileExt(const std::string& Path) {
  size_t p = Path.find_last_of("./");
  if (p == std::string::npos || Path[p] != '.') return std::string();
  return Path.substr(p);
}

// Wildcard match: '*' any run (also none), '?' one character, letters
// without regard to case; an empty mask matches everything. Greedy with one
// back-track point, so no pattern can make it exponential.
bool MatchesMask(const std::string& Name, const std::string& Mask) {
  if (Mask.empty()) return true;
  // starM is the last '*' seen and starN the name position where its run ends. On a mismatch the
  // star swallows one more character and matching restarts just behind it. For "a.b.c" against
  // "*.c", the first '.' fits but 'b' does not, so the run grows to "a.b" and ".c" then reaches
  // the end.
  size_t n = 0, m = 0, starM = std::string::npos, starN = 0;
  auto eq = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  };
  while (n < Name.size()) {
    // Without the '*' exclusion, a name containing a literal '*' would consume the star as an
    // ordinary character.
    if (m < Mask.size() && (Mask[m] == '?' || (Mask[m] != '*' && eq(Mask[m], Name[n])))) {
      ++n;
      ++m;
    } else if (m < Mask.size() && Mask[m] == '*') {
      starM = m++;
      starN = n;
    } else if (starM != std::string::npos) {
      m = starM + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (m < Mask.size() && Mask[m] == '*') ++m;
  return m == Mask.size();
}

std::string JoinMasks(const std::vector<std::string>& Masks) {
  std::string out;
  for (size_t i = 0; i < Masks.size(); ++i) {
    if (i) out += ';';
    out += Masks[i];
  }
  return out;
}

// Closes a handle when the scope is left by an exception; the normal path
// closes explicitly so that a failing flush is reported.
class THandleGuard {
 public:
  THandleGuard(const TIOFunctions& IO, TIOHandle Handle) : FIO(IO), FHandle(Handle) {}
  ~THandleGuard() {
    try {
      if (FHandle) FIO.Close(FHandle);
    } catch (...) {
    }
  }
  THandleGuard(const THandleGuard&) = delete;
  THandleGuard& operator=(const THandleGuard&) = delete;
  TIOHandle Get() const { return FHandle; }
  void Close() {
    // The handle is cleared before the call, so if closing throws, the destructor does not close
    // it a second time.
    TIOHandle h = FHandle;
    FHandle = nullptr;
    if (h) FIO.Close(h);
  }

 private:
  TIOFunctions FIO;
  TIOHandle FHandle;
};

}  // namespace

// ---------------------------------------------------------------------------
// TImageFileFormat

TImageFileFormat::TImageFileFormat(TMetadata* AMetadata) : Metadata(AMetadata ? AMetadata : &GlobalMetadata()) {}

bool TImageFileFormat::LoadData(TIOHandle, TDynImageDataArray&, bool) {
  throw EImagingError(FormatStr(SFormatCantLoad, Name.c_str()));
}

bool TImageFileFormat::SaveData(TIOHandle, const TDynImageDataArray&, int32_t) {
  throw EImagingError(FormatStr(SFormatCantSave, Name.c_str()));
}

void TImageFileFormat::ConvertToSupported(TImageData&, const TFormatDescriptor&) {}

bool TImageFileFormat::IsSupported(const TImageData& Image) const {
  // The range check comes first because bitset::test throws std::out_of_range from 256 up, and a
  // negative format would turn into a huge index.
  return Image.Format >= 0 && Image.Format < 256 && GetSupportedFormats().test(size_t(Image.Format));
}

bool TImageFileFormat::TestFormat(TIOHandle) { return false; }

// Replaces both lists from a text such as "*.jpg, *.jpeg", which gives the masks "*.jpg" and
// "*.jpeg" and the extensions "jpg" and "jpeg". Quotes are dropped, and a comma between them does
// not split. Masks without a dot, or ending in ".*", add no extension. The first extension stands
// for the format in detection results and error texts, so the order of the items matters.
void TImageFileFormat::AddMasks(const std::string& Text) {
  Extensions.clear();
  Masks.clear();
  // Comma-separated; double quotes may enclose an item.
  if (!Text.empty()) {
    std::string item;
    bool quoted = false;
    for (char c : Text) {
      if (c == '"') {
        quoted = !quoted;
      } else if (c == ',' && !quoted) {
        Masks.push_back(Trim(item));
        item.clear();
      } else {
        item += c;
      }
    }
    Masks.push_back(Trim(item));
  }
  for (const std::string& mask : Masks) {
    size_t dot = mask.find_last_of('.');
    std::string ext = dot == std::string::npos ? std::string() : mask.substr(dot + 1);
    if (!ext.empty() && ext != "*") Extensions.push_back(ext);
  }
}

bool TImageFileFormat::TestFileName(const std::string& FileName) const {
  std::string name = ExtractFileName(FileName);
  for (const std::string& mask : Masks)
    if (MatchesMask(name, mask)) return true;
  return false;
}

bool TImageFileFormat::PrepareLoad(TIOHandle Handle, TDynImageDataArray& Images, bool) {
  Metadata->ClearMetaItems();
  FreeImagesInArray(Images);
  return Handle != nullptr;
}

// Runs after LoadData whether it succeeded or not. The images survive only if the load succeeded
// and the array passes TestImagesInArray; otherwise they are freed and the caller gets false, or
// an exception if a refusal was recorded.
bool TImageFileFormat::FinishLoad(TDynImageDataArray& Images, bool LoadResult) {
  if (!LoadResult || !TestImagesInArray(Images)) {
    FreeImagesInArray(Images);
    // A picture refused for its size is an error worth naming, not a file
    // the format did not understand.
    std::string refusal = TakeLoadRefusal();
    if (!refusal.empty()) throw EImagingError(refusal);
    return false;
  }
  if (LoadOverrideFormat != ifUnknown)
    for (TImageData& img : Images) ConvertToFormat(img, TImageFormat(LoadOverrideFormat));
  return true;
}

namespace {

// One process-wide name, shared by loads and detection. TInputNameScope restores the previous
// value instead of clearing it, so a load started inside another leaves the outer name intact.
std::string& InputFileName() {
  static std::string name;
  return name;
}

// Names the input for the formats' content tests while in scope.
class TInputNameScope {
 public:
  explicit TInputNameScope(const std::string& Name) : FSaved(InputFileName()) { InputFileName() = Name; }
  ~TInputNameScope() { InputFileName() = FSaved; }
  TInputNameScope(const TInputNameScope&) = delete;
  TInputNameScope& operator=(const TInputNameScope&) = delete;

 private:
  std::string FSaved;
};

}  // namespace

const std::string& GetInputFileName() { return InputFileName(); }

// Tests the content, then runs PrepareLoad, LoadData and FinishLoad in that order on one handle.
// It returns false for a format without CanLoad or a load that reports failure. Exceptions,
// including the one for a failed content test, leave Images freed and come out as a new
// EImagingError that names the file.
bool TImageFileFormat::LoadFromFile(const std::string& FileName, TDynImageDataArray& Images, bool OnlyFirstLevel) {
  if (!HasFeature(CanLoad)) return false;
  TInputNameScope named(FileName);
  // SetIO has to precede TestFormat and LoadData, since formats fetch their I/O table with GetIO.
  // The local copy keeps this call on the same table if a nested load installs another.
  SetIO(FileIO);
  TIOFunctions io = GetIO();
  try {
    THandleGuard handle(io, io.Open(FileName.c_str(), omReadOnly));
    if (!TestFormat(handle.Get())) throw EImagingError(FormatStr(SFileNotValid, FileName.c_str(), Name.c_str()));
    TLoadScope scope;
    bool result = PrepareLoad(handle.Get(), Images, OnlyFirstLevel);
    if (result) result = LoadData(handle.Get(), Images, OnlyFirstLevel);
    result = FinishLoad(Images, result);
    // Closed inside the try block, so an error from closing is wrapped too and the images are
    // dropped.
    handle.Close();
    return result;
  } catch (...) {
    FreeImagesInArray(Images);
    RaiseImagingWrapped(FormatStr(SErrorLoadingFile, FileName.c_str(), FirstExtension().c_str()));
  }
}

bool TImageFileFormat::LoadFromStream(TStream& Stream, TDynImageDataArray& Images, bool OnlyFirstLevel) {
  if (!HasFeature(CanLoad)) return false;
  // Braces are required: with parentheses this line would declare a function instead of creating
  // the scope object.
  TInputNameScope unnamed{std::string()};
  SetIO(StreamIO);
  TIOFunctions io = GetIO();
  try {
    THandleGuard handle(io, io.Open(&Stream, omReadOnly));
    if (!TestFormat(handle.Get()))
      throw EImagingError(FormatStr(SStreamNotValid, static_cast<void*>(&Stream), Name.c_str()));
    TLoadScope scope;
    bool result = PrepareLoad(handle.Get(), Images, OnlyFirstLevel);
    if (result) result = LoadData(handle.Get(), Images, OnlyFirstLevel);
    result = FinishLoad(Images, result);
    handle.Close();
    return result;
  } catch (...) {
    FreeImagesInArray(Images);
    RaiseImagingWrapped(FormatStr(SErrorLoadingStream, static_cast<void*>(&Stream), FirstExtension().c_str()));
  }
}

// Turns Index into a valid position and sets FirstIndex and LastIndex to the range to write. With
// three images, a multi-image format maps -1 to the range 0 to 2, 1 to image 1 alone, and 5 to
// image 0 alone. For a single-image format, -1 and 5 both select image 0. The images in the range
// are tested here, and one that fails refuses the whole save.
bool TImageFileFormat::PrepareSave(TIOHandle, const TDynImageDataArray& Images, int32_t& Index) {
  CheckOptionsValidity();
  if (!HasFeature(CanSave) || Images.empty()) return false;
  int32_t count = int32_t(Images.size());
  if (HasFeature(IsMultiImage)) {
    if (Index >= count) Index = 0;
    if (Index < 0) {
      Index = 0;
      FirstIndex = 0;
      LastIndex = count - 1;
    } else {
      FirstIndex = LastIndex = Index;
    }
    for (int32_t i = FirstIndex; i <= LastIndex; ++i)
      if (!TestImage(Images[size_t(i)])) return false;
    return true;
  }
  if (Index < 0 || Index >= count) Index = 0;
  FirstIndex = LastIndex = Index;
  return TestImage(Images[size_t(Index)]);
}

bool TImageFileFormat::WriteImages(TIOHandle Handle, const TDynImageDataArray& Images, int32_t Index) {
  // PrepareSave takes Index by reference and runs first, so SaveData receives the corrected value
  // rather than a raw -1.
  return PrepareSave(Handle, Images, Index) && SaveData(Handle, Images, Index);
}

bool TImageFileFormat::SaveToFile(const std::string& FileName, const TDynImageDataArray& Images, bool OnlyFirstLevel) {
  if (!HasFeature(CanSave) || !TestImagesInArray(Images)) return false;
  SetIO(FileIO);
  TIOFunctions io = GetIO();
  auto writeOne = [&](const std::string& Name, int32_t Index) {
    THandleGuard handle(io, io.Open(Name.c_str(), omCreate));
    if (!handle.Get()) return false;
    bool ok = WriteImages(handle.Get(), Images, Index);
    handle.Close();
    return ok;
  };
  try {
    if (HasFeature(IsMultiImage) || OnlyFirstLevel || Images.size() == 1)
      return writeOne(FileName, OnlyFirstLevel ? 0 : -1);
    // A single-image format writes each picture to its own numbered file.
    std::string ext = ExtractFileExt(FileName);
    // Saving three pictures as "out/pic.bmp" creates pic000.bmp, pic001.bmp and pic002.bmp in out;
    // a failure stops the loop and leaves the files already written.
    std::string base = FileName.substr(0, FileName.size() - ext.size());
    for (size_t i = 0; i < Images.size(); ++i)
      if (!writeOne(base + FormatStr("%.3d", int(i)) + ext, int32_t(i))) return false;
    return true;
  } catch (...) {
    // Unlike loading, saving goes through ReraiseImaging, so a subclass of EImagingError reaches
    // the caller with its class intact.
    ReraiseImaging(FormatStr(SErrorSavingFile, FileName.c_str(), FirstExtension().c_str()));
  }
}

bool TImageFileFormat::SaveToStream(TStream& Stream, const TDynImageDataArray& Images, bool OnlyFirstLevel) {
  if (!HasFeature(CanSave) || !TestImagesInArray(Images)) return false;
  SetIO(StreamIO);
  TIOFunctions io = GetIO();
  try {
    THandleGuard handle(io, io.Open(&Stream, omCreate));
    bool ok;
    if (HasFeature(IsMultiImage) || OnlyFirstLevel || Images.size() == 1) {
      ok = WriteImages(handle.Get(), Images, OnlyFirstLevel ? 0 : -1);
    } else {
      ok = true;
      for (size_t i = 0; i < Images.size() && ok; ++i) ok = WriteImages(handle.Get(), Images, int32_t(i));
    }
    handle.Close();
    return ok;
  } catch (...) {
    ReraiseImaging(FormatStr(SErrorSavingStream, static_cast<void*>(&Stream), FirstExtension().c_str()));
  }
}

// Finds a picture the format can write at the least cost. A supported image is passed on without
// copying its pixels; otherwise a clone goes through ConvertToSupported. With SaveOverrideFormat
// set, a clone is converted to that format first, and ConvertToSupported runs only if the result
// is still unsupported. A clone that ends up unsupported counts as failure.
bool TImageFileFormat::MakeCompatible(const TImageData& Image, TCompatibleImage& Compatible) {
  TImageData& c = Compatible.Image;
  InitImage(c);
  Compatible.Owned = false;
  bool ok;
  auto convertClone = [&]() {
    const TFormatDescriptor* d = FindDescriptor(c.Format);
    if (d) ConvertToSupported(c, *d);
    return IsSupported(c);
  };
  try {
    if (SaveOverrideFormat != ifUnknown) {
      if (!CloneImage(Image, c)) return false;
      ConvertToFormat(c, TImageFormat(SaveOverrideFormat));
      ok = IsSupported(c) || convertClone();
    } else if (IsSupported(Image)) {
      // Both now share Bits, so Owned must stay false or the caller's pixels would be freed with
      // Compatible.
      c = Image;
      return true;
    } else {
      if (!CloneImage(Image, c)) return false;
      ok = convertClone();
    }
  } catch (...) {
    // Owned is still false here, so TCompatibleImage's destructor would not release the clone. It
    // has to be freed by hand, and the comparison spares pixels that belong to Image.
    if (c.Bits != Image.Bits) FreeImage(c);
    InitImage(c);
    throw;
  }
  Compatible.Owned = c.Bits != Image.Bits;
  if (!ok) {
    if (Compatible.Owned) FreeImage(c);
    InitImage(c);
    Compatible.Owned = false;
  }
  return ok;
}

// ---------------------------------------------------------------------------
// Registry

namespace {

TFileFormatList& Formats() {
  static TFileFormatList List;
  return List;
}

std::once_flag FormatsOnce;

}  // namespace

// call_once makes threads racing for the first use wait until the built-ins are in place; if the
// setup throws, the next call tries again.
void EnsureFileFormats() {
  std::call_once(FormatsOnce, [] {
    InitImagingCore();
    GlobalMetadata();
    RegisterFileFormats();
  });
}

// Does not run EnsureFileFormats, so it can be used during the built-in registration: entering
// call_once again on the same flag from inside its own function would deadlock. A null format is
// ignored.
void AppendFileFormat(std::unique_ptr<TImageFileFormat> Format) {
  if (Format) Formats().push_back(std::move(Format));
}

void RegisterFileFormat(std::unique_ptr<TImageFileFormat> Format) {
  EnsureFileFormats();
  AppendFileFormat(std::move(Format));
}

// Erasing destroys the format, so pointers handed out by the Find functions or
// GetFileFormatAtIndex dangle after a successful call.
bool UnregisterFileFormat(TImageFileFormat* Format) {
  auto& list = Formats();
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& f) { return f.get() == Format; });
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

// The swap leaves the old list in NewList, so the caller becomes the owner of the previous
// formats. EnsureFileFormats runs first so that the built-ins are in the returned list and are not
// added to the new one later.
TFileFormatList ExchangeFileFormats(TFileFormatList NewList) {
  EnsureFileFormats();
  std::swap(Formats(), NewList);
  return NewList;
}

TImageFileFormat* FindFormatByExtension(const std::string& Ext) {
  EnsureFileFormats();
  std::string ext = !Ext.empty() && Ext[0] == '.' ? Ext.substr(1) : Ext;
  if (ext.empty()) return nullptr;
  auto& list = Formats();
  // Scanning from the back is what lets the latest registration win; i-- > 0 tests before
  // decrementing, so the unsigned index stops at 0.
  for (size_t i = list.size(); i-- > 0;)
    for (const std::string& e : list[i]->Extensions)
      if (SameText(e, ext)) return list[i].get();
  return nullptr;
}

TImageFileFormat* FindFormatByFileName(const std::string& FileName) {
  EnsureFileFormats();
  auto& list = Formats();
  for (size_t i = list.size(); i-- > 0;)
    if (list[i]->TestFileName(FileName)) return list[i].get();
  return nullptr;
}

TImageFileFormat* FindFormatByClass(const std::type_info& Class) {
  EnsureFileFormats();
  for (auto& f : Formats()) {
    const TImageFileFormat& format = *f;
    // Applied to a reference, typeid reports the dynamic class. The match is exact: a class
    // derived from the requested one is not found.
    if (typeid(format) == Class) return f.get();
  }
  return nullptr;
}

int32_t GetFileFormatCount() {
  EnsureFileFormats();
  return int32_t(Formats().size());
}

TImageFileFormat* GetFileFormatAtIndex(int32_t Index) {
  EnsureFileFormats();
  if (Index < 0 || size_t(Index) >= Formats().size()) return nullptr;
  return Formats()[size_t(Index)].get();
}

namespace {

// Each format tests from the same start position; a test that misbehaves
// (leaves the position elsewhere or throws) only loses its own vote.
bool TestAt(TImageFileFormat& Format, const TIOFunctions& IO, TIOHandle Handle, int64_t Start) {
  IO.Seek(Handle, Start, soBeginning);
  try {
    return Format.TestFormat(Handle);
  } catch (...) {
    return false;
  }
}

std::string FirstExt(const TImageFileFormat* Format) {
  return Format && !Format->Extensions.empty() ? Format->Extensions[0] : std::string();
}

}  // namespace

// Tries formats whose masks fit the name first, then all of them, so a misnamed file can still be
// recognised by content. Both passes start at the front of the registry, so the earliest
// registration wins here, the reverse of the lookups by name.
std::string DetectFileFormat(const std::string& FileName) {
  EnsureFileFormats();
  SetIO(FileIO);
  TIOFunctions io = GetIO();
  TInputNameScope named(FileName);
  THandleGuard handle(io, io.Open(FileName.c_str(), omReadOnly));
  if (!handle.Get()) return std::string();
  int64_t start = io.Tell(handle.Get());
  TImageFileFormat* found = nullptr;
  for (auto& f : Formats())
    if (f->TestFileName(FileName) && TestAt(*f, io, handle.Get(), start)) {
      found = f.get();
      break;
    }
  if (!found)
    for (auto& f : Formats())
      if (TestAt(*f, io, handle.Get(), start)) {
        found = f.get();
        break;
      }
  return FirstExt(found);
}

std::string DetectStreamFormat(TStream& Stream) {
  EnsureFileFormats();
  SetIO(StreamIO);
  TIOFunctions io = GetIO();
  TInputNameScope unnamed{std::string()};
  TIOHandle handle = io.Open(&Stream, omReadOnly);
  int64_t start = io.Tell(handle);
  std::string result;
  for (auto& f : Formats())
    if (TestAt(*f, io, handle, start)) {
      result = FirstExt(f.get());
      break;
    }
  // Puts the stream back where it was, so a load that follows reads from the same start.
  io.Seek(handle, start, soBeginning);
  io.Close(handle);
  return result;
}

bool IsFileNameSupported(const std::string& FileName) { return FindFormatByFileName(FileName) != nullptr; }

std::string BuildFilterString(bool ForOpening) {
  EnsureFileFormats();
  auto& list = Formats();
  std::string text, all;
  int32_t count = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    const TImageFileFormat& f = *list[i];
    if (!ForOpening && !f.HasFeature(CanSave)) continue;
    std::string m = JoinMasks(f.Masks);
    text += f.Name + " (" + m + ")|" + m;
    if (!all.empty()) all += ';';
    all += m;
    // The separator looks at the registry position, not at what is included.
    if (i + 1 < list.size()) text += '|';
    ++count;
  }
  // For formats A with *.a and B with *.b, opening gives "All Images (*.a;*.b)|*.a;*.b|A
  // (*.a)|*.a|B (*.b)|*.b"; a lone format gets no combined entry.
  if (ForOpening && count > 1) text = "All Images (" + all + ")|" + all + "|" + text;
  return text;
}

// Counts only the formats BuildFilterString lists, so both must keep the same CanSave test.
// Positions start at 1: a match on the second listed format gives 3 when opening, where the
// combined entry comes first, and 2 when saving. The earliest matching registration wins, and -1
// means no match.
int32_t FilterIndexForFileName(const std::string& FileName, bool ForOpening) {
  EnsureFileFormats();
  int32_t count = 0;
  for (auto& f : Formats()) {
    if (!ForOpening && !f->HasFeature(CanSave)) continue;
    if (f->TestFileName(FileName)) return ForOpening ? count + 2 : count + 1;
    ++count;
  }
  return -1;
}

// Detection hands over an extension, not a format, so the lookup picks the last registered format
// with that extension. An empty result, from unrecognised content or a format without extensions,
// gives null.
TImageFileFormat* FindLoaderForFile(const std::string& FileName) {
  return FindFormatByExtension(DetectFileFormat(FileName));
}

TImageFileFormat* FindLoaderForStream(TStream& Stream) {
  return FindFormatByExtension(DetectStreamFormat(Stream));
}

namespace {

// Keeps element 0 of a fresh load in Image and frees the rest.
bool TakeFirst(TDynImageDataArray& Loaded, bool Result, TImageData& Image) {
  if (Result && !Loaded.empty()) {
    Image = Loaded[0];
    // The slot is reset because Image now shares its pixels; otherwise FreeImagesInArray would
    // free them under the caller.
    InitImage(Loaded[0]);
  } else {
    Result = false;
  }
  FreeImagesInArray(Loaded);
  return Result;
}

void CheckStreamHasData(TStream& Stream) {
  if (Stream.Position() == Stream.Size()) throw EImagingError(SStreamHasNoData);
}

}  // namespace

bool LoadImageFromFile(const std::string& FileName, TImageData& Image) {
  TImageFileFormat* format = FindLoaderForFile(FileName);
  if (!format) return false;
  // Freed only once a loader is known, so unrecognised input leaves the caller's image untouched;
  // a load that fails later does not bring it back.
  FreeImage(Image);
  TDynImageDataArray loaded;
  bool result = format->LoadFromFile(FileName, loaded, true);
  return TakeFirst(loaded, result, Image);
}

bool LoadImageFromStream(TStream& Stream, TImageData& Image) {
  CheckStreamHasData(Stream);
  TImageFileFormat* format = FindLoaderForStream(Stream);
  if (!format) return false;
  FreeImage(Image);
  TDynImageDataArray loaded;
  bool result = format->LoadFromStream(Stream, loaded, true);
  return TakeFirst(loaded, result, Image);
}

bool LoadImagesFromFile(const std::string& FileName, TDynImageDataArray& Images) {
  TImageFileFormat* format = FindLoaderForFile(FileName);
  if (!format) return false;
  FreeImagesInArray(Images);
  return format->LoadFromFile(FileName, Images, false);
}

bool LoadImagesFromStream(TStream& Stream, TDynImageDataArray& Images) {
  CheckStreamHasData(Stream);
  TImageFileFormat* format = FindLoaderForStream(Stream);
  if (!format) return false;
  FreeImagesInArray(Images);
  return format->LoadFromStream(Stream, Images, false);
}

bool SaveImageToFile(const std::string& FileName, const TImageData& Image) {
  TImageFileFormat* format = FindFormatByFileName(FileName);
  if (!format) return false;
  // A shallow copy that is not freed here; the pixels stay the caller's.
  TDynImageDataArray one{Image};
  return format->SaveToFile(FileName, one, true);
}

bool SaveImageToStream(const std::string& Ext, TStream& Stream, const TImageData& Image) {
  TImageFileFormat* format = FindFormatByExtension(Ext);
  if (!format) return false;
  TDynImageDataArray one{Image};
  return format->SaveToStream(Stream, one, true);
}

bool SaveImagesToFile(const std::string& FileName, const TDynImageDataArray& Images) {
  TImageFileFormat* format = FindFormatByFileName(FileName);
  return format && format->SaveToFile(FileName, Images, false);
}

bool SaveImagesToStream(const std::string& Ext, TStream& Stream, const TDynImageDataArray& Images) {
  TImageFileFormat* format = FindFormatByExtension(Ext);
  return format && format->SaveToStream(Stream, Images, false);
}
