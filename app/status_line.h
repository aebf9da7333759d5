// The line under the picture: how long the last load took and what to know
// about it, why a file shows nothing, and the zoom figure.
#pragma once

#include <QLabel>
#include <QString>

#include "app/document/display_text.h"
#include "app/message_texts.h"

class TMainForm;
struct TLoadOutcome;

// One line of text at the bottom of the view. A text longer than the line
// is cut with an ellipsis (the whole text in the tool tip): it never makes
// the window wider.
class TStatusBar : public QLabel {
 public:
  explicit TStatusBar(QWidget* Parent);
  QString SimpleText() const { return FText; }
  // Detail: words the text stands for (the engine's own, when the window's
  // language has only a general sentence for them), shown as the tool tip.
  void SetSimpleText(const QString& Text, const QString& Detail = {});
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* Event) override;

 private:
  void Elide();
  QString FText, FDetail;
};

class TStatusLine {
 public:
  explicit TStatusLine(TMainForm& Form) : F(Form) {}

  // A message that stays until the next load (no zoom figure after it).
  void SetMessage(const QString& Text, const QString& Detail = {});
  // A command that failed; the message before it comes back with the next
  // zoom change.
  void ShowError(const QString& English);
  // "Last image loaded in: 12 ms", the load's notes, the zoom.
  void ShowLoadTime();
  // Why a file shows nothing.
  void ShowLoadFailure(const TLoadOutcome& Outcome);
  // A picture is on its way; the one on view stays until it arrives.
  void ShowLoading(const QString& FileName);
  // An English text of the engine or the document in the user's words and
  // language: the engine's wrapping dropped, size refusals as sentences.
  // English, when given, collects the original of a text shown by a general
  // sentence.
  QString UserText(const QString& Text, TMessageKind Kind, QString* English = nullptr) const;
  // The message again with the current zoom figure.
  void RefreshZoom();
  // The "12 %" part.
  QString ZoomText() const;
  // The text without the zoom part.
  QString Message() const { return FMessage; }

 private:
  TMessageTexts Texts() const;
  TMainForm& F;
  QString FMessage, FDetail;
};
