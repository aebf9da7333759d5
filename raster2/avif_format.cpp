/*
 * Decodes and encodes AVIF stills and sequences through libavif, whose functions are looked up at
 * run time and kept in one shared binding. Entry points that need the library go through
 * RequireBinding first, which loads it on first use or raises ERasterError. On the way in, the
 * whole input is read into memory, ParsedDecoder checks the brand and parses the container, the
 * next-image call decodes, and ToBgra8 or YCgCoReToBgra produces 8-bit BGRA. Results are built in
 * local objects and moved to the caller at the end, so a failed load leaves the caller's pictures
 * alone. On the way out, pixels are copied top row first, converted to YUV, encoded in memory and
 * then written.
 */
#include "raster2/avif_format.h"
#include "raster2/avif_file.h"

#include <avif/avif.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "engine/cores.h"
#include "engine/load_limits.h"
#include "engine/memory.h"
#include "engine/streams.h"
#include "platform/dynamic_library.h"

namespace {

// One list drives both the pointer fields and their lookup in Bind, so the two cannot drift apart.
// Each name must be declared in avif.h, because the field takes its type from there, and each
// becomes mandatory: Bind refuses a library that lacks one of them.
#define AVIF_FUNCTIONS(X)                                                                                      \
  X(avifVersion) X(avifResultToString) X(avifDecoderCreate) X(avifDecoderDestroy) X(avifDecoderSetIOMemory)    \
  X(avifDecoderParse) X(avifDecoderNextImage) X(avifRGBImageSetDefaults) X(avifImageYUVToRGB)                  \
  X(avifImageRGBToYUV) X(avifImageCreate) X(avifImageDestroy) X(avifEncoderCreate) X(avifEncoderDestroy)       \
  X(avifEncoderAddImage) X(avifEncoderFinish) X(avifRWDataFree)

// The fields bear the names of the libavif functions, so a call reads b.avifDecoderParse(...) and
// goes through the loaded library; nothing here links against libavif. The pointers may be used
// only after Bind has returned true.
struct TAvifBinding {
  TDynamicLibrary Library;
  // A failed attempt is remembered: later calls to Bind return false at once and Error keeps the
  // first reason, until ResetAvifBindingForTests clears both.
  bool Tried = false;
  std::string Error;
#define AVIF_FIELD(name) decltype(::name)* name = nullptr;
  AVIF_FUNCTIONS(AVIF_FIELD)
#undef AVIF_FIELD
  // Optional: without it a cropped picture goes to another decoder.
  decltype(::avifCropRectConvertCleanApertureBox)* CropRectFromClap = nullptr;

