// Adapters from the second engine's registry to the image engine's codecs,
// and the registration list of every second-engine format.
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/conversion.h"
#include "engine/errors.h"
#include "engine/file_format.h"
#include "engine/formats/bmp.h"
#include "engine/formats/gif.h"
#include "engine/formats/jpeg.h"
#include "engine/formats/portable_map.h"
#include "engine/formats/psd.h"
#include "engine/formats/targa.h"
#include "engine/formats/tiff.h"
#include "engine/formats/xpm.h"
#include "engine/streams.h"
#include "raster2/raster_formats.h"
#include "raster2/raster_png.h"
#include "raster2/avif_format.h"
#include "raster2/webp_format.h"

namespace {

// Frees the whole array on every way out, exceptions included. An image that has to outlive the
// scope must first be removed from Images, as DecodeFirst does.
struct TImagesGuard {
  TDynImageDataArray Images;
  ~TImagesGuard() { FreeImagesInArray(Images); }
};

// Owns one engine image for a scope. InitImage runs first so that the destructor's FreeImage has a
// valid empty record to work on even when nothing was ever loaded.
struct TImageGuard {
  TImageData Image{};
  TImageGuard() { InitImage(Image); }
  ~TImageGuard() { FreeImage(Image); }
};

// Looks the class up on each call and returns the registered object itself, not a copy. A field
// changed through this reference is therefore changed for every user of that format, which is why
// the callers that set fields wrap them in TFieldScope.
TImageFileFormat& FindEngineFormat(const std::type_info& Class) {
  TImageFileFormat* format = FindFormatByClass(Class);
  if (!format) throw ERasterError("The image reader is not registered for this image format.");
  return *format;
}

// The engine's content test at the stream's position.
bool EngineTest(TImageFileFormat& Format, TStream& Stream) {
  // The stream functions have to be selected before GetIO fetches them, because Open is given a
  // TStream pointer as its source.
  SetIO(StreamIO);
  const TIOFunctions io = GetIO();
  TIOHandle handle = io.Open(&Stream, omReadOnly);
  if (!handle) return false;
  bool result = false;
  try {
    result = Format.TestFormat(handle);
  } catch (const std::exception&) {
    // A test that throws counts as "not this format", so probing foreign data ends in false and
    // the handle is still closed below.
    result = false;
  }
  io.Close(handle);
  return result;
}

// Image must be initialised by the caller, since its old contents are freed here. That happens
// only after the decode succeeded, so a failed read leaves Image as it was.
void DecodeFirst(TImageFileFormat& Format, TStream& Stream, TImageData& Image) {
  TImagesGuard images;
  // The order of the tests matters: the array must be known to have an entry before its first
  // image is examined.
  if (!Format.LoadFromStream(Stream, images.Images, true) || images.Images.empty() || !TestImage(images.Images[0]))
    throw ERasterError(FormatStr("The %s data could not be read.", Format.Name.c_str()));
  FreeImage(Image);
  Image = images.Images[0];
  // The assignment above copied the record with its pixel pointer, so two records now name one
  // block. Erasing the entry without freeing it leaves Image as the only owner; otherwise the
  // guard would free the pixels Image still points to.
  images.Images.erase(images.Images.begin());
}

// Sets a field for one scope and puts the old value back in the destructor, so a codec that throws
// does not leave a changed setting in the shared format object.
template <class T>
struct TFieldScope {
  T& Field;
  T Saved;
  // Saved takes the old value in the initialiser list, before the body overwrites the field.
  TFieldScope(T& F, T Value) : Field(F), Saved(F) { Field = Value; }
  ~TFieldScope() { Field = Saved; }
};

}  // namespace

