#include "engine/formats/jpeg.h"
#include "engine/formats/orientation.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

#include "engine/colour_management.h"
#include "engine/conversion.h"
#include "engine/errors.h"
#include "engine/load_limits.h"
#include "engine/memory.h"
#include "engine/metadata_blocks.h"
#include "engine/picture_metadata.h"
#include "engine/row_source.h"
#include "engine/stream_resample.h"

namespace {

constexpr size_t JpegBufferSize = 16384;
const JOCTET FakeEOI[2] = {0xFF, JPEG_EOI};

// The table the data source and destination go through; InstallJpegIO fills it.
TIOFunctions JpegIO = FileIO;

TJpegLoadSizeHint LoadSizeHint;

// ---------------------------------------------------------------------------
// Error manager: a fatal error jumps back to the loader or saver.

struct TJpegErrorMgr {
  jpeg_error_mgr Pub;
  jmp_buf Jump;
  bool DataEnded = false;  // the data source ran dry before the library was done
  JDIMENSION RowsAtEnd = 0;
  // Multi-scan (progressive) pictures are read whole before any row comes
  // out; RowsAtEnd then counts the rows the first scan reached, as the rows
  // below it have nothing, and all rows once a later scan was under way.
  bool MultiScan = false;
  JDIMENSION OutRowsPerIMCU = 0;
};

void JpegErrorExit(j_common_ptr Info) {
  auto* err = reinterpret_cast<TJpegErrorMgr*>(Info->err);
  longjmp(err->Jump, 1);
}

// Warnings (corrupt data, premature end) are dropped: the picture is shown as
// far as it decodes.
void JpegOutputMessage(j_common_ptr) {}
void JpegEmitMessage(j_common_ptr, int) {}

void InitErrorMgr(TJpegErrorMgr& Err) {
  jpeg_std_error(&Err.Pub);
  Err.Pub.error_exit = JpegErrorExit;
  Err.Pub.output_message = JpegOutputMessage;
  Err.Pub.emit_message = JpegEmitMessage;
}

// ---------------------------------------------------------------------------
// Data source on the engine I/O

struct TJpegSource {
  jpeg_source_mgr Pub;
  TIOHandle Handle;
  JOCTET* Buffer;
  TIOFunctions IO;  // its own: a row source may read while other loads run
};

void SourceInit(j_decompress_ptr) {}

// The callbacks run inside the library's C code, which an exception must not
// cross: a failing stream counts as the end of the data.
int64_t SafeRead(const TIOFunctions& IO, TIOHandle Handle, void* Buffer, int64_t Count) {
  try {
    return IO.Read(Handle, Buffer, Count);
  } catch (const std::exception&) {
    return -1;
  }
}

boolean SourceFill(j_decompress_ptr Info) {
  auto* src = reinterpret_cast<TJpegSource*>(Info->src);
  int64_t n = SafeRead(src->IO, src->Handle, src->Buffer, int64_t(JpegBufferSize));
  if (n <= 0) {
    auto* err = reinterpret_cast<TJpegErrorMgr*>(Info->err);
    if (!err->DataEnded) {
      err->DataEnded = true;
      err->RowsAtEnd = Info->output_scanline;
      if (err->MultiScan && Info->output_scanline == 0)
        err->RowsAtEnd = Info->input_scan_number > 1
                             ? Info->output_height
                             : std::min<JDIMENSION>(Info->output_height, Info->input_iMCU_row * err->OutRowsPerIMCU);
    }
    // Out of data: an end-of-image marker lets the library finish what it has.
    src->Pub.next_input_byte = FakeEOI;
    src->Pub.bytes_in_buffer = 2;
  } else {
    src->Pub.next_input_byte = src->Buffer;
    src->Pub.bytes_in_buffer = size_t(n);
  }
  return TRUE;
}

void SourceSkip(j_decompress_ptr Info, long Count) {
  auto* src = reinterpret_cast<TJpegSource*>(Info->src);
  if (Count <= 0) return;
  while (Count > long(src->Pub.bytes_in_buffer)) {
    Count -= long(src->Pub.bytes_in_buffer);
    SourceFill(Info);
  }
  src->Pub.next_input_byte += Count;
  src->Pub.bytes_in_buffer -= size_t(Count);
}

// Leaves the input right after the JPEG data.
void SourceTerm(j_decompress_ptr Info) {
  auto* src = reinterpret_cast<TJpegSource*>(Info->src);
  if (src->Pub.bytes_in_buffer > 0 && src->Pub.next_input_byte != FakeEOI &&
      src->Pub.next_input_byte != FakeEOI + 1) {
    try {
      src->IO.Seek(src->Handle, -int64_t(src->Pub.bytes_in_buffer), soCurrent);
    } catch (const std::exception&) {
    }
  }
}

void SetupSource(j_decompress_ptr Info, TIOHandle Handle, const TIOFunctions& IO = JpegIO) {
  auto* src = static_cast<TJpegSource*>(
      (*Info->mem->alloc_small)(reinterpret_cast<j_common_ptr>(Info), JPOOL_PERMANENT, sizeof(TJpegSource)));
  src->Buffer = static_cast<JOCTET*>(
      (*Info->mem->alloc_small)(reinterpret_cast<j_common_ptr>(Info), JPOOL_PERMANENT, JpegBufferSize));
  src->Handle = Handle;
  src->IO = IO;
  src->Pub.init_source = SourceInit;
  src->Pub.fill_input_buffer = SourceFill;
  src->Pub.skip_input_data = SourceSkip;
  src->Pub.resync_to_restart = jpeg_resync_to_restart;
  src->Pub.term_source = SourceTerm;
  src->Pub.bytes_in_buffer = 0;
  src->Pub.next_input_byte = nullptr;
  Info->src = &src->Pub;
}

// ---------------------------------------------------------------------------
// Data destination on the engine I/O

struct TJpegDest {
  jpeg_destination_mgr Pub;
  TIOHandle Handle;
  JOCTET* Buffer;
};

void DestInit(j_compress_ptr Info) {
  auto* dest = reinterpret_cast<TJpegDest*>(Info->dest);
  dest->Pub.next_output_byte = dest->Buffer;
  dest->Pub.free_in_buffer = JpegBufferSize;
}

int64_t SafeWrite(TIOHandle Handle, const void* Buffer, int64_t Count) {
  try {
    return JpegIO.Write(Handle, Buffer, Count);
  } catch (const std::exception&) {
    return -1;
  }
}

boolean DestEmpty(j_compress_ptr Info) {
  auto* dest = reinterpret_cast<TJpegDest*>(Info->dest);
  if (SafeWrite(dest->Handle, dest->Buffer, int64_t(JpegBufferSize)) != int64_t(JpegBufferSize))
    ERREXIT(Info, JERR_FILE_WRITE);
  dest->Pub.next_output_byte = dest->Buffer;
  dest->Pub.free_in_buffer = JpegBufferSize;
  return TRUE;
}

void DestTerm(j_compress_ptr Info) {
  auto* dest = reinterpret_cast<TJpegDest*>(Info->dest);
  int64_t n = int64_t(JpegBufferSize - dest->Pub.free_in_buffer);
  if (n > 0 && SafeWrite(dest->Handle, dest->Buffer, n) != n) ERREXIT(Info, JERR_FILE_WRITE);
}

void SetupDest(j_compress_ptr Info, TIOHandle Handle) {
  auto* dest = static_cast<TJpegDest*>(
      (*Info->mem->alloc_small)(reinterpret_cast<j_common_ptr>(Info), JPOOL_PERMANENT, sizeof(TJpegDest)));
  dest->Buffer = static_cast<JOCTET*>(
      (*Info->mem->alloc_small)(reinterpret_cast<j_common_ptr>(Info), JPOOL_PERMANENT, JpegBufferSize));
  dest->Handle = Handle;
  dest->Pub.init_destination = DestInit;
  dest->Pub.empty_output_buffer = DestEmpty;
  dest->Pub.term_destination = DestTerm;
  Info->dest = &dest->Pub;
}

// ---------------------------------------------------------------------------
// Decoding

// C * K / 255 rounded to nearest.
inline uint32_t MulDiv255(uint32_t A, uint32_t B) {
  uint32_t t = A * B + 128;
  return (t + (t >> 8)) >> 8;
}

// Adobe CMYK: the library hands over inverted C, M, Y, K. The product term
// is rounded rather than truncated, which keeps every channel within one
// step of the exact value (and equal to what other viewers show).
void CmykRowToArgb(uint8_t* Row, int32_t Width, bool Inverted) {
  const uint32_t flip = Inverted ? 255u : 0u;
  for (int32_t x = 0; x < Width; ++x, Row += 4) {
    uint32_t c = flip ^ Row[0], m = flip ^ Row[1], y = flip ^ Row[2], k = flip ^ Row[3];
    uint8_t r = uint8_t(255u - (c + k - MulDiv255(c, k)));
    uint8_t g = uint8_t(255u - (m + k - MulDiv255(m, k)));
    uint8_t b = uint8_t(255u - (y + k - MulDiv255(y, k)));
    Row[0] = b;
    Row[1] = g;
    Row[2] = r;
    Row[3] = 255;
  }
}

struct TJfifDensity {
  bool Present;
  int32_t Unit;
  double X, Y;
  int64_t RowsDecoded;  // below the height when the data end early
};

// The largest of 8, 4 and 2 that keeps a 1/Denom decode at or above the
// size the caller needs; 1 when no hint asks for less. The hint is asked
// about the picture as it will be shown: turned upright by its orientation.
unsigned ScaleDenominator(const jpeg_decompress_struct& Info, uint16_t Orientation) {
  int32_t minW = 0, minH = 0;
  const bool turned = OrientPhotos() && Orientation >= 5 && Orientation <= 8;
  const int32_t w = int32_t(turned ? Info.image_height : Info.image_width);
  const int32_t h = int32_t(turned ? Info.image_width : Info.image_height);
  if (!LoadSizeHint || !LoadSizeHint(w, h, minW, minH)) return 1;
  if (turned) std::swap(minW, minH);
  for (unsigned d : {8u, 4u, 2u})
    if ((Info.image_width + d - 1) / d >= JDIMENSION(std::max(minW, 1)) &&
        (Info.image_height + d - 1) / d >= JDIMENSION(std::max(minH, 1)))
      return d;
  return 1;
}

constexpr int64_t JpegHuffmanBlocksPerByte = 8;
constexpr int64_t JpegArithBlocksPerByte = 65536;

// Bytes of the input the library has not seen yet, plus those it buffered.
int64_t RemainingInput(const TIOFunctions& IO, TIOHandle Handle, size_t Buffered) {
  try {
    const int64_t here = IO.Tell(Handle);
    const int64_t size = GetInputSize(IO, Handle);
    return std::max<int64_t>(size - here, 0) + int64_t(Buffered);
  } catch (const std::exception&) {
    return int64_t(Buffered);
  }
}

// Every 8x8 block of every component costs at least one bit of Huffman
// coded data (a DC code; EOB runs make the rest free), so the bytes after
// the header bound the picture. The arithmetic coder is cheaper by far: an
// all-flat block costs a small fraction of a bit, which leaves its pictures
// to the pixel limit. Raises EImagingError for a picture beyond either.
// A streamed load never holds the picture, so only the data bound it.
void CheckJpegSize(j_decompress_ptr Info, TIOHandle Handle, bool Streamed) {
  int64_t blocks = INT64_MAX;
  for (int c = 0; c < Info->num_components; ++c)
    blocks = std::min(blocks, int64_t(Info->comp_info[c].width_in_blocks) * Info->comp_info[c].height_in_blocks);
  const int64_t dataBytes =
      RemainingInput(reinterpret_cast<TJpegSource*>(Info->src)->IO, Handle, Info->src->bytes_in_buffer);
  const int64_t perByte = Info->arith_code ? JpegArithBlocksPerByte : JpegHuffmanBlocksPerByte;
  if (Streamed)
    CheckHonestSize(Info->image_width, Info->image_height, blocks, dataBytes, perByte);
  else
    CheckPlausibleSize(Info->image_width, Info->image_height, blocks, dataBytes, perByte);
}

// A load streamed into a resampler (see SetStreamResizeHint); owned by the
// caller of DecodeJpeg, whose setjmp frame must hold nothing to destroy.
struct TJpegStream {
  bool Active = false;
  TStreamTarget Target;  // in the stored orientation
  std::unique_ptr<TStreamResampler> Resampler;
  std::vector<uint8_t> Band;
  TImageFormat RowFormat = ifR8G8B8;
  int64_t SourceRows = 0;
};

// Whether to stream, asked with the upright size. Turned photos are
// resampled stored and turned afterwards, which only the kernel filters take
// without moving a sample.
[[gnu::noinline]] bool WantJpegStream(TJpegStream& S, const jpeg_decompress_struct& Info, uint16_t Orientation) {
  const bool oriented = OrientPhotos() && Orientation >= 2 && Orientation <= 8;
  const bool turned = oriented && Orientation >= 5;
  const int32_t w = int32_t(turned ? Info.image_height : Info.image_width);
  const int32_t h = int32_t(turned ? Info.image_width : Info.image_height);
  TStreamTarget t;
  if (!AskStreamResize(w, h, t)) return false;
  if (oriented && t.Filter != FilterBicubic && t.Filter != FilterLanczos) return false;
  if (turned) std::swap(t.Width, t.Height);
  S.Target = t;
  S.Active = true;
  return true;
}

// The target picture, the resampler and a band of 16 decoded rows.
[[gnu::noinline]] bool StartJpegStream(TJpegStream& S, const jpeg_decompress_struct& Info, TImageFormat Format,
                                       TImageData& Image) {
  if (!NewImage(S.Target.Width, S.Target.Height, ifA8R8G8B8, Image)) return false;
  S.RowFormat = Format;
  S.SourceRows = Info.output_height;
  S.Resampler = std::make_unique<TStreamResampler>(int32_t(Info.output_width), int32_t(Info.output_height), Image,
                                                   S.Target.Filter);
  S.Band.resize(size_t(Info.output_width) * size_t(FindDescriptor(Format)->BytesPerPixel) * 16);
  return true;
}

// No exception may leave the decoder's frame, which holds the library's state.
[[gnu::noinline]] bool PushJpegRows(TJpegStream& S, JSAMPROW* Rows, JDIMENSION Count) {
  try {
    for (JDIMENSION i = 0; i < Count; ++i) S.Resampler->PushRow(Rows[i], S.RowFormat);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// An ICC profile split over APP2 segments ("ICC_PROFILE\0", sequence number,
// count): joined in sequence order, wherever the segments stand before the
// scan. Empty when a segment is missing or the numbers contradict each other.
std::string JoinIccSegments(jpeg_saved_marker_ptr List) {
  static const char Id[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
  std::vector<std::string> parts;
  int count = 0;
  for (jpeg_saved_marker_ptr m = List; m; m = m->next) {
    if (m->marker != JPEG_APP0 + 2 || !m->data || m->data_length < 14 || std::memcmp(m->data, Id, 12) != 0) continue;
    const int seq = m->data[12], n = m->data[13];
    if (n == 0 || seq == 0 || seq > n || (count && n != count)) return {};
    count = n;
    parts.resize(size_t(n));
    if (!parts[size_t(seq - 1)].empty()) continue;  // a repeated segment: the first counts
    parts[size_t(seq - 1)].assign(reinterpret_cast<const char*>(m->data) + 14, m->data_length - 14);
  }
  std::string icc;
  for (const std::string& p : parts) {
    if (p.empty()) return {};
    icc += p;
  }
  return icc;
}

// Out of line: the decoder's setjmp frame keeps no string work of its own.
[[gnu::noinline]] void JoinIccSegments(jpeg_saved_marker_ptr List, std::string& Icc) {
  Icc = JoinIccSegments(List);
}

[[gnu::noinline]] bool OpenCmykProfile(TCmykToSrgb& Cmyk, std::string& Icc, std::string& AppliedIcc, bool Inverted) {
  if (Icc.empty() || !Cmyk.Open(Icc, Inverted)) return false;
  AppliedIcc.swap(Icc);
  return true;
}

// The first EXIF, XMP and IPTC blocks of the saved APP1 and APP13 segments.
// Not inlined: DecodeJpeg has a setjmp, and must hold no strings of its own.
[[gnu::noinline]] void CollectJpegMetadata(jpeg_saved_marker_ptr Markers, TPictureMetadata& Blocks, std::string& XmpExtended) {
  TExtendedXmpCollector extended;
  for (jpeg_saved_marker_ptr m = Markers; m; m = m->next) {
    if (!m->data) continue;
    if (m->marker == JPEG_APP0 + 1) {
      if (Blocks.Exif.empty() && JpegApp1Exif(m->data, m->data_length, Blocks.Exif)) continue;
      if (extended.Add(m->data, m->data_length)) continue;
      if (Blocks.Xmp.empty()) JpegApp1Xmp(m->data, m->data_length, Blocks.Xmp);
    } else if (m->marker == JPEG_APP0 + 13 && Blocks.Iptc.empty()) {
      JpegApp13Iptc(m->data, m->data_length, Blocks.Iptc);
    }
  }
  XmpExtended = extended.Assemble(Blocks.Xmp);
}

// Kept apart from the callers so that setjmp has only this frame's few
// locals to worry about. Returns false for output the engine cannot hold;
// true otherwise, also when a fatal error cut the decoding short. A CMYK
// picture with a CMYK profile goes through it to sRGB (AppliedIcc then
// holds the profile); other profiles are left in Icc for the caller.
bool DecodeJpeg(TIOHandle Handle, TImageData& Image, TJfifDensity& Density, bool Fast, bool UseSizeHint,
                uint16_t& Orientation, std::string& Icc, std::string& AppliedIcc, TCmykToSrgb& Cmyk,
                TPictureMetadata& Blocks, std::string& XmpExtended, TJpegStream& Stream,
                std::optional<TPrefault>& Prefault) {
  jpeg_decompress_struct info;
  std::memset(&info, 0, sizeof(info));
  TJpegErrorMgr err;
  InitErrorMgr(err);
  info.err = &err.Pub;
  if (setjmp(err.Jump)) {
    if (Image.Bits && info.output_scanline < (Stream.Active ? info.output_height : JDIMENSION(Image.Height)))
      Density.RowsDecoded = info.output_scanline;
    const bool empty = info.err->msg_code == JERR_EMPTY_IMAGE;
    const int64_t width = info.image_width, height = info.image_height;
    jpeg_destroy_decompress(&info);
    if (empty) CheckNonEmptySize(width, height);
    return true;
  }
  jpeg_create_decompress(&info);
  SetupSource(&info, Handle);
  jpeg_save_markers(&info, JPEG_APP0 + 1, 0xFFFF);
  jpeg_save_markers(&info, JPEG_APP0 + 2, 0xFFFF);
  jpeg_save_markers(&info, JPEG_APP0 + 13, 0xFFFF);
  jpeg_read_header(&info, TRUE);
  for (jpeg_saved_marker_ptr m = info.marker_list; m; m = m->next)
    if (m->marker == JPEG_APP0 + 1 && m->data) {
      const uint16_t value = ExifOrientation(m->data, m->data_length);
      if (value != 1) Orientation = value;
    }
  JoinIccSegments(info.marker_list, Icc);
  CollectJpegMetadata(info.marker_list, Blocks, XmpExtended);

  info.scale_num = 1;
  info.scale_denom = UseSizeHint ? ScaleDenominator(info, Orientation) : 1;
  const bool streamed = UseSizeHint && WantJpegStream(Stream, info, Orientation);
  info.do_block_smoothing = TRUE;
  if (Fast) {
    info.dct_method = JDCT_IFAST;
    info.do_fancy_upsampling = FALSE;
    info.do_block_smoothing = FALSE;
  }
  // Gray output is left unquantised: a 256-level map of 8-bit gray is the
  // identity, so quantising would only cost time.
  TImageFormat format;
  bool cmyk = false;
  switch (info.out_color_space) {
    case JCS_GRAYSCALE:
      format = ifGray8;
      break;
    case JCS_RGB:
      // The library writes straight in the engine's B, G, R order; a reduced
      // decode is for resampling, which works on 32-bit pixels.
      info.out_color_space = info.scale_denom > 1 && !streamed ? JCS_EXT_BGRA : JCS_EXT_BGR;
      format = info.scale_denom > 1 && !streamed ? ifA8R8G8B8 : ifR8G8B8;
      break;
    case JCS_CMYK:
      format = ifA8R8G8B8;
      cmyk = true;
      break;
    default:
      jpeg_destroy_decompress(&info);
      return false;
  }
  Density.Present = info.saw_JFIF_marker && info.density_unit != 0 && info.X_density != 0 && info.Y_density != 0;
  Density.Unit = info.density_unit;
  Density.X = info.X_density;
  Density.Y = info.Y_density;

  jpeg_calc_output_dimensions(&info);
  int64_t bytes = CheckedImageBytes(info.output_width, info.output_height, FindDescriptor(format)->BytesPerPixel);
  if (bytes <= 0 || (bytes > INT32_MAX && !streamed)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  try {
    CheckJpegSize(&info, Handle, streamed);
    if (streamed && !StartJpegStream(Stream, info, format, Image)) {
      jpeg_destroy_decompress(&info);
      return false;
    }
    if (streamed && !Stream.Target.Pixels) {
      jpeg_destroy_decompress(&info);
      return true;
    }
  } catch (...) {
    jpeg_destroy_decompress(&info);
    throw;
  }
  // A progressive picture is held as coefficients until its last scan;
  // without backing store the library refuses more than this (four bytes a
  // pixel of MaxLoadPixels, as before the frame budget was narrowed).
  info.mem->max_memory_to_use = long(std::min<int64_t>(GetMaxLoadPixels() * 4, LONG_MAX));
  if (!streamed && !NewImage(int32_t(info.output_width), int32_t(info.output_height), format, Image)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  // Pages the allocator left to fault are mapped on another core while the
  // rows come; the caller holds it, as a longjmp here would skip its
  // destructor.
  if (!streamed) Prefault.emplace(Image.Bits, size_t(Image.Size));

  err.MultiScan = jpeg_has_multiple_scans(&info);
  err.OutRowsPerIMCU = JDIMENSION(info.max_v_samp_factor) * JDIMENSION(info.min_DCT_scaled_size);
  jpeg_start_decompress(&info);
  const size_t stride = size_t(info.output_width) * size_t(FindDescriptor(format)->BytesPerPixel);
  uint8_t* const rowBase = streamed ? Stream.Band.data() : Image.Bits;
  // Adobe's CMYK JPEGs store inverted samples (255 is no ink); a CMYK file
  // without Adobe's marker stores them plainly.
  const bool inverted = info.saw_Adobe_marker != 0;
  // A CMYK profile takes the place of the formula; it is recorded as applied
  // before the rows come, so a picture cut short keeps that record too.
  const bool profiled = cmyk && OpenCmykProfile(Cmyk, Icc, AppliedIcc, inverted);
  JSAMPROW rows[16];
  while (info.output_scanline < info.output_height) {
    JDIMENSION first = info.output_scanline;
    JDIMENSION count = std::min<JDIMENSION>(16, info.output_height - first);
    for (JDIMENSION i = 0; i < count; ++i) rows[i] = rowBase + (streamed ? i : first + i) * stride;
    JDIMENSION got = jpeg_read_scanlines(&info, rows, count);
    // Only CMYK rows need a conversion: RGB rows come out in the engine's
    // B, G, R(, A) order already.
    if (profiled && got)
      Cmyk.Convert(rows[0], size_t(got) * size_t(info.output_width));
    else if (cmyk)
      for (JDIMENSION i = 0; i < got; ++i) CmykRowToArgb(rows[i], int32_t(info.output_width), inverted);
    if (streamed && !PushJpegRows(Stream, rows, got)) {
      jpeg_destroy_decompress(&info);
      return false;
    }
    if (got == 0) break;
  }
  if (err.DataEnded && (err.RowsAtEnd < info.output_height || err.MultiScan)) Density.RowsDecoded = err.RowsAtEnd;
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

// ---------------------------------------------------------------------------
// Encoding

struct TSaveParams {
  int32_t Quality;
  bool Progressive;
  bool HasDensity;
  double DensityX, DensityY;
};

// Creates the compressor over Handle and starts it for a picture of 8-bit
// gray or B, G, R rows as they are in memory. Called after the caller's
// setjmp, which the library's errors return to.
void StartCompress(jpeg_compress_struct& Info, TIOHandle Handle, int32_t Width, int32_t Height, bool Gray,
                   const TSaveParams& Params) {
  jpeg_create_compress(&Info);
  SetupDest(&Info, Handle);
  Info.image_width = JDIMENSION(Width);
  Info.image_height = JDIMENSION(Height);
  Info.input_components = Gray ? 1 : 3;
  Info.in_color_space = Gray ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&Info);
  if (!Gray) Info.in_color_space = JCS_EXT_BGR;
  jpeg_set_quality(&Info, Params.Quality, TRUE);
  if (Params.Progressive) jpeg_simple_progression(&Info);
  if (Params.HasDensity) {
    Info.density_unit = 2;
    Info.X_density = UINT16(std::lround(std::clamp(Params.DensityX, 0.0, 65535.0)));
    Info.Y_density = UINT16(std::lround(std::clamp(Params.DensityY, 0.0, 65535.0)));
  }
  jpeg_start_compress(&Info, TRUE);
}

// Returns an empty text on success, else the library's message.
std::string EncodeJpeg(TIOHandle Handle, const TImageData& Image, const TSaveParams& Params) {
  jpeg_compress_struct info;
  std::memset(&info, 0, sizeof(info));
  TJpegErrorMgr err;
  InitErrorMgr(err);
  info.err = &err.Pub;
  if (setjmp(err.Jump)) {
    char text[JMSG_LENGTH_MAX];
    (*info.err->format_message)(reinterpret_cast<j_common_ptr>(&info), text);
    std::string message = FormatStr("JPEG Error %d: %s", info.err->msg_code, text);
    jpeg_destroy_compress(&info);
    return message;
  }
  const bool gray = Image.Format == ifGray8;
  StartCompress(info, Handle, Image.Width, Image.Height, gray, Params);
  const size_t stride = size_t(Image.Width) * (gray ? 1 : 3);
  while (info.next_scanline < info.image_height) {
    JSAMPROW rows[16];
    JDIMENSION first = info.next_scanline;
    JDIMENSION count = std::min<JDIMENSION>(16, info.image_height - first);
    for (JDIMENSION i = 0; i < count; ++i) rows[i] = Image.Bits + (first + i) * stride;
    jpeg_write_scanlines(&info, rows, count);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return std::string();
}

// Rows of Rows instead of a picture's; a row that cannot be read ends the
// data with zero rows, as a whole load leaves them. Exceptions of the
// source are passed on once the library's state is gone.
[[gnu::noinline]] bool ReadJpegRow(TRowSource& Rows, uint8_t* Row, std::exception_ptr& Failure) {
  try {
    if (!Rows.Truncated() && !Rows.ReadRow(Row)) std::memset(Row, 0, Rows.RowBytes());
    return true;
  } catch (...) {
    Failure = std::current_exception();
    return false;
  }
}

std::string EncodeJpegRows(TIOHandle Handle, TRowSource& Rows, const TSaveParams& Params, std::exception_ptr& Failure) {
  jpeg_compress_struct info;
  std::memset(&info, 0, sizeof(info));
  TJpegErrorMgr err;
  InitErrorMgr(err);
  info.err = &err.Pub;
  std::vector<uint8_t> row(Rows.RowBytes());
  if (setjmp(err.Jump)) {
    char text[JMSG_LENGTH_MAX];
    (*info.err->format_message)(reinterpret_cast<j_common_ptr>(&info), text);
    std::string message = FormatStr("JPEG Error %d: %s", info.err->msg_code, text);
    jpeg_destroy_compress(&info);
    return message;
  }
  const bool gray = Rows.Format() == ifGray8;
  StartCompress(info, Handle, Rows.Width(), Rows.Height(), gray, Params);
  JSAMPROW rows[1] = {row.data()};
  while (info.next_scanline < info.image_height) {
    if (!ReadJpegRow(Rows, row.data(), Failure)) {
      jpeg_destroy_compress(&info);
      return "The picture could not be read.";
    }
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return std::string();
}

}  // namespace

// ---------------------------------------------------------------------------
// TJpegFileFormat

void TJpegFileFormat::DefineCommon() {
  Name = "Joint Photographic Experts Group Image";
  Features = CanLoad | CanSave;
  Quality = 90;
  Progressive = 0;
  AddMasks("*.jpg,*.jpeg,*.jfif,*.jpe,*.jif");
  SupportedFormats.reset();
  SupportedFormats.set(ifGray8).set(ifR8G8B8);
}

void TJpegFileFormat::Define() {
  DefineCommon();
  RegisterOption(ImagingJpegQuality, &Quality);
  RegisterOption(ImagingJpegProgressive, &Progressive);
}

void TJpegFileFormat::CheckOptionsValidity() {
  if (Quality < 1 || Quality > 100) Quality = 90;
}

void TJpegFileFormat::InstallJpegIO(const TIOFunctions& IO) { JpegIO = IO; }

void SetJpegLoadSizeHint(TJpegLoadSizeHint Hint) { LoadSizeHint = std::move(Hint); }

bool& OrientPhotos() {
  static bool Orient = true;
  return Orient;
}

uint16_t ExifOrientation(const uint8_t* Data, size_t Size) {
  static const uint8_t Id[6] = {'E', 'x', 'i', 'f', 0, 0};
  if (Size < 6 + 8 || std::memcmp(Data, Id, 6) != 0) return 1;
  const uint8_t* tiff = Data + 6;
  const size_t size = Size - 6;
  const bool little = tiff[0] == 'I' && tiff[1] == 'I';
  if (!little && !(tiff[0] == 'M' && tiff[1] == 'M')) return 1;
  auto u16 = [&](size_t At) -> uint32_t {
    return little ? uint32_t(tiff[At] | tiff[At + 1] << 8) : uint32_t(tiff[At] << 8 | tiff[At + 1]);
  };
  auto u32 = [&](size_t At) -> uint32_t {
    return little ? u16(At) | u16(At + 2) << 16 : u16(At) << 16 | u16(At + 2);
  };
  if (u16(2) != 42) return 1;
  const size_t ifd = u32(4);
  if (ifd > size || size - ifd < 2) return 1;
  const size_t count = u16(ifd);
  for (size_t i = 0; i < count; ++i) {
    const size_t entry = ifd + 2 + i * 12;
    if (entry > size || size - entry < 12) return 1;
    if (u16(entry) == 274 && u16(entry + 2) == 3) {
      const uint32_t value = u16(entry + 8);
      return value >= 1 && value <= 8 ? uint16_t(value) : 1;
    }
  }
  return 1;
}

bool TJpegFileFormat::TestFormat(TIOHandle Handle) {
  if (!Handle) return false;
  TIOFunctions io = GetIO();
  uint8_t id[10];
  int64_t n = io.Read(Handle, id, 10);
  if (n > 0) io.Seek(Handle, -n, soCurrent);
  return n == 10 && id[0] == 0xFF && id[1] == 0xD8;
}

bool TJpegFileFormat::LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool) {
  InstallJpegIO(GetIO());
  Images.resize(1);
  InitImage(Images[0]);
  TJfifDensity density{};
  density.RowsDecoded = -1;
  uint16_t orientation = 1;
  std::string icc, appliedIcc;
  TCmykToSrgb cmyk;
  TPictureMetadata blocks;
  std::string xmpExtended;
  TJpegStream stream;
  std::optional<TPrefault> prefault;
  const bool decoded = DecodeJpeg(Handle, Images[0], density, FastDecode != 0, FollowsSizeHint(), orientation, icc,
                                  appliedIcc, cmyk, blocks, xmpExtended, stream, prefault);
  prefault.reset();
  if (!decoded) return false;
  if (stream.Resampler && TestImage(Images[0])) {
    // Rows that never came stay zero, as in a whole decode; the count of
    // decoded rows is told in the delivered picture's rows.
    if (stream.Target.Pixels) stream.Resampler->Finish(stream.RowFormat);
    if (!FinishStreamedPicture(Images[0], *stream.Resampler, stream.RowFormat)) return false;
    if (density.RowsDecoded >= 0)
      density.RowsDecoded = density.RowsDecoded * Images[0].Height / std::max<int64_t>(stream.SourceRows, 1);
  }
  if (!icc.empty()) Metadata->SetMetaItem(SMetaIccProfile, icc);
  if (!appliedIcc.empty()) Metadata->SetMetaItem(SMetaIccApplied, appliedIcc);
  if (OrientPhotos() && orientation >= 2 && orientation <= 8 && TestImage(Images[0])) {
    if (!OrientUpright(Images[0], orientation)) return false;
    if (orientation >= 5) std::swap(density.X, density.Y);
    Metadata->SetMetaItem(SMetaUpright, int64_t(1));
  }
  if (!blocks.Exif.empty()) Metadata->SetMetaItem(SMetaExif, blocks.Exif);
  if (!blocks.Xmp.empty()) Metadata->SetMetaItem(SMetaXmp, blocks.Xmp);
  if (!xmpExtended.empty()) Metadata->SetMetaItem(SMetaXmpExtended, xmpExtended);
  if (!blocks.Iptc.empty()) Metadata->SetMetaItem(SMetaIptc, blocks.Iptc);
  if (density.Present && TestImage(Images[0]))
    Metadata->SetPhysicalPixelSize(density.Unit == 2 ? ruDpcm : ruDpi, density.X, density.Y);
  if (density.RowsDecoded >= 0 && TestImage(Images[0])) Metadata->SetMetaItem(SMetaDecodedRows, density.RowsDecoded);
  return true;
}

bool TJpegFileFormat::SaveData(TIOHandle Handle, const TDynImageDataArray& Images, int32_t Index) {
  InstallJpegIO(GetIO());
  TCompatibleImage compatible;
  if (!MakeCompatible(Images[size_t(Index)], compatible)) return false;
  TImageData& image = compatible.Image;

  TSaveParams params{};
  params.Quality = Quality;
  params.Progressive = Progressive != 0;
  params.HasDensity = Metadata->GetPhysicalPixelSize(ruDpcm, params.DensityX, params.DensityY, true);
  std::string error = EncodeJpeg(Handle, image, params);
  if (!error.empty()) throw EImagingError(error);
  return true;
}

void TJpegFileFormat::ConvertToSupported(TImageData& Image, const TFormatDescriptor& Info) {
  ConvertToFormat(Image, Info.HasGrayChannel ? ifGray8 : ifR8G8B8);
}

// ---------------------------------------------------------------------------
// TCustomIOJpegFileFormat

void TCustomIOJpegFileFormat::Define() { DefineCommon(); }

void TCustomIOJpegFileFormat::InstallJpegIO(const TIOFunctions&) { JpegIO = FCustomIO; }

// ---------------------------------------------------------------------------
// Row by row

namespace {

class TJpegRowSource : public TRowSource {
 public:
  TJpegRowSource(TIOHandle Handle, int32_t ScaleDenom) : FHandle(Handle) {
    std::memset(&FInfo, 0, sizeof(FInfo));
    InitErrorMgr(FErr);
    FInfo.err = &FErr.Pub;
    if (setjmp(FErr.Jump)) {
      jpeg_destroy_decompress(&FInfo);
      FileIO.Close(FHandle);
      throw EImagingError("The JPEG data cannot be decoded.");
    }
    jpeg_create_decompress(&FInfo);
    FCreated = true;
    SetupSource(&FInfo, Handle, FileIO);
    jpeg_read_header(&FInfo, TRUE);
    FInfo.scale_num = 1;
    FInfo.scale_denom = unsigned(ScaleDenom == 2 || ScaleDenom == 4 || ScaleDenom == 8 ? ScaleDenom : 1);
    FInfo.do_block_smoothing = TRUE;
    switch (FInfo.out_color_space) {
      case JCS_GRAYSCALE: FFormat = ifGray8; break;
      case JCS_RGB: FInfo.out_color_space = JCS_EXT_BGR, FFormat = ifR8G8B8; break;
      case JCS_CMYK: FFormat = ifA8R8G8B8, FCmyk = true; break;
      default: FFormat = ifUnknown; break;
    }
    if (FFormat != ifUnknown) {
      jpeg_calc_output_dimensions(&FInfo);
      try {
        CheckJpegSize(&FInfo, Handle, true);
      } catch (...) {
        jpeg_destroy_decompress(&FInfo);
        FileIO.Close(FHandle);
        throw;
      }
      FInfo.mem->max_memory_to_use = long(std::min<int64_t>(GetMaxLoadPixels() * 4, LONG_MAX));
      FErr.MultiScan = jpeg_has_multiple_scans(&FInfo);
      FErr.OutRowsPerIMCU = JDIMENSION(FInfo.max_v_samp_factor) * JDIMENSION(FInfo.min_DCT_scaled_size);
      jpeg_start_decompress(&FInfo);
      FWidth = int32_t(FInfo.output_width);
      FHeight = int32_t(FInfo.output_height);
      FRowBytes = size_t(FWidth) * size_t(FindDescriptor(FFormat)->BytesPerPixel);
      FInverted = FInfo.saw_Adobe_marker != 0;
    }
  }
  ~TJpegRowSource() override {
    if (FCreated) jpeg_destroy_decompress(&FInfo);
    FileIO.Close(FHandle);
  }
  bool Usable() const { return FFormat != ifUnknown; }

  bool ReadRow(uint8_t* Row) override {
    if (FRowsRead >= FHeight || FTruncated) return false;
    if (setjmp(FErr.Jump)) {
      FTruncated = true;
      FDecodedRows = FRowsRead;
      return false;
    }
    JSAMPROW rows[1] = {Row};
    if (jpeg_read_scanlines(&FInfo, rows, 1) != 1) {
      FTruncated = true;
      return false;
    }
    if (FCmyk) CmykRowToArgb(Row, FWidth, FInverted);
    ++FRowsRead;
    // Past the end of the data the library goes on filling rows, which come
    // as in a whole load; the count of rows with data is told at the end.
    if (FRowsRead == FHeight && FErr.DataEnded && (FErr.RowsAtEnd < FInfo.output_height || FErr.MultiScan)) {
      FTruncated = true;
      FDecodedRows = int32_t(FErr.RowsAtEnd);
    }
    return true;
  }

 private:
  TIOHandle FHandle;
  jpeg_decompress_struct FInfo;
  TJpegErrorMgr FErr;
  bool FCreated = false, FCmyk = false, FInverted = false;
};

}  // namespace

std::unique_ptr<TRowSource> OpenJpegRows(const std::string& FileName, int32_t ScaleDenom) {
  TIOHandle handle = FileIO.Open(FileName.c_str(), omReadOnly);
  if (!handle) return nullptr;
  uint8_t soi[2] = {0, 0};
  if (FileIO.Read(handle, soi, 2) != 2 || soi[0] != 0xFF || soi[1] != 0xD8) {
    FileIO.Close(handle);
    return nullptr;
  }
  FileIO.Seek(handle, 0, soBeginning);
  auto rows = std::make_unique<TJpegRowSource>(handle, ScaleDenom);
  if (!rows->Usable()) return nullptr;
  return rows;
}

bool SaveJpegRows(TIOHandle Handle, const TIOFunctions& IO, TRowSource& Rows, TMetadata& Meta) {
  if ((Rows.Format() != ifR8G8B8 && Rows.Format() != ifGray8) || Rows.Width() <= 0 || Rows.Height() <= 0) return false;
  auto* jpeg = dynamic_cast<TJpegFileFormat*>(FindFormatByExtension("jpg"));
  if (!jpeg) return false;
  jpeg->CheckOptionsValidity();
  jpeg->InstallJpegIO(IO);
  TSaveParams params{};
  params.Quality = jpeg->Quality;
  params.Progressive = jpeg->Progressive != 0;
  params.HasDensity = Meta.GetPhysicalPixelSize(ruDpcm, params.DensityX, params.DensityY, true);
  std::exception_ptr failure;
  const std::string error = EncodeJpegRows(Handle, Rows, params, failure);
  if (failure) std::rethrow_exception(failure);
  if (!error.empty()) throw EImagingError(error);
  return true;
}
