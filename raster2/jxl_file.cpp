/*
 * Decodes JPEG XL data into engine images with metadata and animation timing, encodes frames back,
 * and moves JPEG files into and out of JPEG XL without touching their pixels. Decoding is a loop
 * over libjxl's events: the header fixes the pixel layout, each frame gets a fresh image, and
 * colour and box events fill the metadata on the side. Encoding first finds one format that suits
 * the given frames, then declares size, colour and boxes to libjxl before it adds pixels, an order
 * the library needs. A worker pool, when there is one, must outlive the decoder or encoder using
 * it, so callers declare it first.
 */
#include "raster2/jxl_file.h"

#include <jxl/decode.h>
#include <jxl/encode.h>
#include <jxl/thread_parallel_runner.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "engine/conversion.h"
#include "engine/cores.h"
#include "engine/errors.h"
#include "engine/load_limits.h"
#include "platform/lazy_library.h"

namespace {

// Created on the first call, so a program that never meets a JPEG XL picture doesn't construct it.
TLazyLibrary& Jxl() {
  static TLazyLibrary library(LibJxlName, "libjxl");
  return library;
}
TLazyLibrary& JxlThreads() {
  static TLazyLibrary library(LibJxlThreadsName, "libjxl_threads");
  return library;
}
#define JXL(Fn) LAZY_CALL(Jxl(), Fn)

// A JPEG XL file of N bytes can describe at most this many pixels a frame:
// every group of the frame's table of contents costs at least 12 bits, and
// a group covers at most 1024 x 1024 pixels upsampled 8 times each way.
constexpr int64_t MaxPixelsPerByte = int64_t(1) << 26;
// Metadata boxes larger than this are left out (brob boxes can expand).
constexpr size_t MaxBoxBytes = size_t(64) << 20;

// The thread pool is optional: without libjxl_threads decoding runs on the
// calling thread. Past 8 workers a picture gains little.
constexpr int32_t MaxWorkers = 8;
// Owns the worker pool. Only a non-null Runner says that a pool exists: Run or Destroy may already
// be set when a later step of the constructor fails. On a machine with 16 usable cores it asks for
// 8 workers; with one core it makes no pool.
struct TRunner {
  void* Runner = nullptr;
  JxlParallelRunner Run = nullptr;
  decltype(&JxlThreadParallelRunnerDestroy) Destroy = nullptr;
  TRunner() {
    try {
      const int32_t workers = std::min(UsableCores(), MaxWorkers);
      if (workers < 2) return;
      // Looks up the three functions before creating the pool, so a pool that exists can also be
      // destroyed. A failed lookup ends in the handler below and leaves decoding and encoding on
      // the calling thread.
      auto create = LAZY_CALL(JxlThreads(), JxlThreadParallelRunnerCreate);
      Run = LAZY_CALL(JxlThreads(), JxlThreadParallelRunner);
      Destroy = LAZY_CALL(JxlThreads(), JxlThreadParallelRunnerDestroy);
      Runner = create(nullptr, size_t(workers));
    } catch (const EImagingError&) {
      Runner = nullptr;
    }
  }
  ~TRunner() {
    if (Runner) Destroy(Runner);
  }
  // The destructor frees the pool, so a copy would free it twice.
  TRunner(const TRunner&) = delete;
  TRunner& operator=(const TRunner&) = delete;
};

// The destroy functions are reached through the run-time binding like the other calls. unique_ptr
// doesn't call a deleter for a null pointer.
struct TDecoderDeleter {
  void operator()(JxlDecoder* D) const { JXL(JxlDecoderDestroy)(D); }
};
struct TEncoderDeleter {
  void operator()(JxlEncoder* E) const { JXL(JxlEncoderDestroy)(E); }
};
using TDecoder = std::unique_ptr<JxlDecoder, TDecoderDeleter>;
using TEncoder = std::unique_ptr<JxlEncoder, TEncoderDeleter>;

// Marked noreturn so that the compiler accepts switch cases and branches that end in it without a
// break or return.
[[noreturn]] void Fail(const char* Text) { throw EImagingError(Text); }

// Sets up a decoder over the whole input. libjxl keeps the Data pointer instead of copying the
// bytes, so the buffer must stay alive as long as the decoder; the same goes for Runner. Input
// without a JPEG XL signature is refused before a decoder is created.
TDecoder NewDecoder(const uint8_t* Data, size_t Size, int Events, TRunner& Runner) {
  if (!IsJxlSignature(Data, Size)) Fail("Invalid JPEG XL header");
  TDecoder dec(JXL(JxlDecoderCreate)(nullptr));
  if (!dec) Fail("Out of memory decoding JPEG XL");
  if (Runner.Runner) JXL(JxlDecoderSetParallelRunner)(dec.get(), Runner.Run, Runner.Runner);
  if (JXL(JxlDecoderSubscribeEvents)(dec.get(), Events) != JXL_DEC_SUCCESS ||
      JXL(JxlDecoderSetInput)(dec.get(), Data, Size) != JXL_DEC_SUCCESS)
    Fail("Error decoding JPEG XL");
  // Tells libjxl that no further input will follow: the file was handed over in one piece.
  JXL(JxlDecoderCloseInput)(dec.get());
  return dec;
}

// The engine format a picture of this kind decodes into, and the pixel
// layout libjxl is asked for.
struct TLayout {
  TImageFormat Format = ifUnknown;
  JxlPixelFormat Pixel{};
  bool SwapRB = false;  // libjxl writes R first, the engine's 8-bit formats B first
};

// Picks engine format and libjxl layout together, since the decoder writes straight into the
// engine's buffer. The exponent test comes first so that a 16-bit half float isn't taken for
// 16-bit integers. For example, 10-bit gray with alpha gives two UINT16 channels and ifA16Gray16,
// while 8-bit colour without alpha gives three UINT8 channels, ifR8G8B8 and SwapRB.
TLayout LayoutFor(const JxlBasicInfo& Info) {
  TLayout l;
  const bool alpha = Info.alpha_bits > 0;
  const bool gray = Info.num_color_channels == 1;
  l.Pixel.endianness = JXL_NATIVE_ENDIAN;
  // No row padding: rows follow each other directly, which the size comparison in JxlDecode relies
  // on.
  l.Pixel.align = 0;
  if (Info.exponent_bits_per_sample > 0 || Info.bits_per_sample > 16) {
    // The engine has no gray float with alpha: float pictures come as RGB(A).
    l.Pixel.data_type = JXL_TYPE_FLOAT;
    l.Pixel.num_channels = alpha ? 4 : 3;
    l.Format = alpha ? ifA32B32G32R32F : ifB32G32R32F;
  } else if (Info.bits_per_sample > 8) {
    l.Pixel.data_type = JXL_TYPE_UINT16;
    l.Pixel.num_channels = (gray ? 1 : 3) + (alpha ? 1 : 0);
    l.Format = gray ? (alpha ? ifA16Gray16 : ifGray16) : (alpha ? ifA16B16G16R16 : ifB16G16R16);
  } else {
    l.Pixel.data_type = JXL_TYPE_UINT8;
    l.Pixel.num_channels = (gray ? 1 : 3) + (alpha ? 1 : 0);
    l.Format = gray ? (alpha ? ifA8Gray8 : ifGray8) : (alpha ? ifA8R8G8B8 : ifR8G8B8);
    l.SwapRB = !gray;
  }
  return l;
}

// Swaps bytes 0 and 2 of each pixel in place; Step is the pixel size in bytes, 3 or 4. Applying it
// twice restores the picture, so loading and saving share it. It fits only 8-bit colour formats
// with unpadded rows.
void SwapRedBlue(TImageData& Image, int32_t Step) {
  uint8_t* p = Image.Bits;
  for (size_t i = 0, n = size_t(Image.Width) * size_t(Image.Height); i < n; ++i, p += Step) std::swap(p[0], p[2]);
}

// The enumerations' values as numbers: libjxl leaves the fields of a gray
// picture's description unset, and a stray value must not be read as one
// of the enumeration's.
template <class E>
int32_t Number(const E& Field) {
  int32_t v = 0;
  static_assert(sizeof(E) == sizeof(v));
  // Copying the bytes avoids reading an enumeration object that holds a value outside its range,
  // which C++ leaves undefined.
  std::memcpy(&v, &Field, sizeof(v));
  return v;
}

// Translates libjxl's description into the engine's. Primaries and transfer function that both
// have an H.273 code become a CICP triple; otherwise custom primaries are kept as coordinates. A
// gamma curve is recorded separately and can accompany custom primaries.
void DescribeColour(const JxlColorEncoding& C, TColourDescription& Out) {
  // H.273 shares JPEG XL's numbers for the enumerated primaries and
  // transfer functions.
  const bool gray = Number(C.color_space) == JXL_COLOR_SPACE_GRAY;
  // Gray pictures have no primaries or usable white point here, so they are treated as sRGB with
  // D65. A gray picture with the sRGB curve is thereby marked IsSrgb and gets codes 1 and 13.
  const int32_t primaries = gray ? int32_t(JXL_PRIMARIES_SRGB) : Number(C.primaries);
  const int32_t transfer = Number(C.transfer_function), white = Number(C.white_point);
  const bool d65 = gray || white == JXL_WHITE_POINT_D65;
  if (primaries == JXL_PRIMARIES_SRGB && d65 && transfer == JXL_TRANSFER_FUNCTION_SRGB) Out.IsSrgb = true;
  if (transfer == JXL_TRANSFER_FUNCTION_GAMMA) {
    Out.HasGamma = true;
    Out.Gamma = C.gamma;
  }
  const bool knownPrimaries = ((primaries == JXL_PRIMARIES_SRGB || primaries == JXL_PRIMARIES_2100) && d65) ||
                              primaries == JXL_PRIMARIES_P3;
  const bool knownTransfer = transfer == JXL_TRANSFER_FUNCTION_709 || transfer == JXL_TRANSFER_FUNCTION_LINEAR ||
                             transfer == JXL_TRANSFER_FUNCTION_SRGB || transfer == JXL_TRANSFER_FUNCTION_PQ ||
                             transfer == JXL_TRANSFER_FUNCTION_DCI || transfer == JXL_TRANSFER_FUNCTION_HLG;
  if (knownPrimaries && knownTransfer) {
    Out.HasCicp = true;
    // libjxl has one value for P3 and tells the variants apart by white point, while H.273 has two
    // codes: 12 with D65 and 11 with the DCI white. The other known primaries pass through as 1 or
    // 9.
    Out.Primaries = uint8_t(primaries == JXL_PRIMARIES_P3 ? (d65 ? 12 : 11) : primaries);
    Out.Transfer = uint8_t(transfer);
    Out.Matrix = 0;  // RGB
    Out.FullRange = true;
  } else if (primaries == JXL_PRIMARIES_CUSTOM) {
    Out.HasChromaticities = true;
    Out.WhiteX = C.white_point_xy[0];
    Out.WhiteY = C.white_point_xy[1];
    Out.RedX = C.primaries_red_xy[0];
    Out.RedY = C.primaries_red_xy[1];
    Out.GreenX = C.primaries_green_xy[0];
    Out.GreenY = C.primaries_green_xy[1];
    Out.BlueX = C.primaries_blue_xy[0];
    Out.BlueY = C.primaries_blue_xy[1];
  }
  const int32_t intent = Number(C.rendering_intent);
  // Only 0 to 3 are rendering intents; a stray value falls back to 0, perceptual.
  Out.RenderingIntent = intent >= 0 && intent <= 3 ? intent : 0;
}

// Collects the content of the Exif and XMP boxes as they go by.
class TBoxReader {
 public:
  explicit TBoxReader(JxlDecoder* Dec) : FDec(Dec) {}

