#include "app/thumbnail_strip.h"

#include <QAction>
#include <QApplication>
#include <QFileInfo>
#include <QPainter>
#include <QPixmap>
#include <QStyle>

#include "app/main_form.h"
#include "app/window_helpers.h"

namespace {

constexpr int IconSide = 96;  // drawn size in the strip; the cache's 128 shrinks to it

// A frame with a crossed corner, for files that do not decode.
QIcon BrokenIcon() {
  QPixmap pm(IconSide, IconSide);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(150, 150, 150), 2));
  p.setBrush(QColor(235, 235, 235));
  p.drawRect(QRectF(18, 24, 60, 48));
  p.setPen(QPen(QColor(200, 40, 40), 4));
  p.drawLine(36, 36, 60, 60);
  p.drawLine(60, 36, 36, 60);
  return QIcon(pm);
}

}  // namespace

// ---------------------------------------------------------------------------
// The model

TThumbnailModel::TThumbnailModel(QObject* Parent, std::mutex* EngineLock)
    : QAbstractListModel(Parent),
      FImages(MemoryLimit),
      FBrokenIcon(BrokenIcon()),
      FService(std::make_unique<TThumbnailService>(0, EngineLock)) {
  QPixmap pending(IconSide, IconSide);
  pending.fill(Qt::transparent);
  FPendingIcon = QIcon(pending);
  FGenericIcon = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
  // Handed to the GUI thread; dropped with the model if it is gone by then.
  FService->OnReady = [this](const std::string& File, int32_t, const TThumbnail& Thumb) {
    QMetaObject::invokeMethod(this, [this, file = Q(File), Thumb] { Arrived(file, Thumb); }, Qt::QueuedConnection);
  };
}

TThumbnailModel::~TThumbnailModel() {
  // The workers end before anything they post to goes.
  FService.reset();
}

int TThumbnailModel::rowCount(const QModelIndex& Parent) const { return Parent.isValid() ? 0 : int(FFiles.size()); }

QVariant TThumbnailModel::data(const QModelIndex& Index, int Role) const {
  if (!Index.isValid() || Index.row() >= FFiles.size()) return {};
  const QString& file = FFiles[Index.row()];
  switch (Role) {
    case Qt::DecorationRole: {
      if (const QIcon* icon = FImages.object(file)) return *icon;
      if (auto broken = FBroken.constFind(file); broken != FBroken.constEnd())
        return *broken == TThumbnail::Unsupported ? FGenericIcon : FBrokenIcon;
      // Asked for by the paint of the visible rows: the latest asks go first.
      FService->Request(S(file), ThumbSize, ++FTick);
      return FPendingIcon;
    }
    case Qt::ToolTipRole:
      return QFileInfo(file).fileName();
    case Qt::UserRole:
      return file;
    default:
      return {};
  }
}

void TThumbnailModel::SetFiles(const QStringList& Files) {
  if (Files == FFiles) return;
  FService->CancelQueued();
  beginResetModel();
  FFiles = Files;
  FRows.clear();
  for (int i = 0; i < FFiles.size(); ++i) FRows.insert(FFiles[i], i);
  FBroken.clear();
  endResetModel();
}

void TThumbnailModel::Arrived(const QString& File, const TThumbnail& Thumb) {
  const auto row = FRows.constFind(File);
  if (row == FRows.constEnd()) return;  // the strip has moved to another folder
  if (Thumb.Kind != TThumbnail::Picture || Thumb.Width <= 0 || Thumb.Height <= 0 ||
      Thumb.Pixels.size() != size_t(Thumb.Width) * size_t(Thumb.Height)) {
    FBroken.insert(File, Thumb.Kind == TThumbnail::Unsupported ? Thumb.Kind : TThumbnail::Failed);
  } else {
    const QImage image(reinterpret_cast<const uchar*>(Thumb.Pixels.data()), Thumb.Width, Thumb.Height,
                       Thumb.Width * 4, QImage::Format_ARGB32);
    FImages.insert(File, new QIcon(QPixmap::fromImage(image)), int64_t(Thumb.Width) * Thumb.Height * 4);
  }
  const QModelIndex at = index(*row);
  emit dataChanged(at, at, {Qt::DecorationRole});
}

// ---------------------------------------------------------------------------
// The strip

TThumbnailStrip::TThumbnailStrip(TMainForm& Form, QWidget* Parent)
    : QListView(Parent), F(Form), FModel(new TThumbnailModel(this, &TLoader::EngineMutex())) {
  setObjectName("ThumbnailStrip");
  setModel(FModel);
  setViewMode(QListView::IconMode);
  setFlow(QListView::LeftToRight);
  setWrapping(false);
  setMovement(QListView::Static);
  setResizeMode(QListView::Adjust);
  setUniformItemSizes(true);
  setIconSize(QSize(IconSide, IconSide));
  setGridSize(QSize(IconSide + 8, IconSide + 8));
  setSelectionMode(QAbstractItemView::SingleSelection);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The window keeps the keyboard: arrow keys browse, whatever was clicked.
  setFocusPolicy(Qt::NoFocus);
  setFixedHeight(IconSide + 12 + style()->pixelMetric(QStyle::PM_ScrollBarExtent));
  connect(this, &QListView::clicked, this, [this](const QModelIndex& Index) { Open(Index); });
  connect(this, &QListView::activated, this, [this](const QModelIndex& Index) { Open(Index); });

  FAction = new QAction("Thumbnail strip\tT", this);
  FAction->setObjectName("ActionThumbnailStrip");
  FAction->setCheckable(true);
  connect(FAction, &QAction::triggered, this, [this](bool On) { SetShown(On); });
  addAction(FAction);
  setContextMenuPolicy(Qt::ActionsContextMenu);
  F.addAction(FAction);
  hide();
}

void TThumbnailStrip::SetShown(bool Shown) {
  FShown = Shown;
  FAction->setChecked(Shown);
  setVisible(Shown);
  if (Shown) SetCurrent(FCurrent);
}

void TThumbnailStrip::SetCurrent(const QString& File) {
  FCurrent = File;
  if (!FShown) return;  // listed when shown
  const QFileInfo info(File);
  const QString folder = File.isEmpty() ? QString() : info.isDir() ? info.absoluteFilePath() : info.absolutePath();
  const QString path = info.isDir() ? QString() : info.absoluteFilePath();
  // A file the list does not hold yet (new, renamed) re-reads the folder.
  if (folder != FFolder || (!path.isEmpty() && !FModel->Files().contains(path))) {
    FFolder = folder;
    FModel->SetFiles(folder.isEmpty() ? QStringList() : F.FolderPictures(folder));
  }
  const int row = path.isEmpty() ? -1 : int(FModel->Files().indexOf(path));
  if (row < 0) {
    clearSelection();
    return;
  }
  const QModelIndex at = FModel->index(row);
  selectionModel()->setCurrentIndex(at, QItemSelectionModel::ClearAndSelect);
  scrollTo(at, QAbstractItemView::PositionAtCenter);
}

void TThumbnailStrip::Open(const QModelIndex& Index) {
  const QString file = FModel->data(Index, Qt::UserRole).toString();
  if (file.isEmpty() || file == F.LastFile()) return;
  F.FTreePane.MarkFileInTree(file);
  F.SetFileNameLabel(QFileInfo(file).fileName() + "    " + F.FormatByteSize(GetFileSize(S(file))));
  F.RequestLoad(file);
}
