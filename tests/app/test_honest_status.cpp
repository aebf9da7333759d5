// The status line tells the user what happens, in their words: loading,
// the system's reason, size refusals as sentences, notes of this load only.
#include <unistd.h>

#include <QImage>
#include <chrono>
#include <thread>

#include "engine/load_limits.h"
#include "tests/app/window_fixture.h"

namespace {

class HonestStatus : public WindowTest {};

TEST_F(HonestStatus, LoadingKeepsThePreviousPictureUntilTheNextArrives) {
  const QString red = WriteImages("a.ppm", 8, 8, {0xFFFF0000});
  WriteImages("b.ppm", 8, 8, {0xFF00FF00});
  ShowForm();
  Form->ReadAhead = false;
  Load(red);
  Form->Loader().BeforeDecode = [](const std::string&) { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
  QTest::keyClick(Form->PaintBox, Qt::Key_Right);
  EXPECT_EQ(Form->StatusBar->SimpleText(), QString::fromUtf8("Loading b.ppm\u2026"));
  EXPECT_EQ(FramePixel(Form->FImages), 0xFFFF0000u);
  EXPECT_EQ(Form->LabDim->text(), "8x8 Pixels");
  Form->WaitForLoads();
  EXPECT_EQ(FramePixel(Form->FImages), 0xFF00FF00u);
  EXPECT_TRUE(Form->StatusBar->SimpleText().startsWith("Last image loaded in"))
      << Form->StatusBar->SimpleText().toStdString();
}

TEST_F(HonestStatus, UnreadableFileSaysPermissionDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root from reading";
  const QString file = WriteImages("locked.ppm", 8, 8, {0xFFFF0000});
  ASSERT_TRUE(QFile::setPermissions(file, QFileDevice::WriteOwner));
  ShowForm();
  Load(file);
  EXPECT_TRUE(Form->StatusBar->SimpleText().endsWith("locked.ppm: permission denied"))
      << Form->StatusBar->SimpleText().toStdString();
}

// A refused size reads as a sentence, and however long the text, the window
// and the tree keep their width.
TEST_F(HonestStatus, OverSizeRefusalIsASentenceThatNeverWidensTheWindow) {
  const QString name = QString(120, 'x') + ".ppm";
  WriteImages(name, 100, 100, {0xFFFF0000});
  ShowForm();
  QCoreApplication::processEvents();
  const int width = Form->width(), treeWidth = Form->LeftPanel->width();
  // The limit lowered, so a small file meets it.
  SetMaxLoadPixels(5000);
  Load(Path(name));
  SetMaxLoadPixels(0);
  QCoreApplication::processEvents();
  EXPECT_TRUE(Form->StatusBar->SimpleText().endsWith(
      "too large: 100 x 100 pixels is more than the 5,000 the program loads; orvalis-convert --max-pixels raises it"))
      << Form->StatusBar->SimpleText().toStdString();
  EXPECT_EQ(Form->width(), width);
  EXPECT_EQ(Form->LeftPanel->width(), treeWidth);
  EXPECT_LE(Form->StatusBar->fontMetrics().horizontalAdvance(Form->StatusBar->text()), Form->StatusBar->width());
  EXPECT_EQ(Form->StatusBar->toolTip(), Form->StatusBar->SimpleText());
}

// A note about a cut file goes with that file: the next one, read by a
// back end outside the engine, shows none.
TEST_F(HonestStatus, NotesBelongToTheLoadThatMadeThem) {
  const QString jpeg =
      WritePattern("cut.jpg", 64, 64, [](int32_t x, int32_t y) { return 0xFF000000u | uint32_t(x * y); });
  QFile f(jpeg);
  ASSERT_TRUE(f.open(QIODevice::ReadWrite));
  ASSERT_TRUE(f.resize(f.size() * 6 / 10));
  f.close();
  QImage icon(16, 16, QImage::Format_ARGB32);
  icon.fill(Qt::blue);
  if (!icon.save(Path("icon.ico"), "ICO")) GTEST_SKIP() << "Qt's ICO writer is not installed";
  ShowForm();
  Load(jpeg);
  ASSERT_TRUE(Form->StatusBar->SimpleText().contains("truncated")) << Form->StatusBar->SimpleText().toStdString();
  Load(Path("icon.ico"));
  ASSERT_TRUE(Form->FInfoShown);
  EXPECT_FALSE(Form->StatusBar->SimpleText().contains("truncated")) << Form->StatusBar->SimpleText().toStdString();
}

TEST_F(HonestStatus, ASaveSaysWhereItWent) {
  const QString picture = WriteImages("pic.ppm", 8, 8, {0xFFFF0000});
  const QString target = Path("copy.png");
  ShowForm();
  Load(picture);
  Form->DialogHook = [&](QFileDialog*) { return target; };
  QTest::mouseClick(Form->BtnSave, Qt::LeftButton);
  ASSERT_TRUE(QFileInfo::exists(target));
  EXPECT_EQ(Form->StatusBar->SimpleText(), "Saved to " + target);
}

}  // namespace