  bool Bind() {
    if (Library.Loaded()) return true;
    if (Tried) return false;
    Tried = true;
    if (!Library.Load(LibAvifName)) {
      Error = Library.LastError();
      return false;
    }
    // All listed names are looked up before the verdict. CropRectFromClap is fetched apart from
    // them and may stay null, so its user has to test it.
    bool complete = true;
#define AVIF_BIND(name)                                                      \
  name = reinterpret_cast<decltype(::name)*>(Library.Symbol(#name)); \
  complete = complete && name != nullptr;
    AVIF_FUNCTIONS(AVIF_BIND)
#undef AVIF_BIND
    CropRectFromClap = reinterpret_cast<decltype(CropRectFromClap)>(Library.Symbol("avifCropRectConvertCleanApertureBox"));
    if (!complete) {
      Error = std::string(LibAvifName) + " lacks functions this program calls";
      // Without the unload, the next Bind would find the library still loaded and return true
      // although some pointers are null.
      Library.Unload();
      return false;
    }
    // Structures are shared with the library by layout, so only the series
    // whose headers this program was built with will do.
    const char* version = avifVersion();
    // The closing dot matters because only this prefix is compared: headers of series 1.1 give
    // "1.1.", which accepts "1.1.3" but not "1.10.0".
    const std::string expected = std::to_string(AVIF_VERSION_MAJOR) + "." + std::to_string(AVIF_VERSION_MINOR) + ".";
    if (!version || std::strncmp(version, expected.c_str(), expected.size()) != 0) {
      Error = std::string(LibAvifName) + " is version " + (version ? version : "?") + "; this program needs " +
              expected + "x";
      Library.Unload();
      return false;
    }
    return true;
  }
};

// The binding is created on the first call and shared by everything that follows.
TAvifBinding& Binding() {
  static TAvifBinding b;
  return b;
}

// Turns a failed Bind into an exception that carries the recorded reason, so callers can use the
// returned pointers without further tests.
TAvifBinding& RequireBinding() {
  TAvifBinding& b = Binding();
  if (!b.Bind()) {
    std::string text = std::string("Cannot find libavif library (") + LibAvifName + ")";
    if (!b.Error.empty()) text += ": " + b.Error;
    throw ERasterError(text);
  }
  return b;
}

// Reads bytes 4 to 11, so H must hold at least 12 bytes. Only the major brand counts. "mif1" is
// the general HEIF brand, so a match does not prove AV1 content; parsing decides that.
bool IsAvifBrand(const uint8_t* H) {
  return std::memcmp(H + 4, "ftyp", 4) == 0 &&
         (std::memcmp(H + 8, "avif", 4) == 0 || std::memcmp(H + 8, "avis", 4) == 0 ||
          std::memcmp(H + 8, "mif1", 4) == 0);
}

[[noreturn]] void AvifFail(const TAvifBinding& B, const std::string& Prefix, avifResult Result) {
  throw ERasterError(Prefix + B.avifResultToString(Result));
}

// H.273 matrix 16, which this libavif does not know: Y, Cg and Co of the
// lossless YCgCo-R transform, two bits deeper than the RGB they code.
constexpr int MatrixYCgCoRe = 16;

// The planes of a YCgCo-Re picture into 8-bit BGRA; false for planes the
// transform cannot have made.
bool YCgCoReToBgra(const avifImage& Image, TRasterBitmap& Out) {
  // Depth 3 is the least that leaves a bit for RGB; at depth 2 rgbMax would be 0 and to8 would
  // divide by it. Above 16 bits a sample would not fit the two bytes read below. Out must already
  // have the picture's size.
  const int depth = int(Image.depth);
  if (depth < 3 || depth > 16 || Image.yuvRange != AVIF_RANGE_FULL || Image.yuvFormat == AVIF_PIXEL_FORMAT_YUV400 ||
      Image.yuvFormat == AVIF_PIXEL_FORMAT_NONE || !Image.yuvPlanes[0] || !Image.yuvPlanes[1] || !Image.yuvPlanes[2])
    return false;
  // 4:2:2 halves the chroma planes across only, 4:2:0 across and down, 4:4:4 not at all.
  const int shiftX = Image.yuvFormat == AVIF_PIXEL_FORMAT_YUV444 ? 0 : 1;
  const int shiftY = Image.yuvFormat == AVIF_PIXEL_FORMAT_YUV420 ? 1 : 0;
  // RowBytes counts bytes even when samples take two, hence the separate step of 2 * X. The memcpy
  // reads a 16-bit sample without relying on the plane's alignment.
  auto sample = [&](const uint8_t* Plane, uint32_t RowBytes, uint32_t X, uint32_t Y) -> int {
    const uint8_t* p = Plane + size_t(Y) * RowBytes;
    if (depth <= 8) return p[X];
    uint16_t v;
    std::memcpy(&v, p + 2 * size_t(X), 2);
    return v;
  };
  // At depth 10 the colours have 8 bits: rgbMax is 255, the zero point of Cg and Co is 512, and
  // alpha, which keeps the full depth, runs to 1023.
  const int rgbMax = (1 << (depth - 2)) - 1, offset = 1 << (depth - 1), alphaMax = (1 << depth) - 1;
  // Values are clamped first, since lossy coding can push them out of range, then scaled with
  // rounding to nearest: 512 of 1023 gives (130560 + 511) / 1023 = 128.
  auto to8 = [](int V, int Max) { return uint8_t((std::clamp(V, 0, Max) * 255 + Max / 2) / Max); };
  for (uint32_t y = 0; y < Image.height; ++y) {
    uint8_t* dst = reinterpret_cast<uint8_t*>(Out.Data()) + size_t(y) * Image.width * 4;
    for (uint32_t x = 0; x < Image.width; ++x, dst += 4) {
      const int yy = sample(Image.yuvPlanes[0], Image.yuvRowBytes[0], x, y);
      const int cg = sample(Image.yuvPlanes[1], Image.yuvRowBytes[1], x >> shiftX, y >> shiftY) - offset;
      const int co = sample(Image.yuvPlanes[2], Image.yuvRowBytes[2], x >> shiftX, y >> shiftY) - offset;
      // Undoes the lifting steps in reverse order; the shifts must round down as the forward
      // transform did. Red 200, green 100, blue 50 are coded as Y 112, Cg -25, Co 150. Here t =
      // 112 + 13 = 125, green = 125 - 25 = 100, blue = 125 - 75 = 50 and red = 50 + 150 = 200.
      const int t = yy - (cg >> 1);
      const int g = t + cg, b = t - (co >> 1), r = b + co;
      dst[0] = to8(b, rgbMax);
      dst[1] = to8(g, rgbMax);
      dst[2] = to8(r, rgbMax);
      dst[3] = Image.alphaPlane ? to8(sample(Image.alphaPlane, Image.alphaRowBytes, x, y), alphaMax) : 255;
    }
  }
  return true;
}

// The picture as 8-bit BGRA into Pixels (Width x 4 bytes a row). Deeper
// pictures convert at 16 bits and round once: libavif's direct 10-to-8-bit
// road is up to 3 levels off avifdec's output.
void ToBgra8(const TAvifBinding& B, const avifImage* Image, uint8_t* Pixels) {
  avifRGBImage rgb;
  B.avifRGBImageSetDefaults(&rgb, Image);
  rgb.format = AVIF_RGB_FORMAT_BGRA;
  std::vector<uint16_t> deep;
  // The 16-bit buffer is filled only for deeper pictures. For 8-bit ones libavif writes straight
  // into Pixels, deep stays empty and the rounding loop at the end does nothing.
  if (Image->depth > 8) {
    deep.resize(size_t(Image->width) * Image->height * 4);
    rgb.depth = 16;
    rgb.pixels = reinterpret_cast<uint8_t*>(deep.data());
    rgb.rowBytes = Image->width * 8;
  } else {
    rgb.depth = 8;
    rgb.pixels = Pixels;
    rgb.rowBytes = Image->width * 4;
  }
  const avifResult r = B.avifImageYUVToRGB(Image, &rgb);
  if (r != AVIF_RESULT_OK) AvifFail(B, "Avif Error: ", r);
  // Adding half of the divisor rounds to nearest: 40000 becomes (10200000 + 32767) / 65535 = 156.
  // The largest sum stays far below the 32-bit limit.
  for (size_t i = 0; i < deep.size(); ++i) Pixels[i] = uint8_t((uint32_t(deep[i]) * 255 + 32767) / 65535);
}

// A decoder over Data with the container parsed (still or sequence).
std::unique_ptr<avifDecoder, decltype(TAvifBinding::avifDecoderDestroy)> ParsedDecoder(TAvifBinding& b,
                                                                                       const uint8_t* Data,
                                                                                       size_t Size) {
  // The size test has to come first, as IsAvifBrand reads 12 bytes.
  if (Size < 12 || !IsAvifBrand(Data)) throw ERasterError("Invalid avif header");
  std::unique_ptr<avifDecoder, decltype(b.avifDecoderDestroy)> decoder(b.avifDecoderCreate(), b.avifDecoderDestroy);
  if (!decoder) throw ERasterError("Memory allocation failure");
  // dav1d threads on the cores this process may use; libavif shares them
  // out between frame and tile threads itself.
  decoder->maxThreads = std::max(1, std::min(UsableCores(), 8));
  // The decoder reads from Data in place, without a copy, so the caller's buffer must outlive the
  // returned decoder. The callers here hold their bytes in a vector that does.
  if (b.avifDecoderSetIOMemory(decoder.get(), Data, Size) != AVIF_RESULT_OK)
    throw ERasterError("Failed to set input. Could be due to incompatible version of AVIF library.");
  avifResult r = b.avifDecoderParse(decoder.get());
  if (r != AVIF_RESULT_OK) AvifFail(b, "Avif Error: ", r);
  return decoder;
}

// Decodes the first picture only and, of the container's transforms, acts on the top-to-bottom
// mirror alone; AvifLoadStill is the one that also cuts and turns.
void DecodeAvif(const uint8_t* Data, size_t Size, TRasterBitmap& Bitmap) {
  TAvifBinding& b = RequireBinding();
  auto decoder = ParsedDecoder(b, Data, Size);
  const avifResult r = b.avifDecoderNextImage(decoder.get());
  if (r != AVIF_RESULT_OK) AvifFail(b, "Avif Error: ", r);
  const avifImage* image = decoder->image;
  if (!image || image->width == 0 || image->height == 0) throw ERasterError("No image data recieved from AVIF library.");
  // Bitmap sizes are int32_t, so larger values would turn negative in the casts below.
  if (image->width > uint32_t(INT32_MAX) || image->height > uint32_t(INT32_MAX))
    throw ERasterError("Image too big");
  TRasterBitmap decoded(int32_t(image->width), int32_t(image->height));
  if (image->matrixCoefficients == MatrixYCgCoRe) {
    if (!YCgCoReToBgra(*image, decoded)) throw ERasterError("Avif Error: unsupported YCgCo-Re planes");
  } else {
    ToBgra8(b, image, reinterpret_cast<uint8_t*>(decoded.Data()));
  }
  // A top-to-bottom mirror means the rows are to be shown bottom first.
  const bool bottomFirst = (image->transformFlags & AVIF_TRANSFORM_IMIR) && image->imir.mode == 0;
  if (bottomFirst) decoded.VerticalFlip();
  // The target's line order is handed to the new picture before the move, while Bitmap still holds
  // it.
  decoded.SetLineOrder(Bitmap.LineOrder());
  Bitmap = std::move(decoded);
}

// The Exif item's payload from its TIFF header on: some libraries keep the
// item's leading offset to the header, others drop it.
std::string ExifFromPayload(const avifRWData& Data) {
  // Eight bytes are the length of a TIFF header. The test also guarantees the four offset bytes
  // and keeps Data.size - 4 from wrapping.
  if (!Data.data || Data.size < 8) return {};
  auto tiff = [](const uint8_t* P) { return std::memcmp(P, "II*\0", 4) == 0 || std::memcmp(P, "MM\0*", 4) == 0; };
  if (tiff(Data.data)) return std::string(reinterpret_cast<const char*>(Data.data), Data.size);
  const uint32_t offset = uint32_t(Data.data[0]) << 24 | uint32_t(Data.data[1]) << 16 | uint32_t(Data.data[2]) << 8 |
                          Data.data[3];
  // The offset counts from the byte after the offset field. It is compared before it is
  // subtracted, since the sizes are unsigned. With 20 bytes of payload, offset 8 leaves exactly
  // the 8 bytes of a header and passes; offset 9 leaves 7 and gives an empty string.
  if (offset > Data.size - 4 || Data.size - 4 - offset < 8 || !tiff(Data.data + 4 + offset)) return {};
  return std::string(reinterpret_cast<const char*>(Data.data) + 4 + offset, Data.size - 4 - offset);
}

// Source turned by Quarter quarter turns anti-clockwise, then mirrored
// (Mirror 0: top and bottom exchanged, 1: left and right), as the file's
// irot and imir boxes ask, in that order.
TRasterBitmap Upright(const TRasterBitmap& Source, int Quarter, int Mirror) {
  // Each source pixel is sent to its place in the output, one to one, so the whole output gets
  // written. An odd number of turns swaps width and height. A 4 x 2 picture turned once becomes 2
  // x 4, and its top right pixel (3, 0) lands at (0, 0), since ny = 4 - 1 - 3.
  const int32_t w = Source.Width(), h = Source.Height();
  const bool swap = Quarter % 2 != 0;
  TRasterBitmap out(swap ? h : w, swap ? w : h);
  const int32_t ow = out.Width(), oh = out.Height();
  for (int32_t y = 0; y < h; ++y) {
    const TRasterPixel* src = Source.Scanline(y);
    for (int32_t x = 0; x < w; ++x) {
      int32_t nx = x, ny = y;
      switch (Quarter) {
        case 1: nx = y, ny = w - 1 - x; break;          // anti-clockwise
        case 2: nx = w - 1 - x, ny = h - 1 - y; break;
        case 3: nx = h - 1 - y, ny = x; break;
        default: break;
      }
      // The mirror follows the turn, so it works with the output's size. Other values, such as -1,
      // mean no mirror.
      if (Mirror == 0) ny = oh - 1 - ny;
      if (Mirror == 1) nx = ow - 1 - nx;
      out.Scanline(ny)[nx] = src[x];
    }
  }
  return out;
}

// Takes everything from the current position to the end. A position beyond the end or more than
// INT32_MAX bytes is refused; an empty rest gives an empty vector, which ParsedDecoder then
// rejects.
std::vector<uint8_t> ReadRest(TStream& Stream) {
  const int64_t remaining = Stream.Size() - Stream.Position();
  if (remaining < 0 || remaining > int64_t(INT32_MAX)) throw ERasterError("Invalid avif header");
  std::vector<uint8_t> data(static_cast<size_t>(remaining));
  if (remaining > 0) Stream.ReadBuffer(data.data(), remaining);
  return data;
}

// The scale runs backwards, as a lower quantizer keeps more detail: quality 80 gives 20 * 0.63 =
// 12.6, rounded to 13. Qualities outside 0 to 100 are clamped.
int QuantizerFromQuality(float Quality) {
  // libavif's later quality scale: 100 is quantizer 0, 0 is quantizer 63.
  return int(std::lround((100.0 - std::clamp<double>(Quality, 0, 100)) * 63.0 / 100.0));
}

}  // namespace

// The function pointers keep their old addresses until the next Bind fills them again, so no
// decoder or encoder may be alive across this call.
void ResetAvifBindingForTests() {
  TAvifBinding& b = Binding();
  b.Library.Unload();
  b.Tried = false;
  b.Error.clear();
}

// Works without libavif and looks at no more than the first 64 bytes. A file that cannot be opened
// or is too short counts as no sequence.
bool IsAvifSequence(const std::string& FileName) {
  // The ftyp box: size, "ftyp", major brand, minor version, compatible brands.
  uint8_t h[64];
  std::FILE* f = std::fopen(FileName.c_str(), "rb");
  if (!f) return false;
  const size_t n = std::fread(h, 1, sizeof(h), f);
  std::fclose(f);
  if (n < 16 || std::memcmp(h + 4, "ftyp", 4) != 0) return false;
  // The big-endian box size is capped at what was read. A box of 32 bytes holds compatible brands
  // at 16, 20, 24 and 28.
  const size_t box = std::min<size_t>(n, size_t(h[0]) << 24 | size_t(h[1]) << 16 | size_t(h[2]) << 8 | h[3]);
  if (std::memcmp(h + 8, "avis", 4) == 0) return true;
  for (size_t p = 16; p + 4 <= box; p += 4)
    if (std::memcmp(h + p, "avis", 4) == 0) return true;
  return false;
}

void AvifLoadAnimation(const std::string& FileName, std::vector<TRasterBitmap>& Frames,
                       std::vector<int32_t>& DelaysMs, std::string& Warning) {
  // Asked for before the file is opened, so a missing library is what gets reported.
  RequireBinding();
  TFileStream file(FileName, fmOpenRead);
  const std::vector<uint8_t> data = ReadRest(file);
  AvifLoadAnimation(data.data(), data.size(), Frames, DelaysMs, Warning);
}

// Frames and DelaysMs are replaced only when the load succeeds. Warning is written only when the
// budget cut the sequence short; otherwise it keeps its former text.
void AvifLoadAnimation(const uint8_t* Data, size_t Size, std::vector<TRasterBitmap>& Frames,
                       std::vector<int32_t>& DelaysMs, std::string& Warning) {
  TAvifBinding& b = RequireBinding();
  auto decoder = ParsedDecoder(b, Data, Size);
  avifResult r = AVIF_RESULT_OK;
  // After parsing, the image already carries the size from the container, which allows the limits
  // to be checked before any frame is decoded.
  const avifImage* first = decoder->image;
  if (!first || first->width == 0 || first->height == 0 || first->width > uint32_t(INT32_MAX) ||
      first->height > uint32_t(INT32_MAX))
    throw ERasterError("Invalid avif header");
  CheckLoadPixels(first->width, first->height);
  const int64_t total = std::max(decoder->imageCount, 1);
  const int64_t frameBytes = int64_t(first->width) * first->height * 4;
  std::vector<TRasterBitmap> frames;
  std::vector<int32_t> delays;
  int64_t budget = GetLoadFrameBudget();
  bool budgetReached = false;
  while ((r = b.avifDecoderNextImage(decoder.get())) == AVIF_RESULT_OK) {
    const avifImage* image = decoder->image;
    // The sequence's size holds for every frame; a frame that says
    // otherwise is damaged.
    if (image->width != first->width || image->height != first->height) throw ERasterError("Avif Error: frame size");
    // The first frame is taken whatever it costs, so a small budget still yields a picture. A 1000
    // x 500 frame costs 2,000,000 bytes: a budget of 5,000,000 admits two, and the third finds
    // only 1,000,000 left.
    if (!frames.empty() && frameBytes > budget) {
      budgetReached = true;
      break;
    }
    budget -= frameBytes;
    TRasterBitmap& frame = frames.emplace_back(int32_t(image->width), int32_t(image->height));
    ToBgra8(b, image, reinterpret_cast<uint8_t*>(frame.Data()));
    // libavif gives the duration in seconds: 0.04 becomes 40 ms.
    delays.push_back(int32_t(std::clamp(std::llround(decoder->imageTiming.duration * 1000.0), 0LL,
                                        (long long)INT32_MAX)));
  }
  // Running out of images is the normal end of the loop. After a budget stop r is still
  // AVIF_RESULT_OK, which must not be reported as a failure.
  if (!budgetReached && r != AVIF_RESULT_NO_IMAGES_REMAINING) AvifFail(b, "Avif Error: ", r);
  if (frames.empty()) throw ERasterError("No image data recieved from AVIF library.");
  if (budgetReached) Warning = FrameBudgetMessage(int64_t(frames.size()), total);
  Frames = std::move(frames);
  DelaysMs = std::move(delays);
}

// Encodes every frame in memory before the file is touched. The first frame sets the size that the
// others must match.
void AvifSaveAnimation(const std::vector<TRasterBitmap>& Frames, const std::vector<int32_t>& DelaysMs,
                       const std::string& FileName, float Quality) {
  TAvifBinding& b = RequireBinding();
  if (Frames.empty() || Frames[0].Empty()) throw ERasterError("Error encoding Avif");
  std::unique_ptr<avifEncoder, decltype(b.avifEncoderDestroy)> encoder(b.avifEncoderCreate(), b.avifEncoderDestroy);
  if (!encoder) throw ERasterError("Avif Error: creating encoder");
  encoder->timescale = 1000;  // durations in milliseconds
  encoder->minQuantizer = encoder->maxQuantizer = QuantizerFromQuality(Quality);
  // Alpha gets 25 quality points more than colour, up to 100: quality 60 gives quantizer 25 for
  // colour and, from 85, quantizer 9 for alpha.
  encoder->minQuantizerAlpha = encoder->maxQuantizerAlpha = QuantizerFromQuality(std::min(Quality + 25.0f, 100.0f));
  const uint32_t w = uint32_t(Frames[0].Width()), h = uint32_t(Frames[0].Height());
  // One buffer serves all frames. Rows are packed without gaps, which is what rowBytes = w * 4
  // below promises to libavif.
  std::vector<TRasterPixel> topDown(size_t(w) * h);
  for (size_t i = 0; i < Frames.size(); ++i) {
    const TRasterBitmap& frame = Frames[i];
    if (uint32_t(frame.Width()) != w || uint32_t(frame.Height()) != h)
      throw ERasterError("The frames of an AVIF sequence share one size");
    std::unique_ptr<avifImage, decltype(b.avifImageDestroy)> image(b.avifImageCreate(w, h, 8, AVIF_PIXEL_FORMAT_YUV420),
                                                                  b.avifImageDestroy);
    if (!image) throw ERasterError("Memory allocation failure");
    for (int32_t y = 0; y < frame.Height(); ++y)
      std::copy_n(frame.Scanline(y), frame.Width(), topDown.data() + size_t(y) * w);
    avifRGBImage rgb;
    b.avifRGBImageSetDefaults(&rgb, image.get());
    rgb.depth = 8;
    rgb.format = AVIF_RGB_FORMAT_BGRA;
    rgb.pixels = reinterpret_cast<uint8_t*>(topDown.data());
    rgb.rowBytes = w * 4;
    avifResult r = b.avifImageRGBToYUV(image.get(), &rgb);
    if (r != AVIF_RESULT_OK) AvifFail(b, "Failed to convert to YUV(A): ", r);
    // A frame without an entry in DelaysMs is shown for 100 ms. The minimum of 1 also keeps a
    // negative delay from becoming a huge unsigned duration.
    const uint64_t duration = uint64_t(std::max(i < DelaysMs.size() ? DelaysMs[i] : 100, 1));
    r = b.avifEncoderAddImage(encoder.get(), image.get(), duration, AVIF_ADD_IMAGE_FLAG_NONE);
    if (r != AVIF_RESULT_OK) AvifFail(b, "Failed to add image to encoder: ", r);
  }
  avifRWData output = AVIF_DATA_EMPTY;
  const avifResult r = b.avifEncoderFinish(encoder.get(), &output);
  // Set up before the result is tested, so the encoder's output is freed when the encode fails or
  // the writing throws as well.
  struct TOutputGuard {
    TAvifBinding& B;
    avifRWData& Data;
    ~TOutputGuard() { B.avifRWDataFree(&Data); }
  } guard{b, output};
  if (r != AVIF_RESULT_OK) AvifFail(b, "Failed to finish encode: ", r);
  // Created only now, so a failed encode does not touch an existing file of that name.
  TFileStream file(FileName, fmCreate);
  file.WriteBuffer(output.data, int64_t(output.size));
}

void AvifLoadStill(const std::string& FileName, TRasterBitmap& Bitmap, TPictureMetadata& Meta) {
  TAvifBinding& b = RequireBinding();
  // Declared outside the block: the file is closed before decoding starts, while the bytes stay
  // alive for the decoder.
  std::vector<uint8_t> data;
  {
    TFileStream file(FileName, fmOpenRead);
    data = ReadRest(file);
  }
  auto decoder = ParsedDecoder(b, data.data(), data.size());
  const avifImage* image = decoder->image;
  if (!image || image->width == 0 || image->height == 0 || image->width > uint32_t(INT32_MAX) ||
      image->height > uint32_t(INT32_MAX))
    throw ERasterError("Invalid avif header");
  // The clean aperture is cut first, then the turn and the mirror apply.
  avifCropRect crop{0, 0, image->width, image->height};
  if (image->transformFlags & AVIF_TRANSFORM_CLAP) {
    avifDiagnostics diag{};
    // A crop that cannot be applied is found before any pixel is decoded, and raises the separate
    // exception type so that the caller can tell it from a damaged file.
    if (!b.CropRectFromClap ||
        !b.CropRectFromClap(&crop, &image->clap, image->width, image->height, image->yuvFormat, &diag) ||
        crop.width == 0 || crop.height == 0 || crop.x > image->width - crop.width ||
        crop.y > image->height - crop.height)
      throw EAvifNotHandled("Avif Error: clean aperture");
  }
  // Refused before anything is decoded: the container gives the size.
  CheckLoadPixels(image->width, image->height);
  // Kept as copies because the next-image call can change what the image pointer refers to, while
  // the frame is allocated at the parsed size.
  const uint32_t width = image->width, height = image->height;
  // The frame's fresh pages are mapped on another core while the planes
  // decode.
  TRasterBitmap decoded{int32_t(width), int32_t(height)};
  // Declared after decoded, so if anything below throws, the prefault ends before the memory it
  // works on is released.
  std::optional<TPrefault> prefault(std::in_place, decoded.Data(), size_t(decoded.NbPixels()) * sizeof(TRasterPixel));
  const avifResult r = b.avifDecoderNextImage(decoder.get());
  if (r != AVIF_RESULT_OK) AvifFail(b, "Avif Error: ", r);
  image = decoder->image;
  // A picture of another size would be written past the end of the frame allocated above.
  if (!image || image->width != width || image->height != height)
    throw ERasterError("No image data recieved from AVIF library.");
  if (image->matrixCoefficients == MatrixYCgCoRe) {
    if (!YCgCoReToBgra(*image, decoded)) throw ERasterError("Avif Error: unsupported YCgCo-Re planes");
  } else {
    ToBgra8(b, image, reinterpret_cast<uint8_t*>(decoded.Data()));
  }
  prefault.reset();  // done before the block may be replaced
  // For a crop of 60 x 40 at (10, 20), row 0 of the cut comes from row 20 of the picture, starting
  // at its pixel 10.
  if (crop.width != width || crop.height != height) {
    TRasterBitmap cut{int32_t(crop.width), int32_t(crop.height)};
    for (uint32_t y = 0; y < crop.height; ++y)
      std::memcpy(cut.Scanline(int32_t(y)), decoded.Scanline(int32_t(crop.y + y)) + crop.x,
                  size_t(crop.width) * sizeof(TRasterPixel));
    decoded = std::move(cut);
  }
  const int quarter = (image->transformFlags & AVIF_TRANSFORM_IROT) ? image->irot.angle % 4 : 0;
  const int mirror = (image->transformFlags & AVIF_TRANSFORM_IMIR) ? image->imir.mode : -1;
  // A lone top-to-bottom mirror needs no pixel-by-pixel remapping. With neither turn nor mirror
  // the picture stays as decoded.
  if (quarter == 0 && mirror == 0)
    decoded.VerticalFlip();
  else if (quarter != 0 || mirror == 1)
    decoded = Upright(decoded, quarter, mirror);
  // Starts from an empty record, so nothing of an earlier picture survives. Upright records that
  // turn and mirror are already in the pixels. EXIF and XMP are copied out here because the image
  // belongs to the decoder, which goes away on return.
  Meta = TPictureMetadata{};
  Meta.Upright = true;
  Meta.Exif = ExifFromPayload(image->exif);
  if (image->xmp.data && image->xmp.size > 0)
    Meta.Xmp.assign(reinterpret_cast<const char*>(image->xmp.data), image->xmp.size);
  Bitmap = std::move(decoded);
}

void AvifLoadFromFile(TRasterBitmap& Bitmap, const std::string& FileName) {
  RequireBinding();
  TFileStream file(FileName, fmOpenRead);
  const std::vector<uint8_t> data = ReadRest(file);
  DecodeAvif(data.data(), data.size(), Bitmap);
}

// Leaves the stream where it was, as a format test must. With fewer than 12 bytes the answer is
// false and the buffer is not examined.
bool TRasterReaderAvif::InternalCheck(TStream& Stream) {
  uint8_t h[12];
  const int64_t start = Stream.Position();
  const bool got = Stream.Read(h, 12) == 12;
  Stream.SetPosition(start);
  return got && IsAvifBrand(h);
}

void TRasterReaderAvif::InternalRead(TStream& Stream, TRasterBitmap& Bitmap) {
  RequireBinding();
  const std::vector<uint8_t> data = ReadRest(Stream);
  DecodeAvif(data.data(), data.size(), Bitmap);
}

// Works out the quantizers in two steps: first from the colour quality alone, then again when an
// alpha quality or a keyframe interval has been set.
void TRasterWriterAvif::InternalWrite(TStream& Stream, const TRasterBitmap& Bitmap) {
  TAvifBinding& b = RequireBinding();
  if (Bitmap.Empty()) throw ERasterError("Error encoding Avif");
  float colorQuality = LosslessMode ? 100.0f : ColorQuality;
  float alphaQuality = LosslessMode ? 100.0f : AlphaQualityLevel;
  std::unique_ptr<avifEncoder, decltype(b.avifEncoderDestroy)> encoder(b.avifEncoderCreate(), b.avifEncoderDestroy);
  if (!encoder) throw ERasterError("Avif Error: creating encoder");
  const bool lossless = colorQuality == 100.0f;
  int colorQ = 0, alphaQ = 0;
  if (lossless) {
    colorQ = alphaQ = 0;
  } else {
    colorQuality = std::clamp(colorQuality, 0.0f, 100.0f);
    colorQ = QuantizerFromQuality(colorQuality);
    // By default alpha follows colour with 25 points more, as in AvifSaveAnimation.
    alphaQ = QuantizerFromQuality(std::clamp(colorQuality + 25.0f, 0.0f, 100.0f));
  }
  encoder->timescale = 30;
  // -1 leaves the encoder's own default speed; otherwise 0 is the slowest and 10 the fastest.
  if (EncodeSpeed != -1) encoder->speed = std::clamp(EncodeSpeed, 0, 10);
  encoder->autoTiling = AutoTiling ? AVIF_TRUE : AVIF_FALSE;
  // Here alpha gets its own quality instead: colour 60 with alpha level 50 gives quantizers 25 and
  // 32. In lossless mode both qualities are 100, so both quantizers come out as 0 again.
  if (AlphaQualityLevel != 100.0f || KeyframeInterval != 0) {
    encoder->keyframeInterval = KeyframeInterval;
    colorQ = QuantizerFromQuality(std::clamp(colorQuality, 0.0f, 100.0f));
    alphaQ = QuantizerFromQuality(std::clamp(alphaQuality, 0.0f, 100.0f));
  }
  encoder->minQuantizer = encoder->maxQuantizer = colorQ;
  encoder->minQuantizerAlpha = encoder->maxQuantizerAlpha = alphaQ;

  // Quantizer 0 alone does not keep colours exact: the chroma planes must also stay at full size,
  // so this overrides ChromaSubsampling.
  const bool losslessColour = lossless && colorQ == 0;
  // The numbers 1 to 4 are libavif's own values for 4:4:4, 4:2:2, 4:2:0 and 4:0:0; the clamp keeps
  // out 0, which means no format.
  const avifPixelFormat yuv =
      losslessColour ? AVIF_PIXEL_FORMAT_YUV444 : avifPixelFormat(std::clamp(ChromaSubsampling, 1, 4));
  std::unique_ptr<avifImage, decltype(b.avifImageDestroy)> image(
      b.avifImageCreate(uint32_t(Bitmap.Width()), uint32_t(Bitmap.Height()), 8, yuv), b.avifImageDestroy);
  if (!image) throw ERasterError("Memory allocation failure");
  // Exact colours need the identity matrix: the planes then hold G, B, R.
  if (losslessColour) image->matrixCoefficients = AVIF_MATRIX_COEFFICIENTS_IDENTITY;
  std::vector<TRasterPixel> topDown(size_t(Bitmap.NbPixels()));
  for (int32_t y = 0; y < Bitmap.Height(); ++y)
    std::copy_n(Bitmap.Scanline(y), Bitmap.Width(), topDown.data() + size_t(y) * size_t(Bitmap.Width()));
  avifRGBImage rgb;
  b.avifRGBImageSetDefaults(&rgb, image.get());
  rgb.depth = 8;
  rgb.format = AVIF_RGB_FORMAT_BGRA;
  rgb.pixels = reinterpret_cast<uint8_t*>(topDown.data());
  rgb.rowBytes = uint32_t(Bitmap.Width()) * 4;
  avifResult r = b.avifImageRGBToYUV(image.get(), &rgb);
  if (r != AVIF_RESULT_OK) AvifFail(b, "Failed to convert to YUV(A): ", r);
  // The flag marks a still picture, so the duration of 1 is only a filler.
  r = b.avifEncoderAddImage(encoder.get(), image.get(), 1, AVIF_ADD_IMAGE_FLAG_SINGLE);
  if (r != AVIF_RESULT_OK) AvifFail(b, "Failed to add image to encoder: ", r);
  avifRWData output = AVIF_DATA_EMPTY;
  r = b.avifEncoderFinish(encoder.get(), &output);
  struct TOutputGuard {
    TAvifBinding& B;
    avifRWData& Data;
    ~TOutputGuard() { B.avifRWDataFree(&Data); }
  } guard{b, output};
  if (r != AVIF_RESULT_OK) AvifFail(b, "Failed to finish encode: ", r);
  if (output.size == 0) throw ERasterError("Error encoding Avif");
  // Writes at most 65535 bytes at a time: 150000 bytes go out as 65535, 65535 and 18930.
  for (size_t done = 0; done < output.size;) {
    const size_t piece = std::min<size_t>(65535, output.size - done);
    Stream.WriteBuffer(output.data + done, int64_t(piece));
    done += piece;
  }
}

// Registering does not load libavif; that waits until a picture is read or written, so the format
// can be listed on a system without the library.
void RegisterAvifFormat() {
  RegisterFormatHandlers(
      ifAvif, [] { return std::make_unique<TRasterReaderAvif>(); },
      [] { return std::make_unique<TRasterWriterAvif>(); }, false, "AVIF", "avif");
}