// Copies row by row through Scanline, so the bitmap may store its rows in either order. Image
// itself is never changed.
void ImageDataToRasterBitmap(const TImageData& Image, TRasterBitmap& Bitmap) {
  TImageGuard copy;
  const TImageData* source = &Image;
  // These three layouts are read directly. Anything else is converted in a private clone, because
  // the source is const, and the guard frees that clone even when the conversion fails.
  if (Image.Format != ifA8R8G8B8 && Image.Format != ifR8G8B8 && Image.Format != ifX8R8G8B8) {
    if (!CloneImage(Image, copy.Image) || !ConvertToFormat(copy.Image, ifA8R8G8B8))
      throw ERasterError("The image could not be converted to 32 bits.");
    source = &copy.Image;
  }
  const int32_t w = source->Width, h = source->Height;
  Bitmap.SetSize(w, h);
  for (int32_t y = 0; y < h; ++y) {
    TRasterPixel* out = Bitmap.Scanline(y);
    if (source->Format == ifA8R8G8B8) {
      // A8R8G8B8 lies in memory as blue, green, red, alpha, the same order as TRasterPixel, so
      // whole rows can be copied.
      std::memcpy(out, source->Bits + size_t(y) * size_t(w) * 4, size_t(w) * 4);
    } else if (source->Format == ifX8R8G8B8) {
      // The fourth byte carries no alpha in this format. It is skipped and 255 is stored, as a
      // zero taken over from it would make the pixel transparent.
      const uint8_t* in = source->Bits + size_t(y) * size_t(w) * 4;
      for (int32_t x = 0; x < w; ++x, in += 4) out[x] = TRasterPixel{in[0], in[1], in[2], 255};
    } else {
      // Rows of three-byte pixels follow each other without padding: with a width of 5, row 2
      // starts at byte 2 * 5 * 3 = 30.
      const uint8_t* in = source->Bits + size_t(y) * size_t(w) * 3;
      for (int32_t x = 0; x < w; ++x, in += 3) out[x] = TRasterPixel{in[0], in[1], in[2], 255};
    }
  }
}

// Hands the pixel block over only for a valid A8R8G8B8 image without a palette; the InitImage
// below would lose track of a palette. In all other cases the pixels are copied and Image stays
// with its owner.
void MoveImageDataToRasterBitmap(TImageData& Image, TRasterBitmap& Bitmap) {
  if (Image.Format != ifA8R8G8B8 || !TestImage(Image) || Image.Palette) return ImageDataToRasterBitmap(Image, Bitmap);
  Bitmap.AdoptPixels(Image.Width, Image.Height, reinterpret_cast<TRasterPixel*>(Image.Bits));
  // Clears the record without freeing it. The block now belongs to the bitmap, and a later
  // FreeImage on Image must not release it.
  InitImage(Image);
}

// Image must be an initialised record, because its previous contents are freed first. With
// Opaque24 the alpha is dropped, not blended: a pixel with colour 10, 20, 30 and alpha 0 is stored
// as 10, 20, 30.
void RasterBitmapToImageData(const TRasterBitmap& Bitmap, TImageData& Image, bool Opaque24) {
  FreeImage(Image);
  const int32_t w = Bitmap.Width(), h = Bitmap.Height();
  if (!NewImage(w, h, Opaque24 ? ifR8G8B8 : ifA8R8G8B8, Image))
    throw ERasterError(FormatStr("Image too big (%dx%d)", w, h));
  for (int32_t y = 0; y < h; ++y) {
    const TRasterPixel* in = Bitmap.Scanline(y);
    if (!Opaque24) {
      std::memcpy(Image.Bits + size_t(y) * size_t(w) * 4, in, size_t(w) * 4);
      continue;
    }
    uint8_t* out = Image.Bits + size_t(y) * size_t(w) * 3;
    for (int32_t x = 0; x < w; ++x, out += 3) {
      out[0] = in[x].blue;
      out[1] = in[x].green;
      out[2] = in[x].red;
    }
  }
}

// ---------------------------------------------------------------------------
// Generic adapters

TImageFileFormat& TRasterEngineReader::EngineFormat() {
  return FindEngineFormat(FEngineFormat);
}

bool TRasterEngineReader::InternalCheck(TStream& Stream) {
  return EngineTest(EngineFormat(), Stream);
}

