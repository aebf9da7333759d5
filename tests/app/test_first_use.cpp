// What a new user meets in the first minutes: keys that browse whatever was
// clicked, animations that play, the state full screen returns to.
#include <QAction>
#include <cmath>
#include <csignal>
#include <set>

#include "engine/file_format.h"
#include "tests/app/window_fixture.h"

namespace {

class FirstUse : public WindowTest {};

// After a click on any control the arrow keys still browse, and the
// control has not taken the keyboard.
TEST_F(FirstUse, KeysBrowseAfterAClickOnEachControl) {
  QStringList files;
  for (int i = 0; i < 12; ++i)
    files << WriteImages(QString("p%1.tif").arg(i, 2, 10, QChar('0')), 8, 8, {0xFF000000u + uint32_t(i), 0xFFFFFFFFu});
  ShowForm();
  Form->DialogHook = [](QFileDialog*) { return QString(); };
  Load(files[0]);
  Form->PaintBox->setFocus();
  int at = 0;
  for (QWidget* control :
       std::initializer_list<QWidget*>{Form->BtnPrev, Form->BtnNext, Form->BtnOpen, Form->BtnSave, Form->BtnCopy,
                                       Form->CheckFilter, Form->CheckActive, Form->Animate, Form->CheckEnlarge,
                                       Form->findChild<QCheckBox*>("CheckColour")}) {
    const std::string name = control->objectName().toStdString();
    ASSERT_TRUE(control->isEnabled()) << name;
    QTest::mouseClick(control, Qt::LeftButton);
    EXPECT_FALSE(control->hasFocus()) << name;
    // The key goes to the clicked control itself: the worst case.
    QTest::keyClick(control, Qt::Key_Right);
    Form->WaitForLoads();
    ++at;
    EXPECT_EQ(Form->LastFile(), files[at]) << name;
  }
  QTest::keyClick(Form->CheckFilter, Qt::Key_Home);
  Form->WaitForLoads();
  EXPECT_EQ(Form->LastFile(), files[0]);
}

// An animated file plays when opened; Space pauses and resumes it, the
// frame keys and buttons step it (and pause it), Shift+Space steps back.
TEST_F(FirstUse, AnimationPlaysWhenOpenedAndSpacePausesIt) {
  for (int32_t i = 0; i < 3; ++i) GlobalMetadata().SetMetaItemForSaving("FrameDelay", int64_t(30), i);
  const QString gif = WriteImages("anim.gif", 4, 4, {0xFFFF0000, 0xFF00FF00, 0xFF0000FF});
  GlobalMetadata().ClearMetaItemsForSaving();
  ShowForm();
  ASSERT_TRUE(Form->Animate->isChecked());
  Load(gif);
  ASSERT_TRUE(Form->Timer2->isActive());
  ASSERT_TRUE(QTest::qWaitFor([&] { return Form->LabActImage->text() != "1/3"; }, 2000));

  auto key = [&](int K, Qt::KeyboardModifiers Mods = Qt::NoModifier) {
    QTest::keyClick(Form->PaintBox, Qt::Key(K), Mods);
  };
  key(Qt::Key_Space);
  EXPECT_FALSE(Form->Timer2->isActive());
  const QString paused = Form->LabActImage->text();
  QTest::qWait(120);
  EXPECT_EQ(Form->LabActImage->text(), paused);
  key(Qt::Key_Space);
  EXPECT_TRUE(Form->Timer2->isActive());

  key(Qt::Key_Home);  // a file key, not a frame key: nothing else to browse to
  key(Qt::Key_Period);
  EXPECT_FALSE(Form->Timer2->isActive());
  Form->FImages.SetActiveIndex(0);
  key(Qt::Key_Period);
  EXPECT_EQ(Form->LabActImage->text(), "2/3");
  key(Qt::Key_Period);
  EXPECT_EQ(Form->LabActImage->text(), "3/3");
  key(Qt::Key_Comma);
  EXPECT_EQ(Form->LabActImage->text(), "2/3");
  key(Qt::Key_Space, Qt::ShiftModifier);
  EXPECT_EQ(Form->LabActImage->text(), "1/3");
  QTest::mouseClick(Form->BtnNext, Qt::LeftButton);
  EXPECT_EQ(Form->LabActImage->text(), "2/3");
  EXPECT_FALSE(Form->Timer2->isActive());
  key(Qt::Key_Space);
  EXPECT_TRUE(Form->Timer2->isActive());
}

TEST_F(FirstUse, EscapeLeavesFullScreenToTheMaximizedWindow) {
  ShowForm();
  Form->showMaximized();
  ASSERT_TRUE(QTest::qWaitFor([&] { return Form->isMaximized(); }, 2000));
  QTest::keyClick(Form->PaintBox, Qt::Key_F11);
  ASSERT_TRUE(Form->isFullScreen());
  QTest::keyClick(Form->PaintBox, Qt::Key_Escape);
  EXPECT_FALSE(Form->isFullScreen());
  EXPECT_TRUE(Form->isMaximized());
  // Escape outside full screen leaves the window as it is.
  QTest::keyClick(Form->PaintBox, Qt::Key_Escape);
  EXPECT_TRUE(Form->isVisible());
  QTest::keyClick(Form->PaintBox, Qt::Key_W, Qt::ControlModifier);
  EXPECT_FALSE(Form->isVisible());
}

QString SettingsText(const QString& Path) {
  QFile f(Path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The tree leads home and to the folders the window was sent to, not through
// the system's folders; it hides dotfiles and sorts names as people do, and a
// folder on the command line opens on the tree's first picture.
TEST_F(FirstUse, TreeOrderHiddenFilesAndTheFolderOnTheCommandLine) {
  for (const char* name : {"img10.ppm", "img2.ppm", "B.ppm", "_under.ppm", ".hidden.ppm", "a1.ppm"})
    WriteImages(name, 4, 4, {0xFF000000});
  QDir(Dir.path()).mkdir("zsub");
  ShowForm({Dir.path()});
  const QStringList pictures = Form->FolderPictures(Dir.path());
  EXPECT_FALSE(pictures.contains(Path(".hidden.ppm")));
  EXPECT_LT(pictures.indexOf(Path("img2.ppm")), pictures.indexOf(Path("img10.ppm")));
  EXPECT_LT(pictures.indexOf(Path("a1.ppm")), pictures.indexOf(Path("B.ppm")));
  ASSERT_TRUE(QTest::qWaitFor([&] { return Form->FInfoShown; }, 5000));
  EXPECT_EQ(Form->LastFile(), pictures.value(0));

  // The tree's rows: the folder first, then the same pictures in the same order.
  const QModelIndex folder = Form->TreeIndex(Dir.path());
  QAbstractItemModel* view = Form->Tree->model();
  ASSERT_TRUE(QTest::qWaitFor([&] { return view->rowCount(folder) == int(pictures.size()) + 1; }, 5000))
      << view->rowCount(folder);
  EXPECT_EQ(view->data(view->index(0, 0, folder)).toString(), "zsub");
  for (int row = 1; row < view->rowCount(folder); ++row)
    EXPECT_EQ(Dir.path() + "/" + view->data(view->index(row, 0, folder)).toString(), pictures.value(row - 1));

  // No system folders on the way from the root.
  const QModelIndex root = Form->Tree->rootIndex();
  ASSERT_TRUE(QTest::qWaitFor([&] { return view->rowCount(root) > 0; }, 5000));
  for (int row = 0; row < view->rowCount(root); ++row)
    for (const char* system : {"proc", "sys", "etc", "dev"})
      EXPECT_NE(view->data(view->index(row, 0, root)).toString(), system);
}

TEST_F(FirstUse, SettingsAreWrittenWhenTheyChangeAndOnSigterm) {
  ShowForm();
  Form->CheckEnlarge->setChecked(true);
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return SettingsText(SettingsPath()).contains("EnlargeSmallPictures=True"); }, 5000));
  EXPECT_TRUE(SettingsText(SettingsPath()).startsWith("[Orvalis]\n"));

