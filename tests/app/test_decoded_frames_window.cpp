// Frames on view keep the format they were decoded in: the window draws a
// bilevel page from its bits, says what the page holds, and shows a big
// picture quickly before it smooths it.
#include <QCoreApplication>

#include <QGuiApplication>
#include <QScreen>
#include <set>

#include "engine/image_data.h"
#include "tests/app/window_fixture.h"

namespace {

using DecodedFramesWindow = WindowTest;

// Two 400 x 300 bilevel pages: the first black on its left half, the second
// black on its right half.
QString WriteBilevelPages(const QString& Path) {
  TDynImageDataArray pages(2);
  for (size_t k = 0; k < 2; ++k) {
    InitImage(pages[k]);
    EXPECT_TRUE(NewImage(400, 300, ifBinary, pages[k]));
    for (int32_t y = 0; y < 300; ++y)
      for (int32_t x = 0; x < 400; ++x)
        if ((x >= 200) == (k == 0)) pages[k].Bits[size_t(y) * 50 + size_t(x >> 3)] |= uint8_t(0x80 >> (x & 7));
  }
  EXPECT_TRUE(SaveImagesToFile(Path.toStdString(), pages));
  FreeImagesInArray(pages);
  return Path;
}

TEST_F(DecodedFramesWindow, ABilevelPageIsDrawnFromItsBits) {
  const QString file = WriteBilevelPages(Path("fax.tif"));
  ShowForm();
  SetViewSize(600, 600);
  Load(file);
  ASSERT_EQ(Form->LabActImage->text(), "1/2");
  EXPECT_EQ(Form->FImages.Format(), ifBinary);
  EXPECT_EQ(Form->LabDataFormat->text(), "Binary   Size in memory: 14.65 KB");
  for (int page = 0; page < 2; ++page) {
    SCOPED_TRACE(page);
    const TRect r = Form->FDisplayRect;
    const int y = (r.Top + r.Bottom) / 2;
    const uint32_t left = DisplayPixel(r.Left + r.Width() / 4, y), right = DisplayPixel(r.Right - r.Width() / 4, y);
    EXPECT_EQ(left, page == 0 ? 0xFF000000u : 0xFFFFFFFFu);
    EXPECT_EQ(right, page == 0 ? 0xFFFFFFFFu : 0xFF000000u);
    EXPECT_EQ(Form->FImages.Format(), ifBinary);
    QTest::mouseClick(Form->BtnNext, Qt::LeftButton);
  }
}

// Columns of black and white one pixel wide: nearest sampling shows only
// black and white, the smoothing filter grays. A picture this big is shown
// by nearest sampling first and smoothed on the next turn of the event loop.
TEST_F(DecodedFramesWindow, ABigPictureIsShownFirstAndSmoothedAfter) {
  const int w = 2101, h = 2000;
  std::string pgm = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) pgm += char(x % 2 ? 255 : 0);
  WriteBytes("stripes.pgm", pgm);
  ShowForm();
  SetViewSize(600, 600);
  Form->CheckFilter->setChecked(true);
  Load(Path("stripes.pgm"));
  ASSERT_EQ(Form->LabActImage->text(), "1/1");
  auto shades = [&] {
    std::set<uint32_t> seen;
    const TRect r = Form->FDisplayRect;
    for (int x = r.Left; x < r.Right; ++x) seen.insert(DisplayPixel(x, (r.Top + r.Bottom) / 2) & 0xFF);
    return seen;
  };
  EXPECT_EQ(shades(), (std::set<uint32_t>{0, 255}));
  QCoreApplication::processEvents();
  EXPECT_GT(shades().size(), 2u);
}

}  // namespace

namespace {

// A start picture larger than twice the screen comes first as a reduced
// JPEG preview; its full decode replaces it, and what stays is the whole
// picture.
TEST_F(DecodedFramesWindow, TheStartJpegIsReplacedByItsFullDecode) {
  const QSize screen = QGuiApplication::primaryScreen()->size() * QGuiApplication::primaryScreen()->devicePixelRatio();
  const int w = screen.width() * 2 + 16, h = screen.height() * 2 + 16;
  const QString file = WritePattern("start.jpg", w, h, [](int32_t X, int32_t) { return X < 8 ? 0xFF000000u : 0xFF3080C0u; });
  TMainForm& form = MakeForm({file});
  form.show();
  EXPECT_TRUE(QTest::qWaitFor([&] {
    return form.LabDim->text() == QString("%1x%2 Pixels").arg(w).arg(h) && !form.FDocument.FRawPreviewOnView;
  }, 10000)) << form.LabDim->text().toStdString();
  EXPECT_EQ(form.FImages.Width(), w);
  EXPECT_EQ(form.FImages.Height(), h);
  EXPECT_EQ(form.LastFile(), file);
}

}  // namespace
