// Netpbm family: PBM, PGM, PPM (ASCII and binary), PAM and the Portable
// Float Map. One shared header parser, loader and writer; the subclasses
// differ in name, masks, magic characters and writable pixel formats.
#pragma once

#include <string>

#include "engine/file_format.h"

// Option ids of the SaveBinary properties of PGM and PPM.
constexpr int32_t ImagingPGMSaveBinary = 50;
constexpr int32_t ImagingPPMSaveBinary = 51;

class TRowSource;
// Whether rows of Format can be written as a binary "ppm" or "pgm" (Ext)
// without conversion, as the registered format's options stand.
bool CanSavePortableMapRows(TImageFormat Format, const std::string& Ext);
// Writes the rows of Rows as that file on Handle while they are read, as the
// writer writes a picture of that format. False (nothing written) where
// CanSavePortableMapRows says no.
bool SavePortableMapRows(TIOHandle Handle, const TIOFunctions& IO, TRowSource& Rows, const std::string& Ext);

class TPortableMapFileFormat : public TImageFileFormat {
 public:
  using TImageFileFormat::TImageFileFormat;

  // Non-zero: PGM and PPM write the binary variant. The other classes ignore it.
  int32_t SaveBinary = -1;

  void Define() override;
  bool LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel) override;
  bool TestFormat(TIOHandle Handle) override;

 protected:
  // Second character of the ASCII and the binary magic ("P1"/"P4", ...).
  char FIdNumbers[2] = {0, 0};

  // Writes one image. Magic: 0 for the class's binary or ASCII magic by
  // SaveBinary, '7' for PAM, 'F' for PFM (which picks F or f itself).
  bool SaveMap(TIOHandle Handle, const TImageData& Image, char Magic);
};

class TPBMFileFormat : public TPortableMapFileFormat {
 public:
  using TPortableMapFileFormat::TPortableMapFileFormat;
  void Define() override;
};

class TPGMFileFormat : public TPortableMapFileFormat {
 public:
  using TPortableMapFileFormat::TPortableMapFileFormat;
  void Define() override;
  bool SaveData(TIOHandle Handle, const TDynImageDataArray& Images, int32_t Index) override;
  void ConvertToSupported(TImageData& Image, const TFormatDescriptor& Info) override;
};

class TPPMFileFormat : public TPortableMapFileFormat {
 public:
  using TPortableMapFileFormat::TPortableMapFileFormat;
  void Define() override;
  bool SaveData(TIOHandle Handle, const TDynImageDataArray& Images, int32_t Index) override;
  void ConvertToSupported(TImageData& Image, const TFormatDescriptor& Info) override;
};

class TPAMFileFormat : public TPortableMapFileFormat {
 public:
  using TPortableMapFileFormat::TPortableMapFileFormat;
  void Define() override;
  bool SaveData(TIOHandle Handle, const TDynImageDataArray& Images, int32_t Index) override;
  void ConvertToSupported(TImageData& Image, const TFormatDescriptor& Info) override;
};

class TPFMFileFormat : public TPortableMapFileFormat {
 public:
  using TPortableMapFileFormat::TPortableMapFileFormat;
  void Define() override;
  bool SaveData(TIOHandle Handle, const TDynImageDataArray& Images, int32_t Index) override;
  void ConvertToSupported(TImageData& Image, const TFormatDescriptor& Info) override;
};
