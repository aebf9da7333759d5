/*
 * Loads an image file into FImages and writes copies of it in many formats. LoadCurrentFile clears
 * the state of the last file, then tries decoder rows chosen by content and by name, and falls
 * back to the engine's own loader. Both paths end in the Record functions, which fill per-frame
 * vectors for format, size, delay and metadata, indexed like FImages. Saving runs from SaveCopy
 * through SaveCopyAs to a writer for the extension, and that writer fills a temporary that
 * replaces the target at the end. Loading and saving also talk to the engine through the shared
 * GlobalMetadata() object, so the order of calls around it matters.
 */
#include "app/document/image_document.h"

#include "engine/colour_management.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/document/file_set.h"
#include "app/document/format_table.h"
#include "engine/canvas.h"
#include "engine/conversion.h"
#include "engine/errors.h"
#include "engine/file_format.h"
#include "engine/formats/jpeg.h"
#include "engine/load_limits.h"
#include "engine/memory.h"
#include "engine/streams.h"
#include "heif/camera_raw_format.h"
#include "heif/exr_format.h"
#include "raster2/jxl_file.h"

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// signed char gives for bytes above 127.
std::string ToLower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// Path without its extension (the dot included).
std::string WithoutExtension(const std::string& Path) {
  size_t slash = Path.find_last_of('/');
  size_t dot = Path.find_last_of('.');
  // A dot before the last slash belongs to a folder. In "/tmp/a.b/photo" the dot is at 6 and the
  // slash at 8, so the path comes back whole instead of being cut inside the folder name.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return Path;
  return Path.substr(0, dot);
}

// Puts the number between the stem and Ext: "scan.tif" with index 7 and ".tif" gives
// "scan007.tif". Three digits are a minimum width, so index 1000 gives four digits and names stay
// distinct.
std::string IndexedName(const std::string& Path, int32_t Index, const std::string& Ext) {
  char digits[16];
  std::snprintf(digits, sizeof(digits), "%03d", Index);
  return WithoutExtension(Path) + digits + Ext;
}

// True for anything stat can reach, folders included. A path that cannot be looked up counts as
// absent.
bool FileExists(const std::string& Path) {
  struct stat st;
  return ::stat(Path.c_str(), &st) == 0;
}

// Output for the SVG export: a million short lines are formatted by hand into
// one block, and the file sees only large writes.
class TBlockWriter {
 public:
  static constexpr size_t BlockSize = size_t(1) << 20;

  // Target is kept as a reference and must outlive the writer. The destructor writes nothing, so
  // the owner has to call Flush after the last Commit or the tail of the output is lost. The
  // descriptor stays the caller's to close.
  TBlockWriter(int Fd, const std::string& Target) : FFd(Fd), FTarget(Target), FBlock(BlockSize) {}

  // Room for Count more bytes (Count well under BlockSize).
  char* Reserve(size_t Count) {
    // The block does not grow; it is written out and reused from the start. With 1048500 bytes
    // used, a request for 128 would pass 1048576, so the block is flushed first. The returned
    // pointer is good until the next Reserve, and nothing counts as written until Commit gets the
    // end pointer.
    if (FUsed + Count > FBlock.size()) Flush();
    return FBlock.data() + FUsed;
  }
  void Commit(const char* End) { FUsed = size_t(End - FBlock.data()); }

  void Flush() {
    const char* p = FBlock.data();
    size_t left = FUsed;
    // write may take fewer bytes than asked, so the loop goes on from where it stopped. An
    // interrupted call is repeated. A result of zero is reported as EIO, since repeating it could
    // loop forever.
    while (left > 0) {
      ssize_t n = ::write(FFd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Fail(n < 0 ? errno : EIO);
      p += n;
      left -= size_t(n);
    }
    FUsed = 0;
  }

  // The message names the final target, not the temporary that is really being written. The error
  // code comes in as a value, so a caller can pick it before other calls change errno.
  [[noreturn]] void Fail(int Error) const {
    throw EImagingError(FormatStr("Cannot write \"%s\": %s", FTarget.c_str(), std::strerror(Error)));
  }

 private:
  int FFd;
  const std::string& FTarget;
  std::vector<char> FBlock;
  size_t FUsed = 0;
};

char* PutText(char* P, const char* Text, size_t Length) {
  std::memcpy(P, Text, Length);
  return P + Length;
}

// Writes no terminator and returns the new end. Ten digits are enough for the largest value,
// 4294967295. The digits come out lowest first and are copied back in reverse; the do loop makes
// zero print as "0".
char* PutDecimal(char* P, uint32_t Value) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = char('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  while (n > 0) *P++ = digits[--n];
  return P;
}

// Two upper-case hex digits for every byte value.
struct THexTable {
  char Pairs[256][2];
  // The high four bits choose the first digit and the low four the second: 175 is 10 * 16 + 15 and
  // becomes "AF". The pairs have no terminator, so they must be copied with length 2.
  THexTable() {
    static const char Digits[] = "0123456789ABCDEF";
    for (int i = 0; i < 256; ++i) {
      Pairs[i][0] = Digits[i >> 4];
      Pairs[i][1] = Digits[i & 15];
    }
  }
};

// Colours of row Y as red, green, blue byte triples.
void ReadRowColours(const TBitmap& Bitmap, int32_t Y, std::vector<uint8_t>& Rgb) {
  // Rgb is not resized here: the caller must hand over at least three bytes per pixel of the row.
  const int32_t w = Bitmap.Width();
  const uint8_t* row = Bitmap.ScanLine(Y);
  uint8_t* out = Rgb.data();
  const int32_t bits = Bitmap.BitsPerPixel();
  // Whole-byte pixels are read straight from the row. Other depths go through Pixel(), which is
  // one call per pixel. Alpha is dropped in both cases.
  if (bits == 32 || bits == 24) {
    const int32_t step = bits / 8;
    // Green is in the middle either way, so only the ends change places: r = 0 gives b = 2, and r
    // = 2 gives b = 0.
    const int r = Bitmap.RedFirst() ? 0 : 2, b = 2 - r;
    for (int32_t x = 0; x < w; ++x, row += step, out += 3) {
      out[0] = row[r];
      out[1] = row[1];
      out[2] = row[b];
    }
    return;
  }
  for (int32_t x = 0; x < w; ++x, out += 3) {
    TPixel32 p = Bitmap.Pixel(x, Y);
    out[0] = p.R;
    out[1] = p.G;
    out[2] = p.B;
  }
}

// Returns how many bytes were read, 0 to 16. A file that cannot be opened gives 0, the same as an
// empty one. The rest of Head stays zero, so callers have to check the count before trusting a
// comparison.
uint8_t FirstBytes(const std::string& Path, uint8_t (&Head)[16]) {
  std::memset(Head, 0, sizeof(Head));
  std::FILE* f = std::fopen(Path.c_str(), "rb");
  if (!f) return 0;
  const size_t n = std::fread(Head, 1, sizeof(Head), f);
  std::fclose(f);
  return uint8_t(n);
}

}  // namespace

