/*
 * Turns a large JPEG, PNG or TIFF into a pyramid of compressed tiles in a temporary file and draws
 * views from the tiles built so far. A probe reads the headers; then rows stream from a reader
 * through Pump and TLevelChain, which halves them level by level, to TTileWriter, which packs and
 * appends them. The build runs in a helper process or on a thread of this one, and either way each
 * finished tile reaches TTilePyramid::Record. Draw looks tiles up through a cache. FMutex guards
 * the index but not that cache, so calls of Tile and Draw must not overlap.
 */
#include "app/document/tile_pyramid.h"

#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>

extern "C" {
#include <jpeglib.h>
// After jpeglib.h, which it needs.
#include <jerror.h>
}

#include "app/document/guarded_load.h"
#include "engine/formats/orientation.h"

extern char** environ;

// Returns a reference, so a caller can change the limit for the whole process. The value is a
// plain static without a lock: change it before other threads read it. 64 << 20 is 67,108,864
// pixels, which at 4 bytes each make 256 MiB.
int64_t& TiledThresholdPixels() {
  // Above this a whole 32-bit copy costs more than 256 MB, and the decode
  // keeps the window waiting for seconds.
  static int64_t Pixels = int64_t(64) << 20;
  return Pixels;
}

// TTilePyramid::Start copies this bound into the new pyramid's CacheLimit, so a change here
// reaches pyramids started later and leaves running ones as they are.
int64_t& TileCacheBound() {
  static int64_t Bytes = int64_t(256) << 20;
  return Bytes;
}

// Level 0 has the full size and each further level half of the one before, until a level fits in a
// single tile. With 256-pixel tiles a 1000 x 600 picture gives 1000 x 600 (4 x 3 tiles), 500 x 300
// (2 x 2) and 250 x 150 (1 x 1). A width or height of zero or less gives an empty list, which
// callers have to check for.
std::vector<TTileLevel> TileLevelsFor(int32_t Width, int32_t Height) {
  std::vector<TTileLevel> levels;
  if (Width <= 0 || Height <= 0) return levels;
  for (int32_t shift = 0; shift < 31; ++shift) {
    TTileLevel l;
    l.Shift = shift;
    // Rounded up, so that the size equals what repeated halving in TLevelChain yields: 5 becomes
    // 3, then 2, and directly (5 + 3) >> 2 is 2 as well. The sum is done in 64 bits because a
    // width near the 32-bit maximum plus the rounding term would overflow.
    l.Width = int32_t((int64_t(Width) + (int64_t(1) << shift) - 1) >> shift);
    l.Height = int32_t((int64_t(Height) + (int64_t(1) << shift) - 1) >> shift);
    l.Cols = (l.Width + TileSize - 1) / TileSize;
    l.Rows = (l.Height + TileSize - 1) / TileSize;
    levels.push_back(l);
    if (l.Cols == 1 && l.Rows == 1) break;
  }
  return levels;
}

namespace {

// --- headers --------------------------------------------------------------------

struct TJpegError {
  // Has to stay the first member: libjpeg only knows the address of Pub, and JpegFail and
  // JpegWarning cast that address back to the whole TJpegError.
  jpeg_error_mgr Pub;
  jmp_buf Jump;
  char Text[JMSG_LENGTH_MAX] = {};
};

// libjpeg's error_exit must not return. The text is formatted into the error object first, then
// control jumps to the last setjmp on Jump. That frame must still be running, which is why
// ProbeJpeg, JpegStart and JpegRows each set their own jump point before they call the library.
void JpegFail(j_common_ptr Info) {
  auto* err = reinterpret_cast<TJpegError*>(Info->err);
  Info->err->format_message(Info, err->Text);
  longjmp(err->Jump, 1);
}
void JpegQuiet(j_common_ptr) {}
// Warnings are dropped, but for the data's end: the library would go on
// with made-up rows to the height the header claims.
void JpegWarning(j_common_ptr Info, int Level) {
  // libjpeg passes a negative level for a warning and zero or more for trace messages. The jump
  // lands in JpegStart or JpegRows; ProbeJpeg keeps the library's own emit_message and does not
  // come through here.
  if (Level < 0 && Info->err->msg_code == JWRN_JPEG_EOF) {
    auto* err = reinterpret_cast<TJpegError*>(Info->err);
    std::snprintf(err->Text, sizeof(err->Text), "the file ends before its last row");
    longjmp(err->Jump, 1);
  }
}

// libpng reports through these; a fatal error jumps back to the caller.
void PngFail(png_structp Png, png_const_charp Text) {
  // The error pointer is the std::string given to png_create_read_struct. It is filled before the
  // jump, because nothing after png_longjmp runs, and it must live as long as the read struct
  // does.
  auto* out = static_cast<std::string*>(png_get_error_ptr(Png));
  if (out) *out = Text ? Text : "";
  png_longjmp(Png, 1);
}
void PngQuiet(png_structp, png_const_charp) {}

// Keeps the latest message, cut to 511 characters, in the string that came with the handle.
// Returning 1 tells libtiff that the message is dealt with, so its global handler does not print
// it as well.
int TiffError(TIFF*, void* User, const char*, const char* Fmt, va_list Args) {
  if (auto* out = static_cast<std::string*>(User)) {
    char text[512];
    std::vsnprintf(text, sizeof(text), Fmt, Args);
    *out = text;
  }
  return 1;
}
int TiffQuiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Returns null when the file cannot be opened, with the reason in Error. The handle goes on
// reporting into that string until TIFFClose, so the string must outlive the handle and stay at
// the same address.
TIFF* OpenTiff(const std::string& FileName, std::string* Error) {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(opts, TiffError, Error);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, TiffQuiet, nullptr);
  // A strip or tile whose decoded size is past this is not read at all.
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, tmsize_t(256) << 20);
  // Not mapped: a mapped file counts its pages read as the process's memory.
  TIFF* tif = TIFFOpenExt(FileName.c_str(), "rm", opts);
  // The handle took its own copy of the handlers and limits, so the options can go at once,
  // whether or not the open succeeded.
  TIFFOpenOptionsFree(opts);
  return tif;
}

// Reads the header without decoding pixels. A library error jumps back to the setjmp, frees the
// decompressor and gives false; File stays open for the caller to close.
bool ProbeJpeg(FILE* File, TTiledProbe& Out) {
  jpeg_decompress_struct info;
  TJpegError err;
  info.err = jpeg_std_error(&err.Pub);
  err.Pub.error_exit = JpegFail;
  err.Pub.output_message = JpegQuiet;
  if (setjmp(err.Jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, File);
  // Markers must be asked for before jpeg_read_header, which otherwise skips over them. APP1
  // carries Exif and APP2 the pieces of the ICC profile; 0xFFFF covers the longest marker the
  // format allows, so none is cut short.
  jpeg_save_markers(&info, JPEG_APP0 + 1, 0xFFFF);
  jpeg_save_markers(&info, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&info, TRUE);
  JOCTET* icc = nullptr;
  unsigned int iccSize = 0;
  // The library joins the profile's APP2 pieces into a malloc'ed block that belongs to the caller,
  // hence the copy and the free.
  if (jpeg_read_icc_profile(&info, &icc, &iccSize) && icc) {
    Out.Icc.assign(reinterpret_cast<const char*>(icc), iccSize);
    std::free(icc);
  }
  Out.Format = "JPEG";
  // This is the stored size, before any turn. The orientation travels beside it and is applied
  // only in drawing, so tiles and levels keep the file's own row order.
  Out.Width = int32_t(info.image_width);
  Out.Height = int32_t(info.image_height);
  Out.HasAlpha = false;
  // Shown upright, as the whole-picture path shows photos.
  for (jpeg_saved_marker_ptr m = info.marker_list; m && OrientPhotos(); m = m->next)
    if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0) {
      // Only the first Exif marker is looked at. A value outside 1 to 8 leaves the probe's default
      // orientation in place.
      const uint16_t o = ExifOrientation(m->data, m->data_length);
      if (o >= 1 && o <= 8) Out.Orientation = o;
      break;
    }
  jpeg_destroy_decompress(&info);
  return true;
}

uint32_t BigEndian32(const uint8_t* P) { return uint32_t(P[0]) << 24 | uint32_t(P[1]) << 16 | uint32_t(P[2]) << 8 | P[3]; }

}  // namespace

namespace {

// A PNG's iCCP profile (libpng reads the chunks up to the pixels).
struct TPngIccState {
  png_structp Png = nullptr;
  png_infop Info = nullptr;
  std::string Error;
};
// A function of its own because a libpng error jumps back into this frame. It holds plain locals
// only; the handles and strings belong to PngIcc, which frees them on both outcomes.
bool PngIccRead(TPngIccState& S, FILE* File, std::string& Icc) {
  if (setjmp(png_jmpbuf(S.Png))) return false;
  png_init_io(S.Png, File);
  // libpng by default refuses pictures over a million pixels wide or high. Lifting that limit
  // leaves the choice to the size checks made here.
  png_set_user_limits(S.Png, 0x7FFFFFFF, 0x7FFFFFFF);
  png_read_info(S.Png, S.Info);
  png_charp name = nullptr;
  int compression = 0;
  png_bytep data = nullptr;
  png_uint_32 size = 0;
  if (png_get_iCCP(S.Png, S.Info, &name, &compression, &data, &size) && data && size > 0)
    Icc.assign(reinterpret_cast<const char*>(data), size);
  return true;
}
// Gives an empty string when there is no profile or when reading it fails. ProbeTiledPicture does
// not treat that as an error, so such a PNG still passes the probe.
std::string PngIcc(FILE* File) {
  std::string icc;
  TPngIccState s;
  s.Png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s.Error, PngFail, PngQuiet);
  if (s.Png) s.Info = png_create_info_struct(s.Png);
  if (s.Png && s.Info) PngIccRead(s, File, icc);
  if (s.Png) png_destroy_read_struct(&s.Png, s.Info ? &s.Info : nullptr, nullptr);
  return icc;
}

}  // namespace

