// The folder tree at the left: where the user browses, which folder and
// file it marks, and the order of the pictures in a folder.
#pragma once

#include <QModelIndex>
#include <QObject>
#include <QString>
#include <QStringList>

class QTreeView;
class TFolderTreeFilter;
class TFolderTreeModel;
class TFolderTreeTops;
class TMainForm;

// Sorts file names the way the tree shows them.
void SortNaturally(QStringList& Names);

class TTreePane : public QObject {
 public:
  explicit TTreePane(TMainForm& Form);

  // Makes the tree view in Parent.
  QTreeView* Build(QWidget* Parent);
  // Detaches the model from the form before the form goes.
  void Detach();

  // Selects Folder's node and brings it into view.
  void ShowFolderInTree(const QString& Folder);
  // Marks the file on view without loading it.
  void MarkFileInTree(const QString& File);
  QString SelectedPath() const;
  // The user selected another node.
  void SelectionChanged();
  // The panel names a folder and counts its pictures.
  void ShowFolder(const QString& Folder);
  // The selected folder itself, or the folder of the selected file (or of
  // the file on view).
  QString ShownFolder(const QString& TreePath) const;
  // Pictures of Folder the window loads, in the tree's order.
  QStringList FolderPictures(const QString& Folder) const;
  // Picture of a tree node: 1 a node with children, 0 a readable image
  // file, -1 the tree's own picture.
  int ImageIndex(const QModelIndex& Node) const;

  TFolderTreeModel* Model() const { return FModel; }
  TFolderTreeFilter* Filter() const { return FFilter; }
  // The view's node of Path (kept in the tree from now on).
  QModelIndex ViewIndex(const QString& Path);
  // Hidden entries (dotfiles) in the tree and among the pictures browsed.
  void SetShowHidden(bool Show);
  bool ShowHidden() const;

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  TMainForm& F;
  QTreeView* FTree = nullptr;
  TFolderTreeModel* FModel = nullptr;
  TFolderTreeTops* FTops = nullptr;
  TFolderTreeFilter* FFilter = nullptr;
  // What a top entry is called: Home, the volume's name, the computer.
  QString TopLabel(const QString& Path) const;
  QModelIndex Shown(const QString& Path) const;
  QObject* FViewport = nullptr;
  // Folder to bring into view once the tree has read its way down to it;
  // dropped as soon as the user works in the tree.
  QString FScrollTarget;
  bool FQuiet = false;  // a selection made by the program, not the user
  int FRemoving = 0;    // the model is dropping rows
  bool FRemarkAfterRemoval = false;
};
