// The folder tree's model: the file system, folders first, with the window's
// two node pictures where the window asks for them.
#pragma once

#include <QCollator>
#include <QFileSystemModel>
#include <QHash>
#include <QIcon>
#include <QList>
#include <QSortFilterProxyModel>
#include <functional>

class TFolderTreeModel : public QFileSystemModel {
 public:
  explicit TFolderTreeModel(QObject* Parent);

  // Picture index of a node, -1 to keep the model's own picture.
  std::function<int(const QModelIndex&)> ImageIndex;
  // The node pictures: 0 a readable image file, 1 a node with children.
  QList<QIcon> ImageList;

  // True when the node is a folder holding at least one entry (hidden ones
  // count, as the tree shows them). Remembered per folder until the folder
  // is read again.
  bool NodeHasChildren(const QModelIndex& Index) const;

  QVariant data(const QModelIndex& Index, int Role) const override;

 private:
  mutable QHash<QString, bool> FHasChildren;
};

// What the tree shows of the file system: at the top only the way to the
// home folder, to the mounted volumes and to folders the window was sent to
// (no /proc, /sys, /etc ...); below, hidden entries only when asked for.
// Folders come first in natural name order, files in the order FileLess
// gives (the window's chosen sort order), else by name too.
class TFolderTreeFilter : public QSortFilterProxyModel {
 public:
  explicit TFolderTreeFilter(TFolderTreeModel* Source, QObject* Parent);

  void SetShowHidden(bool Show);
  bool ShowHidden() const { return FShowHidden; }
  // Keeps Path and the folders above it in the tree.
  void Keep(const QString& Path);
  // The folders the top of the tree leads to.
  const QStringList& Destinations() const { return FDestinations; }
  // Two files of the source model: A before B.
  std::function<bool(const QModelIndex& A, const QModelIndex& B)> FileLess;

 protected:
  bool filterAcceptsRow(int Row, const QModelIndex& Parent) const override;
  bool lessThan(const QModelIndex& A, const QModelIndex& B) const override;

 private:
  bool LeadsToDestination(const QString& Path) const;
  TFolderTreeModel* FSource;
  QCollator FCollator;
  QStringList FDestinations;
  bool FShowHidden = false;
};

// Mount points of real devices besides the root (USB sticks, other disks).
QStringList MountedVolumes();

// The two node pictures, drawn rather than shipped as files.
QList<QIcon> MakeTreeImageList();
