/*
 * Supplies the program's interface texts as one ordered list, either read from a numbered language
 * file or taken from the English list built in here. A locale is turned into a Windows language
 * id, that id is reduced to one of eight chosen ones, and the chosen id names the file to read
 * under the directory that LangBaseDir finds. Each step has a fallback, so an unknown language or
 * an absent file still ends in a full list. Texts are identified by position alone, so a language
 * file must keep the order of the built-in list, line for line. Nothing here changes after it is
 * set up: the tables are constant and the English list is built once.
 */
#include "app/language.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// One line of the lookup in WindowsLanguageId. Several rows may share a language, and their order
// matters: the first supplies the fallback id, and a row with a definite script has to stand
// before the AnyScript row of the same country.
struct TLcidRow {
  QLocale::Language Language;
  QLocale::Territory Territory;
  QLocale::Script Script;  // AnyScript unless the id depends on it
  int Lcid;
};

// Windows language ids by language and country. The first row of a language
// is its primary id, used for countries that have no id of their own.
const TLcidRow LcidRows[] = {
    {QLocale::German, QLocale::Germany, QLocale::AnyScript, 1031},
    {QLocale::German, QLocale::Switzerland, QLocale::AnyScript, 2055},
    {QLocale::German, QLocale::Austria, QLocale::AnyScript, 3079},
    {QLocale::German, QLocale::Luxembourg, QLocale::AnyScript, 4103},
    {QLocale::German, QLocale::Liechtenstein, QLocale::AnyScript, 5127},
    {QLocale::UpperSorbian, QLocale::Germany, QLocale::AnyScript, 1070},
    {QLocale::LowerSorbian, QLocale::Germany, QLocale::AnyScript, 2094},
    {QLocale::English, QLocale::UnitedStates, QLocale::AnyScript, 1033},
    {QLocale::English, QLocale::UnitedKingdom, QLocale::AnyScript, 2057},
    {QLocale::English, QLocale::Australia, QLocale::AnyScript, 3081},
    {QLocale::English, QLocale::Canada, QLocale::AnyScript, 4105},
    {QLocale::English, QLocale::NewZealand, QLocale::AnyScript, 5129},
    {QLocale::English, QLocale::Ireland, QLocale::AnyScript, 6153},
    {QLocale::English, QLocale::SouthAfrica, QLocale::AnyScript, 7177},
    {QLocale::English, QLocale::Jamaica, QLocale::AnyScript, 8201},
    {QLocale::English, QLocale::Belize, QLocale::AnyScript, 10249},
    {QLocale::English, QLocale::TrinidadAndTobago, QLocale::AnyScript, 11273},
    {QLocale::English, QLocale::Zimbabwe, QLocale::AnyScript, 12297},
    {QLocale::English, QLocale::Philippines, QLocale::AnyScript, 13321},
    {QLocale::English, QLocale::Indonesia, QLocale::AnyScript, 14345},
    {QLocale::English, QLocale::HongKong, QLocale::AnyScript, 15369},
    {QLocale::English, QLocale::India, QLocale::AnyScript, 16393},
    {QLocale::English, QLocale::Malaysia, QLocale::AnyScript, 17417},
    {QLocale::English, QLocale::Singapore, QLocale::AnyScript, 18441},
    {QLocale::Hawaiian, QLocale::UnitedStates, QLocale::AnyScript, 1141},
    {QLocale::Russian, QLocale::Russia, QLocale::AnyScript, 1049},
    {QLocale::Russian, QLocale::Moldova, QLocale::AnyScript, 2073},
    {QLocale::Ukrainian, QLocale::Ukraine, QLocale::AnyScript, 1058},
    {QLocale::Belarusian, QLocale::Belarus, QLocale::AnyScript, 1059},
    {QLocale::Kazakh, QLocale::Kazakhstan, QLocale::AnyScript, 1087},
    {QLocale::Kyrgyz, QLocale::Kyrgyzstan, QLocale::AnyScript, 1088},
    {QLocale::Turkmen, QLocale::Turkmenistan, QLocale::AnyScript, 1090},
    {QLocale::Uzbek, QLocale::Uzbekistan, QLocale::CyrillicScript, 2115},
    {QLocale::Uzbek, QLocale::Uzbekistan, QLocale::AnyScript, 1091},
    {QLocale::Tatar, QLocale::Russia, QLocale::AnyScript, 1092},
    {QLocale::French, QLocale::France, QLocale::AnyScript, 1036},
    {QLocale::French, QLocale::Belgium, QLocale::AnyScript, 2060},
    {QLocale::French, QLocale::Canada, QLocale::AnyScript, 3084},
    {QLocale::French, QLocale::Switzerland, QLocale::AnyScript, 4108},
    {QLocale::French, QLocale::Luxembourg, QLocale::AnyScript, 5132},
    {QLocale::French, QLocale::Monaco, QLocale::AnyScript, 6156},
    // Windows reports Spain with the modern sort order (3082); 1034 is the
    // traditional one.
    {QLocale::Spanish, QLocale::Spain, QLocale::AnyScript, 3082},
    {QLocale::Spanish, QLocale::Mexico, QLocale::AnyScript, 2058},
    {QLocale::Spanish, QLocale::Colombia, QLocale::AnyScript, 9226},
    {QLocale::Spanish, QLocale::Argentina, QLocale::AnyScript, 11274},
    {QLocale::Spanish, QLocale::Chile, QLocale::AnyScript, 13322},
    {QLocale::Spanish, QLocale::UnitedStates, QLocale::AnyScript, 21514},
    {QLocale::Italian, QLocale::Italy, QLocale::AnyScript, 1040},
    {QLocale::Italian, QLocale::Switzerland, QLocale::AnyScript, 2064},
    {QLocale::Dutch, QLocale::Netherlands, QLocale::AnyScript, 1043},
    {QLocale::Dutch, QLocale::Belgium, QLocale::AnyScript, 2067},
    {QLocale::Portuguese, QLocale::Brazil, QLocale::AnyScript, 1046},
    {QLocale::Portuguese, QLocale::Portugal, QLocale::AnyScript, 2070},
    {QLocale::Japanese, QLocale::Japan, QLocale::AnyScript, 1041},
    {QLocale::Chinese, QLocale::China, QLocale::AnyScript, 2052},
    {QLocale::Chinese, QLocale::Taiwan, QLocale::AnyScript, 1028},
    {QLocale::Chinese, QLocale::HongKong, QLocale::AnyScript, 3076},
    {QLocale::Chinese, QLocale::Singapore, QLocale::AnyScript, 4100},
    {QLocale::Chinese, QLocale::Macao, QLocale::AnyScript, 5124},
    {QLocale::Korean, QLocale::SouthKorea, QLocale::AnyScript, 1042},
    {QLocale::Polish, QLocale::Poland, QLocale::AnyScript, 1045},
    {QLocale::Czech, QLocale::Czechia, QLocale::AnyScript, 1029},
    {QLocale::Slovak, QLocale::Slovakia, QLocale::AnyScript, 1051},
    {QLocale::Hungarian, QLocale::Hungary, QLocale::AnyScript, 1038},
    {QLocale::Romanian, QLocale::Romania, QLocale::AnyScript, 1048},
    {QLocale::Bulgarian, QLocale::Bulgaria, QLocale::AnyScript, 1026},
    {QLocale::Greek, QLocale::Greece, QLocale::AnyScript, 1032},
    {QLocale::Turkish, QLocale::Turkey, QLocale::AnyScript, 1055},
    {QLocale::Swedish, QLocale::Sweden, QLocale::AnyScript, 1053},
    {QLocale::Swedish, QLocale::Finland, QLocale::AnyScript, 2077},
    {QLocale::NorwegianBokmal, QLocale::Norway, QLocale::AnyScript, 1044},
    {QLocale::NorwegianNynorsk, QLocale::Norway, QLocale::AnyScript, 2068},
    {QLocale::Danish, QLocale::Denmark, QLocale::AnyScript, 1030},
    {QLocale::Finnish, QLocale::Finland, QLocale::AnyScript, 1035},
    {QLocale::Estonian, QLocale::Estonia, QLocale::AnyScript, 1061},
    {QLocale::Latvian, QLocale::Latvia, QLocale::AnyScript, 1062},
    {QLocale::Lithuanian, QLocale::Lithuania, QLocale::AnyScript, 1063},
    {QLocale::Croatian, QLocale::Croatia, QLocale::AnyScript, 1050},
    {QLocale::Serbian, QLocale::Serbia, QLocale::LatinScript, 9242},
    {QLocale::Serbian, QLocale::Serbia, QLocale::AnyScript, 10266},
    {QLocale::Slovenian, QLocale::Slovenia, QLocale::AnyScript, 1060},
    {QLocale::Macedonian, QLocale::Macedonia, QLocale::AnyScript, 1071},
    {QLocale::Albanian, QLocale::Albania, QLocale::AnyScript, 1052},
    {QLocale::Hebrew, QLocale::Israel, QLocale::AnyScript, 1037},
    {QLocale::Arabic, QLocale::SaudiArabia, QLocale::AnyScript, 1025},
    {QLocale::Arabic, QLocale::Egypt, QLocale::AnyScript, 3073},
    {QLocale::Persian, QLocale::Iran, QLocale::AnyScript, 1065},
    {QLocale::Hindi, QLocale::India, QLocale::AnyScript, 1081},
    {QLocale::Bengali, QLocale::India, QLocale::AnyScript, 1093},
    {QLocale::Tamil, QLocale::India, QLocale::AnyScript, 1097},
    {QLocale::Urdu, QLocale::Pakistan, QLocale::AnyScript, 1056},
    {QLocale::Thai, QLocale::Thailand, QLocale::AnyScript, 1054},
    {QLocale::Vietnamese, QLocale::Vietnam, QLocale::AnyScript, 1066},
    {QLocale::Indonesian, QLocale::Indonesia, QLocale::AnyScript, 1057},
    {QLocale::Malay, QLocale::Malaysia, QLocale::AnyScript, 1086},
    {QLocale::Filipino, QLocale::Philippines, QLocale::AnyScript, 1124},
    {QLocale::Catalan, QLocale::Spain, QLocale::AnyScript, 1027},
    {QLocale::Basque, QLocale::Spain, QLocale::AnyScript, 1069},
    {QLocale::Galician, QLocale::Spain, QLocale::AnyScript, 1110},
    {QLocale::Icelandic, QLocale::Iceland, QLocale::AnyScript, 1039},
    {QLocale::Irish, QLocale::Ireland, QLocale::AnyScript, 2108},
    {QLocale::Welsh, QLocale::UnitedKingdom, QLocale::AnyScript, 1106},
    {QLocale::Luxembourgish, QLocale::Luxembourg, QLocale::AnyScript, 1134},
    {QLocale::Romansh, QLocale::Switzerland, QLocale::AnyScript, 1047},
    {QLocale::Afrikaans, QLocale::SouthAfrica, QLocale::AnyScript, 1078},
    {QLocale::Swahili, QLocale::Kenya, QLocale::AnyScript, 1089},
    {QLocale::Georgian, QLocale::Georgia, QLocale::AnyScript, 1079},
    {QLocale::Armenian, QLocale::Armenia, QLocale::AnyScript, 1067},
    {QLocale::Azerbaijani, QLocale::Azerbaijan, QLocale::AnyScript, 1068},
};