  // Begins a box: closes the one before, then hands libjxl a 4096-byte buffer if the box is Exif
  // or XMP. For other boxes no buffer is set, and libjxl passes over their content.
  void Start() {
    Finish();
    JxlBoxType type;
    // JXL_TRUE asks for the type inside a compressed box, so an Exif box wrapped in brob is
    // recognised as Exif. This goes with the decompression that JxlDecode switches on.
    if (JXL(JxlDecoderGetBoxType)(FDec, type, JXL_TRUE) != JXL_DEC_SUCCESS) return;
    if (std::memcmp(type, "Exif", 4) == 0)
      FTarget = &FExif;
    else if (std::memcmp(type, "xml ", 4) == 0)
      FTarget = &FXmp;
    else
      return;
    FBuffer.resize(4096);
    FUsed = 0;
    JXL(JxlDecoderSetBoxBuffer)(FDec, FBuffer.data(), FBuffer.size());
  }
  // Called when the buffer is full. It doubles the buffer and lets libjxl go on behind the bytes
  // already written; starting at 4096, the size reaches 64 MiB after 14 doublings, and a box that
  // needs more is dropped.
  void MoreOutput() {
    if (!FTarget) return;
    // The buffer has to be taken back before the resize below, which may move the memory libjxl is
    // writing to. The call returns how many bytes were left unused.
    const size_t left = JXL(JxlDecoderReleaseBoxBuffer)(FDec);
    FUsed = FBuffer.size() - left;
    if (FBuffer.size() * 2 > MaxBoxBytes) {  // too large to keep: dropped
      FTarget = nullptr;
      return;
    }
    FBuffer.resize(FBuffer.size() * 2);
    JXL(JxlDecoderSetBoxBuffer)(FDec, FBuffer.data() + FUsed, FBuffer.size() - FUsed);
  }
  // Ends the current box and keeps its bytes; without a box in progress it does nothing, so it can
  // be called repeatedly. Of several boxes of one kind the first with content is kept, because a
  // target that is already filled isn't overwritten.
  void Finish() {
    if (!FTarget) return;
    const size_t left = JXL(JxlDecoderReleaseBoxBuffer)(FDec);
    if (FTarget->empty()) FTarget->assign(reinterpret_cast<const char*>(FBuffer.data()), FBuffer.size() - left);
    FTarget = nullptr;
  }
  // Closes a box that is still open and hands over the results. Call it after decoding has ended.
  void Deliver(TPictureMetadata& M) {
    Finish();
    // The Exif box starts with the offset of the TIFF header in it.
    if (FExif.size() >= 4) {
      // The offset is big-endian and counts from the byte after itself. With the bytes 0, 0, 0, 6
      // the TIFF data start at byte 10. An offset past the end leaves Exif unset.
      const uint32_t offset = uint32_t(uint8_t(FExif[0])) << 24 | uint32_t(uint8_t(FExif[1])) << 16 |
                              uint32_t(uint8_t(FExif[2])) << 8 | uint8_t(FExif[3]);
      if (offset <= FExif.size() - 4) M.Exif = FExif.substr(4 + offset);
    }
    M.Xmp = FXmp;
  }

