/*
 * Reads and writes WebP pictures, still and animated, through libwebp, libwebpdemux and libwebpmux
 * bound at run time. Before work that needs the libraries, the code obtains a binding, looks up
 * functions by name and raises ERasterError when a required one is absent. Still pictures from a
 * file or a registry stream meet in DecodeInto, which decodes straight into the bitmap's memory.
 * Writers of bitmaps hand the encoder top-down rows from TopDownPixels, while WebPSaveRows takes
 * its caller's rows. The bindings are shared by the calls and keep their state, including a failed
 * load, until they are reset.
 */
#include "raster2/webp_format.h"

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include "engine/memory.h"
#include "engine/streams.h"
#include "platform/dynamic_library.h"

namespace {

// Looked up in this order; a name the library lacks leaves its entry empty.
const char* const StartupNames[] = {
    "WebPGetDecoderVersion", "WebPGetInfo", "WebPDecodeRGB", "WebPDecodeRGBA", "WebPDecodeBGR", "WebPDecodeBGRA",
    "WebPDecodeYUV", "WebPFree", "WebPDecodeRGBInto", "WebPDecodeRGBAInto", "WebPDecodeBGRInto",
    "WebPDecodeBGRAInto", "WebPDecodeYUVInto", "WebPINew", "WebPINewRGB", "WebPINewYUV", "WebPIDelete",
    "WebPIAppend", "WebPIUpdate", "WebPIDecGetRGB", "WebPIDecGetYUV", "WebPGetEncoderVersion", "WebPEncodeRGB",
    "WebPEncodeBGR", "WebPEncodeRGBA", "WebPEncodeBGRA", "WebPPictureAlloc", "WebPPictureFree", "WebPPictureCopy",
    "WebPPictureCrop", "WebPPictureImportRGB", "WebPPictureImportRGBA", "WebPPictureImportBGR",
    "WebPPictureImportBGRA", "WebPEncode", "WebPConfigInitInternal", "WebPPictureInitInternal"};
// Absent from StartupNames, so only the on-demand binding can resolve them; OnDemandNameList
// splices them in.
const char* const LosslessNames[] = {"WebPEncodeLosslessRGB", "WebPEncodeLosslessBGR", "WebPEncodeLosslessRGBA",
                                     "WebPEncodeLosslessBGRA"};
// The Internal names are the exported symbols; the shorter public names are inline wrappers in the
// headers that add the ABI version.
const char* const DemuxNames[] = {"WebPAnimDecoderOptionsInitInternal", "WebPAnimDecoderNewInternal",
                                  "WebPAnimDecoderGetInfo", "WebPAnimDecoderHasMoreFrames",
                                  "WebPAnimDecoderGetNext", "WebPAnimDecoderDelete",
                                  "WebPDemuxInternal",    "WebPDemuxGetI",
                                  "WebPDemuxDelete"};

const char* const MuxNames[] = {"WebPAnimEncoderOptionsInitInternal", "WebPAnimEncoderNewInternal",
                                "WebPAnimEncoderAdd", "WebPAnimEncoderAssemble", "WebPAnimEncoderDelete"};

// One library and the addresses found in it. It starts untried and becomes loaded or failed at the
// first Ensure; only Reset leads back.
class TBinding {
 public:
  // The name pointers are kept, not the text, so they must outlive the binding; the callers pass
  // string literals.
  TBinding(std::vector<const char*> Names, const char* SoName) : FNames(std::move(Names)), FSoName(SoName) {}

  // Binds on the first call only; later calls share the library.
  bool Ensure() {
    if (FLibrary.Loaded()) {
      ++FRefCount;
      return true;
    }
    // A failed load is remembered, so a missing library is searched for once and not at each
    // picture.
    if (FTried) return false;
    FTried = true;
    if (!FLibrary.Load(FSoName)) return false;
    FRefCount = 1;
    FEntries.clear();
    // True from Ensure means that the library loaded, not that each name was found; callers test
    // what Fn returns.
    for (const char* name : FNames) FEntries.emplace_back(name, FLibrary.Symbol(name));
    return true;
  }
  // The addresses go before the library that holds them. Pointers obtained from Fn earlier must
  // not be called afterwards. Clearing FTried lets the next Ensure load again.
  void Reset() {
    FEntries.clear();
    FLibrary.Unload();
    FTried = false;
    FRefCount = 0;
  }
  bool Loaded() const { return FLibrary.Loaded(); }

