// Daggerfall read-only archives: BSI chunked pictures (alone or in an
// archive), TEXTURE record archives and SKY panoramas.
#pragma once

#include <string>

#include "engine/formats/elder.h"

class TBSIFileFormat : public TElderFileFormat {
 public:
  using TElderFileFormat::TElderFileFormat;
  void Define() override;
  bool LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel) override;
  bool TestFormat(TIOHandle Handle) override;
  // True when the description tag sits behind a 13-byte record header.
  static bool IsArchive(TIOHandle Handle);
};

class TTextureFileFormat : public TElderFileFormat {
 public:
  using TElderFileFormat::TElderFileFormat;
  void Define() override;
  bool LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel) override;
  bool TestFormat(TIOHandle Handle) override;
  // The 24 name characters as the game shows them.
  static std::string TrimName(const char* Name24);
  const std::string& TextureName() const { return FTextureName; }

 private:
  std::string FTextureName;
};

class TSKYFileFormat : public TElderFileFormat {
 public:
  using TElderFileFormat::TElderFileFormat;
  void Define() override;
  bool LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel) override;
  bool TestFormat(TIOHandle Handle) override;
};
