/*
 * Decodes and encodes HEIF-family pictures through libheif, converting between the library's R, G,
 * B, A byte order and the bitmap's B, G, R, A. Loading copies the rest of the stream into memory,
 * decodes the primary image, builds a fresh bitmap from it and then collects the metadata. Saving
 * goes the other way and writes the finished file through a callback at the very end. One flag
 * picks HEVC or AV1, so both graphic classes share this code. The libheif objects sit in small
 * owner structs, so a throw at any step still releases them.
 */
#include "heif/heif_image.h"

#include <libheif/heif.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/errors.h"
#include "engine/streams.h"
#include "platform/lazy_library.h"

namespace {

// libheif and its codecs, bound on first use.
TLazyLibrary& Heif() {
  static TLazyLibrary library("libheif.so.1", "libheif");
  return library;
}
#define HEIF(Fn) LAZY_CALL(Heif(), Fn)

// Owners of libheif objects so every path releases them.
struct TContext {
  // Allocated as the struct is built and possibly null, so users test P before the first call.
  heif_context* P = HEIF(heif_context_alloc)();
  ~TContext() {
    if (P) HEIF(heif_context_free)(P);
  }
};
struct THandle {
  // Filled through &P by the call that creates the handle. The struct must not be copied, or both
  // copies would release the same pointer.
  heif_image_handle* P = nullptr;
  ~THandle() {
    if (P) HEIF(heif_image_handle_release)(P);
  }
};
struct TImage {
  heif_image* P = nullptr;
  ~TImage() {
    if (P) HEIF(heif_image_release)(P);
  }
};
struct TEncoder {
  heif_encoder* P = nullptr;
  ~TEncoder() {
    if (P) HEIF(heif_encoder_release)(P);
  }
};

// Raises a save failure that names the step and keeps libheif's reason.
void Check(const heif_error& Error, const char* Step) {
  if (Error.code == heif_error_Ok) return;
  throw EImagingError(FormatStr("%s failed: %s", Step, Error.message ? Error.message : "unknown error"));
}

// The callback heif_context_write uses to deliver the file; UserData is the TStream. An exception
// must not unwind through the C library, so it becomes an error code, which Check turns back into
// an exception on the far side. The messages are literals, so their pointers stay valid after the
// return.
heif_error WriteToStream(heif_context*, const void* Data, size_t Size, void* UserData) {
  heif_error result{heif_error_Ok, heif_suberror_Unspecified, "Success"};
  try {
    static_cast<TStream*>(UserData)->WriteBuffer(Data, int64_t(Size));
  } catch (const std::exception&) {
    // The stream's own message cannot cross libheif; the caller reports it.
    result = {heif_error_Encoding_error, heif_suberror_Cannot_write_output_data, "Cannot write the output"};
  }
  return result;
}

bool AnyTranslucent(const TBitmap& Bitmap) {
  for (int32_t y = 0; y < Bitmap.Height(); ++y) {
    // Alpha is the fourth byte of each pixel, so for x = 2 it is row[11]. The first value other
    // than 255 ends the scan.
    const uint8_t* row = Bitmap.ScanLine(y);
    for (int32_t x = 0; x < Bitmap.Width(); ++x)
      if (row[size_t(x) * 4 + 3] != 255) return true;
  }
  return false;
}

// H.273 matrix 16 (YCgCo-Re), which this libheif does not know.
constexpr int MatrixYCgCoRe = 16;

// libheif refuses to hand out a colour box with a matrix it does not know;
// the box itself ('colr', 'nclx', primaries, transfer, matrix) is then read
// from the file.
bool NamesYCgCoRe(const heif_image_handle* Handle, const std::vector<uint8_t>& File) {
  heif_color_profile_nclx* nclx = nullptr;
  const heif_error error = HEIF(heif_image_handle_get_nclx_color_profile)(Handle, &nclx);
  // Freed whatever the outcome, since only the error code matters here.
  if (nclx) HEIF(heif_nclx_color_profile_free)(nclx);
  // Success or any other error ends the test, so the whole file is searched only when libheif has
  // refused the matrix.
  if (error.subcode != heif_suberror_Unknown_NCLX_matrix_coefficients) return false;
  static const uint8_t tag[] = {'c', 'o', 'l', 'r', 'n', 'c', 'l', 'x'};
  // From the start of the tag, 8 bytes of names, 2 of primaries and 2 of transfer put the
  // big-endian matrix at bytes 12 and 13; 00 10 there gives 16. At least 14 bytes must remain for
  // that read. A match with another matrix only moves the search on by one byte.
  for (auto at = File.begin(); (at = std::search(at, File.end(), tag, tag + 8)) != File.end(); ++at)
    if (File.end() - at >= 14 && (at[12] << 8 | at[13]) == MatrixYCgCoRe) return true;
  return false;
}

// The first Exif item (after its offset to the TIFF header) and XMP item.
void ReadMetadata(heif_image_handle* Handle, TPictureMetadata& Meta) {
  // Starts from a blank record so that nothing from an earlier load survives when this file has no
  // such blocks.
  Meta = TPictureMetadata{};
  Meta.Upright = true;
  // Stores in Out the first usable block among at most 16 of the given type. A null ContentType
  // skips the content check, as for Exif.
  auto block = [&](const char* Type, const char* ContentType, std::string& Out) {
    heif_item_id ids[16];
    const int n = HEIF(heif_image_handle_get_list_of_metadata_block_IDs)(Handle, Type, ids, 16);
    for (int i = 0; i < n && Out.empty(); ++i) {
      if (ContentType) {
        const char* type = HEIF(heif_image_handle_get_metadata_content_type)(Handle, ids[i]);
        if (!type || std::strcmp(type, ContentType) != 0) continue;
      }
      const size_t size = HEIF(heif_image_handle_get_metadata_size)(Handle, ids[i]);
      // Empty blocks and those above 256 MiB are passed over, and the next one is tried.
      if (size == 0 || size > (size_t(1) << 28)) continue;
      std::string data(size, '\0');
      // Read into a local string first, so a failed read leaves Out empty and the loop goes on.
      if (HEIF(heif_image_handle_get_metadata)(Handle, ids[i], data.data()).code != heif_error_Ok) continue;
      Out = std::move(data);
    }
  };
  std::string exif;
  block("Exif", nullptr, exif);
  if (exif.size() > 4) {
    // The first four bytes are a big-endian count of bytes between themselves and the TIFF header.
    // With 00 00 00 06, ten bytes are removed: the field and six more.
    const uint32_t offset = uint32_t(uint8_t(exif[0])) << 24 | uint32_t(uint8_t(exif[1])) << 16 |
                            uint32_t(uint8_t(exif[2])) << 8 | uint8_t(exif[3]);
    // Subtracting on the right avoids overflow in 4 + offset, and the size test above keeps the
    // subtraction from wrapping.
    if (offset <= exif.size() - 4) {
      exif.erase(0, 4 + size_t(offset));
      // Kept only with a full 8-byte TIFF header in either byte order. The explicit length 4
      // matters because the marks contain a zero byte.
      if (exif.size() >= 8 && (exif.compare(0, 4, "II*\0", 4) == 0 || exif.compare(0, 4, "MM\0*", 4) == 0))
        Meta.Exif = std::move(exif);
    }
  }
  block("mime", "application/rdf+xml", Meta.Xmp);
}

}  // namespace