  // Null for a name outside the list as well as for a binding that never loaded, since its table
  // is empty; callers may therefore ask after a failed Ensure. F comes from decltype of the
  // header's declaration, so Name must spell that same function: the cast checks nothing.
  template <class F>
  F* Fn(const char* Name) const {
    for (const auto& e : FEntries)
      if (std::strcmp(e.first, Name) == 0) return reinterpret_cast<F*>(e.second);
    return nullptr;
  }

 private:
  std::vector<const char*> FNames;
  const char* FSoName;
  TDynamicLibrary FLibrary;
  // Name and address pairs in the order of FNames, filled by Ensure and emptied by Reset.
  std::vector<std::pair<const char*, void*>> FEntries;
  int32_t FRefCount = 0;
  bool FTried = false;
};

// The startup list with the four lossless encoders placed right after WebPEncodeBGRA: 37 names
// become 41.
std::vector<const char*> OnDemandNameList() {
  std::vector<const char*> names;
  for (const char* n : StartupNames) {
    names.push_back(n);
    if (std::strcmp(n, "WebPEncodeBGRA") == 0) names.insert(names.end(), std::begin(LosslessNames), std::end(LosslessNames));
  }
  return names;
}

// Built at the first call, which loads nothing yet; the library is opened by Ensure.
TBinding& StartupBinding() {
  static TBinding b(std::vector<const char*>(std::begin(StartupNames), std::end(StartupNames)), LibWebPName);
  return b;
}
// Names the same library file as StartupBinding but has its own table and its own memory of a
// failed load, so each is bound and reset by itself.
TBinding& OnDemandBinding() {
  static TBinding b(OnDemandNameList(), LibWebPName);
  return b;
}
TBinding& MuxBinding() {
  static TBinding b(std::vector<const char*>(std::begin(MuxNames), std::end(MuxNames)), LibWebPMuxName);
  return b;
}
TBinding& DemuxBinding() {
  static TBinding b(std::vector<const char*>(std::begin(DemuxNames), std::end(DemuxNames)), LibWebPDemuxName);
  return b;
}

// The configurable decoder, bound beside the others: where it is there, still
// pictures decode with the filtering on a second thread.
TBinding& ConfigDecodeBinding() {
  static TBinding b({"WebPInitDecoderConfigInternal", "WebPDecode"}, LibWebPName);
  return b;
}

// Everything W1 and W2 call, or "LibWebP is not available".
TBinding& RequireStartup() {
  TBinding& b = StartupBinding();
  // A loaded library may still lack a function, so the ones decoding and freeing rely on are
  // tested here. Encoder functions are not: each saver checks its own.
  if (!b.Ensure() || !b.Fn<decltype(WebPGetInfo)>("WebPGetInfo") ||
      !b.Fn<decltype(WebPDecodeBGRAInto)>("WebPDecodeBGRAInto") || !b.Fn<decltype(WebPFree)>("WebPFree"))
    throw ERasterError("LibWebP is not available");
  return b;
}

// The registry's counterpart of RequireStartup: the same three functions are required, but the
// error names the library file.
TBinding& RequireOnDemand() {
  TBinding& b = OnDemandBinding();
  if (!b.Ensure() || !b.Fn<decltype(WebPGetInfo)>("WebPGetInfo") ||
      !b.Fn<decltype(WebPDecodeBGRAInto)>("WebPDecodeBGRAInto") || !b.Fn<decltype(WebPFree)>("WebPFree"))
    throw ERasterError(std::string("Cannot find libwebp library (") + LibWebPName + ")");
  return b;
}

std::vector<uint8_t> ReadWholeFile(const std::string& FileName) {
  TFileStream file(FileName, fmOpenRead);
  // The RIFF size leaves out the first 8 bytes of the file, hence the 8 added to the limit. An
  // empty file passes here with an empty vector and is turned down by the header check in
  // DecodeInto.
  const int64_t size = file.Size();
  // WebP's RIFF size field is 32 bits; nothing larger is a WebP.
  if (size < 0 || size > int64_t(UINT32_MAX) + 8) throw ERasterError("Invalid WebP header");
  std::vector<uint8_t> data(static_cast<size_t>(size));
  if (size > 0) file.ReadBuffer(data.data(), size);
  return data;
}

// Takes the size from the header, sizes the bitmap and lets libwebp write into it without a copy
// in between. The configurable decoder is preferred and the one-call decoder is the fallback.
// Bitmap is already resized when decoding fails, so a caller that catches the error cannot count
// on the former picture.
void DecodeInto(const TBinding& B, const uint8_t* Data, size_t Size, TRasterBitmap& Bitmap) {
  int width = 0, height = 0;
  if (!B.Fn<decltype(WebPGetInfo)>("WebPGetInfo")(Data, Size, &width, &height) || width <= 0 || height <= 0)
    throw ERasterError("Invalid WebP header");
  Bitmap.SetSize(width, height);
  // Rows follow each other without padding: 100 x 50 pixels give a stride of 400 and a buffer of
  // 20000 bytes.
  const int stride = width * 4;
  // The fresh pages are mapped on another core while libwebp fills them.
  TPrefault prefault(Bitmap.Data(), size_t(height) * size_t(stride));
  TBinding& c = ConfigDecodeBinding();
  // This binding is optional: when it fails, both pointers are null and the fallback below is
  // taken without an error.
  auto initConfig = c.Ensure() ? c.Fn<decltype(WebPInitDecoderConfigInternal)>("WebPInitDecoderConfigInternal") : nullptr;
  auto decode = c.Fn<decltype(WebPDecode)>("WebPDecode");
  WebPDecoderConfig config;
  // The init call fills the whole config and refuses an incompatible ABI version, so the fields
  // may be set only after it succeeded.
  if (initConfig && decode && initConfig(&config, WEBP_DECODER_ABI_VERSION)) {
    config.options.use_threads = 1;
    config.output.colorspace = MODE_BGRA;
    // With external memory libwebp neither allocates nor frees the output, so no decoder buffer
    // has to be released afterwards.
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = reinterpret_cast<uint8_t*>(Bitmap.Data());
    config.output.u.RGBA.stride = stride;
    config.output.u.RGBA.size = size_t(height) * size_t(stride);
    if (decode(Data, Size, &config) != VP8_STATUS_OK) throw ERasterError("Error decoding WebP");
  } else if (!B.Fn<decltype(WebPDecodeBGRAInto)>("WebPDecodeBGRAInto")(
          Data, Size, reinterpret_cast<uint8_t*>(Bitmap.Data()), size_t(height) * size_t(stride), stride))
    throw ERasterError("Error decoding WebP");
  // libwebp writes the top row first.
  if (Bitmap.LineOrder() == rloBottomToTop) Bitmap.VerticalFlip();
}

// The pixels top row first, width x 4 bytes per row: the bitmap's own memory
// when it is stored that way, else a flipped copy in Scratch.
const uint8_t* TopDownPixels(const TRasterBitmap& Bitmap, std::vector<TRasterPixel>& Scratch) {
  // The result points into Bitmap or into Scratch, so both must stay alive and unchanged while the
  // encoder reads it.
  if (Bitmap.LineOrder() == rloTopToBottom) return reinterpret_cast<const uint8_t*>(Bitmap.Data());
  Scratch.resize(size_t(Bitmap.NbPixels()));
  for (int32_t y = 0; y < Bitmap.Height(); ++y)
    std::copy_n(Bitmap.Scanline(y), Bitmap.Width(), Scratch.data() + size_t(y) * size_t(Bitmap.Width()));
  return reinterpret_cast<const uint8_t*>(Scratch.data());
}

// Owns the bytes a one-call encoder allocates. They must go back through the library's own
// WebPFree, and the destructor does so on exceptions too.
struct TWebPOutput {
  decltype(WebPFree)* Free;
  uint8_t* Bytes = nullptr;
  ~TWebPOutput() {
    // Bytes stays null when no encoder ran or it produced nothing.
    if (Bytes) Free(Bytes);
  }
};

// A short read gives false, so callers can treat a truncated stream as a bad header.
bool ReadExactly(TStream& Stream, void* Buffer, int64_t Count) { return Stream.Read(Buffer, Count) == Count; }

// Each byte is widened before its shift, so a high last byte cannot overflow int. The bytes 1A 02
// 00 00 give 2 x 256 + 26 = 538.
uint32_t LittleEndian32(const uint8_t* P) { return uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 | uint32_t(P[3]) << 24; }

}  // namespace