 private:
  JxlDecoder* FDec;
  std::vector<uint8_t> FBuffer;
  size_t FUsed = 0;
  std::string* FTarget = nullptr;
  std::string FExif, FXmp;
};

// Converts a frame's duration to milliseconds: 3 ticks at 30/1 ticks a second give 100. A zero
// rate gives 0 instead of a division by zero.
int32_t TicksToMs(uint32_t Ticks, const JxlAnimationHeader& A) {
  if (A.tps_numerator == 0) return 0;
  const double ms = double(Ticks) * 1000.0 * double(A.tps_denominator) / double(A.tps_numerator);
  return int32_t(std::clamp(std::llround(ms), 0LL, (long long)INT32_MAX));
}

float DistanceForQuality(int32_t Quality) {
  // The scale cjxl maps its --quality onto.
  if (Quality >= 100) return 0.0f;
  // Quality 90 gives distance 1.0 and quality 30 gives 6.4. The curve below also yields 6.4 at 30,
  // so the two pieces join without a step, and it climbs to its cap of 25 at quality 0.
  if (Quality >= 30) return 0.1f + float(100 - Quality) * 0.09f;
  const float q = float(Quality);
  return std::min(25.0f, 53.0f / 3000.0f * q * q - 23.0f / 20.0f * q + 25.0f);
}

// What a set of frames needs to be stored without loss of depth or alpha.
struct TTarget {
  bool Float = false, Deep = false, Colour = false, Alpha = false;
  TImageFormat Format() const {
    if (Float) return Alpha ? ifA32B32G32R32F : ifB32G32R32F;
    if (Deep) return Colour ? (Alpha ? ifA16B16G16R16 : ifB16G16R16) : (Alpha ? ifA16Gray16 : ifGray16);
    return Colour ? (Alpha ? ifA8R8G8B8 : ifR8G8B8) : (Alpha ? ifA8Gray8 : ifGray8);
  }
  uint32_t Channels() const { return (Colour || Float ? 3u : 1u) + (Alpha ? 1u : 0u); }
};

// Stops at the first pixel that isn't opaque; an opaque picture is read to its end.
bool AnyTranslucent(const TImageData& Image) {
  for (int32_t y = 0; y < Image.Height; ++y)
    for (int32_t x = 0; x < Image.Width; ++x)
      if (GetImagePixel32(Image, x, y).A != 255) return true;
  return false;
}

// Declares the colour space of the pixels. An ICC profile takes precedence; if there is none or
// libjxl refuses it, an enumerated description is built from M.Colour. The basic info must already
// be set on the encoder.
void SetColour(JxlEncoder* Enc, const TPictureMetadata& M, const TTarget& T) {
  if (!M.Icc.empty()) {
    if (JXL(JxlEncoderSetICCProfile)(Enc, reinterpret_cast<const uint8_t*>(M.Icc.data()), M.Icc.size()) ==
        JXL_ENC_SUCCESS)
      return;
  }
  // Filled completely by one of the two calls below; the code after them only overrides single
  // fields, so a CICP code without a case of its own keeps the default.
  JxlColorEncoding c;
  const JXL_BOOL gray = T.Colour || T.Float ? JXL_FALSE : JXL_TRUE;
  // Float pictures without a description are linear light (PFM, HDR, EXR).
  if (T.Float && !M.Colour.Any())
    JXL(JxlColorEncodingSetToLinearSRGB)(&c, gray);
  else
    JXL(JxlColorEncodingSetToSRGB)(&c, gray);
  const TColourDescription& d = M.Colour;
  if (d.HasCicp) {
    switch (d.Primaries) {
      case 1: break;
      case 9: c.primaries = JXL_PRIMARIES_2100; break;
      case 11: c.primaries = JXL_PRIMARIES_P3; c.white_point = JXL_WHITE_POINT_DCI; break;
      case 12: c.primaries = JXL_PRIMARIES_P3; break;
      default: break;
    }
    switch (d.Transfer) {
      // These four codes stand for the same curve in H.273, and JPEG XL has one value for it.
      case 1: case 6: case 14: case 15: c.transfer_function = JXL_TRANSFER_FUNCTION_709; break;
      case 8: c.transfer_function = JXL_TRANSFER_FUNCTION_LINEAR; break;
      case 16: c.transfer_function = JXL_TRANSFER_FUNCTION_PQ; break;
      case 17: c.transfer_function = JXL_TRANSFER_FUNCTION_DCI; break;
      case 18: c.transfer_function = JXL_TRANSFER_FUNCTION_HLG; break;
      default: break;
    }
  } else if (d.HasGamma && d.Gamma > 0 && d.Gamma <= 1) {
    // libjxl takes the encoding exponent, at most 1: about 0.4545 for a picture meant for a gamma
    // of 2.2.
    c.transfer_function = JXL_TRANSFER_FUNCTION_GAMMA;
    c.gamma = d.Gamma;
  }
  if (gray) c.color_space = JXL_COLOR_SPACE_GRAY;
  if (JXL(JxlEncoderSetColorEncoding)(Enc, &c) != JXL_ENC_SUCCESS) Fail("Error encoding JPEG XL: colour description");
}

// Boxes have to be announced with JxlEncoderUseBoxes before the first one is added, and closed
// once the last is in. With neither Exif nor XMP the encoder isn't asked for boxes at all.
void AddMetadataBoxes(JxlEncoder* Enc, const TPictureMetadata& M) {
  if (M.Exif.empty() && M.Xmp.empty()) return;
  if (JXL(JxlEncoderUseBoxes)(Enc) != JXL_ENC_SUCCESS) Fail("Error encoding JPEG XL: metadata");
  if (!M.Exif.empty()) {
    // Four zero bytes are the offset that TBoxReader::Deliver strips again on loading.
    std::vector<uint8_t> box(4, 0);  // the TIFF header follows at once
    box.insert(box.end(), M.Exif.begin(), M.Exif.end());
    if (JXL(JxlEncoderAddBox)(Enc, "Exif", box.data(), box.size(), JXL_FALSE) != JXL_ENC_SUCCESS)
      Fail("Error encoding JPEG XL: Exif");
  }
  if (!M.Xmp.empty() &&
      JXL(JxlEncoderAddBox)(Enc, "xml ", reinterpret_cast<const uint8_t*>(M.Xmp.data()), M.Xmp.size(), JXL_FALSE) !=
          JXL_ENC_SUCCESS)
    Fail("Error encoding JPEG XL: XMP");
  JXL(JxlEncoderCloseBoxes)(Enc);
}

// Collects the finished file. Input must be closed beforehand, so that libjxl knows which frame is
// the last and can complete the stream.
std::vector<uint8_t> Drain(JxlEncoder* Enc) {
  std::vector<uint8_t> out(65536);
  uint8_t* next = out.data();
  size_t avail = out.size();
  for (;;) {
    const JxlEncoderStatus s = JXL(JxlEncoderProcessOutput)(Enc, &next, &avail);
    if (s == JXL_ENC_SUCCESS) break;
    if (s != JXL_ENC_NEED_MORE_OUTPUT) Fail("Error encoding JPEG XL");
    // The resize may move the buffer, so the write position is kept as a count and the pointer
    // rebuilt from it. A full 65536-byte buffer becomes 131072 bytes with 65536 free.
    const size_t used = size_t(next - out.data());
    out.resize(out.size() * 2);
    next = out.data() + used;
    avail = out.size() - used;
  }
  out.resize(size_t(next - out.data()));
  return out;
}

}  // namespace

