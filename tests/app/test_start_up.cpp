// Start-up and close: controls, design values, settings file, language table.
#include <QAction>
#include <QAbstractButton>
#include <QCheckBox>
#include <QFile>
#include <QRegularExpression>

#include "app/application.h"
#include "app/language.h"
#include "app/settings_file.h"
#include "tests/app/window_fixture.h"

namespace {

// Starts the window under chosen settings files, locales and language tables, then checks what it
// shows and what it writes back. Settings tests write their file before ShowForm, because the
// window takes its values from it while starting, and read it again after closing. Language tests
// use numbered lines, so a caption such as T21 tells which entry reached which control. Parsing
// and the choice of a language id are checked through tables, without a window. ReadLines gives an
// empty list for a file it cannot open, so that case ends as an ordinary mismatch.
QStringList ReadLines(const QString& FileName) {
  QFile f(FileName);
  if (!f.open(QIODevice::ReadOnly)) return {};
  QStringList lines = QString::fromUtf8(f.readAll()).split('\n');
  // A closing line break leaves an empty last piece: "a", "b" and a final break split into three,
  // of which two are kept. A carriage return would stay in the line and fail the comparison.
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  return lines;
}

// The number is the entry's index, counted from 0: prefix T and count 21 give T0 to T20.
QStringList NumberedTexts(const QString& Prefix, int Count) {
  QStringList lines;
  for (int i = 0; i < Count; ++i) lines << Prefix + QString::number(i);
  return lines;
}

using StartUp = WindowTest;

TEST_F(StartUp, DesignValuesWithoutSettingsFile) {
  TMainForm& form = ShowForm();
  EXPECT_EQ(form.windowTitle(), "Orvalis 1.0.0.9");
  EXPECT_FALSE(form.windowIcon().isNull());
  // Centred on the screen.
  const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
  // The tolerance of 2 allows one pixel of rounding in each direction, since QRect centres are
  // whole pixels.
  EXPECT_LE((form.frameGeometry().center() - room.center()).manhattanLength(), 2);
  EXPECT_EQ(form.size(), QSize(1201, 791));
  EXPECT_EQ(form.LeftPanel->width(), 249);
  EXPECT_EQ(form.Splitter1->handleWidth(), 7);
  EXPECT_TRUE(form.CheckFilter->isChecked());
  EXPECT_FALSE(form.CheckActive->isChecked());
  EXPECT_TRUE(form.Animate->isChecked());  // animations play when opened
  EXPECT_TRUE(form.font().bold());
  EXPECT_EQ(form.font().pixelSize(), 11);
  EXPECT_EQ(form.font().family(), "Verdana");

  // Every control can be found by its name.
  for (const char* name :
       {"LeftPanel", "Tree", "Splitter1", "RightPanel", "InfoPanel", "Lab1", "Label1", "Label2", "Label3", "Label4",
        "LabFileName", "LabDim", "LabFileFormat", "LabDataFormat", "LabActImage", "BtnPrev", "BtnNext", "BtnOpen",
        "BtnSave", "BtnInsertfromClipbrd", "BtnCopy", "CheckFilter", "CheckActive", "Animate", "ViewPanel",
        "PaintBox", "StatusBar"})
    EXPECT_NE(form.findChild<QWidget*>(name), nullptr) << name;
  EXPECT_EQ(form.findChild<QTimer*>("Timer1")->interval(), 0);
  EXPECT_EQ(form.findChild<QTimer*>("Timer2")->interval(), 500);

  EXPECT_EQ(form.BtnPrev->toolTip(), "Previous subimage");
  EXPECT_EQ(form.BtnNext->toolTip(), "Next subimage");
  EXPECT_EQ(form.PaintBox->mapTo(form.ViewPanel, QPoint(0, 0)), QPoint(6, 6));

  // The empty window.
  EXPECT_EQ(form.StatusBar->SimpleText(), "No image loaded");
  EXPECT_FALSE(form.CheckEnlarge->isChecked());
  EXPECT_EQ(form.LabActImage->text(), "0/0");
  EXPECT_EQ(form.LabDim->text(), "Selected item format not supported");
  for (QWidget* w : std::initializer_list<QWidget*>{form.BtnPrev, form.BtnNext, form.BtnSave, form.CheckFilter,
                                                   form.CheckActive, form.BtnCopy, form.Animate,
                                                   form.BtnInsertfromClipbrd})
    EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
  EXPECT_EQ(form.ApplicationTitle(), "Orvalis 1.0.0.9");
}

// Nothing of the panel lies on anything else, at the design size and at the
// smallest size the window allows; the window itself stays on the screen.
TEST_F(StartUp, PanelNeverOverlapsAndWindowFitsTheScreen) {
  TMainForm& form = ShowForm();
  // Run once for each window size. Widgets that are hidden may overlap others, but they still have
  // to lie inside the panel.
  auto noOverlap = [&] {
    // Lets a pending layout run first; straight after a resize the geometries could still be the
    // old ones.
    QCoreApplication::processEvents();
    // Only direct children share one coordinate system. A nested widget's geometry is relative to
    // its own parent and cannot be compared with these.
    const QList<QWidget*> parts = form.InfoPanel->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    for (QWidget* a : parts)
      for (QWidget* b : parts)
        if (a != b && a->isVisible() && b->isVisible()) {
          EXPECT_FALSE(a->geometry().intersects(b->geometry()))
              << a->geometry().x() << "," << a->geometry().width() << " " << b->geometry().x()
              << a->objectName().toStdString() << " / " << b->objectName().toStdString();
        }
    for (QWidget* w : parts) EXPECT_TRUE(form.InfoPanel->rect().contains(w->geometry())) << w->objectName().toStdString();
  };
  noOverlap();
  form.resize(form.minimumSizeHint());
  noOverlap();
  // Closing writes the settings file, so it has to happen before the test puts its own file there.
  form.close();

  QDir().mkpath(QFileInfo(SettingsPath()).path());
  QFile settings(SettingsPath());
  ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
  // A position off the screen and a size larger than usual screens, written without the section
  // line, which the reader does not need. The window has to be brought back into the available
  // area.
  settings.write("Left=3000\nTop=-500\nWidth=5000\nHeight=4000\n");
  settings.close();
  TMainForm& big = ShowForm();
  const QRect room = big.screen()->availableGeometry();
  EXPECT_TRUE(room.contains(QRect(big.pos(), big.size()))) << big.x() << "," << big.y() << " " << big.width();
}

TEST_F(StartUp, SettingsRoundTrip) {
  // Both pictures have to exist, because the name of a missing file is dropped on reading, as
  // gone.png shows further down.
  const QString lastFile = WriteImages("last.ppm", 20, 20, {0xFF336699});
  const QString openFile = WriteImages("open.ppm", 20, 20, {0xFF336699});
  QDir().mkpath(QFileInfo(SettingsPath()).path());
  QFile settings(SettingsPath());
  ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
  // Keys in another order and letter case, booleans in any case, a line
  // without "=", an unknown key and a missing file: all as the reader expects.
  settings.write(QString("left=50\r\nTop=100\nWidth=1000\nHeight=700\nSpPos=400\nCheckFilter=false\n"
                         "CHECKACTIVE=TRUE\nAnimate=tRuE\nOpendirFilter=3\nSavedirFilter=4\nnonsense line\n"
                         "LastFile=%1\nFOpenFileName=%2\nFSaveFileName=%3/gone.png\nExtra=1\n")
                     .arg(lastFile, openFile, Dir.path())
                     .toUtf8());
  settings.close();

  TMainForm& form = ShowForm();
  EXPECT_EQ(form.pos(), QPoint(50, 100));
  EXPECT_EQ(form.size(), QSize(1000, 700));
  // SpPos is the width of the left panel: 400 is the design width 249 plus 151.
  EXPECT_EQ(form.LeftPanel->width(), 249 + 151);
  EXPECT_FALSE(form.CheckFilter->isChecked());
  EXPECT_TRUE(form.CheckActive->isChecked());
  EXPECT_TRUE(form.Animate->isChecked());
  EXPECT_EQ(form.LastFile(), lastFile);
  EXPECT_EQ(form.FOpenFileName, openFile);
  EXPECT_TRUE(form.FSaveFileName.isEmpty());  // the file no longer exists
  // No Opendir key was given. The folder is the one holding the two pictures, with a slash at its
  // end.
  EXPECT_EQ(form.FOpenDialogInitialDir, Dir.path() + "/");
  EXPECT_EQ(form.FOpenFilterIndex, 3);
  EXPECT_EQ(form.FSaveFilterIndex, 4);
  form.close();

  // The file is written in a fixed order and with one spelling of True and False, whatever the
  // input looked like. The nonsense line and the unknown key are gone, the missing save name is
  // empty, and keys the input lacked appear with their values.
  const QStringList expected = {
      "[Orvalis]",
      "Top=100",
      "Left=50",
      "Width=1000",
      "Height=700",
      "Maximized=False",
      "Opendir=",
      "Scvedir=",
      "OpendirFilter=3",
      "SavedirFilter=4",
      "ExDir=" + Dir.path(),
      "LastFile=" + lastFile,
      "FOpenFileName=" + openFile,
      "FSaveFileName=",
      "SpPos=400",
      "CheckFilter=False",
      "CheckActive=True",
      "Animate=True",
      "EnlargeSmallPictures=False",
      "ColourManagement=True",
      "ShowHiddenFiles=False",
      "FlatBackground=False",
      "ThumbnailStrip=False",
      "KeepZoomWhenBrowsing=False",
      "SlideshowInterval=4",
      "PropertiesPanel=False",
      "PropertiesWidth=280",
  };
  EXPECT_EQ(ReadLines(SettingsPath()), expected);

  // A restart comes back as it was closed.
  TMainForm& again = ShowForm();
  EXPECT_EQ(again.pos(), QPoint(50, 100));
  EXPECT_EQ(again.size(), QSize(1000, 700));
  EXPECT_EQ(again.LeftPanel->width(), 400);
  EXPECT_FALSE(again.CheckFilter->isChecked());
  EXPECT_TRUE(again.CheckActive->isChecked());
  EXPECT_TRUE(again.Animate->isChecked());
  again.close();
  // The second close has to give the same file, so reading and writing do not drift from one
  // restart to the next.
  EXPECT_EQ(ReadLines(SettingsPath()), expected);
}

// Settings written while full screen hides the tree (a change, SIGTERM)
// keep the tree's width: it came back 70 px wide.
TEST_F(StartUp, FullScreenKeepsTheTreeWidthInTheSettings) {
  QDir().mkpath(QFileInfo(SettingsPath()).path());
  QFile settings(SettingsPath());
  ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
  settings.write("Width=1000\nHeight=700\nSpPos=400\n");
  settings.close();
  TMainForm& form = ShowForm();
  ASSERT_EQ(form.LeftPanel->width(), 400);
  form.ToggleFullScreen();
  QCoreApplication::processEvents();
  // Without a hidden tree the write below would prove nothing, so the test stops here if it is
  // still shown.
  ASSERT_TRUE(form.LeftPanel->isHidden());
  // Written while the tree is hidden: the width has to come from before full screen, not from the
  // panel's present state.
  form.FSettings.Write();
  EXPECT_TRUE(ReadLines(SettingsPath()).contains("SpPos=400"));
  form.ToggleFullScreen();
  form.close();
  // This window starts from the file written by the close above, after full screen was left again.
  EXPECT_EQ(ShowForm().LeftPanel->width(), 400);
}

TEST_F(StartUp, MissingOrInvalidKeysTakeTheirDefaults) {
  QDir().mkpath(QFileInfo(SettingsPath()).path());
  QFile settings(SettingsPath());
  ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
  settings.write("Width=wide\nSpPos=\nCheckFilter=maybe\nAnimate= True\n");
  settings.close();
  TMainForm& form = ShowForm();
  // With a settings file present, a missing position becomes this fixed point; the window is
  // centred only when there is no file at all.
  EXPECT_EQ(form.pos(), QPoint(351, 185));
  EXPECT_EQ(form.size(), QSize(1201, 791));
  // An empty SpPos gives 300, not the 249 of a start without a settings file. The two defaults
  // differ.
  EXPECT_EQ(form.LeftPanel->width(), 300);
  EXPECT_TRUE(form.CheckFilter->isChecked());
  EXPECT_TRUE(form.Animate->isChecked());
}

// The words count in any letter case, and otherwise a number is true unless it is zero, so 2.5 is
// true. An empty expectation means no value, which lets the caller use its default. Spaces are not
// trimmed: " True" is no boolean.
TEST(SettingsFile, Booleans) {
  const std::pair<const char*, std::optional<bool>> cases[] = {
      {"True", true}, {"FALSE", false}, {"tRUE", true}, {"false", false}, {"0", false},    {"1", true},
      {"-1", true},   {"2.5", true},    {"yes", {}},    {"", {}},         {" True", {}},   {"True ", {}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(TSettingsFile::ParseBool(text), expected) << text;
}

// The whole text has to be a decimal number that fits an int. A sign is accepted; spaces, units,
// hexadecimal and 99999999999, which is beyond 32 bits, give no value.
TEST(SettingsFile, Integers) {
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"400", 400}, {"-5", -5}, {"+7", 7}, {"", {}}, {"12px", {}}, {" 3", {}}, {"99999999999", {}}, {"0x10", {}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(TSettingsFile::ParseInt(text), expected) << text;
}

using Language = WindowTest;

TEST_F(Language, FileNeedsAllTwentyTwoLines) {
  QDir(Dir.path()).mkpath("Lang");
  // 21 lines (the last one ends with a line break): ignored.
  WriteText("Lang/1033.txt", NumberedTexts("T", 21).join("\r\n") + "\r\n");
  TMainForm& form = MakeForm();
  // The closing line break does not count as a 22nd line. A table that is too short is dropped as
  // a whole, so not even its first captions are used.
  EXPECT_EQ(form.LangTexts, BuiltInLangTexts());
  EXPECT_EQ(form.Animate->text(), "Animate");

  // 23 lines, with mixed line breaks: applied; the later entries the file
  // lacks stay English.
  QStringList lines = NumberedTexts("T", 23);
  // T0 to T9 are joined by LF, a single CR stands between T9 and T10, and CRLF joins the rest. Had
  // one kind of break been missed, the later indexes would shift and the captions below would not
  // match.
  WriteText("Lang/1033.txt", lines.mid(0, 10).join("\n") + "\r" + lines.mid(10).join("\r\n"));
  TMainForm& translated = MakeForm();
  EXPECT_EQ(translated.LangTexts.size(), 23);
  EXPECT_EQ(translated.CheckEnlarge->text(), "T22");
  // The table keeps the 23 entries of the file. An index past its end is answered with the
  // built-in English text.
  EXPECT_EQ(translated.LangText(ltSavedTo), "Saved to %1");
  EXPECT_EQ(translated.Lab1->text(), "T0");
  EXPECT_EQ(translated.Label4->text(), "T4");
  EXPECT_EQ(translated.BtnOpen->text(), "T5");
  EXPECT_EQ(translated.BtnCopy->text(), "T8");
  EXPECT_EQ(translated.CheckFilter->text(), "T9");
  EXPECT_EQ(translated.CheckActive->text(), "T10");
  EXPECT_EQ(translated.Animate->text(), "T21");
  EXPECT_EQ(translated.UnsupportedText, "T20");
  // The same entry serves as the stored text for unsupported files and as the caption of the empty
  // window.
  EXPECT_EQ(translated.LabDim->text(), "T20");
  EXPECT_EQ(translated.StatusBar->SimpleText(), "T16");
}

TEST_F(Language, LocaleChoosesTheFile) {
  QDir(Dir.path()).mkpath("Lang");
  WriteText("Lang/1031.txt", NumberedTexts("de", 22).join("\n"));
  WriteText("Lang/1033.txt", NumberedTexts("en", 22).join("\n"));
  WriteText("Lang/1041.txt", NumberedTexts("ja", 22).join("\n"));
  const std::pair<const char*, const char*> cases[] = {
      {"de_CH", "de0"}, {"de_AT", "de0"}, {"ja_JP", "en0"}, {"fr_FR", "Selected file:"}, {"C", "en0"},
  };
  // Japanese gets en0 although a file 1041 exists, because the choice leads to 1033. French shows
  // the built-in caption instead of en0: when the chosen language has no file, 1033.txt does not
  // step in.
  for (const auto& [locale, caption] : cases) {
    // The locale has to be set before the window is made, since the captions are chosen while it
    // is built.
    QLocale::setDefault(QLocale(locale));
    EXPECT_EQ(MakeForm().Lab1->text(), caption) << locale;
  }
}

TEST(LanguageIds, FromLocale) {
  const std::pair<const char*, int> cases[] = {
      {"de_CH", 2055}, {"de_DE", 1031}, {"de_AT", 3079}, {"ja_JP", 1041}, {"en_US", 1033}, {"en_GB", 2057},
      {"en_IN", 16393}, {"ru_RU", 1049}, {"uk_UA", 1058}, {"pt_BR", 1046}, {"pt_PT", 2070}, {"es_ES", 3082},
      {"hsb_DE", 1070}, {"en_DE", 1033}, {"C", 1033},
  };
  // The region counts as well as the language: pt_BR is 1046 and pt_PT is 2070. The pairing en_DE
  // and the C locale both come out as 1033.
  for (const auto& [name, id] : cases) EXPECT_EQ(WindowsLanguageId(QLocale(name)), id) << name;
}

TEST(LanguageIds, Choice) {
  const std::pair<int, int> cases[] = {
      {2055, 1031}, {4096, 1031}, {1070, 1031}, {1041, 1033}, {1141, 1033}, {1058, 1049}, {2115, 1049},
      {1036, 1036}, {3084, 1033}, {1034, 1034}, {3082, 1033}, {1040, 1040}, {1043, 1043}, {2070, 1046}, {0, 1033},
  };
  // The result does not follow from the language alone. 2055 leads to 1031 and 2070 to 1046, yet
  // 3082 goes to 1033 while 1034 stays itself. An id of 0 also gives 1033.
  for (const auto& [user, chosen] : cases) EXPECT_EQ(ChooseLanguageId(user), chosen) << user;
}

// The shipped translations are complete, so they are really applied.
TEST(LanguageIds, ShippedFiles) {
  const QString langDir = QString(ORVALIS_TEST_DATA) + "/../..";
  for (int id : {1031, 1049}) {
    const QStringList texts = LoadLangTexts(langDir, id);
    // Stricter than the window, which accepts 22 lines and fills the rest with English: a shipped
    // file has to hold every entry.
    EXPECT_EQ(texts.size(), LangTextTotal) << id;
    // The built-in table is what an unusable file leaves, so a difference shows that the file was
    // really read.
    EXPECT_NE(texts, BuiltInLangTexts()) << id;
    for (const QString& t : texts) EXPECT_FALSE(t.trimmed().isEmpty()) << id;
  }
}

// Installed, the texts lie in share/orvalis beside bin/; a Lang/ beside the
// program comes first.
TEST_F(Language, InstalledTextsAreFoundFromBin) {
  QDir(Dir.path()).mkpath("bin");
  QDir(Dir.path()).mkpath("share/orvalis/Lang");
  // Asked before bin/Lang exists, so the search has to go on to the share folder beside bin.
  EXPECT_EQ(LangBaseDir(Path("bin")), QDir::cleanPath(Path("share/orvalis")));
  // Created between the two checks while the share folder stays, so the second answer shows which
  // one wins.
  QDir(Dir.path()).mkpath("bin/Lang");
  EXPECT_EQ(LangBaseDir(Path("bin")), Path("bin"));
}

// Every entry of the German file is German, and so is every text the
// window shows, Qt's own dialog buttons included.
TEST_F(Language, GermanShowsNoEnglishText) {
  const QString langDir = QString(ORVALIS_TEST_DATA) + "/../..";
  const QStringList german = LoadLangTexts(langDir, 1031), english = BuiltInLangTexts();
  ASSERT_EQ(german.size(), english.size());
  for (qsizetype i = 0; i < english.size(); ++i) EXPECT_NE(german[i], english[i]) << i;

  // Builds a window under the given locale and collects its texts. Both runs gather them in the
  // same order, which lets the two lists be compared index by index.
  auto shown = [&](const char* Locale) {
    QLocale::setDefault(QLocale(Locale));
    LoadQtTranslations(QLocale(Locale));  // as the program does before its window
    TMainFormOptions options;
    // The program folder is set to the one with the shipped Lang files, so the real translations
    // are tested.
    options.ExeDir = langDir;
    TMainForm form(options);
    QStringList texts;
    for (const QLabel* l : form.findChildren<QLabel*>()) texts << l->text();
    for (const QAbstractButton* b : form.findChildren<QAbstractButton*>()) texts << b->text() << b->toolTip();
    // The commands of the context menus, the menu and the shortcut sheet.
    for (const QAction* a : form.findChildren<QAction*>()) texts << a->text();
    texts << form.LabDim->text() << form.StatusBar->SimpleText();
    return texts;
  };
  const QStringList en = shown("en_US"), de = shown("de_DE");
  ASSERT_TRUE(LoadQtTranslations(QLocale("de_DE")));
  // Lists of different length would pair unrelated texts, so the test stops here in that case.
  ASSERT_EQ(en.size(), de.size());
  static const QRegularExpression letters("[A-Za-z]");
  // Texts without a Latin letter, such as "0/0", are the same in both languages and are passed
  // over.
  for (qsizetype i = 0; i < en.size(); ++i)
    if (en[i].contains(letters)) {
      EXPECT_NE(de[i], en[i]) << en[i].toStdString();
    }

  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "&Yes"), "&Ja");
  // Qt's translations belong to the application, not to a window, so German would otherwise
  // outlast this test.
  LoadQtTranslations(QLocale::c());
}

class Thrower : public QObject {
 public:
  // Throws only for the User event the test posts. Other events take the normal path, so the
  // object can live and be destroyed as usual.
  bool event(QEvent* e) override {
    if (e->type() == QEvent::User) throw std::runtime_error("Something went wrong in a handler");
    return QObject::event(e);
  }
};

TEST_F(StartUp, EscapedExceptionsGoToTheStatusBar) {
  TMainForm& form = ShowForm();
  Thrower thrower;
  // Posted rather than handled by a direct call, so the exception rises inside the event loop,
  // where the application has to catch it. The queue owns the event and deletes it.
  QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
  QCoreApplication::processEvents();
  // The exception's own text is shown unchanged, and the window stays open.
  EXPECT_EQ(form.StatusBar->SimpleText(), "Something went wrong in a handler");
  EXPECT_TRUE(form.isVisible());
}

}  // namespace
