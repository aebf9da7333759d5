// orvalis-convert: the viewer's load and save dispatchers on the command line.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "app/document/image_document.h"
#include "engine/canvas.h"
#include "engine/conversion.h"
#include "engine/errors.h"
#include "engine/file_format.h"
#include "engine/formats/orientation.h"

namespace {

constexpr int ExitDone = 0;
constexpr int ExitInput = 1;
constexpr int ExitUsage = 2;
constexpr int ExitOutput = 3;

const char* const Version = "1.0.0.9";

void PrintUsage(std::FILE* To) {
  std::fprintf(To,
               "Usage:\n"
               "  orvalis-convert INPUT OUTPUT [--index N]   write INPUT as OUTPUT (format by OUTPUT's extension);\n"
               "                                              all subimages, or only subimage N (0-based)\n"
               "  orvalis-convert INPUT OUTPUT --split        every subimage to its own file NAME000.ext, ...\n"
               "  orvalis-convert INPUT OUTPUT --fit WxH [--filter nearest|bilinear|bicubic|lanczos]\n"
               "                                              resample each written subimage into the largest\n"
               "                                              WxH-fitting rectangle (default filter bicubic)\n"
               "  orvalis-convert --info INPUT [--json]       what the viewer's information panel shows\n"
               "  orvalis-convert --formats                   the readable and writable extensions\n"
               "  --no-orient                                 keep JPEG photos as stored (no Exif turn upright)\n"
               "  orvalis-convert --help | --version\n"
               "Exit status: 0 done, 1 input not readable, 2 usage error, 3 output not written.\n");
}

int UsageError(const std::string& Message) {
  std::fprintf(stderr, "orvalis-convert: %s\n", Message.c_str());
  PrintUsage(stderr);
  return ExitUsage;
}

std::string JsonEscape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20)
          out += FormatStr("\\u%04x", c);
        else
          out += char(c);
    }
  }
  return out;
}

bool LoadInput(TImageDocument& Doc, const std::string& Input) {
  Doc.MinimumFileSize = 0;  // the size gate is the window's rule, not the converter's
  Doc.FLastFile = Input;
  if (::access(Input.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "orvalis-convert: cannot read \"%s\": %s\n", Input.c_str(), std::strerror(errno));
    return false;
  }
  if (!Doc.LoadCurrentFile().Loaded()) {
    std::fprintf(stderr, "orvalis-convert: \"%s\" is not an image this program can read\n", Input.c_str());
    return false;
  }
  return true;
}

int Info(const std::string& Input, bool Json) {
  TImageDocument doc;
  if (!LoadInput(doc, Input)) return ExitInput;
  TImageFacts f = doc.Facts();
  const int32_t count = doc.FImages.ImageCount();
  if (Json) {
    std::printf("{\"file\":\"%s\",\"fileSize\":%lld,\"width\":%d,\"height\":%d,", JsonEscape(f.FileName).c_str(),
                (long long)f.FileSize, f.Width, f.Height);
    if (f.HasDpi) std::printf("\"dpiX\":%.0f,\"dpiY\":%.0f,", f.DpiX, f.DpiY);
    std::printf("\"fileFormat\":\"%s\",\"decodeMs\":%d,\"images\":[", JsonEscape(f.FileFormat).c_str(),
                doc.FLoadTime);
    for (int32_t i = 0; i < count; ++i) {
      doc.FImages.SetActiveIndex(i);
      TImageFacts fi = doc.Facts();
      std::printf("%s{\"index\":%d,\"width\":%d,\"height\":%d,\"dataFormat\":\"%s\",\"byteSize\":%lld}",
                  i ? "," : "", i, fi.Width, fi.Height, JsonEscape(fi.DataFormat).c_str(), (long long)fi.ByteSize);
    }
    std::printf("]}\n");
    return ExitDone;
  }
  std::printf("File:         %s   %s\n", f.FileName.c_str(), FormatByteSize(f.FileSize).c_str());
  std::printf("Dimensions:   %dx%d Pixels", f.Width, f.Height);
  if (f.HasDpi) std::printf(" (DPI %s)", (FormatThousands(std::llround(f.DpiX)) + "x" + FormatThousands(std::llround(f.DpiY))).c_str());
  std::printf("\nFile format:  %s\n", f.FileFormat.c_str());
  for (int32_t i = 0; i < count; ++i) {
    doc.FImages.SetActiveIndex(i);
    TImageFacts fi = doc.Facts();
    std::printf("Image %d/%d:    %dx%d  %s   Size in memory: %s\n", i + 1, count, fi.Width, fi.Height,
                fi.DataFormat.c_str(), FormatByteSize(fi.ByteSize).c_str());
  }
  std::printf("Decoded in:   %s ms\n", FormatThousands(doc.FLoadTime).c_str());
  return ExitDone;
}

int Formats() {
  std::printf("Readable and writable by the engine:\n");
  for (int32_t i = 0; i < GetFileFormatCount(); ++i) {
    TImageFileFormat* fmt = GetFileFormatAtIndex(i);
    std::string exts;
    for (const std::string& e : fmt->Extensions) exts += (exts.empty() ? "." : " .") + e;
    std::printf("  %-36s %-24s %s%s%s\n", fmt->Name.c_str(), exts.c_str(), (fmt->Features & CanLoad) ? "read" : "",
                (fmt->Features & CanSave) ? " write" : "", (fmt->Features & IsMultiImage) ? " multi" : "");
  }
  std::printf("Read through the viewer's own rows: .pnm (any portable map), .apng\n");
  std::printf("Written through the viewer's own rows: .pnm (as a graymap), .svg (one square per pixel)\n");
  return ExitDone;
}

