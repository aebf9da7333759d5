// The line under the picture: how long the last load took and what to know
// about it, why a file shows nothing, and the zoom figure.
#pragma once

#include <QLabel>
#include <QString>

#include "app/document/display_text.h"

class TMainForm;
struct TLoadOutcome;

// One line of text at the bottom of the view. A text longer than the line
// is cut with an ellipsis (the whole text in the tool tip): it never makes
// the window wider.
class TStatusBar : public QLabel {
 public:
  explicit TStatusBar(QWidget* Parent);
  QString SimpleText() const { return FText; }
  void SetSimpleText(const QString& Text);
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* Event) override;

 private:
  void Elide();
  QString FText;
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
  // A picture is on its way; the one on view stays until it arrives.
  void ShowLoading(const QString& FileName);
  // A failure's text in the user's words: the engine's wrapping dropped,
  // size refusals as sentences.
  QString UserReason(const QString& Error) const;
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