// Maps a group of ids to the one whose texts serve them all. From does not own its numbers; the
// rows below are initialised in place at namespace scope, so the arrays behind them last as long
// as the program. A row built in a local variable would lose its array with that variable.
struct TChoiceRow {
  int Chosen;
  std::initializer_list<int> From;
};

// Each row lists its own Chosen id in From, so an id that has already been chosen maps to itself.
// No id stands in two rows, so the order of the rows has no effect; keep it that way when adding
// one. Ids such as 9225 do not occur in LcidRows and matter only when a caller obtains the id in
// another way.
const TChoiceRow ChoiceRows[] = {
    {1031, {1031, 2055, 3079, 4103, 5127, 1070, 4096}},
    {1033, {1033, 2057, 3081, 4105, 5129, 6153, 7177, 8201, 9225, 10249, 11273, 12297, 13321, 14345, 15369, 16393,
            17417, 18441, 1141}},
    {1049, {1049, 2073, 1058, 1059, 1087, 1088, 1090, 1091, 1092, 2115}},
    {1036, {1036}},
    {1034, {1034}},
    {1040, {1040}},
    {1043, {1043}},
    {1046, {1046, 2070}},
};

}  // namespace

// The position of an entry is its identity, and it is also the line number, counted from 0, in a
// language file. Inserting or removing an entry in the middle would shift every later text against
// the existing files, so new entries belong at the end. The wording cannot serve as a key:
// "Folder" occurs twice, and "Dimensions:" and "Dimensions" are separate entries.
const QStringList& BuiltInLangTexts() {
  static const QStringList Texts = {
      "Selected file:",
      "Dimensions:",
      "File format:",
      "Data format:",
      "Active subimage:",
      "Open Image",
      "Save Image Copy as",
      "Insert from Clipbrd",
      "Copy to ClipBrd",
      "Bicubic filtering",
      "Active Image",
      "Unknown",
      "Custom",
      "Last image loaded in:",
      "Size in memory:",
      "Pixel Format:",
      "No image loaded",
      "Image from Clipboard",
      "All supported Formats",
      "Pixels",
      "Selected item format not supported",
      "Animate",
      "Enlarge small pictures",
      "Loading %1\u2026",
      "the file does not exist",
      "smaller than the minimum file size",
      "not a picture this program reads",
      "truncated, damaged or an unsupported variant of its format",
      "too large: %1 x %2 pixels is more than the %3 the program loads; orvalis-convert --max-pixels raises it",
      "damaged: it declares %1 x %2 pixels, more than its %3 bytes of data can hold",
      "1 picture in this folder",
      "%1 pictures in this folder",
      "%1: could not be moved to the trash",
      "Move \"%1\" to the trash?",
      "Previous subimage",
      "Next subimage",
      "Saved to %1",
      "zoom %1 %",
      "Folder",
      "Colour management",
      "Profile: %1",
      "Close the window",
      "Previous picture",
      "Next picture",
      "First picture",
      "Last picture",
      "Move to the trash",
      "Full screen",
      "Leave full screen",
      "Pause or play, else next subimage",
      "Previous frame",
      "Next frame",
      "Zoom in",
      "Zoom out",
      "Actual size",
      "Fit to window",
      "Keep zoom and position when browsing",
      "Zoom to width",
      "Slideshow",
      "Keyboard shortcuts",
      "Command",
      "Keys",
      "Zoom and position kept when browsing",
      "Each picture starts fitted",
      "Slideshow: every %1 s; any key or click ends it",
      "exposure %1 EV",
      "Darker (exposure \u22120.5 EV)",
      "Brighter (exposure +0.5 EV)",
      "Thumbnail strip",
      "Thumbnail grid",
      "Write rotations to JPEG files",
      "Write rotations to JPEG files? The picture is turned in the file without loss and its metadata kept; Ctrl+Z undoes the last turn.",
      "Turned without loss and written to %1",
      "Turned in the view only: %1",
      "Rotation undone",
      "Nothing to undo",
      "%1 has changed since the rotation; it was not restored",
      "Turn right",
      "Turn left",
      "Flip left to right",
      "Flip top to bottom",
      "Undo the last turn",
      "Properties",
      "File",
      "Picture",
      "Camera (EXIF)",
      "Description (XMP)",
      "Animation",
      "Name",
      "Folder",
      "Size",
      "Modified",
      "Dimensions",
      "File format",
      "Data format",
      "Frames",
      "Colour profile",
      "Camera make",
      "Camera model",
      "Lens",
      "Exposure time",
      "F-number",
      "ISO",
      "Focal length",
      "Focal length (35 mm equivalent)",
      "Flash",
      "Date taken",
      "Position",
      "EXIF block",
      "Title",
      "Rating",
      "Keywords",
      "XMP packet",
      "Frame delays",
      "Duration",
      "Plays",
      "Fired",
      "Did not fire",
      "No flash",
      "Endlessly",
      "Once",
      "%1 times",
      "None (shown as sRGB)",
      "Damaged: nothing could be read",
      "Damaged: what could be read is shown",
      "Open the position in the map application",
      "No picture on view",
      "Menu",
      "&File",
      "&View",
      "&Picture",
      "&Go",
      "&Help",
      "Open the menu",
      "permission denied",
      "it cannot be opened (%1)",
      "the decoder stopped on this file: %1",
      "it aborted",
      "it was killed (out of memory?)",
      "it crashed (%1)",
      "it ended unexpectedly (exit status %1)",
      "it ended unexpectedly",
      "it took longer than %1 s",
      "its answer was malformed",
      "the load was given up",
      "not enough memory to decode the file",
      "Not enough memory to tone map the picture",
      "There is not enough memory to turn the picture",
      "LibWebP animation support is not available (%1)",
      "%1 is not available (%2)",
      "%1 is not available",
      "Cannot read \"%1\"",
      "truncated: %1 of %2 rows decoded",
      "%1 of %2 frames loaded: memory budget reached",
      "RAW preview",
      "RAW decoded",
      "The drawing (%1 x %2) was rendered scaled down to %3 x %4",
      "the picture's chromaticities are not usable; its colours are shown unmanaged",
      "the picture's colour profile is damaged and was ignored; its colours are shown unmanaged",
      "the picture's colour profile could not be used; its colours are shown unmanaged",
      "the picture's colour profile does not fit its pixels and was ignored; its colours are shown unmanaged",
      "the target colour profile is not an RGB or gray profile",
      "a colour picture cannot be converted to a gray profile",
      "the picture's colour code points (primaries %1, transfer %2) are not supported; its colours are shown unmanaged",
      "%1 pictures written one per file, %2 to %3: %4 holds one picture",
      "Only the first of %1 pictures was written: %2 holds one picture",
      "the EXIF block is malformed and was left out",
      "the EXIF block could not be rewritten and was left out",
      "the EXIF block is larger than a JPEG segment and was left out",
      "the XMP packet is larger than a JPEG segment and could not be split; it was left out",
      "the ICC profile is larger than 255 JPEG segments and was left out",
      "the IPTC records are larger than a JPEG segment and were left out",
      "the IPTC records are malformed and were left out",
      "the metadata do not fit into a WebP file and were left out",
      "the metadata were left out: in a PSD without layers they would hide its transparency",
      "some of the metadata were left out",
      "There is no image to save",
      "The image could not be written as %1",
      "the picture is larger than its data can describe",
      "the %1x%2 picture is not a whole number of %3x%4 iMCUs",
      "the JPEG cannot be transformed: %1",
      "not all of the file could be shown",
      "the command failed",
      "Unknown exception",
      "Home",
      "Computer",
      "none",
      "damaged profile (ignored)",
      "embedded profile",
      "gamma %1 with chromaticities",
      "gamma %1",
      "chromaticities",
      "%1 (cICP transfer %2)",
      "Byte KB MB GB TB",
      "Sort by name",
      "Sort by date taken",
      "Sort by modification time",
      "Sort by size",
      "Sort by type",
      "Descending order",
      "Undo the last action",
      "Rename\u2026",
      "Copy to folder\u2026",
      "Move to folder\u2026",
      "Open with\u2026",
      "Show in folder",
      "New name of %1:",
      "%1 already exists; nothing was changed",
      "\"%1\" is not a valid file name",
      "Renamed to %1",
      "%1 could not be renamed: %2",
      "%1 already exists in %2.",
      "Keep both",
      "Copied to %1",
      "Moved to %1",
      "%1 could not be copied: %2",
      "%1 could not be moved: %2",
      "%1 is already in that folder",
      "%1 moved to the trash; Ctrl+Z brings it back",
      "%1 restored from the trash",
      "Renamed back to %1",
      "%1 moved back",
      "The copy %1 moved to the trash",
      "Not undone: %1",
      "Default application",
      "%1 could not be started",
      "%1 has changed since",
      "%1 no longer exists",
      "%1 is taken by another file",
      "Cannot be read",
      "Unknown format",
      "%1 × %2 pixels",
      "Thumbnail being made…",
      "Shown in tiles (%1 levels)",
      "Building the tiles: %1 %",
      "All tiles built in %1 s",
      "The tiles could not all be built: %1",
      "The picture is too large for that target (%1 \u00d7 %2 pixels are shown in tiles)",
  };
  return Texts;
}