// ---------------------------------------------------------------------------
// Text helpers

std::string FormatByteSize(int64_t Count, char DecimalSeparator) {
  static const char* const Units[] = {"KB", "MB", "GB", "TB"};
  if (Count < 1024) return std::to_string(Count) + " Byte";
  int unit = 0;
  double divisor = 1024.0;
  // Each step moves to the next unit once Count reaches 1024 of the present one. 1536 stays at KB
  // and gives "1.50 KB"; 1048576 moves on and gives "1.00 MB". The limit of 3 keeps the index
  // inside Units, so larger counts are still shown in TB.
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
      {".ora", "OpenRaster"},
      {".hdr", "Radiance RGBE"},
      {".ico", "Windows Icon"},
      {".icos", "iOS Icon"},
      {".cur", "Cursor"},
      {".pdn", "PaintDotNet"},
      {".pnm", "Portable Network BitMap"},
      {".apng", "Animated Portable Network Graphics"},
      {".exr", "OpenEXR"},
      {".jp2", "JPEG 2000"},
      {".j2k", "JPEG 2000 codestream"},
      {".j2c", "JPEG 2000 codestream"},
      {".jpf", "JPEG 2000"},
      {".jpx", "JPEG 2000"},
      {".jxl", "JPEG XL"},
      {".heif", "High Efficiency Image File Format"},
      {".hif", "High Efficiency Image File Format"},
      {".avifs", "AV1 Image Sequence"},
  };
  // Ext is expected with its dot, in any case. The table wins over the camera raw test, and
  // UnknownText comes back when neither knows the extension.
  std::string ext = ToLower(Ext);
  for (const auto& row : Table)
    if (ext == row.first) return row.second;
  if (IsCameraRawExtension(ext)) return "Camera RAW";
  return UnknownText;
}

// Zero stands for an empty name, a missing file and an empty file alike. A caller that must tell
// them apart needs FileExists as well.
int64_t GetFileSize(const std::string& FileName) {
  struct stat st;
  if (FileName.empty() || ::stat(FileName.c_str(), &st) != 0) return 0;
  return int64_t(st.st_size);
}

std::string LowerExtension(const std::string& FileName) {
  size_t slash = FileName.find_last_of('/');
  size_t dot = FileName.find_last_of('.');
  // The result includes the dot and is empty when the last path part has none.
  // SaveThroughTemporary relies on the empty result to choose its error message.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return ToLower(FileName.substr(dot));
}

std::string ExtractFileName(const std::string& FileName) {
  size_t slash = FileName.find_last_of('/');
  return slash == std::string::npos ? FileName : FileName.substr(slash + 1);
}

// ---------------------------------------------------------------------------
// TImageDocument

TImageDocument::TImageDocument() { RegisterLibraryFormats(); }

// The folder exists only if PrivateTempDir was called. rmdir works on empty folders only, so the
// files go first. Just plain entries are unlinked, so a subfolder made in there would keep the
// folder alive.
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
      ".dagsky", ".dat", ".avif", ".webp", ".svg", ".heic", ".lzp", ".cur", ".ico", ".pdn", ".ora",
      ".jxl", ".heif", ".hif", ".avifs"};
  return List;
}

const std::vector<std::string>& TImageDocument::LibraryExtensions() {
  static const std::vector<std::string> List = [] {
    std::vector<std::string> list = {".exr", ".jp2", ".j2k", ".j2c", ".jpf", ".jpx"};
    for (const std::string& e : CameraRawExtensions()) list.push_back(e);
    return list;
  }();
  return List;
}

// The comparison is exact, so Ext must be lower case and start with the dot, as LowerExtension
// returns it. The loop runs over pointers to the two lists, which avoids copying them.
bool TImageDocument::IsSupportedExtension(const std::string& Ext) {
  for (const auto* list : {&SupportedExtensions(), &LibraryExtensions()})
    for (const std::string& e : *list)
      if (e == Ext) return true;
  return false;
}

std::string TImageDocument::PrivateTempDir() {
  // The folder is made on first use and the same one is returned afterwards, until the destructor
  // removes it.
  if (FTempDir.empty()) {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/orvalis-XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs a writable, terminated buffer
    // rather than the string's constant data.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw EImagingError("Cannot create a temporary folder.");
    FTempDir = buf.data();
  }
  return FTempDir;
}

// Leaves one blank 32 by 32 picture, so FImages still holds an image after a failed load. The
// per-frame vectors are emptied with it, otherwise they would describe frames of a file that is no
// longer there.
void TImageDocument::Reset() {
  FImages.CreateBlank(32, 32, ifA8R8G8B8, 1);
  FFrameFormats.clear();
  FFrameSizes.clear();
  FFrameDelays.clear();
  FFrameMetadata.clear();
}

