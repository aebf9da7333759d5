// Browsing with the keyboard while pictures decode in the background, zoom,
// full screen, delete, and the animation's own timing.
#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QWheelEvent>
#include <atomic>
#include <chrono>
#include <thread>

#include "engine/file_format.h"
#include "engine/load_limits.h"
#include "tests/app/window_fixture.h"

namespace {

// Sends key, wheel and mouse events to the window and checks which picture, zoom or command
// results. WriteFolder makes six files of one colour each, so ShownColor can tell from a single
// pixel which file is on view, independently of the name in LastFile. Loads run in the background:
// the tests call WaitForLoads or wait for the read-ahead before they compare. Hooks on the loader,
// the dialogs and the delete question replace slow or interactive parts.
constexpr uint32_t Colors[] = {0xFF100000, 0xFF200000, 0xFF300000, 0xFF400000, 0xFF500000, 0xFF600000};

class Keys : public WindowTest {
 protected:
  // p0.ppm ... p5.ppm, one colour each.
  void WriteFolder() {
    for (int i = 0; i < 6; ++i) Files << WriteImages(QString("p%1.ppm").arg(i), 8, 8, {Colors[i]});
  }
  uint32_t ShownColor() const { return FramePixel(Form->FImages); }
  void Key(int K, Qt::KeyboardModifiers Mods = Qt::NoModifier) { QTest::keyClick(Form->Tree, Qt::Key(K), Mods); }
  QStringList Files;
};

TEST_F(Keys, KeysPressedDuringASlowLoadAllCountAndTheLastWins) {
  WriteFolder();
  ShowForm();
  Load(Files[0]);
  Form->Tree->setFocus();
  std::atomic<int> decodes{0};
  // The counter is atomic because decoding runs in the background while this thread reads it. The
  // delay makes the four key presses arrive faster than pictures can be decoded.
  Form->Loader().BeforeDecode = [&](const std::string&) {
    ++decodes;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  };
  for (int i = 0; i < 4; ++i) Key(Qt::Key_Right);
  // The tree took every key at once: the selection is already on the last.
  EXPECT_EQ(Form->TreeSelectedPath(), Files[4]);
  EXPECT_TRUE(Form->Tree->isEnabled());
  Form->WaitForLoads();
  EXPECT_EQ(Form->LastFile(), Files[4]);
  EXPECT_EQ(ShownColor(), Colors[4]);
  EXPECT_EQ(Form->LabActImage->text(), "1/1");
  EXPECT_LT(decodes.load(), 6);  // overtaken requests are not all decoded
  // The hook refers to the local counter, so it is removed before that goes out of scope.
  Form->Loader().BeforeDecode = nullptr;

  // Each step starts from where the one before ended, beginning at picture 4. Page up and page
  // down move by one picture, and the last Right stays on 5 because there is no next one.
  const std::pair<int, int> moves[] = {{Qt::Key_Home, 0}, {Qt::Key_End, 5},      {Qt::Key_PageUp, 4},
                                       {Qt::Key_Left, 3}, {Qt::Key_PageDown, 4}, {Qt::Key_Right, 5},
                                       {Qt::Key_Right, 5}};
  for (const auto& [key, index] : moves) {
    Key(key);
    Form->WaitForLoads();
    EXPECT_EQ(Form->LastFile(), Files[index]) << key;
    EXPECT_EQ(ShownColor(), Colors[index]) << key;
  }
}

TEST_F(Keys, TheNextPictureIsReadAhead) {
  WriteFolder();
  ShowForm();
  Load(Files[1]);
  Form->WaitForLoads();
  // The read-ahead is asked for once the picture is on view; waiting for
  // the picture first keeps a finished earlier read-ahead from counting.
  QTRY_COMPARE_WITH_TIMEOUT(ShownColor(), Colors[1], 10000);
  // A key pressed before the read-ahead is finished could start an ordinary load, and the check
  // for a prefetched picture would then depend on timing.
  QTRY_VERIFY_WITH_TIMEOUT(Form->Loader().ReadAheadDone(), 10000);
  Key(Qt::Key_Right);
  Form->WaitForLoads();
  EXPECT_EQ(Form->LastFile(), Files[2]);
  EXPECT_EQ(ShownColor(), Colors[2]);
  EXPECT_TRUE(Form->FLastLoadPrefetched);
  // Going back reads ahead the other way.
  Key(Qt::Key_Left);
  Form->WaitForLoads();
  QTRY_COMPARE_WITH_TIMEOUT(ShownColor(), Colors[1], 10000);
  QTRY_VERIFY_WITH_TIMEOUT(Form->Loader().ReadAheadDone(), 10000);
  // The step from 2 back to 1 turned the direction round, so it is picture 0 that should be ready
  // now.
  Key(Qt::Key_Left);
  Form->WaitForLoads();
  EXPECT_EQ(ShownColor(), Colors[0]);
  EXPECT_TRUE(Form->FLastLoadPrefetched);
}

// The read-ahead gets only what the picture on view leaves of the frame
// budget (four bytes per pixel of the pixel limit): a next picture bigger
// than that is not held ahead, a small one is.
TEST_F(Keys, TheReadAheadStaysWithinWhatThePictureOnViewLeaves) {
  const QString big1 = WriteImages("a.ppm", 200, 200, {Colors[0]});
  const QString big2 = WriteImages("b.ppm", 200, 200, {Colors[1]});
  WriteImages("c.ppm", 40, 40, {Colors[2]});
  struct TRestore {
    ~TRestore() { SetMaxLoadPixels(0); }
  } restore;
  SetMaxLoadPixels(200 * 200);  // a budget of 160,000 bytes; each big picture holds 120,000 of them
  ShowForm();
  Load(big1);
  QTRY_COMPARE_WITH_TIMEOUT(ShownColor(), Colors[0], 10000);
  QTRY_VERIFY_WITH_TIMEOUT(Form->Loader().ReadAheadDone(), 10000);
  Key(Qt::Key_Right);
  Form->WaitForLoads();
  EXPECT_EQ(Form->LastFile(), big2);
  EXPECT_EQ(ShownColor(), Colors[1]);
  EXPECT_FALSE(Form->FLastLoadPrefetched);
  QTRY_VERIFY_WITH_TIMEOUT(Form->Loader().ReadAheadDone(), 10000);
  Key(Qt::Key_Right);
  Form->WaitForLoads();
  EXPECT_EQ(ShownColor(), Colors[2]);
  EXPECT_TRUE(Form->FLastLoadPrefetched);
}

TEST_F(Keys, ZoomAroundThePointerAndBackToFit) {
  WritePattern("wide.ppm", 100, 50, [](int32_t x, int32_t) { return x < 50 ? 0xFF0000FFu : 0xFFFF0000u; });
  ShowForm();
  SetViewSize(600, 600);
  Load(Path("wide.ppm"));
  // Small pictures are not blown up unless asked for.
  EXPECT_EQ(Form->FDisplayRect, (TRect{250, 275, 350, 325}));
  // At full size the 100 x 50 picture is centred in the 600 x 600 view: left is (600 - 100) / 2 =
  // 250 and top (600 - 50) / 2 = 275.
  EXPECT_TRUE(Form->StatusBar->SimpleText().endsWith("100 %")) << Form->StatusBar->SimpleText().toStdString();
  Form->CheckEnlarge->setChecked(true);
  // Width is the tighter side: 600 / 100 gives a factor of 6, so the height becomes 300 and leaves
  // 150 above and below.
  EXPECT_EQ(Form->FDisplayRect, (TRect{0, 150, 600, 450}));
  Key(Qt::Key_1);
  EXPECT_EQ(Form->FDisplayRect, (TRect{250, 275, 350, 325}));
  // Each step multiplies the zoom by 1.25, and 1.25 to the ninth power is about 7.45. The wheel
  // notch below makes it ten steps, about 9.31.
  for (int i = 0; i < 9; ++i) Key(Qt::Key_Plus);
  EXPECT_EQ(Form->FDisplayRect.Width(), 745);
  EXPECT_TRUE(Form->StatusBar->SimpleText().endsWith("745 %"));
  // The wheel keeps the picture point under the pointer in place.
  const QPointF at(275, 300);
  const TRect r0 = Form->FDisplayRect;
  // The column of the picture under the pointer, from its distance to the left edge divided by the
  // zoom. After the wheel, the same column times the new zoom must land on the pointer again; the
  // tolerance allows for whole pixel edges.
  const double px = (at.x() - r0.Left) / 7.45;
  QWheelEvent wheel(at, Form->PaintBox->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(Form->PaintBox, &wheel);
  const TRect before = Form->FDisplayRect;
  EXPECT_EQ(before.Width(), 931);
  EXPECT_NEAR(before.Left + px * 9.31, at.x(), 1.5);
  // Dragging pans a picture larger than the view.
  QTest::mousePress(Form->PaintBox, Qt::LeftButton, {}, QPoint(200, 200));
  // A move event has no button as its cause; the held left button is passed in the button state,
  // which marks it as a drag.
  QMouseEvent move(QEvent::MouseMove, QPointF(230, 200), Form->PaintBox->mapToGlobal(QPointF(230, 200)), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(Form->PaintBox, &move);
  QTest::mouseRelease(Form->PaintBox, Qt::LeftButton, {}, QPoint(230, 200));
  // The picture follows the pointer by 30 pixels, but its left edge may not move inside the view,
  // so 0 is the limit.
  EXPECT_EQ(Form->FDisplayRect.Left, std::min(0, before.Left + 30));
  // Enlarging is still switched on, so fitting gives the same rectangle as when the box was
  // checked.
  Key(Qt::Key_0);
  EXPECT_EQ(Form->FDisplayRect, (TRect{0, 150, 600, 450}));
  Key(Qt::Key_Plus);
  Key(Qt::Key_F);
  EXPECT_EQ(Form->FDisplayRect, (TRect{0, 150, 600, 450}));
}

TEST_F(Keys, FullScreenAndBack) {
  ShowForm();
  Key(Qt::Key_F11);
  EXPECT_TRUE(Form->isFullScreen());
  EXPECT_FALSE(Form->LeftPanel->isVisible());
  Key(Qt::Key_Escape);
  EXPECT_FALSE(Form->isFullScreen());
  EXPECT_TRUE(Form->LeftPanel->isVisible());
  // Return and Enter are different key codes in Qt, so one is used to go in and the other to come
  // back.
  Key(Qt::Key_Return);
  EXPECT_TRUE(Form->isFullScreen());
  Key(Qt::Key_Enter);
  EXPECT_FALSE(Form->isFullScreen());
}

// Full screen hides the tree and the panel: the keyboard goes to the view,
// not to a button that Space would then press (it opened the Open dialog).
TEST_F(Keys, FullScreenLeavesTheKeyboardToTheView) {
  WriteFolder();
  ShowForm();
  Load(Files[0]);
  for (QWidget* start : {static_cast<QWidget*>(Form->Tree), static_cast<QWidget*>(Form->BtnOpen)}) {
    start->setFocus();
    QCoreApplication::processEvents();
    Form->ToggleFullScreen();
    QCoreApplication::processEvents();
    QWidget* focus = QApplication::focusWidget();
    ASSERT_TRUE(focus) << start->objectName().toStdString();
    EXPECT_FALSE(qobject_cast<QAbstractButton*>(focus)) << focus->objectName().toStdString();
    EXPECT_TRUE(focus->isVisible()) << focus->objectName().toStdString();
    QTest::keyClick(focus, Qt::Key_Right);
    Form->WaitForLoads();
    EXPECT_EQ(Form->LastFile(), Files[1]) << start->objectName().toStdString();
    Form->ToggleFullScreen();
    Load(Files[0]);
  }
}

TEST_F(Keys, DeleteAsksThenTrashesAndShowsTheNext) {
  WriteFolder();
  ShowForm();
  Load(Files[2]);
  QStringList asked;
  bool answer = false;
  // The first answer is no and must leave the file alone, the second is yes. Both presses have to
  // ask, which is why the list ends with the same file twice.
  Form->ConfirmDelete = [&](const QString& File) {
    asked << File;
    return answer;
  };
  Key(Qt::Key_Delete);
  EXPECT_TRUE(QFile::exists(Files[2]));
  answer = true;
  Key(Qt::Key_Delete);
  Form->WaitForLoads();
  EXPECT_EQ(asked, QStringList({Files[2], Files[2]}));
  EXPECT_FALSE(QFile::exists(Files[2]));
  EXPECT_EQ(Form->LastFile(), Files[3]);
  EXPECT_EQ(ShownColor(), Colors[3]);
}

TEST_F(Keys, ControlKeysRunTheCommands) {
  WriteFolder();
  ShowForm();
  int dialogs = 0;
  // The hook returns no file name, as for a cancelled dialog, so nothing is opened or written and
  // only the number of dialogs counts.
  Form->DialogHook = [&](QFileDialog*) {
    ++dialogs;
    return QString();
  };
  Key(Qt::Key_O, Qt::ControlModifier);
  EXPECT_EQ(dialogs, 1);
  Key(Qt::Key_S, Qt::ControlModifier);  // nothing on view: nothing to save
  EXPECT_EQ(dialogs, 1);
  Load(Files[0]);
  Key(Qt::Key_S, Qt::ControlModifier);
  EXPECT_EQ(dialogs, 2);
}

// Each frame shows for its own delay; none means 500 ms, under 20 ms 100 ms.
TEST_F(Keys, AnimationUsesEachFramesDelay) {
  const int32_t delays[] = {70, 0, 250};
  // The delays are global and are picked up when the GIF is written, so they are set before it and
  // cleared straight after. Otherwise later saves would carry them too.
  for (int32_t i = 0; i < 3; ++i) GlobalMetadata().SetMetaItemForSaving("FrameDelay", int64_t(delays[i]), i);
  const QString gif = WriteImages("timed.gif", 4, 4, {0xFFFF0000, 0xFF00FF00, 0xFF0000FF});
  GlobalMetadata().ClearMetaItemsForSaving();
  ShowForm();
  Load(gif);
  ASSERT_EQ(Form->FDocument.FFrameDelays, (std::vector<int32_t>{70, 0, 250}));
  EXPECT_EQ(Form->FrameDelay(0), 70);
  // A stored 0 counts as a delay under 20 ms and becomes 100; the 500 ms are for a frame without
  // any delay.
  EXPECT_EQ(Form->FrameDelay(1), 100);
  EXPECT_EQ(Form->FrameDelay(2), 250);
  Form->Animate->setChecked(true);
  EXPECT_EQ(Form->Timer2->interval(), 70);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Form->LabActImage->text() == "2/3"; }, 2000));
  // The interval has to change with the frame: the first one ran for 70 ms, and the second now
  // waits for its own 100.
  EXPECT_EQ(Form->Timer2->interval(), 100);
}

}  // namespace
