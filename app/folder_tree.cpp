#include "app/folder_tree.h"

#include <QDir>
#include <QDirIterator>
#include <QPainter>
#include <QPixmap>
#include <QStorageInfo>

TFolderTreeModel::TFolderTreeModel(QObject* Parent) : QFileSystemModel(Parent) {
  setReadOnly(true);
  setFilter(QDir::AllEntries | QDir::AllDirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  setResolveSymlinks(true);
  // A folder read again may have gained or lost its last entry.
  connect(this, &QFileSystemModel::directoryLoaded, this, [this](const QString& Path) { FHasChildren.remove(Path); });
  ImageList = MakeTreeImageList();
}

bool TFolderTreeModel::NodeHasChildren(const QModelIndex& Index) const {
  if (!Index.isValid() || !isDir(Index)) return false;
  const QString path = filePath(Index);
  auto it = FHasChildren.constFind(path);
  if (it != FHasChildren.constEnd()) return *it;
  QDirIterator entries(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  const bool any = entries.hasNext();
  FHasChildren.insert(path, any);
  return any;
}

QVariant TFolderTreeModel::data(const QModelIndex& Index, int Role) const {
  if (Role == Qt::DecorationRole && Index.column() == 0 && ImageIndex) {
    const int image = ImageIndex(Index);
    if (image >= 0 && image < ImageList.size()) return ImageList[image];
  }
  return QFileSystemModel::data(Index, Role);
}

TFolderTreeFilter::TFolderTreeFilter(TFolderTreeModel* Source, QObject* Parent)
    : QSortFilterProxyModel(Parent), FSource(Source) {
  setSourceModel(Source);
  setRecursiveFilteringEnabled(false);
  setDynamicSortFilter(false);
  FDestinations << QDir::homePath() << MountedVolumes();
  FCollator.setNumericMode(true);
  FCollator.setCaseSensitivity(Qt::CaseInsensitive);
}

bool TFolderTreeFilter::lessThan(const QModelIndex& A, const QModelIndex& B) const {
  const bool aDir = FSource->isDir(A), bDir = FSource->isDir(B);
  if (aDir != bDir) return aDir;
  if (!aDir && FileLess) return FileLess(A, B);
  return FCollator.compare(FSource->fileName(A), FSource->fileName(B)) < 0;
}

void TFolderTreeFilter::SetShowHidden(bool Show) {
  if (Show == FShowHidden) return;
  FShowHidden = Show;
  invalidateFilter();
}

void TFolderTreeFilter::Keep(const QString& Path) {
  const QString clean = QDir::cleanPath(QFileInfo(Path).absoluteFilePath());
  if (clean.isEmpty() || FDestinations.contains(clean) || LeadsToDestination(clean)) return;
  FDestinations << clean;
  invalidateFilter();
}

// Path is a destination or lies inside one.
bool TFolderTreeFilter::LeadsToDestination(const QString& Path) const {
  for (const QString& d : FDestinations)
    if (Path == d || Path.startsWith(d + "/")) return true;
  return false;
}

bool TFolderTreeFilter::filterAcceptsRow(int Row, const QModelIndex& Parent) const {
  const QModelIndex index = FSource->index(Row, 0, Parent);
  const QString path = FSource->filePath(index);
  // Outside every destination (the rest of the system folders) nothing shows.
  const QString asFolder = path.endsWith('/') ? path : path + "/";
  bool inside = false, onTheWay = false;
  for (const QString& d : FDestinations) {
    if (path == d || path.startsWith(d + "/")) inside = true;
    if (d.startsWith(asFolder)) onTheWay = true;
  }
  if (!inside && !onTheWay) return false;
  // A hidden folder the window was sent into stays, whatever the setting.
  if (!FShowHidden && FSource->fileName(index).startsWith('.') && !onTheWay && !FDestinations.contains(path))
    return false;
  return true;
}

QStringList MountedVolumes() {
  QStringList result;
  for (const QStorageInfo& volume : QStorageInfo::mountedVolumes()) {
    const QString root = volume.rootPath();
    if (!volume.isValid() || !volume.isReady() || root == "/" || root.startsWith("/boot")) continue;
    if (!volume.device().startsWith("/dev/")) continue;
    if (root == QDir::homePath() || QDir::homePath().startsWith(root + "/")) continue;
    result << root;
  }
  return result;
}

QList<QIcon> MakeTreeImageList() {
  QPixmap picture(16, 16);
  picture.fill(Qt::transparent);
  {
    QPainter p(&picture);
    p.setPen(QColor(0x40, 0x40, 0x40));
    p.setBrush(QColor(0x9C, 0xD0, 0xF5));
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
    p.drawRect(1, 7, 13, 6);
  }
  return {QIcon(picture), QIcon(folder)};
}