// Animated GIF and PNG name each frame's delay in the loaded metadata.
void TImageDocument::RecordFrameDelays() {
  // Rows outside the engine may have set them already (animated WebP).
  if (!FFrameDelays.empty()) return;
  // A single picture has no delay worth keeping. FFrameDelays then stays empty, which
  // RecordLoopCount and PrepareAnimationMetadata take as "not animated".
  const int32_t count = FImages.ImageCount();
  if (count < 2) return;
  bool any = false;
  std::vector<int32_t> delays(size_t(count), 0);
  for (int32_t i = 0; i < count; ++i) {
    const TMetaValue v = GlobalMetadata().GetMetaItem("FrameDelay", i);
    // The item may arrive as an integer or as a floating-point number. Both are clamped to 0 up to
    // INT32_MAX before the cast, as a larger value would not fit the vector's type.
    if (const auto* n = std::get_if<int64_t>(&v)) {
      delays[size_t(i)] = int32_t(std::clamp<int64_t>(*n, 0, INT32_MAX));
      any = true;
    } else if (const auto* d = std::get_if<double>(&v)) {
      delays[size_t(i)] = int32_t(std::clamp(*d, 0.0, double(INT32_MAX)));
      any = true;
    }
  }
  // Stored only if at least one frame named a delay. Frames without one then count as 0, so the
  // vector still has one entry per frame.
  if (any) FFrameDelays = std::move(delays);
}

// GIF and PNG name it in the loaded metadata; animated WebP sets it itself.
void TImageDocument::RecordLoopCount() {
  // A loop count of -1 means nothing has set it yet. The test for delays makes the order matter:
  // RecordFrameDelays must have run before this.
  if (FLoopCount >= 0 || FFrameDelays.empty()) return;
  const TMetaValue v = GlobalMetadata().GetMetaItem("AnimationLoops");
  if (const auto* n = std::get_if<int64_t>(&v)) FLoopCount = int32_t(std::clamp<int64_t>(*n, 0, INT32_MAX));
}

void TImageDocument::RecordFrameMetadata() {
  const int32_t count = FImages.ImageCount();
  // Rows outside the engine may have set them already.
  if (FFrameMetadata.size() == size_t(count)) return;
  // Starts every frame from an empty record, so items a frame does not name stay blank instead of
  // keeping an older value.
  FFrameMetadata.assign(size_t(count), TPictureMetadata{});
  auto text = [](const char* Id, int32_t Index) {
    const TMetaValue v = GlobalMetadata().GetMetaItem(Id, Index);
    const std::string* s = std::get_if<std::string>(&v);
    return s ? *s : std::string();
  };
  for (int32_t i = 0; i < count; ++i) {
    TPictureMetadata& m = FFrameMetadata[size_t(i)];
    m.Icc = text(SMetaIccProfile, i);
    m.IccApplied = text(SMetaIccApplied, i);
    DecodeColourDescription(text(SMetaColourDescription, i), m.Colour);
    m.Exif = text(SMetaExif, i);
    m.Xmp = text(SMetaXmp, i);
    m.Iptc = text(SMetaIptc, i);
    // The extended part is merged only into an existing main packet. Without the main packet it is
    // left out.
    if (!m.Xmp.empty()) m.Xmp = MergeExtendedXmp(m.Xmp, text(SMetaXmpExtended, i));
    const TMetaValue upright = GlobalMetadata().GetMetaItem(SMetaUpright, i);
    m.Upright = std::holds_alternative<int64_t>(upright) && std::get<int64_t>(upright) != 0;
    // An unknown resolution becomes 0 by 0. SaveThroughTemporary reads that as "none" and then
    // clears the resolution for saving instead of writing a made-up one.
    if (!GlobalMetadata().GetPhysicalPixelSize(ruDpi, m.DpiX, m.DpiY, false, i)) m.DpiX = m.DpiY = 0;
  }
  // What the engine's readers leave to the document (a TIFF's EXIF directory).
  if (count > 0) ReadFileMetadata(FLastFile, FFrameMetadata[0]);
}

TPictureMetadata TImageDocument::MetadataForSaving(int32_t Index) {
  // An index without a recorded frame or without an image gives empty metadata rather than an
  // error. Both sizes are checked because the vector and FImages can differ in length.
  if (Index < 0 || size_t(Index) >= FFrameMetadata.size() || Index >= FImages.ImageCount()) return {};
  const TImageData& image = FImages.Images()[size_t(Index)];
  // The leading :: calls the free function of the same name; inside the class the bare name would
  // find this member. The size of the picture as it is now goes along, and FSaveWarnings is passed
  // on for its remarks.
  return ::MetadataForSaving(FFrameMetadata[size_t(Index)], FMetadataKeep, image.Width, image.Height, FSaveWarnings);
}

void TImageDocument::RecordFrames() {
  const int32_t count = FImages.ImageCount();
  // Frames that turn out not to be valid keep ifUnknown and size 0, so the vectors stay aligned
  // with the image indexes.
  FFrameFormats.assign(size_t(count), ifUnknown);
  FFrameSizes.assign(size_t(count), 0);
  // Frames stay in the format they were decoded in (a bilevel page keeps
  // its bits; the window converts only the rows it draws), and what they
  // hold, as mapped, stays within the load's frame budget: frames past it are
  // left out, as the loaders do.
  const int64_t budget = GetLoadFrameBudget();
  int64_t held = 0;
  for (int32_t i = 0; i < count; ++i) {
    FImages.SetActiveIndex(i);
    if (!FImages.Valid()) continue;
    FFrameFormats[size_t(i)] = FImages.Format();
    FFrameSizes[size_t(i)] = FImages.Size();
    held += MappedBytes(FImages.Size());
    // The first frame is kept however large it is, so a load does not end with nothing. With a
    // budget of 100 and frames of 60 each, frame 0 brings the sum to 60 and frame 1 to 120, so the
    // document is cut to one image.
    const bool over = i > 0 && held > budget;
    if (over) {
      FLoadWarning = FrameBudgetMessage(i, count);
      // The first frame is made active before the count shrinks, because the active index is at
      // the frame about to be dropped.
      FImages.SetActiveIndex(0);
      FImages.SetImageCount(i);
      FFrameFormats.resize(size_t(i));
      FFrameSizes.resize(size_t(i));
      break;
    }
  }
  FImages.SetActiveIndex(0);
}