// Picks the format by the file's first bytes, not by its name. Out is reset first, but it can hold
// a format and size even when the result is false, as for an interlaced PNG, so callers must go by
// the return value.
bool ProbeTiledPicture(const std::string& FileName, TTiledProbe& Out) {
  Out = TTiledProbe{};
  FILE* f = std::fopen(FileName.c_str(), "rb");
  if (!f) return false;
  // 33 bytes are the PNG signature (8) and the whole IHDR chunk: length (4), type (4), data (13)
  // and CRC (4). JPEG and TIFF need only the first three or four.
  uint8_t head[33] = {};
  const size_t n = std::fread(head, 1, sizeof(head), f);
  bool ok = false;
  if (n >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) {
    std::rewind(f);
    ok = ProbeJpeg(f, Out);
    // Every 8 x 8 block of a JPEG costs a bit at least: a file smaller
    // than half of that does not hold the picture its header claims.
    struct stat st;
    // A block is 64 pixels, so one bit a block means 512 pixels a byte, and half of that size
    // means 1024. A header claiming 10,000 x 10,000 pixels needs at least 97,657 bytes; a file of
    // 97,656 covers only 99,999,744 pixels and is refused.
    if (ok && ::fstat(fileno(f), &st) == 0 && int64_t(st.st_size) * 1024 < Out.Pixels()) ok = false;
  } else if (n == sizeof(head) && std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0 &&
             std::memcmp(head + 12, "IHDR", 4) == 0) {
    // Interlaced rows come in seven passes over the whole picture: those
    // stay on the whole-picture path.
    const uint32_t w = BigEndian32(head + 16), h = BigEndian32(head + 20);
    const uint8_t colourType = head[25];
    ok = w > 0 && h > 0 && w <= 0x7FFFFFFF && h <= 0x7FFFFFFF && head[28] == 0;
    Out.Format = "PNG";
    Out.Width = int32_t(std::min<uint32_t>(w, 0x7FFFFFFF));
    Out.Height = int32_t(std::min<uint32_t>(h, 0x7FFFFFFF));
    // Colour types 4 and 6 carry an alpha channel, which is the bit tested here. A palette
    // picture, type 3, counts as having alpha without a look for its tRNS chunk.
    Out.HasAlpha = (colourType & 4) != 0 || colourType == 3;
    if (ok) {
      std::rewind(f);
      Out.Icc = PngIcc(f);
    }
  } else if (n >= 4 && (std::memcmp(head, "II*\0", 4) == 0 || std::memcmp(head, "MM\0*", 4) == 0)) {
    // libtiff opens the file by name itself. The null stops the fclose at the end from closing
    // this handle a second time.
    std::fclose(f);
    f = nullptr;
    std::string error;
    if (TIFF* tif = OpenTiff(FileName, &error)) {
      uint32_t w = 0, h = 0;
      uint16_t extra = 0, *extraTypes = nullptr;
      TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
      TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
      TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra, &extraTypes);
      char why[1024];
      // TIFFRGBAImageOK tells whether the library's RGBA conversion, which the row reader depends
      // on, handles this layout. A TIFF it rejects fails the probe even when its size is fine.
      ok = w > 0 && h > 0 && w <= 0x7FFFFFFF && h <= 0x7FFFFFFF && TIFFRGBAImageOK(tif, why);
      Out.Format = "TIFF";
      Out.Width = int32_t(std::min<uint32_t>(w, 0x7FFFFFFF));
      Out.Height = int32_t(std::min<uint32_t>(h, 0x7FFFFFFF));
      Out.HasAlpha = extra > 0;
      uint32_t iccSize = 0;
      void* icc = nullptr;
      if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &iccSize, &icc) && icc && iccSize > 0)
        Out.Icc.assign(static_cast<const char*>(icc), iccSize);
      TIFFClose(tif);
    }
  }
  if (f) std::fclose(f);
  // Only the width is limited here. Rows are held whole in memory and buffers grow with the width,
  // while the height is streamed through in bands.
  return ok && Out.Width <= MaxTiledWidth;
}

namespace {

// --- row readers: B, G, R, A rows ---------------------------------------------

class TRowReader {
 public:
  // A reader goes from the top row down and cannot go back, so each pass over the picture opens a
  // new one. The caller must not ask for more than Height() rows in total. Readers are held by
  // base pointer, hence the virtual destructor.
  virtual ~TRowReader() = default;
  virtual int32_t Width() const = 0;
  virtual int32_t Height() const = 0;
  // The next Count rows into Dst (Width * 4 bytes each); false on an error.
  virtual bool Read(uint8_t* Dst, int32_t Count) = 0;
  // Can stay empty after a failure; OpenReader and Pump then put in a text of their own.
  std::string Error;
};

// Heap-held so that the setjmp frames own no C++ objects.
struct TJpegState {
  jpeg_decompress_struct Info;
  TJpegError Err;
  FILE* File = nullptr;
  bool Created = false;
  bool Cmyk = false, Inverted = false;
  std::vector<uint8_t> Row;  // one CMYK row
};

bool JpegStart(TJpegState& S, int Denominator) {
  if (setjmp(S.Err.Jump)) return false;
  jpeg_create_decompress(&S.Info);
  S.Created = true;
  jpeg_stdio_src(&S.Info, S.File);
  jpeg_read_header(&S.Info, TRUE);
  // The decoder rounds the reduced size up just as TileLevelsFor does: a width of 1001 at 1/8
  // gives 126, and level 3 is (1001 + 7) >> 3, also 126. BuildTilePyramid counts on this match
  // when it compares the two sizes.
  S.Info.scale_num = 1;
  S.Info.scale_denom = unsigned(Denominator);
  // libjpeg turns YCCK into CMYK but has no step from CMYK to RGB, so those files come out as CMYK
  // and JpegRows converts them. For the rest, libjpeg-turbo's JCS_EXT_BGRA output writes the final
  // layout directly, with alpha 255.
  S.Cmyk = S.Info.jpeg_color_space == JCS_CMYK || S.Info.jpeg_color_space == JCS_YCCK;
  // Samples of a file with an Adobe marker are taken as stored inverted, 255 for no ink. JpegRows
  // turns the samples of other files round so that the same formula serves both.
  S.Inverted = S.Info.saw_Adobe_marker;
  S.Info.out_color_space = S.Cmyk ? JCS_CMYK : JCS_EXT_BGRA;
  S.Info.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&S.Info);
  return true;
}

