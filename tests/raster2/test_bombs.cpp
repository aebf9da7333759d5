// The crafted files of tests/data/bombs (made by make_bombs.py there): each
// is refused or loads within a bound, measured as the engine's allocations
// through the document's load, as the window and the converter load.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/document/image_document.h"
#include "engine/memory.h"
#include "engine/stream_resample.h"
#include "raster2/raster_openraster.h"
#include "tests/raster2/raster_test_util.h"

using namespace rastertest;

class BombsTest : public TRegisteredFormats {
 protected:
  static void SetUpTestSuite() {
    TRegisteredFormats::SetUpTestSuite();
    RegisterOpenRasterFormat();
  }
};

TEST_F(BombsTest, EachIsRefusedOrStaysWithinBounds) {
  const std::string dir = std::string(ORVALIS_TEST_DATA) + "/bombs";
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name[0] != '.' && name.find(".py") == std::string::npos) names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  ASSERT_GE(names.size(), 7u);
  // The frame budget (1 GiB) and the pages decoded before it stopped them.
  constexpr int64_t Bound = (int64_t(1) << 30) + (int64_t(64) << 20);
  // Also as the converter's --fit loads them, streaming rows where it can.
  for (bool streamed : {false, true}) {
    if (streamed)
      SetStreamResizeHint([](int32_t, int32_t, TStreamTarget& Target) {
        Target = {64, 64, FilterBicubic};
        return true;
      });
    for (const std::string& name : names) {
      TImageDocument doc;
      doc.FLastFile = dir + "/" + name;
      ResetPeakAllocatedBytes();
      const int64_t before = AllocatedBytes();
      const TLoadResult result = doc.LoadCurrentFile();
      const int64_t peak = PeakAllocatedBytes() - before;
      EXPECT_LE(peak, Bound) << name << (streamed ? " streamed" : "")
                             << (result.Loaded() ? " loaded" : " refused: " + result.Error);
    }
    SetStreamResizeHint({});
  }
}
