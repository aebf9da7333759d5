// The strip of thumbnails along the bottom of the view: the pictures of the
// current folder in the tree's order, the one on view highlighted and kept in
// view; a click opens a picture. Thumbnails are made in the background
// (app/document/thumbnail_cache.h) and only those near the visible range
// stay in memory.
#pragma once

#include <QAbstractListModel>
#include <QCache>
#include <QHash>
#include <QIcon>
#include <QImage>
#include <QListView>
#include <QStringList>
#include <memory>

#include "app/document/thumbnail_cache.h"

class QAction;
class TMainForm;

class TThumbnailModel : public QAbstractListModel {
 public:
  explicit TThumbnailModel(QObject* Parent, std::mutex* EngineLock);
  ~TThumbnailModel() override;

  int rowCount(const QModelIndex& Parent = {}) const override;
  QVariant data(const QModelIndex& Index, int Role) const override;

  void SetFiles(const QStringList& Files);
  const QStringList& Files() const { return FFiles; }
  TThumbnailService& Service() { return *FService; }
  // Thumbnail pixels held now, in bytes (bounded by MemoryLimit).
  int64_t HeldBytes() const { return FImages.totalCost(); }
  static constexpr int64_t MemoryLimit = 32 << 20;
  // 128 (the cache's normal size) or 256 (large); a change drops those held.
  void SetThumbSize(int32_t Size);
  int32_t ThumbSize() const { return FThumbSize; }
  bool FShowNames = false;  // the grid names its pictures, the strip does not

 private:
  void Arrived(const QString& File, int32_t Size, const TThumbnail& Thumb);

  QStringList FFiles;
  QHash<QString, int> FRows;
  mutable QCache<QString, QIcon> FImages;
  QHash<QString, TThumbnail::TKind> FBroken;  // files without a picture
  mutable int64_t FTick = 0;
  int32_t FThumbSize = 128;
  QIcon FBrokenIcon, FGenericIcon, FPendingIcon;
  std::unique_ptr<TThumbnailService> FService;
};

class TThumbnailStrip : public QListView {
 public:
  TThumbnailStrip(TMainForm& Form, QWidget* Parent);

  // The file on view (or a folder) changed: the strip lists its folder and
  // highlights it.
  void SetCurrent(const QString& File);
  // Shows or hides the strip ("t"); the state goes into the settings.
  void SetShown(bool Shown);
  void Toggle() { SetShown(!FShown); }
  // Its context menu entry in the window's language.
  void ApplyLanguage();
  bool Shown() const { return FShown; }
  TThumbnailModel& Model() { return *FModel; }
  // Its checkable window action ("Thumbnail strip").
  QAction* ToggleAction() const { return FAction; }

 private:
  void Open(const QModelIndex& Index);

  TMainForm& F;
  TThumbnailModel* FModel;
  QAction* FAction;
  QString FFolder, FCurrent;
  bool FShown = false;
};

// The folder's pictures as a grid in place of the view (Ctrl+G): Enter or a
// double click opens one, Esc goes back; Ctrl+wheel picks 128 or 256 pixels.
class TThumbnailGrid : public QListView {
 public:
  TThumbnailGrid(TMainForm& Form, QWidget* Parent);

  // Opens the grid on the folder of the file on view (or the folder shown).
  void Enter();
  // Back to the picture.
  void Leave();
  void Toggle() { isVisible() ? Leave() : Enter(); }
  void SetThumbSize(int32_t Size);
  TThumbnailModel& Model() { return *FModel; }

 protected:
  bool event(QEvent* Event) override;
  void keyPressEvent(QKeyEvent* Event) override;
  void wheelEvent(QWheelEvent* Event) override;

 private:
  void Open(const QModelIndex& Index);

  TMainForm& F;
  TThumbnailModel* FModel;
  bool FStripWasShown = false;
};
