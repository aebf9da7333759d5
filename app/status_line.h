// The line under the picture: how long the last load took and what to know
// about it, why a file shows nothing, and the zoom figure.
#pragma once

#include <QLabel>
#include <QString>

#include "app/document/display_text.h"

class TMainForm;
struct TLoadOutcome;

// One line of text at the bottom of the view.
class TStatusBar : public QLabel {
 public:
  explicit TStatusBar(QWidget* Parent);
  QString SimpleText() const { return text(); }
  // File names in the text are shown with their control characters escaped.
  void SetSimpleText(const QString& Text) { setText(QString::fromStdString(DisplayText(Text.toStdString()))); }
};

class TStatusLine {
 public:
  explicit TStatusLine(TMainForm& Form) : F(Form) {}

  // A message that stays until the next load (no zoom figure after it).
  void SetMessage(const QString& Text);
  // "Last image loaded in: 12 ms", the load's notes, the zoom.
  void ShowLoadTime();
  // Why a file shows nothing.
  void ShowLoadFailure(const TLoadOutcome& Outcome);
  // The message again with the current zoom figure.
  void RefreshZoom();
  // The "12 %" part.
  QString ZoomText() const;
  // The text without the zoom part.
  QString Message() const { return FMessage; }

 private:
  TMainForm& F;
  QString FMessage;
};
