// The properties panel beside the view: the fields of a photo tagged by
// exiftool, following the picture on view, its position link, its cost
// while hidden, its state in the settings, full screen, the window's
// language, a damaged EXIF block, an animation and a pasted picture.
#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QSplitter>

#include "app/language.h"
#include "app/properties_panel.h"
#include "tests/app/window_fixture.h"

namespace {

class PropertiesPanel : public WindowTest {
 protected:
  static bool Run(const QString& Program, const QStringList& Args) {
    QProcess p;
    p.start(Program, Args);
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
  }
  static bool HaveExiftool() { return Run("exiftool", {"-ver"}); }
  // A 40 x 30 JPEG with a camera's EXIF and an XMP description.
  QString WritePhoto(const QString& Name) {
    const QString path = WriteImages(Name, 40, 30, {0xFF406080});
    EXPECT_TRUE(Run("exiftool", {"-q", "-overwrite_original", "-Make=Canon", "-Model=EOS R5", "-LensModel=RF 35mm F1.8",
                                 "-ExposureTime=1/250", "-FNumber=2.8", "-ISO=100", "-FocalLength=35",
                                 "-FocalLengthIn35mmFormat=52", "-EXIF:Flash#=16", "-DateTimeOriginal=2023:08:09 10:11:12",
                                 "-GPSLatitude=48.858370", "-GPSLatitudeRef=N", "-GPSLongitude=2.294481",
                                 "-GPSLongitudeRef=E", "-XMP-dc:Title=Eiffel <tower>", "-XMP-xmp:Rating=5",
                                 "-XMP-dc:Subject=Paris", "-XMP-dc:Subject=iron", path}));
    return path;
  }
  void Key(int K) { QTest::keyClick(Form->Tree, Qt::Key(K)); }
  TPropertiesPanel& Panel() { return *Form->Properties; }
};

TEST_F(PropertiesPanel, ShowsThePhotosFieldsAndFollowsThePictureOnView) {
  if (!HaveExiftool()) GTEST_SKIP() << "exiftool is not installed";
  const QString photo = WritePhoto("a_photo.jpg");
  const QString plain = WriteImages("b_plain.ppm", 12, 10, {0xFF102030});
  ShowForm();
  Load(photo);
  // Hidden, it reads nothing.
  EXPECT_FALSE(Panel().isVisible());
  EXPECT_EQ(Panel().Reads(), 0u);

  Key(Qt::Key_I);
  ASSERT_TRUE(Panel().isVisible());
  EXPECT_TRUE(Form->FActions.Find("ActProperties")->isChecked());
  EXPECT_EQ(Panel().Reads(), 1u);
  const std::pair<int, QString> expected[] = {
      {ltPropFileName, "a_photo.jpg"},
      {ltPropFolder, QFileInfo(photo).absolutePath()},
      {ltPropFileSize, Form->FormatByteSize(QFileInfo(photo).size())},
      {ltPropDimensions, "40 \u00D7 30"},
      {ltPropCameraMake, "Canon"},
      {ltPropCameraModel, "EOS R5"},
      {ltPropLens, "RF 35mm F1.8"},
      {ltPropExposureTime, "1/250 s"},
      {ltPropFNumber, "f/2.8"},
      {ltPropIso, "100"},
      {ltPropFocalLength, "35 mm"},
      {ltPropFocalLength35, "52 mm"},
      {ltPropFlash, "Did not fire"},
      {ltPropDateTaken, "2023-08-09 10:11:12"},
      {ltPropGps, "48.858370\u00B0 N, 2.294481\u00B0 E"},
      {ltPropTitle, "Eiffel <tower>"},
      {ltPropRating, "\u2605\u2605\u2605\u2605\u2605 (5)"},
      {ltPropKeywords, "Paris, iron"},
  };
  for (const auto& [entry, value] : expected) EXPECT_EQ(Panel().Value(entry), value) << entry;
  EXPECT_FALSE(Panel().Value(ltPropModified).isEmpty());
  // The file's text is shown, never taken for markup.
  EXPECT_TRUE(Panel().Text()->text().contains("Eiffel &lt;tower&gt;"));

  // The position opens in the map handler through geo:.
  QList<QUrl> opened;
  Panel().OpenUrl = [&](const QUrl& Url) { opened << Url; };
  ASSERT_TRUE(Panel().Text()->text().contains("href='geo:48.858370,2.294481'"));
  emit Panel().Text()->linkActivated("geo:48.858370,2.294481");
  emit Panel().Text()->linkActivated("file:///etc/passwd");  // no link of the panel's own
  ASSERT_EQ(opened.size(), 1);
  EXPECT_EQ(opened[0], QUrl("geo:48.858370,2.294481"));

  // The next picture of the folder replaces every field.
  Key(Qt::Key_Right);
  Form->WaitForLoads();
  ASSERT_EQ(Form->LastFile(), plain);
  EXPECT_EQ(Panel().Value(ltPropFileName), "b_plain.ppm");
  EXPECT_EQ(Panel().Value(ltPropDimensions), "12 \u00D7 10");
  EXPECT_TRUE(Panel().Value(ltPropCameraMake).isEmpty());
  EXPECT_FALSE(Panel().Text()->text().contains("geo:"));
  Key(Qt::Key_R);  // turned in the view: the panel follows
  EXPECT_EQ(Panel().Value(ltPropDimensions), "10 \u00D7 12");

  // Hidden again: browsing costs it nothing; shown, it catches up.
  Key(Qt::Key_I);
  EXPECT_FALSE(Panel().isVisible());
  const uint64_t reads = Panel().Reads();
  Key(Qt::Key_Left);
  Form->WaitForLoads();
  ASSERT_EQ(Form->LastFile(), photo);
  EXPECT_EQ(Panel().Reads(), reads);
  Key(Qt::Key_I);
  EXPECT_EQ(Panel().Value(ltPropCameraModel), "EOS R5");
}

TEST_F(PropertiesPanel, StateAndWidthAreKeptAndFullScreenShowsThePictureAlone) {
  ShowForm();
  EXPECT_FALSE(Panel().Shown());
  Key(Qt::Key_I);
  EXPECT_EQ(Panel().width(), 280);
  // Dragged 100 pixels wider by its handle.
  auto* splitter = Form->findChild<QSplitter*>("PropertiesSplitter");
  ASSERT_TRUE(splitter);
  QWidget* handle = splitter->handle(1);
  QCoreApplication::processEvents();
  const QPoint grip(handle->width() / 2, handle->height() / 2);
  QTest::mousePress(handle, Qt::LeftButton, {}, grip);
  QTest::mouseMove(handle, grip - QPoint(100, 0));
  QTest::mouseRelease(handle, Qt::LeftButton, {}, grip - QPoint(100, 0));
  EXPECT_EQ(Panel().width(), 380);
  Form->FSettings.Write();
  ShowForm();
  ASSERT_TRUE(Panel().Shown());
  EXPECT_TRUE(Panel().isVisible());
  EXPECT_EQ(Panel().width(), 380);
  EXPECT_TRUE(Form->FActions.Find("ActProperties")->isChecked());
  // Nothing on view: it says so.
  EXPECT_TRUE(Panel().Rows().isEmpty());
  EXPECT_EQ(Panel().Text()->text(), Form->LangText(ltPropNothing));

  Form->ToggleFullScreen();
  QCoreApplication::processEvents();
  EXPECT_FALSE(Panel().isVisible());
  Key(Qt::Key_I);  // asked for in full screen: shown there
  EXPECT_TRUE(Panel().isVisible());
  Key(Qt::Key_I);
  Form->ToggleFullScreen();
  QCoreApplication::processEvents();
  EXPECT_FALSE(Panel().isVisible());
  EXPECT_FALSE(Panel().Shown());
}

TEST_F(PropertiesPanel, SpeaksTheWindowsLanguage) {
  if (!HaveExiftool()) GTEST_SKIP() << "exiftool is not installed";
  const QString photo = WritePhoto("photo.jpg");
  struct Case {
    QLocale::Language Language;
    QLocale::Territory Territory;
    const char *Model, *Flash, *Section;
  };
  const Case cases[] = {{QLocale::German, QLocale::Germany, "Kameramodell", "Nicht ausgelöst", "Kamera (EXIF)"},
                        {QLocale::Russian, QLocale::Russia, "Модель камеры", "Не сработала", "Камера (EXIF)"}};
  for (const Case& c : cases) {
    QLocale::setDefault(QLocale(c.Language, c.Territory));
    TMainFormOptions options;
    options.ExeDir = QString(ORVALIS_TEST_DATA) + "/../..";
    Form = std::make_unique<TMainForm>(options);
    Form->show();
    Load(photo);
    Panel().SetShown(true);
    bool model = false, section = false;
    for (const TPropertiesPanel::TRow& r : Panel().Rows()) {
      if (r.Label == QString::fromUtf8(c.Model)) model = r.Value == "EOS R5";
      if (r.Heading && r.Label == QString::fromUtf8(c.Section)) section = true;
      if (r.Label == Form->LangText(ltPropFlash)) {
        EXPECT_EQ(r.Value, QString::fromUtf8(c.Flash));
      }
      EXPECT_NE(r.Label, BuiltInLangTexts().value(ltPropCameraModel));
    }
    EXPECT_TRUE(model) << c.Model;
    EXPECT_TRUE(section) << c.Section;
    Form.reset();
  }
}

// A photo whose EXIF block is cut inside its first directory: the picture
// shows, the panel says the block is damaged and still lists the rest.
TEST_F(PropertiesPanel, ADamagedExifBlockIsSaidAndTheRestShown) {
  if (!HaveExiftool()) GTEST_SKIP() << "exiftool is not installed";
  const QString photo = WritePhoto("photo.jpg");
  QFile f(photo);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  QByteArray bytes = f.readAll();
  f.close();
  const qsizetype exif = bytes.indexOf(QByteArray("Exif\0\0", 6));
  ASSERT_GT(exif, 0);
  // The first directory's entry count, made far larger than the block.
  const qsizetype tiff = exif + 6;
  const bool little = bytes[tiff] == 'I';
  const auto at = [&](qsizetype i) { return uint32_t(uint8_t(bytes[tiff + i])); };
  const uint32_t ifd = little ? at(4) | at(5) << 8 | at(6) << 16 | at(7) << 24 : at(4) << 24 | at(5) << 16 | at(6) << 8 | at(7);
  bytes[tiff + ifd] = char(0x7F);
  bytes[tiff + ifd + 1] = char(0x7F);
  WriteBytes("damaged.jpg", bytes.toStdString());

  ShowForm();
  Panel().SetShown(true);
  Load(Path("damaged.jpg"));
  ASSERT_TRUE(Form->FInfoShown);
  EXPECT_EQ(Panel().Value(ltPropExifBlock), Form->LangText(ltBlockUnreadable));
  EXPECT_EQ(Panel().Value(ltPropDimensions), "40 \u00D7 30");
  EXPECT_EQ(Panel().Value(ltPropTitle), "Eiffel <tower>");  // the XMP packet is whole
}

TEST_F(PropertiesPanel, AnAnimationShowsItsFramesDelaysAndLoops) {
  if (!Run("convert", {"-version"})) GTEST_SKIP() << "ImageMagick is not installed";
  ASSERT_TRUE(Run("convert", {"-delay", "25", "-size", "8x8", "xc:red", "xc:blue", "xc:green", "-loop", "0",
                              Path("anim.gif")}));
  ShowForm();
  Panel().SetShown(true);
  Load(Path("anim.gif"));
  ASSERT_EQ(Form->FImages.ImageCount(), 3);
  EXPECT_EQ(Panel().Value(ltPropFrameDelays), "250 ms");
  EXPECT_EQ(Panel().Value(ltPropDuration), "0.75 s");
  EXPECT_EQ(Panel().Value(ltPropLoopCount), Form->LangText(ltLoopsEndless));
  bool animationSection = false;
  for (const TPropertiesPanel::TRow& r : Panel().Rows())
    animationSection |= r.Heading && r.Label == Form->LangText(ltPropSectionAnimation);
  EXPECT_TRUE(animationSection);
}

// A pasted picture has no file and none of the previous file's metadata:
// neither in the panel nor in a copy saved from it.
TEST_F(PropertiesPanel, APastedPictureCarriesNothingOfThePreviousFile) {
  if (!HaveExiftool()) GTEST_SKIP() << "exiftool is not installed";
  const QString photo = WritePhoto("photo.jpg");
  ShowForm();
  Panel().SetShown(true);
  Load(photo);
  ASSERT_EQ(Panel().Value(ltPropCameraMake), "Canon");
  QImage image(6, 4, QImage::Format_RGB32);
  image.fill(QColor(10, 20, 30));
  QGuiApplication::clipboard()->setImage(image);
  QCoreApplication::processEvents();
  Form->BtnInsertfromClipbrdClick();
  QGuiApplication::clipboard()->clear();
  EXPECT_TRUE(Panel().Value(ltPropFileName).isEmpty());
  EXPECT_TRUE(Panel().Value(ltPropCameraMake).isEmpty());
  EXPECT_EQ(Panel().Value(ltPropDimensions), "6 \u00D7 4");
  const QString saved = Path("pasted.jpg");
  Form->FDocument.SaveCopy(saved.toStdString(), true);
  QProcess p;
  p.start("exiftool", {"-s3", "-Make", "-GPSLatitude", saved});
  ASSERT_TRUE(p.waitForFinished(30000));
  EXPECT_EQ(p.readAllStandardOutput().trimmed(), "");
}

}  // namespace
