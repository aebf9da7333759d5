#include "app/status_line.h"

#include <QFontMetrics>
#include <cmath>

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
}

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
  return QString("    %1 %").arg(std::lround(F.PaintBox->Zoom.Scale() * 100));
}

void TStatusLine::ShowLoadFailure(const TLoadOutcome& Outcome) {
  const QString name = Q(ExtractFileName(Outcome.FileName));
  QString why;
  if (!FileExists(Q(Outcome.FileName)))
    why = name + ": the file does not exist";
  else if (Outcome.Result.SizeGateRejected)
    why = name + ": smaller than the minimum file size";
  else if (Outcome.Result.NotDetected)
    why = name + ": not a picture this program reads";
  else if (!Outcome.Result.Error.empty())
    why = name + ": " + Q(Outcome.Result.Error);
  else if (Outcome.Document && !Outcome.Document->FLoadNote.empty())
    why = name + ": " + Q(Outcome.Document->FLoadNote);
  else
    why = name + ": truncated, damaged or an unsupported variant of its format";
  SetMessage(F.LangText(ltNoImageLoaded) + " \u2014 " + why);
}