  Form->CheckFilter->setChecked(false);
  QFile::remove(SettingsPath());
  std::raise(SIGTERM);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !Form->isVisible(); }, 5000));
  EXPECT_TRUE(SettingsText(SettingsPath()).contains("CheckFilter=False"));
}

TEST_F(FirstUse, MaximizedIsStored) {
  ShowForm();
  Form->showMaximized();
  ASSERT_TRUE(QTest::qWaitFor([&] { return Form->isMaximized(); }, 2000));
  Form->close();
  EXPECT_TRUE(SettingsText(SettingsPath()).contains("Maximized=True"));
  ShowForm();
  EXPECT_TRUE(Form->isMaximized());
}

// Transparent pixels show a checkerboard; FlatBackground keeps the gray.
TEST_F(FirstUse, TransparencyOnACheckerboard) {
  const QString clear = WriteImages("clear.png", 64, 64, {0x00000000});
  ShowForm();
  SetViewSize(600, 300);
  Load(clear);
  const TRect at = Form->FDisplayRect;
  ASSERT_EQ(at.Width(), 64);
  std::set<uint32_t> colours;
  for (int x = 0; x < 16; ++x) colours.insert(DisplayPixel(at.Left + x, at.Top));
  EXPECT_EQ(colours, (std::set<uint32_t>{0xFFFFFFFFu, 0xFFCCCCCCu}));
  EXPECT_EQ(DisplayPixel(at.Left - 1, at.Top), 0xFFA0A0A0u);  // outside the picture: the view's gray
  Form->FlatBackground = true;
  Form->RepaintPaintBox();
  EXPECT_EQ(DisplayPixel(at.Left + 3, at.Top), 0xFFA0A0A0u);
}

