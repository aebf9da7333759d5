// Copy and insert through the system clipboard.
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QProcess>
#include <QUrl>
#include <cstdlib>

#include "tests/app/window_fixture.h"

namespace {

// Drives the window's copy and insert buttons through the system clipboard and checks the buttons,
// the labels and the pixels that result. Content is put on the clipboard, events are processed so
// that the window can react, and the insert button's state is checked before it is clicked. The
// first fixture stays within this process and empties the clipboard afterwards, because the
// clipboard outlives each test's window. The second exchanges pictures with another process, so it
// waits for a state with a time limit.
class Clipboard : public WindowTest {
 protected:
  void TearDown() override {
    QGuiApplication::clipboard()->clear();
    WindowTest::TearDown();
  }
  static void PutFiles(const QStringList& Files) {
    // The clipboard takes ownership in setMimeData, so this object is not deleted here.
    auto* mime = new QMimeData;
    QList<QUrl> urls;
    for (const QString& f : Files) urls << QUrl::fromLocalFile(f);
    mime->setUrls(urls);
    QGuiApplication::clipboard()->setMimeData(mime);
    QCoreApplication::processEvents();
  }
};

TEST_F(Clipboard, InsertButtonFollowsWhatTheClipboardHolds) {
  const QString picture = WriteImages("copied.ppm", 6, 4, {0xFF00FF00});
  WriteText("notes.txt", "text");
  ShowForm();
  QGuiApplication::clipboard()->clear();
  QCoreApplication::processEvents();
  EXPECT_FALSE(Form->BtnInsertfromClipbrd->isEnabled());

  // Two separate refusals: a file that exists but is no picture, then a picture name with no file
  // behind it.
  PutFiles({Path("notes.txt")});
  EXPECT_FALSE(Form->BtnInsertfromClipbrd->isEnabled());
  PutFiles({Path("missing.ppm")});
  EXPECT_FALSE(Form->BtnInsertfromClipbrd->isEnabled());
  // A file list from a file manager: the first supported file counts.
  PutFiles({Path("notes.txt"), picture});
  ASSERT_TRUE(Form->BtnInsertfromClipbrd->isEnabled());
  QTest::mouseClick(Form->BtnInsertfromClipbrd, Qt::LeftButton);
  // Inserting from a file list opens the file itself, so the window has a path, unlike pasted
  // pixels.
  EXPECT_EQ(Form->LastFile(), picture);
  EXPECT_EQ(Form->LabDim->text(), "6x4 Pixels");

  QImage image(3, 2, QImage::Format_RGB32);
  image.fill(QColor(10, 20, 30));
  QGuiApplication::clipboard()->setImage(image);
  QCoreApplication::processEvents();
  EXPECT_TRUE(Form->BtnInsertfromClipbrd->isEnabled());
}

TEST_F(Clipboard, CopyThenInsertShowsThePictureWithoutAFile) {
  // 6 x 4 pixels at three bytes each give the 72 bytes expected after the paste.
  const QString file = WriteImages("red.ppm", 6, 4, {0xFFFF0000});
  ShowForm();
  Load(file);
  ASSERT_TRUE(Form->BtnCopy->isEnabled());
  QTest::mouseClick(Form->BtnCopy, Qt::LeftButton);
  const QImage copied = QGuiApplication::clipboard()->image();
  ASSERT_EQ(copied.size(), QSize(6, 4));
  EXPECT_EQ(copied.pixel(5, 3), qRgb(255, 0, 0));

  QCoreApplication::processEvents();
  ASSERT_TRUE(Form->BtnInsertfromClipbrd->isEnabled());
  QTest::mouseClick(Form->BtnInsertfromClipbrd, Qt::LeftButton);
  // Load had set this to red.ppm, so an empty name shows that the paste replaced the file.
  EXPECT_TRUE(Form->LastFile().isEmpty());
  EXPECT_EQ(Form->LabFileFormat->text(), "Windows BitMap");
  EXPECT_EQ(Form->LabDim->text(), "6x4 Pixels");
  EXPECT_TRUE(Form->LabFileName->text().startsWith("Image from Clipboard"));
  // The pasted 24-bit bitmap is held as it was decoded.
  EXPECT_EQ(Form->LabDataFormat->text(), "R8G8B8   Size in memory: 72 Byte");
  EXPECT_EQ(Form->ApplicationTitle(), "Image from Clipboard");
  EXPECT_EQ(Form->SuggestedSaveName(), "Image from Clipboard  copy");
  EXPECT_EQ(Form->FImages.ImageCount(), 1);
  EXPECT_TRUE(Form->BtnSave->isEnabled() && Form->BtnCopy->isEnabled());
  const TImageData* shown = Form->FImages.CurrentData();
  ASSERT_TRUE(shown && shown->Width == 6 && shown->Height == 4);
}

// The reset state's blank picture is nothing to save or copy.
TEST_F(Clipboard, AFailedLoadLeavesNothingToSaveOrCopy) {
  const QString good = WriteImages("good.ppm", 6, 4, {0xFFFF0000});
  // The header is valid and promises 6 x 4 x 3 = 72 bytes of pixels, but only five follow.
  WriteText("bad.ppm", "P6\n6 4\n255\nshort");
  ShowForm();
  Load(good);
  ASSERT_TRUE(Form->BtnCopy->isEnabled() && Form->BtnSave->isEnabled());
  Load(Path("bad.ppm"));
  EXPECT_TRUE(IsResetState());
  EXPECT_FALSE(Form->BtnCopy->isEnabled());
  EXPECT_FALSE(Form->BtnSave->isEnabled());
  EXPECT_TRUE(Form->StatusBar->SimpleText().contains("bad.ppm")) << Form->StatusBar->SimpleText().toStdString();
}

}  // namespace