void TRasterEngineReader::Decode(TStream& Stream, TImageData& Image) {
  DecodeFirst(EngineFormat(), Stream, Image);
}

// After a handover the guard holds an empty image and frees nothing; after a copy it frees the
// decoded one.
void TRasterEngineReader::InternalRead(TStream& Stream, TRasterBitmap& Bitmap) {
  TImageGuard image;
  Decode(Stream, image.Image);
  MoveImageDataToRasterBitmap(image.Image, Bitmap);
  double dpiX = 0, dpiY = 0;
  // The density comes from metadata kept outside the image, so it is asked for after the decode.
  // When there is none, the resolution fields are not touched here.
  if (GlobalMetadata().GetPhysicalPixelSize(ruDpi, dpiX, dpiY)) {
    Bitmap.ResolutionX = dpiX;
    Bitmap.ResolutionY = dpiY;
  }
}

TImageFileFormat& TRasterEngineWriter::EngineFormat() {
  return FindEngineFormat(FEngineFormat);
}

// The format is looked up first, so a missing codec raises before any pixels are copied.
// EngineFormat and Opaque24 are virtual and let a subclass choose the codec and the depth without
// replacing this method.
void TRasterEngineWriter::InternalWrite(TStream& Stream, const TRasterBitmap& Bitmap) {
  TImageFileFormat& format = EngineFormat();
  TImagesGuard images;
  images.Images.resize(1);
  // RasterBitmapToImageData begins by freeing its target, so the new entry has to be a valid empty
  // image.
  InitImage(images.Images[0]);
  RasterBitmapToImageData(Bitmap, images.Images[0], Opaque24());
  if (!format.SaveToStream(Stream, images.Images, true))
    throw ERasterError(FormatStr("The image could not be written as %s.", format.Name.c_str()));
}

// ---------------------------------------------------------------------------
// Per-format classes

TRasterReaderJpeg::TRasterReaderJpeg() : TRasterEngineReader(typeid(TJpegFileFormat)) {}

void TRasterReaderJpeg::Decode(TStream& Stream, TImageData& Image) {
  auto& jpeg = static_cast<TJpegFileFormat&>(EngineFormat());
  // The cast holds because the constructor names TJpegFileFormat as the class to find. The speed
  // setting lasts for this decode only and then returns to its former value.
  TFieldScope<int32_t> fast(jpeg.FastDecode, Performance == jpBestSpeed ? 1 : 0);
  DecodeFirst(jpeg, Stream, Image);
}

// A type_info object lives until the program ends, so the adapters can keep a reference to it.
TRasterWriterJPEG::TRasterWriterJPEG() : TRasterEngineWriter(typeid(TJpegFileFormat)) {}
TRasterReaderGif::TRasterReaderGif() : TRasterEngineReader(typeid(TGIFFileFormat)) {}
TRasterReaderBMP::TRasterReaderBMP() : TRasterEngineReader(typeid(TBitmapFileFormat)) {}
TRasterWriterBMP::TRasterWriterBMP() : TRasterEngineWriter(typeid(TBitmapFileFormat)) {}
TRasterReaderPSD::TRasterReaderPSD() : TRasterEngineReader(typeid(TPSDFileFormat)) {}
TRasterReaderTarga::TRasterReaderTarga() : TRasterEngineReader(typeid(TTargaFileFormat)) {}
TFPWriterTarga::TFPWriterTarga() : TRasterEngineWriter(typeid(TTargaFileFormat)) {}
TRasterReaderTiff::TRasterReaderTiff() : TRasterEngineReader(typeid(TTiffLibFileFormat)) {}
TRasterWriterTiff::TRasterWriterTiff() : TRasterEngineWriter(typeid(TTiffLibFileFormat)) {}
TRasterReaderXPM::TRasterReaderXPM() : TRasterEngineReader(typeid(TXPMFileFormat)) {}
TFPWriterXPM::TFPWriterXPM() : TRasterEngineWriter(typeid(TXPMFileFormat)) {}
// Both PNM classes override EngineFormat, so the type passed here and in the writer below is never
// looked up.
TFPReaderPNM::TFPReaderPNM() : TRasterEngineReader(typeid(TPortableMapFileFormat)) {}
TFPWriterPNM::TFPWriterPNM() : TRasterEngineWriter(typeid(TPortableMapFileFormat)) {}

