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
#include <QPixmap>
#include <QImage>
#include <QListView>
#include <QSize>
#include <QStringList>
#include <QStyledItemDelegate>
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
  // Whether row Row's thumbnail (or its broken/unknown icon) is there,
  // without asking for it.
  bool HasThumbnail(int Row) const;
  // Thumbnail pixels held now, in bytes (bounded by MemoryLimit).
  int64_t HeldBytes() const { return FImages.totalCost(); }
  static constexpr int64_t MemoryLimit = 32 << 20;
  void SetMemoryLimit(int64_t Bytes) { FImages.setMaxCost(std::min(Bytes, MemoryLimit)); }
  // The side, in device pixels, thumbnails are drawn at: they are held at
  // that size, so painting never scales (nor caches scaled copies).
  void SetDrawnSide(int32_t Side, qreal PixelRatio);
  // Drops the pixels held (the colours they were shown in changed); the
  // visible ones come again, from the cache.
  void ForgetPixels();
  // 128 (the cache's normal size) or 256 (large); a change drops those held.
  void SetThumbSize(int32_t Size);
  int32_t ThumbSize() const { return FThumbSize; }
  bool FShowNames = false;  // the grid names its pictures, the strip does not
  // The window's texts: the captions of the icons of files without a
  // picture, and the tooltip's lines.
  struct TTexts {
    QString Unreadable = "Cannot be read";
    QString UnknownFormat = "Unknown format";
    QString Pixels = "%1 × %2 pixels";
    QString Making = "Thumbnail being made…";
  };
  void SetTexts(const TTexts& Texts);
  // The display profile thumbnails are shown in (empty: as they are); set
  // before the first request, called on the workers.
  std::function<std::string()> FDisplayTarget;

 private:
  void Arrived(const QString& File, int32_t Size, const TThumbnail& Thumb);

  QStringList FFiles;
  QHash<QString, int> FRows;
  mutable QCache<QString, QPixmap> FImages;
  int32_t FDrawnSide = 128;
  qreal FPixelRatio = 1;
  QHash<QString, TThumbnail::TKind> FBroken;  // files without a picture
  QHash<QString, QSize> FSizes;               // the pictures' own sizes, for the tooltip
  TTexts FTexts;
  mutable int64_t FTick = 0;
  int32_t FThumbSize = 128;
  QIcon FBrokenIcon, FGenericIcon, FPendingIcon;
  std::unique_ptr<TThumbnailService> FService;
};

// Draws the current thumbnail inside a frame in the palette's highlight
// colour, plainly visible on any picture.
class TThumbnailDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* Painter, const QStyleOptionViewItem& Option, const QModelIndex& Index) const override;
  static constexpr int FrameWidth = 3;

 protected:
  void initStyleOption(QStyleOptionViewItem* Option, const QModelIndex& Index) const override;
};

class TThumbnailStrip : public QListView {
 public:
  TThumbnailStrip(TMainForm& Form, QWidget* Parent);
  // Texts from the window's language table: its context menu entry, the
  // icons' captions, the tooltips.
  void ApplyLanguage();

  // The file on view (or a folder) changed: the strip lists its folder and
  // highlights it.
  void SetCurrent(const QString& File);
  // The picture asked for is on view: thumbnails are made again (they wait
  // while it decodes, so browsing keeps the cores).
  void PictureShown();
  // Shows or hides the strip ("t"); the state goes into the settings.
  void SetShown(bool Shown);
  void Toggle() { SetShown(!FShown); }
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
  void ApplyLanguage();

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
