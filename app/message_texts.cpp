/*
 * Matches English messages against a fixed list of regular expressions and rebuilds each one from
 * a language-table entry with the captured parts filled in. Translate tries the text as a whole
 * first, and only then cuts it at "; " and looks for known shapes among runs of neighbouring
 * parts. Both steps go through TranslatePart, which strips wrapping and the final full stop, takes
 * the first matching row and calls itself for a reason held inside a message. The patterns are
 * compiled once and shared by all callers; table entries and number formatting come from the two
 * functions the object was built with.
 */
#include "app/message_texts.h"

#include <QRegularExpression>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "app/language.h"

namespace {

// How a captured part goes into the entry: as it stands, as a count with
// group separators, or translated in turn.
enum TArg : char { aText = 's', aCount = 't', aNested = 'r' };

// Args is read in step with the captures: its first letter treats capture 1, which fills %1, and
// so on. "sst" leaves captures 1 and 2 as they stand and gives the third group separators. A
// capture without a letter never reaches the entry.
struct TShape {
  const char* Pattern;  // the whole part (a final full stop dropped)
  TLangText Entry;
  const char* Args;  // one TArg per capture
};

// The shapes of the texts that reach the window, as the engine, the
// document and the loader process write them. Earlier rows win.
const TShape Shapes[] = {
    // Why a file shows nothing.
    {R"(Picture of (\d+) x (\d+) pixels exceeds the limit of (\d+) pixels.*)", ltTooLarge, "sst"},
    {R"(Picture of (\d+) x (\d+) pixels declared, more than the (\d+) bytes .*)", ltImplausibleSize, "sst"},
    {R"(the decoder stopped on this file: (.*))", ltDecoderStopped, "r"},
    {"it aborted", ltDecoderAborted, ""},
    {R"(it was killed \(out of memory\?\))", ltDecoderKilled, ""},
    {R"(it crashed \((.*)\))", ltDecoderCrashed, "s"},
    {R"(it ended unexpectedly \(exit status (\d+)\))", ltDecoderExited, "s"},
    {"it ended unexpectedly", ltDecoderEnded, ""},
    {R"(it took longer than (\d+) s)", ltDecoderTimedOut, "s"},
    {"its answer was malformed", ltDecoderMalformed, ""},
    {"the load was given up", ltLoadGivenUp, ""},
    {"(?i)(?:.*: )?not enough memory (?:to decode the file|for the picture)", ltNotEnoughMemory, ""},
    {"Memory allocation failure", ltNotEnoughMemory, ""},
    {"Not enough memory to tone map the picture", ltNotEnoughMemoryToneMap, ""},
    {"There is not enough memory to turn the picture", ltNotEnoughMemoryToTurn, ""},
    {R"(LibWebP animation support is not available \((.*)\))", ltWebPAnimationMissing, "s"},
    {R"((\S.*?) is not available \((.*)\))", ltLibraryMissing, "ss"},
    {R"((\S.*?) is not available)", ltLibraryMissingShort, "s"},
    {R"(Cannot find (\S+) library \((.*)\))", ltLibraryMissing, "ss"},
    {R"re(Cannot read "(.*)")re", ltCannotRead, "s"},
    // What to know about a picture shown.
    {R"(truncated: (\d+) of (\d+) rows decoded)", ltTruncatedRows, "tt"},
    {R"((\d+) of (\d+) frames loaded: memory budget reached)", ltFramesLoaded, "tt"},
    {"RAW preview", ltRawPreview, ""},
    {"RAW decoded", ltRawDecoded, ""},
    {R"(The drawing \((\d+) x (\d+)\) was rendered scaled down to (\d+) x (\d+))", ltDrawingScaled, "ssss"},
    {"the picture's chromaticities are not usable; its colours are shown unmanaged", ltColourChromaticities, ""},
    {"the picture's colour profile is damaged and was ignored; its colours are shown unmanaged",
     ltColourProfileDamaged, ""},
    {"the picture's colour profile could not be used; its colours are shown unmanaged", ltColourProfileUnusable, ""},
    {"the picture's colour profile does not fit its pixels and was ignored; its colours are shown unmanaged",
     ltColourProfileMismatch, ""},
    {"the target colour profile is not an RGB or gray profile", ltColourTargetNotRgb, ""},
    {"a colour picture cannot be converted to a gray profile", ltColourToGray, ""},
    {R"(the picture's colour code points \(primaries (\d+), transfer (\d+)\) are not supported; its colours are shown unmanaged)",
     ltColourCodePoints, "ss"},
    // Where a copy went and what it could not keep.
    {R"((\d+) pictures written one per file, (\S+) to (\S+): (\S+) holds one picture)", ltSavedOnePerFile, "tsss"},
    {R"(Only the first of (\d+) pictures was written: (\S+) holds one picture)", ltSavedFirstOnly, "ts"},
    {"the EXIF block is malformed and was left out", ltExifMalformed, ""},
    {"the EXIF block could not be rewritten and was left out", ltExifNotRewritten, ""},
    {"the EXIF block is larger than a JPEG segment and was left out", ltExifTooLarge, ""},
    {"the XMP packet is larger than a JPEG segment and could not be split; it was left out", ltXmpTooLarge, ""},
    {"the ICC profile is larger than 255 JPEG segments and was left out", ltIccTooLarge, ""},
    {"the IPTC records are larger than a JPEG segment and were left out", ltIptcTooLarge, ""},
    {"the IPTC records are malformed and were left out", ltIptcMalformed, ""},
    {"the metadata do not fit into a WebP file and were left out", ltMetadataNoWebP, ""},
    {"the metadata were left out: in a PSD without layers they would hide its transparency", ltMetadataNoPsd, ""},
    {"There is no image to save", ltNoImageToSave, ""},
    {R"(The image could not be written as (.*))", ltNotWrittenAs, "s"},
    // Why a turn stayed in the view.
    {"the picture is larger than its data can describe", ltJpegLargerThanData, ""},
    {R"(the (\d+)x(\d+) picture is not a whole number of (\d+)x(\d+) iMCUs)", ltJpegPartialMcus, "ssss"},
    {R"(the JPEG cannot be transformed: (.*))", ltJpegNotTransformed, "r"},
    {"Unknown exception", ltUnknownException, ""},
    // Colour descriptions the panel names.
    {"none", ltProfileNone, ""},
    {R"(damaged profile \(ignored\))", ltProfileDamaged, ""},
    {"embedded profile", ltProfileEmbedded, ""},
    {R"(gamma ([\d.e+-]+) with chromaticities)", ltProfileGammaChromaticities, "s"},
    {R"(gamma ([\d.e+-]+))", ltProfileGamma, "s"},
    {"chromaticities", ltProfileChromaticities, ""},
    {R"((.+) \(cICP transfer (\d+)\))", ltProfileCicpTransfer, "ss"},
};

// Shape points into the static Shapes array, so it stays valid as long as the program runs.
struct TCompiledShape {
  QRegularExpression Expression;
  const TShape* Shape;
};

// Compiled on the first call, since building the expressions for every message would be wasteful.
// The order of Shapes is kept, because the search stops at the first match. Patterns are anchored
// at both ends: "it ended unexpectedly" does not match the longer text with an exit status.
const std::vector<TCompiledShape>& CompiledShapes() {
  static const std::vector<TCompiledShape> compiled = [] {
    std::vector<TCompiledShape> out;
    // The loop variable must be a reference: its address is stored, and that of a copy would
    // dangle.
    for (const TShape& s : Shapes)
      out.push_back({QRegularExpression(QRegularExpression::anchoredPattern(QString::fromUtf8(s.Pattern))), &s});
    return out;
  }();
  return compiled;
}

// The general sentence for a text of no known shape (-1: it stays).
int GeneralEntry(TMessageKind Kind) {
  switch (Kind) {
    // With -1 Translate never looks up a general sentence, so an unknown name is kept.
    case TMessageKind::Name: return -1;
    case TMessageKind::LoadFailure: return ltDamaged;
    case TMessageKind::LoadNote: return ltNotAllShown;
    case TMessageKind::SaveNote: return ltMetadataLeftOut;
    case TMessageKind::Error: return ltCommandFailed;
  }
  // Reached only by a value outside the enumerators.
  return ltCommandFailed;
}

QString Unwrapped(const QString& Text) {
  QString text = Text.trimmed();
  // "Error while loading images from file ... Exception Message: <why>"
  static const QString wrapped = " Exception Message: ";
  // The last marker counts, so a message wrapped several times is cut down to its innermost
  // reason.
  if (const qsizetype at = text.lastIndexOf(wrapped); at >= 0) text = text.mid(at + wrapped.size()).trimmed();
  return text;
}

// One full stop goes, but a text ending in ".." or "..." keeps its dots.
QString WithoutFullStop(const QString& Text) {
  return Text.endsWith('.') && !Text.endsWith("..") ? Text.left(Text.size() - 1) : Text;
}

// %1 ... %9 replaced in one pass: a file name holding "%2" stays as it is.
QString FillIn(const QString& Entry, const QStringList& Args) {
  QString out;
  for (qsizetype i = 0; i < Entry.size(); ++i) {
    // A single digit is read, so "%12" is %1 followed by "2". The last character has no successor
    // and gives -1.
    const int n = i + 1 < Entry.size() ? Entry[i + 1].digitValue() : -1;
    // %0 and numbers beyond the arguments stay as literal text. An entry may use its markers in
    // any order or repeat them.
    if (Entry[i] == '%' && n >= 1 && n <= Args.size()) {
      out += Args[n - 1];
      ++i;
    } else {
      out += Entry[i];
    }
  }
  return out;
}

}  // namespace