// Sets the jump point again, because JpegStart's frame has gone and a jump into it would be
// undefined. Rows without CMYK are decoded straight into Dst; CMYK rows pass through S.Row, which
// must already hold output_width * 4 bytes.
bool JpegRows(TJpegState& S, uint8_t* Dst, int32_t Count) {
  if (setjmp(S.Err.Jump)) return false;
  const size_t w = S.Info.output_width;
  for (int32_t i = 0; i < Count; ++i) {
    uint8_t* out = Dst + size_t(i) * w * 4;
    JSAMPROW row = S.Cmyk ? S.Row.data() : out;
    if (jpeg_read_scanlines(&S.Info, &row, 1) != 1) return false;
    if (!S.Cmyk) continue;
    for (size_t x = 0; x < w; ++x) {
      const uint8_t* p = S.Row.data() + x * 4;
      uint32_t c = p[0], m = p[1], y = p[2], k = p[3];
      if (!S.Inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
      // With 255 for no ink, each colour is its channel scaled by black, and 127 rounds the
      // division. For example m = 100 and k = 200 give (20000 + 127) / 255 = 78. Blue comes from
      // yellow, green from magenta and red from cyan.
      out[x * 4 + 0] = uint8_t((y * k + 127) / 255);
      out[x * 4 + 1] = uint8_t((m * k + 127) / 255);
      out[x * 4 + 2] = uint8_t((c * k + 127) / 255);
      out[x * 4 + 3] = 255;
    }
  }
  return true;
}

class TJpegReader : public TRowReader {
 public:
  TJpegReader(const std::string& FileName, int Denominator) {
    S = std::make_unique<TJpegState>();
    // The error manager must be in place before jpeg_create_decompress, which can report errors
    // itself; that call clears the rest of Info but keeps this pointer.
    S->Info.err = jpeg_std_error(&S->Err.Pub);
    S->Err.Pub.error_exit = JpegFail;
    S->Err.Pub.output_message = JpegQuiet;
    S->Err.Pub.emit_message = JpegWarning;
    S->File = std::fopen(FileName.c_str(), "rb");
    FOk = S->File && JpegStart(*S, Denominator);
    if (FOk && S->Cmyk) S->Row.resize(size_t(S->Info.output_width) * 4);
    if (!FOk) Error = S->File ? S->Err.Text : "the file cannot be opened";
  }
  ~TJpegReader() override {
    if (S->Created) jpeg_destroy_decompress(&S->Info);
    if (S->File) std::fclose(S->File);
  }
  bool Ok() const { return FOk; }
  int32_t Width() const override { return FOk ? int32_t(S->Info.output_width) : 0; }
  int32_t Height() const override { return FOk ? int32_t(S->Info.output_height) : 0; }
  bool Read(uint8_t* Dst, int32_t Count) override {
    if (!FOk) return false;
    if (JpegRows(*S, Dst, Count)) return true;
    Error = S->Err.Text[0] ? S->Err.Text : "the file ends before its last row";
    return false;
  }

 private:
  std::unique_ptr<TJpegState> S;
  bool FOk = false;
};

struct TPngState {
  png_structp Png = nullptr;
  png_infop Info = nullptr;
  FILE* File = nullptr;
  std::string Error;
  png_uint_32 Width = 0, Height = 0;
};

bool PngStart(TPngState& S) {
  if (setjmp(png_jmpbuf(S.Png))) return false;
  png_init_io(S.Png, S.File);
  png_set_user_limits(S.Png, 0x7FFFFFFF, 0x7FFFFFFF);
  // Every chunk's CRC is still checked; zlib's own sum over the inflated
  // gigabytes adds nothing to that.
  png_set_option(S.Png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
  png_read_info(S.Png, S.Info);
  int depth = 0, colour = 0, interlace = 0;
  png_get_IHDR(S.Png, S.Info, &S.Width, &S.Height, &depth, &colour, &interlace, nullptr, nullptr);
  // png_error jumps to the setjmp above with this text. The checks repeat the probe's because the
  // file is opened anew here and may no longer be the one that was probed.
  if (interlace != PNG_INTERLACE_NONE || S.Width > png_uint_32(MaxTiledWidth)) png_error(S.Png, "interlaced or too wide");
  // Together these bring every PNG layout to four bytes in the order B, G, R, A: palettes and low
  // bit depths are expanded, tRNS becomes alpha, 16 bits drop to 8, gray becomes RGB, and pictures
  // without alpha get 255. They must be set before png_read_update_info, and the row size is then
  // checked, because PngRows steps through Dst by Width * 4.
  png_set_expand(S.Png);
  png_set_strip_16(S.Png);
  png_set_gray_to_rgb(S.Png);
  png_set_bgr(S.Png);
  png_set_add_alpha(S.Png, 0xFF, PNG_FILLER_AFTER);
  png_read_update_info(S.Png, S.Info);
  if (png_get_rowbytes(S.Png, S.Info) != size_t(S.Width) * 4) png_error(S.Png, "unexpected row layout");
  return true;
}

bool PngRows(TPngState& S, uint8_t* Dst, int32_t Count) {
  if (setjmp(png_jmpbuf(S.Png))) return false;
  for (int32_t i = 0; i < Count; ++i) png_read_row(S.Png, Dst + size_t(i) * S.Width * 4, nullptr);
  return true;
}

class TPngReader : public TRowReader {
 public:
  explicit TPngReader(const std::string& FileName) {
    S = std::make_unique<TPngState>();
    S->File = std::fopen(FileName.c_str(), "rb");
    if (!S->File) {
      Error = "the file cannot be opened";
      return;
    }
    S->Png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &S->Error, PngFail, PngQuiet);
    if (S->Png) S->Info = png_create_info_struct(S->Png);
    FOk = S->Png && S->Info && PngStart(*S);
    if (!FOk) Error = S->Error;
  }
  ~TPngReader() override {
    if (S->Png) png_destroy_read_struct(&S->Png, S->Info ? &S->Info : nullptr, nullptr);
    if (S->File) std::fclose(S->File);
  }
  bool Ok() const { return FOk; }
  int32_t Width() const override { return FOk ? int32_t(S->Width) : 0; }
  int32_t Height() const override { return FOk ? int32_t(S->Height) : 0; }
  bool Read(uint8_t* Dst, int32_t Count) override {
    if (!FOk) return false;
    if (PngRows(*S, Dst, Count)) return true;
    Error = S->Error;
    return false;
  }

 private:
  std::unique_ptr<TPngState> S;
  bool FOk = false;
};

// One handle on the file with its RGBA reader; several decode the strips or
// tiles of a band side by side.
struct TTiffPart {
  // Every part owns a separate handle, since one libtiff handle cannot be used by several threads
  // at once.
  TIFF* Tif = nullptr;
  TIFFRGBAImage Img{};
  bool Begun = false;
  // The handle in Tif writes its messages here through a stored pointer, so a part must not move
  // in memory. TTiffReader therefore holds its parts by unique_ptr.
  std::string Error;
  std::vector<uint32_t> Raster;
  // Directory 0: the first page; else the offset of a reduced page or SubIFD.
  bool Open(const std::string& FileName, uint64_t Directory) {
    Tif = OpenTiff(FileName, &Error);
    char why[1024] = {};
    if (Tif && Directory != 0 && !TIFFSetSubDirectory(Tif, Directory)) {
      if (Error.empty()) Error = "the file cannot be read";
      return false;
    }
    if (!Tif || !TIFFRGBAImageOK(Tif, why) || !TIFFRGBAImageBegin(&Img, Tif, 0, why)) {
      if (Error.empty()) Error = why[0] ? why : "the file cannot be read";
      return false;
    }
    Begun = true;
    // The library's default puts the bottom row first; the readers promise rows from the top down.
    Img.req_orientation = ORIENTATION_TOPLEFT;
    return true;
  }
  // Rows x Cols pixels from (Col, Row) into Dst, Stride pixels a row.
  bool Get(uint32_t Row, uint32_t Col, uint32_t Rows, uint32_t Cols, uint32_t* Dst, size_t Stride) {
    Img.row_offset = int(Row);
    Img.col_offset = int(Col);
    uint32_t* out = Dst;
    // TIFFRGBAImageGet writes its rows tightly packed, Cols pixels each. A piece narrower than the
    // full band is decoded into Raster and then copied out row by row, while a full-width piece
    // goes straight to Dst.
    if (Stride != Cols) {
      Raster.resize(size_t(Cols) * Rows);
      out = Raster.data();
    }
    if (!TIFFRGBAImageGet(&Img, out, Cols, Rows)) {
      if (Error.empty()) Error = "the file ends before its last row";
      return false;
    }
    if (out != Dst)
      for (uint32_t y = 0; y < Rows; ++y)
        std::memcpy(Dst + size_t(y) * Stride, out + size_t(y) * Cols, size_t(Cols) * 4);
    return true;
  }
  ~TTiffPart() {
    if (Begun) TIFFRGBAImageEnd(&Img);
    if (Tif) TIFFClose(Tif);
  }
};

class TTiffReader : public TRowReader {
 public:
  explicit TTiffReader(const std::string& FileName, uint64_t Directory = 0) {
    FParts.push_back(std::make_unique<TTiffPart>());
    TTiffPart& first = *FParts[0];
    if (!first.Open(FileName, Directory)) {
      Error = first.Error;
      return;
    }
    FWidth = first.Img.width;
    FHeight = first.Img.height;
    FTiled = TIFFIsTiled(first.Tif);
    // Whole strips or tile rows at a time, so none is decoded twice.
    uint32_t unit = 0;
    if (FTiled) {
      TIFFGetField(first.Tif, TIFFTAG_TILELENGTH, &unit);
      TIFFGetField(first.Tif, TIFFTAG_TILEWIDTH, &FTileWidth);
    } else {
      TIFFGetFieldDefaulted(first.Tif, TIFFTAG_ROWSPERSTRIP, &unit);
    }
    // A missing rows-per-strip tag reads as the largest 32-bit value, meaning one strip for the
    // whole picture; the clamp turns that into the height, and a zero into 1.
    FUnit = std::clamp<uint32_t>(unit, 1, std::max<uint32_t>(FHeight, 1));
    const uint64_t rowBytes = uint64_t(FWidth) * 4;
    // Limits a band to 64 MiB. At a width of 20,000 a row takes 80,000 bytes, so a band has at
    // most 838 rows.
    const uint64_t most = std::max<uint64_t>(1, (uint64_t(64) << 20) / std::max<uint64_t>(rowBytes, 1));
    // Three decoders: across the tile columns of a band, or over strips.
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    // One core is left for the other stages of the build. hardware_concurrency can return 0, which
    // the floor of 2 above turns into a single part; four cores or more give three.
    const size_t parts = std::min<size_t>(3, cores - 1);
    for (size_t i = 1; i < parts; ++i) {
      auto part = std::make_unique<TTiffPart>();
      // The first part alone is enough. An extra one that does not open, or finds another size,
      // ends the loop, and the parts opened so far share the work.
      if (!part->Open(FileName, Directory) || part->Img.width != FWidth || part->Img.height != FHeight) break;
      FParts.push_back(std::move(part));
    }
    // Tiles are shared out by columns, so one tile row keeps all parts busy. Strips span the
    // width, so a band takes one strip per part: three parts and strips of 16 rows give 48.
    const uint64_t band = FTiled ? FUnit : uint64_t(FUnit) * FParts.size();
    FBand = uint32_t(std::clamp<uint64_t>(std::min<uint64_t>(band, most), 1, std::max<uint32_t>(FHeight, 1)));
    FOk = FWidth > 0 && FHeight > 0 && FWidth <= uint32_t(MaxTiledWidth) && FHeight <= 0x7FFFFFFF;
  }
  bool Ok() const { return FOk; }
  int32_t Width() const override { return FOk ? int32_t(FWidth) : 0; }
  int32_t Height() const override { return FOk ? int32_t(FHeight) : 0; }
  bool Read(uint8_t* Dst, int32_t Count) override {
    const size_t w = FWidth;
    while (Count > 0) {
      if (FHave == FUsed && !Fill()) return false;
      // The library packs A B G R from the high byte down: R first in memory.
      const uint32_t* src = FRaster.data() + size_t(FUsed) * w;
      for (size_t x = 0; x < w; ++x) {
        const uint32_t p = src[x];
        Dst[x * 4 + 0] = uint8_t(p >> 16);
        Dst[x * 4 + 1] = uint8_t(p >> 8);
        Dst[x * 4 + 2] = uint8_t(p);
        Dst[x * 4 + 3] = uint8_t(p >> 24);
      }
      Dst += w * 4;
      ++FUsed;
      --Count;
    }
    return true;
  }

 private:
  // The next band, its parts decoded side by side.
  bool Fill() {
    if (FNext >= FHeight) return false;
    const uint32_t rows = std::min(FBand, FHeight - FNext);
    FRaster.resize(size_t(FWidth) * rows);
    struct TJob {
      uint32_t Row, Col, Rows, Cols;
    };
    std::vector<TJob> jobs;
    const size_t k = FParts.size();
    if (FTiled && k > 1 && FTileWidth > 0) {
      const uint32_t cols = (FWidth + FTileWidth - 1) / FTileWidth;
      // Rounded up, so there are never more jobs than parts and job i can use part i alone. Ten
      // tile columns over three parts give 4 each: columns 0 to 3, 4 to 7 and 8 to 9.
      const uint32_t per = uint32_t((cols + k - 1) / k);
      for (uint32_t c = 0; c < cols; c += per) {
        const uint32_t x0 = c * FTileWidth, x1 = std::min<uint32_t>(FWidth, (c + per) * FTileWidth);
        jobs.push_back({0, x0, rows, x1 - x0});
      }
    } else if (!FTiled && k > 1) {
      const uint32_t units = (rows + FUnit - 1) / FUnit;
      // Split at strip borders, so that no two parts decode the same strip.
      const uint32_t per = uint32_t((units + k - 1) / k) * FUnit;
      for (uint32_t r = 0; r < rows; r += per) jobs.push_back({r, 0, std::min(per, rows - r), FWidth});
    } else {
      jobs.push_back({0, 0, rows, FWidth});
    }
    // Chars and not bools: vector<bool> packs its flags into shared words, and the threads setting
    // neighbouring ones would race.
    std::vector<char> ok(jobs.size(), 0);
    auto run = [&](size_t i) {
      const TJob& j = jobs[i];
      ok[i] = FParts[i]->Get(FNext + j.Row, j.Col, j.Rows, j.Cols, FRaster.data() + size_t(j.Row) * FWidth + j.Col,
                             FWidth);
    };
    std::vector<std::thread> helpers;
    for (size_t i = 1; i < jobs.size(); ++i) helpers.emplace_back(run, i);
    // The calling thread does the first job itself. All helpers are joined before any result is
    // looked at, since they write into FRaster and ok through references.
    run(0);
    for (std::thread& t : helpers) t.join();
    for (size_t i = 0; i < jobs.size(); ++i)
      if (!ok[i]) {
        Error = FParts[i]->Error;
        return false;
      }
    FNext += rows;
    FHave = rows;
    FUsed = 0;
    return true;
  }

  std::vector<std::unique_ptr<TTiffPart>> FParts;
  uint32_t FWidth = 0, FHeight = 0, FTileWidth = 0, FUnit = 1;
  bool FTiled = false, FOk = false;
  // FNext is the picture row where the next band starts. FRaster holds FHave rows, FUsed of them
  // already handed out; when the two are equal, as at the start, Read calls Fill.
  uint32_t FBand = 1, FNext = 0, FHave = 0, FUsed = 0;
  std::vector<uint32_t> FRaster;
};

// A TIFF's reduced copy of the picture (a later page or a SubIFD) the size
// of one of the pyramid's levels, give or take a pixel: the largest not
// above 16 MP. Its directory's offset and the level, or false.
bool FindReducedTiff(const std::string& FileName, const std::vector<TTileLevel>& Levels, uint64_t& Directory,
                     int32_t& Level) {
  std::string error;
  TIFF* tif = OpenTiff(FileName, &error);
  if (!tif) return false;
  std::vector<uint64_t> candidates;
  uint16_t subCount = 0;
  uint64_t* subs = nullptr;
  // The SubIFD offsets are copied now because the array belongs to the handle and does not survive
  // the move to another directory below.
  if (TIFFGetField(tif, TIFFTAG_SUBIFD, &subCount, &subs) && subs)
    for (uint16_t i = 0; i < subCount && i < 64; ++i) candidates.push_back(subs[i]);
  for (int page = 1; page < 64 && TIFFReadDirectory(tif); ++page) candidates.push_back(TIFFCurrentDirOffset(tif));
  Level = -1;
  for (uint64_t offset : candidates) {
    if (!TIFFSetSubDirectory(tif, offset)) continue;
    uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    char why[1024];
    if (!TIFFRGBAImageOK(tif, why)) continue;
    for (int32_t k = 1; k < int32_t(Levels.size()); ++k) {
      const TTileLevel& l = Levels[size_t(k)];
      if (int64_t(l.Width) * l.Height > (int64_t(16) << 20)) continue;
      // One pixel of tolerance is for copies that were rounded down: half of 1001 is 501 here but
      // 500 in such a file. A smaller k is a larger picture, so the lowest matching level wins.
      // Level 0 is not tried, as that would be the full picture again.
      if (std::abs(int64_t(w) - l.Width) <= 1 && std::abs(int64_t(h) - l.Height) <= 1 && (Level < 0 || k < Level)) {
        Level = k;
        Directory = offset;
      }
    }
  }
  TIFFClose(tif);
  return Level > 0;
}

// Another reader's rows at a size a pixel or so off theirs (nearest rows
// and columns).
class TFitReader : public TRowReader {
 public:
  TFitReader(std::unique_ptr<TRowReader> Inner, int32_t W, int32_t H) : FInner(std::move(Inner)), FW(W), FH(H) {
    FRow.resize(size_t(FInner->Width()) * 4);
  }
  int32_t Width() const override { return FW; }
  int32_t Height() const override { return FH; }
  bool Read(uint8_t* Dst, int32_t Count) override {
    const int32_t iw = FInner->Width(), ih = FInner->Height();
    for (int32_t i = 0; i < Count; ++i, ++FY) {
      // Maps each wanted row to one of the inner reader's, which can only move forward. FHave
      // counts the rows read, so FRow holds row FHave - 1. Going from 500 rows to 501, the last
      // row maps to 500 * 500 / 501 = 499 and repeats it; going from 501 to 500, the last one read
      // is 499 and row 500 is left out.
      const int32_t sy = int32_t(std::min<int64_t>(ih - 1, int64_t(FY) * ih / FH));
      while (FHave <= sy) {
        if (!FInner->Read(FRow.data(), 1)) {
          Error = FInner->Error;
          return false;
        }
        ++FHave;
      }
      uint8_t* out = Dst + size_t(i) * size_t(FW) * 4;
      for (int32_t x = 0; x < FW; ++x) {
        const int32_t sx = int32_t(std::min<int64_t>(iw - 1, int64_t(x) * iw / FW));
        std::memcpy(out + size_t(x) * 4, FRow.data() + size_t(sx) * 4, 4);
      }
    }
    return true;
  }

 private:
  std::unique_ptr<TRowReader> FInner;
  int32_t FW, FH, FY = 0, FHave = 0;
  std::vector<uint8_t> FRow;
};

// --- tiles out: cut, packed on a few threads, appended to the store ---------------
// zstd at level 1: as small as deflate's fastest level on photographs, and
// nine times as fast to pack.
constexpr int PackLevel = 1;

class TTileWriter {
 public:
  TTileWriter(int Fd, TTileSink& Sink, const std::vector<TTileLevel>& Levels)
      : FFd(Fd), FSink(Sink), FLevels(Levels) {
    // Bytes that may be queued or in packing at once: three full-width bands of level 0, or 16 MiB
    // when that is more.
    FLimit = std::max<size_t>(3 * size_t(Levels[0].Width) * TileSize * 4, size_t(16) << 20);
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < std::min(3u, cores - 1); ++i) FWorkers.emplace_back([this] { Work(); });
  }
  ~TTileWriter() { Finish(); }

  // Band holds Rows rows of the level, its width each; it is cut into the
  // tile row Row. Waits while too much is queued.
  void Emit(int32_t Level, int32_t Row, std::vector<uint8_t>&& Band, int32_t Rows) {
    std::unique_lock<std::mutex> lock(FMutex);
    // The first test lets a band through when nothing else is in flight, even one above the limit,
    // so a very wide picture cannot wait for ever. The last one wakes the producer after a write
    // error; Pump then sees Failed() and ends the pass.
    FRoom.wait(lock, [&] { return FInFlight == 0 || FInFlight + Band.size() <= FLimit || !FError.empty(); });
    FInFlight += Band.size();
    FJobs.push_back(TJob{Level, Row, Rows, std::move(Band)});
    FWake.notify_one();
  }
  // Closes the queue, lets the workers empty it and returns the first error, or an empty string.
  // No Emit may follow. The destructor calls it again, which then finds no threads left to join.
  std::string Finish() {
    {
      const std::lock_guard<std::mutex> lock(FMutex);
      FClosing = true;
    }
    FWake.notify_all();
    for (std::thread& t : FWorkers) t.join();
    FWorkers.clear();
    return FError;
  }
  bool Failed() {
    const std::lock_guard<std::mutex> lock(FMutex);
    return !FError.empty();
  }

 private:
  struct TJob {
    int32_t Level, Row, Rows;
    std::vector<uint8_t> Band;
  };
  // Each worker has its own compressor and buffers, and takes one band at a time. It leaves only
  // when the queue is both closed and empty, so bands queued before Finish are still handled.
  void Work() {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    std::vector<uint8_t> tile(TileBytes), packed(ZSTD_compressBound(TileBytes));
    for (;;) {
      TJob job;
      {
        std::unique_lock<std::mutex> lock(FMutex);
        FWake.wait(lock, [&] { return !FJobs.empty() || FClosing; });
        if (FJobs.empty()) break;
        job = std::move(FJobs.front());
        FJobs.pop_front();
      }
      const TTileLevel& l = FLevels[size_t(job.Level)];
      std::string error;
      for (int32_t col = 0; col < l.Cols && error.empty() && c; ++col) {
        const int32_t x0 = col * TileSize, w = std::min(TileSize, l.Width - x0);
        // Tiles at the right and bottom edges are only partly covered. Clearing the buffer keeps
        // the previous tile's pixels out of the rest, and every tile unpacks to exactly TileBytes,
        // which TTilePyramid::Tile checks.
        std::fill(tile.begin(), tile.end(), uint8_t(0));
        for (int32_t y = 0; y < job.Rows; ++y)
          std::memcpy(tile.data() + size_t(y) * TileSize * 4,
                      job.Band.data() + (size_t(y) * size_t(l.Width) + size_t(x0)) * 4, size_t(w) * 4);
        size_t n = ZSTD_compressCCtx(c, packed.data(), packed.size(), tile.data(), TileBytes, PackLevel);
        if (ZSTD_isError(n)) n = 0;
        // Reserves the tile's byte range in one atomic step, so the workers can write side by side
        // without a lock. The store's order is the order of packing, and only the reported offset
        // tells where a tile lies.
        const uint64_t at = FEnd.fetch_add(n);
        size_t done = 0;
        while (n > 0 && done < n) {
          const ssize_t k = ::pwrite(FFd, packed.data() + done, n - done, off_t(at + done));
          if (k < 0 && errno == EINTR) continue;
          if (k <= 0) {
            error = std::string("the temporary tile file cannot be written: ") + std::strerror(k < 0 ? errno : ENOSPC);
            break;
          }
          done += size_t(k);
        }
        if (n == 0) error = "a tile could not be compressed";
        // Reported only after the last byte is written, because the viewer may read the tile as
        // soon as it hears of it.
        if (error.empty()) FSink.Tile(job.Level, col, job.Row, at, uint32_t(n));
      }
      if (!c) error = "not enough memory for the tile compressor";
      {
        const std::lock_guard<std::mutex> lock(FMutex);
        FInFlight -= job.Band.size();
        if (!error.empty() && FError.empty()) FError = error;
      }
      job.Band = {};
      FRoom.notify_all();
    }
    ZSTD_freeCCtx(c);
  }

  int FFd;
  TTileSink& FSink;
  const std::vector<TTileLevel>& FLevels;
  std::mutex FMutex;
  std::condition_variable FWake, FRoom;
  std::deque<TJob> FJobs;
  size_t FInFlight = 0, FLimit = 0;
  bool FClosing = false;
  std::string FError;
  std::atomic<uint64_t> FEnd{0};
  std::vector<std::thread> FWorkers;
};

