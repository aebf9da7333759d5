// ZSoft Paintbrush images: 1-, 2-, 4- and 8-bit indexed layouts, 24- and
// 32-bit plane layouts, raw or run-length encoded. Load only.
#pragma once

#include "engine/file_format.h"

class TPCXFileFormat : public TImageFileFormat {
 public:
  using TImageFileFormat::TImageFileFormat;

  void Define() override;
  bool LoadData(TIOHandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel) override;
  bool TestFormat(TIOHandle Handle) override;
};
