// Turning and flipping the picture on view: JPEG files rewritten without
// loss (compared with jpegtran), their metadata kept and the orientation
// tag set upright; other formats turned in the view only; Ctrl+Z.
#include <QProcess>

#include "app/document/jpeg_transform.h"
#include "engine/formats/orientation.h"
#include "tests/app/window_fixture.h"

namespace {

class Rotation : public WindowTest {
 protected:
  // A pattern with a distinct pixel in every corner, so each turn shows.
  QString WritePicture(const QString& Name, int W, int H) {
    return WritePattern(Name, W, H, [](int32_t X, int32_t Y) { return 0xFF000000u | uint32_t(X * 3) << 16 | uint32_t(Y * 5) << 8; });
  }
  static bool Run(const QString& Program, const QStringList& Args) {
    QProcess p;
    p.start(Program, Args);
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
  }
  static QString ExifTag(const QString& File, const QString& Tag) {
    QProcess p;
    p.start("exiftool", {"-s3", "-n", "-" + Tag, File});
    p.waitForFinished(30000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
  }
  static QByteArray Bytes(const QString& File) {
    QFile f(File);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  // From the first start-of-scan marker to the end: the entropy-coded data.
  static QByteArray ScanData(const QString& File) {
    const QByteArray b = Bytes(File);
    const qsizetype at = b.indexOf(QByteArray("\xFF\xDA", 2));
    return at < 0 ? QByteArray() : b.mid(at);
  }
  void Key(int K, Qt::KeyboardModifiers Mods = Qt::NoModifier) { QTest::keyClick(Form->Tree, Qt::Key(K), Mods); }
  uint32_t Pixel(int X, int Y) const {
    return FramePixel(Form->FImages, X, Y);
  }
};

TEST_F(Rotation, JpegTurnsAreWrittenAsJpegtranWouldAndUndone) {
  struct TCase {
    int Key;
    Qt::KeyboardModifiers Mods;
    int Orientation;   // written into the fixture first
    QStringList Jpegtran;  // the same change of the stored picture
    bool Quarter;      // the shown picture's sides swap
  };
  const TCase cases[] = {
      {Qt::Key_R, Qt::NoModifier, 1, {"-rotate", "90"}, true},
      {Qt::Key_L, Qt::ControlModifier, 1, {"-rotate", "270"}, true},
      {Qt::Key_H, Qt::NoModifier, 1, {"-flip", "horizontal"}, false},
      {Qt::Key_V, Qt::NoModifier, 1, {"-flip", "vertical"}, false},
      // Shown turned right by its tag, turned right again: half a turn of
      // the stored picture, tagged upright.
      {Qt::Key_R, Qt::ControlModifier, 6, {"-rotate", "180"}, true},
      // Mirrored by its tag, then turned left: the stored one transposed.
      {Qt::Key_L, Qt::NoModifier, 2, {"-transpose"}, true},
  };
  // The user agreed once before; offscreen there is no one to ask.
  QDir().mkpath(QFileInfo(SettingsPath()).path());
  {
    QFile f(SettingsPath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[Orvalis]\nWriteJpegRotations=True\n");
  }
  ShowForm();
  Form->FRotation.ConfirmWrite = [] {
    ADD_FAILURE() << "asked again";
    return false;
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE((c.Jpegtran.join(' ') + QString(" from orientation %1").arg(c.Orientation)).toStdString());
    const QString file = WritePicture(QString("photo%1.jpg").arg(n++), 64, 48);  // whole 16x16 iMCUs
    ASSERT_TRUE(Run("exiftool", {"-q", "-overwrite_original", "-Make=Orvalis Test", "-Artist=Someone",
                                 "-Orientation#=" + QString::number(c.Orientation), file}));
    const QByteArray original = Bytes(file);
    const QString expected = Path("expected.jpg");
    QFile::remove(expected);
    ASSERT_TRUE(Run("jpegtran", QStringList{"-copy", "all"} + c.Jpegtran + QStringList{"-outfile", expected, file}));
    Load(file);
    ASSERT_TRUE(Form->FInfoShown);
    const int w = Form->FImages.Width(), h = Form->FImages.Height();
    Form->Tree->setFocus();
    Key(c.Key, c.Mods);
    EXPECT_EQ(Form->FImages.Width(), c.Quarter ? h : w);
    EXPECT_EQ(Form->FImages.Height(), c.Quarter ? w : h);
    EXPECT_NE(Bytes(file), original);
    ASSERT_FALSE(ScanData(expected).isEmpty());
    EXPECT_EQ(ScanData(file), ScanData(expected));
    EXPECT_EQ(ExifTag(file, "Orientation"), "1");
    EXPECT_EQ(ExifTag(file, "Make"), "Orvalis Test");
    EXPECT_EQ(ExifTag(file, "Artist"), "Someone");
    EXPECT_TRUE(Form->StatusBar->SimpleText().startsWith("Turned without loss"));
    // Read again, the file shows what the view showed.
    Form->WaitForLoads();
    Load(file);
    EXPECT_EQ(Form->FImages.Width(), c.Quarter ? h : w);

    Key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(Bytes(file), original);
    EXPECT_EQ(Form->FImages.Width(), w);
    EXPECT_EQ(Form->FImages.Height(), h);
    EXPECT_EQ(Form->StatusBar->SimpleText(), "Rotation undone");
    // Undone once, nothing is left to undo.
    Key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(Bytes(file), original);
    EXPECT_EQ(Form->StatusBar->SimpleText(), "Nothing to undo");
  }
}

TEST_F(Rotation, OtherPicturesTurnInTheViewOnly) {
  struct TCase {
    QString Name;
    int W, H;
  };
  // A PNG, and a JPEG whose sides are no whole number of iMCUs.
  for (const TCase& c : {TCase{"flat.png", 6, 4}, TCase{"odd.jpg", 70, 50}}) {
    SCOPED_TRACE(c.Name.toStdString());
    const QString file = WritePicture(c.Name, c.W, c.H);
    const QByteArray original = Bytes(file);
    ShowForm();
    Form->FRotation.WriteJpeg = true;
    Load(file);
    const uint32_t topLeft = Pixel(0, 0), bottomLeft = Pixel(0, c.H - 1);
    Form->Tree->setFocus();
    Key(Qt::Key_R);
    ASSERT_EQ(Form->FImages.Width(), c.H);
    ASSERT_EQ(Form->FImages.Height(), c.W);
    // Turned right: the bottom-left corner goes to the top left.
    EXPECT_EQ(Pixel(0, 0), bottomLeft);
    EXPECT_EQ(Pixel(c.H - 1, 0), topLeft);
    EXPECT_EQ(Bytes(file), original);
    if (c.Name.endsWith(".jpg")) {
      EXPECT_TRUE(Form->StatusBar->SimpleText().startsWith("Turned in the view only"))
          << Form->StatusBar->SimpleText().toStdString();
    }
    // A copy saved now is the turned picture, not the file's.
    const QString copy = Path("copy-" + c.Name);
    Form->DialogHook = [&](QFileDialog*) { return copy; };
    Form->SaveCopy();
    TImageData saved{};
    InitImage(saved);
    ASSERT_TRUE(LoadImageFromFile(copy.toStdString(), saved));
    EXPECT_EQ(saved.Width, c.H);
    EXPECT_EQ(saved.Height, c.W);
    FreeImage(saved);
    Key(Qt::Key_V);  // flipped top to bottom
    EXPECT_EQ(Pixel(0, c.W - 1), bottomLeft);
    Key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(Pixel(0, 0), bottomLeft);
    Key(Qt::Key_L);
    EXPECT_EQ(Pixel(0, 0), topLeft);
    EXPECT_EQ(Form->FImages.Width(), c.W);
    EXPECT_EQ(Bytes(file), original);
  }
}

TEST_F(Rotation, TheFirstJpegTurnAsksAndTheAnswerIsKept) {
  for (const bool yes : {false, true}) {
    SCOPED_TRACE(yes);
    QFile::remove(SettingsPath());
    const QString file = WritePicture("asked.jpg", 32, 32);
    const QByteArray original = Bytes(file);
    ShowForm();
    int asked = 0;
    Form->FRotation.ConfirmWrite = [&] { return ++asked, yes; };
    Load(file);
    Form->Tree->setFocus();
    Key(Qt::Key_R);
    Key(Qt::Key_R);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(Bytes(file) != original, yes);
    Form->FSettings.Write();
    QFile f(SettingsPath());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(f.readAll().contains(yes ? "WriteJpegRotations=True" : "WriteJpegRotations=False"));
  }
}

}  // namespace

TEST(JpegTransform, OrientationTagIsPatchedInPlaceOnlyWhereItIsOneShort) {
  // A little-endian and a big-endian IFD0 with Orientation = 6, and broken ones.
  auto block = [](bool Little, uint16_t Type, uint32_t Count, uint16_t Entries) {
    std::string t = Little ? std::string("II*\0\x08\0\0\0", 8) : std::string("MM\0*\0\0\0\x08", 8);
    auto u16 = [&](uint16_t v) { t += Little ? std::string{char(v), char(v >> 8)} : std::string{char(v >> 8), char(v)}; };
    auto u32 = [&](uint32_t v) {
      if (Little) u16(uint16_t(v)), u16(uint16_t(v >> 16));
      else u16(uint16_t(v >> 16)), u16(uint16_t(v));
    };
    u16(Entries);
    u16(0x0112), u16(Type), u32(Count), u16(6), u16(0);
    return t;
  };
  for (const bool little : {true, false}) {
    std::string good = block(little, 3, 1, 1);
    ASSERT_TRUE(SetExifOrientation(reinterpret_cast<uint8_t*>(good.data()), good.size(), 1));
    const std::string exif = "Exif" + std::string(2, '\0') + good;
    EXPECT_EQ(ExifOrientation(reinterpret_cast<const uint8_t*>(exif.data()), exif.size()), 1);
    std::string farIfd = block(little, 3, 1, 1);
    farIfd[little ? 4 : 7] = char(0xF0);
    for (std::string bad : {block(little, 4, 1, 1), block(little, 3, 2, 1), farIfd, block(little, 3, 1, 1).substr(0, 20)}) {
      const std::string before = bad;
      EXPECT_FALSE(SetExifOrientation(reinterpret_cast<uint8_t*>(bad.data()), bad.size(), 1));
      EXPECT_EQ(bad, before);
    }
  }
}

TEST(JpegTransform, TurnsComposeLikeTheirMatrices) {
  // Every orientation followed by its own undoing turn stands upright, and
  // four right turns come back.
  for (uint16_t v = 1; v <= 8; ++v) {
    const TTurn t = OrientationTurn(v);
    EXPECT_EQ(ComposeTurns(t, InverseTurn(t)), TTurn::None) << v;
    EXPECT_EQ(TurnOrientation(t), v);
  }
  EXPECT_EQ(ComposeTurns(TTurn::Right, TTurn::Right), TTurn::Half);
  EXPECT_EQ(ComposeTurns(TTurn::Mirror, TTurn::Right), TTurn::Transverse);
  EXPECT_EQ(ComposeTurns(TTurn::Mirror, TTurn::Left), TTurn::Transpose);
  EXPECT_EQ(ComposeTurns(TTurn::Mirror, TTurn::Flip), TTurn::Half);
}