THeicImage::THeicImage() {
  Bitmap.SetPixelFormat(pf32bit);
  Bitmap.SetSize(1, 1);
}

void THeicImage::Assign(const TGraphic& Source) {
  const TBitmap* source = dynamic_cast<const TBitmap*>(&Source);
  if (!source) return;
  // Built aside and moved in at the end, so Bitmap is not left half filled if a step throws.
  TBitmap result;
  result.SetPixelFormat(pf32bit);
  result.SetSize(source->Width(), source->Height());
  // Rows can be copied whole only when the source already has this 32-bit blue-first layout; other
  // sources go pixel by pixel through named channels.
  if (source->PixelFormat() == pf32bit && !source->RedFirst()) {
    for (int32_t y = 0; y < source->Height(); ++y)
      std::memcpy(result.ScanLine(y), source->ScanLine(y), size_t(source->Width()) * 4);
  } else {
    for (int32_t y = 0; y < source->Height(); ++y) {
      uint8_t* out = result.ScanLine(y);
      for (int32_t x = 0; x < source->Width(); ++x, out += 4) {
        const TPixel32 p = source->Pixel(x, y);
        out[0] = p.B;
        out[1] = p.G;
        out[2] = p.R;
        out[3] = p.A;
      }
    }
  }
  Bitmap = std::move(result);
}

