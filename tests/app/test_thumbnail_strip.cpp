#include <QAction>
#include <QCheckBox>
#include <QFile>
#include <QPalette>
#include <QWheelEvent>
#include <QStandardPaths>

#include "app/folder_tree.h"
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

  // The strip's state outlives the window, and the next start paints its
  // thumbnails from the cache without decoding a single picture.
  Form->close();
  ShowForm();
  EXPECT_TRUE(Form->Strip->isVisible());
  EXPECT_EQ(Form->Strip->Model().Files(), order);
  EXPECT_TRUE(QTest::qWaitFor([&] { return Form->Strip->Model().HeldBytes() >= 3 * 20 * 40 * 4; }, 10000));
  Form->Strip->Model().Service().WaitIdle();
  EXPECT_EQ(Form->Strip->Model().Service().DecodeCount, 0);
  Form->Strip->ToggleAction()->trigger();
  EXPECT_FALSE(Form->Strip->isVisible());
  Form->close();
  ShowForm();
  EXPECT_FALSE(Form->Strip->isVisible());
}

TEST_F(ThumbnailStrip, TextsComeFromTheLanguageAndTheCurrentOneIsFramedInTheHighlight) {
  QDir(Dir.path()).mkpath("pics");
  QDir(Dir.path()).mkpath("Lang");
  ASSERT_TRUE(QFile::copy(QString(ORVALIS_TEST_DATA) + "/../../Lang/1031.txt", Path("Lang/1031.txt")));
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  // Flat pictures of one colour, none of it near the highlight's.
  const QString a = WriteImages("pics/a.ppm", 400, 200, {0xFF808080});
  const QString b = WriteImages("pics/b.ppm", 40, 20, {0xFF808080});
  WriteBytes("pics/c.ppm", "P6\n4000 4000\n255\n\x01\x02");
  const QString damaged = Path("pics/c.ppm");
  ShowForm();
  TThumbnailStrip* strip = Form->Strip;
  strip->SetShown(true);
  Form->RequestLoad(b);
  ASSERT_TRUE(Shown(b));
  TThumbnailModel& model = strip->Model();
  EXPECT_TRUE(strip->ToggleAction()->text().startsWith("Miniaturleiste\t"));
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        return model.data(model.index(2), Qt::ToolTipRole).toString() == "c.ppm\nNicht lesbar" &&
               model.data(model.index(0), Qt::ToolTipRole).toString() == "a.ppm\n400 × 200 Pixel";
      },
      10000))
      << model.data(model.index(2), Qt::ToolTipRole).toString().toStdString();
  EXPECT_EQ(model.Files()[2], damaged);
  // Held at the size the strip draws (the cache's 128 pixels shrunk to it),
  // small pictures at their own.
  const int side = strip->iconSize().width();
  EXPECT_EQ(model.data(model.index(0), Qt::DecorationRole).value<QPixmap>().deviceIndependentSize().toSize(),
            QSize(side, side / 2));
  EXPECT_EQ(model.data(model.index(1), Qt::DecorationRole).value<QPixmap>().deviceIndependentSize().toSize(),
            QSize(40, 20));

  // The current thumbnail's frame is the highlight colour, a few pixels
  // wide; the others have none.
  model.Service().WaitIdle();
  QCoreApplication::processEvents();
  const QImage shot = strip->viewport()->grab().toImage();
  const qreal dpr = shot.devicePixelRatio();
  const QColor highlight = strip->palette().color(QPalette::Active, QPalette::Highlight);
  auto framed = [&](int Row) {
    const QRect cell = strip->visualRect(model.index(Row));
    int hits = 0;
    for (int inset = 0; inset < TThumbnailDelegate::FrameWidth; ++inset) {
      const QColor left = shot.pixelColor(QPoint(int((cell.left() + inset) * dpr), int(cell.center().y() * dpr)));
      const QColor top = shot.pixelColor(QPoint(int(cell.center().x() * dpr), int((cell.top() + inset) * dpr)));
      hits += left == highlight;
      hits += top == highlight;
    }
    return hits;
  };
  EXPECT_EQ(strip->currentIndex().row(), 1);
  // Cells are all one size, a picture smaller than its cell in the middle.
  EXPECT_EQ(strip->visualRect(model.index(1)).size(), strip->visualRect(model.index(0)).size());
  const QRect wide = strip->visualRect(model.index(0));
  EXPECT_EQ(shot.pixelColor(QPoint(int(wide.center().x() * dpr), int(wide.center().y() * dpr))), QColor(0x80, 0x80, 0x80));
  EXPECT_GE(framed(1), 2 * (TThumbnailDelegate::FrameWidth - 1));
  EXPECT_EQ(framed(0), 0);
  EXPECT_EQ(framed(2), 0);

  // Turning colour management off or on shows the thumbnails again in the
  // colours that now apply: taken afresh from the cache.
  EXPECT_GT(model.HeldBytes(), 0);
  const int64_t decoded = model.Service().DecodeCount;
  Form->findChild<QCheckBox*>("CheckColour")->click();
  EXPECT_EQ(model.HeldBytes(), 0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return model.HeldBytes() > 0; }, 10000));
  EXPECT_EQ(model.Service().DecodeCount, decoded);
}