// Rows of level First go in; each level's rows are gathered into bands of
// a tile row and halved (2x2 means) into the next level, up to Last.
class TLevelChain {
 public:
  // Out and Levels are kept by reference and must outlive the chain. Each level holds at most one
  // tile row of pixels plus two single rows, so memory does not grow with the picture's height.
  // The last level needs no row buffers, as nothing is halved from it.
  TLevelChain(const std::vector<TTileLevel>& Levels, int32_t First, int32_t Last, TTileWriter& Out)
      : FLevels(Levels), FFirst(First), FLast(Last), FOut(Out), FState(size_t(Last - First + 1)) {
    for (int32_t l = First; l <= Last; ++l) {
      TState& s = State(l);
      const size_t rowBytes = size_t(Levels[size_t(l)].Width) * 4;
      s.Band.resize(rowBytes * size_t(std::min(TileSize, Levels[size_t(l)].Height)));
      if (l < Last) {
        s.Pending.resize(rowBytes);
        s.Half.resize(size_t(Levels[size_t(l) + 1].Width) * 4);
      }
    }
  }
  void Push(const uint8_t* Row) { Push(FFirst, Row); }

 private:
  struct TState {
    std::vector<uint8_t> Band, Pending, Half;
    int32_t InBand = 0, BandRow = 0, Done = 0;
    bool HasPending = false;
  };
  TState& State(int32_t L) { return FState[size_t(L - FFirst)]; }