// Accepts both forms of a file: the bare codestream, which starts with FF 0A, and the container
// with its 12-byte signature box. The size tests come first, so short or empty input is never read
// past its end.
bool IsJxlSignature(const uint8_t* Data, size_t Size) {
  static const uint8_t Box[12] = {0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  if (Size >= 2 && Data[0] == 0xFF && Data[1] == 0x0A) return true;
  return Size >= 12 && std::memcmp(Data, Box, 12) == 0;
}

// Reads to the end without asking for the size first. An empty file gives an empty vector, which
// the decoder then refuses for its missing signature.
std::vector<uint8_t> ReadFileBytes(const std::string& FileName) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(FileName.c_str(), "rb"), std::fclose);
  if (!f) throw EImagingError(FormatStr("Cannot open \"%s\"", FileName.c_str()));
  std::vector<uint8_t> data;
  uint8_t chunk[65536];
  for (size_t n; (n = std::fread(chunk, 1, sizeof(chunk), f.get())) > 0;) data.insert(data.end(), chunk, chunk + n);
  // fread returns 0 at the end of the file as well as after an error; only ferror tells them
  // apart, so that a partial read isn't returned as a whole file.
  if (std::ferror(f.get())) throw EImagingError(FormatStr("Cannot read \"%s\"", FileName.c_str()));
  return data;
}

