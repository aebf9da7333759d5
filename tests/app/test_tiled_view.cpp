// Huge pictures through the tile pyramid, with the threshold lowered so that
// small pictures take that path; the pyramid is built by orvalis-loader.
#include <QClipboard>
#include <QGuiApplication>
#include <QThread>
#include <lcms2.h>
#include <png.h>

#include "app/document/guarded_load.h"
#include "app/document/tile_pyramid.h"
#include "app/language.h"
#include "app/properties_panel.h"
#include "tests/app/window_fixture.h"

namespace {

class TiledView : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    OldThreshold = TiledThresholdPixels();
    TiledThresholdPixels() = 1000000;
  }
  void TearDown() override {
    TiledThresholdPixels() = OldThreshold;
    WindowTest::TearDown();
  }
  static uint32_t Pattern(int32_t X, int32_t Y) {
    return 0xFF000000u | uint32_t(X & 255) << 16 | uint32_t(Y & 255) << 8 | uint32_t(((X >> 8) * 40 + (Y >> 8) * 70) & 255);
  }
  // Waits (events running) until the pyramid on view is built.
  void WaitBuilt() {
    ASSERT_TRUE(Form->FTiledView.Active());
    for (int i = 0; i < 3000 && !Form->FTiledView.Pyramid()->Done(); ++i) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      QThread::msleep(5);
    }
    ASSERT_TRUE(Form->FTiledView.Pyramid()->Done());
    QCoreApplication::processEvents();
  }
  int64_t OldThreshold = 0;
};

TEST_F(TiledView, ShowsTheRightPixelsAtFullSizeEverywhere) {
  constexpr int32_t W = 1700, H = 1300;
  const QString file = WritePattern("big.png", W, H, Pattern);
  ShowForm();
  SetViewSize(640, 400);
  constexpr int VW = 640, VH = 400;
  // A panel already open follows the tiled picture as it arrives.
  Form->Properties->SetShown(true);
  Load(file);
  WaitBuilt();
  EXPECT_EQ(Form->Properties->Value(ltPropDimensions), "1700 \u00d7 1300 (2.2 MP)");
  Form->Properties->SetShown(false);
  EXPECT_EQ(Form->LabFileFormat->text(), "Portable Network Graphics");
  Form->RepaintPaintBox();
  EXPECT_EQ(Form->FTiledView.Pyramid()->Error(), "");
  EXPECT_EQ(Form->FImages.Width(), 32);  // no whole copy of the picture
  EXPECT_EQ(Form->LabDim->text(), Form->InfoPanel->DimensionsText(W, H));
  EXPECT_EQ(Form->LabDataFormat->text(), "Shown in tiles (4 levels)");
  EXPECT_TRUE(Form->StatusBar->SimpleText().startsWith("All tiles built in")) << Form->StatusBar->SimpleText().toStdString();
  // The properties tell the picture's size, not the blank's that stands in for it.
  Form->Properties->SetShown(true);
  QCoreApplication::processEvents();
  EXPECT_EQ(Form->Properties->Value(ltPropDimensions), "1700 \u00d7 1300 (2.2 MP)");
  EXPECT_EQ(Form->Properties->Value(ltPropDataFormat), "Shown in tiles (4 levels)");
  Form->Properties->SetShown(false);
  QCoreApplication::processEvents();

  // Fitted: the whole picture in the view, drawn from a reduced level.
  EXPECT_TRUE(Form->FTiledView.LastPaintComplete());
  EXPECT_EQ(Form->FDisplayRect.Height(), VH);
  EXPECT_LE(Form->FDisplayRect.Width(), VW);

  // 100 % at the corners and the centre, then a pan with the mouse's path.
  ASSERT_TRUE(Form->PaintBox->ZoomKey(Qt::Key_1));
  for (const auto& at : {std::pair{0.0, 0.0}, std::pair{double(W), 0.0}, std::pair{0.0, double(H)},
                         std::pair{double(W), double(H)}, std::pair{W / 2.0, H / 2.0}}) {
    Form->PaintBox->Zoom.SetView(1.0, at.first, at.second);
    Form->RepaintPaintBox();
    const TRect r = Form->FDisplayRect;
    ASSERT_EQ(r.Width(), W);
    for (int y = 0; y < VH; y += 37)
      for (int x = 0; x < VW; x += 41)
        ASSERT_EQ(DisplayPixel(x, y), Pattern(x - r.Left, y - r.Top)) << "view " << x << "," << y;
  }
  // W: the picture's width fills the view, from its top.
  Form->FViewing.ZoomToWidth();
  Form->RepaintPaintBox();
  EXPECT_EQ(Form->FDisplayRect.Left, 0);
  EXPECT_EQ(Form->FDisplayRect.Right, VW);
  EXPECT_EQ(Form->FDisplayRect.Top, 0);

  Form->PaintBox->Zoom.SetView(1.0, VW / 2.0, VH / 2.0);
  for (int step = 0; step < 12; ++step) {
    Form->PaintBox->Zoom.Pan(-130, -95);
    Form->RepaintPaintBox();
    const TRect r = Form->FDisplayRect;
    ASSERT_EQ(DisplayPixel(VW - 1, VH - 1), Pattern(VW - 1 - r.Left, VH - 1 - r.Top)) << "step " << step;
  }
  EXPECT_EQ(Form->FDisplayRect.Right, VW);  // the pan stopped at the picture's edge
  EXPECT_EQ(Form->FDisplayRect.Bottom, VH);
  EXPECT_LE(Form->FTiledView.Pyramid()->PeakCacheBytes(), Form->FTiledView.Pyramid()->CacheLimit);
}

