// orvalis-convert: the viewer's load and save dispatchers on the command line.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/document/display_text.h"
#include "app/document/file_set.h"
#include "app/document/format_table.h"
#include "app/document/guarded_load.h"
#include "app/document/image_document.h"
#include "app/document/picture_metadata_io.h"
#include "cli/operations.h"
#include "cli/worker_pool.h"
#include "engine/canvas.h"
#include "engine/colour_management.h"
#include "engine/conversion.h"
#include "engine/cores.h"
#include "engine/errors.h"
#include "engine/file_format.h"
#include "raster2/paintdotnet.h"
#include "raster2/raster_formats.h"
#include "raster2/raster_openraster.h"
#include "raster2/svg_reader.h"
#include "raster2/svg_render.h"
#include "engine/formats/bmp.h"
#include "engine/formats/dds.h"
#include "engine/formats/jpeg.h"
#include "engine/formats/png.h"
#include "engine/formats/portable_map.h"
#include "engine/formats/tiff.h"
#include "engine/load_limits.h"
#include "engine/row_source.h"
#include "engine/stream_resample.h"
#include "engine/formats/orientation.h"
#include "heif/camera_raw_format.h"
#include "heif/exr_format.h"
#include "heif/jpeg2000_format.h"
#include "heif/library_input.h"

namespace {

// These values are the process's exit status and are listed in the last line of the usage text, so
// the two have to change together. main takes the maximum over several --info inputs, which works
// because ExitDone is the smallest.
constexpr int ExitDone = 0;
constexpr int ExitInput = 1;
constexpr int ExitUsage = 2;
constexpr int ExitOutput = 3;

const char* const Version = "1.0.0.9";

// The whole text is one printf format without arguments, so a literal percent sign has to be
// doubled: "--resize N%%" prints as "--resize N%". A single % added here would be read as a
// conversion with no argument behind it.
void PrintUsage(std::FILE* To) {
  std::fprintf(
      To,
      "Usage:\n"
      "  orvalis-convert INPUT OUTPUT [--index N]   write INPUT as OUTPUT (format by OUTPUT's extension);\n"
      "                                              all subimages, or only subimage N (0-based)\n"
      "  orvalis-convert INPUT OUTPUT --split        every subimage to its own file NAME000.ext, ...\n"
      "  orvalis-convert INPUT... -o DIR --to EXT    every input (files, or folders: their images; -r for\n"
      "                                              subfolders too) as DIR/NAME.EXT, --jobs N at a time\n"
      "                                              (default: one per core)\n"
      "  orvalis-convert --info INPUT... [--json]    what the viewer's information panel shows\n"
      "  orvalis-convert --formats                   the readable and writable extensions\n"
      "  orvalis-convert --help | --version\n"
      "INPUT - reads standard input; OUTPUT - (with --to EXT) writes standard output. -- ends the options.\n"
      "Options for writing:\n"
      "  --fit WxH          resample into the largest WxH-fitting rectangle\n"
      "  --resize WxH       resample to exactly WxH (Wx or xH keeps the aspect ratio); --resize N%%\n"
      "  --shrink-only      never enlarge with --fit or --resize\n"
      "  --filter nearest|bilinear|bicubic|lanczos   resampling filter (default bicubic)\n"
      "  --quality N        JPEG quality 1-100 (also TIFF's JPEG codec and WebP); JPEG XL, 100 lossless;\n"
      "                     JPEG 2000: below 100 lossy\n"
      "  --reencode         a JPEG written as .jxl is encoded from its pixels, not kept as it is\n"
      "  --compression X    PNG deflate level 0-9, TIFF codec none|lzw|packbits|deflate|jpeg|ccitt4,\n"
      "                     or OpenEXR codec zip|piz|dwaa|none\n"
      "  --exposure EV      OpenEXR pictures written to 8-bit formats: brighter (+) or darker (-) by EV stops\n"
      "  --depth 16         camera RAW decoded with 16 bits a channel (default 8)\n"
      "  --raw-preview      camera RAW: the embedded preview instead of the full decode\n"
      "  --density DPI      render SVG drawings at DPI (96 is their own size)\n"
      "  --mipmaps          write every mip level of a DDS texture (default: the top level of each surface)\n"
      "  --no-orient        keep JPEG and TIFF photos as stored (not turned upright by their orientation tag)\n"
      "  --quiet            no progress, summary, notes or warnings (errors still show)\n"
      "Operations, in the order given, after orientation and before writing:\n"
      "  --rotate 90|180|270  turn clockwise       --flip  top to bottom      --flop  left to right\n"
      "  --crop WxH+X+Y       keep that rectangle (clipped to the picture)\n"
      "  --background COLOR   CSS name, #rgb or #rrggbb (default white) for --flatten\n"
      "  --flatten            composite transparency over the background colour (automatic, with a note,\n"
      "                       when the output format keeps no transparency, e.g. JPEG)\n"
      "  JPEG to JPEG with only --rotate/--flip/--flop/--crop is lossless unless --quality is given.\n"
      "  --to-srgb          convert the colours from the picture's profile to sRGB (and tag the output sRGB)\n"
      "  --profile FILE.icc convert the colours to this ICC profile (and embed it)\n"
      "  --intent perceptual|relative|saturation|absolute   rendering intent (default relative, with black\n"
      "                     point compensation)\n"
      "Pictures with a colour profile other than sRGB are converted to sRGB when the output format holds no\n"
      "profile (BMP, GIF, TGA, PCX, PNM, XPM, DDS, HDR, Daggerfall formats).\n"
      "  --max-pixels N     load pictures of up to N pixels (default 536870912); a JPEG, PNG or TIFF that\n"
      "                     is only resized or written as PNG, JPEG, TIFF, PPM/PGM or BMP (a PNM: only\n"
      "                     resized) streams its rows and takes any size its data describe\n"
      "  --strip            write no metadata (EXIF, XMP, IPTC, ICC profile); all are kept by default\n"
      "  --keep LIST        keep only these of exif,xmp,iptc,icc\n"
      "Exit status: 0 done, 1 input not readable, 2 usage error, 3 output not written.\n");
}

// Returns ExitUsage so that argument checks can write "return UsageError(...)" in one step. The
// message may quote an argument as it was typed, hence DisplayText.
int UsageError(const std::string& Message) {
  std::fprintf(stderr, "orvalis-convert: %s\n", DisplayText(Message).c_str());
  std::fprintf(stderr, "Try 'orvalis-convert --help'.\n");
  return ExitUsage;
}

// Messages may come from several workers and cross a progress line: each goes
// out in one write, starting on a clean line.
bool ProgressShown = false;
// Set by --quiet while the arguments are parsed, before any work starts. It silences Note and also
// the progress line and summary of Batch, but not Report.
bool Quiet = false;
void Report(const std::string& Message) {
  // Names in messages are outside text: shown escaped, never as terminal controls.
  std::string text = (ProgressShown ? "\r\033[K" : "") + std::string("orvalis-convert: ") + DisplayText(Message) + "\n";
  // The result is taken only to satisfy the compiler: when standard error itself cannot be
  // written, there is nowhere left to say so.
  [[maybe_unused]] ssize_t n = ::write(2, text.data(), text.size());
}
// Notes and warnings, which --quiet silences (errors go through Report).
void Note(const std::string& Message) {
  if (!Quiet) Report(Message);
}

std::string JsonEscape(const std::string& s) { return JsonText(s); }

// Appends the file to Out and returns true at end of file. On failure errno is meant for the
// caller, who prints it as the reason the profile could not be read; Out may then hold part of the
// data.
bool ReadWholeFile(const std::string& Path, std::string& Out) {
  int fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    // A signal that arrives during the read is no error; the same read is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return n == 0;
    }
    Out.append(buf, size_t(n));
    // The limit is 64 MiB (64 << 20 = 67108864 bytes), tested after each block, so Out can pass it
    // by at most one buffer before the read is given up. EFBIG makes the caller's message name the
    // size as the reason.
    if (Out.size() > (size_t(64) << 20)) {
      ::close(fd);
      errno = EFBIG;
      return false;
    }
  }
}

// stat follows symbolic links, so a link to a folder counts as a folder. A path that does not
// exist or cannot be examined gives false, just as a plain file does.
bool IsDirectory(const std::string& Path) {
  struct stat st;
  return ::stat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---------------------------------------------------------------------------
// Standard input and output go through files in a private folder, so every
// load and save row works on them as on any other file.

class TPrivateDir {
 public:
  // The files go first because rmdir removes only an empty folder. A registered name that was not
  // created makes unlink fail, which is ignored. A file put into the folder under another name
  // would keep the folder alive, so whoever makes one has to delete it.
  ~TPrivateDir() {
    for (const std::string& f : FFiles) ::unlink(f.c_str());
    if (!FPath.empty()) ::rmdir(FPath.c_str());
  }
  // Hands out a path inside the private folder and registers it for deletion; the file itself is
  // created by the caller. The folder is made on the first call, so a run that uses neither
  // standard input nor output creates none.
  std::string File(const std::string& Name) {
    if (FPath.empty()) {
      // An empty TMPDIR counts as unset; otherwise the folder would be created directly under the
      // root.
      const char* base = std::getenv("TMPDIR");
      std::string templ = std::string(base && *base ? base : "/tmp") + "/orvalis-convert-XXXXXX";
      // mkdtemp writes the generated name over the six X characters, so it needs a writable,
      // null-terminated copy and not the string's own constant data.
      std::vector<char> buf(templ.begin(), templ.end());
      buf.push_back('\0');
      if (!::mkdtemp(buf.data())) throw EImagingError(FormatStr("Cannot create a temporary folder: %s", std::strerror(errno)));
      FPath = buf.data();
    }
    FFiles.push_back(FPath + "/" + Name);
    return FFiles.back();
  }

 private:
  std::string FPath;
  std::vector<std::string> FFiles;
};

// Copies until From reports end of file. False means a read or write failed, with part of the data
// possibly written already.
bool CopyFd(int From, int To) {
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(From, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    // A write to a pipe may take less than it was given. If 65536 bytes were read and 4096
    // accepted, off becomes 4096 and the next write offers the remaining 61440. A write of zero
    // bytes counts as failure, since repeating it could go on forever.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(To, buf.data() + off, size_t(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      off += w;
    }
  }
}

std::string StdinToFile(TPrivateDir& Dir) {
  std::string path = Dir.File("stdin");  // no extension: the format is found by content
  // O_EXCL requires the file to be new, and mode 0600 keeps it readable by its owner alone.
  // Standard input can be drained once, so Convert calls this itself and then passes the resulting
  // path to every later step instead of "-".
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 || !CopyFd(0, fd)) {
    if (fd >= 0) ::close(fd);
    throw EImagingError("Cannot read standard input.");
  }
  ::close(fd);
  return path;
}

// ---------------------------------------------------------------------------
// Loading

bool GuardOutsideLibraries = false;  // set for batches