TEST_F(FirstUse, APictureChangedOnDiskIsReadAgain) {
  const QString file = WriteImages("live.ppm", 8, 8, {0xFFFF0000});
  ShowForm();
  Load(file);
  QTest::qWait(50);
  WriteImages("live.ppm", 8, 8, {0xFF0000FF});
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return FramePixel(Form->FImages) == 0xFF0000FFu; }, 5000));
}

// Ticking "Enlarge small pictures" changes the zoom figure at once.
TEST_F(FirstUse, EnlargeUpdatesTheZoomFigure) {
  const QString small = WriteImages("small.ppm", 10, 10, {0xFF808080});
  ShowForm();
  SetViewSize(600, 300);
  Load(small);
  ASSERT_TRUE(Form->StatusBar->SimpleText().endsWith("zoom 100 %")) << Form->StatusBar->SimpleText().toStdString();
  QTest::mouseClick(Form->CheckEnlarge, Qt::LeftButton);
  EXPECT_TRUE(Form->StatusBar->SimpleText().endsWith("zoom 3000 %")) << Form->StatusBar->SimpleText().toStdString();
}

// On a scaled screen (ctest runs this with QT_SCALE_FACTOR=2) the buffer
// has the device's pixels and 100 % is one picture pixel per device pixel.
TEST_F(FirstUse, HiDpiOneToOneIsOnePicturePixelPerDevicePixel) {
  const QString picture = WriteImages("p.ppm", 100, 50, {0xFF808080});
  ShowForm();
  const double dpr = Form->PaintBox->devicePixelRatioF();
  if (dpr == 1.0) GTEST_SKIP() << "needs a scale factor (QT_SCALE_FACTOR=2)";
  Load(picture);
  QTest::keyClick(Form->PaintBox, Qt::Key_1);
  EXPECT_EQ(Form->FDisplay.Width(), int(std::lround(Form->PaintBox->width() * dpr)));
  EXPECT_EQ(Form->FDisplayRect.Width(), 100);
  EXPECT_TRUE(Form->StatusBar->SimpleText().endsWith("zoom 100 %")) << Form->StatusBar->SimpleText().toStdString();
  const QImage shown = Form->PaintBox->grab().toImage();
  EXPECT_EQ(shown.width(), Form->FDisplay.Width());
}

// Under a window manager (scripts/check_first_start_x11.sh): the first
// start puts the whole frame on the screen, centred.
class FirstStartX11 : public WindowTest {
 protected:
  void SetUp() override {
    if (!qEnvironmentVariableIsSet("ORVALIS_X11_WM") || QGuiApplication::platformName() != "xcb")
      GTEST_SKIP() << "needs an X server with a window manager";
    WindowTest::SetUp();
  }
};

TEST_F(FirstStartX11, TheWholeFrameIsOnTheScreenAndCentred) {
  ShowForm();
  // Generous: under a full parallel test run the window manager is slow.
  ASSERT_TRUE(QTest::qWaitFor([&] { return Form->frameGeometry().size() != Form->size(); }, 20000))
      << "the window manager put no frame around the window";
  QTest::qWait(1500);  // the window settles where the window manager lets it
  const QRect room = Form->screen()->availableGeometry(), frame = Form->frameGeometry();
  EXPECT_TRUE(room.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
  EXPECT_LE(std::abs(frame.center().x() - room.center().x()), 2) << frame.x();
  EXPECT_LE(std::abs(frame.center().y() - room.center().y()), 2) << frame.y();
  EXPECT_TRUE(room.contains(Form->StatusBar->mapToGlobal(Form->StatusBar->rect().bottomRight())));
}

}  // namespace
