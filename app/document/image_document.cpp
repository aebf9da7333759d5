#include "app/document/image_document.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/canvas.h"
#include "engine/conversion.h"
#include "engine/errors.h"
#include "engine/file_format.h"
#include "engine/streams.h"

namespace {

std::string ToLower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

std::string DirectoryOf(const std::string& Path) {
  size_t slash = Path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return Path.substr(0, slash);
}

// Path without its extension (the dot included).
std::string WithoutExtension(const std::string& Path) {
  size_t slash = Path.find_last_of('/');
  size_t dot = Path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return Path;
  return Path.substr(0, dot);
}

std::string IndexedName(const std::string& Path, int32_t Index, const std::string& Ext) {
  char digits[16];
  std::snprintf(digits, sizeof(digits), "%03d", Index);
  return WithoutExtension(Path) + digits + Ext;
}

bool FileExists(const std::string& Path) {
  struct stat st;
  return ::stat(Path.c_str(), &st) == 0;
}

// A fresh, uniquely named file next to Target with the given extension; it
// gets the permissions a newly created file would get (or the target's own).
std::string MakeSiblingTemporary(const std::string& Target, const std::string& Ext) {
  std::string templ = DirectoryOf(Target) + "/.orvalis-XXXXXX" + Ext;
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  int fd = mkstemps(buf.data(), int(Ext.size()));
  if (fd < 0)
    throw EImagingError(FormatStr("Cannot create a file in \"%s\": %s", DirectoryOf(Target).c_str(),
                                  std::strerror(errno)));
  struct stat st;
  mode_t mode;
  if (::stat(Target.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  ::fchmod(fd, mode);
  ::close(fd);
  return std::string(buf.data());
}

// The base canvas draws every format with a descriptor that is not block
// compressed or 1-bit; the others are converted once after loading.
bool CanvasCanDraw(TImageFormat Format) { return TImagingCanvas::GetSupportedFormats().Contains(Format); }

}  // namespace

// ---------------------------------------------------------------------------
// Text helpers

std::string FormatByteSize(int64_t Count, char DecimalSeparator) {
  static const char* const Units[] = {"KB", "MB", "GB", "TB"};
  if (Count < 1024) return std::to_string(Count) + " Byte";
  int unit = 0;
  double divisor = 1024.0;
  while (unit < 3 && Count >= int64_t(divisor * 1024.0)) {
    divisor *= 1024.0;
    ++unit;
  }
  std::string text = FormatStr("%.2f", double(Count) / divisor);
  std::replace(text.begin(), text.end(), '.', DecimalSeparator);
  return text + " " + Units[unit];
}

std::string FormatDescription(const std::string& Ext, const std::string& UnknownText) {
  static const std::pair<const char*, const char*> Table[] = {
      {".avif", "AV1 Image File Format"},
      {".webp", "Google WebP"},
      {".svg", "Scalable Vector Graphics"},
      {".heic", "Apple High Efficiency Image Container"},
      {".pcx", "PiCture eXchange"},
      {".lzp", "LazPaint"},
      {".hdr", "Radiance RGBE"},
      {".ico", "Windows Icon"},
      {".icos", "iOS Icon"},
      {".cur", "Cursor"},
      {".pdn", "PaintDotNet"},
      {".pnm", "Portable Network BitMap"},
      {".apng", "Animated Portable Network Graphics"},
  };
  std::string ext = ToLower(Ext);
  for (const auto& row : Table)
    if (ext == row.first) return row.second;
  return UnknownText;
}

int64_t GetFileSize(const std::string& FileName) {
  struct stat st;
  if (FileName.empty() || ::stat(FileName.c_str(), &st) != 0) return 0;
  return int64_t(st.st_size);
}

std::string LowerExtension(const std::string& FileName) {
  size_t slash = FileName.find_last_of('/');
  size_t dot = FileName.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return ToLower(FileName.substr(dot));
}

std::string ExtractFileName(const std::string& FileName) {
  size_t slash = FileName.find_last_of('/');
  return slash == std::string::npos ? FileName : FileName.substr(slash + 1);
}

// ---------------------------------------------------------------------------
// TImageDocument

TImageDocument::TImageDocument() = default;

TImageDocument::~TImageDocument() {
  if (FTempDir.empty()) return;
  if (DIR* dir = ::opendir(FTempDir.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") ::unlink((FTempDir + "/" + name).c_str());
    }
    ::closedir(dir);
  }
  ::rmdir(FTempDir.c_str());
}

const std::vector<std::string>& TImageDocument::SupportedExtensions() {
  static const std::vector<std::string> List = {
      ".bmp", ".dib", ".jpg", ".jpeg", ".jfif", ".jpe", ".jif", ".png", ".apng", ".mng", ".jng",
      ".gif", ".dds", ".tga", ".tga", ".pbm", ".pgm", ".pnm", ".ppm", ".pam", ".pfm", ".hdr",
      ".tif", ".tiff", ".psd", ".pdd", ".pcx", ".xpm", ".bsi", ".cif", ".rci", ".img", ".dagtexture",
      ".dagsky", ".dat", ".avif", ".webp", ".svg", ".heic", ".lzp", ".cur", ".ico", ".pdn"};
  return List;
}

bool TImageDocument::IsSupportedExtension(const std::string& Ext) {
  for (const std::string& e : SupportedExtensions())
    if (e == Ext) return true;
  return false;
}

std::string TImageDocument::PrivateTempDir() {
  if (FTempDir.empty()) {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/orvalis-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw EImagingError("Cannot create a temporary folder.");
    FTempDir = buf.data();
  }
  return FTempDir;
}

void TImageDocument::Reset() {
  FImages.CreateBlank(32, 32, ifA8R8G8B8, 1);
  FFrameFormats.clear();
  FFrameSizes.clear();
}

void TImageDocument::RecordFrames() {
  const int32_t count = FImages.ImageCount();
  FFrameFormats.assign(size_t(count), ifUnknown);
  FFrameSizes.assign(size_t(count), 0);
  for (int32_t i = 0; i < count; ++i) {
    FImages.SetActiveIndex(i);
    if (!FImages.Valid()) continue;
    FFrameFormats[size_t(i)] = FImages.Format();
    FFrameSizes[size_t(i)] = FImages.Size();
    if (!CanvasCanDraw(FImages.Format()) && ConvertToFormat(*FImages.CurrentData(), ifA8R8G8B8))
      FImages.NotifyDataSizeChanged();
  }
  FImages.SetActiveIndex(0);
}

bool TImageDocument::LoadThroughStream(const std::string& Path, TLoadResult& Result) {
  // Opening is outside the guard: a file that cannot be opened fails the
  // whole load, a file that does not decode only fails this row.
  TFileStream stream(Path, fmOpenRead);
  const int64_t t0 = GetTimeMicroseconds();
  bool ok = false;
  try {
    FImages.Clear();
    FImages.LoadAllFromStream(stream);
    ok = FImages.ImageCount() > 0;
  } catch (const std::exception&) {
    ok = false;
  }
  RecordFrames();
  FLoadTime = int32_t((GetTimeMicroseconds() - t0) / 1000);
  FImages.SetActiveIndex(0);
  if (ok) {
    const TFormatDescriptor* d = FImages.Valid() ? FindDescriptor(FImages.Format()) : nullptr;
    Result.FormatText = std::to_string(d ? d->BytesPerPixel : 0) + " Bit";
    Result.Width = FImages.Width();
    Result.Height = FImages.Height();
    Result.ByteSize = stream.Size();
  }
  return ok;
}

bool TImageDocument::LoadPortableAnyMap(TLoadResult& Result) { return LoadThroughStream(FLastFile, Result); }

bool TImageDocument::LoadAnimatedPng(TLoadResult& Result) {
  // The engine picks PNG by name, so it reads a private ".png" copy.
  std::string copy = PrivateTempDir() + "/" + ExtractFileName(WithoutExtension(FLastFile)) + ".png";
  {
    TMemoryStream data;
    data.LoadFromFile(FLastFile);
    data.SaveToFile(copy);
  }
  struct Remover {
    std::string Path;
    ~Remover() { ::unlink(Path.c_str()); }
  } remover{copy};
  return LoadThroughStream(copy, Result);
}

TLoadResult TImageDocument::LoadCurrentFile() {
  TLoadResult result;
  if (GetFileSize(FLastFile) < MinimumFileSize || !FileExists(FLastFile)) {
    Reset();
    result.SizeGateRejected = true;
    return result;
  }
  try {
    const std::string ext = LowerExtension(FLastFile);
    // Rows for back ends outside the engine. Those that are not part of this
    // build fail, and the file goes on to the engine like after any failing row.
    using Loader = bool (TImageDocument::*)(TLoadResult&);
    static const std::pair<const char*, Loader> Rows[] = {
        {".avif", nullptr}, {".webp", nullptr}, {".svg", nullptr},
        {".heic", nullptr}, {".lzp", nullptr},  {".ico", nullptr},
        {".cur", nullptr},  {".pdn", nullptr},  {".pnm", &TImageDocument::LoadPortableAnyMap},
        {".apng", &TImageDocument::LoadAnimatedPng},
    };
    for (const auto& row : Rows) {
      if (ext != row.first || row.second == nullptr) continue;
      if ((this->*row.second)(result)) {
        result.Kind = TLoadKind::BackEnd;
        return result;
      }
    }

    if (DetectFileFormat(FLastFile).empty()) {
      Reset();
      return result;
    }
    const int64_t t0 = GetTimeMicroseconds();
    FImages.LoadAllFromFile(FLastFile);
    if (FImages.ImageCount() == 0 || !TestImagesInArray(FImages.Images())) {
      Reset();
      return result;
    }
    FLoadTime = int32_t((GetTimeMicroseconds() - t0) / 1000);
    RecordFrames();
    FImages.SetActiveIndex(0);
    result.Kind = TLoadKind::Engine;
  } catch (const std::exception&) {
    Reset();
    result.Kind = TLoadKind::Failed;
  }
  return result;
}

TImageFacts TImageDocument::Facts() const {
  TImageFacts f;
  f.FileName = ExtractFileName(FLastFile);
  f.FileSize = GetFileSize(FLastFile);
  f.ImageCount = FImages.ImageCount();
  f.ActiveIndex = FImages.ActiveIndex();
  if (FImages.Valid()) {
    f.Width = FImages.Width();
    f.Height = FImages.Height();
  }
  f.HasDpi = GlobalMetadata().GetPhysicalPixelSize(1, f.DpiX, f.DpiY);
  const std::string ext = LowerExtension(FLastFile);
  if (ext != ".apng")
    if (TImageFileFormat* fmt = FindFormatByFileName(FLastFile)) f.FileFormat = fmt->Name;
  if (f.FileFormat.empty()) f.FileFormat = FormatDescription(ext);
  size_t i = size_t(std::max(f.ActiveIndex, 0));
  if (i < FFrameFormats.size()) {
    f.DataFormat = GetFormatName(FFrameFormats[i]);
    f.ByteSize = FFrameSizes[i];
  }
  return f;
}

// ---------------------------------------------------------------------------
// Saving

void TImageDocument::SaveCopy(const std::string& FileName, bool ActiveOnly) {
  if (!FImages.Valid()) throw EImagingError("There is no image to save.");
  const std::string ext = LowerExtension(FileName);
  static const char* const PendingRows[] = {".avif", ".webp", ".svg", ".heic", ".pcx",
                                            ".lzp",  ".ico",  ".cur", ".pdn"};
  for (const char* row : PendingRows)
    if (ext == row) throw EImagingError(FormatStr("Saving \"%s\" files is not available yet.", row));
  if (ext == ".pnm")
    SaveThroughTemporary(FileName, ".pgm", ActiveOnly);  // written as a graymap, whatever the colours
  else if (ext == ".apng")
    SaveThroughTemporary(FileName, ".png", ActiveOnly);
  else
    SaveThroughTemporary(FileName, ext, ActiveOnly);
}

void TImageDocument::EngineSave(const std::string& FileName, bool ActiveOnly) {
  bool ok = ActiveOnly ? SaveImageToFile(FileName, *FImages.CurrentData())
                       : SaveImagesToFile(FileName, FImages.Images());
  if (!ok) throw EImagingError(FormatStr("The image could not be written to \"%s\".", FileName.c_str()));
}

// The writer works on a temporary file beside the target; only a complete
// file replaces the target, so a failed save loses nothing and leaves nothing.
void TImageDocument::SaveThroughTemporary(const std::string& FileName, const std::string& EngineExt,
                                          bool ActiveOnly) {
  TImageFileFormat* format = FindFormatByFileName("x" + EngineExt);
  if (!format || !(format->Features & CanSave))
    throw EImagingError(FormatStr("No image format can save \"%s\" files.", LowerExtension(FileName).c_str()));
  const std::string targetExt = FileName.substr(WithoutExtension(FileName).size());
  const bool perImageFiles = !ActiveOnly && FImages.ImageCount() > 1 && !(format->Features & IsMultiImage);
  const std::string temp = MakeSiblingTemporary(FileName, EngineExt);
  std::vector<std::pair<std::string, std::string>> moves;  // temporary -> final
  if (perImageFiles) {
    for (int32_t i = 0; i < FImages.ImageCount(); ++i)
      moves.emplace_back(IndexedName(temp, i, EngineExt), IndexedName(FileName, i, targetExt));
  } else {
    moves.emplace_back(temp, FileName);
  }
  auto removeTemporaries = [&] {
    ::unlink(temp.c_str());
    for (const auto& m : moves) ::unlink(m.first.c_str());
  };
  try {
    EngineSave(temp, ActiveOnly);
  } catch (...) {
    removeTemporaries();
    throw;
  }
  for (const auto& m : moves) {
    if (!FileExists(m.first)) continue;  // a writer that stopped early
    if (std::rename(m.first.c_str(), m.second.c_str()) != 0) {
      std::string reason = std::strerror(errno);
      removeTemporaries();
      throw EImagingError(FormatStr("Cannot write \"%s\": %s", m.second.c_str(), reason.c_str()));
    }
  }
  if (perImageFiles) ::unlink(temp.c_str());
}