// Reads Input ("-" for standard input); prints the reason and returns false
// when it is not an image. A partial decode is reported and counts as read.
bool LoadInput(TImageDocument& Doc, const std::string& Input, TPrivateDir& Dir, const std::string& Shown) {
  Doc.MinimumFileSize = 0;  // the size gate is the window's rule, not the converter's
  try {
    // Here "-" comes from Info. Convert has already stored standard input in a file and passes
    // that path, with Shown carrying the name for messages.
    Doc.FLastFile = Input == "-" ? StdinToFile(Dir) : Input;
  } catch (const std::exception& e) {
    Report(e.what());
    return false;
  }
  // Asked before decoding so that the message can give the system's reason, such as a file that
  // does not exist, instead of calling the file an unreadable image.
  if (::access(Doc.FLastFile.c_str(), R_OK) != 0) {
    Report(FormatStr("cannot read \"%s\": %s", Shown.c_str(), std::strerror(errno)));
    return false;
  }
  // A readable folder passes the access test above, so it needs its own check and a message that
  // points to the batch form.
  if (IsDirectory(Doc.FLastFile)) {
    Report(FormatStr("\"%s\" is a folder (give -o DIR to convert the images in it)", Shown.c_str()));
    return false;
  }
  // In a batch the libraries outside this program decode in the loader
  // process, so one file that crashes or hangs them fails alone.
  TLoadResult loaded;
  std::string warning;
  TGuardedResult guarded;
  static TGuardedLoader guard;
  // The tests run from left to right, so the loader process is used only for a batch, a listed
  // extension and an available helper. If guard.Load itself returns false, the file is decoded in
  // this process by the other branch.
  if (GuardOutsideLibraries && IsOutsideLibraryExtension(LowerExtension(Doc.FLastFile)) &&
      TGuardedLoader::HelperAvailable() && guard.Load(Doc.FLastFile, 0, guarded)) {
    loaded = guarded.Result;
    warning = guarded.Warning;
    // A successful guarded load moves its document into Doc. After a failed one just the note is
    // carried over, because the message below falls back on it when the result has no error text.
    if (loaded.Loaded()) AdoptLoadedDocument(Doc, *guarded.Document);
    else Doc.FLoadNote = guarded.Document->FLoadNote;
  } else {
    loaded = Doc.LoadCurrentFile();
    warning = Doc.LoadWarning();
  }
  if (!loaded.Loaded()) {
    // The loader's error comes first, then the document's note. With neither, the colon is dropped
    // too and the message ends after "can read".
    const std::string& why = !loaded.Error.empty() ? loaded.Error : Doc.FLoadNote;
    Report(FormatStr("\"%s\" is not an image this program can read%s%s", Shown.c_str(), why.empty() ? "" : ": ",
                     why.c_str()));
    return false;
  }
  if (!Doc.FLoadNote.empty()) Note(FormatStr("\"%s\": %s", Shown.c_str(), Doc.FLoadNote.c_str()));
  if (!warning.empty()) Note(FormatStr("\"%s\": %s", Shown.c_str(), warning.c_str()));
  return true;
}

// ---------------------------------------------------------------------------
// --info

bool AnyTransparentPixel(const TImageData& Image) {
  // Tells whether at least one pixel is less than opaque, not whether the format could hold such a
  // pixel. An unknown or special format and an image without pixel data give false. ResampleImage
  // relies on this answer to decide if the result may lose its alpha channel.
  const TFormatDescriptor* d = FindDescriptor(Image.Format);
  if (!d || !Image.Bits || d->IsSpecial) return false;
  // The common 32-bit case reads the alpha byte directly, the fourth of each pixel, instead of
  // calling GetImagePixel32 for every pixel.
  if (Image.Format == ifA8R8G8B8) {
    const uint8_t* p = Image.Bits;
    for (size_t i = 0, n = size_t(Image.Width) * size_t(Image.Height); i < n; ++i)
      if (p[i * 4 + 3] != 255) return true;
    return false;
  }
  // An opaque palette settles the answer without looking at pixels. A palette with a transparent
  // entry does not: no pixel may use that entry, so the scan below still decides.
  if (d->IsIndexed) {
    if (!Image.Palette) return false;
    bool any = false;
    for (int32_t i = 0; i < d->PaletteEntries && !any; ++i) any = Image.Palette[i].A != 255;
    if (!any) return false;
  } else if (!d->HasAlphaChannel) {
    return false;
  }
  for (int32_t y = 0; y < Image.Height; ++y)
    for (int32_t x = 0; x < Image.Width; ++x)
      if (GetImagePixel32(Image, x, y).A != 255) return true;
  return false;
}

// Per-subimage details for Info that TImageFacts does not supply. DpiX and DpiY mean something
// only while HasDpi is true.
struct TFrameFacts {
  int64_t DelayMs = -1;  // -1: none stored
  bool Transparent = false;
  bool HasDpi = false;
  double DpiX = 0, DpiY = 0;
};

TFrameFacts FrameFacts(const TImageDocument& Doc, int32_t Index) {
  TFrameFacts f;
  const TMetadata& meta = GlobalMetadata();
  // The item may hold a whole number or a floating-point one; the latter is rounded to
  // milliseconds. If neither type matches, DelayMs stays at -1 and the document's own list is
  // tried next.
  TMetaValue delay = meta.GetMetaItem("FrameDelay", Index);
  if (auto* v = std::get_if<int64_t>(&delay)) f.DelayMs = *v;
  if (auto* v = std::get_if<double>(&delay)) f.DelayMs = std::llround(*v);
  // Rows outside the engine keep their frames' delays in the document.
  if (f.DelayMs < 0 && size_t(Index) < Doc.FFrameDelays.size()) f.DelayMs = Doc.FFrameDelays[size_t(Index)];
  f.Transparent = AnyTransparentPixel(Doc.FImages.Images()[size_t(Index)]);
  // A subimage without a resolution of its own takes that of subimage 0, so a resolution stored
  // once is shown for all of them.
  f.HasDpi = meta.GetPhysicalPixelSize(ruDpi, f.DpiX, f.DpiY, false, Index) ||
             meta.GetPhysicalPixelSize(ruDpi, f.DpiX, f.DpiY, false, 0);
  return f;
}

// The metadata list can be shorter than the list of subimages; an index beyond it yields an empty
// summary instead of reading past the end.
std::vector<TExifField> FrameExif(const TImageDocument& Doc, int32_t Index) {
  if (Index < 0 || size_t(Index) >= Doc.FFrameMetadata.size()) return {};
  return ExifSummary(Doc.FFrameMetadata[size_t(Index)].Exif);
}

int64_t LoopCount(const TImageDocument& Doc) {
  // The document's own count wins over the engine's metadata. Info prints 0 as endless, and -1
  // means that no count is stored, in which case the line is left out.
  if (Doc.FLoopCount >= 0) return Doc.FLoopCount;
  TMetaValue loops = GlobalMetadata().GetMetaItem("AnimationLoops");
  if (auto* v = std::get_if<int64_t>(&loops)) return *v;
  return -1;
}

// The profile a subimage carries, as the panel names it.
std::string ColourOf(const TImageDocument& Doc, int32_t Index) {
  if (size_t(Index) >= Doc.FFrameMetadata.size()) return "none";
  const TPictureMetadata& m = Doc.FFrameMetadata[size_t(Index)];
  // DescribeColour looks at the Icc member, so a profile kept in IccApplied is put into a
  // temporary record to be described. The stored metadata stay untouched.
  if (m.Icc.empty() && !m.IccApplied.empty()) {
    TPictureMetadata shown;
    shown.Icc = m.IccApplied;
    return DescribeColour(shown);
  }
  return DescribeColour(m);
}

// Loads one input and prints its facts, either as one line of JSON or as text. A failed load has
// already been reported by LoadInput, so this only passes the status on. Transparency is found by
// examining the decoded pixels, so the picture is loaded whole.
int Info(const std::string& Input, bool Json) {
  TPrivateDir dir;
  TImageDocument doc;
  const std::string shown = Input == "-" ? "standard input" : Input;
  if (!LoadInput(doc, Input, dir, shown)) return ExitInput;
  TImageFacts f = doc.Facts();
  // Facts would name the private file, which has no extension to tell the format by. The name is
  // therefore put back to "-" and the format is found from the content, going from camera RAW to
  // the engine's detection and then to the table's own content check.
  if (Input == "-") {
    f.FileName = "-";
    if (IsCameraRawContent(doc.FLastFile))
      f.FileFormat = "Camera RAW";  // a TIFF too, which detection would name
    else if (TImageFileFormat* fmt = FindFormatByExtension(DetectFileFormat(doc.FLastFile)))
      f.FileFormat = fmt->Name;
    else if (const TFormatRow* row = FindFormatRow(TImageDocument::ContentExtension(doc.FLastFile)))
      f.FileFormat = row->Name;
  }
  const int32_t count = doc.FImages.ImageCount();
  const int64_t loops = LoopCount(doc);
  const std::string warning = doc.LoadWarning();
  if (Json) {
    std::printf("{\"file\":\"%s\",\"path\":\"%s\",", JsonEscape(f.FileName).c_str(), JsonEscape(Input).c_str());
    // A name that is not UTF-8 cannot be carried by a JSON string: its bytes
    // go beside it, as numbers, so a consumer can open the file.
    if (!IsValidUtf8(Input)) {
      std::printf("\"path_bytes\":[");
      // The cast keeps bytes above 127 positive: 0xE9 prints as 233, where a signed char would
      // turn into a huge unsigned number. The first element goes out without a comma.
      for (size_t k = 0; k < Input.size(); ++k) std::printf(k ? ",%u" : "%u", unsigned(static_cast<unsigned char>(Input[k])));
      std::printf("],");
    }
    std::printf("\"fileSize\":%lld,\"width\":%d,\"height\":%d,", (long long)f.FileSize, f.Width, f.Height);
    if (f.HasDpi) std::printf("\"dpiX\":%.0f,\"dpiY\":%.0f,", f.DpiX, f.DpiY);
    if (loops >= 0) std::printf("\"loopCount\":%lld,", (long long)loops);
    if (!warning.empty()) std::printf("\"warning\":\"%s\",", JsonEscape(warning).c_str());
    std::printf("\"fileFormat\":\"%s\",\"decodeMs\":%d,\"images\":[", JsonEscape(f.FileFormat).c_str(),
                doc.FLoadTime);
    for (int32_t i = 0; i < count; ++i) {
      // Facts describes the active subimage, so the index has to be set before it is called.
      doc.FImages.SetActiveIndex(i);
      TImageFacts fi = doc.Facts();
      TFrameFacts ff = FrameFacts(doc, i);
      std::printf("%s{\"index\":%d,\"width\":%d,\"height\":%d,\"dataFormat\":\"%s\",\"byteSize\":%lld,"
                  "\"transparent\":%s",
                  i ? "," : "", i, fi.Width, fi.Height, JsonEscape(fi.DataFormat).c_str(), (long long)fi.ByteSize,
                  ff.Transparent ? "true" : "false");
      if (ff.DelayMs >= 0) std::printf(",\"delayMs\":%lld", (long long)ff.DelayMs);
      std::printf(",\"colourProfile\":\"%s\"", JsonEscape(ColourOf(doc, i)).c_str());
      if (ff.HasDpi) std::printf(",\"dpiX\":%.0f,\"dpiY\":%.0f", ff.DpiX, ff.DpiY);
      const std::vector<TExifField> exif = FrameExif(doc, i);
      if (!exif.empty()) {
        std::printf(",\"exif\":{");
        // Both formats take the same three arguments: separator, key and value. Numbers stand bare
        // and other values go in quotes, so a JSON reader gets the right type for each.
        for (size_t k = 0; k < exif.size(); ++k)
          std::printf(exif[k].Number ? "%s\"%s\":%s" : "%s\"%s\":\"%s\"", k ? "," : "", exif[k].Key.c_str(),
                      JsonEscape(exif[k].Value).c_str());
        std::printf("}");
      }
      std::printf("}");
    }
    std::printf("]}\n");
    return ExitDone;
  }
  std::printf("File:         %s   %s\n", DisplayText(f.FileName).c_str(), FormatByteSize(f.FileSize).c_str());
  std::printf("Dimensions:   %dx%d Pixels", f.Width, f.Height);
  if (f.HasDpi)
    std::printf(" (DPI %s)", (FormatThousands(std::llround(f.DpiX)) + "x" + FormatThousands(std::llround(f.DpiY))).c_str());
  std::printf("\nFile format:  %s\n", f.FileFormat.c_str());
  if (loops >= 0) std::printf("Loop count:   %s\n", loops == 0 ? "endless" : std::to_string(loops).c_str());
  for (int32_t i = 0; i < count; ++i) {
    doc.FImages.SetActiveIndex(i);
    TImageFacts fi = doc.Facts();
    TFrameFacts ff = FrameFacts(doc, i);
    std::string extra = ff.Transparent ? "   transparent" : "";
    if (ff.DelayMs >= 0) extra += FormatStr("   delay %lld ms", (long long)ff.DelayMs);
    if (ff.HasDpi) extra += FormatStr("   %.0fx%.0f DPI", ff.DpiX, ff.DpiY);
    std::printf("Image %d/%d:    %dx%d  %s   Size in memory: %s%s\n", i + 1, count, fi.Width, fi.Height,
                fi.DataFormat.c_str(), FormatByteSize(fi.ByteSize).c_str(), extra.c_str());
    // The profile is printed for the first subimage and then only where it differs from the first.
    // An animation whose frames share one profile shows it once.
    if (i == 0 || ColourOf(doc, i) != ColourOf(doc, 0))
      std::printf("Colour profile: %s\n", ColourOf(doc, i).c_str());
    for (const TExifField& field : FrameExif(doc, i))
      std::printf("  %-14s %s\n", (field.Label + ":").c_str(), field.Value.c_str());
  }
  if (!warning.empty()) std::printf("Warning:      %s\n", warning.c_str());
  std::printf("Decoded in:   %s ms\n", FormatThousands(doc.FLoadTime).c_str());
  return ExitDone;
}

