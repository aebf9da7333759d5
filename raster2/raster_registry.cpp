/*
 * Keeps one table entry per raster format with the factories for its reader and writer, guesses
 * the format of a stream, and loads and saves bitmaps through the objects those factories make.
 * Guessing adds points from the extension and from the leading bytes, and the highest total wins.
 * Loading guesses, creates a reader and lets it decode from the same stream position; saving picks
 * the writer by extension alone. The table is shared by the whole program, so a format has to be
 * registered before it is looked up.
 */
#include "raster2/raster_registry.h"

#include <algorithm>
#include <cstring>

#include "engine/file_format.h"
#include "engine/streams.h"
#include "platform/image_handlers.h"
#include "raster2/raster_formats.h"
#include "raster2/raster_graphic.h"
#include "raster2/raster_png.h"

namespace {

// Reader and writer share TypeName and Extensions, so whichever is registered last sets them for
// both.
struct TFormatEntry {
  TRasterReaderClass Reader;
  TRasterWriterClass Writer;
  std::string TypeName;
  std::string Extensions;
  bool ReaderInPictureSystem = false;
  bool WriterInPictureSystem = false;
};

// Built on first use, so registrations made during static initialisation find it ready.
std::array<TFormatEntry, RasterImageFormatCount>& Table() {
  static std::array<TFormatEntry, RasterImageFormatCount> table;
  return table;
}

TFormatEntry& Entry(TRasterImageFormat Format) {
  if (Format < 0 || Format >= RasterImageFormatCount) throw ERasterError("The image format is unknown.");
  return Table()[size_t(Format)];
}

}  // namespace

// Puts the stream back where it was, also when InternalCheck throws, so a caller can probe and
// then read from the same place.
bool TFPCustomImageReader::CheckContents(TStream& Stream) {
  const int64_t start = Stream.Position();
  bool result = false;
  try {
    result = InternalCheck(Stream);
  } catch (...) {
    Stream.SetPosition(start);
    throw;
  }
  Stream.SetPosition(start);
  return result;
}

// Replaces the format's entry. The picture system is told only when both a type name and
// extensions are given; the old handler is unregistered first so that repeating a registration
// does not add a second one. It receives the format, not the factory.
void RegisterFormatReader(TRasterImageFormat Format, TRasterReaderClass Reader, bool AlsoInPictureSystem,
                          const std::string& TypeName, const std::string& Extensions) {
  TFormatEntry& e = Entry(Format);
  e.TypeName = TypeName;
  e.Extensions = Extensions;
  e.Reader = std::move(Reader);
  e.ReaderInPictureSystem = AlsoInPictureSystem && !TypeName.empty() && !Extensions.empty();
  if (e.ReaderInPictureSystem) {
    UnregisterImageReader(TypeName);
    RegisterImageReader(TypeName, Extensions, RasterReaderGraphicClass(Format));
  }
}

void RegisterFormatWriter(TRasterImageFormat Format, TRasterWriterClass Writer, bool AlsoInPictureSystem,
                          const std::string& TypeName, const std::string& Extensions) {
  TFormatEntry& e = Entry(Format);
  e.TypeName = TypeName;
  e.Extensions = Extensions;
  e.Writer = std::move(Writer);
  e.WriterInPictureSystem = AlsoInPictureSystem && !TypeName.empty() && !Extensions.empty();
  if (e.WriterInPictureSystem) {
    UnregisterImageWriter(TypeName);
    RegisterImageWriter(TypeName, Extensions, RasterWriterGraphicClass(Format));
  }
}

// An empty Writer leaves an earlier writer in place, whereas Reader is stored even when empty.
void RegisterFormatHandlers(TRasterImageFormat Format, TRasterReaderClass Reader, TRasterWriterClass Writer,
                            bool AlsoInPictureSystem, const std::string& TypeName, const std::string& Extensions) {
  RegisterFormatReader(Format, std::move(Reader), AlsoInPictureSystem, TypeName, Extensions);
  if (Writer) RegisterFormatWriter(Format, std::move(Writer), AlsoInPictureSystem, TypeName, Extensions);
}