// Whole-picture targets say plainly that the picture is too large; the next
// ordinary picture leaves the tiled view.
TEST_F(TiledView, WholePictureTargetsRefuseAndTheNextPictureIsOrdinary) {
  const QString big = WritePattern("big.jpg", 1200, 1000, Pattern);
  const QString small = WriteImages("small.png", 20, 10, {0xFF336699});
  ShowForm();
  Load(big);
  WaitBuilt();
  QGuiApplication::clipboard()->setText("kept");
  Form->BtnCopyClick();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "kept");
  EXPECT_TRUE(Form->StatusBar->SimpleText().startsWith("The picture is too large for that target (1200 \u00d7 1000"))
      << Form->StatusBar->SimpleText().toStdString();
  bool asked = false;
  Form->DialogHook = [&](QFileDialog*) {
    asked = true;
    return Path("copy.png");
  };
  Form->SaveCopy();
  EXPECT_FALSE(asked);
  EXPECT_FALSE(QFileInfo::exists(Path("copy.png")));
  EXPECT_TRUE(Form->StatusBar->SimpleText().startsWith("The picture is too large"));
  // Turning too: the file stays as it is.
  const QByteArray before = [&] {
    QFile f(big);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }();
  Form->FRotation.Turn(TTurn::Right);
  EXPECT_TRUE(Form->StatusBar->SimpleText().startsWith("The picture is too large"));
  QFile after(big);
  ASSERT_TRUE(after.open(QIODevice::ReadOnly));
  EXPECT_EQ(after.readAll(), before);

  // A pasted picture replaces the tiled one.
  QGuiApplication::clipboard()->setImage(QImage(8, 6, QImage::Format_RGB32));
  Form->BtnInsertfromClipbrdClick();
  EXPECT_FALSE(Form->FTiledView.Active());
  EXPECT_EQ(Form->FImages.Width(), 8);

  Load(big);
  WaitBuilt();
  Load(small);
  EXPECT_FALSE(Form->FTiledView.Active());
  EXPECT_EQ(Form->FImages.Width(), 20);
  EXPECT_EQ(Form->PaintBox->Zoom.Fit(), true);

  // Moving on while the tiles are still being built ends their builder.
  Load(big);
  ASSERT_TRUE(Form->FTiledView.Active());
  Load(small);
  EXPECT_FALSE(Form->FTiledView.Active());
  EXPECT_EQ(Form->FImages.Width(), 20);
}