int Formats() {
  const std::vector<TFormatRow>& rows = FormatRows();
  // The starting widths are the lengths of the headings EXT, FORMAT and READ. A first pass widens
  // them to the longest entry, and the second prints with them; the last column needs no padding.
  size_t extWidth = 3, nameWidth = 6, readerWidth = 4;
  for (const TFormatRow& r : rows) {
    extWidth = std::max(extWidth, r.Ext.size());
    nameWidth = std::max(nameWidth, r.Name.size());
    readerWidth = std::max(readerWidth, r.Reader.size());
  }
  std::printf("%-*s %-*s %-*s %s\n", int(extWidth), "EXT", int(nameWidth), "FORMAT", int(readerWidth), "READ", "WRITE");
  for (const TFormatRow& r : rows) {
    std::string writer = r.Writer.empty() ? "-" : r.Writer;
    if (r.Animation) writer += ", animated";
    else if (r.Multi && !r.Writer.empty()) writer += ", several pictures";
    std::printf("%-*s %-*s %-*s %s\n", int(extWidth), r.Ext.c_str(), int(nameWidth), r.Name.c_str(), int(readerWidth),
                r.Reader.empty() ? "-" : r.Reader.c_str(), writer.c_str());
  }
  return ExitDone;
}

// ---------------------------------------------------------------------------
// Resampling

struct TResize {
  // For Fit, Width and Height are the box; for Exact they are the size itself; for Percent they
  // are not used and Scale counts. TargetSize turns these settings into pixels for a given
  // picture.
  enum TKind { None, Fit, Exact, Percent } Kind = None;
  int32_t Width = 0, Height = 0;  // Exact: 0 keeps the aspect ratio for that side
  double Scale = 100;  // Percent: in per cent
  bool ShrinkOnly = false;
  int32_t Filter = FilterBicubic;
};

// The size a W x H picture is resampled to; false when it stays as it is.
bool TargetSize(const TResize& R, int32_t W, int32_t H, int32_t& TW, int32_t& TH) {
  // TW and TH mean something only when this returns true. They can be overwritten on a false
  // result as well, for example when the computed size equals the present one, so a caller must
  // not read them then.
  if (R.Kind == TResize::None || W <= 0 || H <= 0) return false;
  bool uniform = true;
  if (R.Kind == TResize::Fit) {
    TRect fit = FitRectInRect(Rect(0, 0, W, H), Rect(0, 0, R.Width, R.Height));
    TW = fit.Width();
    TH = fit.Height();
  } else if (R.Kind == TResize::Percent) {
    // Halves round away from zero: 1001 pixels at 50 per cent are 500.5 and become 501. The cap of
    // INT32_MAX / 4 is applied before the cast, which a larger value would overflow.
    TW = int32_t(std::min<double>(std::llround(W * R.Scale / 100.0), INT32_MAX / 4));
    TH = int32_t(std::min<double>(std::llround(H * R.Scale / 100.0), INT32_MAX / 4));
  } else {
    // One open side makes the scaling uniform. For 4000x3000 and "800x", TW is 800 and TH is 3000
    // * 800 / 4000 = 600. ParseSize refuses two open sides, so at least one of the numbers is set.
    uniform = R.Width == 0 || R.Height == 0;
    TW = R.Width ? R.Width : int32_t(std::min<double>(std::llround(double(W) * R.Height / H), INT32_MAX / 4));
    TH = R.Height ? R.Height : int32_t(std::min<double>(std::llround(double(H) * R.Width / W), INT32_MAX / 4));
  }
  // A very flat or narrow picture can round down to nothing: 3000x2 scaled to a width of 100 gives
  // a height of 0.07. One pixel is the least that can be written.
  TW = std::max(TW, 1);
  TH = std::max(TH, 1);
  // With uniform scaling the picture is left alone, since limiting one side would distort it. An
  // exact size of two sides is limited side by side: 800x600 asked to become 1000x300 is written
  // as 800x300.
  if (R.ShrinkOnly && (TW > W || TH > H)) {
    if (uniform) return false;
    TW = std::min(TW, W);
    TH = std::min(TH, H);
  }
  return TW != W || TH != H;
}

// Draws subimage Index the way the viewer paints it: stretched with alpha
// blending into a transparent picture of the target size.
// A picture decoded at a reduced size takes the size planned for the whole.
struct TPlannedSize {
  // Zero means that nothing was planned. The size has to be remembered because the resize rule
  // cannot be applied twice: 50 per cent of a width of 4000 is 2000, but a picture already decoded
  // at 2000 would come out at 1000.
  int32_t Width = 0, Height = 0;
};

// Replaces one subimage inside the container by its resampled version. A planned size, if there is
// one, takes the place of R's rule; otherwise TargetSize decides, and a false result leaves the
// picture as it is. Failures are thrown, and callers turn them into an exit status.
void ResampleImage(TMultiImage& Images, int32_t Index, const TResize& R, const TPlannedSize& Planned) {
  TImageData& src = Images.Image(Index);
  int32_t w = Planned.Width, h = Planned.Height;
  if (w > 0 && h > 0) {
    // A JPEG decoded at the planned size already: its 32-bit rows are opaque.
    if (w == src.Width && h == src.Height) {
      if (src.Format == ifA8R8G8B8 && !AnyTransparentPixel(src) && !ConvertToFormat(src, ifR8G8B8))
        throw EImagingError("The image cannot be converted.");
      return;
    }
  } else if (!TargetSize(R, src.Width, src.Height, w, h)) {
    return;
  }
  // A picture without transparency stays without an alpha channel: gray as
  // gray, everything else as 24-bit colour.
  const TFormatDescriptor* before = FindDescriptor(src.Format);
  // Determined on the source before any conversion, because the drawing below works on a 32-bit
  // target whatever the source was. The answer decides whether the result goes back to a format
  // without alpha.
  const bool opaque = !AnyTransparentPixel(src);
  const TImageFormat opaqueFormat =
      before && before->HasGrayChannel && !before->IsIndexed && before->BytesPerPixel <= 2 ? ifGray8 : ifR8G8B8;
  // The fast canvas serves 32-bit ARGB only; anything else goes through it
  // once converted, which is also what keeps the display path fast. The
  // kernel filters read 24-bit rows as they are (the same sums as from the
  // 32-bit copy), so a big photo is not widened first.
  const bool kernelFromRows = src.Format == ifR8G8B8 && (R.Filter == FilterBicubic || R.Filter == FilterLanczos);
  // This converts the container's own image in place. Every source except 24-bit colour with one
  // of the two kernel filters has to be 32-bit from here on, since the canvas chosen below depends
  // on it.
  if (src.Format != ifA8R8G8B8 && !kernelFromRows && !ConvertToFormat(src, ifA8R8G8B8))
    throw EImagingError("The image cannot be converted for resampling.");
  TImageData dst{};
  if (!NewImage(w, h, ifA8R8G8B8, dst)) throw EImagingError("The resampled image is too large.");
  // Until the drawing is done, dst belongs to this function and is freed on an exception. Both
  // canvases live inside the try block, so they are gone before the images they point to are freed
  // or replaced.
  try {
    std::unique_ptr<TImagingCanvas> source =
        kernelFromRows ? std::make_unique<TImagingCanvas>(&src) : std::make_unique<TFastARGB32Canvas>(&src);
    TFastARGB32Canvas target(&dst);
    source->StretchDrawAlpha(Rect(0, 0, src.Width, src.Height), target, Rect(0, 0, w, h), R.Filter);
  } catch (...) {
    FreeImage(dst);
    throw;
  }
  // The old pixels are freed before the descriptor is overwritten. After the assignment dst and
  // src share one buffer that belongs to the container, so dst must not be freed as well.
  FreeImage(src);
  src = dst;  // the container takes over the new pixels
  // The result was drawn in 32 bits, so an opaque picture leaves here with 8 bits a channel:
  // 16-bit gray becomes 8-bit gray, and 16-bit colour becomes 24-bit colour.
  if (opaque && !ConvertToFormat(src, opaqueFormat)) throw EImagingError("The resampled image cannot be converted.");
}

// ---------------------------------------------------------------------------
// Converting one file

struct TConvertJob {
  // -1 means all subimages. In a batch one job serves all files, so Convert works on a copy, where
  // it may change this index for a single input.
  int32_t Index = -1;
  bool ManageColour = false;  // --to-srgb or --profile
  TColourTarget Colour;
  bool Split = false;
  TResize Resize;
  std::string StdoutExt;  // the format for "-" as output
  TOperations Ops;
  bool Mipmaps = false;
  int32_t Quality = -1;  // -1: each writer's own default
  bool Reencode = false;
  TMetadataKeep Keep;
  double Density = 0;  // SVG rendering resolution; 0: the drawing's own size
};

bool IsJpegExt(const std::string& Ext) {
  return Ext == ".jpg" || Ext == ".jpeg" || Ext == ".jpe" || Ext == ".jfif" || Ext == ".jif";
}

// Formats whose writers keep no transparency.
bool LacksAlpha(const std::string& Ext) {
  return IsJpegExt(Ext) || Ext == ".pnm" || Ext == ".ppm" || Ext == ".pgm" || Ext == ".pbm" || Ext == ".pcx";
}

