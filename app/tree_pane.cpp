#include "app/tree_pane.h"

#include <QDir>
#include <QEvent>
#include <QTreeView>

#include "app/folder_tree.h"
#include "app/language.h"
#include "app/main_form.h"
#include "app/window_helpers.h"

TTreePane::TTreePane(TMainForm& Form) : F(Form) {}

QTreeView* TTreePane::Build(QWidget* Parent) {
  FTree = new QTreeView(Parent);
  FTree->setObjectName("Tree");
  FTree->setHeaderHidden(true);
  FTree->setIndentation(19);
  FTree->setUniformRowHeights(true);
  FTree->setRootIsDecorated(true);
  FTree->setEditTriggers(QAbstractItemView::NoEditTriggers);
  FTree->setSelectionMode(QAbstractItemView::SingleSelection);
  FModel = new TFolderTreeModel(&F);
  FModel->ImageIndex = [this](const QModelIndex& Node) { return ImageIndex(Node); };
  FModel->setRootPath(QDir::rootPath());
  FTree->setModel(FModel);
  for (int c = 1; c < FModel->columnCount(); ++c) FTree->hideColumn(c);
  // The selection keeps its active colours when the tree loses the focus.
  QPalette treePalette = FTree->palette();
  for (QPalette::ColorRole role : {QPalette::Highlight, QPalette::HighlightedText})
    treePalette.setColor(QPalette::Inactive, role, treePalette.color(QPalette::Active, role));
  FTree->setPalette(treePalette);
  FTree->installEventFilter(this);
  FViewport = FTree->viewport();
  FViewport->installEventFilter(this);
  // The model reads folders in the background: the selected one can only be
  // scrolled to once its parents are read.
  // Rows are sorted a moment after a folder is read, so both count.
  auto scrollToTarget = [this] {
    if (FScrollTarget.isEmpty()) return;
    const QModelIndex index = FModel->index(FScrollTarget);
    if (index.isValid()) FTree->scrollTo(index, QAbstractItemView::PositionAtTop);
  };
  connect(FModel, &QFileSystemModel::directoryLoaded, this, scrollToTarget);
  connect(FModel, &QAbstractItemModel::layoutChanged, this, scrollToTarget);
  return FTree;
}

void TTreePane::Detach() {
  FModel->disconnect(&F);
  FModel->disconnect(this);
  FModel->ImageIndex = nullptr;
}

bool TTreePane::eventFilter(QObject* Watched, QEvent* Event) {
  // Pointers only: events still arrive while the tree is being destroyed.
  if ((Watched == FTree || Watched == FViewport) &&
      (Event->type() == QEvent::KeyPress || Event->type() == QEvent::MouseButtonPress ||
       Event->type() == QEvent::Wheel))
    FScrollTarget.clear();
  return QObject::eventFilter(Watched, Event);
}

// Setting the tree's path: the folder's node becomes the selected one.
void TTreePane::ShowFolderInTree(const QString& Folder) {
  const QModelIndex index = FModel->index(QDir::cleanPath(Folder));
  if (!index.isValid()) return;
  for (QModelIndex i = index.parent(); i.isValid(); i = i.parent()) FTree->expand(i);
  FTree->setCurrentIndex(index);
  FTree->expand(index);
  FTree->scrollTo(index, QAbstractItemView::PositionAtTop);
  FScrollTarget = FModel->filePath(index);
}

void TTreePane::MarkFileInTree(const QString& File) {
  const QModelIndex index = FModel->index(QFileInfo(File).absoluteFilePath());
  if (!index.isValid()) return;
  for (QModelIndex i = index.parent(); i.isValid(); i = i.parent()) FTree->expand(i);
  FQuiet = true;
  FTree->setCurrentIndex(index);
  FQuiet = false;
  FTree->scrollTo(index);
  FScrollTarget = FModel->filePath(index);
}

QString TTreePane::SelectedPath() const {
  const QModelIndexList selected = FTree->selectionModel()->selectedRows();
  return selected.isEmpty() ? QString() : FModel->filePath(selected.first());
}

void TTreePane::SelectionChanged() {
  const QString selected = SelectedPath();
  if (FQuiet || selected.isEmpty()) return;  // unselected: the view stays as it is
  const QString before = F.LastFile();
  // The file on view (or on its way) selected again, as the tree does when
  // a folder's listing arrives late: nothing to load, no direction to learn.
  if (!before.isEmpty() && QFileInfo(selected) == QFileInfo(before)) return;
  // Which way the user goes, for the read-ahead.
  if (!before.isEmpty() && QFileInfo(before).absolutePath() == QFileInfo(selected).absolutePath())
    F.FBrowseDirection =
        QString::compare(QFileInfo(selected).fileName(), QFileInfo(before).fileName(), Qt::CaseInsensitive) < 0 ? -1
                                                                                                                : 1;
  if (FolderExists(selected)) {
    ShowFolder(selected);
    return;
  }
  F.SetFileNameLabel(QFileInfo(selected).fileName() + "    " + F.FormatByteSize(GetFileSize(S(selected))));
  if (FileExists(selected) && IsLoadable(selected)) {
    F.RequestLoad(selected);
  } else {
    F.CancelLoads();
    F.SetLastFile(selected);
    F.ResetView();
    TLoadOutcome outcome;
    outcome.FileName = S(selected);
    outcome.Result.NotDetected = true;
    F.FStatus.ShowLoadFailure(outcome);
  }
}

void TTreePane::ShowFolder(const QString& Folder) {
  F.CancelLoads();
  F.SetLastFile(Folder);
  F.ResetView();
  F.FExDir = Folder;
  FTree->expand(FModel->index(Folder));
  F.SetFileNameLabel(QFileInfo(Folder).fileName().isEmpty() ? Folder : QFileInfo(Folder).fileName());
  for (QLabel* l : {F.LabDim, F.LabFileFormat, F.LabDataFormat}) l->clear();
  const qsizetype count = FolderPictures(Folder).size();
  F.FStatus.SetMessage(count == 1 ? QString("1 picture in this folder")
                                  : QString("%1 pictures in this folder").arg(count));
}

QString TTreePane::ShownFolder(const QString& TreePath) const {
  for (const QString& path : {TreePath, F.LastFile()}) {
    if (FolderExists(path)) return path;
    if (FileExists(path)) return QFileInfo(path).absolutePath();
  }
  return F.FExDir;
}

QStringList TTreePane::FolderPictures(const QString& Folder) const {
  QStringList result;
  const QFileInfoList files =
      QDir(Folder).entryInfoList(QDir::Files | QDir::Hidden, QDir::Name | QDir::IgnoreCase | QDir::LocaleAware);
  for (const QFileInfo& info : files)
    if (IsLoadable(info.fileName())) result << info.absoluteFilePath();
  return result;
}

int TTreePane::ImageIndex(const QModelIndex& Node) const {
  if (FModel->NodeHasChildren(Node)) return 1;
  if (IsLoadable(FModel->fileName(Node))) return 0;
  return -1;
}
