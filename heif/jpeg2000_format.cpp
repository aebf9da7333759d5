/*
 * Reads and writes JPEG 2000 pictures, both boxed JP2 files and bare codestreams, through
 * OpenJPEG. Loading takes the whole input into memory, serves it to the library through callbacks,
 * checks the declared size, may settle for a lower resolution, and packs up to four components
 * into interleaved 8- or 16-bit pixels. Saving splits the pixels into component planes and encodes
 * straight to the output handle through a second set of callbacks. The quality is one value for
 * the process, whereas the size hint is per thread and must be set on the thread that loads.
 */
#include "heif/jpeg2000_format.h"

#include <openjpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/conversion.h"
#include "engine/errors.h"
#include "engine/load_limits.h"
#include "engine/picture_metadata.h"
#include "heif/library_input.h"
#include "platform/lazy_library.h"

namespace {

TLazyLibrary& OpenJpeg() {
  static TLazyLibrary library("libopenjp2.so.7", "OpenJPEG");
  return library;
}
#define OPJ(Fn) LAZY_CALL(OpenJpeg(), Fn)

const uint8_t Jp2Signature[12] = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
const uint8_t CodestreamStart[4] = {0xFF, 0x4F, 0xFF, 0x51};

// Shared by both format classes through the registered option. It is not checked when set;
// SaveData clamps it to 1..100.
int32_t Quality = 100;

// Per thread: the converter's workers each plan their own size.
TJpeg2000LoadSizeHint& Hint() {
  // An empty hint, as every thread starts with, means decoding at full size.
  thread_local TJpeg2000LoadSizeHint hint;
  return hint;
}

// The library reports through callbacks; the last error names the failure.
void KeepError(const char* Message, void* User) {
  if (Message && User) *static_cast<std::string*>(User) = Message;
}
void Ignore(const char*, void*) {}

// A read cursor over bytes that LoadData owns. The three callbacks below keep At between 0 and
// Size.
struct TMemory {
  const uint8_t* Data;
  size_t Size;
  size_t At = 0;
};

OPJ_SIZE_T ReadMemory(void* Buffer, OPJ_SIZE_T Count, void* User) {
  auto* m = static_cast<TMemory*>(User);
  // The end is reported as -1, not 0. With 100 bytes and At = 90, a request for 64 returns 10 and
  // the next one returns -1.
  if (m->At >= m->Size) return OPJ_SIZE_T(-1);
  const size_t n = std::min(size_t(Count), m->Size - m->At);
  std::memcpy(Buffer, m->Data + m->At, n);
  m->At += n;
  return n;
}
OPJ_OFF_T SkipMemory(OPJ_OFF_T Count, void* User) {
  auto* m = static_cast<TMemory*>(User);
  // Clamped at both ends, and the distance really moved is returned: from 90 of 100, a skip of 20
  // moves 10.
  const int64_t to = std::clamp<int64_t>(int64_t(m->At) + Count, 0, int64_t(m->Size));
  const OPJ_OFF_T moved = OPJ_OFF_T(to - int64_t(m->At));
  m->At = size_t(to);
  return moved;
}
OPJ_BOOL SeekMemory(OPJ_OFF_T To, void* User) {
  auto* m = static_cast<TMemory*>(User);
  // A position equal to Size is accepted; the next read then reports the end.
  if (To < 0 || uint64_t(To) > m->Size) return OPJ_FALSE;
  m->At = size_t(To);
  return OPJ_TRUE;
}

// The output side. Start is the handle's position when saving began, so a picture written after
// other data still gets offsets counted from its own first byte.
struct TSink {
  TIOFunctions IO;
  TIOHandle Handle;
  int64_t Start;
};
OPJ_SIZE_T WriteSink(void* Buffer, OPJ_SIZE_T Count, void* User) {
  auto* s = static_cast<TSink*>(User);
  const int64_t n = s->IO.Write(s->Handle, Buffer, int64_t(Count));
  // A short write counts as failure, which makes the encoder stop.
  return n == int64_t(Count) ? Count : OPJ_SIZE_T(-1);
}
OPJ_OFF_T SkipSink(OPJ_OFF_T Count, void* User) {
  auto* s = static_cast<TSink*>(User);
  return s->IO.Seek(s->Handle, Count, soCurrent) < 0 ? -1 : Count;
}
OPJ_BOOL SeekSink(OPJ_OFF_T To, void* User) {
  auto* s = static_cast<TSink*>(User);
  // With Start = 1000, a seek to 20 lands at 1020. The encoder goes back to fill in lengths it
  // learns late, so the handle has to be seekable.
  return s->IO.Seek(s->Handle, s->Start + To, soBeginning) >= 0;
}

// This and the next two structs own one OpenJPEG object each and release it on return or throw. P
// stays null when creation fails, hence the tests.
struct TCodec {
  opj_codec_t* P = nullptr;
  ~TCodec() {
    if (P) OPJ(opj_destroy_codec)(P);
  }
};
struct TJStream {
  opj_stream_t* P = nullptr;
  ~TJStream() {
    if (P) OPJ(opj_stream_destroy)(P);
  }
};
struct TJImage {
  opj_image_t* P = nullptr;
  ~TJImage() {
    if (P) OPJ(opj_image_destroy)(P);
  }
};

// A component's sample scaled to Bits (8 or 16), signed samples shifted up.
struct TComponent {
  const opj_image_comp_t* C = nullptr;
  int64_t Offset = 0, Max = 1;
  uint32_t Bits = 8;
  void Bind(const opj_image_comp_t* Comp, uint32_t OutBits) {
    C = Comp;
    Bits = OutBits;
    // The clamp keeps both shifts below valid. A signed 12-bit component gets Max = 4095 and
    // Offset = 2048, so a sample of -2048 becomes 0.
    const uint32_t prec = std::clamp<uint32_t>(Comp->prec, 1, 31);
    Max = (int64_t(1) << prec) - 1;
    Offset = Comp->sgnd ? int64_t(1) << (prec - 1) : 0;
  }
  // Raw value at picture position X, Y of a W x H picture (subsampled
  // components are stretched to it).
  int64_t Raw(uint32_t X, uint32_t Y, uint32_t W, uint32_t H) const {
    // Picks the nearest lower sample: for a component 50 wide in a picture 100 wide, X = 5 reads
    // column 2. The products are 64-bit so that large sizes cannot overflow.
    const uint32_t sx = uint32_t(uint64_t(X) * C->w / W), sy = uint32_t(uint64_t(Y) * C->h / H);
    return std::clamp<int64_t>(int64_t(C->data[size_t(sy) * C->w + sx]) + Offset, 0, Max);
  }
  uint32_t Scale(int64_t V) const {
    const int64_t top = Bits == 8 ? 255 : 65535;
    // Adding Max / 2 rounds to nearest: the 12-bit value 2048 becomes (2048 * 255 + 2047) / 4095 =
    // 128. Colour arithmetic may hand in values outside the range, which saturate here.
    return uint32_t((std::clamp<int64_t>(V, 0, Max) * top + Max / 2) / Max);
  }
};

bool Jp2Family(const std::vector<uint8_t>& Head) {
  // The length test comes first, so input shorter than the signature is rejected without being
  // read past its end.
  return Head.size() >= 12 && std::memcmp(Head.data(), Jp2Signature, 12) == 0;
}
bool IsCodestream(const std::vector<uint8_t>& Head) {
  return Head.size() >= 4 && std::memcmp(Head.data(), CodestreamStart, 4) == 0;
}

}  // namespace