TEST_F(ThumbnailStrip, GridOpensWithCtrlGAndGoesBackOnEnterOrEsc) {
  QDir(Dir.path()).mkpath("pics");
  const QString a = WriteImages("pics/a.ppm", 30, 30, {0xFF00FF00});
  const QString b = WriteImages("pics/b.ppm", 300, 150, {0xFF0000FF});
  const QString c = WriteImages("pics/c.ppm", 20, 40, {0xFFFF0000});
  ShowForm();
  Form->RequestLoad(a);
  ASSERT_TRUE(Shown(a));
  TThumbnailGrid* grid = Form->Grid;
  QTest::keyClick(Form.get(), Qt::Key_G, Qt::ControlModifier);
  ASSERT_TRUE(grid->isVisible());
  EXPECT_FALSE(Form->PaintBox->isVisible());
  EXPECT_EQ(grid->Model().Files(), (QStringList{a, b, c}));
  EXPECT_EQ(grid->currentIndex().row(), 0);

  // Esc goes back to the picture without opening anything.
  QTest::keyClick(grid, Qt::Key_Escape);
  EXPECT_FALSE(grid->isVisible());
  EXPECT_TRUE(Form->PaintBox->isVisible());
  EXPECT_EQ(Form->LastFile(), a);

  // Enter opens the chosen picture.
  QTest::keyClick(Form.get(), Qt::Key_G, Qt::ControlModifier);
  ASSERT_TRUE(grid->isVisible());
  QTest::keyClick(grid, Qt::Key_Right);
  EXPECT_EQ(grid->currentIndex().row(), 1);
  QTest::keyClick(grid, Qt::Key_Return);
  EXPECT_FALSE(grid->isVisible());
  ASSERT_TRUE(Shown(b));
  EXPECT_FALSE(Form->isFullScreen());

  // Enter on a folder in the tree shows its grid.
  Form->FTreePane.ShowFolderInTree(Path("pics"));
  Form->Tree->setCurrentIndex(Form->TreeModel()->index(Path("pics")));
  Form->Tree->setFocus();
  QTest::keyClick(Form->Tree, Qt::Key_Return);
  ASSERT_TRUE(grid->isVisible());
  EXPECT_FALSE(Form->isFullScreen());
  EXPECT_EQ(grid->Model().Files(), (QStringList{a, b, c}));

  // Ctrl+wheel picks the large thumbnails, and they come from the large folder.
  QWheelEvent up(QPointF(10, 10), grid->mapToGlobal(QPointF(10, 10)), {}, QPoint(0, 120), Qt::NoButton,
                 Qt::ControlModifier, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(grid->viewport(), &up);
  EXPECT_EQ(grid->Model().ThumbSize(), 256);
  EXPECT_EQ(grid->iconSize(), QSize(256, 256));
  EXPECT_TRUE(QTest::qWaitFor([&] { return QFile::exists(CacheFile("large", b)); }, 10000));

  // A double click opens too.
  grid->scrollTo(grid->Model().index(2));
  QCoreApplication::processEvents();
  const QRect cell = grid->visualRect(grid->Model().index(2));
  ASSERT_TRUE(grid->viewport()->rect().contains(cell.center()));
  // As a mouse sends it: a click, then the double click.
  QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, cell.center());
  EXPECT_TRUE(grid->isVisible());
  QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, cell.center());
  EXPECT_FALSE(grid->isVisible());
  ASSERT_TRUE(Shown(c));
}

}  // namespace