// An out-of-range format raises in Entry instead of giving false.
bool HasFormatReader(TRasterImageFormat Format) {
  return bool(Entry(Format).Reader);
}
bool HasFormatWriter(TRasterImageFormat Format) {
  return bool(Entry(Format).Writer);
}
const std::string& FormatTypeName(TRasterImageFormat Format) {
  return Entry(Format).TypeName;
}
const std::string& FormatExtensions(TRasterImageFormat Format) {
  return Entry(Format).Extensions;
}

// A registered factory goes first; the switch just picks the message when there is none. The range
// is tested here and not through Entry, so that bad values reach the switch too.
std::unique_ptr<TFPCustomImageReader> NewFormatReader(TRasterImageFormat Format) {
  if (Format >= 0 && Format < RasterImageFormatCount && Table()[size_t(Format)].Reader)
    return Table()[size_t(Format)].Reader();
  switch (Format) {
    case TRasterImageFormat::ifUnknown:
      throw ERasterError("The image format is unknown.");
    case ifPaintDotNet:
      throw ERasterError("You need to call RegisterPaintNetFormat to read this image.");
    case ifOpenRaster:
      throw ERasterError("You need to call RegisterOpenRasterFormat to read this image.");
    case ifSvg:
      throw ERasterError("You need to call RegisterSvgFormat to read this image.");
    default:
      throw ERasterError("The image reader is not registered for this image format.");
  }
}

std::unique_ptr<TFPCustomImageWriter> NewFormatWriter(TRasterImageFormat Format, bool HasTransparentPixels) {
  // XPM is always written with two characters per colour, whatever is registered.
  if (Format == ifXPixMap) {
    auto writer = std::make_unique<TFPWriterXPM>();
    writer->ColorCharSize = 2;
    return writer;
  }
  if (Format < 0 || Format >= RasterImageFormatCount || !Table()[size_t(Format)].Writer) {
    switch (Format) {
      case TRasterImageFormat::ifUnknown:
        throw ERasterError("The image format is unknown");
      case ifOpenRaster:
        throw ERasterError("You need to call RegisterOpenRasterFormat to write with this image format.");
      case ifPhoxo:
        throw ERasterError("You need to call RegisterPhoxoFormat to write with this image format.");
      default:
        throw ERasterError("The image writer is not registered for this image format.");
    }
  }
  std::unique_ptr<TFPCustomImageWriter> writer = Table()[size_t(Format)].Writer();
  // The casts matter because a different class may be registered for the format; its settings are
  // then left alone. A BMP gets 32 bits per pixel when transparency has to be kept, otherwise 24.
  if (Format == ifPng) {
    if (auto* png = dynamic_cast<TRasterCustomWriterPNG*>(writer.get())) png->UseAlpha = HasTransparentPixels;
  } else if (Format == ifBmp) {
    if (auto* bmp = dynamic_cast<TRasterWriterBMP*>(writer.get())) bmp->BitsPerPixel = HasTransparentPixels ? 32 : 24;
  }
  return writer;
}

// ---------------------------------------------------------------------------
// Detection