// Stays in force for every later load on the calling thread until it is replaced.
void SetJpeg2000LoadSizeHint(TJpeg2000LoadSizeHint H) { Hint() = std::move(H); }

void TJpeg2000FileFormat::Define() {
  Name = "JPEG 2000";
  Features = CanLoad | CanSave;
  AddMasks("*.jp2,*.j2k,*.j2c,*.jpf,*.jpx");
  // These are also the formats ConvertToSupported produces and the only ones the pixel loops
  // handle.
  for (TImageFormat f : {ifGray8, ifA8Gray8, ifR8G8B8, ifA8R8G8B8, ifGray16, ifA16Gray16, ifR16G16B16, ifA16R16G16B16})
    SupportedFormats.set(f);
  RegisterOption(ImagingJpeg2000Quality, &Quality);
}

void TJpeg2000CodestreamFileFormat::Define() {
  // The base definition supplies the features, formats and option; its name and file masks are
  // then replaced.
  TJpeg2000FileFormat::Define();
  Name = "JPEG 2000 codestream";
  Masks.clear();
  Extensions.clear();
  AddMasks("*.j2k,*.j2c");
  // Affects saving only. Loading goes by the data, so either class reads both kinds.
  Codestream = true;
}

bool TJpeg2000FileFormat::TestFormat(TIOHandle Handle) {
  // Twelve bytes cover the longer of the two signatures; a codestream needs just four of them.
  const std::vector<uint8_t> head = PeekInput(GetIO(), Handle, 12);
  return Jp2Family(head) || IsCodestream(head);
}