void JxlLoadFromFile(const std::string& FileName, TJxlPicture& Picture) {
  const std::vector<uint8_t> data = ReadFileBytes(FileName);
  JxlDecode(data.data(), data.size(), Picture);
}

// Decodes the frames the budget allows and fills Picture at the end, so a failure while decoding
// leaves its previous images in place.
void JxlDecode(const uint8_t* Data, size_t Size, TJxlPicture& Picture) {
  // Declared before the decoder so that it is destroyed after it.
  TRunner runner;
  TDecoder owner = NewDecoder(Data, Size,
                              JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FRAME | JXL_DEC_FULL_IMAGE |
                                  JXL_DEC_BOX,
                              runner);
  JxlDecoder* dec = owner.get();
  JXL(JxlDecoderSetDecompressBoxes)(dec, JXL_TRUE);
  // The engine keeps alpha straight; premultiplied files are undone here.
  JXL(JxlDecoderSetUnpremultiplyAlpha)(dec, JXL_TRUE);
  TBoxReader boxes(dec);
  JxlBasicInfo info{};
  TLayout layout;
  TDynImageDataArray images;
  // Frees the collected frames if an exception leaves the function. It doesn't cover the frame
  // being decoded, which is why error paths free current themselves.
  struct TFree {
    TDynImageDataArray& Images;
    ~TFree() { FreeImagesInArray(Images); }
  } freeOnError{images};
  std::vector<int32_t> delays;
  TPictureMetadata metadata;
  int64_t frameBytes = 0, budgetLeft = GetLoadFrameBudget();
  int64_t framesSeen = 0;
  bool skipping = false;
  TImageData current{};
  for (;;) {
    const JxlDecoderStatus s = JXL(JxlDecoderProcessInput)(dec);
    // Any event that isn't about boxes means the box before it has ended, so its buffer is taken
    // back.
    if (s != JXL_DEC_BOX_NEED_MORE_OUTPUT && s != JXL_DEC_BOX) boxes.Finish();
    switch (s) {
      case JXL_DEC_ERROR:
        FreeImage(current);
        Fail("The JPEG XL data are damaged");
      case JXL_DEC_NEED_MORE_INPUT:
        FreeImage(current);
        Fail("The JPEG XL file ends early");
      case JXL_DEC_BASIC_INFO: {
        if (JXL(JxlDecoderGetBasicInfo)(dec, &info) != JXL_DEC_SUCCESS) Fail("Invalid JPEG XL header");
        if (info.xsize == 0 || info.ysize == 0 || info.xsize > uint32_t(INT32_MAX) || info.ysize > uint32_t(INT32_MAX))
          Fail("Invalid JPEG XL header");
        // Size checks run on the header alone, before memory for the pixels is allocated.
        CheckLoadPixels(info.xsize, info.ysize);
        CheckPlausibleSize(info.xsize, info.ysize, int64_t(info.xsize) * info.ysize, int64_t(Size), MaxPixelsPerByte);
        layout = LayoutFor(info);
        const TFormatDescriptor* d = FindDescriptor(layout.Format);
        frameBytes = int64_t(info.xsize) * info.ysize * d->BytesPerPixel;
        break;
      }
      case JXL_DEC_COLOR_ENCODING: {
        JxlColorEncoding c{};
        // The enumerated description is preferred; a profile that can't be expressed that way is
        // fetched as ICC instead. The size limit keeps a small file from asking for a huge
        // allocation, and a profile above it is left out.
        if (JXL(JxlDecoderGetColorAsEncodedProfile)(dec, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &c) ==
            JXL_DEC_SUCCESS) {
          DescribeColour(c, metadata.Colour);
        } else {
          size_t n = 0;
          if (JXL(JxlDecoderGetICCProfileSize)(dec, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &n) == JXL_DEC_SUCCESS &&
              n > 0 && n <= Size + 65536) {
            std::string icc(n, '\0');
            if (JXL(JxlDecoderGetColorAsICCProfile)(dec, nullptr, JXL_COLOR_PROFILE_TARGET_DATA,
                                                    reinterpret_cast<uint8_t*>(icc.data()), n) == JXL_DEC_SUCCESS)
              metadata.Icc = std::move(icc);
          }
        }
        break;
      }
      case JXL_DEC_FRAME:
        ++framesSeen;
        // The first frame is decoded even if it exceeds the budget, so a large still picture
        // loads. Once one frame is skipped the rest are too, and the result is an unbroken start
        // of the animation. With room for 3 frames out of 10, frames 4 to 10 are only counted.
        if (!skipping && frameBytes > budgetLeft && !images.empty()) skipping = true;
        if (skipping) {
          JXL(JxlDecoderSkipCurrentFrame)(dec);
          break;
        }
        if (info.have_animation) {
          JxlFrameHeader h;
          if (JXL(JxlDecoderGetFrameHeader)(dec, &h) != JXL_DEC_SUCCESS) Fail("The JPEG XL data are damaged");
          delays.push_back(TicksToMs(h.duration, info.animation));
        }
        break;
      case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
        if (info.xsize == 0) Fail("Invalid JPEG XL header");
        FreeImage(current);
        if (!NewImage(int32_t(info.xsize), int32_t(info.ysize), layout.Format, current))
          Fail("Out of memory decoding JPEG XL");
        size_t need = 0;
        // The size libjxl wants must equal that of the engine's image. A difference would mean
        // that the two disagree on the layout, and the pixels would land in the wrong places.
        if (JXL(JxlDecoderImageOutBufferSize)(dec, &layout.Pixel, &need) != JXL_DEC_SUCCESS ||
            need != size_t(current.Size) ||
            JXL(JxlDecoderSetImageOutBuffer)(dec, &layout.Pixel, current.Bits, need) != JXL_DEC_SUCCESS) {
          FreeImage(current);
          Fail("Error decoding JPEG XL");
        }
        break;
      }
      case JXL_DEC_FULL_IMAGE:
        if (skipping || !current.Bits) break;
        if (layout.SwapRB) SwapRedBlue(current, int32_t(layout.Pixel.num_channels));
        // The array takes over the pixel buffer, so current is reset; otherwise the next FreeImage
        // would release a buffer the array still holds.
        images.push_back(current);
        current = TImageData{};
        budgetLeft -= frameBytes;
        break;
      case JXL_DEC_BOX:
        boxes.Start();
        break;
      case JXL_DEC_BOX_NEED_MORE_OUTPUT:
        boxes.MoreOutput();
        break;
      case JXL_DEC_SUCCESS:
        goto done;
      default:
        break;
    }
  }
