/*
 * Feeds a folder tree through three stacked models: one reads the disk, the next hangs what it
 * read under a fixed list of top folders, and the last hides and sorts rows. An index becomes a
 * file by going down the stack with mapToSource. Below a top entry the middle model keeps the row
 * numbers of the file system model and stores in its indexes a pointer to a shared record of the
 * parent folder; a null pointer marks a top entry. Changes on disk come up as signals, whose begin
 * and end must stay paired.
 */
#include "app/folder_tree.h"

#include <QDir>
#include <QDirIterator>
#include <QPainter>
#include <QPixmap>
#include <QStorageInfo>

// Only the text after the last dot counts: "photo.jpg" gives "JPG File", "a.tar.gz" gives "GZ
// File", and a name without a suffix plain "File".
QString TQuickTypeIconProvider::type(const QFileInfo& Info) const {
  if (Info.isDir()) return QFileIconProvider::type(Info);
  const QString suffix = Info.suffix();
  return suffix.isEmpty() ? QStringLiteral("File") : suffix.toUpper() + QStringLiteral(" File");
}

TFolderTreeModel::TFolderTreeModel(QObject* Parent) : QFileSystemModel(Parent) {
  setIconProvider(&FIcons);
  setReadOnly(true);
  // Hidden and system entries are read here as well and left for TFolderTreeFilter to drop, so
  // showing them later needs no new read of the disk.
  setFilter(QDir::AllEntries | QDir::AllDirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  setResolveSymlinks(true);
  // A folder read again may have gained or lost its last entry.
  connect(this, &QFileSystemModel::directoryLoaded, this, [this](const QString& Path) { FHasChildren.remove(Path); });
  ImageList = MakeTreeImageList();
}

// Answers from FHasChildren when the path is known, else looks at the disk and stores the result.
// Files and invalid indexes give false and are not stored.
bool TFolderTreeModel::NodeHasChildren(const QModelIndex& Index) const {
  if (!Index.isValid() || !isDir(Index)) return false;
  const QString path = filePath(Index);
  auto it = FHasChildren.constFind(path);
  if (it != FHasChildren.constEnd()) return *it;
  // Only a first entry is asked for, so a folder of thousands needs no full listing.
  QDirIterator entries(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  const bool any = entries.hasNext();
  FHasChildren.insert(path, any);
  return any;
}

// The window's picture replaces the icon in the first column only. An unset ImageIndex, a -1 or an
// index past the end of ImageList falls through to the file system model.
QVariant TFolderTreeModel::data(const QModelIndex& Index, int Role) const {
  if (Role == Qt::DecorationRole && Index.column() == 0 && ImageIndex) {
    const int image = ImageIndex(Index);
    if (image >= 0 && image < ImageList.size()) return ImageList[image];
  }
  return QFileSystemModel::data(Index, Role);
}

// ---------------------------------------------------------------------------
// Top entries

TFolderTreeTops::TFolderTreeTops(TFolderTreeModel* Source, const QStringList& TopPaths, QObject* Parent)
    : QAbstractProxyModel(Parent), FSource(Source) {
  // cleanPath takes off a trailing slash ("/media/usb/" becomes "/media/usb"), so entries can be
  // compared as plain strings with the model's paths. Empty and repeated paths are dropped, so a
  // position in FTops can differ from the one in TopPaths.
  for (const QString& path : TopPaths) {
    const QString clean = QDir::cleanPath(path);
    if (!clean.isEmpty() && !FTops.contains(clean)) FTops << clean;
  }
  for (const QString& top : FTops) FTopNames << QFileInfo(top).fileName();
  QAbstractProxyModel::setSourceModel(Source);
  Connect();
}

TFolderTreeTops::~TFolderTreeTops() {
  qDeleteAll(FMappings);
}

// The longest matching entry wins. With "/home/u" and "/" as entries, "/home/u/a.jpg" matches both
// and goes to "/home/u", 7 characters against 1. The added slash keeps "/home/u2" out of
// "/home/u"; the root already ends in one.
int TFolderTreeTops::TopFor(const QString& Path) const {
  int best = -1;
  qsizetype length = -1;
  for (int i = 0; i < FTops.size(); ++i) {
    const QString& top = FTops[i];
    const bool inside = Path == top || Path.startsWith(top.endsWith('/') ? top : top + "/");
    if (inside && top.size() > length) {
      best = i;
      length = top.size();
    }
  }
  return best;
}

QString TFolderTreeTops::FilePath(const QModelIndex& Index) const {
  return FSource->filePath(mapToSource(Index.siblingAtColumn(0)));
}

// Qt compares indexes by their internal pointer too, so rows of one folder under one entry must
// share one record, or equal nodes would look different. The top is part of the key because the
// same folder can be reached under two entries.
TFolderTreeTops::TMapping* TFolderTreeTops::MappingFor(int Top, const QModelIndex& SourceParent) const {
  const QModelIndex parent = SourceParent.siblingAtColumn(0);
  const QPair<int, const void*> key(Top, parent.internalPointer());
  TMapping*& m = FMappings[key];
  // New, or a node freed and another made at its address.
  if (!m || m->SourceParent != parent) {
    // An outdated record is refilled in place, not replaced, because indexes given out earlier may
    // still hold its address.
    if (!m) m = new TMapping{Top, parent, false};
    m->SourceParent = parent;
    m->ParentIsTop = FSource->filePath(parent) == FTops[Top];
  }
  return m;
}

int TFolderTreeTops::TopOf(const QModelIndex& Proxy) const {
  if (!Proxy.isValid()) return -1;
  if (!Proxy.internalPointer()) return Proxy.row();
  return static_cast<const TMapping*>(Proxy.internalPointer())->Top;
}

// Top entries are looked up by path, other nodes by row under the recorded source folder. The
// result is invalid when that folder has gone from the file system model.
QModelIndex TFolderTreeTops::mapToSource(const QModelIndex& Proxy) const {
  if (!Proxy.isValid() || Proxy.model() != this) return {};
  if (!Proxy.internalPointer()) {
    if (Proxy.row() < 0 || Proxy.row() >= FTops.size()) return {};
    return FSource->index(FTops[Proxy.row()]).siblingAtColumn(Proxy.column());
  }
  const TMapping* m = static_cast<const TMapping*>(Proxy.internalPointer());
  if (!m->SourceParent.isValid()) return {};
  return FSource->index(Proxy.row(), Proxy.column(), m->SourceParent);
}

// A folder that is itself a top entry maps to its top row, not to its place under its real parent.
// index() can still produce that second place, and TFolderTreeFilter hides it.
QModelIndex TFolderTreeTops::mapFromSource(const QModelIndex& Source) const {
  if (!Source.isValid()) return {};
  const QString path = FSource->filePath(Source.siblingAtColumn(0));
  const int top = TopFor(path);
  if (top < 0) return {};
  if (path == FTops[top]) return createIndex(top, Source.column(), nullptr);
  return createIndex(Source.row(), Source.column(), MappingFor(top, Source.parent()));
}

QModelIndex TFolderTreeTops::index(int Row, int Column, const QModelIndex& Parent) const {
  if (Row < 0 || Column < 0 || Column >= columnCount(Parent)) return {};
  if (!Parent.isValid()) return Row < FTops.size() ? createIndex(Row, Column, nullptr) : QModelIndex();
  const QModelIndex sourceParent = mapToSource(Parent.siblingAtColumn(0));
  if (!sourceParent.isValid() || Row >= FSource->rowCount(sourceParent)) return {};
  // Children inherit the entry of their parent, so walking down from a top entry stays within it.
  return createIndex(Row, Column, MappingFor(TopOf(Parent), sourceParent));
}

// The parent's row is read from the persistent source index at the time of the call, so it stays
// right after a sort has moved the folder.
QModelIndex TFolderTreeTops::parent(const QModelIndex& Child) const {
  if (!Child.isValid() || !Child.internalPointer()) return {};
  const TMapping* m = static_cast<const TMapping*>(Child.internalPointer());
  const QModelIndex sp = m->SourceParent;
  if (!sp.isValid()) return {};
  if (m->ParentIsTop) return createIndex(m->Top, 0, nullptr);
  if (!sp.parent().isValid()) return {};
  return createIndex(sp.row(), 0, MappingFor(m->Top, sp.parent()));
}

int TFolderTreeTops::rowCount(const QModelIndex& Parent) const {
  if (!Parent.isValid()) return int(FTops.size());
  // By Qt's convention only the first column has children.
  if (Parent.column() > 0) return 0;
  const QModelIndex source = mapToSource(Parent);
  return source.isValid() ? FSource->rowCount(source) : 0;
}

int TFolderTreeTops::columnCount(const QModelIndex&) const {
  return FSource->columnCount(QModelIndex());
}

// Asks the source instead of counting rows: a folder not read yet has no rows but must still be
// expandable.
bool TFolderTreeTops::hasChildren(const QModelIndex& Parent) const {
  if (!Parent.isValid()) return !FTops.isEmpty();
  const QModelIndex source = mapToSource(Parent);
  return source.isValid() && FSource->hasChildren(source);
}

QVariant TFolderTreeTops::data(const QModelIndex& Index, int Role) const {
  if (Index.isValid() && !Index.internalPointer() && Index.column() == 0 && Index.row() < FTops.size()) {
    const QString& path = FTops[Index.row()];
    if (Role == Qt::DisplayRole) return TopLabel ? TopLabel(Index.row(), path) : path;
    if (Role == Qt::ToolTipRole) return QDir::toNativeSeparators(path);
  }
  return QAbstractProxyModel::data(Index, Role);
}

// The parent of source rows in this model: invalid for the file system's
// invisible root, whose only row is "/".
QModelIndex TFolderTreeTops::ProxyParent(const QModelIndex& SourceParent) const {
  return SourceParent.isValid() ? mapFromSource(SourceParent.siblingAtColumn(0)) : QModelIndex();
}

// Relays the source's changes. Row numbers pass through unchanged, since below the top entries
// they are the same in both models.
void TFolderTreeTops::Connect() {
  connect(FSource, &QAbstractItemModel::rowsAboutToBeInserted, this,
          [this](const QModelIndex& Parent, int First, int Last) {
            const QModelIndex p = ProxyParent(Parent);
            // Whether a begin was sent is noted here, so the matching end is sent in just those
            // cases. A stack keeps the pairs right if changes nest.
            FInserting.push_back(p.isValid());
            if (p.isValid()) beginInsertRows(p, First, Last);
          });
  connect(FSource, &QAbstractItemModel::rowsInserted, this, [this] {
    if (FInserting.empty()) return;
    const bool begun = FInserting.back();
    FInserting.pop_back();
    if (begun) endInsertRows();
  });
  connect(FSource, &QAbstractItemModel::rowsAboutToBeRemoved, this,
          [this](const QModelIndex& Parent, int First, int Last) {
            const QModelIndex p = ProxyParent(Parent);
            FRemoving.push_back(p.isValid());
            if (p.isValid()) beginRemoveRows(p, First, Last);
          });
  connect(FSource, &QAbstractItemModel::rowsRemoved, this, [this] {
    if (FRemoving.empty()) return;
    const bool begun = FRemoving.back();
    FRemoving.pop_back();
    if (begun) endRemoveRows();
  });
  connect(FSource, &QAbstractItemModel::dataChanged, this,
          [this](const QModelIndex& TopLeft, const QModelIndex& BottomRight, const QList<int>& Roles) {
            const QModelIndex a = mapFromSource(TopLeft), b = mapFromSource(BottomRight);
            // Qt wants both corners of a changed range under one parent, so a range whose ends map
            // to different parents is not passed on.
            if (a.isValid() && b.isValid() && a.parent() == b.parent()) emit dataChanged(a, b, Roles);
          });
  // Sorting moves rows within their folders: the views' indexes follow.
  connect(FSource, &QAbstractItemModel::layoutAboutToBeChanged, this, [this] {
    // Sent before the list is taken, so that persistent indexes which listeners create in answer
    // to it are included.
    emit layoutAboutToBeChanged();
    FLayoutProxy.clear();
    FLayoutSource.clear();
    for (const QModelIndex& p : persistentIndexList()) {
      FLayoutProxy << p;
      // The persistent source index follows the sort; layoutChanged maps it back to find the new
      // row.
      FLayoutSource << QPersistentModelIndex(mapToSource(p));
    }
  });
  connect(FSource, &QAbstractItemModel::layoutChanged, this, [this] {
    for (qsizetype i = 0; i < FLayoutProxy.size(); ++i)
      changePersistentIndex(FLayoutProxy[i], mapFromSource(FLayoutSource[i]));
    FLayoutProxy.clear();
    FLayoutSource.clear();
    emit layoutChanged();
  });
  connect(FSource, &QAbstractItemModel::modelAboutToBeReset, this, [this] { beginResetModel(); });
  connect(FSource, &QAbstractItemModel::modelReset, this, [this] {
    // Records are freed only here and in the destructor, as indexes carry bare pointers to them.
    // After a reset the old indexes are void anyway.
    qDeleteAll(FMappings);
    FMappings.clear();
    endResetModel();
  });
}

// ---------------------------------------------------------------------------
// What shows below the top entries

TFolderTreeFilter::TFolderTreeFilter(TFolderTreeTops* Source, QObject* Parent)
    : QSortFilterProxyModel(Parent), FTops(Source) {
  setSourceModel(Source);
  setRecursiveFilteringEnabled(false);
  // Rows already placed are not reordered by themselves when the source changes; their order comes
  // from a sort.
  setDynamicSortFilter(false);
  // Digits compare as numbers: "img2" comes before "img10".
  FCollator.setNumericMode(true);
  FCollator.setCaseSensitivity(Qt::CaseInsensitive);
}

// A and B belong to FTops and are mapped down to the file system model first, which is also the
// kind of index FileLess receives.
bool TFolderTreeFilter::lessThan(const QModelIndex& A, const QModelIndex& B) const {
  if (!A.parent().isValid()) return A.row() < B.row();  // Home, the volumes, the root: as given
  const auto* model = static_cast<const TFolderTreeModel*>(FTops->sourceModel());
  const QModelIndex a = FTops->mapToSource(A), b = FTops->mapToSource(B);
  const bool aDir = model->isDir(a), bDir = model->isDir(b);
  if (aDir != bDir) return aDir;
  if (!aDir && FileLess) return FileLess(a, b);
  return FCollator.compare(model->fileName(a), model->fileName(b)) < 0;
}

void TFolderTreeFilter::SetShowHidden(bool Show) {
  if (Show == FShowHidden) return;
  FShowHidden = Show;
  invalidateFilter();
}

// Only paths with a hidden part are stored: "/home/u/.cache/x" is, "/home/u/pics" is not, as the
// filter shows that one anyway.
void TFolderTreeFilter::Keep(const QString& Path) {
  const QString clean = QDir::cleanPath(QFileInfo(Path).absoluteFilePath());
  if (clean.isEmpty() || FKept.contains(clean) || !clean.contains("/.")) return;
  FKept << clean;
  invalidateFilter();
}

// Tests run from cheap to costly, since this is called for row after row. A name equal to a top
// entry's is not enough to hide a folder: the full path must match too.
bool TFolderTreeFilter::filterAcceptsRow(int Row, const QModelIndex& Parent) const {
  if (!Parent.isValid()) return true;
  const QModelIndex source = FTops->mapToSource(FTops->index(Row, 0, Parent));
  const TFolderTreeModel* model = static_cast<const TFolderTreeModel*>(FTops->sourceModel());
  // The name first: whole paths only for the few rows that need them.
  const QString name = model->fileName(source);
  // A top entry's folder shows at the top only (Home, not /root or /home/NAME).
  if (FTops->TopNames().contains(name) && FTops->IsTopPath(model->filePath(source))) return false;
  if (FShowHidden || !name.startsWith('.')) return true;
  // A hidden folder the window was sent into stays, whatever the setting.
  const QString path = model->filePath(source);
  // Accepts the kept path and the folders leading to it. With "/home/u/.cache/x" kept, ".cache"
  // shows, while other hidden folders beside it stay out.
  for (const QString& k : FKept)
    if (k == path || k.startsWith(path + "/")) return true;
  return false;
}

QStringList MountedVolumes() {
  QStringList result;
  for (const QStorageInfo& volume : QStorageInfo::mountedVolumes()) {
    const QString root = volume.rootPath();
    if (!volume.isValid() || !volume.isReady() || root == "/" || root.startsWith("/boot")) continue;
    const QByteArray device = volume.device(), type = volume.fileSystemType();
    // Pseudo file systems name no device under /dev/, and snap images are mounted through loop
    // devices.
    if (!device.startsWith("/dev/") || device.startsWith("/dev/loop") || type == "squashfs") continue;
    if (!QFileInfo(root).isDir()) continue;
    // A disk that holds the home folder is left out, as with "/home" for "/home/u"; one mounted
    // inside the home folder stays.
    if (root == QDir::homePath() || QDir::homePath().startsWith(root + "/")) continue;
    if (!result.contains(root)) result << root;
  }
  return result;
}

// The order of the result is fixed by the indexes of ImageList. QPixmap needs a running
// QGuiApplication, so the model can be built only after it.
QList<QIcon> MakeTreeImageList() {
  QPixmap picture(16, 16);
  picture.fill(Qt::transparent);
  {
    QPainter p(&picture);
    p.setPen(QColor(0x40, 0x40, 0x40));
    p.setBrush(QColor(0x9C, 0xD0, 0xF5));
    // With a one pixel pen drawRect covers one pixel more than its size: columns 1 to 14 and rows
    // 2 to 13.
    p.drawRect(1, 2, 13, 11);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x3C, 0x9A, 0x3C));
    p.drawPolygon(QPolygon({QPoint(2, 13), QPoint(6, 7), QPoint(9, 10), QPoint(11, 8), QPoint(14, 13)}));
    p.setBrush(QColor(0xF5, 0xC8, 0x2E));
    p.drawEllipse(9, 4, 3, 3);
  }
  QPixmap folder(16, 16);
  folder.fill(Qt::transparent);
  {
    QPainter p(&folder);
    p.setPen(QColor(0x8A, 0x6A, 0x10));
    p.setBrush(QColor(0xF0, 0xC8, 0x50));
    p.drawPolygon(QPolygon({QPoint(1, 3), QPoint(6, 3), QPoint(7, 5), QPoint(14, 5), QPoint(14, 13), QPoint(1, 13)}));
    p.setBrush(QColor(0xF8, 0xDC, 0x78));
    // The lighter front starts at row 7 and ends at 7 + 6 = 13, level with the bottom of the shape
    // behind it.
    p.drawRect(1, 7, 13, 6);
  }
  return {QIcon(picture), QIcon(folder)};
}