// Tells only that the library loaded; RequireStartup can still raise when one of its functions is
// missing.
bool StartupWebPAvailable() { return StartupBinding().Ensure(); }

// Unloads the libraries, so no decoder, encoder or buffer of theirs may still be in use.
void ResetWebPBindingsForTests() {
  StartupBinding().Reset();
  OnDemandBinding().Reset();
  DemuxBinding().Reset();
  MuxBinding().Reset();
  ConfigDecodeBinding().Reset();
}

bool IsAnimatedWebP(const std::string& FileName) {
  std::FILE* f = std::fopen(FileName.c_str(), "rb");
  if (!f) return false;
  char tag[3] = {};
  // The RIFF header takes 12 bytes, the VP8X chunk 18 and the ANIM chunk 14, which puts the first
  // ANMF tag at 44 when they follow each other directly. A missing or shorter file gives false.
  const bool ok = std::fseek(f, 44, SEEK_SET) == 0 && std::fread(tag, 1, 3, f) == 3;
  std::fclose(f);
  return ok && std::memcmp(tag, "ANM", 3) == 0;
}

void WebPLoadFromFile(TRasterBitmap& Bitmap, const std::string& FileName) {
  // Bound before the file is read, so a missing library is reported first.
  TBinding& b = RequireStartup();
  const std::vector<uint8_t> data = ReadWholeFile(FileName);
  DecodeInto(b, data.data(), data.size(), Bitmap);
}

