// The information panel above the picture: the file's name, size and
// formats at the left, the commands and check boxes at the right. It owns
// its controls and writes their texts; the form keeps pointers to them under
// their designer names.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>
#include <cstdint>

#include "engine/image_data.h"

class TMainForm;

// A value of the panel: a text longer than the room it has ends in "…"
// (a long translation, a long file name), and its tool tip tells it whole.
class TElidedLabel : public QLabel {
 public:
  using QLabel::QLabel;
  // The text as drawn at the label's present width.
  QString ShownText() const;

 protected:
  void paintEvent(QPaintEvent* Event) override;
  bool event(QEvent* Event) override;
};

class TInfoPanel : public QWidget {
 public:
  TInfoPanel(TMainForm& Form, QWidget* Parent);

  QLabel *Lab1, *Label1, *Label2, *Label3, *Label4;
  QLabel *LabFileName, *LabDim, *LabFileFormat, *LabDataFormat, *LabActImage;
  QToolButton *BtnPrev, *BtnNext;
  QPushButton *BtnOpen, *BtnSave, *BtnInsertfromClipbrd, *BtnCopy;
  QCheckBox *CheckFilter, *CheckActive, *Animate, *CheckEnlarge;

  void ApplyLanguage();
  // The texts of the empty window.
  void ShowNothing();
  // What the engine's load put into the document, for the subimage on view.
  void ShowEngineInfo();
  // What another back end reported about its load.
  void ShowLoadedInfo(const QString& FileName, int32_t Width, int32_t Height);
  // What the "File format" line says for FileName.
  QString FileFormatText(const std::string& FileName) const;
  // "2/5" and the stepping buttons.
  void ShowSubimage();
  // The name, cut in the middle to the label's width.
  void SetFileNameLabel(const QString& Text);
  QString DimensionsText(int32_t Width, int32_t Height) const;
  // "A8R8G8B8   Size in memory: 1.2 MiB"
  QString DataFormatText(TImageFormat Format, int64_t ByteSize) const;

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  TMainForm& F;
  QString FFileNameText;  // the file name label's text before it was cut
};