void TRasterReaderBMP::InternalRead(TStream& Stream, TRasterBitmap& Bitmap) {
  TRasterEngineReader::InternalRead(Stream, Bitmap);
  // Automatic transparency, for pictures that carry no alpha of their own:
  // the colour of the bottom-left pixel is the background.
  if (TransparencyMode != 0 || Bitmap.Empty() || Bitmap.HasTransparentPixels()) return;
  // The key has to be a copy. Its own pixel is cleared when the loop reaches the last row, and a
  // reference would then stop matching the rest of that row. Alpha is 255 throughout at this
  // point, so comparing whole pixels compares colours.
  const TRasterPixel key = Bitmap.Pixel(0, Bitmap.Height() - 1);
  for (int32_t y = 0; y < Bitmap.Height(); ++y) {
    TRasterPixel* row = Bitmap.Scanline(y);
    for (int32_t x = 0; x < Bitmap.Width(); ++x)
      if (row[x] == key) row[x] = RasterTransparent;
  }
}

void TFPWriterXPM::InternalWrite(TStream& Stream, const TRasterBitmap& Bitmap) {
  auto& xpm = static_cast<TXPMFileFormat&>(EngineFormat());
  // The base method looks up the same registered object, so it saves with the setting made here.
  TFieldScope<int32_t> chars(xpm.MinCharsPerPixel, ColorCharSize);
  TRasterEngineWriter::InternalWrite(Stream, Bitmap);
}

namespace {

// Tried in this order, and the first class whose test accepts the stream wins.
const std::type_info* const NetpbmClasses[] = {&typeid(TPBMFileFormat), &typeid(TPGMFileFormat),
                                               &typeid(TPPMFileFormat), &typeid(TPAMFileFormat),
                                               &typeid(TPFMFileFormat)};

// The Netpbm class whose magic the stream carries, or null.
TImageFileFormat* DetectNetpbm(TStream& Stream) {
  for (const std::type_info* c : NetpbmClasses)
    if (TImageFileFormat* f = FindFormatByClass(*c); f && EngineTest(*f, Stream)) return f;
  // The callers treat null differently: InternalCheck reports false, while Decode goes on with the
  // PPM codec.
  return nullptr;
}

}  // namespace

TImageFileFormat& TFPReaderPNM::EngineFormat() {
  return FindEngineFormat(typeid(TPPMFileFormat));
}

bool TFPReaderPNM::InternalCheck(TStream& Stream) {
  return DetectNetpbm(Stream) != nullptr;
}

// Detects the map again instead of relying on an earlier check, so it also works when
// InternalCheck was never called.
void TFPReaderPNM::Decode(TStream& Stream, TImageData& Image) {
  TImageFileFormat* format = DetectNetpbm(Stream);
  DecodeFirst(format ? *format : EngineFormat(), Stream, Image);
}

TImageFileFormat& TFPWriterPNM::EngineFormat() {
  switch (FileType) {
    case 1:
      return FindEngineFormat(typeid(TPBMFileFormat));
    case 2:
      return FindEngineFormat(typeid(TPGMFileFormat));
    // Values other than 1 and 2 also end up here and give a pixmap.
    default:
      return FindEngineFormat(typeid(TPPMFileFormat));
  }
}