struct TFit {
  bool Enabled = false;
  int32_t Width = 0, Height = 0;
  int32_t Filter = FilterBicubic;
};

// Draws subimage Index the way the viewer paints it: stretched with alpha
// blending into the fitted rectangle of a transparent picture that size.
void FitImage(TMultiImage& Images, int32_t Index, const TFit& Fit) {
  TImageData& src = Images.Image(Index);
  // The fast canvas serves 32-bit ARGB only; anything else goes through it
  // once converted, which is also what keeps the display path fast.
  if (src.Format != ifA8R8G8B8 && !ConvertToFormat(src, ifA8R8G8B8))
    throw EImagingError("The image cannot be converted for resampling.");
  TRect fit = FitRectInRect(Rect(0, 0, src.Width, src.Height), Rect(0, 0, Fit.Width, Fit.Height));
  const int32_t w = std::max(fit.Width(), 1), h = std::max(fit.Height(), 1);
  TImageData dst{};
  if (!NewImage(w, h, ifA8R8G8B8, dst)) throw EImagingError("The resampled image is too large.");
  try {
    TFastARGB32Canvas source(&src);
    TFastARGB32Canvas target(&dst);
    source.StretchDrawAlpha(Rect(0, 0, src.Width, src.Height), target, Rect(0, 0, w, h), Fit.Filter);
  } catch (...) {
    FreeImage(dst);
    throw;
  }
  FreeImage(src);
  src = dst;  // the container takes over the new pixels
}

int Convert(const std::string& Input, const std::string& Output, int32_t Index, bool Split, const TFit& Fit) {
  TImageDocument doc;
  if (!LoadInput(doc, Input)) return ExitInput;
  const int32_t count = doc.FImages.ImageCount();
  if (Index >= count) {
    std::fprintf(stderr, "orvalis-convert: --index %d is out of range: \"%s\" holds %d subimage(s)\n", Index,
                 Input.c_str(), count);
    return ExitUsage;
  }
  try {
    if (Fit.Enabled) {
      for (int32_t i = 0; i < count; ++i)
        if (Index < 0 || i == Index) FitImage(doc.FImages, i, Fit);
      doc.FImages.SetActiveIndex(0);
    }
    if (Split && count > 1) {
      const std::string ext = Output.substr(Output.find_last_of('.') == std::string::npos ? Output.size()
                                                                                           : Output.find_last_of('.'));
      const std::string base = Output.substr(0, Output.size() - ext.size());
      for (int32_t i = 0; i < count; ++i) {
        doc.FImages.SetActiveIndex(i);
        doc.SaveCopy(base + FormatStr("%03d", i) + ext, true);
      }
    } else if (Index >= 0) {
      doc.FImages.SetActiveIndex(Index);
      doc.SaveCopy(Output, true);
    } else {
      doc.SaveCopy(Output, Split);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvalis-convert: %s\n", e.what());
    return ExitOutput;
  }
  return ExitDone;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  bool info = false, json = false, split = false, formats = false;
  int32_t index = -1;
  TFit fit;
  bool filterGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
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
    } else if (a == "--no-orient") {
      OrientPhotos() = false;  // keep JPEG photos as stored, ignoring their Exif orientation
    } else if (a == "--formats") {
      formats = true;
    } else if (a == "--fit") {
      if (i + 1 >= argc) return UsageError("--fit needs WxH");
      unsigned w = 0, h = 0;
      char tail = 0;
      if (std::sscanf(argv[++i], "%ux%u%c", &w, &h, &tail) != 2 || w == 0 || h == 0 || w > 1000000 || h > 1000000)
        return UsageError("--fit needs WxH with positive numbers, e.g. 1600x1067");
      fit.Enabled = true;
      fit.Width = int32_t(w);
      fit.Height = int32_t(h);
    } else if (a == "--filter") {
      if (i + 1 >= argc) return UsageError("--filter needs nearest, bilinear, bicubic or lanczos");
      std::string f = argv[++i];
      if (f == "nearest")
        fit.Filter = FilterNearest;
      else if (f == "bilinear")
        fit.Filter = FilterBilinear;
      else if (f == "bicubic")
        fit.Filter = FilterBicubic;
      else if (f == "lanczos")
        fit.Filter = FilterLanczos;
      else
        return UsageError("unknown filter " + f);
      filterGiven = true;
    } else if (a == "--index") {
      if (i + 1 >= argc) return UsageError("--index needs a number");
      char* end = nullptr;
      long v = std::strtol(argv[++i], &end, 10);
      if (!end || *end || v < 0 || v > INT32_MAX) return UsageError("--index needs a number of 0 or more");
      index = int32_t(v);
    } else if (a.size() > 1 && a[0] == '-' && a.rfind("--", 0) == 0) {
      return UsageError("unknown option " + a);
    } else {
      positional.push_back(a);
    }
  }
  if (formats) return positional.empty() ? Formats() : UsageError("--formats takes no file");
  if (info) {
    if (positional.size() != 1 || split || index >= 0 || fit.Enabled) return UsageError("--info takes exactly one INPUT");
    return Info(positional[0], json);
  }
  if (json) return UsageError("--json goes with --info");
  if (positional.size() != 2) return UsageError("expected INPUT and OUTPUT");
  if (split && index >= 0) return UsageError("--split and --index exclude each other");
  if (filterGiven && !fit.Enabled) return UsageError("--filter goes with --fit");
  return Convert(positional[0], positional[1], index, split, fit);
}