void WebPSaveToFile(const TRasterBitmap& Bitmap, const std::string& FileName, float Quality) {
  TBinding& b = RequireStartup();
  auto encode = b.Fn<decltype(WebPEncodeBGRA)>("WebPEncodeBGRA");
  if (!encode) throw ERasterError("LibWebP is not available");
  std::vector<TRasterPixel> scratch;
  const uint8_t* pixels = TopDownPixels(Bitmap, scratch);
  TWebPOutput out{b.Fn<decltype(WebPFree)>("WebPFree")};
  // The encoder returns 0 on failure; an empty bitmap takes the same road to the error without
  // calling it.
  const size_t size = Bitmap.Empty() ? 0
                                     : encode(pixels, Bitmap.Width(), Bitmap.Height(), Bitmap.Width() * 4, Quality,
                                              &out.Bytes);
  if (size == 0) throw ERasterError("Error encoding WebP");
  // Created only once encoding has succeeded, so a failed encoding leaves an existing file
  // untouched.
  TFileStream file(FileName, fmCreate);
  file.WriteBuffer(out.Bytes, int64_t(size));
}

void WebPSaveRows(const uint8_t* Rows, int32_t Width, int32_t Height, int64_t Stride, int32_t BytesPerPixel,
                  const std::string& FileName, float Quality, const std::function<void()>& Imported) {
  TBinding& b = RequireStartup();
  auto configInit = b.Fn<decltype(WebPConfigInitInternal)>("WebPConfigInitInternal");
  auto pictureInit = b.Fn<decltype(WebPPictureInitInternal)>("WebPPictureInitInternal");
  // Anything but 4 selects the 3-byte import here; the check below rejects values other than 3 and
  // 4 before it is called.
  auto import = BytesPerPixel == 4 ? b.Fn<decltype(WebPPictureImportBGRA)>("WebPPictureImportBGRA")
                                   : b.Fn<decltype(WebPPictureImportBGR)>("WebPPictureImportBGR");
  auto encode = b.Fn<decltype(WebPEncode)>("WebPEncode");
  auto pictureFree = b.Fn<decltype(WebPPictureFree)>("WebPPictureFree");
  if (!configInit || !pictureInit || !import || !encode || !pictureFree)
    throw ERasterError("LibWebP is not available");
  // The import takes the stride as an int, so a larger one is refused rather than cut off.
  if ((BytesPerPixel != 3 && BytesPerPixel != 4) || Width <= 0 || Height <= 0 || Stride > INT32_MAX)
    throw ERasterError("Error encoding WebP");
  // As the library's one-call encoder sets it up, so the file is the same;
  // but the encoder writes straight to the file instead of a copy in memory.
  WebPConfig config;
  WebPPicture picture;
  if (!configInit(&config, WEBP_PRESET_DEFAULT, Quality, WEBP_ENCODER_ABI_VERSION) ||
      !pictureInit(&picture, WEBP_ENCODER_ABI_VERSION))
    throw ERasterError("Error encoding WebP");
  // Reaches the writer callback through custom_ptr. The file is created here, before the import,
  // so a later failure can leave an incomplete file behind.
  struct TSink {
    explicit TSink(const std::string& Name) : File(Name, fmCreate) {}
    TFileStream File;
    std::exception_ptr Failure;
  } sink(FileName);
  picture.width = Width;
  picture.height = Height;
  picture.custom_ptr = &sink;
  // A lambda without captures, because the library wants a plain C function pointer. Returning 0
  // makes the encoder stop.
  picture.writer = [](const uint8_t* Data, size_t Size, const WebPPicture* Picture) -> int {
    auto* out = static_cast<TSink*>(Picture->custom_ptr);
    try {
      out->File.WriteBuffer(Data, int64_t(Size));
      return 1;
    } catch (...) {
      out->Failure = std::current_exception();  // exceptions must not cross the C library
      return 0;
    }
  };
  // The import copies the pixels into the picture, so from here on Rows is no longer needed and
  // Imported may let its owner release it.
  bool ok = import(&picture, Rows, int(Stride));
  if (ok && Imported) {
    try {
      Imported();
    } catch (...) {
      // WebPPicture has no destructor, so its copy of the pixels is freed by hand before the
      // exception goes on.
      pictureFree(&picture);
      throw;
    }
  }
  ok = ok && encode(&config, &picture);
  pictureFree(&picture);
  // Comes before the general error so that the caller sees the real reason, such as a failed
  // write. The picture is already freed on both roads.
  if (sink.Failure) std::rethrow_exception(sink.Failure);
  if (!ok) throw ERasterError("Error encoding WebP");
}

