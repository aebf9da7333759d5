/*
 * Implements the two owning image containers on top of the free image functions. The base class
 * works through FCurrentData, which TSingleImage aims at its own member and TMultiImage aims at an
 * element of its array. Resizing or replacing that array can move or release the element, so the
 * methods that do it finish with UpdateCurrent, which also clamps the active index. Edits made
 * through the base class notify listeners once the underlying function reports success, whereas
 * the list operations of TMultiImage re-aim the pointer and raise no event.
 */
#include "engine/containers.h"

#include "engine/conversion.h"

// ---------------------------------------------------------------------------
// TBaseImage

bool TBaseImage::Valid() const { return FCurrentData != nullptr && TestImage(*FCurrentData); }

// The getters go through Valid, so an empty container answers 0, ifUnknown or nullptr instead of
// dereferencing a missing record.
int32_t TBaseImage::Width() const { return Valid() ? FCurrentData->Width : 0; }
int32_t TBaseImage::Height() const { return Valid() ? FCurrentData->Height : 0; }
TImageFormat TBaseImage::Format() const { return Valid() ? FCurrentData->Format : ifUnknown; }
uint8_t* TBaseImage::Bits() const { return Valid() ? FCurrentData->Bits : nullptr; }
TPixel32* TBaseImage::Palette() const { return Valid() ? FCurrentData->Palette : nullptr; }
int32_t TBaseImage::Size() const { return Valid() ? FCurrentData->Size : 0; }
TRect TBaseImage::BoundsRect() const { return Rect(0, 0, Width(), Height()); }

void TBaseImage::SetFormat(TImageFormat Value) {
  if (Valid() && ConvertToFormat(*FCurrentData, Value)) NotifyDataSizeChanged();
}

void TBaseImage::Recreate(int32_t Width, int32_t Height, TImageFormat Format) {
  // Needs a record but not a valid image in it, unlike SetFormat and Resize, so an empty
  // TSingleImage can be filled this way.
  if (FCurrentData && NewImage(Width, Height, Format, *FCurrentData)) NotifyDataSizeChanged();
}

void TBaseImage::Resize(int32_t NewWidth, int32_t NewHeight, int32_t Filter) {
  if (Valid() && ResizeImage(*FCurrentData, NewWidth, NewHeight, Filter)) NotifyDataSizeChanged();
}

void TBaseImage::NotifyDataSizeChanged() {
  // Size listeners run before pixel listeners, and a size change counts as a pixel change too.
  if (OnDataSizeChanged) OnDataSizeChanged(this);
  NotifyPixelsChanged();
}

void TBaseImage::NotifyPixelsChanged() {
  if (OnPixelsChanged) OnPixelsChanged(this);
}

std::string TBaseImage::ToString() const { return Valid() ? DescribeImage(*FCurrentData) : "empty image"; }

// ---------------------------------------------------------------------------
// TSingleImage

TSingleImage::TSingleImage() { UpdateCurrent(); }

TSingleImage::TSingleImage(int32_t Width, int32_t Height, TImageFormat Format) {
  UpdateCurrent();
  NewImage(Width, Height, Format, FImageData);
}

TSingleImage::~TSingleImage() { FreeImage(FImageData); }

void TSingleImage::UpdateCurrent() { FCurrentData = &FImageData; }

void TSingleImage::AssignImageData(const TImageData& Image) {
  // An image that fails TestImage empties this container, and that path raises no event.
  if (TestImage(Image)) {
    CloneImage(Image, FImageData);
    NotifyDataSizeChanged();
  } else {
    FreeImage(FImageData);
  }
}

void TSingleImage::Assign(const TBaseImage* Source) {
  if (Source == this) return;
  if (!Source) {
    FreeImage(FImageData);
  } else if (auto* single = dynamic_cast<const TSingleImage*>(Source)) {
    AssignImageData(single->FImageData);
  } else if (auto* multi = dynamic_cast<const TMultiImage*>(Source)) {
    if (multi->Valid())
      AssignImageData(*multi->CurrentData());
    else
      FreeImage(FImageData);
  }
}

