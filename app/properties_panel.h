// The properties panel beside the view ("i"): the file, the picture, the
// photo's EXIF and XMP facts and an animation's timing, laid out from the
// document's fields (app/document/picture_properties.h) in the window's
// language. Hidden, it does no work; it catches up when shown.
#pragma once

#include <QList>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/document/picture_properties.h"

class QAction;
class QLabel;
class QScrollArea;
class QSplitter;
class TMainForm;
class TSettingsFile;

class TPropertiesPanel : public QWidget {
 public:
  TPropertiesPanel(TMainForm& Form, QWidget* Parent);

  // A splitter holding View and the panel at its right, for the caller's
  // layout; the user drags the panel's width, which the settings keep.
  QSplitter* Beside(QWidget* View);
  // Registers "i" (a checkable command) and follows full screen.
  void Build();
  int PanelWidth() const { return FWidth; }
  void SetShown(bool Shown);
  // "i"; in full screen, where the panel is put away, it brings it back.
  void Toggle();
  bool Shown() const { return FShown; }

  // The picture on view, its subimage or the file changed.
  void PictureChanged();

  // One row as shown: its label, its value, and a link for a position.
  struct TRow {
    QString Label, Value, Link;
    bool Heading = false;
  };
  const QList<TRow>& Rows() const { return FRows; }
  // The value shown for Label's row, empty when there is none.
  QString Value(int LangText) const;
  QLabel* Text() const { return FText; }
  // How many times the fields were read: hidden, the panel reads none.
  uint64_t Reads() const { return FReads; }

  // Opens a link of the panel (a geo: position); tests replace it.
  std::function<void(const QUrl&)> OpenUrl;

  void Read(const TSettingsFile& Settings);
  void Write(std::vector<std::pair<QString, QString>>& Lines) const;

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;
  void showEvent(QShowEvent* Event) override;

 private:
  void Refresh();
  QString ValueText(const TPropertyField& Field) const;

  TMainForm& F;
  void PlaceSplitter();
  QAction* FAction = nullptr;
  QSplitter* FSplitter = nullptr;
  int FWidth = DefaultWidth;
  static constexpr int DefaultWidth = 280, MinWidth = 180, MaxWidth = 900;
  QScrollArea* FScroll = nullptr;
  QLabel* FText = nullptr;
  QList<TRow> FRows;
  bool FShown = false;
  bool FStale = true;
  // What the rows describe: the document's content, subimage and file.
  uint64_t FGeneration = ~uint64_t(0);
  int32_t FIndex = -1;
  std::string FFile;
  uint64_t FReads = 0;
};