done:
  // Nothing is left to free after a completed frame; this releases an image that was started but
  // never finished.
  FreeImage(current);
  if (images.empty()) Fail("The JPEG XL file holds no picture");
  boxes.Deliver(metadata);
  if (int64_t(images.size()) < framesSeen) Picture.Warning = FrameBudgetMessage(int64_t(images.size()), framesSeen);
  // Timing is passed on only if more than one frame was kept, with one delay for each image.
  if (info.have_animation && images.size() > 1) {
    Picture.DelaysMs = std::move(delays);
    Picture.DelaysMs.resize(images.size());
    Picture.Loops = int32_t(std::min<uint32_t>(info.animation.num_loops, INT32_MAX));
  }
  FreeImagesInArray(Picture.Images);
  Picture.Images = std::move(images);
  // Ownership has moved to Picture; with the array empty, freeOnError has nothing to release.
  images.clear();
  Picture.Metadata = std::move(metadata);
}

// Restores the JPEG file that a JPEG XL was made from. Returns false, with Jpeg unchanged, if the
// file carries only pixels; damaged or truncated data throw.
bool JxlReconstructJpeg(const uint8_t* Data, size_t Size, std::vector<uint8_t>& Jpeg) {
  TRunner runner;
  TDecoder owner = NewDecoder(Data, Size, JXL_DEC_JPEG_RECONSTRUCTION | JXL_DEC_FULL_IMAGE, runner);
  JxlDecoder* dec = owner.get();
  // A reconstructed JPEG is about as large as its JPEG XL, never vastly more.
  const size_t limit = std::max<size_t>(Size * 16, size_t(16) << 20);
  std::vector<uint8_t> out;
  size_t used = 0;
  bool started = false;
  for (;;) {
    const JxlDecoderStatus s = JXL(JxlDecoderProcessInput)(dec);
    if (s == JXL_DEC_JPEG_RECONSTRUCTION) {
      out.resize(Size + 65536);
      started = true;
      JXL(JxlDecoderSetJPEGBuffer)(dec, out.data(), out.size());
    } else if (s == JXL_DEC_JPEG_NEED_MORE_OUTPUT) {
      used = out.size() - JXL(JxlDecoderReleaseJPEGBuffer)(dec);
      if (out.size() * 2 > limit) Fail("The JPEG XL data are damaged");
      out.resize(out.size() * 2);
      JXL(JxlDecoderSetJPEGBuffer)(dec, out.data() + used, out.size() - used);
    } else if (s == JXL_DEC_FULL_IMAGE) {
      if (!started) return false;
      used = out.size() - JXL(JxlDecoderReleaseJPEGBuffer)(dec);
      out.resize(used);
      Jpeg = std::move(out);
      return true;
    } else if (s == JXL_DEC_NEED_IMAGE_OUT_BUFFER || s == JXL_DEC_SUCCESS) {
      // A request for a pixel buffer shows that there is no JPEG to rebuild, so the answer comes
      // without decoding the picture.
      return false;  // pixels only
    } else if (s == JXL_DEC_NEED_MORE_INPUT) {
      Fail("The JPEG XL file ends early");
    } else if (s == JXL_DEC_ERROR) {
      Fail("The JPEG XL data are damaged");
    }
  }
}