void WebPLoadAnimation(const std::string& FileName, std::vector<TRasterBitmap>& Frames,
                       std::vector<int32_t>& DelaysMs, int32_t* LoopCount) {
  // Only the check matters here: a missing library is reported before the file is read.
  RequireStartup();
  const std::vector<uint8_t> data = ReadWholeFile(FileName);
  WebPLoadAnimation(data.data(), data.size(), Frames, DelaysMs, LoopCount);
}

// Checks the size through the demuxer, then has the animation decoder compose each frame and
// copies it. Frames, DelaysMs and LoopCount are assigned at the very end, so an error leaves the
// caller's values as they were.
void WebPLoadAnimation(const uint8_t* Data, size_t Size, std::vector<TRasterBitmap>& Frames,
                       std::vector<int32_t>& DelaysMs, int32_t* LoopCount) {
  RequireStartup();
  TBinding& d = DemuxBinding();
  auto init = d.Ensure() ? d.Fn<decltype(WebPAnimDecoderOptionsInitInternal)>("WebPAnimDecoderOptionsInitInternal")
                         : nullptr;
  auto create = d.Fn<decltype(WebPAnimDecoderNewInternal)>("WebPAnimDecoderNewInternal");
  auto info = d.Fn<decltype(WebPAnimDecoderGetInfo)>("WebPAnimDecoderGetInfo");
  auto more = d.Fn<decltype(WebPAnimDecoderHasMoreFrames)>("WebPAnimDecoderHasMoreFrames");
  auto next = d.Fn<decltype(WebPAnimDecoderGetNext)>("WebPAnimDecoderGetNext");
  auto destroy = d.Fn<decltype(WebPAnimDecoderDelete)>("WebPAnimDecoderDelete");
  auto demux = d.Fn<decltype(WebPDemuxInternal)>("WebPDemuxInternal");
  auto demuxInfo = d.Fn<decltype(WebPDemuxGetI)>("WebPDemuxGetI");
  auto demuxDelete = d.Fn<decltype(WebPDemuxDelete)>("WebPDemuxDelete");
  if (!init || !create || !info || !more || !next || !destroy || !demux || !demuxInfo || !demuxDelete)
    throw ERasterError(std::string("LibWebP animation support is not available (") + LibWebPDemuxName + ")");

  // Every frame is a whole canvas, and the library's decoder takes two more
  // of its own when it is made: the canvas and frame count are read through
  // the demuxer first, and what would not fit is refused before anything is
  // allocated.
  constexpr int64_t MaxTotalPixels = int64_t(1) << 28;
  // Only refers to Data, which must stay valid until the decoder is gone.
  const WebPData input{Data, Size};
  {
    // Zero for partial input: a truncated file gives null. The inner scope frees the demuxer
    // before the decoder is made.
    std::unique_ptr<WebPDemuxer, decltype(demuxDelete)> parsed(demux(&input, 0, nullptr, WEBP_DEMUX_ABI_VERSION),
                                                              demuxDelete);
    if (!parsed) throw ERasterError("Invalid WebP header");
    const int64_t width = demuxInfo(parsed.get(), WEBP_FF_CANVAS_WIDTH);
    const int64_t height = demuxInfo(parsed.get(), WEBP_FF_CANVAS_HEIGHT);
    const int64_t count = demuxInfo(parsed.get(), WEBP_FF_FRAME_COUNT);
    if (width == 0 || height == 0) throw ERasterError("Invalid WebP header");
    // The limit is 268435456 pixels. A 4096 x 4096 canvas has 16777216, so 14 frames plus the 2
    // extra canvases just fit and 15 are refused. A count of 0 is taken as 1.
    if (width * height * (std::max<int64_t>(count, 1) + 2) > MaxTotalPixels)
      throw ERasterError(FormatStr("Image too big (%lldx%lld, %lld frames)", (long long)width, (long long)height,
                                   (long long)count));
  }

  WebPAnimDecoderOptions options;
  if (!init(&options, WEBP_DEMUX_ABI_VERSION)) throw ERasterError("Error decoding WebP");
  options.color_mode = MODE_BGRA;  // straight alpha, the bitmap's own byte order
  options.use_threads = 0;
  std::unique_ptr<WebPAnimDecoder, decltype(destroy)> decoder(create(&input, &options, WEBP_DEMUX_ABI_VERSION),
                                                              destroy);
  if (!decoder) throw ERasterError("Invalid WebP header");
  WebPAnimInfo anim{};
  if (!info(decoder.get(), &anim) || anim.canvas_width == 0 || anim.canvas_height == 0)
    throw ERasterError("Invalid WebP header");
  const int64_t canvas = int64_t(anim.canvas_width) * anim.canvas_height;
  // The same limit with the numbers the decoder itself reports, here for the frames alone.
  if (canvas * std::max<int64_t>(anim.frame_count, 1) > MaxTotalPixels)
    throw ERasterError(FormatStr("Image too big (%ux%u, %u frames)", anim.canvas_width, anim.canvas_height,
                                 anim.frame_count));
  std::vector<TRasterBitmap> frames;
  std::vector<int32_t> delays;
  int previous = 0;
  while (more(decoder.get())) {
    uint8_t* buffer = nullptr;
    int timestamp = 0;
    if (!next(decoder.get(), &buffer, &timestamp) || !buffer) throw ERasterError("Error decoding WebP");
    // Counts the frames really delivered, so the limit holds whatever number the header gave.
    if (int64_t(frames.size() + 1) * canvas > MaxTotalPixels) throw ERasterError("Image too big");
    TRasterBitmap& frame = frames.emplace_back(int32_t(anim.canvas_width), int32_t(anim.canvas_height));
    // The buffer belongs to the decoder, which reuses it for the next frame, so the pixels are
    // copied out now.
    std::memcpy(frame.Data(), buffer, size_t(canvas) * 4);
    // The decoder reports when a frame ends, counted from the start. Ends at 100, 250 and 250 ms
    // give delays of 100, 150 and 0.
    delays.push_back(std::max(timestamp - previous, 0));
    previous = timestamp;
  }
  if (frames.empty()) throw ERasterError("Error decoding WebP");
  Frames = std::move(frames);
  DelaysMs = std::move(delays);
  if (LoopCount) *LoopCount = int32_t(std::min<uint32_t>(anim.loop_count, INT32_MAX));
}