namespace {

// Runs only on a real X server (scripts/check_clipboard_x11.sh starts one):
// the clipboard is then shared with xclip.
class ClipboardX11 : public WindowTest {
 protected:
  void SetUp() override {
    // Skipping returns from here, so neither the base set-up nor the test body runs.
    if (!qEnvironmentVariableIsSet("ORVALIS_X11_CLIPBOARD") || QGuiApplication::platformName() != "xcb")
      GTEST_SKIP() << "needs an X server and xclip";
    WindowTest::SetUp();
  }
  // Blocks until the command ends, so it suits only commands that need no clipboard data from this
  // process.
  static int Run(const QString& Command) { return std::system(Command.toLocal8Bit().constData()); }
};

TEST_F(ClipboardX11, XclipImageEnablesInsertAndCopyGoesBack) {
  const QString png = Path("pic.png");
  ASSERT_EQ(Run("convert -size 5x3 xc:'#FF0000' " + png), 0);
  ShowForm();
  // xclip stays in the background to serve the picture, so the command returns while the content
  // remains available.
  ASSERT_EQ(Run("xclip -selection clipboard -t image/png -i " + png), 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Form->BtnInsertfromClipbrd->isEnabled(); }, 5000));
  QTest::mouseClick(Form->BtnInsertfromClipbrd, Qt::LeftButton);
  EXPECT_EQ(Form->LabDim->text(), "5x3 Pixels");
  EXPECT_EQ(Form->LabFileFormat->text(), "Windows BitMap");

  // Size and colour differ from the first picture, so leftover xclip content cannot pass for the
  // copy.
  const QString other = WriteImages("blue.ppm", 7, 2, {0xFF0000FF});
  Load(other);
  QTest::mouseClick(Form->BtnCopy, Qt::LeftButton);
  QCoreApplication::processEvents();
  const QString back = Path("back.png");
  // xclip asks this process for the data: it must keep serving events meanwhile.
  QProcess xclip;
  xclip.setStandardOutputFile(back);
  xclip.start("xclip", {"-selection", "clipboard", "-t", "image/png", "-o"});
  // An xclip that cannot start also counts as not running; the size check below then fails.
  ASSERT_TRUE(QTest::qWaitFor([&] { return xclip.state() == QProcess::NotRunning; }, 5000));
  QImage image(back);
  ASSERT_EQ(image.size(), QSize(7, 2));
  EXPECT_EQ(image.pixel(6, 1), qRgb(0, 0, 255));
}

}  // namespace