// Stores the frames in one common format, as a JPEG XL has a single depth and channel set. Quality
// of 100 or more means lossless; more than one frame makes an animation.
std::vector<uint8_t> JxlEncode(const std::vector<const TImageData*>& Frames, const std::vector<int32_t>& DelaysMs,
                               const TPictureMetadata& Metadata, const TJxlWriteOptions& Options) {
  if (Frames.empty() || !Frames[0]) Fail("There is no image to save.");
  const int32_t width = Frames[0]->Width, height = Frames[0]->Height;
  TTarget target;
  for (const TImageData* f : Frames) {
    if (f->Width != width || f->Height != height)
      Fail("The frames of a JPEG XL animation share one size; save the subimages one by one");
    const TFormatDescriptor* d = FindDescriptor(f->Format);
    if (!d) Fail("The image cannot be converted for JPEG XL");
    const bool indexedOrPacked = d->IsIndexed || d->UsePackedLayout || d->IsSpecial;
    target.Float |= d->IsFloatingPoint;
    // Bytes per channel tell the depth: 8 bytes for 4 channels is 2, hence deep, and 4 bytes for 4
    // channels is 1. Indexed, packed and special formats are excluded because the division says
    // nothing about their depth.
    target.Deep |= !indexedOrPacked && d->ChannelCount > 0 && d->BytesPerPixel / d->ChannelCount >= 2;
    target.Colour |= !d->HasGrayChannel;
    // Alpha is stored only if some pixel uses it. Palettes can carry alpha too, so indexed frames
    // are scanned as well; the scan is skipped once one frame has needed alpha.
    if (!target.Alpha && (d->HasAlphaChannel || d->IsIndexed)) target.Alpha = AnyTranslucent(*f);
  }
  const TImageFormat format = target.Format();
  const TFormatDescriptor* out = FindDescriptor(format);

  TRunner runner;
  TEncoder owner(JXL(JxlEncoderCreate)(nullptr));
  JxlEncoder* enc = owner.get();
  if (!enc) Fail("Out of memory encoding JPEG XL");
  if (runner.Runner) JXL(JxlEncoderSetParallelRunner)(enc, runner.Run, runner.Runner);
  const bool lossless = Options.Quality >= 100;
  const bool animated = Frames.size() > 1;
  JxlBasicInfo info;
  JXL(JxlEncoderInitBasicInfo)(&info);
  info.xsize = uint32_t(width);
  info.ysize = uint32_t(height);
  info.bits_per_sample = target.Float ? 32 : target.Deep ? 16 : 8;
  info.exponent_bits_per_sample = target.Float ? 8 : 0;
  info.num_color_channels = target.Colour || target.Float ? 3 : 1;
  info.num_extra_channels = target.Alpha ? 1 : 0;
  info.alpha_bits = target.Alpha ? info.bits_per_sample : 0;
  info.alpha_exponent_bits = target.Alpha ? info.exponent_bits_per_sample : 0;
  // Lossless storage needs the original colour space; otherwise libjxl converts to its own XYB,
  // which rounds.
  info.uses_original_profile = lossless ? JXL_TRUE : JXL_FALSE;
  if (animated) {
    info.have_animation = JXL_TRUE;
    info.animation.tps_numerator = 1000;  // ticks are milliseconds
    info.animation.tps_denominator = 1;
    // Zero means endless repetition in libjxl, and negative values are taken as zero.
    info.animation.num_loops = uint32_t(std::max(Options.Loops, 0));
  }
  if (JXL(JxlEncoderSetBasicInfo)(enc, &info) != JXL_ENC_SUCCESS) Fail("Error encoding JPEG XL: picture size");
  SetColour(enc, Metadata, target);
  AddMetadataBoxes(enc, Metadata);

  JxlEncoderFrameSettings* settings = JXL(JxlEncoderFrameSettingsCreate)(enc, nullptr);
  if (!settings) Fail("Out of memory encoding JPEG XL");
  JXL(JxlEncoderFrameSettingsSetOption)(settings, JXL_ENC_FRAME_SETTING_EFFORT, std::clamp(Options.Effort, 1, 9));
  if (lossless)
    JXL(JxlEncoderSetFrameLossless)(settings, JXL_TRUE);
  else
    JXL(JxlEncoderSetFrameDistance)(settings, DistanceForQuality(std::max(Options.Quality, 1)));

  JxlPixelFormat pixel{target.Channels(), target.Float ? JXL_TYPE_FLOAT : target.Deep ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8,
                       JXL_NATIVE_ENDIAN, 0};
  for (size_t i = 0; i < Frames.size(); ++i) {
    // The conversion changes the image in place, so it works on a copy and the caller's frames
    // stay as they are.
    TImageData work{};
    if (!CloneImage(*Frames[i], work) || !ConvertToFormat(work, format)) {
      FreeImage(work);
      Fail("The image cannot be converted for JPEG XL");
    }
    if (!target.Float && !target.Deep && target.Colour) SwapRedBlue(work, out->BytesPerPixel);
    if (animated) {
      JxlFrameHeader h;
      JXL(JxlEncoderInitFrameHeader)(&h);
      // A frame without an entry in DelaysMs is shown for 100 ms, and a negative delay becomes 0.
      h.duration = uint32_t(std::max(i < DelaysMs.size() ? DelaysMs[i] : 100, 0));
      JXL(JxlEncoderSetFrameHeader)(settings, &h);
    }
    // libjxl copies the pixels, so the working image can go at once. The status is checked only
    // after the release, so a failure doesn't leak it.
    const JxlEncoderStatus s = JXL(JxlEncoderAddImageFrame)(settings, &pixel, work.Bits, size_t(work.Size));
    FreeImage(work);
    if (s != JXL_ENC_SUCCESS) Fail("Error encoding JPEG XL");
  }
  JXL(JxlEncoderCloseInput)(enc);
  return Drain(enc);
}