// See-through pixels over the checkerboard, opaque ones as they are.
TEST_F(TiledView, TransparentPixelsShowTheCheckerboard) {
  const QString file = WritePattern("alpha.png", 1200, 1000, [](int32_t x, int32_t) {
    return x < 600 ? 0x00123456u : 0xFF204080u;
  });
  ShowForm();
  Load(file);
  WaitBuilt();
  Form->PaintBox->Zoom.SetView(1.0, 600, 500);
  Form->RepaintPaintBox();
  const TRect r = Form->FDisplayRect;
  const int left = r.Left + 590, right = r.Left + 610;  // view columns of picture x 590 and 610
  const uint32_t a = DisplayPixel(left, 100) & 0xFFFFFF, b = DisplayPixel(left, 108) & 0xFFFFFF;
  EXPECT_TRUE((a == 0xFFFFFF && b == 0xCCCCCC) || (a == 0xCCCCCC && b == 0xFFFFFF)) << std::hex << a << " " << b;
  EXPECT_EQ(DisplayPixel(right, 100) & 0xFFFFFF, 0x204080u);
}

// An embedded profile is applied to what is on the screen while colour
// management is on: mid gray of a linear profile is light gray in sRGB.
TEST_F(TiledView, EmbeddedProfileAppliesWhileColourManagementIsOn) {
  cmsCIExyY white{0.3127, 0.3290, 1.0};
  cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
  cmsToneCurve* curves[3] = {linear, linear, linear};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(profile, nullptr, &size);
  std::vector<uint8_t> icc(size);
  cmsSaveProfileToMem(profile, icc.data(), &size);
  cmsCloseProfile(profile);
  cmsFreeToneCurve(linear);

  constexpr int32_t W = 1200, H = 1000;
  const QString file = Path("linear.png");
  FILE* f = std::fopen(file.toLocal8Bit().constData(), "wb");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_set_IHDR(png, info, W, H, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_iCCP(png, info, "linear", 0, icc.data(), png_uint_32(icc.size()));
  png_write_info(png, info);
  std::vector<uint8_t> row(size_t(W) * 3, 128);
  for (int32_t y = 0; y < H; ++y) png_write_row(png, row.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);

  ShowForm();
  Load(file);
  WaitBuilt();
  Form->RepaintPaintBox();
  const TRect r = Form->FDisplayRect;
  const uint32_t managed = DisplayPixel((r.Left + r.Right) / 2, (r.Top + r.Bottom) / 2) & 0xFF;
  EXPECT_NEAR(int(managed), 188, 3);
  Form->findChild<QCheckBox*>("CheckColour")->setChecked(false);  // the picture is read again
  Form->WaitForLoads();
  WaitBuilt();
  Form->RepaintPaintBox();
  EXPECT_EQ(DisplayPixel((r.Left + r.Right) / 2, (r.Top + r.Bottom) / 2) & 0xFF, 128u);
}

// A file that ends early: the rows it has are shown, the status line says
// what went wrong, and nothing crashes.
TEST_F(TiledView, ATruncatedFileSaysSo) {
  const QString big = WritePattern("cut.png", 1500, 1500, Pattern);
  QFile f(big);
  ASSERT_TRUE(f.resize(f.size() / 2));
  ShowForm();
  Load(big);
  WaitBuilt();
  Form->RepaintPaintBox();
  EXPECT_NE(Form->FTiledView.Pyramid()->Error(), "");
  EXPECT_TRUE(Form->StatusBar->SimpleText().startsWith("The tiles could not all be built"))
      << Form->StatusBar->SimpleText().toStdString();
}

// A builder that ends without a word (here a helper program that does not
// know the tile mode) leaves the view with what it has and says so.
TEST_F(TiledView, ABuilderThatDiesIsReported) {
  const QString big = WritePattern("big.png", 1200, 1000, Pattern);
  const std::string saved = GuardedLoadSettings().HelperPath;
  GuardedLoadSettings().HelperPath = ORVALIS_FAULTY_LOADER;
  ShowForm();
  Load(big);
  WaitBuilt();
  GuardedLoadSettings().HelperPath = saved;
  EXPECT_EQ(Form->FTiledView.Pyramid()->Error().rfind(SDecoderStopped, 0), 0u) << Form->FTiledView.Pyramid()->Error();
  Form->RepaintPaintBox();
  EXPECT_TRUE(Form->StatusBar->SimpleText().startsWith("The tiles could not all be built"))
      << Form->StatusBar->SimpleText().toStdString();
}

}  // namespace
