// The containers' load and save methods, on top of the format registry.
#include "engine/containers.h"
#include "engine/errors.h"
#include "engine/file_format.h"
#include "engine/file_format_internal.h"

void TBaseImage::LoadFromFile(const std::string& FileName) {
  // Asks for a record rather than a valid image, so an empty TSingleImage can be loaded into.
  if (FCurrentData && LoadImageFromFile(FileName, *FCurrentData)) NotifyDataSizeChanged();
}

void TBaseImage::LoadFromStream(TStream& Stream) {
  if (FCurrentData && LoadImageFromStream(Stream, *FCurrentData)) NotifyDataSizeChanged();
}

void TBaseImage::SaveToFile(const std::string& FileName) {
  if (Valid()) SaveImageToFile(FileName, *FCurrentData);
}

void TBaseImage::SaveToStream(const std::string& Ext, TStream& Stream) {
  if (Valid()) SaveImageToStream(Ext, Stream, *FCurrentData);
}

void TMultiImage::LoadFromFile(const std::string& FileName) {
  // An empty list has no current record and the base method would do nothing, so one placeholder
  // image is created as the target.
  if (FImages.empty()) SetImageCount(1);
  TBaseImage::LoadFromFile(FileName);
}

void TMultiImage::LoadFromStream(TStream& Stream) {
  if (FImages.empty()) SetImageCount(1);
  TBaseImage::LoadFromStream(Stream);
}

void TMultiImage::LoadAllFromFile(const std::string& FileName) {
  // When no loader is found the old pictures stay and just the active index returns to 0.
  TImageFileFormat* format = FindLoaderForFile(FileName);
  if (format) {
    TDynImageDataArray loaded;
    FreeImagesInArray(FImages);
    // Re-aims FCurrentData before the loader runs, because the loader may throw and skip the
    // adoption below.
    UpdateCurrent();
    format->LoadFromFile(FileName, loaded, false);  // on failure it leaves the array empty
    AdoptImages(std::move(loaded));
  }
  SetActiveIndex(0);
}

void TMultiImage::LoadAllFromStream(TStream& Stream) {
  // A stream already at its end is rejected before format detection and before the present
  // pictures are touched.
  if (Stream.Position() == Stream.Size()) throw EImagingError(SStreamHasNoData);
  TImageFileFormat* format = FindLoaderForStream(Stream);
  if (format) {
    TDynImageDataArray loaded;
    FreeImagesInArray(FImages);
    UpdateCurrent();
    format->LoadFromStream(Stream, loaded, false);
    AdoptImages(std::move(loaded));
  }
  SetActiveIndex(0);
}

// Saves the whole list whatever the active index is.
bool TMultiImage::SaveAllToFile(const std::string& FileName) { return SaveImagesToFile(FileName, FImages); }

bool TMultiImage::SaveAllToStream(const std::string& Ext, TStream& Stream) {
  return SaveImagesToStream(Ext, Stream, FImages);
}
