#include "app/status_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <QFontMetrics>
#include <QRegularExpression>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "app/language.h"
#include "app/main_form.h"
#include "app/window_helpers.h"

TStatusBar::TStatusBar(QWidget* Parent) : QLabel(Parent) {
  setTextFormat(Qt::PlainText);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);
  setAutoFillBackground(true);
  setContentsMargins(4, 2, 4, 2);
  setFixedHeight(QFontMetrics(font()).height() + 6);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

// File names in the text are shown with their control characters escaped.
void TStatusBar::SetSimpleText(const QString& Text) {
  FText = QString::fromStdString(DisplayText(Text.toStdString()));
  Elide();
}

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

void TStatusBar::Elide() {
  const QMargins m = contentsMargins();
  const int room = std::max(0, width() - m.left() - m.right());
  const QString shown = fontMetrics().elidedText(FText, Qt::ElideRight, room);
  setText(shown);
  setToolTip(shown == FText ? QString() : FText);
}

namespace {

// Why the system will not let the program read Path ("permission denied"),
// or "" when it opens. Non-blocking, so a named pipe cannot stall the window.
QString OpenFailure(const QString& Path) {
  const int fd = ::open(QFile::encodeName(Path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  QString reason = QString::fromLocal8Bit(std::strerror(errno));
  if (!reason.isEmpty()) reason[0] = reason[0].toLower();
  return reason;
}

}  // namespace

void TStatusLine::SetMessage(const QString& Text) {
  F.StatusBar->SetSimpleText(Text);
  FMessage = Text;
}

void TStatusLine::ShowLoadTime() {
  const TImageDocument& doc = F.FDocument;
  FMessage = F.LangText(ltLastImageLoadedIn) + " " + F.ThousandsText(doc.FLoadTime) + " ms";
  // What to know about the picture shown: a drawing rendered smaller, rows or
  // frames the file did not hold.
  for (const std::string* text : {&doc.FLoadNote, &doc.FLoadWarning})
    if (!text->empty()) FMessage += "  \u2014 " + Q(*text);
  RefreshZoom();
}

void TStatusLine::RefreshZoom() {
  F.StatusBar->SetSimpleText(FMessage + ZoomText());
}

QString TStatusLine::ZoomText() const {
  if (!F.FInfoShown) return {};
  return "    " + F.LangText(ltZoom).arg(std::lround(F.PaintBox->Zoom.Scale() * 100)) + F.FViewing.ExposureText();
}

void TStatusLine::ShowLoadFailure(const TLoadOutcome& Outcome) {
  const QString name = Q(ExtractFileName(Outcome.FileName));
  const QString path = Q(Outcome.FileName);
  QString why;
  if (!FileExists(path))
    why = F.LangText(ltFileMissing);
  else if (const QString os = OpenFailure(path); !os.isEmpty())
    why = os;
  else if (Outcome.Result.SizeGateRejected)
    why = F.LangText(ltBelowMinimumSize);
  else if (Outcome.Result.NotDetected)
    why = F.LangText(ltNotAPicture);
  else if (!Outcome.Result.Error.empty())
    why = UserReason(Q(Outcome.Result.Error));
  else if (Outcome.Document && !Outcome.Document->FLoadNote.empty())
    why = UserReason(Q(Outcome.Document->FLoadNote));
  else
    why = F.LangText(ltDamaged);
  SetMessage(F.LangText(ltNoImageLoaded) + " \u2014 " + name + ": " + why);
}

void TStatusLine::ShowLoading(const QString& FileName) {
  F.StatusBar->SetSimpleText(F.LangText(ltLoading).arg(QFileInfo(FileName).fileName()));
}

QString TStatusLine::UserReason(const QString& Error) const {
  QString text = Error;
  // "Error while loading images from file ... Exception Message: <why>"
  static const QString wrapped = " Exception Message: ";
  if (const qsizetype at = text.lastIndexOf(wrapped); at >= 0) text = text.mid(at + wrapped.size());
  static const QRegularExpression limit(R"(Picture of (\d+) x (\d+) pixels exceeds the limit of (\d+) pixels)");
  if (const QRegularExpressionMatch m = limit.match(text); m.hasMatch())
    return F.LangText(ltTooLarge).arg(m.captured(1), m.captured(2), F.ThousandsText(m.captured(3).toLongLong()));
  static const QRegularExpression declared(R"(Picture of (\d+) x (\d+) pixels declared, more than the (\d+) bytes)");
  if (const QRegularExpressionMatch m = declared.match(text); m.hasMatch())
    return F.LangText(ltImplausibleSize).arg(m.captured(1), m.captured(2), F.ThousandsText(m.captured(3).toLongLong()));
  if (text.endsWith('.')) text.chop(1);
  return text;
}