// ---------------------------------------------------------------------------
// TMultiImage

TMultiImage::TMultiImage() { UpdateCurrent(); }

TMultiImage::TMultiImage(int32_t Width, int32_t Height, TImageFormat Format, int32_t Count) {
  CreateBlank(Width, Height, Format, Count);
}

TMultiImage::TMultiImage(const TDynImageDataArray& Images) { SetImages(Images); }

TMultiImage::~TMultiImage() { FreeImagesInArray(FImages); }

void TMultiImage::UpdateCurrent() {
  if (FImages.empty()) {
    FActiveIndex = -1;
    FCurrentData = nullptr;
    return;
  }
  if (FActiveIndex < 0) FActiveIndex = 0;
  // With three images, index 7 becomes 2 and index -5 becomes 0.
  if (FActiveIndex > ImageCount() - 1) FActiveIndex = ImageCount() - 1;
  FCurrentData = &FImages[size_t(FActiveIndex)];
}

void TMultiImage::CreateBlank(int32_t Width, int32_t Height, TImageFormat Format, int32_t Count) {
  FreeImagesInArray(FImages);
  FImages.resize(size_t(Count > 0 ? Count : 0), TImageData{});
  for (TImageData& img : FImages) NewImage(Width, Height, Format, img);
  if (Count > 0) FActiveIndex = 0;
  UpdateCurrent();
}

void TMultiImage::SetImageCount(int32_t Value) {
  if (Value < 0) Value = 0;
  size_t old = FImages.size();
  if (size_t(Value) < old) {
    // Records do not free their pixels when the vector drops them, so the surplus ones are
    // released before the resize.
    for (size_t i = size_t(Value); i < old; ++i) FreeImage(FImages[i]);
    FImages.resize(size_t(Value));
  } else if (size_t(Value) > old) {
    // Growing may relocate the records, which leaves FCurrentData stale until UpdateCurrent below.
    FImages.resize(size_t(Value), TImageData{});
    for (size_t i = old; i < FImages.size(); ++i) NewImage(16, 16, ifA8R8G8B8, FImages[i]);
  }
  UpdateCurrent();
}

void TMultiImage::SetActiveIndex(int32_t Value) {
  FActiveIndex = Value;
  UpdateCurrent();
}

void TMultiImage::SetImages(const TDynImageDataArray& Images) {
  // The list is freed before it is copied, so passing our own array would destroy the source.
  if (&Images == &FImages) return;
  FreeImagesInArray(FImages);
  FImages.resize(Images.size(), TImageData{});
  for (size_t i = 0; i < Images.size(); ++i) {
    if (TestImage(Images[i]))
      CloneImage(Images[i], FImages[i]);
    else
      NewImage(16, 16, ifA8R8G8B8, FImages[i]);
  }
  if (!FImages.empty()) FActiveIndex = 0;
  UpdateCurrent();
}

void TMultiImage::AdoptImages(TDynImageDataArray&& Images) {
  FreeImagesInArray(FImages);
  FImages = std::move(Images);
  // Leaves the caller without records that this container now owns and will free.
  Images.clear();
  for (TImageData& img : FImages)
    if (!TestImage(img)) NewImage(16, 16, ifA8R8G8B8, img);
  if (!FImages.empty()) FActiveIndex = 0;
  UpdateCurrent();
}

void TMultiImage::Assign(const TBaseImage* Source) {
  if (Source == this) return;
  if (!Source) {
    Clear();
  } else if (auto* multi = dynamic_cast<const TMultiImage*>(Source)) {
    SetImages(multi->FImages);
    // SetImages has reset the index to 0, so the source's index is copied afterwards and then
    // clamped.
    FActiveIndex = multi->FActiveIndex;
    UpdateCurrent();
  } else if (auto* single = dynamic_cast<const TSingleImage*>(Source)) {
    TDynImageDataArray one{single->ImageData()};  // shallow: SetImages copies it
    SetImages(one);
  }
}