// Runs one decoder and turns a standard exception into false, so that LoadCurrentFile can go on to
// the next choice. T0 is the start time in microseconds; FLoadTime keeps milliseconds. The Record
// functions run even after a failure, on whatever FImages then holds.
bool TImageDocument::RunRow(int64_t T0, const std::function<bool()>& Decode) {
  bool ok = false;
  try {
    ok = Decode();
  } catch (const std::exception&) {
    ok = false;
  }
  // The decoder's warning is taken before RecordFrames, which may replace it with its message
  // about the frame budget. RecordFrames in turn comes before the other two, because it can lower
  // the image count they work by.
  if (ok) TakeLoadWarning();
  RecordFrames();
  RecordFrameDelays();
  RecordFrameMetadata();
  FLoadTime = int32_t((GetTimeMicroseconds() - T0) / 1000);
  FImages.SetActiveIndex(0);
  return ok;
}

bool TImageDocument::LoadThroughStream(const std::string& Path, TLoadResult& Result, TImageFileFormat* Format) {
  // Opening is outside the guard: a file that cannot be opened fails the
  // whole load, a file that does not decode only fails this row.
  TFileStream stream(Path, fmOpenRead);
  const bool ok = RunRow(GetTimeMicroseconds(), [&] {
    try {
      // Images of an earlier row or file are dropped first, so the count tested at the end speaks
      // for this decode alone.
      FImages.Clear();
      if (Format) {
        TDynImageDataArray loaded;
        Format->LoadFromStream(stream, loaded, false);
        FImages.AdoptImages(std::move(loaded));
      } else {
        FImages.LoadAllFromStream(stream);
      }
    } catch (const std::exception& e) {
      // The text is saved here because RunRow swallows the exception that is thrown on.
      Result.Error = e.what();
      throw;
    }
    return FImages.ImageCount() > 0;
  });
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

// Read by the engine's PNG format itself, whatever the content test of the
// other formats would say.
bool TImageDocument::LoadAnimatedPng(TLoadResult& Result) {
  return LoadThroughStream(FLastFile, Result, FindFormatByExtension("png"));
}

void TImageDocument::TakeLoadWarning() {
  const TMetaValue warning = GlobalMetadata().GetMetaItem(SMetaLoadWarning);
  // Without a warning in the metadata FLoadWarning is left as it is, not emptied.
  if (const std::string* text = std::get_if<std::string>(&warning)) FLoadWarning = *text;
}

TLoadResult TImageDocument::LoadCurrentFile() {
  TLoadResult result;
  // These resets are needed for more than tidiness. RecordFrameDelays, RecordLoopCount and
  // RecordFrameMetadata leave values alone that seem to be set already, so values left from the
  // last file would be taken for this one's.
  FFrameDelays.clear();
  FFrameMetadata.clear();
  FLoopCount = -1;
  FLoadNote.clear();
  FLoadWarning.clear();
  FRawPreviewOnView = false;
  FSceneLinear = false;
  FSourceKind = TSourceKind::None;
  // What the last load left in the engine's metadata (rows decoded, the
  // resolution) is not this file's: rows outside the engine never clear it.
  GlobalMetadata().ClearMetaItems();
  // Files below the minimum size are not given to a decoder. The result carries its own flag, so
  // the caller can tell this from a decoding error.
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
        {".avif", &TImageDocument::LoadAvif}, {".webp", &TImageDocument::LoadWebP},
        {".svg", &TImageDocument::LoadSvg},   {".heic", &TImageDocument::LoadHeic},
        {".lzp", &TImageDocument::LoadRaster2},  {".ico", &TImageDocument::LoadIcon},
        {".cur", &TImageDocument::LoadRaster2},  {".pdn", &TImageDocument::LoadRaster2},
        {".pnm", &TImageDocument::LoadPortableAnyMap},
        {".apng", &TImageDocument::LoadAnimatedPng},  {".ora", &TImageDocument::LoadRaster2},
        // Formats bound to libraries of their own.
        {".exr", &TImageDocument::LoadExr},
        {".jp2", &TImageDocument::LoadJpeg2000}, {".j2k", &TImageDocument::LoadJpeg2000},
        {".j2c", &TImageDocument::LoadJpeg2000}, {".jpf", &TImageDocument::LoadJpeg2000},
        {".jpx", &TImageDocument::LoadJpeg2000},
        {".dng", &TImageDocument::LoadCameraRaw}, {".cr2", &TImageDocument::LoadCameraRaw},
        {".cr3", &TImageDocument::LoadCameraRaw}, {".crw", &TImageDocument::LoadCameraRaw},
        {".nef", &TImageDocument::LoadCameraRaw}, {".nrw", &TImageDocument::LoadCameraRaw},
        {".arw", &TImageDocument::LoadCameraRaw}, {".srf", &TImageDocument::LoadCameraRaw},
        {".sr2", &TImageDocument::LoadCameraRaw}, {".orf", &TImageDocument::LoadCameraRaw},
        {".rw2", &TImageDocument::LoadCameraRaw}, {".raf", &TImageDocument::LoadCameraRaw},
        {".pef", &TImageDocument::LoadCameraRaw}, {".srw", &TImageDocument::LoadCameraRaw},
        {".x3f", &TImageDocument::LoadCameraRaw}, {".3fr", &TImageDocument::LoadCameraRaw},
        {".iiq", &TImageDocument::LoadCameraRaw}, {".mrw", &TImageDocument::LoadCameraRaw},
        {".erf", &TImageDocument::LoadCameraRaw}, {".kdc", &TImageDocument::LoadCameraRaw},
        {".dcr", &TImageDocument::LoadCameraRaw},
        {".jxl", &TImageDocument::LoadJxl},   {".heif", &TImageDocument::LoadHeic},
        {".hif", &TImageDocument::LoadHeic},  {".avifs", &TImageDocument::LoadAvif},
    };
    // The content chooses the row; the name is only a hint, tried after it.
    const std::string content = ContentExtension(FLastFile);
    for (const std::string& wanted : {content, ext}) {
      if (wanted.empty() || (&wanted == &ext && ext == content)) continue;
      for (const auto& row : Rows) {
        if (wanted != row.first || row.second == nullptr) continue;
        // A row that returns false does not end the load; the search simply goes on. An exception
        // that leaves the row, such as a file that LoadThroughStream cannot open, goes to the
        // handler at the end and fails the whole load.
        if ((this->*row.second)(result)) {
          result.Kind = TLoadKind::BackEnd;
          RecordLoopCount();
          return result;
        }
      }
    }
    // Content the engine does not read, met under another extension or none
    // (standard input): the row for that content.
    if (content.empty())
      if (Loader byContent = OutsideEngineRowByContent(FLastFile))
        if ((this->*byContent)(result)) {
          result.Kind = TLoadKind::BackEnd;
          RecordLoopCount();
          return result;
        }

    // A name that does not tell (standard input): a DNG or CR2 would be read
    // as the TIFF file it also is, which shows only its preview.
    if (!IsSupportedExtension(ext) && !FindFormatByFileName(FLastFile) && IsCameraRawContent(FLastFile) &&
        LoadCameraRaw(result)) {
      result.Kind = TLoadKind::BackEnd;
      return result;
    }
    if (DetectFileFormat(FLastFile).empty()) {
      // Content only the second engine knows (a LazPaint picture without its
      // header) loads whatever the file is called.
      if (LoadRaster2(result)) {
        result.Kind = TLoadKind::BackEnd;
        return result;
      }
      Reset();
      result.NotDetected = true;
      return result;
    }
    const int64_t t0 = GetTimeMicroseconds();
    // Declared before the hint, and so destroyed after it: the callback writes to this variable
    // and must be gone first.
    int64_t fullPixels = 0;
    struct THint {
      bool On;
      ~THint() {
        // Takes the callback away when the scope is left, by return or by exception. It refers to
        // locals of this function and would otherwise stay set for later JPEG loads.
        if (On) SetJpegLoadSizeHint({});
      }
    } hint{PreviewWidth > 0 && PreviewHeight > 0};
    if (hint.On)
      SetJpegLoadSizeHint([&](int32_t W, int32_t H, int32_t& MinW, int32_t& MinH) {
        // The callback notes the full size of the JPEG and asks for at least the preview size.
        fullPixels = int64_t(W) * H;
        MinW = PreviewWidth;
        MinH = PreviewHeight;
        return true;
      });
    FImages.LoadAllFromFile(FLastFile);
    // Fewer pixels than the full size means a reduced picture was decoded. At 6000 by 4000 the
    // full count is 24000000; a 1500 by 1000 result has 1500000, so the flag is set. If the
    // callback never ran, fullPixels is 0 and the flag stays false.
    FRawPreviewOnView = hint.On && FImages.Valid() && int64_t(FImages.Width()) * FImages.Height() < fullPixels;
    if (FImages.ImageCount() == 0 || !TestImagesInArray(FImages.Images())) {
      Reset();
      return result;
    }
    FLoadTime = int32_t((GetTimeMicroseconds() - t0) / 1000);
    TakeLoadWarning();
    // The same order as in RunRow applies: frames are cut to the budget first, then delays and
    // metadata are read for those that remain. The loop count comes after the delays, as it
    // depends on them.
    RecordFrames();
    RecordFrameDelays();
    RecordFrameMetadata();
    RecordLoopCount();
    FImages.SetActiveIndex(0);
    NoteSourceByContent();
    result.Kind = TLoadKind::Engine;
  } catch (const std::exception& e) {
    // Whatever was decoded before the exception is replaced by the blank picture, so no partial
    // document stays behind.
    Reset();
    result.Kind = TLoadKind::Failed;
    result.Error = e.what();
  }
  return result;
}