bool TJpeg2000FileFormat::LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool) {
  std::vector<uint8_t> data;
  if (!ReadWholeInput(GetIO(), Handle, data)) return false;
  // The content, not the file extension, selects the decoder.
  const bool jp2 = Jp2Family(data);
  if (!jp2 && !IsCodestream(data)) return false;
  TCodec codec;
  codec.P = OPJ(opj_create_decompress)(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
  if (!codec.P) throw EImagingError("OpenJPEG: cannot create a decoder");
  std::string error;
  OPJ(opj_set_error_handler)(codec.P, KeepError, &error);
  OPJ(opj_set_warning_handler)(codec.P, Ignore, nullptr);
  OPJ(opj_set_info_handler)(codec.P, Ignore, nullptr);
  opj_dparameters_t params;
  OPJ(opj_set_default_decoder_parameters)(&params);
  if (!OPJ(opj_setup_decoder)(codec.P, &params)) throw EImagingError("OpenJPEG: cannot set up the decoder");
  TMemory memory{data.data(), data.size()};
  TJStream stream;
  stream.P = OPJ(opj_stream_create)(1 << 16, OPJ_TRUE);
  if (!stream.P) throw EImagingError("OpenJPEG: cannot create a stream");
  // The null argument means no release function: memory stays owned by this function and must
  // outlive the stream.
  OPJ(opj_stream_set_user_data)(stream.P, &memory, nullptr);
  OPJ(opj_stream_set_user_data_length)(stream.P, data.size());
  OPJ(opj_stream_set_read_function)(stream.P, ReadMemory);
  OPJ(opj_stream_set_skip_function)(stream.P, SkipMemory);
  OPJ(opj_stream_set_seek_function)(stream.P, SeekMemory);
  // Builds the exception for the caller to throw. It reads error by reference, so it includes
  // whatever the library has reported by then.
  auto fail = [&](const char* Step) {
    return EImagingError(error.empty() ? FormatStr("JPEG 2000: %s failed", Step)
                                       : FormatStr("JPEG 2000: %s failed (%s)", Step, error.c_str()));
  };
  TJImage image;
  if (!OPJ(opj_read_header)(stream.P, codec.P, &image.P) || !image.P) throw fail("reading the header");
  const opj_image_t& h = *image.P;
  // The corners are unsigned, so their order is checked before anything is subtracted.
  if (h.numcomps == 0 || h.x1 <= h.x0 || h.y1 <= h.y0) throw EImagingError("JPEG 2000: the picture is empty");
  // The library keeps every component as 32-bit samples: the cap counts
  // them all, and the file must be able to describe them.
  const int64_t width = int64_t(h.x1) - h.x0, height = int64_t(h.y1) - h.y0;
  // Components are counted in groups of four, rounded up: 3 give a factor of 1, 5 a factor of 2.
  // Both checks come before opj_decode, which allocates the samples.
  CheckLoadPixels(width, height * ((int64_t(h.numcomps) + 3) / 4));
  CheckPlausibleSize(width, height, width * height * h.numcomps, int64_t(data.size()), int64_t(1) << 16);
  // Only the first four components are used below, so the rest are not decoded.
  if (h.numcomps > 4) OPJ(opj_set_decoded_components)(codec.P, 4, std::vector<OPJ_UINT32>{0, 1, 2, 3}.data(), OPJ_FALSE);

  // A caller that needs less than the full size decodes a lower level.
  int32_t minW = 0, minH = 0;
  if (Hint() && Hint()(int32_t(width), int32_t(height), minW, minH)) {
    // Halves the size, rounding up, while both sides still meet the minimum. For 4000 x 3000 with
    // a minimum of 900 x 600, factor 2 gives 1000 x 750 and factor 3 would give 500, so 2 is
    // chosen. The factor is then lowered until the library accepts it, since a file may hold fewer
    // levels.
    int factor = 0;
    while (factor < 31 && ((width + (int64_t(1) << (factor + 1)) - 1) >> (factor + 1)) >= minW &&
           ((height + (int64_t(1) << (factor + 1)) - 1) >> (factor + 1)) >= minH)
      ++factor;
    while (factor > 0 && !OPJ(opj_set_decoded_resolution_factor)(codec.P, OPJ_UINT32(factor))) --factor;
  }
  if (!OPJ(opj_decode)(codec.P, stream.P, image.P) || !OPJ(opj_end_decompress)(codec.P, stream.P))
    throw fail("decoding");

  const opj_image_t& img = *image.P;
  const uint32_t comps = std::min<uint32_t>(img.numcomps, 4);
  // The picture takes the size of its largest component, as decoded at the chosen level, and the
  // depth of its deepest one. Smaller components are stretched later by Raw.
  uint32_t w = 0, hh = 0, prec = 1;
  for (uint32_t i = 0; i < comps; ++i) {
    if (!img.comps[i].data || img.comps[i].w == 0 || img.comps[i].h == 0)
      throw EImagingError("JPEG 2000: a component was not decoded");
    w = std::max(w, img.comps[i].w);
    hh = std::max(hh, img.comps[i].h);
    prec = std::max(prec, img.comps[i].prec);
  }
  if (img.color_space == OPJ_CLRSPC_EYCC)
    throw EImagingError("JPEG 2000: this colour space is not supported");
  const bool cmyk = img.color_space == OPJ_CLRSPC_CMYK && comps == 4;
  // Fewer than three components cannot make a colour picture, so they are treated as gray whatever
  // the file declares.
  const bool gray = !cmyk && (img.color_space == OPJ_CLRSPC_GRAY || comps < 3);
  int alpha = -1;
  for (uint32_t i = 0; i < comps; ++i)
    if (img.comps[i].alpha) alpha = int(i);
  // Without a flag, the second of two gray components or the fourth of four colour ones is taken
  // as alpha. CMYK is excluded because its fourth component is black.
  if (alpha < 0 && !cmyk && ((gray && comps == 2) || (!gray && comps == 4))) alpha = int(comps) - 1;
  if (alpha == 0) alpha = -1;  // a lone channel is the picture itself
  // Anything deeper than 8 bits, such as 12, is widened to 16.
  const uint32_t bits = prec > 8 ? 16 : 8;
  const TImageFormat format = gray ? (bits == 8 ? (alpha >= 0 ? ifA8Gray8 : ifGray8) : (alpha >= 0 ? ifA16Gray16 : ifGray16))
                                   : (bits == 8 ? (alpha >= 0 ? ifA8R8G8B8 : ifR8G8B8)
                                                : (alpha >= 0 ? ifA16R16G16B16 : ifR16G16B16));
  Images.resize(1);
  InitImage(Images[0]);
  TImageData& out = Images[0];
  if (!NewImage(int32_t(w), int32_t(hh), format, out)) return false;

  TComponent c[4];
  for (uint32_t i = 0; i < comps; ++i) c[i].Bind(&img.comps[i], bits);
  const bool ycc = img.color_space == OPJ_CLRSPC_SYCC && comps >= 3;
  const int colour = gray ? 1 : 3;
  const int channels = colour + (alpha >= 0 ? 1 : 0);
  const size_t bytes = bits / 8;
  // The common case, 8-bit unsigned components at full size: straight copies.
  bool plain = bits == 8 && !ycc && !cmyk;
  for (uint32_t i = 0; i < comps; ++i)
    plain = plain && img.comps[i].prec == 8 && !img.comps[i].sgnd && img.comps[i].w == w && img.comps[i].h == hh;
  if (plain) {
    int order[4], n = 0;  // the file's components in the engine's order
    if (gray) {
      order[n++] = 0;
    } else {
      // Components 2, 1, 0 are blue, green and red.
      order[n++] = 2;
      order[n++] = 1;
      order[n++] = 0;
    }
    if (alpha >= 0) order[n++] = alpha;
    for (uint32_t y = 0; y < hh; ++y) {
      uint8_t* row = out.Bits + size_t(y) * size_t(w) * size_t(n);
      for (int k = 0; k < n; ++k) {
        // Each component is a plane of its own, written to every n-th byte: with n = 4, red (k =
        // 2) of pixel 10 goes to byte 42.
        const OPJ_INT32* src = img.comps[order[k]].data + size_t(y) * w;
        uint8_t* dst = row + k;
        for (uint32_t x = 0; x < w; ++x, dst += n) *dst = uint8_t(std::clamp<OPJ_INT32>(src[x], 0, 255));
      }
    }
  }
  // Skipped entirely when the plain copy above has filled the picture.
  for (uint32_t y = 0; y < hh && !plain; ++y) {
    uint8_t* row = out.Bits + size_t(y) * size_t(w) * size_t(channels) * bytes;
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t v[4] = {0, 0, 0, 0};  // R, G, B (or gray), A at the output depth
      if (gray) {
        v[0] = c[0].Scale(c[0].Raw(x, y, w, hh));
      } else if (ycc) {
        // Full-range YCbCr (ITU-R BT.601) as sYCC defines it.
        const double yy = double(c[0].Raw(x, y, w, hh));
        // Raw has already shifted signed samples up, so neutral chroma is at half range, 128 for 8
        // bits, in either case.
        const double cb = double(c[1].Raw(x, y, w, hh)) - double(c[1].Max + 1) / 2;
        const double cr = double(c[2].Raw(x, y, w, hh)) - double(c[2].Max + 1) / 2;
        // Results are in the luma component's units, hence its Scale. In 8 bits, Y = 100 and Cr =
        // 228 give 100 + 140.2, or 240; overshoot is clamped.
        v[0] = c[0].Scale(std::llround(yy + 1.402 * cr));
        v[1] = c[0].Scale(std::llround(yy - 0.344136 * cb - 0.714136 * cr));
        v[2] = c[0].Scale(std::llround(yy + 1.772 * cb));
      } else if (cmyk) {
        // The share of light the black ink lets through. In 8 bits, K = 51 gives 0.8, and C = 55
        // then gives red (255 - 55) * 0.8 = 160.
        const double k = 1.0 - double(c[3].Raw(x, y, w, hh)) / double(c[3].Max);
        for (int i = 0; i < 3; ++i)
          v[i] = c[i].Scale(std::llround((double(c[i].Max) - double(c[i].Raw(x, y, w, hh))) * k));
      } else {
        for (int i = 0; i < 3; ++i) v[i] = c[i].Scale(c[i].Raw(x, y, w, hh));
      }
      if (alpha >= 0) v[3] = c[alpha].Scale(c[alpha].Raw(x, y, w, hh));
      // Engine order: gray then alpha; blue, green, red then alpha.
      uint32_t ordered[4];
      int n = 0;
      if (gray) {
        ordered[n++] = v[0];
      } else {
        ordered[n++] = v[2];
        ordered[n++] = v[1];
        ordered[n++] = v[0];
      }
      if (alpha >= 0) ordered[n++] = v[3];
      // row advances sample by sample and so runs on into the next pixel; rows have no padding.
      for (int i = 0; i < n; ++i, row += bytes) {
        if (bytes == 1) {
          *row = uint8_t(ordered[i]);
        } else {
          const uint16_t s = uint16_t(ordered[i]);
          std::memcpy(row, &s, 2);
        }
      }
    }
  }
  // A CIELab box leaves its parameters there with a zero length.
  if (img.icc_profile_buf && img.icc_profile_len > 0)
    Metadata->SetMetaItem(SMetaIccProfile,
                          std::string(reinterpret_cast<const char*>(img.icc_profile_buf), img.icc_profile_len), 0);
  return true;
}