// A texture's mip levels are not pictures of their own: the top level of
// each surface (cube face, array slice, volume slice) stays.
void KeepTopMipLevels(TImageDocument& Doc) {
  // These options describe the DDS file loaded last, so the function has to run right after its
  // load. A count of one or less means there is nothing to drop.
  const int32_t mips = GetOption(ImagingDDSLoadedMipMapCount);
  if (mips <= 1) return;
  const bool volume = GetOption(ImagingDDSLoadedVolume) != 0;
  const int32_t depth = std::max(GetOption(ImagingDDSLoadedDepth), 1);
  const int32_t count = Doc.FImages.ImageCount();
  TDynImageDataArray kept;
  std::vector<int32_t> keptIndex;
  for (int32_t i = 0; i < count; ++i) {
    // A volume lists all slices of the top level first, so the first depth images stay. Otherwise
    // each surface is followed by its own chain: a cube of 6 faces with 10 levels has 60 images,
    // and 0, 10, 20, 30, 40 and 50 stay.
    if (volume ? i >= depth : i % mips != 0) continue;
    TImageData copy{};
    InitImage(copy);
    // The kept images are cloned because the container's present ones are about to be replaced. If
    // a clone fails, those made so far are freed and the document is still unchanged.
    if (!CloneImage(Doc.FImages.Images()[size_t(i)], copy)) {
      FreeImagesInArray(kept);
      throw EImagingError("There is not enough memory for the texture.");
    }
    kept.push_back(copy);
    keptIndex.push_back(i);
  }
  if (kept.empty() || int32_t(kept.size()) == count) {
    FreeImagesInArray(kept);
    return;
  }
  // The document's per-frame lists run parallel to its images, so they have to be thinned by the
  // same indices; otherwise a delay or a profile would end up at the wrong surface. An empty list
  // stays empty, and indices beyond a shorter list are skipped.
  auto pick = [&keptIndex](auto& List) {
    if (List.empty()) return;
    std::remove_reference_t<decltype(List)> picked;
    for (int32_t i : keptIndex)
      if (size_t(i) < List.size()) picked.push_back(List[size_t(i)]);
    List = std::move(picked);
  };
  Doc.FImages.AdoptImages(std::move(kept));
  Doc.PixelsChanged();
  pick(Doc.FFrameFormats);
  pick(Doc.FFrameSizes);
  pick(Doc.FFrameDelays);
  pick(Doc.FFrameMetadata);
}

// Formats whose writers hold an ICC profile; the rest are read as sRGB.
bool HoldsProfile(const std::string& Ext) {
  static const char* const Exts[] = {".jpg", ".jpeg", ".jfif", ".jpe", ".jif", ".png", ".apng", ".tif",
                                     ".tiff", ".webp", ".heic", ".heif", ".hif", ".avif", ".avifs", ".psd", ".jxl"};
  // The "x" turns a bare extension such as ".png" into a file name that LowerExtension can split.
  // The second comparison serves an argument that is recognised without it.
  for (const char* e : Exts)
    if (LowerExtension("x" + Ext) == e || LowerExtension(Ext) == e) return true;
  return false;
}

// --to-srgb and --profile convert every written subimage; without them a
// picture in another colour space is converted to sRGB when the output
// cannot say what its colours are. The carrier then describes the result.
void ConvertColours(TImageDocument& Doc, const TConvertJob& Job, const std::string& OutputExt,
                    const std::string& Shown) {
  const int32_t count = Doc.FImages.ImageCount();
  const bool holds = HoldsProfile(OutputExt);
  // Every subimage needs a metadata record before the loop, since the colour description of the
  // result is written into it.
  if (Doc.FFrameMetadata.size() != size_t(count)) Doc.FFrameMetadata.resize(size_t(count));
  for (int32_t i = 0; i < count; ++i) {
    if (Job.Index >= 0 && i != Job.Index) continue;
    TPictureMetadata& meta = Doc.FFrameMetadata[size_t(i)];
    TColourTarget target;
    // Three cases: a requested conversion uses the job's target; a picture that is sRGB already,
    // or whose profile the output can hold, is left alone; anything else gets a target with an
    // empty profile, which stands for sRGB, and the job's intent.
    if (Job.ManageColour)
      target = Job.Colour;
    else if (holds || !IsNonSrgb(meta))
      continue;
    else
      target.Intent = Job.Colour.Intent;
    std::string warning;
    TImageData& image = Doc.FImages.Image(i);
    // Converted colours are new pixels: no JPEG bitstream is copied for them.
    const TImageFormat before = image.Format;
    if (ManageImage(image, meta, target, warning)) Doc.PixelsChanged();
    if (image.Format != before) {  // gray into a colour profile
      // The size change has to be announced for the subimage that changed, and the notification
      // concerns the active one. Subimage 0 is made active again afterwards.
      Doc.FImages.SetActiveIndex(i);
      Doc.FImages.NotifyDataSizeChanged();
      Doc.FImages.SetActiveIndex(0);
    }
    if (!warning.empty()) {
      Report(FormatStr("\"%s\": %s", Shown.c_str(), warning.c_str()));
      // When the conversion was not asked for, a warning ends the work on this subimage, and its
      // metadata go on describing the colours as they were.
      if (!Job.ManageColour) continue;
    }
    // Asked after the conversion, because ManageImage may have turned gray into colour, and then
    // the profile has to be written.
    const bool gray = FindDescriptor(image.Format) && FindDescriptor(image.Format)->HasGrayChannel;
    // The earlier description belonged to the old colours. It is emptied first so that none of it
    // is written beside the new profile.
    meta.Colour = TColourDescription{};
    if (target.Icc.empty()) {
      meta.Colour.IsSrgb = true;
      // Gray stays untagged: sRGB-curved gray is what a reader assumes.
      meta.Icc = holds && !gray ? SrgbProfile() : std::string();
    } else {
      meta.Icc = target.Icc;
    }
  }
}

// Writes the loaded document; "-" is standard output.
void WriteOutput(TImageDocument& Doc, const std::string& Output, const TConvertJob& Job, TPrivateDir& Dir) {
  const int32_t count = Doc.FImages.ImageCount();
  // One save below is the document's last; --split saves several.
  Doc.LastUseOfPixels = !(Job.Split && count > 1);
  if (Output == "-") {
    // The writer is chosen by the file name's extension, so the private file carries the one given
    // with --to. The bytes are copied to standard output only after the save is complete.
    const std::string file = Dir.File("stdout" + Job.StdoutExt);
    if (Job.Index >= 0) Doc.FImages.SetActiveIndex(Job.Index);
    Doc.SaveCopy(file, Job.Index >= 0);
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // If the expected file does not exist, the subimages were saved under numbered names such as
    // stdout000.png. Dir does not know these names, so they are deleted here; otherwise its folder
    // could not be removed.
    if (fd < 0) {
      // The writer made one file per subimage instead.
      for (int32_t i = 0; i < count; ++i) ::unlink(FormatStr("%s%03d%s", file.substr(0, file.size() - Job.StdoutExt.size()).c_str(), i, Job.StdoutExt.c_str()).c_str());
      throw EImagingError(FormatStr("%d subimages do not fit into one %s file; choose one with --index", count,
                                    Job.StdoutExt.c_str()));
    }
    const bool ok = CopyFd(fd, 1);
    ::close(fd);
    if (!ok) throw EImagingError(FormatStr("Cannot write standard output: %s", std::strerror(errno)));
    return;
  }
  if (Job.Split && count > 1) {
    Doc.SaveSplit(Output);  // every file written, or none replaced
  } else if (Job.Index >= 0) {
    Doc.FImages.SetActiveIndex(Job.Index);
    Doc.SaveCopy(Output, true);
  } else {
    Doc.SaveCopy(Output, Job.Split);
  }
}

// A JPEG, PNG or TIFF written as PNG, TIFF, binary PPM/PGM or BMP (or a PNG
// or TIFF of 24-bit or gray rows written as JPEG) with nothing else to do:
// the rows go from the reader to the writer as they are decoded, so memory
// holds the rows being coded, not the picture. Its metadata come from a load that
// decodes no pixel, and are written as the whole-image path writes them.
// Handled is false (and nothing written) where the picture needs the whole
// path: a photo to turn upright, a CMYK JPEG, a page of several, a format
// the writer converts.
// Rows of another source, noting whether reading them failed.
class TWatchedRows : public TRowSource {
 public:
  // Copies the wrapped source's shape into the base class's fields, so a writer sees the same
  // width, format and row size as before. A palette is copied as 256 entries, which the source
  // must therefore provide.
  explicit TWatchedRows(std::unique_ptr<TRowSource> Rows) : FRows(std::move(Rows)) {
    FWidth = FRows->Width();
    FHeight = FRows->Height();
    FFormat = FRows->Format();
    FRowBytes = FRows->RowBytes();
    if (FRows->Palette()) FPalette.assign(FRows->Palette(), FRows->Palette() + 256);
  }
  // The counters are refreshed after every row because StreamToFile asks this object, once the
  // writer has finished, whether the picture was truncated and how many rows were decoded.
  bool ReadRow(uint8_t* Row) override {
    try {
      const bool got = FRows->ReadRow(Row);
      FRowsRead = FRows->RowsRead();
      FTruncated = FRows->Truncated();
      FDecodedRows = FRows->DecodedRows();
      return got;
    } catch (...) {
      // The exception passes through the writer on its way out. The flag lets StreamToFile tell an
      // unreadable input, exit status 1, from a failed write, exit status 3.
      Failed = true;
      throw;
    }
  }
  bool Failed = false;

 private:
  std::unique_ptr<TRowSource> FRows;
};

// None stands for an output format without a row writer, which sends the picture to the
// whole-image path.
enum class TRowWriter { None, Png, Jpeg, Tiff, Bitmap, PortableMap };

// Rows of another source in Format, each converted as the writer converts
// the whole picture (conversions of single pixels only: gray and colour,
// 16 and 8 bits per sample).
class TConvertedRows : public TRowSource {
 public:
  // Rows is kept as a reference, so the source has to outlive this object. FRow holds a row as it
  // is read and FRowBytes describes the row handed out: 1000 pixels of 8-bit gray are read as 1000
  // bytes and returned as 3000 in 24-bit colour.
  TConvertedRows(TRowSource& Rows, TImageFormat Format) : FRows(Rows), FRow(Rows.RowBytes()) {
    FWidth = Rows.Width();
    FHeight = Rows.Height();
    FFormat = Format;
    FRowBytes = size_t(Rows.Width()) * size_t(FindDescriptor(Format)->BytesPerPixel);
  }
  bool ReadRow(uint8_t* Row) override {
    const bool got = FRows.ReadRow(FRow.data());
    FRowsRead = FRows.RowsRead();
    FTruncated = FRows.Truncated();
    FDecodedRows = FRows.DecodedRows();
    // Without a row there is nothing to convert, but the counters above are already updated, so
    // the end of the data is still visible to whoever asks.
    if (!got) return false;
    TImageData one{};
    InitImage(one);
    // Each row becomes an image one pixel high, so ConvertToFormat does the same arithmetic as on
    // a whole picture. The copy below relies on such an image having room for exactly the source's
    // row bytes.
    if (!NewImage(FWidth, 1, FRows.Format(), one)) throw EImagingError("There is not enough memory for a row.");
    std::memcpy(one.Bits, FRow.data(), FRow.size());
    // The result is remembered and the row image freed first, so that a failed conversion does not
    // leak it when the exception is thrown.
    const bool ok = ConvertToFormat(one, FFormat);
    if (ok) std::memcpy(Row, one.Bits, FRowBytes);
    FreeImage(one);
    if (!ok) throw EImagingError("A row could not be converted.");
    return true;
  }

 private:
  TRowSource& FRows;
  std::vector<uint8_t> FRow;
};

