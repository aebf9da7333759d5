// The load rows of the formats bound to libraries of their own: OpenEXR,
// JPEG 2000 and camera RAW. Their decoders are engine formats (so content
// detection, standard input and the savers reach them too); the rows bind
// their extensions to them ahead of the engine's guess, which would read a
// TIFF-based RAW as its TIFF thumbnail.
#include <mutex>

#include "app/document/image_document.h"
#include "app/document/picture_metadata_io.h"
#include "engine/errors.h"
#include "engine/file_format.h"
#include "heif/camera_raw_format.h"
#include "heif/exr_format.h"
#include "heif/jpeg2000_format.h"
#include "heif/library_input.h"

void RegisterLibraryFormats() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterExrFormat();
    RegisterJpeg2000Format();
    RegisterCameraRawFormat();
  });
}

double& ToneMapExposure() {
  static double exposure = 0;
  return exposure;
}

bool TImageDocument::LoadLibraryImages(TLoadResult& Result, const std::function<void(TDynImageDataArray&)>& Decode) {
  const bool ok = RunRow(GetTimeMicroseconds(), [&] {
    FImages.Clear();
    TDynImageDataArray loaded;
    try {
      Decode(loaded);
    } catch (const std::exception& e) {
      for (TImageData& i : loaded) FreeImage(i);
      Result.Error = e.what();
      FLoadNote = e.what();
      throw;
    }
    FImages.AdoptImages(std::move(loaded));
    return FImages.ImageCount() > 0;
  });
  if (ok) {
    const TFormatDescriptor* d = FImages.Valid() ? FindDescriptor(FImages.Format()) : nullptr;
    Result.FormatText = std::to_string(d ? d->BytesPerPixel : 0) + " Bit";
    Result.Width = FImages.Width();
    Result.Height = FImages.Height();
    Result.ByteSize = GetFileSize(FLastFile);
  }
  return ok;
}

namespace {

template <class TFormat>
void LoadWith(const std::string& FileName, TDynImageDataArray& Images) {
  TFormat* format = FindFormatByClass<TFormat>();
  if (!format) throw EImagingError("The format is not registered");
  TFileStream stream(FileName, fmOpenRead);
  if (!format->LoadFromStream(stream, Images, false) || Images.empty())
    throw EImagingError("The file could not be decoded");
}

}  // namespace

bool TImageDocument::LoadExr(TLoadResult& Result) {
  const bool ok = LoadLibraryImages(Result, [&](TDynImageDataArray& Images) { LoadWith<TExrFileFormat>(FLastFile, Images); });
  FSceneLinear = ok;
  return ok;
}

bool TImageDocument::LoadJpeg2000(TLoadResult& Result) {
  return LoadLibraryImages(Result, [&](TDynImageDataArray& Images) { LoadWith<TJpeg2000FileFormat>(FLastFile, Images); });
}

bool TImageDocument::LoadCameraRaw(TLoadResult& Result) {
  const bool preview = PreferRawPreview || GetOption(ImagingRawPreview) == 1;
  const int32_t depth = GetOption(ImagingRawDepth) == 16 ? 16 : 8;
  const bool ok = LoadLibraryImages(Result, [&](TDynImageDataArray& Images) {
    ::LoadCameraRaw(FLastFile, preview, depth, Images);
  });
  if (ok) {
    // LibRaw turns both the preview and the full decode by the camera's flip
    // field, so the tag copied from the RAW must not turn them again.
    if (!FFrameMetadata.empty()) ReadExifDirectories(FLastFile, FFrameMetadata[0]);
    for (TPictureMetadata& m : FFrameMetadata) m.Upright = true;
  }
  FRawPreviewOnView = ok && preview && PreferRawPreview;
  if (FRawPreviewOnView) FLoadNote = "RAW preview";
  return ok;
}

TLoadResult TImageDocument::LoadFullDecode() {
  const bool prefer = PreferRawPreview;
  const int32_t previewW = PreviewWidth, previewH = PreviewHeight;
  PreferRawPreview = false;
  PreviewWidth = PreviewHeight = 0;
  TLoadResult result = LoadCurrentFile();
  PreferRawPreview = prefer;
  PreviewWidth = previewW;
  PreviewHeight = previewH;
  if (result.Loaded() && IsCameraRawExtension(LowerExtension(FLastFile))) FLoadNote = "RAW decoded";
  return result;
}
