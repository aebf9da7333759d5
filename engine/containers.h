// Image containers: one record (TSingleImage) or an array of records with a
// selectable current one (TMultiImage). Both own what they hold.
#pragma once

#include <functional>
#include <string>

#include "engine/image_data.h"
#include "engine/resampling.h"

class TStream;

using TNotifyEvent = std::function<void(class TBaseImage* Sender)>;

class TBaseImage {
 public:
  virtual ~TBaseImage() = default;
  TBaseImage(const TBaseImage&) = delete;
  TBaseImage& operator=(const TBaseImage&) = delete;

  TImageData* CurrentData() const { return FCurrentData; }
  TNotifyEvent OnDataSizeChanged;
  TNotifyEvent OnPixelsChanged;

  int32_t Width() const;
  int32_t Height() const;
  TImageFormat Format() const;
  // Converts the current image in place; raises OnDataSizeChanged on success.
  void SetFormat(TImageFormat Value);
  bool Valid() const;
  TRect BoundsRect() const;
  uint8_t* Bits() const;
  TPixel32* Palette() const;
  int32_t Size() const;

  void Recreate(int32_t Width, int32_t Height, TImageFormat Format);
  void Resize(int32_t NewWidth, int32_t NewHeight, int32_t Filter);

  // Loads the first image of a file or stream into the current record.
  virtual void LoadFromFile(const std::string& FileName);
  virtual void LoadFromStream(TStream& Stream);
  // Saves the current image alone; the format comes from the file name, or
  // from Ext (no dot) for streams.
  void SaveToFile(const std::string& FileName);
  void SaveToStream(const std::string& Ext, TStream& Stream);

  virtual void NotifyDataSizeChanged();
  virtual void NotifyPixelsChanged();
  std::string ToString() const;

 protected:
  TBaseImage() = default;
  virtual void UpdateCurrent() = 0;
  TImageData* FCurrentData = nullptr;
};

class TSingleImage : public TBaseImage {
 public:
  TSingleImage();
  TSingleImage(int32_t Width, int32_t Height, TImageFormat Format);  // CreateBlank
  ~TSingleImage() override;

  TImageData& ImageData() { return FImageData; }
  const TImageData& ImageData() const { return FImageData; }

  void AssignImageData(const TImageData& Image);
  void Assign(const TBaseImage* Source);

 protected:
  void UpdateCurrent() override;

 private:
  TImageData FImageData{};
};

class TMultiImage : public TBaseImage {
 public:
  TMultiImage();
  TMultiImage(int32_t Width, int32_t Height, TImageFormat Format, int32_t Count);  // CreateBlank
  explicit TMultiImage(const TDynImageDataArray& Images);                          // CreateFromImages
  ~TMultiImage() override;

  void CreateBlank(int32_t Width, int32_t Height, TImageFormat Format, int32_t Count);
  int32_t ImageCount() const { return int32_t(FImages.size()); }
  void SetImageCount(int32_t Value);
  int32_t ActiveIndex() const { return FActiveIndex; }
  void SetActiveIndex(int32_t Value);
  const TDynImageDataArray& Images() const { return FImages; }
  TImageData& Image(int32_t Index) { return FImages[size_t(Index)]; }

  void SetImages(const TDynImageDataArray& Images);
  // Takes over the records themselves (no copies): for loaders that built
  // the array and would otherwise clone every picture once more.
  void AdoptImages(TDynImageDataArray&& Images);
  void Clear() { SetImageCount(0); }
  void Assign(const TBaseImage* Source);

  void LoadFromFile(const std::string& FileName) override;
  void LoadFromStream(TStream& Stream) override;
  void LoadAllFromFile(const std::string& FileName);
  void LoadAllFromStream(TStream& Stream);
  bool SaveAllToFile(const std::string& FileName);
  bool SaveAllToStream(const std::string& Ext, TStream& Stream);

 protected:
  void UpdateCurrent() override;

 private:
  TDynImageDataArray FImages;
  int32_t FActiveIndex = -1;
};