// Looks for the row of the language and country, then falls back to the first row of the language,
// then to 1033. German in Switzerland gives 2055; German in Belgium has no row and gives 1031; a
// language absent from the table gives 1033.
int WindowsLanguageId(const QLocale& Locale) {
  const QLocale::Language language = Locale.language();
  const QLocale::Territory territory = Locale.territory();
  const QLocale::Script script = Locale.script();
  // Zero means that no row of the language has been met yet; no id in the table is 0.
  int primary = 0;
  for (const TLcidRow& row : LcidRows) {
    // The language is tested before the country, because a country alone decides nothing: Canada
    // has one row for English (4105) and another for French (3084).
    if (row.Language != language) continue;
    // Only the first row of the language gets here with primary still 0. Neither country nor
    // script is compared for it, so Serbian outside Serbia gives 9242 in either script.
    if (!primary) primary = row.Lcid;
    // The first full match wins. Serbian in Serbia in Latin script matches 9242 at once; in
    // Cyrillic script that row is passed over and the AnyScript row after it gives 10266. Were the
    // two rows swapped, the AnyScript row would catch both and 9242 would not be returned for
    // Serbia.
    if (row.Territory == territory && (row.Script == QLocale::AnyScript || row.Script == script)) return row.Lcid;
  }
  return primary ? primary : 1033;
}