  // Adds one row to level L, emits the band when a tile row is full or the level ends, and on
  // every second row halves the pair and calls itself for the next level. A level of 5 rows pairs
  // 0 with 1, 2 with 3 and 4 with itself, giving the 3 rows the next level expects.
  void Push(int32_t L, const uint8_t* Row) {
    const TTileLevel& l = FLevels[size_t(L)];
    TState& s = State(L);
    if (s.Done >= l.Height) return;
    const size_t rowBytes = size_t(l.Width) * 4;
    std::memcpy(s.Band.data() + size_t(s.InBand) * rowBytes, Row, rowBytes);
    ++s.InBand;
    ++s.Done;
    if (s.InBand == TileSize || s.Done == l.Height) {
      const int32_t rows = s.InBand;
      FOut.Emit(L, s.BandRow, std::move(s.Band), rows);
      ++s.BandRow;
      s.InBand = 0;
      // The old buffer was moved into the writer's queue, so a new one is needed, cut to the rows
      // that remain.
      if (s.Done < l.Height) s.Band.assign(rowBytes * size_t(std::min(TileSize, l.Height - s.Done)), 0);
    }
    if (L == FLast) return;
    const uint8_t* upper = Row;
    if (!s.HasPending) {
      std::memcpy(s.Pending.data(), Row, rowBytes);
      s.HasPending = true;
      if (s.Done < l.Height) return;
      upper = s.Pending.data();  // the last row of an odd height pairs with itself
    }
    Halve(s.Pending.data(), upper == s.Pending.data() ? s.Pending.data() : Row, l.Width, s.Half.data());
    s.HasPending = false;
    Push(L + 1, s.Half.data());
  }

  // Averages 2 x 2 pixels channel by channel; the added 2 rounds to nearest, so 10, 11, 12 and 12
  // give (45 + 2) >> 2 = 11. At an odd width the last column is paired with itself. A and B may be
  // the same row.
  static void Halve(const uint8_t* A, const uint8_t* B, int32_t Width, uint8_t* Out) {
    const int32_t half = (Width + 1) / 2;
    for (int32_t x = 0; x < half; ++x) {
      const size_t i = size_t(2 * x) * 4, j = size_t(std::min(2 * x + 1, Width - 1)) * 4;
      for (size_t c = 0; c < 4; ++c)
        Out[size_t(x) * 4 + c] = uint8_t((unsigned(A[i + c]) + A[j + c] + B[i + c] + B[j + c] + 2) >> 2);
    }
  }

  const std::vector<TTileLevel>& FLevels;
  int32_t FFirst, FLast;
  TTileWriter& FOut;
  std::vector<TState> FState;
};

// Reads every row of Reader into the chain; an error text or empty. The
// decoder runs on a thread of its own, a few batches of rows ahead of the
// halving, so the two overlap.
std::string Pump(TRowReader& Reader, TLevelChain& Chain, TTileWriter& Writer, TTileSink& Sink) {
  const size_t rowBytes = size_t(Reader.Width()) * 4;
  // A batch is about 4 MiB, but at least one row and at most 64. At a width of 20,000, 80,000
  // bytes a row, that is 52 rows.
  const int32_t batch = int32_t(std::clamp<size_t>((size_t(4) << 20) / std::max<size_t>(rowBytes, 1), 1, 64));
  constexpr size_t Slots = 3;
  std::vector<std::vector<uint8_t>> slots(Slots, std::vector<uint8_t>(rowBytes * size_t(batch)));
  std::mutex m;
  std::condition_variable cv;
  // Slot numbers go round between the two queues. A slot in neither belongs to the thread that
  // took it out, which is why its pixels are used without the lock.
  std::deque<std::pair<size_t, int32_t>> full;  // slot, rows
  std::deque<size_t> free = {0, 1, 2};
  bool ended = false, stop = false;
  std::string error;
  std::thread decoder([&] {
    for (int32_t y = 0; y < Reader.Height();) {
      size_t slot;
      {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return !free.empty() || stop; });
        if (stop) break;
        slot = free.front();
        free.pop_front();
      }
      const int32_t n = std::min(batch, Reader.Height() - y);
      const bool ok = Reader.Read(slots[slot].data(), n);
      const std::lock_guard<std::mutex> lock(m);
      if (!ok) {
        error = Reader.Error.empty() ? "the file ends before its last row" : Reader.Error;
        break;
      }
      full.emplace_back(slot, n);
      cv.notify_all();
      y += n;
    }
    const std::lock_guard<std::mutex> lock(m);
    ended = true;
    cv.notify_all();
  });
  for (;;) {
    std::pair<size_t, int32_t> got;
    {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return !full.empty() || ended; });
      // Ends only once the decoder is finished and the queue is empty, so rows decoded before a
      // read error still become tiles.
      if (full.empty()) break;
      got = full.front();
      full.pop_front();
    }
    for (int32_t i = 0; i < got.second; ++i) Chain.Push(slots[got.first].data() + size_t(i) * rowBytes);
    const bool quit = Sink.Stopped() || Writer.Failed();
    const std::lock_guard<std::mutex> lock(m);
    free.push_back(got.first);
    if (quit) {
      stop = true;
      // After a write error the text stays empty here; BuildTilePyramid then takes it from the
      // writer's Finish.
      if (error.empty()) error = Sink.Stopped() ? "stopped" : "";
      cv.notify_all();
      break;
    }
    cv.notify_all();
  }
  // The decoder uses this function's locals by reference, and error may be read without the lock
  // only once it has ended.
  decoder.join();
  return error;
}

// Returns null with a text in Error when the file cannot be read. Denominator matters only for
// JPEG; the other readers always give the full size.
std::unique_ptr<TRowReader> OpenReader(const std::string& FileName, const std::string& Format, int Denominator,
                                       std::string& Error) {
  std::unique_ptr<TRowReader> r;
  bool ok = false;
  if (Format == "JPEG") {
    auto j = std::make_unique<TJpegReader>(FileName, Denominator);
    ok = j->Ok();
    r = std::move(j);
  } else if (Format == "PNG") {
    auto p = std::make_unique<TPngReader>(FileName);
    ok = p->Ok();
    r = std::move(p);
  } else if (Format == "TIFF") {
    auto t = std::make_unique<TTiffReader>(FileName);
    ok = t->Ok();
    r = std::move(t);
  }
  if (!r) Error = "not a picture the tiled view reads";
  else if (!ok) Error = r->Error.empty() ? "the file cannot be read" : r->Error;
  return ok ? std::move(r) : nullptr;
}

}  // namespace

