/*
 * Builds the "desc|masks|" text for the file dialogs and turns it into Qt name filters.
 * BuildDialogFilter splits the engine's list, adds formats next to related ones, and puts a
 * combined entry in front and a fixed tail behind. DialogNameFilters converts the pairs to Qt's
 * form, and NameFilterMasks takes the masks back out of one such filter.
 */
#include "app/dialog_filter.h"

#include <QRegularExpression>
#include <algorithm>
#include <cctype>
#include <vector>

#include "app/document/image_document.h"

namespace {

// Camera RAW is read only, so the engine's saving filter leaves it out.
#define CAMERA_RAW_MASKS                                                                                          \
  "*.dng;*.cr2;*.cr3;*.crw;*.nef;*.nrw;*.arw;*.srf;*.sr2;*.orf;*.rw2;*.raf;*.pef;*.srw;*.x3f;*.3fr;*.iiq;*.mrw;" \
  "*.erf;*.kdc;*.dcr"
const char* const ExtraMasks =
    "*.avif;*.svg;*.webp;*.heic;*.pcx;*.lzp;*.cur;*.ico;*.jxl;*.heif;*.hif;*.avifs;" CAMERA_RAW_MASKS ";";
const char* const FixedTail =
    "AV1 Image File Format (*.avif)|*.avif|Scalable Vector Graphics (*.svg)|*.svg|Google WebP (*.webp)|*.webp|"
    "Apple High Efficiency Image Container (*.heic)|*.heic|PiCture eXchange (*.pcx)|*.pcx|LazPaint (*.lzp)|*.lzp|"
    "Cursor (*.cur)|*.cur|Windows Icon (*.ico)|*.ico|JPEG XL (*.jxl)|*.jxl|"
    "High Efficiency Image File Format (*.heif;*.hif)|*.heif;*.hif|AV1 Image Sequence (*.avifs)|*.avifs|"
    "Camera RAW (*.dng, *.cr2, *.nef, ...)|" CAMERA_RAW_MASKS "|"
    "All Files (*.*)|*.*|";

bool SameText(const std::string& A, const std::string& B) {
  // The size check comes first because std::equal reads as many characters from B as A has.
  return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Puts the entry for Ext after the first line equal to Anchor, when there is one.
void InsertAfter(std::vector<std::string>& Lines, const std::string& Anchor, const std::string& Ext) {
  auto it = std::find_if(Lines.begin(), Lines.end(), [&](const std::string& l) { return SameText(l, Anchor); });
  if (it == Lines.end()) return;
  const std::string mask = "*" + Ext;
  // Adds two elements right after a mask line, so descriptions stay at even indexes and masks at
  // odd ones; the loops that step by two rely on this.
  Lines.insert(it + 1, {FormatDescription(Ext) + " (" + mask + ")", mask});
}

void ReplaceTrailingSemicolon(std::string& Text) {
  if (!Text.empty() && Text.back() == ';') Text.back() = '|';
}

}  // namespace

std::string BuildDialogFilter(const std::string& EngineFilter, const std::string& CombinedText) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t bar = EngineFilter.find('|', start);
    lines.push_back(EngineFilter.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    // The last piece is pushed before the loop ends, so a text with a trailing bar yields an empty
    // last element. The pair loops below skip it, as it has no partner.
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  InsertAfter(lines, "*.png", ".apng");
  InsertAfter(lines, "*.pfm", ".pnm");
  // Has to follow the .pnm line, whose inserted mask is the anchor here.
  InsertAfter(lines, "*.pnm", ".pdn");

  const size_t count = lines.size();
  std::string result = CombinedText + "|";
  // For "PNG|*.png" and the caption "All", the result begins "All|*.png;*.apng;" and goes on with
  // the extra masks.
  for (size_t i = 0; i + 1 < count; i += 2) result += lines[i + 1] + ";";
  result += ExtraMasks;
  // ExtraMasks ends in a semicolon; turning it into a bar closes the combined entry's mask list.
  ReplaceTrailingSemicolon(result);
  for (size_t i = 0; i + 1 < count; i += 2) result += lines[i] + "|" + lines[i + 1] + "|";
  ReplaceTrailingSemicolon(result);
  return result + FixedTail;
}

QStringList DialogNameFilters(const QString& DialogFilter) {
  const QStringList parts = DialogFilter.split('|');
  QStringList filters;
  // The filter ends in a bar, so split gives one empty part at the end, which the i + 1 test
  // leaves out.
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QString description = parts[i].trimmed();
    QStringList masks = parts[i + 1].split(';', Qt::SkipEmptyParts);
    for (QString& m : masks) m = m.trimmed();
    if (masks.isEmpty()) continue;
    // Qt reads the patterns from the last parentheses of the text, so the
    // description's own list is replaced by the real one.
    static const QRegularExpression ownList(QStringLiteral("\\s*\\([^()]*\\)\\s*$"));
    // For Camera RAW this drops the shortened "(*.dng, *.cr2, *.nef, ...)" before the full mask
    // list is added.
    description.remove(ownList);
    filters << description + " (" + masks.join(' ') + ")";
  }
  return filters;
}

QStringList NameFilterMasks(const QString& NameFilter) {
  const qsizetype open = NameFilter.lastIndexOf('('), close = NameFilter.lastIndexOf(')');
  // A missing bracket gives -1, so this also catches a text without a closing one.
  if (open < 0 || close < open) return {};
  return NameFilter.mid(open + 1, close - open - 1).split(' ', Qt::SkipEmptyParts);
}
