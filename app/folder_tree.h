// The folder tree's model: the file system, folders first, with the window's
// two node pictures where the window asks for them.
#pragma once

#include <QFileSystemModel>
#include <QHash>
#include <QIcon>
#include <QList>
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

// The two node pictures, drawn rather than shipped as files.
QList<QIcon> MakeTreeImageList();
