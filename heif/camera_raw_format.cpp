/*
 * Turns camera RAW data into engine images by calling LibRaw, which is bound as a shared library
 * at run time. The registered format, LoadCameraRaw and DecodeCameraRaw all end in Decode, which
 * either takes the preview stored in the file or develops the sensor data. The result reaches the
 * engine through FromBitmap, or through the engine's JPEG reader when the preview is a JPEG. Error
 * codes from LibRaw become EImagingError, and small owner structs release its memory. The content
 * tests look only at the first bytes of a file and work without LibRaw.
 */
#include "heif/camera_raw_format.h"

#include <libraw/libraw.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/errors.h"
#include "engine/formats/orientation.h"
#include "engine/load_limits.h"
#include "engine/streams.h"
#include "heif/library_input.h"
#include "platform/lazy_library.h"

namespace {

// The thread-safe build: the converter decodes on several workers.
TLazyLibrary& Raw() {
  static TLazyLibrary library("libraw_r.so.20", "LibRaw");
  return library;
}
#define RAW(Fn) LAZY_CALL(Raw(), Fn)

// Closes the handle on every way out of Decode, a thrown error included; P stays null when
// libraw_init fails, and then nothing is closed.
struct THandle {
  libraw_data_t* P = nullptr;
  ~THandle() {
    if (P) RAW(libraw_close)(P);
  }
};
struct TMemImage {
  libraw_processed_image_t* P = nullptr;
  ~TMemImage() {
    if (P) RAW(libraw_dcraw_clear_mem)(P);
  }
};

void Check(int Result, const char* Step) {
  if (Result != LIBRAW_SUCCESS)
    throw EImagingError(FormatStr("LibRaw: %s failed (%s)", Step, RAW(libraw_strerror)(Result)));
}

// Structures are shared with the library by layout: only the series this
// program was built with will do.
void CheckVersion() {
  // Worked out once and kept. LibRaw packs major, minor and patch into one byte each, so the shift
  // drops the patch: 0.20.0 and 0.20.2 both give 20 and match, while 0.21.0 gives 21 and does not.
  static const bool Matches = [] {
    const int v = RAW(libraw_versionNumber)();
    return (v >> 8) == (LIBRAW_VERSION >> 8);
  }();
  if (!Matches) throw EImagingError("LibRaw is not available (this program needs LibRaw " LIBRAW_VERSION_STR ")");
}

// dcraw's flip field as an Exif orientation.
uint16_t OrientationOfFlip(int Flip) {
  // 3 is a half turn in both schemes, 5 a quarter turn counter-clockwise and 6 a quarter turn
  // clockwise. Other values, 0 included, leave the picture as it is.
  switch (Flip) {
    case 3: return 3;
    case 5: return 8;
    case 6: return 6;
    default: return 1;
  }
}

// Exif orientation inside a JPEG's APP1 block, 1 when it has none.
uint16_t JpegOrientation(const uint8_t* Data, size_t Size) {
  // Starts behind the two-byte SOI marker. The loop condition guarantees the four bytes of marker
  // and length that are read next.
  size_t at = 2;
  while (at + 4 <= Size && Data[at] == 0xFF) {
    const uint8_t marker = Data[at + 1];
    const size_t length = (size_t(Data[at + 2]) << 8) | Data[at + 3];
    // Compressed data follows SOS (0xDA), so the walk ends there. The length counts its own two
    // bytes, which makes anything below 2 invalid, and a segment running past the end is dropped
    // before its payload is read.
    if (marker == 0xDA || length < 2 || at + 2 + length > Size) break;
    if (marker == 0xE1) {
      const uint16_t o = ExifOrientation(Data + at + 4, length - 2);
      // APP1 blocks can also hold XMP, so one that yields 1 does not end the search.
      if (o != 1) return o;
    }
    // The two marker bytes are not part of the length: a segment at 2 with length 16 puts the next
    // one at 20.
    at += 2 + length;
  }
  return 1;
}

// A processed 8/16-bit RGB or gray picture into the engine's layout.
void FromBitmap(const libraw_processed_image_t& M, TImageData& Image) {
  const int colors = M.colors, bits = M.bits;
  if ((colors != 1 && colors != 3) || (bits != 8 && bits != 16) || M.width == 0 || M.height == 0)
    throw EImagingError("LibRaw: the decoded picture has an unknown layout");
  const size_t bytes = size_t(bits / 8);
  // The copies below rely on this check. The product is formed in 64 bits: 6000 x 4000 RGB at 16
  // bits needs 144,000,000 bytes.
  if (uint64_t(M.width) * M.height * colors * bytes > M.data_size)
    throw EImagingError("LibRaw: the decoded picture is incomplete");
  const TImageFormat format = colors == 1 ? (bits == 8 ? ifGray8 : ifGray16) : (bits == 8 ? ifR8G8B8 : ifR16G16B16);
  if (!NewImage(M.width, M.height, format, Image)) throw EImagingError("Not enough memory for the picture");
  const size_t samples = size_t(M.width) * M.height * size_t(colors);
  if (colors == 1) {
    if (bytes == 1)
      std::memcpy(Image.Bits, M.data, samples);
    else  // LibRaw's 16-bit output is in the machine's order
      std::memcpy(Image.Bits, M.data, samples * 2);
    return;
  }
  // R, G, B to the engine's B, G, R.
  if (bytes == 1) {
    const uint8_t* src = M.data;
    uint8_t* dst = Image.Bits;
    for (size_t i = 0; i < samples; i += 3) {
      dst[i] = src[i + 2];
      dst[i + 1] = src[i + 1];
      dst[i + 2] = src[i];
    }
    return;
  }
  // M.data is a byte array, so 16-bit samples are swapped in a properly aligned row instead of in
  // place. The offset at counts samples, hence the factor 2 wherever bytes are addressed.
  std::vector<uint16_t> row(size_t(M.width) * 3);
  for (size_t y = 0; y < M.height; ++y) {
    const size_t at = y * row.size();
    std::memcpy(row.data(), M.data + at * 2, row.size() * 2);
    for (size_t i = 0; i < row.size(); i += 3) std::swap(row[i], row[i + 2]);
    std::memcpy(Image.Bits + at * 2, row.data(), row.size() * 2);
  }
}

// Images should come in empty, because element 0 is initialised without freeing what it held. A
// throw can leave a partly built element behind; DecodeCameraRaw clears that up.
void Decode(const uint8_t* Data, size_t Size, bool Preview, int32_t Depth, TDynImageDataArray& Images) {
  CheckVersion();
  THandle raw;
  raw.P = RAW(libraw_init)(0);
  if (!raw.P) throw EImagingError("LibRaw: cannot start");
  Check(RAW(libraw_open_buffer)(raw.P, const_cast<uint8_t*>(Data), Size), "reading the file");
  libraw_data_t& d = *raw.P;
  // Declared after raw, so it is released before the handle is closed.
  TMemImage mem;
  int error = 0;
  if (Preview) {
    Check(RAW(libraw_unpack_thumb)(raw.P), "reading the preview");
    CheckLoadPixels(d.thumbnail.twidth, d.thumbnail.theight);
    mem.P = RAW(libraw_dcraw_make_mem_thumb)(raw.P, &error);
    // A null result with error still 0 would pass Check as a success, so it is replaced by a real
    // error code.
    if (!mem.P) Check(error ? error : LIBRAW_UNSPECIFIED_ERROR, "reading the preview");
    Images.resize(1);
    InitImage(Images[0]);
    uint16_t orientation = OrientationOfFlip(d.sizes.flip);
    if (mem.P->type == LIBRAW_IMAGE_JPEG) {
      // The engine's own JPEG reader, which turns it by its own Exif tag when
      // it has one; the RAW's field applies otherwise.
      if (JpegOrientation(mem.P->data, mem.P->data_size) != 1) orientation = 1;
      TImageFileFormat* jpeg = FindFormatByExtension("jpg");
      TMemoryStream stream(std::vector<uint8_t>(mem.P->data, mem.P->data + mem.P->data_size));
      TDynImageDataArray decoded;
      if (!jpeg || !jpeg->LoadFromStream(stream, decoded, true) || decoded.empty())
        throw EImagingError("LibRaw: the embedded preview cannot be read");
      // The record is copied, which hands the pixels of decoded[0] to Images[0]; only the
      // remaining pictures may be freed here.
      FreeImage(Images[0]);
      Images[0] = decoded[0];
      for (size_t i = 1; i < decoded.size(); ++i) FreeImage(decoded[i]);
    } else {
      FromBitmap(*mem.P, Images[0]);
    }
    // Applies to bitmap previews as well; for a JPEG with its own Exif turn the value is 1 by now,
    // which avoids turning it twice.
    if (!OrientUpright(Images[0], orientation)) throw EImagingError("Not enough memory for the picture");
    return;
  }
  // What the raw data will cost, checked before LibRaw allocates it: every
  // photosite takes at least a few bits even in a lossless-compressed RAW.
  CheckLoadPixels(d.sizes.raw_width, d.sizes.raw_height);
  // The sensor area and the visible picture have separate sizes in the file, so both are held to
  // the limit.
  CheckLoadPixels(d.sizes.width, d.sizes.height);
  CheckPlausibleSize(d.sizes.raw_width, d.sizes.raw_height, int64_t(d.sizes.raw_width) * d.sizes.raw_height,
                     int64_t(Size), 64);
  // These settings are read by libraw_dcraw_process and must be in place before it runs.
  d.params.use_camera_wb = 1;
  d.params.user_qual = 3;  // AHD
  d.params.output_color = 1;  // sRGB
  // Any depth other than 16 gives 8 bits.
  d.params.output_bps = Depth == 16 ? 16 : 8;
  Check(RAW(libraw_unpack)(raw.P), "unpacking");
  Check(RAW(libraw_dcraw_process)(raw.P), "decoding");
  mem.P = RAW(libraw_dcraw_make_mem_image)(raw.P, &error);  // already turned by the flip field
  if (!mem.P) Check(error ? error : LIBRAW_UNSPECIFIED_ERROR, "decoding");
  Images.resize(1);
  InitImage(Images[0]);
  FromBitmap(*mem.P, Images[0]);
}

// Container signatures of RAW formats that are not TIFF files (TIFF-based
// ones are found by their extension, since a TIFF reader reads them too).
bool RawSignature(const std::vector<uint8_t>& H) {
  // The length test comes first, so a short head simply fails to match. The explicit N is needed
  // because some signatures contain a zero byte.
  auto at = [&](size_t Offset, const char* Text, size_t N) {
    return H.size() >= Offset + N && std::memcmp(H.data() + Offset, Text, N) == 0;
  };
  return at(6, "HEAPCCDR", 8) ||                                       // CRW
         at(4, "ftypcrx ", 8) ||                                       // CR3
         at(0, "FUJIFILMCCD-RAW", 15) ||                               // RAF
         at(0, "IIRO", 4) || at(0, "IIRS", 4) || at(0, "MMOR", 4) ||  // ORF
         at(0, "IIU\0", 4) ||                                          // RW2
         at(0, "\0MRM", 4) ||                                          // MRW
         at(0, "FOVb", 4);                                             // X3F
}

// A TIFF file that is a RAW: a DNG (DNGVersion in IFD0) or a CR2 (its
// marker after the header). Other TIFF-based RAWs are told by extension.
bool TiffRaw(const std::vector<uint8_t>& H) {
  if (H.size() < 16) return false;
  const bool little = H[0] == 'I' && H[1] == 'I' && H[2] == 42 && H[3] == 0;
  const bool big = H[0] == 'M' && H[1] == 'M' && H[2] == 0 && H[3] == 42;
  if (!little && !big) return false;
  // The CR2 marker sits right behind the eight-byte TIFF header and is accepted only in
  // little-endian files.
  if (little && H[8] == 'C' && H[9] == 'R' && H[10] == 2) return true;
  auto u16 = [&](size_t At) { return little ? uint32_t(H[At] | H[At + 1] << 8) : uint32_t(H[At] << 8 | H[At + 1]); };
  auto u32 = [&](size_t At) {
    return little ? uint32_t(H[At]) | uint32_t(H[At + 1]) << 8 | uint32_t(H[At + 2]) << 16 | uint32_t(H[At + 3]) << 24
                  : uint32_t(H[At]) << 24 | uint32_t(H[At + 1]) << 16 | uint32_t(H[At + 2]) << 8 | uint32_t(H[At + 3]);
  };
  const size_t ifd = u32(4);
  if (ifd + 2 > H.size()) return false;
  const size_t count = u16(ifd);
  // IFD entries take 12 bytes after the two-byte count: with the IFD at 8, entry 2 starts at 34.
  // The walk stops at the end of the head, so a tag beyond the bytes read is not found.
  for (size_t i = 0; i < count && ifd + 2 + i * 12 + 12 <= H.size(); ++i)
    if (u16(ifd + 2 + i * 12) == 50706) return true;
  return false;
}

}  // namespace