// Repacks the JPEG's own coefficients instead of decoded pixels. No basic info or colour is set
// here, because libjxl takes both from the JPEG.
std::vector<uint8_t> JxlRecompressJpeg(const uint8_t* Jpeg, size_t Size, int32_t Effort) {
  TRunner runner;
  TEncoder owner(JXL(JxlEncoderCreate)(nullptr));
  JxlEncoder* enc = owner.get();
  if (!enc) Fail("Out of memory encoding JPEG XL");
  if (runner.Runner) JXL(JxlEncoderSetParallelRunner)(enc, runner.Run, runner.Runner);
  // Keeps the data needed to rebuild the JPEG file byte for byte, which JxlReconstructJpeg depends
  // on. It must be set before the frame is added.
  if (JXL(JxlEncoderStoreJPEGMetadata)(enc, JXL_TRUE) != JXL_ENC_SUCCESS) Fail("Error encoding JPEG XL");
  JxlEncoderFrameSettings* settings = JXL(JxlEncoderFrameSettingsCreate)(enc, nullptr);
  if (!settings) Fail("Out of memory encoding JPEG XL");
  JXL(JxlEncoderFrameSettingsSetOption)(settings, JXL_ENC_FRAME_SETTING_EFFORT, std::clamp(Effort, 1, 9));
  if (JXL(JxlEncoderAddJPEGFrame)(settings, Jpeg, Size) != JXL_ENC_SUCCESS)
    Fail("This JPEG file cannot be stored losslessly as JPEG XL");
  JXL(JxlEncoderCloseInput)(enc);
  return Drain(enc);
}
