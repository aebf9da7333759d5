/*
 * Draws a single elided line of text and decides what it says. The label keeps the full text and
 * cuts a copy to the present width, again at each resize. The other class composes messages in the
 * user's language and remembers the last lasting one without its zoom figure, so that a zoom
 * change can write it again with a new figure. Passing texts, such as errors and the loading
 * notice, go straight to the label and leave the remembered message alone.
 */
#include "app/status_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <QFontMetrics>
#include <cerrno>
#include <cmath>

#include "app/language.h"
#include "app/main_form.h"
#include "app/window_helpers.h"

TStatusBar::TStatusBar(QWidget* Parent) : QLabel(Parent) {
  setTextFormat(Qt::PlainText);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);
  // A label normally leaves its background to the parent; without this the white would not be
  // painted.
  setAutoFillBackground(true);
  setContentsMargins(4, 2, 4, 2);
  // The 6 pixels are the margins of 2 above and below and 2 to spare.
  setFixedHeight(QFontMetrics(font()).height() + 6);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

// File names in the text are shown with their control characters escaped.
void TStatusBar::SetSimpleText(const QString& Text, const QString& Detail) {
  FText = QString::fromStdString(DisplayText(Text.toStdString()));
  FDetail = QString::fromStdString(DisplayText(Detail.toStdString()));
  Elide();
}

// A width of 0 lets the layout shrink the line freely, however long its text is.
QSize TStatusBar::minimumSizeHint() const {
  return QSize(0, height());
}
QSize TStatusBar::sizeHint() const {
  return QSize(0, height());
}

void TStatusBar::resizeEvent(QResizeEvent* Event) {
  QLabel::resizeEvent(Event);
  Elide();
}

// Works from FText and not from the label's own text, so a line cut while narrow grows back when
// the window widens. At a width of 300 the margins leave 292 pixels for text.
void TStatusBar::Elide() {
  const QMargins m = contentsMargins();
  const int room = std::max(0, width() - m.left() - m.right());
  const QString shown = fontMetrics().elidedText(FText, Qt::ElideRight, room);
  setText(shown);
  // The full text is in the tool tip just when it was cut; the detail follows on a line of its
  // own.
  QString tip = shown == FText ? QString() : FText;
  if (!FDetail.isEmpty()) tip += (tip.isEmpty() ? "" : "\n") + FDetail;
  setToolTip(tip);
}

namespace {

// Why the system will not let the program read Path (EACCES ...), or 0
// when it opens. Non-blocking, so a named pipe cannot stall the window.
int OpenFailure(const QString& Path) {
  const int fd = ::open(QFile::encodeName(Path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    ::close(fd);
    return 0;
  }
  // 0 means success to the caller, so a failure must not return it.
  return errno ? errno : EIO;
}

}  // namespace

// Built for each use and looks texts up when asked, so a change of language needs no update here.
TMessageTexts TStatusLine::Texts() const {
  return TMessageTexts([this](int Index) { return F.LangText(Index); },
                       [this](int64_t Value) { return F.ThousandsText(Value); });
}

// Remembers the text and detail as well, so RefreshZoom() can repeat them.
void TStatusLine::SetMessage(const QString& Text, const QString& Detail) {
  F.StatusBar->SetSimpleText(Text, Detail);
  FMessage = Text;
  FDetail = Detail;
}



void TStatusLine::ShowError(const QString& English) {
  QString original;
  const QString text = UserText(English, TMessageKind::Error, &original);
  // FMessage and FDetail stay untouched, which is how the earlier message can return.
  F.StatusBar->SetSimpleText(text, original);
}

void TStatusLine::ShowLoadTime() {
  const TImageDocument& doc = F.FDocument;
  FMessage = F.LangText(ltLastImageLoadedIn) + " " + F.ThousandsText(doc.FLoadTime) + " ms";
  // Cleared first, because UserText() appends to it: two replaced notes leave two lines in the
  // tool tip.
  FDetail.clear();
  // What to know about the picture shown: a drawing rendered smaller, rows or
  // frames the file did not hold.
  for (const std::string* text : {&doc.FLoadNote, &doc.FLoadWarning})
    if (!text->empty()) FMessage += "  \u2014 " + UserText(Q(*text), TMessageKind::LoadNote, &FDetail);
  RefreshZoom();
}

void TStatusLine::RefreshZoom() {
  // The figure is added to the shown text and not to FMessage, so repeated calls do not string
  // figures together.
  F.StatusBar->SetSimpleText(FMessage + ZoomText(), FDetail);
}

QString TStatusLine::ZoomText() const {
  if (!F.FInfoShown) return {};
  // A scale of 0.333 is shown as 33.
  return "    " + F.LangText(ltZoom).arg(std::lround(F.PaintBox->Zoom.Scale() * 100)) + F.FViewing.ExposureText();
}

// Picks the first reason that applies. The file itself is looked at first, as it is now and not as
// it was during the load: a missing or unreadable file explains more than the decoder's words.
// Then come the loader's own verdicts, its error text, the document's note and at last the general
// "damaged" text.
void TStatusLine::ShowLoadFailure(const TLoadOutcome& Outcome) {
  const QString name = Q(ExtractFileName(Outcome.FileName));
  const QString path = Q(Outcome.FileName);
  QString why, original;
  if (!FileExists(path))
    why = F.LangText(ltFileMissing);
  else if (const int os = OpenFailure(path))
    why = Texts().OpenFailure(os);
  else if (Outcome.Result.SizeGateRejected)
    why = F.LangText(ltBelowMinimumSize);
  else if (Outcome.Result.NotDetected)
    why = F.LangText(ltNotAPicture);
  else if (!Outcome.Result.Error.empty())
    why = UserText(Q(Outcome.Result.Error), TMessageKind::LoadFailure, &original);
  else if (Outcome.Document && !Outcome.Document->FLoadNote.empty())
    why = UserText(Q(Outcome.Document->FLoadNote), TMessageKind::LoadFailure, &original);
  else
    why = F.LangText(ltDamaged);
  SetMessage(F.LangText(ltNoImageLoaded) + " \u2014 " + name + ": " + why, original);
}

void TStatusLine::ShowLoading(const QString& FileName) {
  F.StatusBar->SetSimpleText(F.LangText(ltLoading).arg(QFileInfo(FileName).fileName()));
}

QString TStatusLine::UserText(const QString& Text, TMessageKind Kind, QString* English) const {
  bool replaced = false;
  const QString shown = Texts().Translate(Text, Kind, &replaced);
  if (replaced && English) *English += (English->isEmpty() ? "" : "\n") + Text;
  return shown;
}