void THeicImage::LoadFromStream(TStream& Stream) {
  TContext context;
  if (!context.P) throw EImagingError("Decoding error");
  // Only the bytes from the current position onward belong to the picture.
  const int64_t size = Stream.Size() - Stream.Position();
  if (size <= 0 || size > int64_t(INT32_MAX)) throw EImagingError("Decoding error");
  std::vector<uint8_t> buffer(static_cast<size_t>(size));
  Stream.ReadBuffer(buffer.data(), size);

  THandle handle;
  TImage image;
  // The context reads straight from buffer, which must not be resized or moved during decoding.
  if (HEIF(heif_context_read_from_memory_without_copy)(context.P, buffer.data(), buffer.size(), nullptr).code !=
          heif_error_Ok ||
      HEIF(heif_context_get_primary_image_handle)(context.P, &handle.P).code != heif_error_Ok)
    throw EImagingError("Decoding error");
  // libheif would convert these planes with another matrix; the AVIF row
  // reads such files through libavif instead.
  if (NamesYCgCoRe(handle.P, buffer)) throw EImagingError("libheif does not know the YCgCo-Re matrix");
  if (HEIF(heif_decode_image)(handle.P, &image.P, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr).code !=
      heif_error_Ok)
    throw EImagingError("Decoding error");

  // The decoded image's own size: libheif applies the file's crop and
  // rotation, so it may differ from the handle's before the transform.
  const int width = HEIF(heif_image_get_width)(image.P, heif_channel_interleaved);
  const int height = HEIF(heif_image_get_height)(image.P, heif_channel_interleaved);
  int stride = 0;
  const uint8_t* plane = HEIF(heif_image_get_plane_readonly)(image.P, heif_channel_interleaved, &stride);
  // Rows may carry padding, so stride can exceed width * 4. A smaller one would make the copy
  // below run past the row.
  if (!plane || stride < 1 || width <= 0 || height <= 0 || int64_t(stride) < int64_t(width) * 4)
    throw EImagingError("Failed to get image plane");

  TBitmap result;
  result.SetPixelFormat(pf32bit);
  result.SetSize(width, height);
  for (int y = 0; y < height; ++y) {
    const uint8_t* src = plane + size_t(y) * size_t(stride);
    uint8_t* dst = result.ScanLine(y);
    for (int x = 0; x < width; ++x, src += 4, dst += 4) {
      dst[0] = src[2];
      dst[1] = src[1];
      dst[2] = src[0];
      dst[3] = src[3];
    }
  }
  // Replaced only now, so a failed decode leaves the previous picture in place.
  Bitmap = std::move(result);
  ReadMetadata(handle.P, Metadata);
}

