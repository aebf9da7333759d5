// JPEG XL, QOI and AVIF sequences in the window: the same rows as the
// converter's, reached through the window's loader.
#include <QFile>

#include <cstdlib>

#include "tests/app/window_fixture.h"

namespace {

using NewFormats = WindowTest;

TEST_F(NewFormats, JpegXlAnimationQoiAndAvifSequenceShowTheirFrames) {
  const std::string data = ORVALIS_TEST_DATA;
  struct TCase {
    QString File;
    const char* Dimensions;
    const char* Format;
    const char* Frames;
  };
  const TCase cases[] = {
      {QString::fromStdString(data + "/jxl/anim.jxl"), "20x10 Pixels", "JPEG XL", "1/3"},
      {QString::fromStdString(data + "/jxl/gray16.jxl"), "24x16 Pixels", "JPEG XL", "1/1"},
      {QString::fromStdString(data + "/qoi/good/rgba_ops.qoi"), "4x1 Pixels", "Quite OK Image", "1/1"},
      {QString::fromStdString(data + "/avif/sequence.avif"), "24x16 Pixels", "AV1 Image File Format", "1/2"},
  };
  ShowForm();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.File.toStdString());
    Load(c.File);
    EXPECT_EQ(Form->LabDim->text(), c.Dimensions);
    EXPECT_EQ(Form->LabFileFormat->text(), c.Format);
    EXPECT_EQ(Form->LabActImage->text(), c.Frames);
  }
}

}  // namespace