// Blocks until every tile is in the store. The result is empty on success, "stopped" when the sink
// asked for an end, and else the reason. The levels are declared before the writer, which keeps a
// reference to them and is destroyed first.
std::string BuildTilePyramid(const std::string& FileName, const TTiledProbe& Probe, int StoreFd, TTileSink& Sink) {
  const std::vector<TTileLevel> levels = TileLevelsFor(Probe.Width, Probe.Height);
  if (levels.empty() || Probe.Width > MaxTiledWidth) return "the picture's size is not one the tiled view takes";
  const int32_t last = int32_t(levels.size()) - 1;
  TTileWriter writer(StoreFd, Sink, levels);
  std::string error;
  // One pass reads the picture once and fills levels First to Last. It gives false on an error, so
  // the second pass of a pair does not start after a failed first one.
  auto pass = [&](int Denominator, int32_t First, int32_t Last, uint64_t Directory = 0) {
    std::unique_ptr<TRowReader> reader;
    if (Directory != 0) {
      auto tiff = std::make_unique<TTiffReader>(FileName, Directory);
      if (!tiff->Ok()) {
        error = tiff->Error.empty() ? "the file cannot be read" : tiff->Error;
        return false;
      }
      const TTileLevel& l = levels[size_t(First)];
      reader = std::make_unique<TFitReader>(std::move(tiff), l.Width, l.Height);
    } else {
      reader = OpenReader(FileName, Probe.Format, Denominator, error);
    }
    if (!reader) return false;
    const TTileLevel& l = levels[size_t(First)];
    // The chain copies rows by the level's width, so a reader of another width would run past its
    // buffers. The probe came from an earlier look at the file, which may have changed since.
    if (reader->Width() != l.Width || reader->Height() != l.Height) {
      error = "the file's size changed while it was read";
      return false;
    }
    TLevelChain chain(levels, First, Last, writer);
    error = Pump(*reader, chain, writer, Sink);
    return error.empty();
  };
  // A JPEG decoded at 1/8 gives level 3 and everything coarser in a fraction
  // of the full decode's time: the preview; the full decode then fills the
  // three finer levels.
  // A TIFF's own reduced copy serves the same way.
  uint64_t directory = 0;
  int32_t reduced = 0;
  // With last at 3 or below, the reduced pass would yield at most one small level, and a single
  // full decode does all. With 256-pixel tiles this split starts when the longer side is above
  // 2048.
  if (Probe.Format == "JPEG" && last > 3) {
    if (pass(8, 3, last)) pass(1, 0, 2);
  } else if (Probe.Format == "TIFF" && FindReducedTiff(FileName, levels, directory, reduced)) {
    if (pass(1, reduced, last, directory)) pass(1, 0, reduced - 1);
  } else {
    pass(1, 0, last);
  }
  // Waits for the tiles still queued, so the caller hears of the end only after the last tile. A
  // reading error is returned in preference to a writing one.
  const std::string written = writer.Finish();
  return error.empty() ? written : error;
}

// ---------------------------------------------------------------------------
// The viewer's side

namespace {

constexpr uint32_t TileMagic = 0x4f52544c;  // "ORTL"
enum : int32_t { MsgTile = 1, MsgDone = 2, MsgFailed = 3 };
// Sent as raw memory between two processes, so both must be built with the same layout. After
// MsgFailed the error text follows directly, up to the 1024 bytes that MaxMessage leaves for it.
struct TTileMessage {
  uint32_t Magic;
  int32_t Kind;
  int32_t Level, Col, Row;
  uint32_t Size;
  uint64_t Offset;
};
constexpr size_t MaxMessage = sizeof(TTileMessage) + 1024;

// An unnamed file nobody else can open: O_TMPFILE where the file system
// has it, else a name in a private folder, removed at once.
int OpenStore() {
  const char* base = std::getenv("TMPDIR");
  const std::string dir = base && *base ? base : "/tmp";
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string templ = dir + "/orvalis-tiles-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  // mkdtemp replaces the X's in place, which is why the name sits in a writable, zero-terminated
  // buffer. The folder it creates is open to this user only.
  if (!::mkdtemp(buf.data())) return -1;
  const std::string folder = buf.data();
  const std::string file = folder + "/store";
  // Once the name is removed the file lives on through the descriptor, and its space is given back
  // when the last copy is closed. If the open fails, the two removals still clear the folder and
  // -1 is returned.
  fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
  ::unlink(file.c_str());
  ::rmdir(folder.c_str());
  return fd;
}

std::string DescribeEnd(int Status) {
  if (WIFSIGNALED(Status)) {
    const int sig = WTERMSIG(Status);
    if (sig == SIGKILL) return "it was killed (out of memory?)";
    return std::string("it crashed (") + (sigabbrev_np(sig) ? "SIG" + std::string(sigabbrev_np(sig)) : "signal") + ")";
  }
  return "it ended unexpectedly";
}

}  // namespace

class TTilePyramid::TIndexSink : public TTileSink {
 public:
  explicit TIndexSink(TTilePyramid& P) : FP(P) {}
  // Called from several of the writer's workers at once; Record takes the lock.
  void Tile(int32_t Level, int32_t Col, int32_t Row, uint64_t Offset, uint32_t Size) override {
    FP.Record(Level, Col, Row, Offset, Size);
  }
  bool Stopped() const override { return FP.FStop; }

 private:
  TTilePyramid& FP;
};

// Position of a tile in FIndex: its level's base, then row by row. For levels of 4 x 3, 2 x 2 and
// 1 x 1 tiles the bases are 0, 12 and 16, so level 1, column 1, row 1 is 12 + 1 * 2 + 1 = 15.
// Nothing is checked here; callers test the range first.
size_t TTilePyramid::Key(int32_t Level, int32_t Col, int32_t Row) const {
  return FLevelBase[size_t(Level)] + size_t(Row) * size_t(FLevels[size_t(Level)].Cols) + size_t(Col);
}

std::unique_ptr<TTilePyramid> TTilePyramid::Start(const std::string& FileName, const TTiledProbe& Probe,
                                                  bool InProcess) {
  std::unique_ptr<TTilePyramid> p(new TTilePyramid);
  p->FFileName = FileName;
  p->FProbe = Probe;
  p->FLevels = TileLevelsFor(Probe.Width, Probe.Height);
  p->CacheLimit = TileCacheBound();
  size_t total = 0;
  for (const TTileLevel& l : p->FLevels) {
    p->FLevelBase.push_back(total);
    total += size_t(l.Cols) * size_t(l.Rows);
  }
  // The index gets its full size before any thread starts. It does not grow afterwards, and the
  // levels do not change, so Key needs no lock.
  p->FIndex.resize(total);
  p->FStore = OpenStore();
  if (p->FStore < 0 || p->FLevels.empty()) return nullptr;
  TTilePyramid* raw = p.get();
  if (!InProcess && TGuardedLoader::HelperAvailable()) {
    int pair[2];
    // SOCK_SEQPACKET keeps message borders, so one recv gives one report. SOCK_CLOEXEC keeps both
    // ends out of other programs this process starts.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == 0) {
      const std::string path = GuardedHelperPath(GuardedLoadSettings());
      std::vector<std::string> args = {path, "--tiles", "3", "4"};
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      // The helper finds the socket at 3 and the store at 4, as its arguments say. Everything from
      // 5 up is closed, so that it does not inherit this process's other files.
      posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
      posix_spawn_file_actions_adddup2(&actions, p->FStore, 4);
      posix_spawn_file_actions_addclosefrom_np(&actions, 5);
      posix_spawnattr_t attr;
      posix_spawnattr_init(&attr);
      sigset_t none, dfl;
      sigemptyset(&none);
      sigemptyset(&dfl);
      sigaddset(&dfl, SIGPIPE);
      sigaddset(&dfl, SIGCHLD);
      // A started program inherits the signal mask and the ignored signals. The helper begins with
      // nothing blocked and with the default handling of SIGPIPE and SIGCHLD, whatever this
      // process has set.
      posix_spawnattr_setsigmask(&attr, &none);
      posix_spawnattr_setsigdefault(&attr, &dfl);
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
      pid_t pid = -1;
      const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&actions);
      posix_spawnattr_destroy(&attr);
      ::close(pair[1]);
      // The helper's end was closed on this side first; otherwise recv would not report the end
      // when the helper dies. The file name is the first message, and MSG_NOSIGNAL turns a helper
      // that is already gone into an error instead of a SIGPIPE.
      if (rc == 0 && ::send(pair[0], FileName.data(), FileName.size(), MSG_NOSIGNAL) == ssize_t(FileName.size())) {
        p->FHelper = pid;
        p->FSocket = pair[0];
        p->FThread = std::thread([raw] { raw->RunHelper(); });
        return p;
      }
      // A helper that started but could not be given its file is ended and waited for; the build
      // then goes on in this process below.
      if (rc == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
      ::close(pair[0]);
    }
  }
  // Also the way taken when the helper is missing or does not start. Exceptions are turned into an
  // error text because one leaving a thread's function would end the program.
  p->FThread = std::thread([raw] {
    TIndexSink sink(*raw);
    std::string error;
    try {
      error = BuildTilePyramid(raw->FFileName, raw->FProbe, raw->FStore, sink);
    } catch (const std::bad_alloc&) {
      error = "not enough memory to decode the file";
    } catch (const std::exception& e) {
      error = e.what();
    }
    raw->Finish(error);
  });
  return p;
}