// Out is written only on success. "truncated: 10 of 2000 rows decoded." loses its full stop,
// captures "10" and "2000", passes both through FThousands and fills them into the ltTruncatedRows
// entry.
bool TMessageTexts::TranslatePart(const QString& Part, QString& Out) const {
  // Trimming comes first, as a trailing space would hide the full stop.
  const QString text = WithoutFullStop(Unwrapped(Part));
  for (const TCompiledShape& c : CompiledShapes()) {
    const QRegularExpressionMatch m = c.Expression.match(text);
    if (!m.hasMatch()) continue;
    QString result = FLangText(c.Shape->Entry);
    QStringList args;
    // Capture 0 is the whole match, hence i + 1.
    for (int i = 0; c.Shape->Args[i]; ++i) {
      const QString captured = m.captured(i + 1);
      switch (c.Shape->Args[i]) {
        case aCount: args << FThousands(captured.toLongLong()); break;
        case aNested: {
          QString nested;
          // "the decoder stopped on this file: it aborted" gets the ltDecoderAborted entry as its
          // %1. A reason of unknown shape goes in as captured. The recursion ends because a
          // capture is shorter than its text.
          args << (TranslatePart(captured, nested) ? nested : captured);
          break;
        }
        default: args << captured;
      }
    }
    Out = FillIn(result, args);
    return true;
  }
  return false;
}