// The format the PPM/PGM or BMP writer would convert rows of Format to, when
// that is a conversion of single pixels; ifUnknown otherwise.
TImageFormat RowConversion(TRowWriter Writer, TImageFormat Format, const std::string& MapExt) {
  // MapExt comes without its dot. ifUnknown covers both rows that fit as they are and rows no
  // pixel conversion can help; the caller tells them apart by asking whether the writer can save
  // the resulting format.
  if (Writer == TRowWriter::PortableMap && MapExt == "ppm") {
    if (Format == ifGray8) return ifR8G8B8;
    if (Format == ifGray16) return ifR16G16B16;
  } else if (Writer == TRowWriter::PortableMap && MapExt == "pgm") {
    if (Format == ifR8G8B8) return ifGray8;
    if (Format == ifR16G16B16) return ifGray16;
  } else if (Writer == TRowWriter::Bitmap) {
    if (Format == ifR16G16B16) return ifR8G8B8;
    if (Format == ifA16R16G16B16) return ifA8R8G8B8;
  }
  return ifUnknown;
}

// Handled tells the caller how to read the result. While it is false, ExitDone only means that
// nothing was done and the whole-image path must take over. Once it is true, the status is final
// and any error has been reported, so the file must not be converted again.
int StreamToFile(const std::string& Source, const std::string& Output, const std::string& OutExt,
                 const TConvertJob& Job, TPrivateDir& Dir, const std::string& Shown, bool& Handled) {
  Handled = false;
  TImageDocument Doc;
  const bool toJpeg = IsJpegExt(OutExt);
  const std::string detected = DetectFileFormat(Source);
  std::unique_ptr<TRowSource> source;
  try {
    if (detected == "jpg")
      source = OpenJpegRows(Source);
    else if (detected == "png")
      source = OpenPngRows(Source);
    else if (detected == "tif")
      source = OpenTiffRows(Source);
  } catch (const std::exception&) {
    return ExitDone;  // the whole load says what is wrong
  }
  // Formats the canvas does not support go to the whole-image path, as does a JPEG whose rows
  // arrive with 32 bits.
  if (!source || !TImagingCanvas::GetSupportedFormats().Contains(source->Format()) ||
      (detected == "jpg" && source->Format() == ifA8R8G8B8))
    return ExitDone;
  // A JPEG written as JPEG keeps its bitstream; rows with alpha or 16 bits
  // are flattened or narrowed on the whole picture first.
  if (toJpeg && (detected == "jpg" || (source->Format() != ifR8G8B8 && source->Format() != ifGray8)))
    return ExitDone;
  // The other row writers take rows as they come or converted pixel by
  // pixel; the rest (text PNM, RLE bitmaps of gray or indexed rows, alpha
  // to flatten) go the whole way.
  const TImageFormat rowFormat = source->Format();
  const bool gray = rowFormat == ifGray8 || rowFormat == ifGray16;
  // ".pnm" does not say which kind of map it holds, so gray rows choose pgm and all others ppm.
  // The other extensions are used without their dot.
  const std::string mapExt = OutExt == ".pnm" ? (gray ? "pgm" : "ppm") : OutExt.substr(1);
  const TRowWriter writer = toJpeg                                               ? TRowWriter::Jpeg
                            : OutExt == ".png"                                    ? TRowWriter::Png
                            : OutExt == ".tif" || OutExt == ".tiff"               ? TRowWriter::Tiff
                            : OutExt == ".bmp"                                    ? TRowWriter::Bitmap
                            : OutExt == ".ppm" || OutExt == ".pgm" || OutExt == ".pnm" ? TRowWriter::PortableMap
                                                                                  : TRowWriter::None;
  const TImageFormat converted = RowConversion(writer, rowFormat, mapExt);
  // The writer is asked about the format it will really receive: the converted one if
  // RowConversion named one, else the source's own.
  const TImageFormat written = converted != ifUnknown ? converted : rowFormat;
  if (writer == TRowWriter::None || (writer == TRowWriter::Tiff && !CanSaveTiffRows(written)) ||
      (writer == TRowWriter::Bitmap && !CanSaveBitmapRows(written)) ||
      (writer == TRowWriter::PortableMap && !CanSavePortableMapRows(written, mapExt)))
    return ExitDone;
  // Asking for a 1x1 result lets the ordinary load deliver the metadata without keeping the
  // picture. The pixels come later from the row source opened above.
  SetStreamResizeHint([](int32_t, int32_t, TStreamTarget& Target) {
    Target = {1, 1, FilterBicubic, false};
    return true;
  });
  struct THintReset {
    // The hint applies to the whole process, so it is cleared on every way out. If it stayed, the
    // whole-image load that follows an unhandled picture would shrink to one pixel.
    ~THintReset() { SetStreamResizeHint({}); }
  } reset;
  // LoadInput has already printed the reason. Marking the file as handled keeps Convert from
  // loading it again and reporting the same failure twice.
  if (!LoadInput(Doc, Source, Dir, Shown)) {
    Handled = true;
    return ExitInput;
  }
  // The 1x1 size shows that the hint was honoured. Several subimages, a photo that has to be
  // turned upright or a profile recorded in IccApplied need work on the whole picture, so they
  // leave here before anything is written.
  const TImageData& loaded = Doc.FImages.Images()[0];
  if (Doc.FImages.ImageCount() != 1 || loaded.Width != 1 || loaded.Height != 1 || Doc.FFrameMetadata.empty() ||
      Doc.FFrameMetadata[0].Upright || !Doc.FFrameMetadata[0].IccApplied.empty())
    return ExitDone;
  // Colours the output cannot describe are converted on the whole picture.
  if (!HoldsProfile(OutExt) && IsNonSrgb(Doc.FFrameMetadata[0])) return ExitDone;
  Handled = true;
  Doc.FMetadataKeep = Job.Keep;
  auto rows = std::make_unique<TWatchedRows>(std::move(source));
  std::unique_ptr<TConvertedRows> convertedRows =
      converted != ifUnknown ? std::make_unique<TConvertedRows>(*rows, converted) : nullptr;
  // RowConversion names a format just for bitmaps and portable maps, so these two writers get out,
  // while the others read the watched rows directly. In both cases reading passes through
  // TWatchedRows, which notes failures.
  TRowSource& out = convertedRows ? static_cast<TRowSource&>(*convertedRows) : *rows;
  try {
    TImageDocument::WriteThroughTemporary(Output, [&](const std::string& Temp) {
      // The resolution goes with the picture, as with every saved copy.
      const TPictureMetadata& m = Doc.FFrameMetadata[0];
      // The metadata are shared by the whole process. When this picture has no resolution, both
      // entries are set to empty values so that one left from earlier is not written with it.
      if (m.DpiX > 0 && m.DpiY > 0) {
        GlobalMetadata().SetPhysicalPixelSize(ruDpi, m.DpiX, m.DpiY, true, 0);
      } else {
        GlobalMetadata().SetMetaItemForSaving(SMetaPhysicalPixelSizeX, TMetaValue{}, 0);
        GlobalMetadata().SetMetaItemForSaving(SMetaPhysicalPixelSizeY, TMetaValue{}, 0);
      }
      TIOHandle handle = FileIO.Open(Temp.c_str(), omCreate);
      if (!handle) throw EImagingError(FormatStr("Cannot create \"%s\": %s", Output.c_str(), std::strerror(errno)));
      bool ok = false;
      try {
        switch (writer) {
          case TRowWriter::Jpeg: ok = SaveJpegRows(handle, FileIO, *rows, GlobalMetadata()); break;
          case TRowWriter::Png: ok = SavePngRows(handle, FileIO, *rows, GlobalMetadata()); break;
          case TRowWriter::Tiff: ok = SaveTiffRows(handle, FileIO, *rows, GlobalMetadata()); break;
          case TRowWriter::Bitmap: ok = SaveBitmapRows(handle, FileIO, out); break;
          case TRowWriter::PortableMap: ok = SavePortableMapRows(handle, FileIO, out, mapExt); break;
          case TRowWriter::None: break;
        }
      } catch (...) {
        // The handle has to be closed on the error path too. The exception is then passed on to
        // the handler below, which decides whose fault it was.
        FileIO.Close(handle);
        throw;
      }
      // Closed before EmbedMetadata, which works on the temporary file by its name and needs all
      // of its data to be there.
      FileIO.Close(handle);
      if (!ok) throw EImagingError(FormatStr("The image could not be written to \"%s\".", Output.c_str()));
      EmbedMetadata(Temp, MetadataForSaving(m, Doc.FMetadataKeep, rows->Width(), rows->Height(), Doc.FSaveWarnings),
                    Doc.FSaveWarnings);
    });
  } catch (const std::exception& e) {
    // Rows that could not be read are the input's fault, as in a whole load.
    if (rows->Failed) {
      Report(FormatStr("\"%s\" is not an image this program can read: %s", Shown.c_str(), e.what()));
      return ExitInput;
    }
    Report(e.what());
    return ExitOutput;
  }
  // A truncated picture is written with what could be decoded and still counts as done; the note
  // tells how far the data went.
  if (rows->Truncated())
    Note(FormatStr("\"%s\": truncated: %d of %d rows decoded", Shown.c_str(), rows->DecodedRows(), rows->Height()));
  for (const std::string& w : Doc.FSaveWarnings) Report(FormatStr("warning: %s: %s", Shown.c_str(), w.c_str()));
  return ExitDone;
}

// Whether a picture's colours are sRGB (so an output without a profile takes
// them as they are), from a load that decodes no pixel. False when unsure.
bool ColoursAreSrgb(const std::string& Source, const std::string& Detected) {
  // Only files the readers stream: any other would be decoded whole twice.
  try {
    // The last branch takes whatever is neither JPEG nor PNG as TIFF, so the caller must have
    // established that Detected is one of the three. The opened rows are not read; opening them
    // just shows that the file can be streamed.
    if (!(Detected == "jpg"   ? OpenJpegRows(Source)
          : Detected == "png" ? OpenPngRows(Source)
                              : OpenTiffRows(Source)))
      return false;
  } catch (const std::exception&) {
    return false;
  }
  SetStreamResizeHint([](int32_t, int32_t, TStreamTarget& Target) {
    Target = {1, 1, FilterBicubic, false};
    return true;
  });
  // On return this clears the stream hint altogether, whoever set it. Convert therefore has to
  // call this function before it installs its own hint.
  struct THintReset {
    ~THintReset() { SetStreamResizeHint({}); }
  } reset;
  try {
    TImageDocument probe;
    probe.MinimumFileSize = 0;
    probe.FLastFile = Source;
    return probe.LoadCurrentFile().Loaded() && probe.FImages.ImageCount() == 1 && !probe.FFrameMetadata.empty() &&
           !IsNonSrgb(probe.FFrameMetadata[0]);
  } catch (const std::exception&) {
    return false;  // the load proper says what is wrong
  }
}

