#include "app/tree_pane.h"

#include <QCollator>
#include <QDir>
#include <QEvent>
#include <QHeaderView>
#include <QStorageInfo>
#include <QTreeView>
#include <algorithm>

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
  // Home first, then the volumes, then the whole file system.
  FTops = new TFolderTreeTops(FModel, QStringList{QDir::homePath()} << MountedVolumes() << QDir::rootPath(), &F);
  FTops->TopLabel = [this](int, const QString& Path) { return TopLabel(Path); };
  FFilter = new TFolderTreeFilter(FTops, &F);
  // Connected before the view's selection model, which moves the current
  // row when the model drops it: a row dropped late for a file that is
  // back on disk (restored, renamed back) must not make the window load its
  // neighbour.
  connect(FFilter, &QAbstractItemModel::rowsAboutToBeRemoved, this, [this] { ++FRemoving; });
  connect(FFilter, &QAbstractItemModel::rowsRemoved, this, [this] {
    if (--FRemoving > 0 || !FRemarkAfterRemoval) return;
    FRemarkAfterRemoval = false;
    const QString shown = F.LastFile();
    if (FileExists(shown) && ViewIndex(shown).isValid()) MarkFileInTree(shown);
  });
  FTree->setModel(FFilter);
  for (int c = 1; c < FFilter->columnCount(); ++c) FTree->hideColumn(c);
  // The names take the tree's whole width.
  FTree->header()->setStretchLastSection(false);
  FTree->header()->setSectionResizeMode(0, QHeaderView::Stretch);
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
    const QModelIndex index = Shown(FScrollTarget);
    if (index.isValid()) FTree->scrollTo(index, QAbstractItemView::PositionAtTop);
  };
  connect(FModel, &QFileSystemModel::directoryLoaded, this, scrollToTarget);
  connect(FModel, &QAbstractItemModel::layoutChanged, this, scrollToTarget);
  // The home folder open, where the user's pictures are.
  FTree->expand(Shown(QDir::homePath()));
  return FTree;
}

QString TTreePane::TopLabel(const QString& Path) const {
  if (Path == QDir::cleanPath(QDir::homePath())) return F.LangText(ltHomeFolder);
  if (Path == QDir::rootPath()) return F.LangText(ltRootFolder);
  const QStorageInfo volume(Path);
  const QString name = volume.displayName();
  return name.isEmpty() || name == Path ? QFileInfo(Path).fileName() : name;
}

QModelIndex TTreePane::Shown(const QString& Path) const {
  return FFilter->mapFromSource(FTops->mapFromSource(FModel->index(QDir::cleanPath(Path))));
}

QModelIndex TTreePane::ViewIndex(const QString& Path) {
  const QFileInfo info(Path);
  FFilter->Keep(info.isDir() ? info.absoluteFilePath() : info.absolutePath());
  return Shown(info.absoluteFilePath());
}

void TTreePane::SetShowHidden(bool Show) {
  FFilter->SetShowHidden(Show);
}
bool TTreePane::ShowHidden() const {
  return FFilter->ShowHidden();
}

void TTreePane::Detach() {
  FModel->disconnect(&F);
  FModel->disconnect(this);
  FModel->ImageIndex = nullptr;
  FFilter->FileLess = nullptr;  // the order's room goes before the filter
  FFilter->disconnect(this);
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
  const QModelIndex index = ViewIndex(QDir::cleanPath(Folder));
  if (!index.isValid()) return;
  for (QModelIndex i = index.parent(); i.isValid(); i = i.parent()) FTree->expand(i);
  FTree->setCurrentIndex(index);
  FTree->expand(index);
  FTree->scrollTo(index, QAbstractItemView::PositionAtTop);
  FScrollTarget = QDir::cleanPath(Folder);
}

void TTreePane::MarkFileInTree(const QString& File) {
  const QModelIndex index = ViewIndex(File);
  if (!index.isValid()) return;
  for (QModelIndex i = index.parent(); i.isValid(); i = i.parent()) FTree->expand(i);
  FQuiet = true;
  FTree->setCurrentIndex(index);
  FQuiet = false;
  FTree->scrollTo(index);
  FScrollTarget = QFileInfo(File).absoluteFilePath();
}

QString TTreePane::SelectedPath() const {
  const QModelIndexList selected = FTree->selectionModel()->selectedRows();
  return selected.isEmpty() ? QString() : FTops->FilePath(FFilter->mapToSource(selected.first()));
}

void TTreePane::SelectionChanged() {
  const QString selected = SelectedPath();
  if (FQuiet || selected.isEmpty()) return;  // unselected: the view stays as it is
  if (FRemoving > 0 && FileExists(F.LastFile())) {
    FRemarkAfterRemoval = true;
    return;
  }
  const QString before = F.LastFile();
  // The file on view (or on its way) selected again, as the tree does when
  // a folder's listing arrives late: nothing to load, no direction to learn.
  if (!before.isEmpty() && QFileInfo(selected) == QFileInfo(before)) return;
  // Which way the user goes, for the read-ahead.
  if (!before.isEmpty() && QFileInfo(before).absolutePath() == QFileInfo(selected).absolutePath()) {
    const QStringList pictures = FolderPictures(QFileInfo(selected).absolutePath());
    const qsizetype from = pictures.indexOf(QFileInfo(before).absoluteFilePath());
    const qsizetype to = pictures.indexOf(QFileInfo(selected).absoluteFilePath());
    if (from >= 0 && to >= 0) F.FBrowseDirection = to < from ? -1 : 1;
  }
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
  FTree->expand(ViewIndex(Folder));
  F.SetFileNameLabel(QFileInfo(Folder).fileName().isEmpty() ? Folder : QFileInfo(Folder).fileName());
  for (QLabel* l : {F.LabDim, F.LabDataFormat}) l->clear();
  F.LabFileFormat->setText(F.LangText(ltFolder));
  const qsizetype count = FolderPictures(Folder).size();
  F.FStatus.SetMessage(count == 1 ? F.LangText(ltOnePicture) : F.LangText(ltPictures).arg(count));
}

QString TTreePane::ShownFolder(const QString& TreePath) const {
  for (const QString& path : {TreePath, F.LastFile()}) {
    if (FolderExists(path)) return path;
    if (FileExists(path)) return QFileInfo(path).absolutePath();
  }
  return F.FExDir;
}

QStringList TTreePane::FolderPictures(const QString& Folder) const {
  QStringList names;
  const QDir::Filters filters = QDir::Files | (ShowHidden() ? QDir::Hidden : QDir::Filters());
  for (const QString& name : QDir(Folder).entryList(filters, QDir::Unsorted))
    if (IsLoadable(name)) names << name;
  QStringList result;
  for (const QString& name : names) result << QDir(Folder).absoluteFilePath(name);
  F.FSort.Sort(result);
  return result;
}

// The tree's order: the locale's collation (accents where the language puts
// them), letter case aside, numbers by value (img2 before img10).
void SortNaturally(QStringList& Names) {
  QCollator collator;
  collator.setNumericMode(true);
  collator.setCaseSensitivity(Qt::CaseInsensitive);
  std::stable_sort(Names.begin(), Names.end(),
                   [&](const QString& A, const QString& B) { return collator.compare(A, B) < 0; });
}

int TTreePane::ImageIndex(const QModelIndex& Node) const {
  if (FModel->NodeHasChildren(Node)) return 1;
  if (IsLoadable(FModel->fileName(Node))) return 0;
  return -1;
}