QString TMessageTexts::Translate(const QString& English, TMessageKind Kind, bool* Replaced) const {
  if (Replaced) *Replaced = false;
  const QString whole = WithoutFullStop(Unwrapped(English));
  QString text;
  if (TranslatePart(whole, text)) return text;
  const int general = GeneralEntry(Kind);
  // An entry equal to the built-in one counts as untranslated; the specific English words are then
  // kept instead of a general English sentence.
  const bool generalTranslated = general >= 0 && FLangText(general) != BuiltInLangTexts().value(general);
  // Several texts joined by "; ", some holding "; " themselves (once at most
  // in the shapes above): the longer run of parts of a known shape wins. The
  // run is short, so a file name full of "; " costs no more than its length.
  constexpr qsizetype LongestRun = 3;
  const QStringList parts = whole.split("; ");
  QStringList out;
  bool generalShown = false;
  for (qsizetype i = 0; i < parts.size();) {
    qsizetype taken = 0;
    // For "RAW preview; the XMP packet is larger than a JPEG segment and could not be split; it
    // was left out" the first part matches alone, then the other two match joined, with n = 2.
    for (qsizetype n = std::min(LongestRun, parts.size() - i); n >= 1 && !taken; --n)
      if (TranslatePart(parts.mid(i, n).join("; "), text)) taken = n;
    if (taken) {
      out << text;
    } else if (!generalTranslated) {
      taken = 1;
      out << WithoutFullStop(parts[i]);
    } else {
      taken = 1;
      if (Replaced) *Replaced = true;
      // Several unknown parts share one general sentence, placed where the first of them stood.
      if (!generalShown) out << FLangText(general);
      generalShown = true;
    }
    // taken is at least 1 here, so the loop ends.
    i += taken;
  }
  return out.join("; ");
}

QString TMessageTexts::OpenFailure(int Errno) const {
  if (Errno == EACCES || Errno == EPERM) return FLangText(ltPermissionDenied);
  QString reason = QString::fromLocal8Bit(std::strerror(Errno));
  // Lowered because the reason is put inside a sentence: "No such file" becomes "no such file".
  // The check keeps an empty reason from being indexed.
  if (!reason.isEmpty()) reason[0] = reason[0].toLower();
  return FLangText(ltCannotOpen).arg(reason);
}
