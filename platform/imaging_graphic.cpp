/*
 * Connects the engine's file formats to the picture system through bitmap classes. Loading goes
 * from the stream into an engine image and from there into the bitmap's pixels; saving takes the
 * way back, with the class's fields written into the engine's global options for the length of the
 * save. The per-format classes differ in their option fields and in the engine format they look
 * up. Registration offers the general class for the engine's extensions first and then adds the
 * saving classes, so the engine formats must be registered before it runs.
 */
#include "platform/imaging_graphic.h"

#include <algorithm>

#include "engine/errors.h"
#include "engine/formats/bmp.h"
#include "engine/formats/dds.h"
#include "engine/formats/gif.h"
#include "engine/formats/jpeg.h"
#include "engine/formats/png.h"
#include "engine/formats/targa.h"
#include "platform/image_bridge.h"

// ---------------------------------------------------------------------------
// TImagingGraphic

TImagingGraphic::TImagingGraphic() {
  SetPixelFormat(pf24bit);
}

// The static record is one object for the whole run, so registering and unregistering refer to the
// same address. The last member is null here, where the saving classes supply a function that
// lists their extensions.
const TGraphicClass& TImagingGraphic::ClassType() {
  static const TGraphicClass record{"TImagingGraphic", [] { return std::make_unique<TImagingGraphic>(); },
                                    &TImagingGraphic::IsStreamFormatSupported, nullptr};
  return record;
}

bool TImagingGraphic::IsStreamFormatSupported(TStream& Stream) {
  return !DetectStreamFormat(Stream).empty();
}

void TImagingGraphic::LoadFromStream(TStream& Stream) {
  LoadDataFromStream(Stream);
}

// Detection and decoding are left to TSingleImage; this class only takes over the resulting
// pixels.
void TImagingGraphic::LoadDataFromStream(TStream& Stream) {
  TSingleImage image;
  image.LoadFromStream(Stream);
  Assign(image);
}

void TImagingGraphic::Assign(const TBaseImage& Source) {
  // Only the bitmap part of the object is replaced, so a derived class's option fields survive a
  // load.
  if (Source.Valid()) ImageDataToBitmap(*Source.CurrentData(), *this);
}

void TImagingGraphic::AssignTo(TBaseImage& Dest) const {
  if (auto* single = dynamic_cast<TSingleImage*>(&Dest)) {
    // Written straight into the container's own image, whose earlier pixels BitmapToImageData
    // frees.
    BitmapToImageData(*this, single->ImageData());
  } else if (auto* multi = dynamic_cast<TMultiImage*>(&Dest)) {
    TDynImageDataArray images(1);
    // BitmapToImageData frees its target before filling it, so the new element needs a defined
    // empty state first.
    InitImage(images[0]);
    BitmapToImageData(*this, images[0]);
    multi->AdoptImages(std::move(images));
  } else {
    throw EImagingError("Cannot assign a graphic to this kind of image container.");
  }
}

// ---------------------------------------------------------------------------
// TImagingGraphicForSave

TImagingGraphicForSave::TImagingGraphicForSave(TImageFileFormat* Format) {
  // DefaultExtension stays empty in this case, which turns SaveDataToStream into a no-op.
  if (!Format) return;  // a format this build does not have: the graphic only loads
  if (!Format->Extensions.empty()) DefaultExtension = Format->Extensions[0];
  // Base constructors run before a derived class's field initialisers, so this check comes before
  // the options are read into the fields.
  Format->CheckOptionsValidity();
}

// Extensions "jpg" and "jpeg" give "jpg;jpeg"; a null format gives an empty string.
std::string TImagingGraphicForSave::FileExtensionsOf(const TImageFileFormat* Format) {
  std::string result;
  if (!Format) return result;
  for (const std::string& ext : Format->Extensions) result += (result.empty() ? "" : ";") + ext;
  return result;
}

void TImagingGraphicForSave::SaveToStream(TStream& Stream) {
  // The options go back to what they were, also when the save fails. When
  // every level of the option stack is taken the values cannot be kept, and
  // popping would restore someone else's.
  struct TOptionsGuard {
    // Runs as the guard is built, so the old values are put aside before ApplyOptions overwrites
    // them.
    bool Pushed = PushOptions();
    ~TOptionsGuard() {
      if (Pushed) PopOptions();
    }
  } guard;
  // Must come before SaveDataToStream, because an override may also choose SavingFormat, as the
  // DDS class does.
  ApplyOptions();
  SaveDataToStream(Stream);
}

// Called directly rather than through SaveToStream, it saves with whatever the global options hold
// at the time.
void TImagingGraphicForSave::SaveDataToStream(TStream& Stream) {
  if (DefaultExtension.empty()) return;
  TSingleImage image;
  AssignTo(image);
  // With ifUnknown the image keeps the format that matches the bitmap's depth, for example
  // A8R8G8B8 at 32 bits.
  if (SavingFormat != ifUnknown) image.SetFormat(SavingFormat);
  // The extension, not the class, tells the engine which format to write.
  image.SaveToStream(DefaultExtension, Stream);
}

// ---------------------------------------------------------------------------
// Per-format classes