// Reduces an id to one that heads a row of ChoiceRows: 3079 becomes 1031, 2070 becomes 1046 and
// 1058 becomes 1049. The result is the number LoadLangTexts expects in the file's name, so a new
// translation needs a row here as well as its file.
int ChooseLanguageId(int UserLanguageId) {
  for (const TChoiceRow& row : ChoiceRows)
    for (int id : row.From)
      if (id == UserLanguageId) return row.Chosen;
  // An id found in no row gets English.
  return 1033;
}

// Splits a UTF-8 file into lines, accepting CR LF, a lone LF and a lone CR, even mixed in one
// file. An empty file and one that cannot be opened both give an empty list; Ok tells them apart,
// and may be null when the caller does not care.
QStringList ReadTextLines(const QString& FileName, bool* Ok) {
  QFile file(FileName);
  // Set to false first, so the early return below needs no assignment of its own; it turns true
  // only once the file has been opened and read.
  if (Ok) *Ok = false;
  // Opened without the Text flag, so line ends arrive as they are in the file and the loop below
  // deals with them.
  if (!file.open(QIODevice::ReadOnly)) return {};
  QByteArray data = file.readAll();
  if (Ok) *Ok = true;
  // A byte order mark is not part of the first line's text. It is looked for in the raw bytes,
  // where it is three bytes long.
  if (data.startsWith("\xEF\xBB\xBF")) data.remove(0, 3);
  const QString text = QString::fromUtf8(data);
  QStringList lines;
  // The index at which the current line begins; it stands just behind the last line end seen.
  qsizetype start = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    if (c != '\r' && c != '\n') continue;
    // Blank lines are kept as empty strings. Dropping them would move every later text to a wrong
    // position in a language file.
    lines << text.mid(start, i - start);
    // Steps over the LF of a CR LF pair, which would otherwise count as a second, empty line. For
    // "a", CR LF, LF, "b" the result is "a", an empty line and "b": the pair ends the first line,
    // the lone LF the second.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  // Adds a last line that has no line end. When the file does finish with a line end, start equals
  // the size and no extra empty line appears, so "a" followed by LF is one line.
  if (start < text.size()) lines << text.mid(start);
  return lines;
}