// Tries the cheapest way first: a lossless JPEG transform, then copying rows from reader to
// writer, then the whole picture. The last way loads, applies operations, converts colours,
// resamples, flattens and writes, in that order. The loaders learn the wanted size through
// process-wide hints, which are cleared again when the function returns.
int Convert(const std::string& Input, const std::string& Output, const TConvertJob& JobGiven) {
  TConvertJob Job = JobGiven;
  TPrivateDir dir;
  TImageDocument doc;
  const std::string shown = Input == "-" ? "standard input" : Input;
  std::string source = Input;
  if (Input == "-") {
    try {
      source = StdinToFile(dir);
    } catch (const std::exception& e) {
      Report(e.what());
      return ExitInput;
    }
  }
  const std::string outExt = Output == "-" ? Job.StdoutExt : LowerExtension(Output);
  // JPEG to JPEG with only turns, flips and crops: the coefficients are
  // moved, not decoded and quantised anew (with all the file's segments, so
  // not when metadata are to be left out).
  if (!Job.Ops.Empty() && Job.Ops.Geometric() && IsJpegExt(outExt) && Job.Resize.Kind == TResize::None &&
      Job.Quality <= 0 && !Job.ManageColour && Job.Index <= 0 && Job.Keep.All() && DetectFileFormat(source) == "jpg") {
    std::string note;
    try {
      const std::string target = Output == "-" ? dir.File("stdout" + outExt) : Output;
      // False means the turn or crop could not be done on the stored data; note then holds the
      // reason, which is printed below before the ordinary path goes on. On success note may still
      // carry a remark.
      if (TransformJpegLosslessly(source, target, Job.Ops, note)) {
        if (!note.empty()) Note(FormatStr("\"%s\": %s", shown.c_str(), note.c_str()));
        if (Output == "-") {
          int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
          const bool ok = fd >= 0 && CopyFd(fd, 1);
          if (fd >= 0) ::close(fd);
          if (!ok) throw EImagingError(FormatStr("Cannot write standard output: %s", std::strerror(errno)));
        }
        return ExitDone;
      }
    } catch (const std::exception& e) {
      Report(e.what());
      return ExitOutput;
    }
    Note(FormatStr("\"%s\": %s", shown.c_str(), note.c_str()));
  }
  // A drawing is rendered at the size it is written at.
  TPlannedSize planned;
  SvgSizeHint() = [&Job, &planned](double W, double H, int32_t& OutW, int32_t& OutH) {
    // 96 DPI is the drawing's own size, so 144 DPI gives a scale of 1.5 and a width of 200 becomes
    // 300. The tiny amount subtracted below keeps rounding noise from turning 300 into 301 when
    // the value is rounded up.
    const double scale = Job.Density > 0 ? Job.Density / 96.0 : 1.0;
    const int32_t w = int32_t(std::clamp(std::ceil(W * scale - 1e-9), 1.0, 1e6));
    const int32_t h = int32_t(std::clamp(std::ceil(H * scale - 1e-9), 1.0, 1e6));
    // Operations that turn or crop first change what the size applies to:
    // the picture is then resampled after them.
    if (Job.Resize.Kind == TResize::Fit && Job.Ops.Empty()) {
      // Scaled from the drawing's exact size and rounded up, as rsvg-convert
      // sizes it, never past the box.
      double fit = std::min(Job.Resize.Width / (W * scale), Job.Resize.Height / (H * scale));
      if (Job.Resize.ShrinkOnly) fit = std::min(fit, 1.0);
      OutW = std::clamp(int32_t(std::ceil(W * scale * fit - 1e-6)), 1, Job.Resize.Width);
      OutH = std::clamp(int32_t(std::ceil(H * scale * fit - 1e-6)), 1, Job.Resize.Height);
      // Recording the size tells ResampleImage that the picture already has it, so the rendered
      // drawing is not resized a second time.
      planned = {OutW, OutH};
      return true;
    }
    if (Job.Resize.Kind != TResize::None && Job.Ops.Empty() && TargetSize(Job.Resize, w, h, OutW, OutH)) {
      planned = {OutW, OutH};
      return true;
    }
    // TargetSize may have written to both outputs before it returned false, so they are set again
    // here. The result asks for a special size only when the density changes the drawing's own.
    OutW = w;
    OutH = h;
    return scale != 1.0;
  };
  struct TSvgHintReset {
    // The hint refers to local variables of this call. This object is declared after them and so
    // destroyed before them, which means the hint cannot outlive what it points to.
    ~TSvgHintReset() { SvgSizeHint() = {}; }
  } svgHintReset;
  // A JPEG that is to shrink to half or less decodes at a reduced size.
  SetJpegLoadSizeHint([&Job, &planned](int32_t W, int32_t H, int32_t& MinW, int32_t& MinH) {
    // Operations that crop or turn first change what the size applies to.
    if (Job.Index > 0 || !Job.Ops.Empty() || !TargetSize(Job.Resize, W, H, MinW, MinH)) return false;
    // The decoder may return a picture larger than this minimum. The exact size, computed from the
    // full dimensions, is kept so that ResampleImage can finish the step.
    planned = {MinW, MinH};
    return true;
  });
  // JPEG 2000 stops at the resolution level that still covers it.
  SetJpeg2000LoadSizeHint([&Job, &planned](int32_t W, int32_t H, int32_t& MinW, int32_t& MinH) {
    if (Job.Index > 0 || !TargetSize(Job.Resize, W, H, MinW, MinH)) return false;
    planned = {MinW, MinH};
    return true;
  });
  // A JPEG, PNG, TIFF or binary PNM that is only resampled streams its rows
  // into the resampler: memory then holds the result and a window of rows.
  // Not when its colours have to be converted first (per pixel, before
  // resampling): a profile the output cannot hold.
  const std::string detected = Job.Resize.Kind != TResize::None ? DetectFileFormat(source) : std::string();
  // These portable maps carry no colour profile, so they can be streamed even into a format that
  // holds none.
  const bool profileless = detected == "pbm" || detected == "pgm" || detected == "ppm" || detected == "pam";
  // The colour check stands last because it opens the file again; it is skipped when a cheaper
  // test has decided already. Streaming is limited to the first picture without operations,
  // splitting or colour work, since each of these needs the pixels before they are resampled.
  const bool streamable = Job.Index <= 0 && Job.Ops.Empty() && Job.Resize.Kind != TResize::None && !Job.Split &&
                          !Job.ManageColour &&
                          (HoldsProfile(outExt) || profileless ||
                           ((detected == "jpg" || detected == "png" || detected == "tif") && ColoursAreSrgb(source, detected)));
  if (streamable)
    SetStreamResizeHint([&Job, &planned](int32_t W, int32_t H, TStreamTarget& Target) {
      if (!TargetSize(Job.Resize, W, H, Target.Width, Target.Height)) return false;
      Target.Filter = Job.Resize.Filter;
      planned = {Target.Width, Target.Height};
      return true;
    });
  struct THintReset {
    // The three hints refer to Job and planned, so they have to go before those do, on an early
    // return as well. In a batch they would otherwise also apply to the next file.
    ~THintReset() {
      SetJpegLoadSizeHint({});
      SetJpeg2000LoadSizeHint({});
      SetStreamResizeHint({});
    }
  } hintReset;
  doc.SaveQuality = Job.Quality;
  doc.ReencodeJpeg = Job.Reencode;
  if (Job.Ops.Empty() && Job.Resize.Kind == TResize::None && !Job.ManageColour && Job.Index <= 0 && !Job.Split &&
      Output != "-" &&
      (outExt == ".png" || IsJpegExt(outExt) || outExt == ".tif" || outExt == ".tiff" || outExt == ".bmp" ||
       outExt == ".ppm" || outExt == ".pgm" || outExt == ".pnm")) {
    bool handled = false;
    // StreamToFile reports through handled whether it dealt with the file. If it did not, the load
    // below starts from the beginning, as though nothing had been tried.
    const int rc = StreamToFile(source, Output, outExt, Job, dir, shown, handled);
    if (handled) return rc;
  }
  if (!LoadInput(doc, source, dir, shown)) return ExitInput;
  if (!Job.Mipmaps && DetectFileFormat(doc.FLastFile) == "dds") {
    try {
      KeepTopMipLevels(doc);
    } catch (const std::exception& e) {
      Report(e.what());
      return ExitInput;
    }
  }
  const int32_t count = doc.FImages.ImageCount();
  // An animation written to a format of single pictures: its first frame,
  // not a file per frame.
  const TFormatRow* row = FindFormatRow(outExt);
  // Job is a copy, so choosing frame 0 here holds for this input only. All later steps look at
  // Job.Index and therefore leave the other frames unconverted and unwritten.
  if (count > 1 && !doc.FFrameDelays.empty() && Job.Index < 0 && !Job.Split && row && !row->Multi) {
    Note(FormatStr("\"%s\" is an animation of %d frames; %s holds one picture, so only the first frame is written "
                   "(--split writes every frame to its own file)",
                   shown.c_str(), count, outExt.c_str()));
    Job.Index = 0;
  }
  // The number of subimages is known only after the load, so this usage error cannot be found
  // while the arguments are parsed. Indices start at 0: a file with 3 subimages accepts 0 to 2.
  if (Job.Index >= count) {
    Report(FormatStr("--index %d is out of range: \"%s\" holds %d subimage(s)", Job.Index, shown.c_str(), count));
    return ExitUsage;
  }
  try {
    // Operations come first because they change the dimensions that the resize rule is applied to.
    // Everything in this block, from here to the save, reports a failure as an output error.
    ApplyOperations(doc, Job.Ops, Job.Index);
    ConvertColours(doc, Job, Output == "-" ? Job.StdoutExt : LowerExtension(Output), shown);
    if (Job.Resize.Kind != TResize::None) {
      // The planned size was worked out for the first picture; each of the others gets an empty
      // plan and computes its own target from its own dimensions.
      for (int32_t i = 0; i < count; ++i)
        if (Job.Index < 0 || i == Job.Index) ResampleImage(doc.FImages, i, Job.Resize, i == 0 ? planned : TPlannedSize{});
      doc.PixelsChanged();
      doc.FImages.SetActiveIndex(0);
    }
    doc.FMetadataKeep = Job.Keep;
    if (LacksAlpha(outExt)) {
      bool flattened = false;
      for (int32_t i = 0; i < count; ++i) {
        if (Job.Index >= 0 && i != Job.Index) continue;
        TImageData& image = doc.FImages.Image(i);
        // Only pictures that really hold transparency are changed, so an opaque one passes
        // untouched and causes no note.
        if (!HasTransparency(image)) continue;
        FlattenImage(image, Job.Ops.Background);
        doc.FImages.SetActiveIndex(i);
        doc.FImages.NotifyDataSizeChanged();
        flattened = true;
      }
      doc.FImages.SetActiveIndex(0);
      // Tells the document that its pixels are no longer those of the file, so that a stored
      // bitstream is not written in their place.
      if (flattened) doc.PixelsChanged();
      if (flattened)
        Note(FormatStr("\"%s\": transparency flattened over %s: %s keeps none", shown.c_str(),
                       Job.Ops.BackgroundGiven ? "the --background colour" : "white", outExt.c_str()));
    }
    WriteOutput(doc, Output, Job, dir);
    for (const std::string& w : doc.FSaveWarnings) Report(FormatStr("warning: %s: %s", shown.c_str(), w.c_str()));
  } catch (const std::exception& e) {
    Report(e.what());
    return ExitOutput;
  }
  return ExitDone;
}

// ---------------------------------------------------------------------------
// Batches

// A file some back end would take: by the loader's own extensions or an
// engine format's masks.
bool Claimed(const std::string& Path) {
  return TImageDocument::IsSupportedExtension(LowerExtension(Path)) || FindFormatByFileName(Path) != nullptr;
}

struct TBatchItem {
  std::string Input;
  std::string Output;
};

// Collects paths relative to Root, which lets Batch rebuild the same subfolders under the output
// folder. A folder that cannot be opened is reported and skipped, and the walk goes on with the
// rest.
void WalkFolder(const std::string& Root, const std::string& Rel, bool Recursive, std::vector<std::string>& Files) {
  const std::string dirPath = Rel.empty() ? Root : Root + "/" + Rel;
  DIR* dir = ::opendir(dirPath.c_str());
  if (!dir) {
    Report(FormatStr("cannot read the folder \"%s\": %s", dirPath.c_str(), std::strerror(errno)));
    return;
  }
  // All names are read and the folder is closed before the walk descends, so a deep tree does not
  // hold one open folder per level. readdir gives no particular order, hence the sort.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string rel = Rel.empty() ? name : Rel + "/" + name;
    const std::string full = Root + "/" + rel;
    if (IsDirectory(full)) {
      if (Recursive) WalkFolder(Root, rel, true, Files);
    } else if (Claimed(name)) {
      Files.push_back(rel);
    }
  }
}