namespace {

char AsciiLower(char C) {
  return C >= 'A' && C <= 'Z' ? char(C - 'A' + 'a') : C;
}

std::string AsciiLowerText(std::string Text) {
  std::transform(Text.begin(), Text.end(), Text.begin(), AsciiLower);
  return Text;
}

// Little-endian whatever the host: bytes 10 27 00 00 (hex) give 10000. The casts come first, since
// shifting a promoted byte of 128 or more by 24 would not fit an int.
uint32_t Get32(const uint8_t* P) {
  return uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 | uint32_t(P[3]) << 24;
}

bool HeadIs(const uint8_t* Head, const char* Text) {
  return std::memcmp(Head, Text, std::strlen(Text)) == 0;
}

// Count bytes at Offset into Buffer; false on a short read.
bool ReadAt(TStream& Stream, int64_t Offset, void* Buffer, int64_t Count) {
  if (Stream.Seek(Offset, soBeginning) != Offset) return false;
  return Stream.Read(Buffer, Count) == Count;
}

// Gives 2 points for the signature with plausible header numbers, 1 for a headerless file whose
// fields agree, else 0. With the signature present, numbers that do not fit give 0 and the
// headerless test is not tried.
int32_t LazPaintPoints(TStream& Stream, const uint8_t* M, int64_t Start, int64_t Remaining) {
  if (HeadIs(M, "LazPaint")) {
    uint8_t h[40];
    if (!ReadAt(Stream, Start + 8, h, 40)) return 0;
    uint32_t d[10];
    for (int i = 0; i < 10; ++i) d[i] = Get32(h + 4 * i);
    const bool fits = d[0] == 0 && d[1] <= Remaining && d[5] <= Remaining && d[9] <= Remaining && d[6] == 0;
    return fits ? 2 : 0;
  }
  // A headerless file starts with a compressed bitmap: width and height as
  // 32-bit numbers below 65536, a caption, then bounds and line order.
  const bool shape = (M[0] | M[1]) != 0 && M[2] == 0 && M[3] == 0 && (M[4] | M[5]) != 0 && M[6] == 0 && M[7] == 0;
  if (!shape) return 0;
  // Example: bytes 80 02 00 00 E0 01 00 00 (hex) give a width of 640 and a height of 480.
  const int32_t w = M[0] | M[1] << 8, h = M[4] | M[5] << 8;
  uint8_t n4[4];
  if (!ReadAt(Stream, Start + 8, n4, 4)) return 0;
  const uint32_t n = Get32(n4);
  // The caption's n bytes start at 12 and the 24 bytes of bounds follow them, so n has to leave
  // data behind it. The sum is 64-bit to avoid wrapping.
  if (n == 0 || n >= 65536 || int64_t(n) + 12 >= Remaining) return 0;
  uint8_t b[24];
  if (!ReadAt(Stream, Start + 12 + int64_t(n), b, 24)) return 0;
  int32_t e[6];
  for (int i = 0; i < 6; ++i) e[i] = int32_t(Get32(b + 4 * i));
  const bool bounds = e[0] <= w && e[1] <= h && e[2] <= w && e[3] <= h && e[2] >= e[0] && e[3] >= e[1] &&
                      (e[4] == 0 || e[4] == 1) && e[5] > 0;
  return bounds ? 1 : 0;
}

// Targa has no signature at the start, so the header fields must be plausible together. The header
// takes 18 bytes; its last two hold the pixel depth and, in the low four bits, the alpha depth. 32
// bits with 8 of alpha passes, 8 with 8 does not.
int32_t TargaPoints(TStream& Stream, const uint8_t* M, int64_t Start, int64_t Remaining) {
  static constexpr uint8_t ImageTypes[] = {0, 1, 2, 3, 9, 10, 11};
  if (M[1] >= 2 || std::find(std::begin(ImageTypes), std::end(ImageTypes), M[2]) == std::end(ImageTypes) ||
      Remaining < 18)
    return 0;
  const int32_t mapLength = M[5] | M[6] << 8;
  if ((mapLength != 0 || M[7] != 0) && M[7] != 16 && M[7] != 24 && M[7] != 32) return 0;
  uint8_t b[2];
  if (!ReadAt(Stream, Start + 16, b, 2)) return 0;
  const int32_t bits = b[0], alphaBits = b[1] & 15;
  return (bits == 8 || bits == 16 || bits == 24 || bits == 32) && alphaBits < bits ? 2 : 0;
}

// Adds 2 points for strong evidence and 1 for weak, on top of the point the extension may have
// given. A short read clears all points, the extension's included. The probes move the stream;
// GuessImageFormat puts it back.
void ScoreContents(TStream& Stream, int64_t Start, int64_t Remaining,
                   std::array<int32_t, RasterImageFormatCount>& Score) {
  uint8_t m[8];
  if (Stream.Read(m, 8) != 8) {
    Score.fill(0);
    return;
  }
  if (m[0] == 0xFF && m[1] == 0xD8) Score[ifJpeg] += m[2] == 0xFF && m[3] >= 0xC0 ? 2 : 1;
  if (std::memcmp(m, "\x89PNG\r\n\x1A\n", 8) == 0) Score[ifPng] += 2;
  if (HeadIs(m, "GIF87a") || HeadIs(m, "GIF89a")) Score[ifGif] += 2;
  if (m[0] == 0x0A && (m[1] == 0 || (m[1] >= 2 && m[1] <= 5)) && m[2] <= 1 &&
      (m[3] == 1 || m[3] == 2 || m[3] == 4 || m[3] == 8))
    Score[ifPcx] += 2;
  if (HeadIs(m, "BM")) {
    // The header stores the file size, so an exact match is strong evidence; data after the
    // picture lowers it to 1 point.
    Score[ifBmp] += Get32(m + 2) == Remaining ? 2 : 1;
  } else if (HeadIs(m, "RL")) {
    Score[ifBmpMioMap] += m[2] < 2 && m[3] == 0 ? 2 : 1;
  }
  if (m[0] == 0 && m[1] == 0 && m[3] == 0 && (m[4] | m[5] << 8) > 0) {
    if (m[2] == 1) Score[ifIco] += 1;
    if (m[2] == 2) Score[ifCur] += 1;
  }
  // Bytes 4 to 6 form a 24-bit little-endian number: 00 10 00 (hex) is 4096, so at least 4104
  // bytes must remain.
  if (HeadIs(m, "PDN3") && int64_t(m[4] | m[5] << 8 | m[6] << 16) + 8 <= Remaining)
    Score[ifPaintDotNet] += m[7] == '<' ? 2 : 1;
  if (HeadIs(m, "oXo ")) Score[ifPhoxo] += m[4] == 1 && m[5] == 0 && m[6] == 0 && m[7] == 0 ? 2 : 1;
  Score[ifLazPaint] += LazPaintPoints(Stream, m, Start, Remaining);
  if (HeadIs(m, "PK\x03\x04")) {
    // Many other formats are zips too. With no reader to look inside, the signature earns 1 point;
    // with one, an archive that is not OpenRaster earns nothing.
    if (!HasFormatReader(ifOpenRaster)) {
      Score[ifOpenRaster] += 1;
    } else {
      // The LazPaint probe may have moved the stream, and the reader expects the archive at the
      // current position.
      Stream.SetPosition(Start);
      if (NewFormatReader(ifOpenRaster)->CheckContents(Stream)) Score[ifOpenRaster] += 2;
    }
  }
  if (HeadIs(m, "8BPS") && m[4] == 0 && m[5] == 1) Score[ifPsd] += 2;
  Score[ifTarga] += TargaPoints(Stream, m, Start, Remaining);
  if ((m[0] == 'I' && m[1] == 'I' && m[2] == 0x2A && m[3] == 0) ||
      (m[0] == 'M' && m[1] == 'M' && m[2] == 0 && m[3] == 0x2A))
    Score[ifTiff] += 1;
  if (HeadIs(m, "/* XPM *") || HeadIs(m, "! XPM2")) Score[ifXPixMap] += 1;
  if (HeadIs(m, "<?xml ") || HeadIs(m, "<svg ")) Score[ifSvg] += 1;
  if (m[0] == 'P' && m[1] >= '1' && m[1] <= '6' && m[2] == 0x0A) Score[ifPortableAnyMap] += 1;
  // RIFF and ftyp containers also carry other kinds of data, so the four bytes at offset 8 decide.
  const bool riff = HeadIs(m, "RIFF"), ftyp = std::memcmp(m + 4, "ftyp", 4) == 0;
  if (riff || ftyp) {
    uint8_t brand[4];
    if (ReadAt(Stream, Start + 8, brand, 4)) {
      if (riff && std::memcmp(brand, "WEBP", 4) == 0) Score[ifWebP] += 2;
      if (ftyp && (std::memcmp(brand, "avif", 4) == 0 || std::memcmp(brand, "avis", 4) == 0 ||
                   std::memcmp(brand, "mif1", 4) == 0))
        Score[ifAvif] += 2;
    }
  }
}

}  // namespace