// Returns either the file's texts or the whole English list, never a mixture of the two. Dir is
// the directory that contains Lang, as LangBaseDir returns it, and LanguageId should already have
// gone through ChooseLanguageId, since the file is looked up under exactly that number.
QStringList LoadLangTexts(const QString& Dir, int LanguageId) {
  QString dir = Dir;
  // Accepts Dir with or without a slash at its end. An empty Dir becomes "/", so the current
  // directory has to be given as ".".
  if (!dir.endsWith('/')) dir += '/';
  // For id 1031 this reads Lang/1031.txt. Ok is not asked for, because a file that cannot be
  // opened yields no lines and is caught by the count below.
  QStringList texts = ReadTextLines(dir + "Lang/" + QString::number(LanguageId) + ".txt");
  // A file with too few lines is rejected as a whole, since there is no telling which texts it
  // lacks.
  if (texts.size() < LangTextCount) return BuiltInLangTexts();
  // Lines beyond LangTextTotal are cut off. A file that passes the test above but has fewer lines
  // than that is returned at its own length, so the caller must check the size before using a high
  // index.
  return texts.mid(0, LangTextTotal);
}

// Finds the directory that holds Lang, not Lang itself; LoadLangTexts adds that part.
QString LangBaseDir(const QString& ExeDir) {
  // The directory of the executable is tried first, so texts lying beside the program take
  // precedence over installed ones.
  if (QFileInfo(ExeDir + "/Lang").isDir()) return ExeDir;
  // Installed as <prefix>/bin/orvalis with the texts in <prefix>/share/orvalis.
  const QString shared = QDir::cleanPath(ExeDir + "/../share/orvalis");
  if (QFileInfo(shared + "/Lang").isDir()) return shared;
  // With no Lang directory in either place the caller still gets a usable path. LoadLangTexts then
  // finds no file there and returns the built-in texts.
  return ExeDir;
}
