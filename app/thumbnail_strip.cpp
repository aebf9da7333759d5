#include "app/thumbnail_strip.h"

#include "app/language.h"

#include <QAction>
#include <QApplication>
#include <QFileInfo>
#include <QPainter>
#include <QPixmap>
#include <QKeyEvent>
#include <QStyle>
#include <QWheelEvent>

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

// Shows File as browsing does: marked in the tree, named, decoded.
void OpenPicture(TMainForm& F, const QString& File) {
  if (File.isEmpty() || File == F.LastFile()) return;
  F.FTreePane.MarkFileInTree(File);
  F.SetFileNameLabel(QFileInfo(File).fileName() + "    " + F.FormatByteSize(GetFileSize(S(File))));
  F.RequestLoad(File);
}

QString FolderOf(const QString& File) {
  if (File.isEmpty()) return {};
  const QFileInfo info(File);
  return info.isDir() ? info.absoluteFilePath() : info.absolutePath();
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
  FService->OnReady = [this](const std::string& File, int32_t Size, const TThumbnail& Thumb) {
    QMetaObject::invokeMethod(
        this, [this, file = Q(File), Size, Thumb] { Arrived(file, Size, Thumb); }, Qt::QueuedConnection);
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
      FService->Request(S(file), FThumbSize, ++FTick);
      return FPendingIcon;
    }
    case Qt::ToolTipRole:
      return QFileInfo(file).fileName();
    case Qt::DisplayRole:
      return FShowNames ? QFileInfo(file).fileName() : QVariant();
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

void TThumbnailModel::SetThumbSize(int32_t Size) {
  Size = Size > 128 ? 256 : 128;
  if (Size == FThumbSize) return;
  FService->CancelQueued();
  beginResetModel();
  FThumbSize = Size;
  FImages.clear();
  endResetModel();
}

void TThumbnailModel::Arrived(const QString& File, int32_t Size, const TThumbnail& Thumb) {
  if (Size != FThumbSize) return;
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

  FAction = new QAction(this);
  FAction->setObjectName("ActionThumbnailStrip");
  FAction->setCheckable(true);
  connect(FAction, &QAction::triggered, this, [this](bool On) { SetShown(On); });
  addAction(FAction);
  setContextMenuPolicy(Qt::ActionsContextMenu);
  hide();
}

void TThumbnailStrip::ApplyLanguage() {
  FAction->setText(F.LangText(ltActThumbnailStrip) + "\tT");
}

void TThumbnailStrip::SetShown(bool Shown) {
  if (Shown != FShown) F.FSettings.Changed();
  FShown = Shown;
  FAction->setChecked(Shown);
  if (QAction* a = F.FActions.Find("ActThumbnailStrip")) a->setChecked(Shown);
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

void TThumbnailStrip::Open(const QModelIndex& Index) { OpenPicture(F, FModel->data(Index, Qt::UserRole).toString()); }

// ---------------------------------------------------------------------------
// The grid

TThumbnailGrid::TThumbnailGrid(TMainForm& Form, QWidget* Parent)
    : QListView(Parent), F(Form), FModel(new TThumbnailModel(this, &TLoader::EngineMutex())) {
  setObjectName("ThumbnailGrid");
  setModel(FModel);
  setViewMode(QListView::IconMode);
  setMovement(QListView::Static);
  setResizeMode(QListView::Adjust);
  setUniformItemSizes(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setWordWrap(true);
  FModel->FShowNames = true;
  SetThumbSize(128);
  connect(this, &QListView::doubleClicked, this, [this](const QModelIndex& Index) { Open(Index); });
  hide();
}

void TThumbnailGrid::SetThumbSize(int32_t Size) {
  FModel->SetThumbSize(Size);
  const int side = FModel->ThumbSize();
  setIconSize(QSize(side, side));
  setGridSize(QSize(side + 24, side + 8 + fontMetrics().height() * 2));
}

void TThumbnailGrid::Enter() {
  const QString current = F.LastFile();
  const QString folder = FolderOf(current);
  FModel->SetFiles(folder.isEmpty() ? QStringList() : F.FolderPictures(folder));
  FStripWasShown = F.Strip && F.Strip->Shown();
  if (F.Strip) F.Strip->setVisible(false);
  F.PaintBox->hide();
  show();
  setFocus();
  const int row = int(FModel->Files().indexOf(QFileInfo(current).absoluteFilePath()));
  if (row >= 0) {
    const QModelIndex at = FModel->index(row);
    selectionModel()->setCurrentIndex(at, QItemSelectionModel::ClearAndSelect);
    scrollTo(at, QAbstractItemView::PositionAtCenter);
  }
}

void TThumbnailGrid::Leave() {
  if (!isVisible()) return;
  FModel->Service().CancelQueued();
  hide();
  F.PaintBox->show();
  if (F.Strip) F.Strip->setVisible(FStripWasShown);
  F.PaintBox->setFocus();
}

void TThumbnailGrid::Open(const QModelIndex& Index) {
  const QString file = FModel->data(Index, Qt::UserRole).toString();
  if (file.isEmpty()) return;
  Leave();
  OpenPicture(F, file);
}

bool TThumbnailGrid::event(QEvent* Event) {
  // While the grid has the keyboard, moving, Enter and Esc are its own, not
  // the window's browsing and full-screen keys.
  if (Event->type() == QEvent::ShortcutOverride) {
    auto* key = static_cast<QKeyEvent*>(Event);
    const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
    switch (key->key()) {
      case Qt::Key_Left:
      case Qt::Key_Right:
      case Qt::Key_Up:
      case Qt::Key_Down:
      case Qt::Key_Home:
      case Qt::Key_End:
      case Qt::Key_PageUp:
      case Qt::Key_PageDown:
      case Qt::Key_Return:
      case Qt::Key_Enter:
      case Qt::Key_Escape:
        if (mods == Qt::NoModifier) {
          Event->accept();
          return true;
        }
        break;
      default:
        break;
    }
  }
  return QListView::event(Event);
}

void TThumbnailGrid::keyPressEvent(QKeyEvent* Event) {
  const Qt::KeyboardModifiers mods = Event->modifiers() & ~Qt::KeypadModifier;
  if (mods == Qt::NoModifier && (Event->key() == Qt::Key_Return || Event->key() == Qt::Key_Enter)) {
    Open(currentIndex());
    return;
  }
  if ((mods == Qt::NoModifier && Event->key() == Qt::Key_Escape) ||
      (mods == Qt::ControlModifier && Event->key() == Qt::Key_G)) {
    Leave();
    return;
  }
  QListView::keyPressEvent(Event);
}

void TThumbnailGrid::wheelEvent(QWheelEvent* Event) {
  if (Event->modifiers() & Qt::ControlModifier) {
    if (Event->angleDelta().y() != 0) SetThumbSize(Event->angleDelta().y() > 0 ? 256 : 128);
    Event->accept();
    return;
  }
  QListView::wheelEvent(Event);
}