// Takes a file name or a bare extension: photo.PNG and png both give ifPng. Text after the last
// dot counts even when the dot is in a directory name, so /a.b/photo gives ifUnknown.
TRasterImageFormat ImageFormatFromExtension(const std::string& FileNameOrExtension) {
  static const std::pair<const char*, TRasterImageFormat> Table[] = {
      {".jpg", ifJpeg},
      {".jpeg", ifJpeg},
      {".png", ifPng},
      {".apng", ifPng},
      {".gif", ifGif},
      {".pcx", ifPcx},
      {".bmp", ifBmp},
      {".ico", ifIco},
      {".cur", ifCur},
      {".pdn", ifPaintDotNet},
      {".lzp", ifLazPaint},
      {".ora", ifOpenRaster},
      {".psd", ifPsd},
      {".pdd", ifPsd},
      {".tga", ifTarga},
      {".tif", ifTiff},
      {".tiff", ifTiff},
      {".xwd", ifXwd},
      {".xpm", ifXPixMap},
      {".oxo", ifPhoxo},
      {".svg", ifSvg},
      {".pbm", ifPortableAnyMap},
      {".pgm", ifPortableAnyMap},
      {".ppm", ifPortableAnyMap},
      {".webp", ifWebP},
      {".avif", ifAvif},
  };
  const size_t dot = FileNameOrExtension.rfind('.');
  const std::string ext =
      AsciiLowerText(dot == std::string::npos ? "." + FileNameOrExtension : FileNameOrExtension.substr(dot));
  for (const auto& [text, format] : Table)
    if (ext == text) return format;
  return TRasterImageFormat::ifUnknown;
}