bool IsCameraRawContent(const std::string& Path) {
  std::vector<uint8_t> head(65536);
  try {
    TFileStream file(Path, fmOpenRead);
    // Shrunk to what was read, so that the bounds tests see the real length of a short file.
    head.resize(size_t(file.Read(head.data(), int64_t(head.size()))));
  } catch (const std::exception&) {
    return false;
  }
  return RawSignature(head) || TiffRaw(head);
}

const std::vector<std::string>& CameraRawExtensions() {
  static const std::vector<std::string> List = {".dng", ".cr2", ".cr3", ".crw", ".nef", ".nrw", ".arw",
                                                ".srf", ".sr2", ".orf", ".rw2", ".raf", ".pef", ".srw",
                                                ".x3f", ".3fr", ".iiq", ".mrw", ".erf", ".kdc", ".dcr"};
  return List;
}

bool IsCameraRawExtension(const std::string& Ext) {
  const auto& list = CameraRawExtensions();
  // An exact comparison: ".cr2" is found, ".CR2" and "cr2" are not.
  return std::find(list.begin(), list.end(), Ext) != list.end();
}

void LoadCameraRaw(const std::string& Path, bool Preview, int32_t Depth, TDynImageDataArray& Images) {
  TFileStream file(Path, fmOpenRead);
  const int64_t size = file.Size();
  // The whole file is held in memory, so the size is limited to 2,147,483,647 bytes before the
  // buffer is allocated.
  if (size <= 0 || size > int64_t(INT32_MAX)) throw EImagingError("LibRaw: the file is empty or too large");
  std::vector<uint8_t> data(static_cast<size_t>(size));
  file.ReadBuffer(data.data(), size);
  DecodeCameraRaw(data.data(), data.size(), Preview, Depth, Images);
}