namespace {

// Each T gets its own static record, and Name counts only in the first call for that T. The stream
// test is the general one, so a saving class accepts the content of any engine format, not just
// its own. The extension list is put together when asked for, not when the record is made.
template <class T>
const TGraphicClass& SavingClass(const char* Name) {
  static const TGraphicClass record{Name, [] { return std::make_unique<T>(); },
                                    &TImagingGraphic::IsStreamFormatSupported,
                                    [] { return TImagingGraphicForSave::FileExtensionsOf(T::FileFormat()); }};
  return record;
}

}  // namespace

// The field takes the global option's value at construction; a later change of the option does not
// reach this object.
TImagingBitmap::TImagingBitmap() : TImagingGraphicForSave(FileFormat()), UseRLE(GetOption(ImagingBitmapRLE) != 0) {}
TImageFileFormat* TImagingBitmap::FileFormat() {
  return FindFormatByClass<TBitmapFileFormat>();
}
const TGraphicClass& TImagingBitmap::ClassType() {
  return SavingClass<TImagingBitmap>("TImagingBitmap");
}
void TImagingBitmap::ApplyOptions() {
  SetOption(ImagingBitmapRLE, UseRLE ? 1 : 0);
}

// Quality and Progressive start from the current global options and are written back by
// ApplyOptions on each save.
TImagingJpeg::TImagingJpeg()
    : TImagingGraphicForSave(FileFormat()),
      Quality(GetOption(ImagingJpegQuality)),
      Progressive(GetOption(ImagingJpegProgressive) != 0) {}
TImageFileFormat* TImagingJpeg::FileFormat() {
  return FindFormatByClass<TJpegFileFormat>();
}
const TGraphicClass& TImagingJpeg::ClassType() {
  return SavingClass<TImagingJpeg>("TImagingJpeg");
}
void TImagingJpeg::ApplyOptions() {
  SetOption(ImagingJpegQuality, Quality);
  SetOption(ImagingJpegProgressive, Progressive ? 1 : 0);
}

TImagingPNG::TImagingPNG()
    : TImagingGraphicForSave(FileFormat()),
      PreFilter(GetOption(ImagingPNGPreFilter)),
      CompressLevel(GetOption(ImagingPNGCompressLevel)) {}
TImageFileFormat* TImagingPNG::FileFormat() {
  return FindFormatByClass<TPNGFileFormat>();
}
const TGraphicClass& TImagingPNG::ClassType() {
  return SavingClass<TImagingPNG>("TImagingPNG");
}
void TImagingPNG::ApplyOptions() {
  SetOption(ImagingPNGPreFilter, PreFilter);
  SetOption(ImagingPNGCompressLevel, CompressLevel);
}

// Has no option fields, so the inherited empty ApplyOptions runs on save.
TImagingGIF::TImagingGIF() : TImagingGraphicForSave(FileFormat()) {}
TImageFileFormat* TImagingGIF::FileFormat() {
  return FindFormatByClass<TGIFFileFormat>();
}
const TGraphicClass& TImagingGIF::ClassType() {
  return SavingClass<TImagingGIF>("TImagingGIF");
}

TImagingTarga::TImagingTarga() : TImagingGraphicForSave(FileFormat()), UseRLE(GetOption(ImagingTargaRLE) != 0) {}
TImageFileFormat* TImagingTarga::FileFormat() {
  return FindFormatByClass<TTargaFileFormat>();
}
const TGraphicClass& TImagingTarga::ClassType() {
  return SavingClass<TImagingTarga>("TImagingTarga");
}
void TImagingTarga::ApplyOptions() {
  SetOption(ImagingTargaRLE, UseRLE ? 1 : 0);
}

TImagingDDS::TImagingDDS() : TImagingGraphicForSave(FileFormat()) {}
TImageFileFormat* TImagingDDS::FileFormat() {
  return FindFormatByClass<TDDSFileFormat>();
}
const TGraphicClass& TImagingDDS::ClassType() {
  return SavingClass<TImagingDDS>("TImagingDDS");
}
// Compression decides SavingFormat anew on each save, so a SavingFormat set by hand is
// overwritten. A value of 2 gives DXT3, while 0 or anything outside 1 to 3 gives ifUnknown, which
// leaves the pixels uncompressed in the bitmap's own format.
void TImagingDDS::ApplyOptions() {
  switch (Compression) {
    case 1:
      SavingFormat = ifDXT1;
      break;
    case 2:
      SavingFormat = ifDXT3;
      break;
    case 3:
      SavingFormat = ifDXT5;
      break;
    default:
      SavingFormat = ifUnknown;
      break;
  }
  // One plain texture: no cube map, no volume, no mipmaps.
  SetOption(ImagingDDSSaveCubeMap, 0);
  SetOption(ImagingDDSSaveVolume, 0);
  SetOption(ImagingDDSSaveMipMapCount, 1);
  SetOption(ImagingDDSSaveDepth, 1);
}