void TFPWriterPNM::InternalWrite(TStream& Stream, const TRasterBitmap& Bitmap) {
  if (FileType != 1) return TRasterEngineWriter::InternalWrite(Stream, Bitmap);
  // The header is text and the rows that follow are binary. A bitmap of 10 by 3 starts with "P4",
  // then "10 3", each ended by a line feed, followed by three rows of (10 + 7) / 8 = 2 bytes.
  const std::string header = FormatStr("P4\n%d %d\n", Bitmap.Width(), Bitmap.Height());
  Stream.WriteBuffer(header.data(), int64_t(header.size()));
  // One bit per pixel, 1 for black: dark pixels (Rec. 601 luma below half) are black.
  std::vector<uint8_t> row((size_t(Bitmap.Width()) + 7) / 8);
  for (int32_t y = 0; y < Bitmap.Height(); ++y) {
    // Bits are only ever set below, so without this the black pixels of the previous row would
    // show through.
    std::fill(row.begin(), row.end(), 0);
    const TRasterPixel* in = Bitmap.Scanline(y);
    // The weights add up to 1000: grey 127 gives 127000 and is black, grey 128 gives 128000 and is
    // white. The leftmost pixel takes the highest bit, so x = 10 sets 0x80 >> 2 = 0x20 in byte 1.
    // Alpha plays no part.
    for (int32_t x = 0; x < Bitmap.Width(); ++x)
      if (299 * in[x].red + 587 * in[x].green + 114 * in[x].blue < 128 * 1000)
        row[size_t(x) / 8] |= uint8_t(0x80 >> (x % 8));
    Stream.WriteBuffer(row.data(), int64_t(row.size()));
  }
}

// ---------------------------------------------------------------------------
// Registration

namespace {

// The result is a factory, not a reader: each call of it makes a new object, so options set on one
// reader do not carry over to the next.
template <class T>
TRasterReaderClass ReaderOf() {
  return [] { return std::unique_ptr<TFPCustomImageReader>(std::make_unique<T>()); };
}

template <class T>
TRasterWriterClass WriterOf() {
  return [] { return std::unique_ptr<TFPCustomImageWriter>(std::make_unique<T>()); };
}

}  // namespace

void RegisterRaster2Formats() {
  // The flag is set before the first registration, so a repeated call adds no second set of
  // entries. The order of the calls below is significant and should be kept when a format is
  // added.
  static bool done = false;
  if (done) return;
  done = true;
  // iGO maps, XWD and Phoxo have no reader here: the registry answers them
  // with its "not registered" text.
  RegisterFormatHandlers(ifJpeg, ReaderOf<TRasterReaderJpeg>(), WriterOf<TRasterWriterJPEG>(), true, "JPEG Graphics",
                         "jpg;jpeg");
  RegisterFormatHandlers(ifPng, ReaderOf<TRasterReaderPNG>(), WriterOf<TRasterWriterPNG>(), true,
                         "Portable Network Graphics", "png");
  RegisterFormatReader(ifGif, ReaderOf<TRasterReaderGif>(), true, "GIF Graphics", "gif");
  RegisterFormatHandlers(ifBmp, ReaderOf<TRasterReaderBMP>(), WriterOf<TRasterWriterBMP>(), true, "BMP Format", "bmp");
  RegisterFormatReader(ifPsd, ReaderOf<TRasterReaderPSD>(), true, "Photoshop Format", "psd;pdd");
  RegisterFormatReader(ifTarga, ReaderOf<TRasterReaderTarga>(), true, "TARGA Format", "tga");
  RegisterFormatWriter(ifTarga, WriterOf<TFPWriterTarga>(), false, "TARGA Format", "tga");
  RegisterFormatHandlers(ifTiff, ReaderOf<TRasterReaderTiff>(), WriterOf<TRasterWriterTiff>(), true,
                         "Tagged Image File Format", "tif;tiff");
  RegisterFormatReader(ifXPixMap, ReaderOf<TRasterReaderXPM>(), true, "XPM Format", "xpm");
  RegisterFormatWriter(ifXPixMap, WriterOf<TFPWriterXPM>(), false, "XPM Format", "xpm");
  RegisterFormatHandlers(ifPortableAnyMap, ReaderOf<TFPReaderPNM>(), WriterOf<TFPWriterPNM>(), false,
                         "Netpbm Portable aNyMap", "pnm;pbm;pgm;ppm");
  RegisterWebPFormat();
  RegisterAvifFormat();
}