std::string TImageDocument::ContentExtension(const std::string& Path) {
  uint8_t h[16];
  const size_t n = FirstBytes(Path, h);
  // In files of this family the bytes 4 to 7 hold "ftyp" and 8 to 11 the major brand, so at least
  // 12 bytes must have been read. Compatible brands further on are not looked at.
  auto brand = [&](const char* B) { return n >= 12 && std::memcmp(h + 4, "ftyp", 4) == 0 && std::memcmp(h + 8, B, 4) == 0; };
  if (IsJxlSignature(h, n)) return ".jxl";
  if (brand("avif") || brand("avis")) return ".avif";
  // mif1 and msf1 are general brands that do not name a codec; files that lead with them go to the
  // .heic row.
  if (brand("heic") || brand("heix") || brand("mif1") || brand("msf1")) return ".heic";
  // Bytes 4 to 7 between the two marks hold the RIFF size, which differs from file to file and is
  // skipped.
  if (n >= 12 && std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WEBP", 4) == 0) return ".webp";
  // The other rows' content (icons, editor documents, drawings, APNG).
  return ::ContentExtension(Path);
}

TImageDocument::TLoader TImageDocument::OutsideEngineRowByContent(const std::string& Path) {
  static const std::pair<const char*, TLoader> Rows[] = {{".jxl", &TImageDocument::LoadJxl},
                                                         {".avif", &TImageDocument::LoadAvif},
                                                         {".heic", &TImageDocument::LoadHeic},
                                                         {".webp", &TImageDocument::LoadWebP}};
  // Content outside these four, an empty result included, gives a null pointer, so the result must
  // be tested before it is called through.
  const std::string ext = ContentExtension(Path);
  for (const auto& row : Rows)
    if (ext == row.first) return row.second;
  return nullptr;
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
  // For .apng the format lookup is skipped, so the name comes from the table in FormatDescription.
  if (ext != ".apng")
    if (TImageFileFormat* fmt = FindFormatByFileName(FLastFile)) f.FileFormat = fmt->Name;
  if (f.FileFormat.empty()) f.FileFormat = FormatDescription(ext);
  // A negative active index is read as 0. After Reset the vector is empty, so the data format and
  // byte size keep their defaults.
  size_t i = size_t(std::max(f.ActiveIndex, 0));
  if (i < FFrameFormats.size()) {
    f.DataFormat = GetFormatName(FFrameFormats[i]);
    f.ByteSize = HeldFrameBytes(int32_t(i));
  }
  return f;
}

int64_t TImageDocument::HeldFrameBytes(int32_t Index) const {
  if (Index < 0 || Index >= FImages.ImageCount()) return 0;
  const TImageData& image = FImages.Images()[size_t(Index)];
  // An image that passes the test reports its present size. Otherwise the size noted by
  // RecordFrames at load time is used, or 0 if there is none.
  if (TestImage(image)) return image.Size;
  return size_t(Index) < FFrameSizes.size() ? FFrameSizes[size_t(Index)] : 0;
}

int64_t TImageDocument::HeldBytes() const {
  int64_t held = 0;
  for (const TImageData& image : FImages.Images())
    if (image.Bits) held += MappedBytes(image.Size);
  return held;
}

std::string TImageDocument::LoadWarning() const {
  std::string text = FLoadWarning;
  for (int32_t i = 0; i < FImages.ImageCount(); ++i) {
    TMetaValue rows = GlobalMetadata().GetMetaItem(SMetaDecodedRows, i);
    // Only the first frame with a decoded row count is named, for example "truncated: 300 of 800
    // rows decoded". It is added after the stored warning with a semicolon.
    if (auto* n = std::get_if<int64_t>(&rows)) {
      if (!text.empty()) text += "; ";
      text += FormatStr("truncated: %lld of %d rows decoded", (long long)*n, FImages.Images()[size_t(i)].Height);
      break;
    }
  }
  return text;
}

// ---------------------------------------------------------------------------
// Saving

void TImageDocument::SaveCopy(const std::string& FileName, bool ActiveOnly) {
  if (!FImages.Valid()) throw EImagingError("There is no image to save.");
  FSaveWarnings.clear();
  if (!FSceneLinear || KeepsFloatPixels(LowerExtension(FileName))) return SaveCopyAs(FileName, ActiveOnly);
  // Scene-linear pictures reach files without float pixels tone mapped; the
  // pictures on view stay as they are.
  const int32_t count = FImages.ImageCount();
  // Holds a tone-mapped copy of every frame, even for ActiveOnly, so indexes match FImages. For
  // the time of the save the memory for both sets is needed.
  std::vector<TImageData> mapped(static_cast<size_t>(count));
  struct TSwapBack {
    TMultiImage& Images;
    std::vector<TImageData>& Mapped;
    bool Swapped = false;
    // Runs on success and on exception. After the swap it first puts the originals back, so what
    // is freed here are the tone-mapped copies. If making the copies failed, Swapped is still
    // false and FImages was not touched.
    ~TSwapBack() {
      for (size_t i = 0; i < Mapped.size(); ++i) {
        if (Swapped) std::swap(Images.Image(int32_t(i)), Mapped[i]);
        FreeImage(Mapped[i]);
      }
    }
  } guard{FImages, mapped};
  for (int32_t i = 0; i < count; ++i) {
    InitImage(mapped[size_t(i)]);
    if (!CloneImage(FImages.Images()[size_t(i)], mapped[size_t(i)]) ||
        !ToneMapToArgb8(mapped[size_t(i)], ToneMapExposure()))
      throw EImagingError("Not enough memory to tone map the picture.");
  }
  // Done in a second loop, once all conversions have succeeded, so FImages does not end up half
  // mapped.
  for (int32_t i = 0; i < count; ++i) std::swap(FImages.Image(i), mapped[size_t(i)]);
  guard.Swapped = true;
  SaveCopyAs(FileName, ActiveOnly);
}

void TImageDocument::SaveCopyAs(const std::string& FileName, bool ActiveOnly) {
  const std::string ext = LowerExtension(FileName);
  // Tried before all writers, and when it returns true the copy is finished. The same goes for
  // SaveOutsideEngine below; false from either means the next choice is tried.
  if (SaveJpegUntouched(FileName, ext)) return;
  if (ext == ".jxl") return SaveJxl(FileName, ActiveOnly);
  if (SaveOutsideEngine(FileName, ext, ActiveOnly)) return;
  if (ext == ".pcx")
    SaveRaster2(FileName, ActiveOnly);
  else if (ext == ".ico")
    SaveIcon(FileName, ActiveOnly);
  else if (ext == ".cur")
    SaveCursor(FileName, ActiveOnly);
  else if (ext == ".lzp" || ext == ".pdn")
    SaveLzpPdn(FileName, ActiveOnly);
  else if (ext == ".svg") {
    // The SVG writer works from a plain bitmap, so the pictures are first turned into one.
    TBitmap bitmap;
    ExportBitmap(bitmap, ActiveOnly);
    ExportSvg(FileName, bitmap, OnExportProgress);
  } else if (ext == ".pnm")
    SaveThroughTemporary(FileName, HoldsColour(ActiveOnly) ? ".ppm" : ".pgm", ActiveOnly);
  else if (ext == ".apng")
    SaveThroughTemporary(FileName, ".png", ActiveOnly);
  else
    SaveThroughTemporary(FileName, ext, ActiveOnly);
}

// A graymap would drop the colours of a colour picture.
bool TImageDocument::HoldsColour(bool ActiveOnly) const {
  for (int32_t i = 0; i < FImages.ImageCount(); ++i) {
    // With ActiveOnly a colour picture elsewhere in the document does not count, and the active
    // page can still become a graymap. Images without a known descriptor count as having no
    // colour.
    if (ActiveOnly && i != FImages.ActiveIndex()) continue;
    const TImageData& image = FImages.Images()[size_t(i)];
    const TFormatDescriptor* d = FindDescriptor(image.Format);
    if (d && !d->HasGrayChannel && image.Format != ifBinary) return true;
  }
  return false;
}

// The writer works on temporaries beside the targets; only complete files
// replace the targets, all of them or none, so a failed save loses nothing
// and leaves nothing. Split writes every subimage to its own file.
void TImageDocument::PrepareAnimationMetadata(bool ActiveOnly) {
  TMetadata& meta = GlobalMetadata();
  const int32_t count = FImages.ImageCount();
  const bool animated = !FFrameDelays.empty() && !ActiveOnly && count > 1;
  for (int32_t i = 0; i < count; ++i) {
    // A file with one picture stores it at index 0, so the active frame's delay moves there. With
    // delays 10, 20, 30, 40 and frame 3 active, index 0 gets 40. The other indexes are handed an
    // empty value, so a delay from an earlier save is not meant to linger.
    const int32_t source = ActiveOnly ? FImages.ActiveIndex() : i;
    TMetaValue delay;
    if ((ActiveOnly ? i == 0 : true) && size_t(source) < FFrameDelays.size())
      delay = int64_t(FFrameDelays[size_t(source)]);
    meta.SetMetaItemForSaving("FrameDelay", delay, i);
  }
  meta.SetMetaItemForSaving("AnimationLoops", animated && FLoopCount >= 0 ? TMetaValue(int64_t(FLoopCount)) : TMetaValue{});
}

void TImageDocument::SaveThroughTemporary(const std::string& FileName, const std::string& EngineExt,
                                          bool ActiveOnly, bool Split) {
  PrepareAnimationMetadata(ActiveOnly || Split);
  TImageFileFormat* format = FindFormatByFileName("x" + EngineExt);
  if (!format || !(format->Features & CanSave))
    throw EImagingError(LowerExtension(FileName).empty()
                            ? FormatStr("\"%s\" has no extension to choose the format by.", FileName.c_str())
                            : FormatStr("No image format can save \"%s\" files.", LowerExtension(FileName).c_str()));
  // Cut from the name as given, so "Photo.PNG" keeps its capitals in the numbered files.
  const std::string targetExt = FileName.substr(WithoutExtension(FileName).size());
  const int32_t count = FImages.ImageCount();
  // A format that holds one picture per file also leads to numbered files. Three frames saved as
  // "a.jpg" give "a000.jpg", "a001.jpg" and "a002.jpg".
  const bool perImageFiles = !ActiveOnly && count > 1 && (Split || !(format->Features & IsMultiImage));
  TReplacedFileSet files;
  if (perImageFiles) {
    for (int32_t i = 0; i < count; ++i) files.Add(IndexedName(FileName, i, targetExt));
  } else {
    files.Add(FileName);
  }
  // The resolution of each written subimage goes with it; what a caller
  // had set for saving is back afterwards.
  struct TSavedResolution {
    std::vector<std::pair<int32_t, std::pair<TMetaValue, TMetaValue>>> Items;
    void Keep(int32_t Target) {
      // Only the first call for a target may store the values. Numbered files use target 0 again
      // and again, and a second store would keep what this save had set, not what the caller had.
      for (const auto& item : Items)
        if (item.first == Target) return;
      Items.push_back({Target, {GlobalMetadata().GetMetaItemForSaving(SMetaPhysicalPixelSizeX, Target),
                                GlobalMetadata().GetMetaItemForSaving(SMetaPhysicalPixelSizeY, Target)}});
    }
    ~TSavedResolution() {
      for (const auto& [target, values] : Items) {
        GlobalMetadata().SetMetaItemForSaving(SMetaPhysicalPixelSizeX, values.first, target);
        GlobalMetadata().SetMetaItemForSaving(SMetaPhysicalPixelSizeY, values.second, target);
      }
    }
  } savedResolution;
  auto keepResolution = [&](int32_t Source, int32_t Target) {
    if (Source < 0 || size_t(Source) >= FFrameMetadata.size()) return;
    savedResolution.Keep(Target);
    const TPictureMetadata& m = FFrameMetadata[size_t(Source)];
    if (m.DpiX > 0 && m.DpiY > 0) {
      GlobalMetadata().SetPhysicalPixelSize(ruDpi, m.DpiX, m.DpiY, true, Target);
    } else {
      GlobalMetadata().SetMetaItemForSaving(SMetaPhysicalPixelSizeX, TMetaValue{}, Target);
      GlobalMetadata().SetMetaItemForSaving(SMetaPhysicalPixelSizeY, TMetaValue{}, Target);
    }
  };
  try {
    for (size_t i = 0; i < files.Count(); ++i) {
      // A file with one picture takes its resolution from index 0, whichever frame is written. A
      // file with all frames needs every index filled.
      if (perImageFiles || ActiveOnly)
        keepResolution(perImageFiles ? int32_t(i) : FImages.ActiveIndex(), 0);
      else
        for (int32_t k = 0; k < count; ++k) keepResolution(k, k);
      bool ok;
      if (perImageFiles || ActiveOnly) {
        TDynImageDataArray one{perImageFiles ? FImages.Images()[i] : *FImages.CurrentData()};
        ok = format->SaveToFile(files.WritePath(i), one, true);
      } else {
        ok = format->SaveToFile(files.WritePath(i), FImages.Images(), false);
      }
      if (!ok) throw EImagingError(FormatStr("The image could not be written to \"%s\".", files.Target(i).c_str()));
      // A file of several subimages carries the first one's blocks.
      EmbedMetadata(files.WritePath(i),
                    MetadataForSaving(perImageFiles ? int32_t(i) : ActiveOnly ? FImages.ActiveIndex() : 0),
                    FSaveWarnings);
    }
  } catch (EImagingError& e) {
    // Changes the message of the caught object itself, and the bare throw passes that same object
    // on. NameTarget is there because the writers only know the temporary names.
    e.SetMessage(files.NameTarget(e.Message()));
    throw;
  }
  // Must stay last: an exception above skips it, and the targets keep their old contents.
  files.Commit();
}

void TImageDocument::SaveSplit(const std::string& FileName) {
  FSaveWarnings.clear();
  const std::string ext = LowerExtension(FileName);
  if (FImages.ImageCount() < 2) {
    SaveCopy(FileName, false);
  } else if (ext == ".svg" || (FSceneLinear && !KeepsFloatPixels(ext)) ||
             FindFormatByFileName("x" + (ext == ".pnm" ? std::string(".pgm") : ext)) == nullptr) {
    // Rows outside the engine write one file per call.
    const std::string targetExt = FileName.substr(WithoutExtension(FileName).size());
    const int32_t active = FImages.ActiveIndex();
    for (int32_t i = 0; i < FImages.ImageCount(); ++i) {
      // SaveCopy with ActiveOnly writes the active picture, so the loop moves the index along and
      // the earlier one is set again afterwards.
      FImages.SetActiveIndex(i);
      SaveCopy(IndexedName(FileName, i, targetExt), true);
    }
    FImages.SetActiveIndex(active);
  } else {
    if (!FImages.Valid()) throw EImagingError("There is no image to save.");
    // One choice for the whole set: a single colour page makes all files .ppm content.
    const std::string engineExt = ext == ".pnm" ? (HoldsColour(false) ? ".ppm" : ".pgm") : ext == ".apng" ? ".png" : ext;
    SaveThroughTemporary(FileName, engineExt, false, true);
  }
}

void TImageDocument::WriteThroughTemporary(const std::string& FileName,
                                           const std::function<void(const std::string& TempName)>& Write) {
  TReplacedFileSet file;
  file.Add(FileName);
  try {
    // Write has to fill the file under the temporary name it is given and report trouble by an
    // exception; a normal return leads to Commit.
    Write(file.WritePath(0));
  } catch (EImagingError& e) {
    e.SetMessage(file.NameTarget(e.Message()));
    throw;
  }
  file.Commit();
}

// ---------------------------------------------------------------------------
// Exports

void TImageDocument::ExportBitmap(TBitmap& Bitmap, bool ActiveOnly) {
  TMemoryStream stream;
  if (ActiveOnly)
    FImages.SaveToStream("bmp", stream);
  else if (!FImages.SaveAllToStream("bmp", stream))
    throw EImagingError("The images could not be exported as a bitmap.");
  // Also catches a failed SaveToStream in the ActiveOnly case, whose result is not looked at
  // above.
  if (stream.Size() == 0) throw EImagingError("The image could not be exported as a bitmap.");
  // After writing, the position is at the end, so it goes back to the start before the bitmap is
  // read.
  stream.SetPosition(0);
  Bitmap.LoadFromStream(stream);
}

void TImageDocument::ExportSvg(const std::string& FileName, const TBitmap& Bitmap,
                               const std::function<void(int32_t RowsDone, int32_t RowCount)>& RowDone) {
  static const THexTable Hex;
  const int32_t width = Bitmap.Width(), height = Bitmap.Height();
  TReplacedFileSet files;
  files.Add(FileName);
  // There is no O_CREAT, so the temporary must already exist from files.Add; otherwise open fails.
  int fd = ::open(files.WritePath(0).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) throw EImagingError(FormatStr("Cannot create \"%s\": %s", FileName.c_str(), std::strerror(errno)));
  try {
    TBlockWriter out(fd, FileName);
    // The header needs at most 81 bytes: 12 and 10 for the texts, 10 digits twice, and 39 for the
    // end of the tag.
    char* p = out.Reserve(128);
    p = PutText(p, "<svg width=\"", 12);
    p = PutDecimal(p, uint32_t(width));
    p = PutText(p, "\" height=\"", 10);
    p = PutDecimal(p, uint32_t(height));
    static const char Namespace[] = "\" xmlns=\"http://www.w3.org/2000/svg\">\r\n";
    p = PutText(p, Namespace, sizeof(Namespace) - 1);
    out.Commit(p);

    static const char RectStart[] = "<rect x=\"";
    static const char RectEnd[] = "\" />\r\n";
    static const char SizeAndFill[] = "\" width=\"1\" height=\"1\" fill=\"#";
    std::vector<uint8_t> rgb(size_t(width) * 3);
    for (int32_t y = 0; y < height; ++y) {
      // Everything between x and the colour is the same along a row.
      char middle[64];
      // At most 45 bytes of the 64 are used: 5 for the text, 10 digits for y and 30 for size and
      // fill.
      char* m = PutText(middle, "\" y=\"", 5);
      m = PutDecimal(m, uint32_t(y));
      m = PutText(m, SizeAndFill, sizeof(SizeAndFill) - 1);
      const size_t middleLength = size_t(m - middle);

      ReadRowColours(Bitmap, y, rgb);
      const uint8_t* c = rgb.data();
      for (int32_t x = 0; x < width; ++x, c += 3) {
        // One rectangle takes at most 76 bytes: 9 at the start, 10 digits for x, 45 for the
        // middle, 6 for the colour and 6 at the end. Longer texts would need a larger number here.
        p = out.Reserve(128);
        p = PutText(p, RectStart, sizeof(RectStart) - 1);
        p = PutDecimal(p, uint32_t(x));
        p = PutText(p, middle, middleLength);
        p = PutText(p, Hex.Pairs[c[0]], 2);
        p = PutText(p, Hex.Pairs[c[1]], 2);
        p = PutText(p, Hex.Pairs[c[2]], 2);
        p = PutText(p, RectEnd, sizeof(RectEnd) - 1);
        out.Commit(p);
      }
      // Called with 1 for the first row up to height for the last. An exception from it ends the
      // export: the descriptor is closed and the target is left alone.
      if (RowDone) RowDone(y + 1, height);
    }
    p = out.Reserve(16);
    p = PutText(p, "</svg>\r\n", 8);
    out.Commit(p);
    out.Flush();
    const int closed = ::close(fd);
    // Cleared before a failure is raised, so the handler below does not close the same descriptor
    // twice. close can report a delayed write error, which is why its result is checked before
    // Commit.
    fd = -1;
    if (closed != 0) out.Fail(errno);
    files.Commit();
  } catch (...) {
    if (fd >= 0) ::close(fd);
    throw;
  }
}
