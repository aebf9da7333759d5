// Graphic classes that let the picture system load every engine format and
// save a few of them, and their registration with the picture system.
#pragma once

#include <string>

#include "engine/containers.h"
#include "engine/file_format.h"
#include "platform/picture.h"

// A platform bitmap that loads any engine format.
class TImagingGraphic : public TBitmap {
 public:
  TImagingGraphic();  // 24 bits per pixel until something is loaded

  static const TGraphicClass& ClassType();
  // True when an engine format recognises the stream's content.
  static bool IsStreamFormatSupported(TStream& Stream);

  void LoadFromStream(TStream& Stream) override;
  // Loads the stream's first image through the engine. A stream no format
  // recognises leaves the graphic as it was.
  virtual void LoadDataFromStream(TStream& Stream);

  using TBitmap::Assign;
  // A container with a valid current image replaces the pixels (32 bits);
  // an invalid one changes nothing.
  void Assign(const TBaseImage& Source);
  // A TSingleImage gets the pixels as its image, a TMultiImage as its only
  // image. Raises EImagingError for any other container.
  void AssignTo(TBaseImage& Dest) const;
};

// An engine-format graphic that can also save, in its format's first
// extension, with the format's options taken from its own fields.
class TImagingGraphicForSave : public TImagingGraphic {
 public:
  std::string DefaultExtension;  // empty: saving does nothing
  TImageFormat SavingFormat = ifUnknown;

  void SaveToStream(TStream& Stream) override;
  virtual void SaveDataToStream(TStream& Stream);
  std::string MimeType() const override { return "image/" + DefaultExtension; }

  // Extensions of Format joined with ";".
  static std::string FileExtensionsOf(const TImageFileFormat* Format);

 protected:
  explicit TImagingGraphicForSave(TImageFileFormat* Format);
  // Writes the fields into the engine options; runs between PushOptions and
  // PopOptions around every save.
  virtual void ApplyOptions() {}
};

class TImagingBitmap : public TImagingGraphicForSave {
 public:
  TImagingBitmap();
  static TImageFileFormat* FileFormat();
  static const TGraphicClass& ClassType();
  bool UseRLE;

 protected:
  void ApplyOptions() override;
};

class TImagingJpeg : public TImagingGraphicForSave {
 public:
  TImagingJpeg();
  static TImageFileFormat* FileFormat();
  static const TGraphicClass& ClassType();
  std::string MimeType() const override { return "image/jpeg"; }
  int32_t Quality;
  bool Progressive;

 protected:
  void ApplyOptions() override;
};

class TImagingPNG : public TImagingGraphicForSave {
 public:
  TImagingPNG();
  static TImageFileFormat* FileFormat();
  static const TGraphicClass& ClassType();
  int32_t PreFilter;
  int32_t CompressLevel;

 protected:
  void ApplyOptions() override;
};

class TImagingGIF : public TImagingGraphicForSave {
 public:
  TImagingGIF();
  static TImageFileFormat* FileFormat();
  static const TGraphicClass& ClassType();
};

class TImagingTarga : public TImagingGraphicForSave {
 public:
  TImagingTarga();
  static TImageFileFormat* FileFormat();
  static const TGraphicClass& ClassType();
  bool UseRLE;

 protected:
  void ApplyOptions() override;
};

class TImagingDDS : public TImagingGraphicForSave {
 public:
  TImagingDDS();
  static TImageFileFormat* FileFormat();
  static const TGraphicClass& ClassType();
  int32_t Compression = 0;  // 0 none, 1 DXT1, 2 DXT3, 3 DXT5

 protected:
  void ApplyOptions() override;
};

class TImagingMNG : public TImagingGraphicForSave {
 public:
  TImagingMNG();
  static TImageFileFormat* FileFormat();
  static const TGraphicClass& ClassType();
  std::string MimeType() const override { return "video/mng"; }
  bool LossyCompression;
  bool LossyAlpha;
  int32_t PreFilter;
  int32_t CompressLevel;
  int32_t Quality;
  bool Progressive;

 protected:
  void ApplyOptions() override;
};

class TImagingJNG : public TImagingGraphicForSave {
 public:
  TImagingJNG();
  static TImageFileFormat* FileFormat();
  static const TGraphicClass& ClassType();
  bool LossyAlpha;
  int32_t PreFilter;
  int32_t CompressLevel;
  int32_t Quality;
  bool Progressive;

 protected:
  void ApplyOptions() override;
};

// At start-up, after the engine formats are registered: every engine
// extension for TImagingGraphic, then (once per run) the saving classes,
// replacing the platform's own PNG class.
void RegisterGraphicTypes();
// At exit: takes the bridge's classes out of the picture system again.
void UnregisterGraphicTypes();