void TJpeg2000FileFormat::ConvertToSupported(TImageData& Image, const TFormatDescriptor& Info) {
  // Bytes per channel decide the depth: 8 bytes over 4 channels is 2, so 16-bit. Floating-point
  // colour falls through to 8 bits. Indexed pictures get an alpha channel, as a palette may hold
  // one.
  if (Info.HasGrayChannel)
    ConvertToFormat(Image, Info.BytesPerPixel / Info.ChannelCount > 1 ? (Info.HasAlphaChannel ? ifA16Gray16 : ifGray16)
                                                                      : (Info.HasAlphaChannel ? ifA8Gray8 : ifGray8));
  else if (!Info.IsFloatingPoint && !Info.IsIndexed && Info.BytesPerPixel / std::max(Info.ChannelCount, 1) == 2)
    ConvertToFormat(Image, Info.HasAlphaChannel ? ifA16R16G16B16 : ifR16G16B16);
  else
    ConvertToFormat(Image, Info.HasAlphaChannel || Info.IsIndexed ? ifA8R8G8B8 : ifR8G8B8);
}

bool TJpeg2000FileFormat::SaveData(TIOHandle Handle, const TDynImageDataArray& Images, int32_t Index) {
  TCompatibleImage compatible;
  if (!MakeCompatible(Images[size_t(Index)], compatible)) return false;
  // Refers into compatible, which therefore has to live until the pixels are copied.
  const TImageData& src = compatible.Image;
  const TFormatDescriptor* d = FindDescriptor(src.Format);
  if (!d) return false;
  const int channels = d->ChannelCount;
  const bool gray = d->HasGrayChannel;
  const int bytes = d->BytesPerPixel / channels;
  std::vector<opj_image_cmptparm_t> parms(static_cast<size_t>(channels));
  for (auto& p : parms) {
    std::memset(&p, 0, sizeof(p));
    // A step of 1 both ways means no subsampling: each component has the full picture size.
    p.dx = p.dy = 1;
    p.w = OPJ_UINT32(src.Width);
    p.h = OPJ_UINT32(src.Height);
    p.prec = OPJ_UINT32(bytes * 8);
    p.sgnd = 0;
  }
  TJImage image;
  image.P = OPJ(opj_image_create)(OPJ_UINT32(channels), parms.data(), gray ? OPJ_CLRSPC_GRAY : OPJ_CLRSPC_SRGB);
  if (!image.P) throw EImagingError("JPEG 2000: not enough memory for the picture");
  image.P->x0 = image.P->y0 = 0;
  image.P->x1 = OPJ_UINT32(src.Width);
  image.P->y1 = OPJ_UINT32(src.Height);
  const int colour = gray ? 1 : 3;
  // The channel after the colours is flagged as alpha; the loader looks for this flag before it
  // goes by the component count.
  if (channels > colour) image.P->comps[colour].alpha = 1;
  // Engine order (B, G, R, A or gray, A) to the file's (R, G, B, A).
  int map[4] = {0, 1, 2, 3};
  // File component 0, red, reads engine channel 2, and blue the reverse; green and alpha keep
  // their places.
  if (!gray) map[0] = 2, map[2] = 0;
  const size_t pixels = size_t(src.Width) * size_t(src.Height);
  for (int ch = 0; ch < channels; ++ch) {
    OPJ_INT32* dst = image.P->comps[ch].data;
    const int from = map[ch];
    for (size_t i = 0; i < pixels; ++i) {
      // For i = 10 with 4 channels of 2 bytes, channel 2 starts at (40 + 2) * 2 = 84.
      const uint8_t* p = src.Bits + (i * size_t(channels) + size_t(from)) * size_t(bytes);
      if (bytes == 1) {
        dst[i] = *p;
      } else {
        uint16_t s;
        std::memcpy(&s, p, 2);
        dst[i] = s;
      }
    }
  }
  opj_cparameters_t params;
  OPJ(opj_set_default_encoder_parameters)(&params);
  // A single quality layer, whose size is steered by the rate set below.
  params.tcp_numlayers = 1;
  params.cp_disto_alloc = 1;
  const int32_t q = std::clamp(Quality, 1, 100);
  // Quality 100 is the reversible wavelet; below it a compression ratio that
  // doubles every 12.5 points (90 about 1.7:1, 50 16:1, 1 about 240:1).
  params.irreversible = q < 100 ? 1 : 0;
  // Quality 75 gives 2^(25 / 12.5), a ratio of 4:1. A rate of 0 sets no size target and goes with
  // the reversible wavelet.
  params.tcp_rates[0] = q < 100 ? float(std::exp2((100.0 - q) / 12.5)) : 0.0f;
  // Each level halves the picture; small pictures have fewer.
  int levels = 1;
  while (levels < 6 && (std::min(src.Width, src.Height) >> levels) > 0) ++levels;
  // Counts resolutions, the full size included, up to 6. A shorter side of 5 gives 3 (5, 2, 1),
  // and a side of 1 gives 1.
  params.numresolution = levels;
  // The colour transform works on three components, so gray with alpha, which has two, goes
  // without it.
  params.tcp_mct = channels >= 3 ? 1 : 0;
  TCodec codec;
  codec.P = OPJ(opj_create_compress)(Codestream ? OPJ_CODEC_J2K : OPJ_CODEC_JP2);
  if (!codec.P) throw EImagingError("JPEG 2000: cannot create an encoder");
  std::string error;
  OPJ(opj_set_error_handler)(codec.P, KeepError, &error);
  OPJ(opj_set_warning_handler)(codec.P, Ignore, nullptr);
  OPJ(opj_set_info_handler)(codec.P, Ignore, nullptr);
  if (!OPJ(opj_setup_encoder)(codec.P, &params, image.P))
    throw EImagingError("JPEG 2000: cannot set up the encoder (" + error + ")");
  TIOFunctions io = GetIO();
  // The position must be taken before the encoder writes anything, because SeekSink counts from
  // it.
  TSink sink{io, Handle, io.Tell(Handle)};
  TJStream stream;
  stream.P = OPJ(opj_stream_create)(1 << 16, OPJ_FALSE);
  if (!stream.P) throw EImagingError("JPEG 2000: cannot create a stream");
  OPJ(opj_stream_set_user_data)(stream.P, &sink, nullptr);
  OPJ(opj_stream_set_write_function)(stream.P, WriteSink);
  OPJ(opj_stream_set_skip_function)(stream.P, SkipSink);
  OPJ(opj_stream_set_seek_function)(stream.P, SeekSink);
  // The three steps must run in this order; the first failure skips the rest, and the last message
  // kept explains it.
  if (!OPJ(opj_start_compress)(codec.P, image.P, stream.P) || !OPJ(opj_encode)(codec.P, stream.P) ||
      !OPJ(opj_end_compress)(codec.P, stream.P))
    throw EImagingError("JPEG 2000: encoding failed" + (error.empty() ? std::string() : " (" + error + ")"));
  return true;
}

void RegisterJpeg2000Format() {
  RegisterFileFormatClass<TJpeg2000FileFormat>();
  RegisterFileFormatClass<TJpeg2000CodestreamFileFormat>();  // later: it wins .j2k and .j2c
}