void THeicImage::SaveToStream(TStream& Stream) {
  const heif_compression_format compression = UseHevc ? heif_compression_HEVC : heif_compression_AV1;
  const int32_t width = Bitmap.Width(), height = Bitmap.Height();
  if (width <= 0 || height <= 0) throw EImagingError("There is no image to save.");
  TContext context;
  if (!context.P) throw EImagingError("Allocating the libheif context failed");

  // Pictures with any transparency keep it; opaque ones are stored as RGB.
  const bool withAlpha = AnyTranslucent(Bitmap);
  const int bytesPerPixel = withAlpha ? 4 : 3;
  TImage image;
  Check(HEIF(heif_image_create)(width, height, heif_colorspace_RGB,
                          withAlpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &image.P),
        "Creating the image");
  // The depth passed is that of the whole pixel: 4 x 8 = 32 or 3 x 8 = 24.
  Check(HEIF(heif_image_add_plane)(image.P, heif_channel_interleaved, width, height, withAlpha ? 32 : 24),
        "Adding the image plane");
  int stride = 0;
  uint8_t* plane = HEIF(heif_image_get_plane)(image.P, heif_channel_interleaved, &stride);
  if (!plane || int64_t(stride) < int64_t(width) * bytesPerPixel)
    throw EImagingError("Getting the image plane failed");
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* src = Bitmap.ScanLine(y);
    uint8_t* dst = plane + size_t(y) * size_t(stride);
    // The source always steps by 4 and the target by 3 or 4: in an opaque picture pixel 2 goes
    // from byte 8 to byte 6.
    for (int32_t x = 0; x < width; ++x, src += 4, dst += bytesPerPixel) {
      dst[0] = src[2];
      dst[1] = src[1];
      dst[2] = src[0];
      if (withAlpha) dst[3] = src[3];
    }
  }

  TEncoder encoder;
  if (HEIF(heif_context_get_encoder_for_format)(context.P, compression, &encoder.P).code != heif_error_Ok || !encoder.P)
    throw EImagingError(UseHevc ? "No HEVC encoder available" : "No AV1 encoder available");
  if (Quality < 0)
    Check(HEIF(heif_encoder_set_lossless)(encoder.P, 1), "Setting lossless encoding");
  else
    Check(HEIF(heif_encoder_set_lossy_quality)(encoder.P, Quality), "Setting the quality");
  // The profile belongs to the image and must be attached before encoding, while Exif and XMP need
  // the handle that encoding returns.
  if (!Metadata.Icc.empty())
    Check(HEIF(heif_image_set_raw_color_profile)(image.P, "prof", Metadata.Icc.data(), Metadata.Icc.size()),
          "Setting the colour profile");
  THandle encoded;
  Check(HEIF(heif_context_encode_image)(context.P, image.P, encoder.P, nullptr, &encoded.P), "Encoding the image");
  // The size test keeps the cast to int in range; a larger block is left out without an error.
  if (!Metadata.Exif.empty() && Metadata.Exif.size() < size_t(INT32_MAX))
    Check(HEIF(heif_context_add_exif_metadata)(context.P, encoded.P, Metadata.Exif.data(), int(Metadata.Exif.size())),
          "Adding the EXIF block");
  if (!Metadata.Xmp.empty() && Metadata.Xmp.size() < size_t(INT32_MAX))
    Check(HEIF(heif_context_add_XMP_metadata)(context.P, encoded.P, Metadata.Xmp.data(), int(Metadata.Xmp.size())),
          "Adding the XMP packet");

  heif_writer writer{};
  writer.writer_api_version = 1;
  writer.write = WriteToStream;
  // Nothing reaches Stream before this call, so a failure in any earlier step leaves it untouched.
  Check(HEIF(heif_context_write)(context.P, &writer, &Stream), "Writing the file");
}

const TGraphicClass& THeicImage::ClassType() {
  static const TGraphicClass record{"THeicImage", [] { return std::make_unique<THeicImage>(); }, nullptr,
                                    [] { return std::string("heic"); }};
  return record;
}

const TGraphicClass& TAvifImage::ClassType() {
  // A separate record, because its factory must build the class whose constructor turns UseHevc
  // off.
  static const TGraphicClass record{"TAvifImage", [] { return std::make_unique<TAvifImage>(); }, nullptr,
                                    [] { return std::string("avif"); }};
  return record;
}

void RegisterHeifGraphics() {
  RegisterFileFormat("heic", "HEIC Image", THeicImage::ClassType());
  RegisterFileFormat("avif", "AVIF Image", TAvifImage::ClassType());
}

void UnregisterHeifGraphics() {
  UnregisterGraphicClass(THeicImage::ClassType());
  UnregisterGraphicClass(TAvifImage::ClassType());
}
