/*
 * A read-only file system model that includes hidden and system entries and can replace the icons
 * of its first column. Whether a folder has entries is looked up on disk once and then kept by
 * path, until the model reports that folder as loaded again. Icons come from a small list drawn in
 * code, picked by the ImageIndex callback.
 */
#include "app/folder_tree.h"

#include <QDirIterator>
#include <QPainter>
#include <QPixmap>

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
  // Files count as children too, and hasNext settles the answer without walking the whole folder.
  QDirIterator entries(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  const bool any = entries.hasNext();
  FHasChildren.insert(path, any);
  return any;
}

QVariant TFolderTreeModel::data(const QModelIndex& Index, int Role) const {
  if (Role == Qt::DecorationRole && Index.column() == 0 && ImageIndex) {
    const int image = ImageIndex(Index);
    // With no callback set, or an index such as -1 or 2 for the two default images, the base
    // model's icon is used.
    if (image >= 0 && image < ImageList.size()) return ImageList[image];
  }
  return QFileSystemModel::data(Index, Role);
}

QList<QIcon> MakeTreeImageList() {
  QPixmap picture(16, 16);
  picture.fill(Qt::transparent);
  {
    // The block ends the painter before the pixmap is copied into an icon.
    QPainter p(&picture);
    p.setPen(QColor(0x40, 0x40, 0x40));
    p.setBrush(QColor(0x9C, 0xD0, 0xF5));
    // The outline adds one pixel each way, so this covers x 1 to 14 and y 2 to 13.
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
  // The order is what ImageIndex refers to: 0 is the picture, 1 the folder.
  return {QIcon(picture), QIcon(folder)};
}
