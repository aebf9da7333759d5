// The folder tree's model: the file system, folders first, with the window's
// two node pictures where the window asks for them.
#pragma once

#include <QFileIconProvider>
#include <QCollator>
#include <QFileSystemModel>
#include <QHash>
#include <QIcon>
#include <QList>
#include <QAbstractProxyModel>
#include <QPersistentModelIndex>
#include <QSortFilterProxyModel>
#include <functional>
#include <vector>

// The desktop's icons, with a file's type named from its suffix: the
// default asks the MIME database about every file, which costs a folder of
// a thousand photos a second on the window's thread.
class TQuickTypeIconProvider : public QFileIconProvider {
 public:
  using QFileIconProvider::type;
  QString type(const QFileInfo& Info) const override;
};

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
  TQuickTypeIconProvider FIcons;
};

// The tree's top entries: the home folder, the mounted volumes and the root
// of the file system, each with the folders below it as the file system
// model reads them. A folder belongs to the entry nearest to it: the home
// folder's pictures are under Home, a stick's under its volume.
class TFolderTreeTops : public QAbstractProxyModel {
 public:
  TFolderTreeTops(TFolderTreeModel* Source, const QStringList& TopPaths, QObject* Parent);
  ~TFolderTreeTops() override;

  // The name a top entry shows (its path when not set).
  std::function<QString(int Top, const QString& Path)> TopLabel;
  const QStringList& TopPaths() const { return FTops; }
  bool IsTopPath(const QString& Path) const { return FTops.contains(Path); }
  // The last parts of the top entries' paths ("" for the root).
  const QStringList& TopNames() const { return FTopNames; }
  // The top entry a folder or file belongs to (-1: none).
  int TopFor(const QString& Path) const;
  // The file system path of a node.
  QString FilePath(const QModelIndex& Index) const;

  QModelIndex mapToSource(const QModelIndex& Proxy) const override;
  QModelIndex mapFromSource(const QModelIndex& Source) const override;
  QModelIndex index(int Row, int Column, const QModelIndex& Parent = {}) const override;
  QModelIndex parent(const QModelIndex& Child) const override;
  int rowCount(const QModelIndex& Parent = {}) const override;
  int columnCount(const QModelIndex& Parent = {}) const override;
  bool hasChildren(const QModelIndex& Parent = {}) const override;
  QVariant data(const QModelIndex& Index, int Role) const override;

 private:
  struct TMapping {
    int Top;
    QPersistentModelIndex SourceParent;
    bool ParentIsTop;  // the rows lie directly under the top entry
  };
  // The shared record of the rows under one source folder within one top entry.
  TMapping* MappingFor(int Top, const QModelIndex& SourceParent) const;
  int TopOf(const QModelIndex& Proxy) const;
  QModelIndex ProxyParent(const QModelIndex& SourceParent) const;
  void Connect();

  TFolderTreeModel* FSource;
  QStringList FTops, FTopNames;
  mutable QHash<QPair<int, const void*>, TMapping*> FMappings;
  std::vector<bool> FInserting, FRemoving;
  QList<QPersistentModelIndex> FLayoutProxy, FLayoutSource;
};

// What the tree shows below its top entries: hidden entries only when asked
// for or when the window was sent into one, and a top entry's folder only at
// the top. The top entries keep their order; below them folders come first
// in natural name order, files in the order FileLess gives (the window's
// chosen sort order), else by name too.
class TFolderTreeFilter : public QSortFilterProxyModel {
 public:
  explicit TFolderTreeFilter(TFolderTreeTops* Source, QObject* Parent);

  void SetShowHidden(bool Show);
  bool ShowHidden() const { return FShowHidden; }
  // Keeps Path and the folders above it in the tree, hidden or not.
  void Keep(const QString& Path);
  // Two files of the file system model: A before B.
  std::function<bool(const QModelIndex& A, const QModelIndex& B)> FileLess;

 protected:
  bool filterAcceptsRow(int Row, const QModelIndex& Parent) const override;
  bool lessThan(const QModelIndex& A, const QModelIndex& B) const override;

 private:
  TFolderTreeTops* FTops;
  QCollator FCollator;
  QStringList FKept;
  bool FShowHidden = false;
};

// Mount points of real devices besides the root and the home folder (USB
// sticks, other disks): no pseudo file systems, no snap images, no files
// bound into a container.
QStringList MountedVolumes();

// The two node pictures, drawn rather than shipped as files.
QList<QIcon> MakeTreeImageList();
