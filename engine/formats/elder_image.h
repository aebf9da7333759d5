// Daggerfall IMG (one picture) and CIF/RCI (picture collections and
// run-length animations); both load and save.
#pragma once

#include "engine/formats/elder.h"

class TIMGFileFormat : public TElderFileFormat {
 public:
  using TElderFileFormat::TElderFileFormat;
  void Define() override;
  bool LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel) override;
  bool SaveData(TIOHandle Handle, const TDynImageDataArray& Images, int32_t Index) override;
};

class TCIFFileFormat : public TElderFileFormat {
 public:
  using TElderFileFormat::TElderFileFormat;
  void Define() override;
  bool LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel) override;
  bool SaveData(TIOHandle Handle, const TDynImageDataArray& Images, int32_t Index) override;
};