TTilePyramid::~TTilePyramid() {
  // The order matters: the flag tells the build to end, the signal ends a helper, and the join
  // waits until nothing uses the object. Only then are the descriptors closed, as the thread reads
  // and writes them until it ends. OnProgress can still be called until the join returns.
  FStop = true;
  {
    // Only a helper not yet waited for is signalled: its id cannot have
    // been given to another process.
    const std::lock_guard<std::mutex> lock(FHelperMutex);
    if (FHelper > 0) ::kill(FHelper, SIGKILL);
  }
  if (FThread.joinable()) FThread.join();
  if (FSocket >= 0) ::close(FSocket);
  if (FStore >= 0) ::close(FStore);
}

void TTilePyramid::Record(int32_t Level, int32_t Col, int32_t Row, uint64_t Offset, uint32_t Size) {
  {
    const std::lock_guard<std::mutex> lock(FMutex);
    TEntry& e = FIndex[Key(Level, Col, Row)];
    // Size 0 marks a tile not built yet, so one reported twice counts once and Progress() stays at
    // or below 1.
    if (e.Size == 0) ++FTilesBuilt;
    e = TEntry{Offset, Size};
  }
  // Called without the lock, so the callback may use Ready(), Progress() or Error(), which take
  // it. It runs on the building side's threads, not on the caller's.
  if (OnProgress) OnProgress();
}

void TTilePyramid::Finish(const std::string& Error) {
  {
    const std::lock_guard<std::mutex> lock(FMutex);
    // An asked-for stop is not shown as an error. An end without an error but with tiles missing
    // becomes one, so a finished build with an empty text has all its tiles unless it was stopped.
    // FDone is set after the text is stored.
    FError = Error == "stopped" ? "" : Error;
    if (Error.empty() && FTilesBuilt < FIndex.size()) FError = "the file ends before its last row";
  }
  FDone = true;
  if (OnProgress) OnProgress();
}

// Reads the helper's reports. It may have been subverted by the file it
// decodes: every field is checked, and a bad one ends the build.
void TTilePyramid::RunHelper() {
  std::vector<char> buf(MaxMessage);
  std::string error;
  for (;;) {
    if (FStop) {
      error = "stopped";
      break;
    }
    pollfd pfd{FSocket, POLLIN, 0};
    // The wait is cut into tenths of a second so that FStop is noticed even when the helper says
    // nothing.
    const int pr = ::poll(&pfd, 1, 100);
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) continue;
    const ssize_t n = ::recv(FSocket, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int status = 0;
      // Waiting and clearing FHelper happen under the lock, so the destructor cannot signal a
      // process number that has already been given back.
      const std::lock_guard<std::mutex> lock(FHelperMutex);
      const bool ended = ::waitpid(FHelper, &status, 0) == FHelper;
      FHelper = -1;
      error = SDecoderStopped + (ended ? DescribeEnd(status) : std::string("it ended unexpectedly"));
      break;
    }
    TTileMessage m{};
    if (size_t(n) < sizeof(m) || (std::memcpy(&m, buf.data(), sizeof(m)), m.Magic != TileMagic)) {
      error = SDecoderStopped + std::string("its answer was malformed");
      break;
    }
    if (m.Kind == MsgDone) break;
    if (m.Kind == MsgFailed) {
      error.assign(buf.data() + sizeof(m), size_t(n) - sizeof(m));
      if (error.empty()) error = "the file cannot be read";
      break;
    }
    // The level is tested before it is used to index FLevels. The size may not be above the most
    // zstd can need for one tile, and the offset cap keeps offset plus size within a signed 64-bit
    // file position.
    const bool valid = m.Kind == MsgTile && m.Level >= 0 && size_t(m.Level) < FLevels.size() && m.Col >= 0 &&
                       m.Row >= 0 && m.Col < FLevels[size_t(m.Level)].Cols && m.Row < FLevels[size_t(m.Level)].Rows &&
                       m.Size > 0 && m.Size <= ZSTD_compressBound(TileBytes) &&
                       m.Offset < (uint64_t(1) << 62);
    if (!valid) {
      error = SDecoderStopped + std::string("its answer was malformed");
      break;
    }
    Record(m.Level, m.Col, m.Row, m.Offset, m.Size);
  }
  {
    const std::lock_guard<std::mutex> lock(FHelperMutex);
    // Runs after each way out of the loop, MsgDone included. The tiles are complete by then,
    // because the helper reports a tile only after writing it, so ending the process loses
    // nothing.
    if (FHelper > 0) {
      ::kill(FHelper, SIGKILL);
      ::waitpid(FHelper, nullptr, 0);
      FHelper = -1;
    }
  }
  Finish(error);
}

std::string TTilePyramid::Error() const {
  const std::lock_guard<std::mutex> lock(FMutex);
  return FError;
}

double TTilePyramid::Progress() const {
  const std::lock_guard<std::mutex> lock(FMutex);
  return FIndex.empty() ? 1.0 : double(FTilesBuilt) / double(FIndex.size());
}

bool TTilePyramid::Ready(int32_t Level, int32_t Col, int32_t Row) const {
  if (Level < 0 || size_t(Level) >= FLevels.size()) return false;
  const TTileLevel& l = FLevels[size_t(Level)];
  if (Col < 0 || Row < 0 || Col >= l.Cols || Row >= l.Rows) return false;
  const std::lock_guard<std::mutex> lock(FMutex);
  return FIndex[Key(Level, Col, Row)].Size > 0;
}

// Gives the tile's pixels, from the cache or else read and unpacked on the calling thread. Null
// means out of range, not built yet, or not readable. The pointer belongs to the cache and may die
// with the next call, which can drop this tile to make room.
const uint8_t* TTilePyramid::Tile(int32_t Level, int32_t Col, int32_t Row) {
  if (Level < 0 || size_t(Level) >= FLevels.size()) return nullptr;
  const TTileLevel& l = FLevels[size_t(Level)];
  if (Col < 0 || Row < 0 || Col >= l.Cols || Row >= l.Rows) return nullptr;
  const size_t key = Key(Level, Col, Row);
  auto found = FCache.find(key);
  if (found != FCache.end()) {
    // Moves the entry to the front, the most recent end. splice keeps list iterators valid, so the
    // stored Age still points at it.
    FAges.splice(FAges.begin(), FAges, found->second.Age);
    return found->second.Pixels.data();
  }
  TEntry e;
  {
    const std::lock_guard<std::mutex> lock(FMutex);
    e = FIndex[key];
  }
  if (e.Size == 0) return nullptr;
  FScratch.resize(e.Size);
  size_t got = 0;
  while (got < e.Size) {
    const ssize_t k = ::pread(FStore, FScratch.data() + got, e.Size - got, off_t(e.Offset + got));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return nullptr;
    got += size_t(k);
  }
  // Room first: the oldest tile's memory takes the new one.
  std::vector<uint8_t> pixels;
  // Works from the least recently used end until one more tile fits. With 256 x 256 tiles of 4
  // bytes a pixel, a 256 MiB limit holds 1024 tiles. A limit below one tile empties the cache, and
  // the new tile is kept all the same.
  while (!FAges.empty() && FCacheBytes + int64_t(TileBytes) > CacheLimit) {
    auto old = FCache.find(FAges.back());
    pixels = std::move(old->second.Pixels);
    FCache.erase(old);
    FAges.pop_back();
    FCacheBytes -= int64_t(TileBytes);
  }
  pixels.resize(TileBytes);
  static thread_local std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> unpacker(ZSTD_createDCtx(), ZSTD_freeDCtx);
  // Exactly one tile's bytes, whatever the store holds.
  if (!unpacker || ZSTD_decompressDCtx(unpacker.get(), pixels.data(), TileBytes, FScratch.data(), e.Size) != TileBytes)
    return nullptr;
  // The entry and the byte count are added only after a good unpack, so a failed one leaves list,
  // map and count in step.
  FAges.push_front(key);
  TCached& c = FCache[key];
  c.Pixels = std::move(pixels);
  c.Age = FAges.begin();
  FCacheBytes += int64_t(TileBytes);
  FPeakCacheBytes = std::max<int64_t>(FPeakCacheBytes, FCacheBytes);
  return c.Pixels.data();
}

namespace {

// The first view pixel whose centre shows a picture coordinate at or past A.
int64_t FirstPixel(double A, double Scale, double Origin) {
  // Pixel p shows (p + 0.5 - Origin) / Scale, solved here for p. With A = 256, Scale = 0.5 and
  // Origin = 10 it is ceil(137.5) = 138. Neighbouring tiles pass the same edge value, so one ends
  // exactly where the next begins, with no gap or overlap.
  return int64_t(std::ceil(A * Scale + Origin - 0.5));
}

}  // namespace

bool TTilePyramid::Draw(uint8_t* Dst, int32_t DstW, int32_t DstH, size_t Stride, double Scale, double OriginX,
                        double OriginY) {
  // Written as !(Scale > 0) so that a NaN is turned away too. With nothing to draw the result is
  // true, as no tile is missing.
  if (!Dst || DstW <= 0 || DstH <= 0 || !(Scale > 0) || FLevels.empty()) return true;
  // Takes the coarsest level that still need not be enlarged. At a scale of 0.3, level 1 is shown
  // at 0.6 of its size, while level 2 would need 1.2, so level 1 is used.
  int32_t level = 0;
  while (size_t(level) + 1 < FLevels.size() && Scale * double(int64_t(1) << (level + 1)) <= 1.0) ++level;
  return DrawLevel(level, Dst, Stride, Scale, OriginX, OriginY, 0, 0, DstW, DstH);
}

bool TTilePyramid::Transposed() const { return FProbe.Orientation >= 5 && FProbe.Orientation <= 8; }