TRasterImageFormat GuessImageFormat(TStream* Stream, const std::string& FileNameOrExtension) {
  std::array<int32_t, RasterImageFormatCount> score{};
  // Only ASCII letters can take part in a match, so ASCII lower-casing
  // decides exactly as full lower-casing would.
  std::string name = AsciiLowerText(FileNameOrExtension);
  if (!name.empty() && name[0] != '.') name.insert(0, 1, '.');
  const TRasterImageFormat byName = ImageFormatFromExtension(name);
  // One point loses to strong contents: PNG data named photo.jpg scores 2 for PNG and 1 for JPEG.
  if (byName != TRasterImageFormat::ifUnknown) score[byName] += 1;

  if (Stream) {
    const int64_t start = Stream->Position();
    const int64_t remaining = Stream->Size() - start;
    if (remaining >= 8) {
      // The destructor rewinds the stream even when a probe throws.
      struct TRewind {
        TStream& S;
        int64_t At;
        ~TRewind() { S.SetPosition(At); }
      } rewind{*Stream, start};
      ScoreContents(*Stream, start, remaining, score);
    }
  }
  // ifUnknown gets no points, so a single point elsewhere beats it. On a tie the format with the
  // lower number stays.
  int32_t best = TRasterImageFormat::ifUnknown;
  for (int32_t f = 0; f < RasterImageFormatCount; ++f)
    if (score[size_t(f)] > score[size_t(best)]) best = f;
  return TRasterImageFormat(best);
}

// ---------------------------------------------------------------------------
// Loading and saving