namespace {

// Up to 256 colours over all frames: lossless keeps them exactly, and
// smaller than lossy would.
bool FewColours(const std::vector<TRasterBitmap>& Frames) {
  // Kept sorted and free of duplicates, so each pixel needs only a binary search in at most 256
  // entries.
  std::vector<uint32_t> seen;
  for (const TRasterBitmap& f : Frames) {
    const TRasterPixel* p = f.Data();
    for (int64_t i = 0, n = f.NbPixels(); i < n; ++i) {
      uint32_t c;
      std::memcpy(&c, &p[i], 4);
      // Fully transparent pixels count as one colour, whatever B, G, R values they carry.
      if (p[i].alpha == 0) c = 0;
      auto at = std::lower_bound(seen.begin(), seen.end(), c);
      if (at != seen.end() && *at == c) continue;
      // This pixel would be colour 257, so the remaining pixels and frames need no look.
      if (seen.size() == 256) return false;
      seen.insert(at, c);
    }
  }
  return true;
}

}  // namespace

// Feeds each frame with its start time to libwebpmux's encoder, closes the last one, and writes
// the assembled bytes in one go. The file is created only after assembling succeeded.
void WebPSaveAnimation(const std::vector<TRasterBitmap>& Frames, const std::vector<int32_t>& DelaysMs,
                       int32_t LoopCount, float Quality, const std::string& FileName) {
  TBinding& b = RequireStartup();
  TBinding& m = MuxBinding();
  auto optionsInit =
      m.Ensure() ? m.Fn<decltype(WebPAnimEncoderOptionsInitInternal)>("WebPAnimEncoderOptionsInitInternal") : nullptr;
  auto create = m.Fn<decltype(WebPAnimEncoderNewInternal)>("WebPAnimEncoderNewInternal");
  auto add = m.Fn<decltype(WebPAnimEncoderAdd)>("WebPAnimEncoderAdd");
  auto assemble = m.Fn<decltype(WebPAnimEncoderAssemble)>("WebPAnimEncoderAssemble");
  auto destroy = m.Fn<decltype(WebPAnimEncoderDelete)>("WebPAnimEncoderDelete");
  auto configInit = b.Fn<decltype(WebPConfigInitInternal)>("WebPConfigInitInternal");
  auto pictureInit = b.Fn<decltype(WebPPictureInitInternal)>("WebPPictureInitInternal");
  auto import = b.Fn<decltype(WebPPictureImportBGRA)>("WebPPictureImportBGRA");
  auto pictureFree = b.Fn<decltype(WebPPictureFree)>("WebPPictureFree");
  auto webpFree = b.Fn<decltype(WebPFree)>("WebPFree");
  if (!optionsInit || !create || !add || !assemble || !destroy || !configInit || !pictureInit || !import ||
      !pictureFree || !webpFree)
    throw ERasterError(std::string("LibWebP animation support is not available (") + LibWebPMuxName + ")");
  if (Frames.empty()) throw ERasterError("Error encoding WebP");
  // The first frame sets the canvas; a later frame of another size raises an error in the loop.
  const int32_t width = Frames[0].Width(), height = Frames[0].Height();

  WebPAnimEncoderOptions options;
  if (!optionsInit(&options, WEBP_MUX_ABI_VERSION)) throw ERasterError("Error encoding WebP");
  // A negative count becomes 0, which plays endlessly.
  options.anim_params.loop_count = std::max(LoopCount, 0);
  std::unique_ptr<WebPAnimEncoder, decltype(destroy)> encoder(
      create(width, height, &options, WEBP_MUX_ABI_VERSION), destroy);
  if (!encoder) throw ERasterError("Error encoding WebP");
  WebPConfig config;
  if (!configInit(&config, WEBP_PRESET_DEFAULT, Quality, WEBP_ENCODER_ABI_VERSION))
    throw ERasterError("Error encoding WebP");
  // One choice for the whole animation: a single frame that brings in colour 257 makes all frames
  // lossy.
  config.lossless = FewColours(Frames) ? 1 : 0;

  int timestamp = 0;
  std::vector<TRasterPixel> scratch;
  for (size_t i = 0; i < Frames.size(); ++i) {
    const TRasterBitmap& frame = Frames[i];
    if (frame.Width() != width || frame.Height() != height) throw ERasterError("Error encoding WebP");
    WebPPicture picture;
    if (!pictureInit(&picture, WEBP_ENCODER_ABI_VERSION)) throw ERasterError("Error encoding WebP");
    picture.width = width;
    picture.height = height;
    // Set before the import, which fills ARGB or YUV planes according to it; going through YUV
    // would lose the exact colours lossless needs.
    picture.use_argb = 1;
    const uint8_t* pixels = TopDownPixels(frame, scratch);
    // The time passed is the frame's start. Delays of 40 and 60 ms start the frames at 0 and 40,
    // and the closing call gets 100.
    const bool ok = import(&picture, pixels, width * 4) && add(encoder.get(), &picture, timestamp, &config);
    pictureFree(&picture);
    if (!ok) throw ERasterError("Error encoding WebP");
    // Frames beyond the end of DelaysMs are shown for 100 ms; negative delays become 0.
    const int32_t delay = i < DelaysMs.size() ? std::max(DelaysMs[i], 0) : 100;
    // Added in 64 bits and capped, so a long animation cannot overflow the int timestamp.
    timestamp = int(std::min<int64_t>(int64_t(timestamp) + delay, INT32_MAX));
  }
  // The last call gives the last frame its duration.
  WebPData data{nullptr, 0};
  if (!add(encoder.get(), nullptr, timestamp, nullptr) || !assemble(encoder.get(), &data) || !data.bytes)
    throw ERasterError("Error encoding WebP");
  // The assembled bytes belong to the library's allocator and are released with WebPFree, here
  // when writing fails and below when it succeeds.
  try {
    TFileStream file(FileName, fmCreate);
    file.WriteBuffer(data.bytes, int64_t(data.size));
  } catch (...) {
    webpFree(const_cast<uint8_t*>(data.bytes));
    throw;
  }
  webpFree(const_cast<uint8_t*>(data.bytes));
}