// The stored point under shown point (U, V): the orientation tag's turn
// and mirror undone (W, H: the stored size).
void TTilePyramid::Stored(double U, double V, double& X, double& Y) const {
  // For orientation 6 with a stored size of 4000 x 3000, the shown picture is 3000 x 4000 and its
  // top left corner (0, 0) maps to (0, 3000), the stored bottom left. Values are continuous
  // coordinates, so the far edge is w, not w - 1.
  const double w = FProbe.Width, h = FProbe.Height;
  switch (FProbe.Orientation) {
    case 2: X = w - U, Y = V; break;
    case 3: X = w - U, Y = h - V; break;
    case 4: X = U, Y = h - V; break;
    case 5: X = V, Y = U; break;
    case 6: X = V, Y = h - U; break;
    case 7: X = w - V, Y = h - U; break;
    case 8: X = w - V, Y = U; break;
    default: X = U, Y = V; break;
  }
}

// Level's tiles over the clip (cl, ct)-(cr, cb) of the view; a missing
// tile's area comes from the next coarser level.
bool TTilePyramid::DrawLevel(int32_t Level, uint8_t* Dst, size_t Stride, double Scale, double OriginX, double OriginY,
                             int32_t cl, int32_t ct, int32_t cr, int32_t cb) {
  const TTileLevel& l = FLevels[size_t(Level)];
  const double unit = double(int64_t(1) << l.Shift);  // picture pixels per level pixel
  const double span = unit * TileSize;
  const bool transposed = Transposed();
  // The stored area under the clip, and the tiles that meet it.
  double sx0, sy0, sx1, sy1;
  // A turn or mirror can swap which corner is the smaller one, so the lambda below sorts each pair
  // before use.
  Stored((cl - OriginX) / Scale, (ct - OriginY) / Scale, sx0, sy0);
  Stored((cr - OriginX) / Scale, (cb - OriginY) / Scale, sx1, sy1);
  auto tiles = [&](double A, double B, int32_t Count, int32_t& First, int32_t& Last) {
    First = int32_t(std::clamp<double>(std::floor(std::min(A, B) / span), 0, Count - 1));
    // The small subtraction keeps a clip that ends exactly on a tile border from taking the next
    // tile: with a span of 256 and an end of 512 the last column is 1, not 2.
    Last = int32_t(std::clamp<double>(std::floor((std::max(A, B) - 1e-9) / span), 0, Count - 1));
  };
  int32_t c0, c1, r0, r1;
  tiles(sx0, sx1, l.Cols, c0, c1);
  tiles(sy0, sy1, l.Rows, r0, r1);
  bool complete = true;
  std::vector<int32_t> across;  // per view column: the tile's column (or row, transposed)
  for (int32_t row = r0; row <= r1; ++row)
    for (int32_t col = c0; col <= c1; ++col) {
      // The tile's stored area, shown where?
      const double px0 = col * span, px1 = std::min<double>((col + 1) * span, FProbe.Width);
      const double py0 = row * span, py1 = std::min<double>((row + 1) * span, FProbe.Height);
      double ua = 0, va = 0, ub = 0, vb = 0;
      // The inverse of Stored() on the corners: every orientation is its
      // own inverse but 6 and 8, which are each other's.
      auto shown = [&](double X, double Y, double& U, double& V) {
        const double w = FProbe.Width, h = FProbe.Height;
        switch (FProbe.Orientation) {
          case 6: U = h - Y, V = X; break;
          case 8: U = Y, V = w - X; break;
          case 5: U = Y, V = X; break;
          case 7: U = h - Y, V = w - X; break;
          default: Stored(X, Y, U, V); break;
        }
      };
      shown(px0, py0, ua, va);
      shown(px1, py1, ub, vb);
      const int32_t x0 = int32_t(std::clamp<int64_t>(FirstPixel(std::min(ua, ub), Scale, OriginX), cl, cr));
      const int32_t x1 = int32_t(std::clamp<int64_t>(FirstPixel(std::max(ua, ub), Scale, OriginX), cl, cr));
      const int32_t y0 = int32_t(std::clamp<int64_t>(FirstPixel(std::min(va, vb), Scale, OriginY), ct, cb));
      const int32_t y1 = int32_t(std::clamp<int64_t>(FirstPixel(std::max(va, vb), Scale, OriginY), ct, cb));
      if (x0 >= x1 || y0 >= y1) continue;
      const uint8_t* tile = Tile(Level, col, row);
      if (!tile) {
        complete = false;
        // Only the missing tile's own rectangle is handed on, step by step up to the coarsest
        // level. If that has no tile either, the pixels in Dst stay as they were. The inner result
        // is not needed, since complete is already false.
        if (size_t(Level) + 1 < FLevels.size()) DrawLevel(Level + 1, Dst, Stride, Scale, OriginX, OriginY, x0, y0, x1, y1);
        continue;
      }
      const int32_t validW = std::min(TileSize, l.Width - col * TileSize);
      const int32_t validH = std::min(TileSize, l.Height - row * TileSize);
      // The tile pixel under a view pixel: one coordinate from its column,
      // the other from its row (which is which depends on the turn).
      auto local = [&](double Stored, int32_t Origin, int32_t Valid) {
        // A centre close to the tile's edge can round to a pixel just outside it; the clamp keeps
        // the index within the part that holds picture.
        return std::clamp(int32_t(std::floor(Stored / unit)) - Origin, 0, Valid - 1);
      };
      across.resize(size_t(x1 - x0));
      for (int32_t x = x0; x < x1; ++x) {
        double sx, sy;
        Stored((x + 0.5 - OriginX) / Scale, (y0 + 0.5 - OriginY) / Scale, sx, sy);
        // Holds ready pixel offsets for each view column, worked out once per tile. Upright, a
        // view column selects a tile column; transposed, it selects a tile row, hence the factor
        // TileSize, and the loop below adds the other coordinate.
        across[size_t(x - x0)] = transposed ? local(sy, row * TileSize, validH) * TileSize
                                            : local(sx, col * TileSize, validW);
      }
      const auto* pixels = reinterpret_cast<const uint32_t*>(tile);
      for (int32_t y = y0; y < y1; ++y) {
        double sx, sy;
        Stored((x0 + 0.5 - OriginX) / Scale, (y + 0.5 - OriginY) / Scale, sx, sy);
        const uint32_t* src = transposed ? pixels + local(sx, col * TileSize, validW)
                                         : pixels + size_t(local(sy, row * TileSize, validH)) * TileSize;
        auto* out = reinterpret_cast<uint32_t*>(Dst + size_t(y) * Stride) + x0;
        for (size_t i = 0; i < across.size(); ++i) out[i] = src[across[i]];
      }
      // The tile may have been dropped from the cache by the next lookup:
      // nothing of it is used past here.
    }
  return complete;
}

// ---------------------------------------------------------------------------
// The helper's side

namespace {

class TSocketSink : public TTileSink {
 public:
  explicit TSocketSink(int Socket) : FSocket(Socket) {}
  void Tile(int32_t Level, int32_t Col, int32_t Row, uint64_t Offset, uint32_t Size) override {
    const TTileMessage m{TileMagic, MsgTile, Level, Col, Row, Size, Offset};
    const std::lock_guard<std::mutex> lock(FMutex);
    // A failed send means the viewer has gone. Pump asks Stopped() after each batch, so the build
    // ends soon after.
    if (::send(FSocket, &m, sizeof(m), MSG_NOSIGNAL) != ssize_t(sizeof(m))) FGone = true;
  }
  bool Stopped() const override { return FGone; }
  void End(const std::string& Error) {
    std::string out(sizeof(TTileMessage), '\0');
    const TTileMessage m{TileMagic, Error.empty() ? MsgDone : MsgFailed, 0, 0, 0, 0, 0};
    std::memcpy(out.data(), &m, sizeof(m));
    // Cut so that the whole message fits the viewer's buffer; recv would drop the rest of a longer
    // packet.
    out += Error.substr(0, MaxMessage - sizeof(m));
    const std::lock_guard<std::mutex> lock(FMutex);
    [[maybe_unused]] ssize_t n = ::send(FSocket, out.data(), out.size(), MSG_NOSIGNAL);
  }

 private:
  int FSocket;
  std::mutex FMutex;
  std::atomic<bool> FGone{false};
};

}  // namespace

// Entry point of the helper: Argv[2] is the socket and Argv[3] the store, the numbers given in
// Start. Returns 2 for unusable arguments and 1 when no file name arrives. A failed build still
// returns 0, because its error travels over the socket.
int RunTileHelper(int Argc, char** Argv) {
  if (Argc < 4) return 2;
  const int socket = std::atoi(Argv[2]), store = std::atoi(Argv[3]);
  struct stat st;
  if (::fstat(socket, &st) != 0 || !S_ISSOCK(st.st_mode) || ::fstat(store, &st) != 0 || !S_ISREG(st.st_mode)) return 2;
#if !defined(__SANITIZE_ADDRESS__)
  // Bands of 256 rows per level and the queue of tiles being packed: what
  // the widest row takes, and the libraries' own needs.
  const rlimit lim{rlim_t(3) << 30, rlim_t(3) << 30};
  ::setrlimit(RLIMIT_AS, &lim);
#endif
  std::vector<char> buf(1 << 16);
  ssize_t n;
  // A single packet holds the file name, without a terminator, so its length is the packet's.
  do n = ::recv(socket, buf.data(), buf.size(), 0);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return 1;
  const std::string file(buf.data(), size_t(n));
  TSocketSink sink(socket);
  std::string error;
  try {
    // The helper probes the file itself instead of being sent the viewer's result. Both sides work
    // out the same levels only while the file stays the same; the viewer checks each tile's
    // position against its own.
    TTiledProbe probe;
    if (!ProbeTiledPicture(file, probe))
      error = "the file cannot be read";
    else
      error = BuildTilePyramid(file, probe, store, sink);
  } catch (const std::bad_alloc&) {
    error = "not enough memory to decode the file";
  } catch (const std::exception& e) {
    error = e.what();
  }
  sink.End(error);
  return 0;
}