void LoadRasterBitmap(TRasterBitmap& Bitmap, TStream& Stream, TFPCustomImageReader& Reader,
                      TRasterLoadOptions Options) {
  // The options change settings of the caller's reader for this one load; restore puts them back,
  // also when ImageRead throws. A reader of another class gives a null pointer and is left alone.
  auto* bmp = (Options & lfBmpAutoTransparency) ? dynamic_cast<TRasterReaderBMP*>(&Reader) : nullptr;
  auto* jpeg = (Options & lfJpegFastest) ? dynamic_cast<TRasterReaderJpeg*>(&Reader) : nullptr;
  const int32_t savedMode = bmp ? bmp->TransparencyMode : 0;
  const TJpegReadPerformance savedPerformance = jpeg ? jpeg->Performance : jpBestQuality;
  if (bmp) bmp->TransparencyMode = 0;
  if (jpeg) jpeg->Performance = jpBestSpeed;
  struct TRestore {
    TRasterReaderBMP* Bmp;
    int32_t Mode;
    TRasterReaderJpeg* Jpeg;
    TJpegReadPerformance Performance;
    ~TRestore() {
      if (Bmp) Bmp->TransparencyMode = Mode;
      if (Jpeg) Jpeg->Performance = Performance;
    }
  } restore{bmp, savedMode, jpeg, savedPerformance};
  Reader.ImageRead(Stream, Bitmap);
  if (!(Options & lfKeepTransparentColor)) Bitmap.ClearTransparentPixels();
}

void LoadRasterBitmap(TRasterBitmap& Bitmap, TStream& Stream, TRasterLoadOptions Options) {
  // Only the contents count here. Guessing rewinds the stream, so the reader starts at its
  // original position; an unrecognised stream raises.
  std::unique_ptr<TFPCustomImageReader> reader = NewFormatReader(GuessImageFormat(&Stream, std::string()));
  LoadRasterBitmap(Bitmap, Stream, *reader, Options);
}

void LoadRasterBitmap(TRasterBitmap& Bitmap, const std::string& FileName, TRasterLoadOptions Options) {
  TFileStream file(FileName, fmOpenRead);
  // Readers take their input in small pieces; the buffer keeps those off the
  // file system.
  TBufferedStream stream(file);
  const size_t slash = FileName.rfind('/');
  const size_t dot = FileName.rfind('.');
  // A dot before the last slash belongs to a directory: /a.b/photo has no extension, so the
  // contents alone decide.
  const std::string ext =
      dot == std::string::npos || (slash != std::string::npos && dot < slash) ? std::string() : FileName.substr(dot);
  std::unique_ptr<TFPCustomImageReader> reader = NewFormatReader(GuessImageFormat(&stream, ext));
  LoadRasterBitmap(Bitmap, stream, *reader, Options);
}

void SaveRasterBitmap(const TRasterBitmap& Bitmap, const std::string& FileName) {
  // Without a dot, rfind gives npos and min turns it into the length, so the extension is empty
  // and NewFormatWriter raises.
  SaveRasterBitmap(Bitmap, FileName, FileName.substr(std::min(FileName.size(), FileName.rfind('.'))));
}

void SaveRasterBitmap(const TRasterBitmap& Bitmap, const std::string& FileName, const std::string& Extension) {
  const TRasterImageFormat format = ImageFormatFromExtension(Extension);
  if (format == ifXPixMap && Bitmap.NbPixels() > 32768) throw ERasterError("Image is too big to be saved as XPM");
  // Created before the file is opened, so an extension without a writer raises while an existing
  // file is still untouched.
  std::unique_ptr<TFPCustomImageWriter> writer = NewFormatWriter(format, Bitmap.HasTransparentPixels());
  // The bitmap's channels have 8 bits, so the PNG writer stays at 8 bits per
  // channel; the Netpbm type follows the extension.
  if (auto* pnm = dynamic_cast<TFPWriterPNM*>(writer.get())) {
    const std::string ext = AsciiLowerText(Extension);
    if (ext == ".pbm") pnm->FileType = 1;
    if (ext == ".pgm") pnm->FileType = 2;
    if (ext == ".ppm") pnm->FileType = 3;
  }
  TFileStream file(FileName, fmCreate);
  TBufferedStream stream(file);
  writer->ImageWrite(stream, Bitmap);
  // Flushed explicitly so that an error in the last write can still reach the caller, which one
  // raised in a destructor normally could not.
  stream.Flush();
}