void DecodeCameraRaw(const uint8_t* Data, size_t Size, bool Preview, int32_t Depth, TDynImageDataArray& Images) {
  try {
    Decode(Data, Size, Preview, Depth, Images);
  } catch (...) {
    // Frees everything in the array, including entries the caller passed in, then passes the same
    // exception on.
    for (TImageData& i : Images) FreeImage(i);
    Images.clear();
    throw;
  }
}

void TCameraRawFileFormat::Define() {
  Name = "Camera RAW";
  Features = CanLoad;
  std::string masks;
  for (const std::string& e : CameraRawExtensions()) masks += (masks.empty() ? "*" : ",*") + e;
  AddMasks(masks);
  RegisterOption(ImagingRawDepth, &Depth);
  RegisterOption(ImagingRawPreview, &Preview);
}

bool TCameraRawFileFormat::TestFormat(TIOHandle Handle) {
  // 16 bytes are enough: the longest signature ends at byte 15.
  return RawSignature(PeekInput(GetIO(), Handle, 16));
}

bool TCameraRawFileFormat::LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool) {
  std::vector<uint8_t> data;
  if (!ReadWholeInput(GetIO(), Handle, data) || data.empty()) return false;
  // The level argument is ignored, since Decode yields a single picture. Unreadable or empty input
  // returns false above, whereas decoding errors are thrown.
  Decode(data.data(), data.size(), Preview != 0, Depth, Images);
  return !Images.empty();
}

void RegisterCameraRawFormat() { RegisterFileFormatClass<TCameraRawFileFormat>(); }
