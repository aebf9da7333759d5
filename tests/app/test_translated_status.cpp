// What the engine, the document and the loader process say reaches the user
// in the window's language; English stays word for word what they wrote.
#include <QRegularExpression>
#include <functional>
#include <utility>
#include <vector>

#include "app/language.h"
#include "app/message_texts.h"
#include "app/document/format_table.h"
#include "app/document/guarded_load.h"
#include "engine/colour_management.h"
#include "engine/image_data.h"
#include "engine/load_limits.h"
#include "tests/app/window_fixture.h"

namespace {

// Checks the translation of messages first on TMessageTexts alone and then in a real window. Fixed
// texts from a table and texts fetched from the engine's own functions go through Translate, which
// returns the sentence to show and sets a flag when a general sentence took the place of the
// original. Another test holds the Russian language file against the built-in English texts line
// by line. The last tests load damaged files in a German window and read the status bar and tool
// tip. The pixel limit and the helper path are settings shared beyond a single test, so the order
// of setting, using and resetting them matters.
QString SourceDir() { return QString(ORVALIS_TEST_DATA) + "/../.."; }

// The table is captured by value, so the lookup stays valid after the caller's list is gone.
// QStringList::value gives an empty string for an index outside the table instead of asserting.
// Figures are written the German way whatever the language of the table, which is why the English
// texts expected below have "536.870.912" and "2.510 of 4.000".
TMessageTexts MessageTexts(const QStringList& Table) {
  return TMessageTexts([Table](int Index) { return Table.value(Index); },
                       [](int64_t Value) { return QLocale(QLocale::German).toString(qlonglong(Value)); });
}

// One message with its expected wording in both languages. General applies to the German window
// only: the English one is expected to keep the writer's words in every case.
struct TTextCase {
  std::string Written;  // as its writer words it
  TMessageKind Kind;
  const char* English;  // what the English window shows
  const char* German;   // and the German one
  bool General;         // no entry of its own: the original goes to the tool tip
};

// The rows also pin down how a message is taken apart. The wrapper "Error while loading images
// from file ..." and a closing full stop are dropped. Notes joined by "; " are translated one by
// one, yet "/p/a; b; b; c; d.png" must come through whole because the semicolons belong to the
// file name. In "/p/%2.png" the %2 is part of the path and must not be filled in as a place
// holder. Repeated general sentences collapse: two Exiv2 notes about the metadata give a single
// German one.
const TTextCase TextCases[] = {
    {"Error while loading images from file \"/p/x.ppm\" (file format: ppm). Exception Message: Picture of 24000 x "
     "24000 pixels exceeds the limit of 536870912 pixels (MaxLoadPixels).",
     TMessageKind::LoadFailure,
     "too large: 24000 x 24000 pixels is more than the 536.870.912 the program loads; orvalis-convert --max-pixels "
     "raises it",
     "zu groß: 24000 x 24000 Pixel sind mehr als die 536.870.912, die das Programm lädt; orvalis-convert "
     "--max-pixels erhöht die Grenze",
     false},
    {std::string(SDecoderStopped) + "it crashed (SIGSEGV)", TMessageKind::LoadFailure,
     "the decoder stopped on this file: it crashed (SIGSEGV)",
     "der Decoder ist an dieser Datei gescheitert: er ist abgestürzt (SIGSEGV)", false},
    {std::string(SDecoderStopped) + "it took longer than 20 s", TMessageKind::LoadFailure,
     "the decoder stopped on this file: it took longer than 20 s",
     "der Decoder ist an dieser Datei gescheitert: er brauchte länger als 20 s", false},
    {"Not enough memory for the picture", TMessageKind::LoadFailure, "not enough memory to decode the file",
     "nicht genug Speicher, um die Datei zu dekodieren", false},
    {"librsvg is not available (librsvg-2.so.2: cannot open shared object file)", TMessageKind::LoadFailure,
     "librsvg is not available (librsvg-2.so.2: cannot open shared object file)",
     "librsvg ist nicht verfügbar (librsvg-2.so.2: cannot open shared object file)", false},
    {"Invalid WebP header", TMessageKind::LoadFailure, "Invalid WebP header",
     "abgeschnitten, beschädigt oder eine nicht unterstützte Variante seines Formats", true},
    {"Cannot read \"/p/%2.png\".", TMessageKind::LoadFailure, "Cannot read \"/p/%2.png\"",
     "„/p/%2.png“ kann nicht gelesen werden", false},
    {"Cannot read \"/p/a; b; b; c; d.png\".", TMessageKind::LoadFailure, "Cannot read \"/p/a; b; b; c; d.png\"",
     "„/p/a; b; b; c; d.png“ kann nicht gelesen werden", false},
    {"truncated: 2510 of 4000 rows decoded; " + FrameBudgetMessage(3, 7), TMessageKind::LoadNote,
     "truncated: 2.510 of 4.000 rows decoded; 3 of 7 frames loaded: memory budget reached",
     "abgeschnitten: 2.510 von 4.000 Zeilen dekodiert; 3 von 7 Einzelbildern geladen: Speicherbudget erreicht", false},
    {"the picture's colour profile is damaged and was ignored; its colours are shown unmanaged; RAW preview",
     TMessageKind::LoadNote,
     "the picture's colour profile is damaged and was ignored; its colours are shown unmanaged; RAW preview",
     "das Farbprofil des Bildes ist beschädigt und wurde übergangen; seine Farben werden ohne Farbmanagement "
     "gezeigt; RAW-Vorschau",
     false},
    {"5 pictures written one per file, all000.bmp to all004.bmp: .bmp holds one picture", TMessageKind::SaveNote,
     "5 pictures written one per file, all000.bmp to all004.bmp: .bmp holds one picture",
     "5 Bilder einzeln in Dateien geschrieben, all000.bmp bis all004.bmp: .bmp fasst ein Bild", false},
    {"Exiv2: bad tag; bad tag; the IPTC records are malformed and were left out", TMessageKind::SaveNote,
     "Exiv2: bad tag; bad tag; the IPTC records are malformed and were left out",
     "ein Teil der Metadaten wurde weggelassen; die IPTC-Einträge sind fehlerhaft und wurden weggelassen", true},
    {"Exiv2 could not write the XMP packet; they were left out", TMessageKind::SaveNote,
     "Exiv2 could not write the XMP packet; they were left out", "ein Teil der Metadaten wurde weggelassen", true},
    {"the 33x17 picture is not a whole number of 16x16 iMCUs", TMessageKind::Error,
     "the 33x17 picture is not a whole number of 16x16 iMCUs",
     "das Bild mit 33x17 Pixeln ist kein ganzes Vielfaches von 16x16-iMCUs", false},
    {"The written WebP file could not be read back.", TMessageKind::Error,
     "The written WebP file could not be read back", "der Befehl ist fehlgeschlagen", true},
    {"gamma 2.2 with chromaticities", TMessageKind::Name, "gamma 2.2 with chromaticities",
     "Gamma 2.2 mit Farbwertanteilen", false},
    {"Display P3 (cICP transfer 16)", TMessageKind::Name, "Display P3 (cICP transfer 16)",
     "Display P3 (cICP-Übertragung 16)", false},
    {"Adobe RGB (1998)", TMessageKind::Name, "Adobe RGB (1998)", "Adobe RGB (1998)", false},
};

TEST(MessageTexts, EveryShapeInGermanAndEnglish) {
  const QStringList german = LoadLangTexts(SourceDir(), 1031);
  // A shorter table would make the lookup return empty strings, and every later comparison would
  // fail without naming the cause.
  ASSERT_EQ(german.size(), LangTextTotal);
  const TMessageTexts de = MessageTexts(german), en = MessageTexts(BuiltInLangTexts());
  for (const TTextCase& c : TextCases) {
    SCOPED_TRACE(c.Written);
    const QString written = QString::fromStdString(c.Written);
    // Starts as true so that the English check passes only if Translate itself clears it. The
    // German call then has to set it again for the general rows.
    bool replaced = true;
    EXPECT_EQ(en.Translate(written, c.Kind, &replaced), QString::fromUtf8(c.English));
    EXPECT_FALSE(replaced);
    EXPECT_EQ(de.Translate(written, c.Kind, &replaced), QString::fromUtf8(c.German));
    EXPECT_EQ(replaced, c.General);
  }
  // The argument is an errno value. EACCES has a wording of its own, while ENOENT puts the reason
  // in brackets after a common sentence.
  EXPECT_EQ(de.OpenFailure(EACCES), "Zugriff verweigert");
  EXPECT_EQ(en.OpenFailure(EACCES), "permission denied");
  EXPECT_EQ(en.OpenFailure(ENOENT), "it cannot be opened (no such file or directory)");
}

// The texts as their writers make them now have entries of their own: a
// writer whose words change shows here, not as a general sentence.
TEST(MessageTexts, WritersTextsHaveEntries) {
  const QStringList german = LoadLangTexts(SourceDir(), 1031);
  const TMessageTexts de = MessageTexts(german);
  std::vector<std::pair<std::string, TMessageKind>> written = {
      {FrameBudgetMessage(3, 7), TMessageKind::LoadNote},
      {SeveralPicturesSaveNote("/p/all.bmp", 5), TMessageKind::SaveNote},
      {SeveralPicturesSaveNote("/p/all.ico", 5), TMessageKind::SaveNote},
  };
  // Runs a check that is expected to throw and returns the exception's text. If nothing is thrown,
  // "no refusal" is returned and goes through the same checks as the real messages.
  auto refusal = [](const std::function<void()>& Check) {
    try {
      Check();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("no refusal");
  };
  // 100 x 100 is 10000 pixels, twice this limit, so the check has to refuse.
  SetMaxLoadPixels(5000);
  written.push_back({refusal([] { CheckLoadPixels(100, 100); }), TMessageKind::LoadFailure});
  // The limit is not tied to this test's objects, so 5000 would carry over to whatever is loaded
  // next in this process.
  SetMaxLoadPixels(0);
  written.push_back({refusal([] { CheckPlausibleSize(4000, 4000, 16000000, 100, 1); }), TMessageKind::LoadFailure});

  // The panel's colour names and the status bar's colour warnings.
  TPictureMetadata plain, gamma, both, chroma, damaged, p3;
  // The plain metadata stays untouched, and chroma gets chromaticities without a gamma, so each
  // combination of the two is described once.
  gamma.Colour.HasGamma = both.Colour.HasGamma = true;
  // 0.45455 is 1 / 2.2, the encoding exponent that belongs to a gamma of 2.2.
  gamma.Colour.Gamma = both.Colour.Gamma = 0.45455;
  both.Colour.HasChromaticities = chroma.Colour.HasChromaticities = true;
  // 300 letters Z lack the signature an ICC profile carries in its header, so this stands for a
  // damaged profile. It is used twice: for its name here and for the warning from ManageImage
  // below.
  damaged.Icc = std::string(300, 'Z');
  p3.Colour.HasCicp = true;
  p3.Colour.Primaries = 12;
  p3.Colour.Transfer = 16;
  for (const TPictureMetadata* m : {&plain, &gamma, &both, &chroma, &damaged, &p3})
    written.push_back({DescribeColour(*m), TMessageKind::Name});
  TImageData image{};
  InitImage(image);
  ASSERT_TRUE(NewImage(4, 4, ifA8R8G8B8, image));
  std::string warning;
  // The warning comes back through the last argument. It is a string of its own, so it can still
  // be used after the image is freed.
  ManageImage(image, damaged, TColourTarget{}, warning);
  FreeImage(image);
  written.push_back({warning, TMessageKind::LoadNote});

  for (const auto& [text, kind] : written) {
    SCOPED_TRACE(text);
    const QString english = QString::fromStdString(text);
    bool replaced = true;
    const QString shown = de.Translate(english, kind, &replaced);
    // A cleared flag alone would also fit a text passed through unchanged, so the German must
    // differ from the English too. A name that reads alike in both languages, such as "Adobe RGB
    // (1998)" in the table above, therefore cannot join this list.
    EXPECT_FALSE(replaced);
    EXPECT_NE(shown, english);
  }
}

// The Russian file is as complete as the German one, its texts its own.
TEST(MessageTexts, RussianFileIsComplete) {
  const QStringList russian = ReadTextLines(SourceDir() + "/Lang/1049.txt"), english = BuiltInLangTexts();
  // The loop below uses one index for both lists, so unequal lengths have to end the test here.
  ASSERT_EQ(russian.size(), english.size());
  // Words, not abbreviations such as ISO that Russian writes alike.
  static const QRegularExpression letters("[a-z]{3}");
  for (qsizetype i = 0; i < english.size(); ++i) {
    // Three small Latin letters in a row mark a text as having words: "Pixel" matches through
    // "ixe", "ISO" does not, and such a text may be the same in both files.
    if (english[i].contains(letters)) {
      EXPECT_NE(russian[i], english[i]) << i;
    }
    // The same place holders, so no figure is lost or doubled.
    static const QRegularExpression marks("%\\d");
    QStringList want, got;
    for (auto it = marks.globalMatch(english[i]); it.hasNext();) want << it.next().captured();
    for (auto it = marks.globalMatch(russian[i]); it.hasNext();) got << it.next().captured();
    // A translation may need another word order, so only the set of marks and their number count:
    // "%1 of %2" and "%2 ... %1" both sort to %1, %2, while a missing or doubled %1 still shows.
    want.sort();
    got.sort();
    EXPECT_EQ(got, want) << i;
  }
}

// The window in German, on real failures and notes.
class GermanStatus : public WindowTest {
 protected:
  // The link and the locale have to be in place before a test calls ShowForm. A failed ASSERT here
  // leaves only SetUp, but GoogleTest then skips the test body.
  void SetUp() override {
    WindowTest::SetUp();
    ASSERT_TRUE(QFile::link(SourceDir() + "/Lang", Path("Lang")));
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  }
};

TEST_F(GermanStatus, FailuresAndNotesOfRealFiles) {
  // x * y is at most 63 * 63 = 3969, or 0xF81, so the product stays in the low colour bytes and
  // never touches the alpha.
  const QString cut =
      WritePattern("cut.jpg", 64, 64, [](int32_t x, int32_t y) { return 0xFF000000u | uint32_t(x * y); });
  QFile f(cut);
  ASSERT_TRUE(f.open(QIODevice::ReadWrite));
  // Keeps six tenths of the bytes, for example 600 of 1000: enough for the JPEG's header and some
  // rows, but not for all 64.
  ASSERT_TRUE(f.resize(f.size() * 6 / 10));
  f.close();
  // The eight bytes of the PNG signature are right, so the file starts as a PNG, but no valid
  // chunk follows them.
  WriteBytes("broken.png", "\x89PNG\r\n\x1a\n but nothing else");
  const QString plain = WriteImages("plain.ppm", 4, 4, {0xFF102030});
  ShowForm();
  Load(plain);
  EXPECT_EQ(Form->findChild<QLabel*>("LabColourProfile")->text(), "Profil: keins");
  // 2048 / 1024 is shown with two decimals and the German comma, while a size below 1024 such as
  // 12 stays a whole number of bytes.
  EXPECT_EQ(Form->FormatByteSize(2048), "2,00 kB");
  EXPECT_EQ(Form->FormatByteSize(12), "12 Byte");
  Load(cut);
  // How many rows survive depends on the encoder, so only the total of 64 is fixed.
  static const QRegularExpression rows("abgeschnitten: \\d+ von 64 Zeilen dekodiert");
  EXPECT_TRUE(Form->StatusBar->SimpleText().contains(rows)) << Form->StatusBar->SimpleText().toStdString();

  // A reason the table has no own entry for: the general sentence, the
  // decoder's words in the tool tip.
  Load(Path("broken.png"));
  // Only the start and the end are compared, because the text between them holds the path of the
  // test's folder.
  const QString text = Form->StatusBar->SimpleText();
  EXPECT_TRUE(text.startsWith("Kein Bild geladen")) << text.toStdString();
  EXPECT_TRUE(text.endsWith("broken.png: abgeschnitten, beschädigt oder eine nicht unterstützte Variante seines "
                            "Formats"))
      << text.toStdString();
  EXPECT_FALSE(Form->StatusBar->toolTip().isEmpty());
  // The tool tip has to carry the original words, not a second copy of the German sentence.
  EXPECT_FALSE(Form->StatusBar->toolTip().contains("abgeschnitten")) << Form->StatusBar->toolTip().toStdString();
}

TEST_F(GermanStatus, ADecoderThatCrashes) {
  // Kept as a copy, since the next line overwrites the setting that later loads use as well.
  const std::string helper = GuardedLoadSettings().HelperPath;
  GuardedLoadSettings().HelperPath = ORVALIS_FAULTY_LOADER;
  WriteBytes("crash.ppm", "FAULT-CRASH and some more bytes");
  ShowForm();
  Load(Path("crash.ppm"));
  Form->WaitForLoads();
  // Put back only after the load has ended, as the load needs the faulty helper, and before the
  // check, so that the result of the check cannot leave it in place.
  GuardedLoadSettings().HelperPath = helper;
  EXPECT_TRUE(Form->StatusBar->SimpleText().endsWith(
      "crash.ppm: der Decoder ist an dieser Datei gescheitert: er ist abgestürzt (SIGSEGV)"))
      << Form->StatusBar->SimpleText().toStdString();
}

}  // namespace
