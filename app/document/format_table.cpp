/*
 * Builds one table of file formats, keyed by extension, and answers questions about extensions and
 * file contents. The table merges the engine's registered formats with the fixed rows below, once,
 * on first use; after that it only serves lookups. Extension queries go through a search of that
 * table, while content detection reads the head of a file and returns an extension without
 * consulting the rows. The note about saving several pictures combines a row's flags with the
 * wording of its writer text, so that text is data as well as display.
 */
#include "app/document/format_table.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <map>

#include "engine/file_format.h"

namespace {

// The cast to unsigned char matters: tolower is undefined for negative values, which bytes above
// 127 would be where char is signed.
std::string Lower(std::string S) {
  std::transform(S.begin(), S.end(), S.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return S;
}

// The rows the dispatchers serve outside the engine's own registry (or in
// place of its row for that extension).
const TFormatRow OwnRows[] = {
    {".apng", "Animated Portable Network Graphics", "engine PNG", "engine PNG", true, true},
    {".avif", "AV1 Image File Format", "libheif, else libavif", "libheif; animations libavif", true, true},
    {".avifs", "AV1 Image Sequence", "libheif, else libavif", "libavif", true, true},
    {".cur", "Cursor", "second engine", "platform icon (one picture)", false, false},
    {".heic", "Apple High Efficiency Image Container", "libheif", "libheif", false, false},
    {".heif", "High Efficiency Image File", "libheif", "libheif (as HEIC)", false, false},
    {".hif", "High Efficiency Image File", "libheif", "libheif (as HEIC)", false, false},
    {".jxl", "JPEG XL", "libjxl", "libjxl (a JPEG kept as its bitstream unless --reencode)", true, true},
    {".ico", "Windows Icon", "platform icon", "platform icon (one picture)", false, false},
    {".lzp", "LazPaint", "second engine", "LazPaint writer", false, false},
    {".ora", "OpenRaster", "second engine (libzip)", "", false, false},
    {".pcx", "PiCture eXchange", "engine", "second engine (24-bit)", false, false},
    {".pdn", "PaintDotNet", "second engine", "Paint.NET writer (one layer)", false, false},
    {".pnm", "Portable Network BitMap", "engine", "engine PPM/PGM", false, false},
    {".svg", "Scalable Vector Graphics", "librsvg", "own (one square per pixel)", false, false},
    {".webp", "Google WebP", "libwebp", "libwebp, libwebpmux", true, true},
    // Formats bound to libraries of their own (engine formats in heif/).
    {".exr", "OpenEXR", "libOpenEXRCore (DWA: OpenEXR C++)", "RGBA half, zip/piz/dwaa/none", true, false},
    {".jp2", "JPEG 2000", "OpenJPEG", "OpenJPEG (lossless, or --quality)", false, false},
    {".j2k", "JPEG 2000 codestream", "OpenJPEG", "OpenJPEG (lossless, or --quality)", false, false},
    {".j2c", "JPEG 2000 codestream", "OpenJPEG", "OpenJPEG (lossless, or --quality)", false, false},
    {".jpf", "JPEG 2000", "OpenJPEG", "OpenJPEG (lossless, or --quality)", false, false},
    {".jpx", "JPEG 2000", "OpenJPEG", "OpenJPEG (lossless, or --quality)", false, false},
};

// Camera RAW is read only; the full decode, or the preview with --raw-preview.
const char* const CameraRawRowExts[] = {".dng", ".cr2", ".cr3", ".crw", ".nef", ".nrw", ".arw",
                                        ".srf", ".sr2", ".orf", ".rw2", ".raf", ".pef", ".srw",
                                        ".x3f", ".3fr", ".iiq", ".mrw", ".erf", ".kdc", ".dcr"};

// Later layers replace earlier ones: engine formats first, then the fixed rows, then camera RAW.
std::vector<TFormatRow> BuildRows() {
  std::map<std::string, TFormatRow> rows;
  for (int32_t i = 0; i < GetFileFormatCount(); ++i) {
    TImageFileFormat* fmt = GetFileFormatAtIndex(i);
    for (const std::string& e : fmt->Extensions) {
      TFormatRow row;
      row.Ext = Lower(e);
      row.Ext.insert(row.Ext.begin(), '.');
      if (rows.count(row.Ext)) continue;  // the first format of an extension serves it
      row.Name = fmt->Name;
      if (fmt->Features & CanLoad) row.Reader = "engine";
      // SeveralPicturesSaveNote tests for this word at the start of Writer, so changing it changes
      // that note.
      if (fmt->Features & CanSave) row.Writer = "engine";
      row.Multi = (fmt->Features & IsMultiImage) != 0;
      row.Animation = row.Multi && (row.Ext == ".gif" || row.Ext == ".png" || row.Ext == ".mng");
      rows[row.Ext] = row;
    }
  }
  // The whole row is replaced, so no engine reader, writer or flag survives for an extension
  // listed in OwnRows.
  for (const TFormatRow& own : OwnRows) rows[own.Ext] = own;
  for (const char* ext : CameraRawRowExts) rows[ext] = TFormatRow{ext, "Camera RAW", "LibRaw", "", false, false};
  std::vector<TFormatRow> list;
  // The map iterates in key order, which gives the list its order by extension.
  for (auto& [ext, row] : rows) list.push_back(row);
  return list;
}

// The length test comes first, so an offset past the end of a short file gives false instead of
// reading beyond N.
bool Has(const uint8_t* P, size_t N, size_t At, const char* Text) {
  const size_t len = std::strlen(Text);
  return At + len <= N && std::memcmp(P + At, Text, len) == 0;
}

// The caller must have at least four bytes at P. Widening before the shift keeps a top byte of 128
// or more out of the sign bit of int.
uint32_t Be32(const uint8_t* P) { return uint32_t(P[0]) << 24 | uint32_t(P[1]) << 16 | uint32_t(P[2]) << 8 | P[3]; }

// ISO base media files: the brands of the ftyp box name AVIF or HEIF.
std::string HeifFamily(const uint8_t* P, size_t N) {
  if (!Has(P, N, 4, "ftyp")) return "";
  // The match at offset 4 proves N is at least 8, so the size field can be read. Clipping to N
  // keeps the brand loop inside the buffer when the box claims more.
  const size_t box = std::min<size_t>(Be32(P), N);
  if (box < 16) return "";
  bool heif = false;
  // In a 24-byte box this looks at offsets 8, 16 and 20.
  for (size_t at = 8; at + 4 <= box; at += 4) {
    if (at == 12) continue;  // the minor version
    const std::string brand(reinterpret_cast<const char*>(P + at), 4);
    // AVIF wins at once, whereas a HEIF brand is only remembered: a file listing mif1 before avif
    // is still AVIF.
    if (brand == "avif" || brand == "avis") return ".avif";
    if (brand == "heic" || brand == "heix" || brand == "hevc" || brand == "hevx" || brand == "heim" ||
        brand == "heis" || brand == "hevm" || brand == "hevs" || brand == "mif1" || brand == "msf1")
      heif = true;
  }
  return heif ? ".heic" : "";
}

// A PNG whose acTL chunk comes before its image data is animated.
bool AnimatedPng(const uint8_t* P, size_t N) {
  static const uint8_t Signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (N < 8 || std::memcmp(P, Signature, 8) != 0) return false;
  for (size_t at = 8; at + 8 <= N;) {
    const uint32_t len = Be32(P + at);
    if (Has(P, N, at + 4, "acTL")) return true;
    if (Has(P, N, at + 4, "IDAT")) return false;
    // A chunk longer than the buffer has no successor in it, so the search can stop.
    if (len > N) return false;
    // The 12 covers length, type and checksum, 4 bytes each. A 13-byte IHDR at 8 leads to the next
    // chunk at 33.
    at += size_t(len) + 12;
  }
  return false;
}

bool Svg(const uint8_t* P, size_t N) {
  size_t at = 0;
  if (Has(P, N, 0, "\xEF\xBB\xBF")) at = 3;
  while (at < N && (P[at] == ' ' || P[at] == '\t' || P[at] == '\r' || P[at] == '\n')) ++at;
  if (at >= N || P[at] != '<') return false;
  const std::string text(reinterpret_cast<const char*>(P), N);
  return text.find("<svg", at) != std::string::npos;
}

}  // namespace

// Formats registered with the engine after the first call do not appear. The vector never changes,
// so pointers to its rows stay valid.
const std::vector<TFormatRow>& FormatRows() {
  static const std::vector<TFormatRow> Rows = BuildRows();
  return Rows;
}

// Ext needs its leading dot, as the stored keys have one: "PNG" finds nothing where ".PNG" can.
const TFormatRow* FindFormatRow(const std::string& Ext) {
  const std::string ext = Lower(Ext);
  for (const TFormatRow& row : FormatRows())
    if (row.Ext == ext) return &row;
  return nullptr;
}

bool IsWritableExtension(const std::string& Ext) {
  const TFormatRow* row = FindFormatRow(Ext);
  return row && !row->Writer.empty();
}

std::string ContentExtension(const std::string& Path) {
  // Enough for an SVG's root element behind a long XML prologue, and for the
  // chunks a PNG puts before its first image data.
  constexpr size_t SniffBytes = 4096;
  uint8_t head[SniffBytes];
  std::ifstream in(Path, std::ios::binary);
  if (!in) return "";
  in.read(reinterpret_cast<char*>(head), SniffBytes);
  // A file shorter than the buffer is normal; bytes past n are uninitialized, so each test below
  // is bounded by n.
  const size_t n = size_t(in.gcount());
  // RIFF is shared by other containers, so the form type at offset 8 must match too.
  if (Has(head, n, 0, "RIFF") && Has(head, n, 8, "WEBP")) return ".webp";
  if (std::string heif = HeifFamily(head, n); !heif.empty()) return heif;
  if (Has(head, n, 0, "PDN3")) return ".pdn";
  if (Has(head, n, 0, "LazPaint")) return ".lzp";
  // A ZIP local header has 30 fixed bytes before the entry name, so this matches a first entry
  // "mimetype" stored uncompressed with no extra field.
  if (Has(head, n, 0, "PK\x03\x04") && Has(head, n, 30, "mimetypeimage/openraster")) return ".ora";
  // Such a weak signature also needs a nonzero picture count: 00 00 01 00 01 00 is an icon, the
  // same with a count of zero is not.
  if (n >= 6 && head[0] == 0 && head[1] == 0 && (head[2] == 1 || head[2] == 2) && head[3] == 0 &&
      (head[4] | head[5]) != 0)
    return head[2] == 1 ? ".ico" : ".cur";
  if (AnimatedPng(head, n)) return ".apng";
  if (Svg(head, n)) return ".svg";
  return "";
}

std::string SeveralPicturesSaveNote(const std::string& FileName, int32_t Count) {
  const size_t dot = FileName.find_last_of('.'), slash = FileName.find_last_of('/');
  // A dot before the last slash belongs to a folder, as in "a.b/name", and is no extension.
  if (Count < 2 || dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  const std::string ext = Lower(FileName.substr(dot));
  const TFormatRow* row = FindFormatRow(ext);
  if (!row || row->Multi || row->Writer.empty()) return "";
  // The engine's single-picture writers make one file per subimage; the
  // rows outside it write the first picture.
  std::ostringstream text;
  // Only a prefix counts: "engine PPM/PGM" qualifies, "second engine (24-bit)" does not.
  if (row->Writer.rfind("engine", 0) == 0) {
    const size_t from = slash == std::string::npos ? 0 : slash + 1;
    const std::string stem = FileName.substr(from, dot - from);
    // For "/tmp/scan.pnm" and 12 pictures the names run from scan000.pnm to scan011.pnm. The width
    // applies only to the next value, and numbers above 999 simply grow longer.
    text << Count << " pictures written one per file, " << stem << "000" << ext << " to " << stem
         << std::setw(3) << std::setfill('0') << Count - 1 << ext << ": " << ext << " holds one picture";
  } else {
    text << "Only the first of " << Count << " pictures was written: " << ext << " holds one picture";
  }
  return text.str();
}