TImagingMNG::TImagingMNG()
    : TImagingGraphicForSave(FileFormat()),
      LossyCompression(GetOption(ImagingMNGLossyCompression) != 0),
      LossyAlpha(GetOption(ImagingMNGLossyAlpha) != 0),
      PreFilter(GetOption(ImagingMNGPreFilter)),
      CompressLevel(GetOption(ImagingMNGCompressLevel)),
      Quality(GetOption(ImagingMNGQuality)),
      Progressive(GetOption(ImagingMNGProgressive) != 0) {}
TImageFileFormat* TImagingMNG::FileFormat() {
  return FindFormatByClass<TMNGFileFormat>();
}
const TGraphicClass& TImagingMNG::ClassType() {
  return SavingClass<TImagingMNG>("TImagingMNG");
}
// These are MNG's own option keys, so equally named fields of the PNG, JPEG and JNG classes are
// not affected.
void TImagingMNG::ApplyOptions() {
  SetOption(ImagingMNGLossyCompression, LossyCompression ? 1 : 0);
  SetOption(ImagingMNGLossyAlpha, LossyAlpha ? 1 : 0);
  SetOption(ImagingMNGPreFilter, PreFilter);
  SetOption(ImagingMNGCompressLevel, CompressLevel);
  SetOption(ImagingMNGQuality, Quality);
  SetOption(ImagingMNGProgressive, Progressive ? 1 : 0);
}

TImagingJNG::TImagingJNG()
    : TImagingGraphicForSave(FileFormat()),
      LossyAlpha(GetOption(ImagingJNGLossyAlpha) != 0),
      PreFilter(GetOption(ImagingJNGPreFilter)),
      CompressLevel(GetOption(ImagingJNGCompressLevel)),
      Quality(GetOption(ImagingJNGQuality)),
      Progressive(GetOption(ImagingJNGProgressive) != 0) {}
TImageFileFormat* TImagingJNG::FileFormat() {
  return FindFormatByClass<TJNGFileFormat>();
}
const TGraphicClass& TImagingJNG::ClassType() {
  return SavingClass<TImagingJNG>("TImagingJNG");
}
void TImagingJNG::ApplyOptions() {
  SetOption(ImagingJNGLossyAlpha, LossyAlpha ? 1 : 0);
  SetOption(ImagingJNGPreFilter, PreFilter);
  SetOption(ImagingJNGCompressLevel, CompressLevel);
  SetOption(ImagingJNGQuality, Quality);
  SetOption(ImagingJNGProgressive, Progressive ? 1 : 0);
}

// ---------------------------------------------------------------------------
// Registration

namespace {

// Engine formats already offered as "Imaging Graphic AllInOne".
std::vector<const TImageFileFormat*> HandledFormats;
// Stays true once set, also after UnregisterGraphicTypes, which keeps the saving classes to one
// registration per run.
bool SavingClassesRegistered = false;

// A format the engine does not have is skipped without an error, and its class is then not
// registered at all.
template <class T>
void RegisterSavingClass() {
  const TImageFileFormat* format = T::FileFormat();
  if (!format) return;
  for (const std::string& ext : format->Extensions) RegisterFileFormat(ext, format->Name, T::ClassType());
  RegisterClass(T::ClassType());
}

}  // namespace

// May be called again after more engine formats have been added: only formats not yet in
// HandledFormats get their extensions registered. The walk goes from the last format to the first.
void RegisterGraphicTypes() {
  for (int32_t i = FormatCount() - 1; i >= 0; --i) {
    const TImageFileFormat* format = FormatAt(i);
    if (!format || std::find(HandledFormats.begin(), HandledFormats.end(), format) != HandledFormats.end()) continue;
    for (const std::string& ext : format->Extensions)
      RegisterFileFormat(ext, "Imaging Graphic AllInOne", TImagingGraphic::ClassType());
    HandledFormats.push_back(format);
  }
  RegisterClass(TImagingGraphic::ClassType());
  if (SavingClassesRegistered) return;
  SavingClassesRegistered = true;
  RegisterSavingClass<TImagingTarga>();
  RegisterSavingClass<TImagingDDS>();
  RegisterSavingClass<TImagingJNG>();
  RegisterSavingClass<TImagingMNG>();
  RegisterSavingClass<TImagingGIF>();
  // The platform's PNG class is taken out just before the engine's own takes its place.
  UnregisterGraphicClass(TPortableNetworkGraphic::ClassType());
  RegisterSavingClass<TImagingPNG>();
  RegisterSavingClass<TImagingJpeg>();
  RegisterSavingClass<TImagingBitmap>();
}

void UnregisterGraphicTypes() {
  UnregisterGraphicClass(TImagingBitmap::ClassType());
  UnregisterGraphicClass(TImagingJpeg::ClassType());
  UnregisterGraphicClass(TImagingPNG::ClassType());
  UnregisterGraphicClass(TImagingGIF::ClassType());
  UnregisterGraphicClass(TImagingTarga::ClassType());
  UnregisterGraphicClass(TImagingDDS::ClassType());
  UnregisterGraphicClass(TImagingGraphic::ClassType());
  // Forgetting the formats lets a later RegisterGraphicTypes offer their extensions for
  // TImagingGraphic again.
  HandledFormats.clear();
}