// Drops the folder and the last extension: "a/b.tar.gz" gives "b.tar". A dot at the start belongs
// to the name, so ".hidden" stays whole.
std::string StemOf(const std::string& Name) {
  const std::string file = ExtractFileName(Name);
  const size_t dot = file.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? file : file.substr(0, dot);
}

// Creates each level in turn: for "/a/b" first "/a", then "/a/b". Starting at position 1 skips the
// root's slash. An existing level is no error, but EEXIST is also given for a plain file, so the
// last check makes sure that the path is a folder.
bool MakeFolders(const std::string& Path) {
  for (size_t pos = 1; pos <= Path.size(); ++pos) {
    if (pos != Path.size() && Path[pos] != '/') continue;
    const std::string part = Path.substr(0, pos);
    if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
  return IsDirectory(Path);
}

// Plans the whole batch before converting anything: it lists the items, rejects clashing names and
// creates the folders, and then lets the workers call Convert for each item. A file that fails
// does not stop the others.
int Batch(const std::vector<std::string>& Inputs, const std::string& OutDir, const std::string& Ext, bool Recursive,
          int Jobs, const TConvertJob& Job) {
  // Inputs in the order given; a folder's images in name order, keeping their
  // subfolders under DIR.
  std::vector<TBatchItem> items;
  int status = ExitDone;
  for (std::string in : Inputs) {
    while (in.size() > 1 && in.back() == '/') in.pop_back();
    if (IsDirectory(in)) {
      std::vector<std::string> files;
      WalkFolder(in, "", Recursive, files);
      for (const std::string& rel : files) {
        const size_t slash = rel.find_last_of('/');
        // The slash stays at the end of sub. For rel "2024/may/a.png" and extension ".jpg" the
        // output becomes DIR/2024/may/a.jpg, while a file directly in the folder has an empty sub.
        const std::string sub = slash == std::string::npos ? "" : rel.substr(0, slash + 1);
        items.push_back({in + "/" + rel, OutDir + "/" + sub + StemOf(rel) + Ext});
      }
    } else {
      // An input named directly keeps just its stem, not its folder, so "x/a.png" and "y/a.png"
      // both lead to the same output and are caught by the check below.
      items.push_back({in, OutDir + "/" + StemOf(in == "-" ? "stdin" : in) + Ext});
    }
  }
  // Two inputs that would land on one name: the later one is not written.
  std::map<std::string, size_t> firstFor;
  std::vector<bool> skip(items.size(), false);
  for (size_t i = 0; i < items.size(); ++i) {
    // emplace leaves an existing entry alone, so the map keeps the index of the first item for
    // each output, and the message can name the input that won. With --to webp, "a.png" followed
    // by "a.jpg" is such a case.
    auto [it, fresh] = firstFor.emplace(items[i].Output, i);
    if (!fresh) {
      Report(FormatStr("\"%s\" is not converted: \"%s\" would overwrite the result of \"%s\"", items[i].Input.c_str(),
                       items[i].Output.c_str(), items[it->second].Input.c_str()));
      skip[i] = true;
      status = ExitInput;
    }
  }
  // All folders are created before the workers start, so no conversion has to create one, and a
  // folder that cannot be made ends the batch before any file is written.
  for (const TBatchItem& item : items) {
    const std::string folder = item.Output.substr(0, item.Output.find_last_of('/'));
    if (!folder.empty() && !MakeFolders(folder)) {
      Report(FormatStr("cannot create the folder \"%s\": %s", folder.c_str(), std::strerror(errno)));
      return ExitOutput;
    }
  }
  if (items.empty()) {
    Report("no input to convert");
    return status == ExitDone ? ExitInput : status;
  }

  const bool showProgress = items.size() > 1 && ::isatty(2) && !Quiet;
  const int64_t started = GetTimeMicroseconds();
  // Set before the workers start, because they print their messages through Report, which has to
  // erase the progress line first.
  ProgressShown = showProgress;
  auto progress = [&](int Done, int Count) {
    if (!showProgress) return;
    std::string line = FormatStr("\r\033[K[%d/%d] converted", Done, Count);
    [[maybe_unused]] ssize_t n = ::write(2, line.data(), line.size());
  };
  // The workers are the parallelism of a batch: one core each.
  SetPNGEncoderThreads(1);
  // Has to be set before RunWorkers, since LoadInput reads it inside the workers.
  GuardOutsideLibraries = true;
  std::vector<int> results = RunWorkers(
      int(items.size()), Jobs,
      [&](int I) {
        // A skipped item still takes its place in the results, which are matched to the items by
        // index, and it counts as not converted.
        if (skip[size_t(I)]) return ExitInput;
        return Convert(items[size_t(I)].Input, items[size_t(I)].Output, Job);
      },
      progress);
  if (showProgress) {
    // The sequence is four bytes long: carriage return, escape, "[" and "K". Clearing the flag
    // afterwards stops later messages from erasing a line that is no longer there.
    [[maybe_unused]] ssize_t n = ::write(2, "\r\033[K", 4);
    ProgressShown = false;
  }
  int failed = 0;
  for (size_t i = 0; i < results.size(); ++i) {
    // A worker that ended without a result gets its own message, since Convert could not print
    // one. It counts as failed like every other status than ExitDone.
    if (results[i] == WorkerDied) Report(FormatStr("\"%s\": the conversion stopped unexpectedly", items[i].Input.c_str()));
    if (results[i] != ExitDone) ++failed;
  }
  if (showProgress) {
    const double seconds = double(GetTimeMicroseconds() - started) / 1e6;
    std::string line = FormatStr("%zu converted, %d failed, %s\n", results.size() - size_t(failed), failed,
                                 seconds < 10 ? FormatStr("%.1f s", seconds).c_str()
                                              : FormatStr("%.0f s", seconds).c_str());
    [[maybe_unused]] ssize_t n = ::write(2, line.data(), line.size());
  }
  if (failed) {
    // Whatever went wrong with the single files, the batch ends with ExitInput; the messages
    // printed along the way tell the cases apart.
    Report(FormatStr("%d of %zu file(s) not converted", failed, items.size()));
    status = ExitInput;
  }
  return status;
}

// ---------------------------------------------------------------------------
// Arguments

bool ParseInt(const std::string& Text, long Min, long Max, long& Value) {
  // The whole text has to be a number within the range: "12a" stops before the end, and a value
  // too large for long sets errno, which is why errno is cleared first. Value can be changed even
  // when the result is false.
  if (Text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  Value = std::strtol(Text.c_str(), &end, 10);
  return end && !*end && errno == 0 && Value >= Min && Value <= Max;
}

// An open side is returned as 0, which TargetSize reads as "keep the aspect ratio": "800x" gives
// 800 and 0. A typed 0 is refused, so the two cannot be confused. W and H are written only on
// success.
bool ParseSize(const std::string& Text, bool AllowOpenSide, int32_t& W, int32_t& H) {
  const size_t x = Text.find('x');
  if (x == std::string::npos) return false;
  long w = 0, h = 0;
  const std::string a = Text.substr(0, x), b = Text.substr(x + 1);
  if (a.empty() && b.empty()) return false;
  if ((a.empty() || b.empty()) && !AllowOpenSide) return false;
  if (!a.empty() && !ParseInt(a, 1, 1000000, w)) return false;
  if (!b.empty() && !ParseInt(b, 1, 1000000, h)) return false;
  W = int32_t(w);
  H = int32_t(h);
  return true;
}

// "png", ".png" -> ".png"; empty when it is no extension.
std::string NormalizeExt(std::string Ext) {
  if (!Ext.empty() && Ext[0] != '.') Ext = "." + Ext;
  // Refuses a lone dot, a path and a double extension such as ".tar.gz". Batch appends the result
  // directly to a stem, so a slash in it would lead to another folder.
  if (Ext.size() < 2 || Ext.find('/') != std::string::npos || Ext.find('.', 1) != std::string::npos) return "";
  return Ext;
}

bool IsWritableExt(const std::string& Ext) { return IsWritableExtension(LowerExtension("x" + Ext)); }

// Engine options by their ids: the writers read them when they save.
int ApplyCompression(const std::string& Value) {
  static const std::pair<const char*, int32_t> TiffCodecs[] = {{"none", 0},    {"lzw", 1},  {"packbits", 2},
                                                                {"deflate", 3}, {"jpeg", 4}, {"ccitt4", 5}};
  long level;
  // A plain number is a deflate level and is set for all three PNG-based writers. Anything else, a
  // number above 9 included, is looked up as a codec name.
  if (ParseInt(Value, 0, 9, level)) {
    SetOption(ImagingPNGCompressLevel, int32_t(level));
    SetOption(ImagingMNGCompressLevel, int32_t(level));
    SetOption(ImagingJNGCompressLevel, int32_t(level));
    return ExitDone;
  }
  std::string lower = Value;
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 would be where char is signed.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  static const std::pair<const char*, int32_t> ExrCodecs[] = {
      {"zip", ExrZip}, {"piz", ExrPiz}, {"dwaa", ExrDwaa}, {"none", ExrNone}};
  // Both tables are searched to the end, since a name can stand in both: "none" switches off
  // compression for TIFF and for OpenEXR. The output format may not be known yet at this point.
  bool known = false;
  for (const auto& codec : TiffCodecs)
    if (lower == codec.first) {
      SetOption(ImagingTiffCompression, codec.second);
      known = true;
    }
  for (const auto& codec : ExrCodecs)
    if (lower == codec.first) {
      SetOption(ImagingExrCompression, codec.second);
      known = true;
    }
  if (known) return ExitDone;
  return UsageError("--compression needs a deflate level 0-9, a TIFF codec (none, lzw, packbits, deflate, jpeg, "
                    "ccitt4) or an OpenEXR codec (zip, piz, dwaa, none), not \"" + Value + "\"");
}

void ApplyQuality(int32_t Quality) {
  // One number serves every writer that has a quality setting. main calls this only when --quality
  // was given, so otherwise the options keep their defaults.
  SetOption(ImagingJpegQuality, Quality);
  SetOption(ImagingTiffJpegQuality, Quality);
  SetOption(ImagingJNGQuality, Quality);
  SetOption(ImagingMNGQuality, Quality);
  SetOption(ImagingJpeg2000Quality, Quality);
}

}  // namespace

int main(int argc, char** argv) {
  RecoverPendingSaves();  // sets a save cut short left half-replaced
  // The formats are registered before the arguments are read, because --to is checked against the
  // available writers during parsing and --formats lists them.
  RegisterRaster2Formats();
  RegisterOpenRasterFormat();
  RegisterPaintNetFormat();
  RegisterSvgFormat();
  RegisterLibraryFormats();
  std::vector<std::string> positional;
  bool info = false, json = false, split = false, formats = false, recursive = false, filterGiven = false;
  bool keepGiven = false;
  std::string outDir, toExt, compression;
  bool outDirGiven = false;
  long jobs = 0, quality = -1;
  TConvertJob job;
  int resizeOptions = 0, colourOptions = 0;
  bool optionsEnded = false;
  // Each option's value is checked as it is met. Rules between options wait until the loop is
  // done, so their order on the command line does not matter. --help and --version end the program
  // at once, whatever follows them.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument as the option's value and moves i past it, so the loop does not see
    // it again. It returns false when the option was the last argument.
    auto value = [&](const char*, std::string& Out) {
      if (i + 1 >= argc) return false;
      Out = argv[++i];
      return true;
    };
    std::string v, opError;
    // A lone "-" names standard input or output and is no option. The test for an empty argument
    // has to come before a[0] is looked at.
    if (optionsEnded || a == "-" || a.empty() || a[0] != '-') {
      positional.push_back(a);
    } else if (ParseOperation(argc, argv, i, job.Ops, opError)) {
      // ParseOperation accepts an argument it recognises even if its value is wrong, and gives the
      // reason in opError.
      if (!opError.empty()) return UsageError(opError);
    } else if (a == "--mipmaps") {
      job.Mipmaps = true;
    } else if (a == "--quiet" || a == "-q") {
      Quiet = true;
    } else if (a == "--density") {
      long dpi;
      if (!value("--density", v) || !ParseInt(v, 1, 10000, dpi)) return UsageError("--density needs DPI from 1 to 10000");
      job.Density = double(dpi);
    } else if (a == "--") {
      optionsEnded = true;
    } else if (a == "--help" || a == "-h") {
      PrintUsage(stdout);
      return ExitDone;
    } else if (a == "--version") {
      std::printf("orvalis-convert %s\n", Version);
      return ExitDone;
    } else if (a == "--info") {
      info = true;
    } else if (a == "--json") {
      json = true;
    } else if (a == "--split") {
      split = true;
    } else if (a == "--strip") {
      // --strip and --keep share this flag, so giving either of them twice is refused as well.
      if (keepGiven) return UsageError("--strip and --keep exclude each other");
      job.Keep = TMetadataKeep::None();
      keepGiven = true;
    } else if (a == "--keep") {
      if (keepGiven) return UsageError("--strip and --keep exclude each other");
      if (!value("--keep", v) || !ParseMetadataKeep(v, job.Keep))
        return UsageError("--keep needs a list of exif, xmp, iptc and icc, e.g. exif,icc");
      keepGiven = true;
    } else if (a == "--no-orient") {
      OrientPhotos() = false;  // keep JPEG and TIFF photos as stored, ignoring their orientation tag
    } else if (a == "--to-srgb") {
      job.ManageColour = true;
      // An empty profile is how ConvertColours recognises sRGB as the target.
      job.Colour.Icc.clear();
      colourOptions++;
    } else if (a == "--profile") {
      if (!value("--profile", v)) return UsageError("--profile needs an ICC profile file");
      std::string bytes;
      if (!ReadWholeFile(v, bytes)) return UsageError("cannot read the profile \"" + v + "\": " + std::strerror(errno));
      // The pictures are written as RGB or gray, so a profile for another colour space, such as
      // CMYK, could not describe them.
      const TProfileSpace space = ProfileSpace(bytes);
      if (space != psRgb && space != psGray) return UsageError("\"" + v + "\" is not an RGB or gray ICC profile");
      job.ManageColour = true;
      job.Colour.Icc = bytes;
      colourOptions++;
    } else if (a == "--intent") {
      if (!value("--intent", v)) return UsageError("--intent needs perceptual, relative, saturation or absolute");
      if (v == "perceptual")
        job.Colour.Intent = ciPerceptual;
      else if (v == "relative")
        job.Colour.Intent = ciRelative;
      else if (v == "saturation")
        job.Colour.Intent = ciSaturation;
      else if (v == "absolute")
        job.Colour.Intent = ciAbsolute;
      else
        return UsageError("--intent needs perceptual, relative, saturation or absolute, not \"" + v + "\"");
      // Black point compensation belongs to relative colorimetric, as in
      // ImageMagick and vips.
      job.Colour.BlackPointCompensation = job.Colour.Intent == ciRelative || job.Colour.Intent == ciPerceptual;
    } else if (a == "--reencode") {
      job.Reencode = true;
    } else if (a == "--formats") {
      formats = true;
    } else if (a == "-r" || a == "--recursive") {
      recursive = true;
    } else if (a == "--shrink-only") {
      job.Resize.ShrinkOnly = true;
    } else if (a == "-o") {
      if (!value("-o", outDir) || outDir.empty()) return UsageError("-o needs a folder");
      outDirGiven = true;
    } else if (a == "--to") {
      if (!value("--to", v)) return UsageError("--to needs an extension, e.g. png");
      toExt = NormalizeExt(v);
      if (toExt.empty()) return UsageError("--to needs an extension, e.g. png, not \"" + v + "\"");
      if (!IsWritableExt(toExt)) return UsageError("no writer for \"" + toExt + "\" files (see --formats)");
    } else if (a == "--jobs" || a == "-j") {
      if (!value("--jobs", v) || !ParseInt(v, 1, 1024, jobs)) return UsageError("--jobs needs a number from 1 to 1024");
    } else if (a == "--quality") {
      if (!value("--quality", v) || !ParseInt(v, 1, 100, quality))
        return UsageError("--quality needs a number from 1 to 100");
    } else if (a == "--compression") {
      if (!value("--compression", compression)) return UsageError("--compression needs a level 0-9 or a TIFF codec");
      if (int rc = ApplyCompression(compression)) return rc;
    } else if (a == "--fit") {
      if (!value("--fit", v) || !ParseSize(v, false, job.Resize.Width, job.Resize.Height))
        return UsageError("--fit needs WxH with positive numbers, e.g. 1600x1067");
      job.Resize.Kind = TResize::Fit;
      ++resizeOptions;
    } else if (a == "--resize") {
      if (!value("--resize", v)) return UsageError("--resize needs WxH or N%");
      long pct;
      // The per cent form is tried first. "50%" gives 50, while "12.5%" is no whole number, has no
      // "x" for ParseSize either, and ends in the usage error.
      if (!v.empty() && v.back() == '%' && ParseInt(v.substr(0, v.size() - 1), 1, 10000, pct)) {
        job.Resize.Kind = TResize::Percent;
        job.Resize.Scale = double(pct);
      } else if (ParseSize(v, true, job.Resize.Width, job.Resize.Height)) {
        job.Resize.Kind = TResize::Exact;
      } else {
        return UsageError("--resize needs WxH, Wx, xH or N% (1-10000), not \"" + v + "\"");
      }
      ++resizeOptions;
    } else if (a == "--filter") {
      if (!value("--filter", v)) return UsageError("--filter needs nearest, bilinear, bicubic or lanczos");
      if (v == "nearest")
        job.Resize.Filter = FilterNearest;
      else if (v == "bilinear")
        job.Resize.Filter = FilterBilinear;
      else if (v == "bicubic")
        job.Resize.Filter = FilterBicubic;
      else if (v == "lanczos")
        job.Resize.Filter = FilterLanczos;
      else
        return UsageError("unknown filter " + v);
      filterGiven = true;
    } else if (a == "--index") {
      long idx;
      if (!value("--index", v) || !ParseInt(v, 0, INT32_MAX, idx)) return UsageError("--index needs a number of 0 or more");
      job.Index = int32_t(idx);
    } else if (a == "--exposure") {
      char* end = nullptr;
      double ev = 0;
      // The comma expression parses the number and then rejects text left over behind it. The
      // range test is written as a negated condition so that "nan", which fails every comparison,
      // is refused too.
      if (!value("--exposure", v) || v.empty() || (ev = std::strtod(v.c_str(), &end), !end || *end) || !(ev >= -20 && ev <= 20))
        return UsageError("--exposure needs a number of stops from -20 to 20");
      ToneMapExposure() = ev;
    } else if (a == "--depth") {
      if (!value("--depth", v) || (v != "8" && v != "16")) return UsageError("--depth needs 8 or 16");
      SetOption(ImagingRawDepth, v == "16" ? 16 : 8);
    } else if (a == "--raw-preview") {
      SetOption(ImagingRawPreview, 1);
    } else if (a == "--max-pixels") {
      long long n = 0;
      char* end = nullptr;
      if (!value("--max-pixels", v) || (n = std::strtoll(v.c_str(), &end, 10)) <= 0 || !end || *end)
        return UsageError("--max-pixels needs a positive number");
      SetMaxLoadPixels(n);
    } else {
      return UsageError("unknown option " + a);
    }
  }
  // Without --quality the value is still -1: the engine options are left alone, and the job tells
  // the writers to use their own defaults.
  if (quality > 0) ApplyQuality(int32_t(quality));
  job.Quality = int32_t(quality);
  const bool writing = !positional.empty() && !info && !formats;
  if (formats) return positional.empty() ? Formats() : UsageError("--formats takes no file");
  if (info) {
    if (positional.empty()) return UsageError("--info needs an INPUT");
    if (split || job.Index >= 0 || resizeOptions || outDirGiven || !toExt.empty())
      return UsageError("--info takes only INPUT names (and --json)");
    int rc = ExitDone;
    // Goes on with the next input after a failure, and the highest status wins, so one unreadable
    // file among several makes the result 1.
    for (const std::string& in : positional) rc = std::max(rc, Info(in, json));
    return rc;
  }
  if (json) return UsageError("--json goes with --info");
  // The options are counted instead of flagged, so the same one given twice is refused like a
  // mixture of both.
  if (resizeOptions > 1) return UsageError("--fit and --resize exclude each other");
  if (colourOptions > 1) return UsageError("--to-srgb and --profile exclude each other");
  if (filterGiven && !resizeOptions) return UsageError("--filter goes with --fit or --resize");
  if (job.Resize.ShrinkOnly && !resizeOptions) return UsageError("--shrink-only goes with --fit or --resize");
  if (split && job.Index >= 0) return UsageError("--split and --index exclude each other");
  if (!writing) return UsageError("expected INPUT and OUTPUT");
  if (outDirGiven) {
    if (toExt.empty()) return UsageError("-o DIR needs --to EXT, the format to write");
    if (split) return UsageError("--split writes one input's subimages; it does not go with -o");
    if (std::count(positional.begin(), positional.end(), std::string("-")) > 1)
      return UsageError("standard input can be read once");
    // 0 can only mean that --jobs was not given, since the parser accepts numbers from 1 upwards.
    if (jobs == 0) jobs = UsableCores();
    return Batch(positional, outDir, toExt, recursive, int(jobs), job);
  }
  if (recursive || jobs) return UsageError("-r and --jobs go with -o DIR");
  if (positional.size() != 2)
    return UsageError(positional.size() > 2 ? "several inputs need -o DIR and --to EXT" : "expected INPUT and OUTPUT");
  std::string output = positional[1];
  // Refused before anything is read: the output could not be written.
  if (output != "-" && IsDirectory(output)) {
    Report("\"" + output + "\" is a folder: to write into it, give -o DIR --to EXT");
    return ExitOutput;
  }
  if (output != "-" && toExt.empty() && LowerExtension(output).empty()) {
    Report("\"" + output + "\" has no extension to choose the format by: name one (e.g. out.png), or give -o DIR "
           "--to EXT");
    return ExitOutput;
  }
  // Found out before the input is loaded, so a long decode is not wasted on a name that has no
  // writer.
  if (output != "-" && toExt.empty() && !IsWritableExtension(LowerExtension(output))) {
    Report("no writer for \"" + LowerExtension(output) + "\" files (see --formats)");
    return ExitOutput;
  }
  if (output == "-") {
    if (toExt.empty()) return UsageError("writing standard output needs --to EXT");
    job.StdoutExt = toExt;
  } else if (!toExt.empty() && LowerExtension(output) != LowerExtension("x" + toExt)) {
    // With --to png, "out" becomes "out.png" and "a.jpg" becomes "a.jpg.png": the extension is
    // added and does not replace the one that is there.
    output += toExt;  // "--to png" names the format of an OUTPUT without that extension
  }
  // Set for the single conversion only; the batch above refuses --split, so its job keeps the
  // default of false.
  job.Split = split;
  return Convert(positional[0], output, job);
}