// ---------------------------------------------------------------------------
// Registry reader and writer

bool TRasterReaderWebP::InternalCheck(TStream& Stream) {
  uint8_t h[12];
  const int64_t start = Stream.Position();
  const bool got = ReadExactly(Stream, h, 12);
  // Taken before the position is put back, so it counts the bytes after the 12 of the header.
  const int64_t remaining = Stream.Size() - Stream.Position();
  Stream.SetPosition(start);
  if (!got || std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WEBP", 4) != 0) return false;
  const uint32_t size = LittleEndian32(h + 4);
  // The size field also counts the 4 bytes of the WEBP tag already read. A 100-byte file states 92
  // and has 88 left: 88 + 4 reaches 92, while one byte less fails.
  return size < 4294967287u && remaining + 4 >= int64_t(size);
}

void TRasterReaderWebP::InternalRead(TStream& Stream, TRasterBitmap& Bitmap) {
  TBinding& b = RequireOnDemand();
  const int64_t start = Stream.Position();
  uint8_t h[12];
  if (!ReadExactly(Stream, h, 12) || std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WEBP", 4) != 0)
    throw ERasterError("Invalid header");
  // The field leaves out its own 4 bytes and the RIFF tag: 92 means 100 in all. In 64 bits the sum
  // cannot wrap.
  const int64_t total = int64_t(LittleEndian32(h + 4)) + 8;
  // Tested before the buffer is allocated, so a wrong size cannot ask for more memory than the
  // stream has bytes.
  if (total > Stream.Size() - start) throw ERasterError("Invalid header");
  // Back to the start, because the decoder wants the header as well. Exactly total bytes are read,
  // so the stream ends up right behind the picture.
  Stream.SetPosition(start);
  std::vector<uint8_t> data(static_cast<size_t>(total));
  for (int64_t done = 0; done < total;) {
    const int64_t piece = std::min<int64_t>(65536, total - done);
    if (!ReadExactly(Stream, data.data() + done, piece)) throw ERasterError("Invalid header");
    done += piece;
  }
  DecodeInto(b, data.data(), data.size(), Bitmap);
}

void TRasterWriterWebP::InternalWrite(TStream& Stream, const TRasterBitmap& Bitmap) {
  TBinding& b = RequireOnDemand();
  std::vector<TRasterPixel> scratch;
  const uint8_t* pixels = TopDownPixels(Bitmap, scratch);
  TWebPOutput out{b.Fn<decltype(WebPFree)>("WebPFree")};
  size_t size = 0;
  if (!Bitmap.Empty()) {
    if (Lossless) {
      // Without the lossless function size stays 0 and the error below follows; there is no silent
      // change to lossy.
      if (auto encode = b.Fn<decltype(WebPEncodeLosslessBGRA)>("WebPEncodeLosslessBGRA"))
        size = encode(pixels, Bitmap.Width(), Bitmap.Height(), Bitmap.Width() * 4, &out.Bytes);
    } else if (auto encode = b.Fn<decltype(WebPEncodeBGRA)>("WebPEncodeBGRA")) {
      size = encode(pixels, Bitmap.Width(), Bitmap.Height(), Bitmap.Width() * 4, QualityPercent, &out.Bytes);
    }
  }
  // Raised before anything reaches Stream, so a failed encoding writes nothing to it.
  if (size == 0) throw ERasterError("Error encoding WebP");
  // Written in pieces of at most 65536 bytes: 70000 bytes go out as 65536 and 4464.
  for (size_t done = 0; done < size;) {
    const size_t piece = std::min<size_t>(65536, size - done);
    Stream.WriteBuffer(out.Bytes + done, int64_t(piece));
    done += piece;
  }
}

// The factories make a new reader or writer per request, so options set on one writer do not carry
// over to the next. The false keeps WebP out of the platform's picture registry.
void RegisterWebPFormat() {
  RegisterFormatHandlers(
      ifWebP, [] { return std::make_unique<TRasterReaderWebP>(); },
      [] { return std::make_unique<TRasterWriterWebP>(); }, false, "WebP", "webp");
}
