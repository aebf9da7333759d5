#include <QAction>
#include <QStandardPaths>

#include "app/thumbnail_strip.h"
#include "tests/app/window_fixture.h"

namespace {

class ThumbnailStrip : public WindowTest {
 protected:
  bool Shown(const QString& File) {
    Form->WaitForLoads();
    return Form->LastFile() == File;
  }
  static QString CacheFile(const QString& Folder, const QString& File) {
    return QString::fromLocal8Bit(qgetenv("XDG_CACHE_HOME")) + "/thumbnails/" + Folder + "/" +
           QString::fromStdString(Md5Hex(FileUri(File.toStdString()))) + ".png";
  }
};

TEST_F(ThumbnailStrip, ListsTheFolderInOrderHighlightsAndOpensTheClickedPicture) {
  QDir(Dir.path()).mkpath("pics");
  const QString b = WriteImages("pics/b10.ppm", 40, 20, {0xFF0000FF});
  const QString a = WriteImages("pics/A2.ppm", 30, 30, {0xFF00FF00});
  const QString c = WriteImages("pics/c.bmp", 20, 40, {0xFFFF0000});
  WriteText("pics/notes.txt", "not a picture");
  WriteBytes("pics/damaged.ppm", "P6\n4000 4000\n255\n\x01\x02");
  const QString damaged = Path("pics/damaged.ppm");

  ShowForm();
  TThumbnailStrip* strip = Form->Strip;
  ASSERT_NE(strip, nullptr);
  EXPECT_FALSE(strip->isVisible());
  QTest::keyClick(Form.get(), Qt::Key_T);
  EXPECT_TRUE(strip->isVisible());
  EXPECT_TRUE(strip->ToggleAction()->isChecked());

  Form->RequestLoad(b);
  ASSERT_TRUE(Shown(b));
  const QStringList order = Form->FolderPictures(Path("pics"));
  EXPECT_EQ(strip->Model().Files(), order);
  EXPECT_EQ(order, (QStringList{a, b, c, damaged}));
  EXPECT_EQ(strip->currentIndex().row(), 1);

  // The visible thumbnails are made in the background and cached; the
  // damaged file gets its failure entry and does not take the strip down.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        return QFile::exists(CacheFile("normal", a)) && QFile::exists(CacheFile("normal", b)) &&
               QFile::exists(CacheFile("normal", c)) && QFile::exists(CacheFile("fail/orvalis", damaged));
      },
      10000));
  strip->Model().Service().WaitIdle();
  QCoreApplication::processEvents();
  EXPECT_GT(strip->Model().HeldBytes(), 0);
  EXPECT_LE(strip->Model().HeldBytes(), TThumbnailModel::MemoryLimit);

  // A click opens the picture; browsing moves the highlight along.
  const QRect cell = strip->visualRect(strip->Model().index(2));
  ASSERT_FALSE(cell.isEmpty());
  QTest::mouseClick(strip->viewport(), Qt::LeftButton, {}, cell.center());
  ASSERT_TRUE(Shown(c));
  EXPECT_EQ(Form->FImages.Width(), 20);
  EXPECT_EQ(strip->currentIndex().row(), 2);
  QTest::keyClick(Form.get(), Qt::Key_Home);
  ASSERT_TRUE(Shown(a));
  EXPECT_EQ(strip->currentIndex().row(), 0);
  QTest::mouseClick(strip->viewport(), Qt::LeftButton, {}, strip->visualRect(strip->Model().index(3)).center());
  Form->WaitForLoads();
  EXPECT_EQ(Form->LastFile(), damaged);
  EXPECT_TRUE(strip->isVisible());

  // The strip's state outlives the window.
  Form->close();
  ShowForm();
  EXPECT_TRUE(Form->Strip->isVisible());
  Form->Strip->ToggleAction()->trigger();
  EXPECT_FALSE(Form->Strip->isVisible());
  Form->close();
  ShowForm();
  EXPECT_FALSE(Form->Strip->isVisible());
}

}  // namespace
