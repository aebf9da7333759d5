#include "app/main_form.h"

#include <qdrawutil.h>

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLocale>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QProgressBar>
#include <QScreen>
#include <QStandardPaths>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>
#include <chrono>
#include <cmath>
#include <cstring>

#include "app/application.h"
#include "app/clipboard.h"
#include "app/dialog_filter.h"
#include "app/folder_tree.h"
#include "app/image_display.h"
#include "app/language.h"
#include "app/raw_preview.h"
#include "app/settings_file.h"
#include "app/window_icon.h"
#include "heif/exr_format.h"
#include "engine/conversion.h"
#include "engine/file_format.h"
#include "engine/memory.h"
#include "raster2/paintdotnet.h"
#include "raster2/raster_formats.h"
#include "raster2/raster_openraster.h"
#include "raster2/svg_reader.h"

namespace {

constexpr int DesignLeft = 324, DesignTop = 261;
constexpr int DesignClientWidth = 1201, DesignClientHeight = 791;
constexpr int LeftPanelDesignWidth = 249;
constexpr TPixel32 DisplayGray{0xFFA0A0A0};
const QString AppName = "Orvalis";
const QString DesignCaption = "Orvalis 1.0.0.9";

QString Q(const std::string& s) {
  return QString::fromStdString(s);
}
std::string S(const QString& s) {
  return s.toStdString();
}

int64_t NowUs() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// Folder part of a path, through its last '/' ("" when there is none).
QString FolderPart(const QString& Path) {
  const qsizetype slash = Path.lastIndexOf('/');
  return slash < 0 ? QString() : Path.left(slash + 1);
}

QString WithSlash(QString Path) {
  if (!Path.endsWith('/')) Path += '/';
  return Path;
}

bool FileExists(const QString& Path) {
  QFileInfo info(Path);
  return !Path.isEmpty() && info.exists() && !info.isDir();
}

bool FolderExists(const QString& Path) {
  return !Path.isEmpty() && QFileInfo(Path).isDir();
}

void SetWhiteBackground(QWidget* Widget) {
  QPalette pal = Widget->palette();
  pal.setColor(QPalette::Window, Qt::white);
  Widget->setPalette(pal);
  Widget->setAutoFillBackground(true);
}

QLabel* MakeLabel(QWidget* Parent, const char* Name) {
  auto* label = new QLabel(Parent);
  label->setObjectName(Name);
  label->setTextFormat(Qt::PlainText);  // file names must never be taken for markup
  return label;
}

// A value takes the room the panel has; its text never widens the window.
QLabel* MakeValueLabel(QWidget* Parent, const char* Name) {
  QLabel* label = MakeLabel(Parent, Name);
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  label->setMinimumWidth(30);
  return label;
}

// A name the window loads: one an engine format claims, or one with an
// extension of the document's own rows.
bool IsLoadable(const QString& FileName) {
  const std::string name = S(FileName);
  return FindFormatByFileName(name) || TImageDocument::IsSupportedExtension(LowerExtension(name));
}

// The first file of a folder, in name order, that the window would load.
QString FirstLoadableFile(const QString& Folder) {
  const QFileInfoList files = QDir(Folder).entryInfoList(QDir::Files | QDir::Readable, QDir::Name);
  for (const QFileInfo& info : files) {
    if (IsLoadable(info.absoluteFilePath())) return info.absoluteFilePath();
  }
  return {};
}

// Dst becomes an A8R8G8B8 copy of Src. The engine converts images in place,
// so rows go through it a band at a time: a small private copy per band
// instead of a clone of the whole frame.
bool ConvertedCopy(const TImageData& Src, TImageData& Dst) {
  const TFormatDescriptor* info = FindDescriptor(Src.Format);
  if (!info || info->IsSpecial) return CloneImage(Src, Dst) && ConvertToFormat(Dst, ifA8R8G8B8);
  if (!NewImage(Src.Width, Src.Height, ifA8R8G8B8, Dst)) return false;
  const size_t rowBytes = size_t(Src.Width) * size_t(info->BytesPerPixel);
  const size_t paletteBytes = Src.Palette ? size_t(info->PaletteEntries) * sizeof(TPixel32) : 0;
  const int32_t bandRows = int32_t(std::max<size_t>(1, (size_t(1) << 20) / rowBytes));
  for (int32_t y = 0; y < Src.Height; y += bandRows) {
    const int32_t rows = std::min(bandRows, Src.Height - y);
    TImageData band{Src.Width, rows, Src.Format, int32_t(rowBytes * size_t(rows)), nullptr, nullptr, 0};
    band.Bits = static_cast<uint8_t*>(AllocRaw(size_t(band.Size)));
    std::memcpy(band.Bits, Src.Bits + size_t(y) * rowBytes, size_t(band.Size));
    if (paletteBytes) {
      band.Palette = static_cast<TPixel32*>(AllocRaw(paletteBytes));
      std::memcpy(band.Palette, Src.Palette, paletteBytes);
    }
    const bool ok = ConvertToFormat(band, ifA8R8G8B8);
    if (ok) std::memcpy(Dst.Bits + size_t(y) * size_t(Src.Width) * 4, band.Bits, size_t(rows) * size_t(Src.Width) * 4);
    FreeImage(band);
    if (!ok) {
      FreeImage(Dst);
      return false;
    }
  }
  return true;
}

class TBevelSplitterHandle : public QSplitterHandle {
 public:
  using QSplitterHandle::QSplitterHandle;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QPalette pal = palette();
    pal.setColor(QPalette::Button, QColor(0xC0, 0xC0, 0xC0));
    pal.setColor(QPalette::Light, Qt::white);
    pal.setColor(QPalette::Dark, QColor(0x80, 0x80, 0x80));
    qDrawShadePanel(&p, rect(), pal, false, 1, &pal.brush(QPalette::Button));
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Small widgets

TViewPanel::TViewPanel(QWidget* Parent) : QFrame(Parent) {
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(0x80, 0x80, 0x80));
  setPalette(pal);
  setAutoFillBackground(true);
}

void TViewPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QPalette pal = palette();
  pal.setColor(QPalette::Light, Qt::white);
  pal.setColor(QPalette::Dark, QColor(0x80, 0x80, 0x80));
  pal.setColor(QPalette::Mid, QColor(0xA0, 0xA0, 0xA0));
  qDrawShadePanel(&p, rect(), pal, false, 3);
  qDrawShadePanel(&p, rect().adjusted(3, 3, -3, -3), pal, true, 3);
}

TStatusBar::TStatusBar(QWidget* Parent) : QLabel(Parent) {
  setTextFormat(Qt::PlainText);
  SetWhiteBackground(this);
  setContentsMargins(4, 2, 4, 2);
  setFixedHeight(QFontMetrics(font()).height() + 6);
}

TSplitter::TSplitter(QWidget* Parent) : QSplitter(Qt::Horizontal, Parent) {
  setHandleWidth(7);
  setChildrenCollapsible(false);
  connect(this, &QSplitter::splitterMoved, this, [this](int, int) {
    const QList<int> s = sizes();
    if (s.size() != 2) return;
    const int total = s[0] + s[1];
    int left = s[0];
    if (left < MinSize) left = MinSize;
    if (total - left < MinSize) left = total - MinSize;
    if (left != s[0] && left > 0) setSizes({left, total - left});
  });
}

QSplitterHandle* TSplitter::createHandle() {
  return new TBevelSplitterHandle(orientation(), this);
}

// ---------------------------------------------------------------------------
// Construction

TMainForm::TMainForm(const TMainFormOptions& Options) : FImages(FDocument.FImages), FDisplay(128, 128, ifA8R8G8B8) {
  InitImage(FDrawableCopy);
  FLoader = std::make_unique<TLoader>();
  // The window draws 32-bit pixels: 24-bit frames (every JPEG photo) are
  // widened on the worker, in place, so no second copy is made for drawing.
  FLoader->Prepare = [](TImageDocument& Doc) {
    for (int32_t i = 0; i < Doc.FImages.ImageCount(); ++i) {
      TImageData& frame = Doc.FImages.Image(i);
      if (frame.Format == ifR8G8B8 && TestImage(frame)) ConvertToFormat(frame, ifA8R8G8B8);
    }
    Doc.FImages.SetActiveIndex(0);
  };
  FLoader->OnResult = [this] {
    QMetaObject::invokeMethod(
        this, [this] { ApplyPendingLoad(); }, Qt::QueuedConnection);
  };
  FLoader->RawPreviewFirst = true;
  FRawRefiner = new TRawPreviewRefiner(*FLoader, [this] { return FDocument.FLastFile; }, this);
  BuildControls();
  FormCreate(Options);
}

TMainForm::~TMainForm() {
  FLoader.reset();  // the worker stops before anything it reports to goes
  TOrvalisApplication::SetExceptionHook(nullptr);
  Timer1->stop();
  Timer2->stop();
  // The controls and the tree's model call back into this object; they go
  // while it is whole.
  FTreeModel->disconnect(this);
  FTreeModel->ImageIndex = nullptr;
  delete Splitter1;
  // FormDestroy: the canvases go before the images they draw on.
  FImageCanvas.reset();
  FDisplayCanvas.reset();
  FreeDrawableCopy();
}

void TMainForm::BuildControls() {
  setObjectName("MainForm");
  setWindowTitle(DesignCaption);
  setWindowIcon(OrvalisWindowIcon());
  QFont font("Verdana");
  font.setPixelSize(11);
  font.setBold(true);
  setFont(font);
  SetWhiteBackground(this);

  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  Splitter1 = new TSplitter(this);
  Splitter1->setObjectName("Splitter1");
  outer->addWidget(Splitter1);

  LeftPanel = new QWidget(Splitter1);
  LeftPanel->setObjectName("LeftPanel");
  SetWhiteBackground(LeftPanel);
  auto* leftLayout = new QVBoxLayout(LeftPanel);
  leftLayout->setContentsMargins(0, 0, 0, 0);
  Tree = new QTreeView(LeftPanel);
  Tree->setObjectName("Tree");
  Tree->setHeaderHidden(true);
  Tree->setIndentation(19);
  Tree->setUniformRowHeights(true);
  Tree->setRootIsDecorated(true);
  Tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
  Tree->setSelectionMode(QAbstractItemView::SingleSelection);
  FTreeModel = new TFolderTreeModel(this);
  FTreeModel->ImageIndex = [this](const QModelIndex& Node) { return TreeGetImageIndex(Node); };
  FTreeModel->setRootPath(QDir::rootPath());
  Tree->setModel(FTreeModel);
  for (int c = 1; c < FTreeModel->columnCount(); ++c) Tree->hideColumn(c);
  // The selection keeps its active colours when the tree loses the focus.
  QPalette treePalette = Tree->palette();
  for (QPalette::ColorRole role : {QPalette::Highlight, QPalette::HighlightedText})
    treePalette.setColor(QPalette::Inactive, role, treePalette.color(QPalette::Active, role));
  Tree->setPalette(treePalette);
  Tree->installEventFilter(this);
  FTreeViewport = Tree->viewport();
  FTreeViewport->installEventFilter(this);
  // The model reads folders in the background: the selected one can only be
  // scrolled to once its parents are read.
  // Rows are sorted a moment after a folder is read, so both count.
  auto scrollToTarget = [this] {
    if (FScrollTarget.isEmpty()) return;
    const QModelIndex index = FTreeModel->index(FScrollTarget);
    if (index.isValid()) Tree->scrollTo(index, QAbstractItemView::PositionAtTop);
  };
  connect(FTreeModel, &QFileSystemModel::directoryLoaded, this, scrollToTarget);
  connect(FTreeModel, &QAbstractItemModel::layoutChanged, this, scrollToTarget);
  leftLayout->addWidget(Tree);

  RightPanel = new QWidget(Splitter1);
  RightPanel->setObjectName("RightPanel");
  SetWhiteBackground(RightPanel);
  Splitter1->addWidget(LeftPanel);
  Splitter1->addWidget(RightPanel);
  Splitter1->setStretchFactor(0, 0);
  Splitter1->setStretchFactor(1, 1);
  auto* rightLayout = new QVBoxLayout(RightPanel);
  rightLayout->setContentsMargins(0, 0, 0, 0);
  rightLayout->setSpacing(0);

  InfoPanel = new TInfoPanel(RightPanel);
  InfoPanel->setObjectName("InfoPanel");
  SetWhiteBackground(InfoPanel);
  InfoPanel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  rightLayout->addWidget(InfoPanel);

  Lab1 = MakeLabel(InfoPanel, "Lab1");
  Label1 = MakeLabel(InfoPanel, "Label1");
  Label2 = MakeLabel(InfoPanel, "Label2");
  Label3 = MakeLabel(InfoPanel, "Label3");
  Label4 = MakeLabel(InfoPanel, "Label4");
  LabFileName = MakeValueLabel(InfoPanel, "LabFileName");
  LabDim = MakeValueLabel(InfoPanel, "LabDim");
  LabFileFormat = MakeValueLabel(InfoPanel, "LabFileFormat");
  LabDataFormat = MakeValueLabel(InfoPanel, "LabDataFormat");
  LabActImage = MakeLabel(InfoPanel, "LabActImage");

  BtnPrev = new QToolButton(InfoPanel);
  BtnPrev->setObjectName("BtnPrev");
  BtnPrev->setFixedSize(23, 22);
  BtnPrev->setAutoRaise(true);
  BtnPrev->setArrowType(Qt::LeftArrow);
  BtnPrev->setToolTip("Previous subimage");
  BtnNext = new QToolButton(InfoPanel);
  BtnNext->setObjectName("BtnNext");
  BtnNext->setFixedSize(23, 22);
  BtnNext->setAutoRaise(true);
  BtnNext->setArrowType(Qt::RightArrow);
  BtnNext->setToolTip("Next subimage");

  auto makeButton = [&](const char* Name) {
    auto* b = new QPushButton(InfoPanel);
    b->setObjectName(Name);
    b->setAutoDefault(false);
    return b;
  };
  BtnOpen = makeButton("BtnOpen");
  BtnSave = makeButton("BtnSave");
  BtnInsertfromClipbrd = makeButton("BtnInsertfromClipbrd");
  BtnInsertfromClipbrd->setEnabled(false);
  BtnCopy = makeButton("BtnCopy");

  auto makeCheck = [&](const char* Name, bool Checked) {
    auto* c = new QCheckBox(InfoPanel);
    c->setObjectName(Name);
    c->setChecked(Checked);
    return c;
  };
  CheckFilter = makeCheck("CheckFilter", true);
  CheckActive = makeCheck("CheckActive", false);
  Animate = makeCheck("Animate", false);
  CheckEnlarge = makeCheck("CheckEnlarge", false);

  // Captions and values at the left, the commands at the right; the layouts
  // give every control its room, so a narrow window clips nothing onto another.
  auto* panelLayout = new QHBoxLayout(InfoPanel);
  panelLayout->setContentsMargins(4, 4, 2, 4);
  panelLayout->setSpacing(8);
  auto* facts = new QGridLayout;
  facts->setHorizontalSpacing(8);
  facts->setVerticalSpacing(3);
  const QList<QPair<QLabel*, QWidget*>> rows = {
      {Lab1, LabFileName}, {Label1, LabDim}, {Label2, LabFileFormat}, {Label3, LabDataFormat}};
  for (int r = 0; r < rows.size(); ++r) {
    facts->addWidget(rows[r].first, r, 0);
    facts->addWidget(rows[r].second, r, 1);
  }
  auto* stepping = new QHBoxLayout;
  stepping->setSpacing(6);
  stepping->addWidget(LabActImage);
  stepping->addWidget(BtnPrev);
  stepping->addWidget(BtnNext);
  stepping->addStretch(1);
  facts->addWidget(Label4, 4, 0);
  facts->addLayout(stepping, 4, 1);
  facts->setColumnStretch(1, 1);
  panelLayout->addLayout(facts, 1);
  auto* commands = new QGridLayout;
  commands->setHorizontalSpacing(5);
  commands->setVerticalSpacing(4);
  commands->addWidget(BtnOpen, 0, 0);
  commands->addWidget(BtnSave, 0, 1);
  commands->addWidget(BtnInsertfromClipbrd, 1, 0);
  commands->addWidget(BtnCopy, 1, 1);
  auto* checks = new QGridLayout;
  checks->setHorizontalSpacing(8);
  checks->setVerticalSpacing(0);
  checks->addWidget(CheckFilter, 0, 0);
  checks->addWidget(CheckActive, 0, 1);
  checks->addWidget(Animate, 1, 0);
  checks->addWidget(CheckEnlarge, 1, 1);
  commands->addLayout(checks, 2, 0, 1, 2);
  panelLayout->addLayout(commands, 0);

  ViewPanel = new TViewPanel(RightPanel);
  ViewPanel->setObjectName("ViewPanel");
  rightLayout->addWidget(ViewPanel, 1);
  auto* viewLayout = new QVBoxLayout(ViewPanel);
  viewLayout->setContentsMargins(6, 6, 6, 6);
  viewLayout->setSpacing(0);
  PaintBox = new TImageView(this, ViewPanel);
  PaintBox->OnZoomChanged = [this] {
    RepaintPaintBox();
    StatusBar->SetSimpleText(FLoadStatus + ZoomText());
  };
  PaintBox->installEventFilter(this);
  LabFileName->installEventFilter(this);
  PaintBox->setObjectName("PaintBox");
  viewLayout->addWidget(PaintBox, 1);
  StatusBar = new TStatusBar(ViewPanel);
  StatusBar->setObjectName("StatusBar");
  viewLayout->addWidget(StatusBar);
  ProgressBar = new QProgressBar(StatusBar);
  ProgressBar->setObjectName("ProgressBar");
  ProgressBar->setTextVisible(false);
  ProgressBar->hide();

  OpenDialog1 = new QFileDialog(this);
  OpenDialog1->setObjectName("OpenDialog1");
  OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
  OpenDialog1->setFileMode(QFileDialog::ExistingFile);
  SaveDialog = new QFileDialog(this);
  SaveDialog->setObjectName("SaveDialog");
  SaveDialog->setAcceptMode(QFileDialog::AcceptSave);
  SaveDialog->setFileMode(QFileDialog::AnyFile);
  SaveDialog->setOption(QFileDialog::DontConfirmOverwrite, true);
  // The same dialog on every desktop, and one whose state the window can read back.
  for (QFileDialog* d : {OpenDialog1, SaveDialog}) d->setOption(QFileDialog::DontUseNativeDialog, true);
  setAcceptDrops(true);

  Timer1 = new QTimer(this);
  Timer1->setObjectName("Timer1");
  Timer1->setInterval(200);
  Timer1->setSingleShot(true);
  Timer2 = new QTimer(this);
  Timer2->setObjectName("Timer2");
  Timer2->setInterval(500);

  connect(BtnPrev, &QToolButton::clicked, this, Guarded([this] { BtnPrevClick(); }));
  connect(BtnNext, &QToolButton::clicked, this, Guarded([this] { BtnNextClick(); }));
  // Like the check boxes' click events, these also run when the state is
  // set from the program (the settings, the busy state).
  connect(Animate, &QCheckBox::toggled, this, Guarded([this] { AnimateClick(); }));
  connect(CheckFilter, &QCheckBox::toggled, this, Guarded([this] { CheckFilterClick(); }));
  connect(Timer1, &QTimer::timeout, this, Guarded([this] { Timer1Timer(); }));
  connect(Timer2, &QTimer::timeout, this, Guarded([this] { Timer2Timer(); }));
  connect(BtnOpen, &QPushButton::clicked, this, Guarded([this] { BtnOpenClick(); }));
  connect(BtnSave, &QPushButton::clicked, this, Guarded([this] { SaveCopy(); }));
  connect(BtnCopy, &QPushButton::clicked, this, Guarded([this] { BtnCopyClick(); }));
  connect(BtnInsertfromClipbrd, &QPushButton::clicked, this, Guarded([this] { BtnInsertfromClipbrdClick(); }));
  connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this,
          Guarded([this] { BtnInsertfromClipbrd->setEnabled(ClipboardTest()); }));
  connect(CheckEnlarge, &QCheckBox::toggled, this, Guarded([this] {
            PaintBox->Zoom.EnlargeSmall = CheckEnlarge->isChecked();
            RepaintPaintBox();
          }));
  // The selection, not the focus mark: a tree that gains the focus sets a
  // current node by itself, and that must not load anything.
  connect(Tree->selectionModel(), &QItemSelectionModel::selectionChanged, this, Guarded([this] { TreeChange(); }));
}

void TMainForm::FormCreate(const TMainFormOptions& Options) {
  // Exceptions that escape a handler end in the status bar.
  TOrvalisApplication::SetExceptionHook([this](const std::exception_ptr& e) { CatchErr(e); });
  RegisterRaster2Formats();
  RegisterOpenRasterFormat();
  RegisterPaintNetFormat();
  RegisterSvgFormat();

  const QString exeDir = Options.ExeDir.isEmpty() ? QCoreApplication::applicationDirPath() : Options.ExeDir;
  LangTexts = LoadLangTexts(exeDir, ChooseLanguageId(WindowsLanguageId(QLocale())));
  ApplyLanguage();

  FDisplayCanvas = FindCanvasClass(FDisplay)->CreateForData(FDisplay.CurrentData());

  ResetView();

  // Settings file: <data home>/<exe>/<exe>.ini.
  LocalAppDataDir = WithSlash(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
  const QString base = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
  SettingsFileName = LocalAppDataDir + base + "/" + base + ".ini";
  if (!FolderExists(LocalAppDataDir + base)) QDir().mkpath(LocalAppDataDir + base);

  // Design geometry; the settings file replaces it.
  move(DesignLeft, DesignTop);
  resize(DesignClientWidth, DesignClientHeight);
  Splitter1->setSizes({LeftPanelDesignWidth, DesignClientWidth - LeftPanelDesignWidth - Splitter1->handleWidth()});

  if (FileExists(SettingsFileName)) ReadSettings();
  ClampToScreen();

  // The dialogs start in the folders of the last files they handled.
  FOpenDialogInitialDir = FolderPart(FOpenFileName);
  FSaveDialogInitialDir = FolderPart(FSaveFileName);

  // The command line: a file is loaded once the window shows; a folder
  // is shown in the tree and its first picture is loaded.
  if (!Options.Arguments.isEmpty()) {
    const QString arg = Options.Arguments.first();
    if (FileExists(arg)) {
      FStartFile = arg;
    } else if (FolderExists(arg)) {
      ShowFolderInTree(QFileInfo(arg).absoluteFilePath());
      FStartFile = FirstLoadableFile(arg);
    }
    if (!FStartFile.isEmpty()) {
      SetLastFile(FStartFile);
      StartFileGiven = true;
      MarkFileInTree(FStartFile);
    }
  } else if (FileExists(FStoredLastFile) && !FExDir.isEmpty() &&
             QFileInfo(FStoredLastFile).absolutePath() == QFileInfo(FExDir).absoluteFilePath()) {
    // Where the user left off: the last picture, in its folder.
    FStartFile = FStoredLastFile;
    SetLastFile(FStartFile);
    StartFileGiven = true;
    MarkFileInTree(FStartFile);
  }
}

// A stored or design geometry larger than the screen, or off it, is brought
// onto the available area.
void TMainForm::ClampToScreen() {
  const QScreen* where = screen() ? screen() : QGuiApplication::primaryScreen();
  if (!where) return;
  const QRect room = where->availableGeometry();
  const int w = std::min(width(), room.width()), h = std::min(height(), room.height());
  resize(w, h);
  move(std::clamp(x(), room.left(), room.right() + 1 - w), std::clamp(y(), room.top(), room.bottom() + 1 - h));
}

void TMainForm::ApplyLanguage() {
  Lab1->setText(LangText(ltSelectedFile));
  Label1->setText(LangText(ltDimensions));
  Label2->setText(LangText(ltFileFormat));
  Label3->setText(LangText(ltDataFormat));
  Label4->setText(LangText(ltActiveSubimage));
  BtnOpen->setText(LangText(ltOpenImage));
  BtnSave->setText(LangText(ltSaveImageCopy));
  BtnInsertfromClipbrd->setText(LangText(ltInsertFromClipboard));
  BtnCopy->setText(LangText(ltCopyToClipboard));
  CheckFilter->setText(LangText(ltBicubicFiltering));
  CheckEnlarge->setText("Enlarge small pictures");
  CheckActive->setText(LangText(ltActiveImage));
  UnsupportedText = LangText(ltFormatNotSupported);
  Animate->setText(LangText(ltAnimate));
  FormResize();
}

QString TMainForm::LangText(int Index) const {
  return Index >= 0 && Index < LangTexts.size() ? LangTexts[Index] : BuiltInLangTexts().value(Index);
}

void TMainForm::ReadSettings() {
  TSettingsFile settings;
  settings.Load(SettingsFileName);
  const int top = settings.Int("Top").value_or(185);
  const int left = settings.Int("Left").value_or(351);
  const int width = settings.Int("Width").value_or(1201);
  const int height = settings.Int("Height").value_or(791);
  move(left, top);
  resize(width, height);
  if (auto v = settings.Value("Opendir"); v && FolderExists(*v)) FOpenDialogInitialDir = *v;
  if (auto v = settings.Value("FOpenFileName"); v && FileExists(*v)) FOpenFileName = *v;
  if (auto v = settings.Value("FSaveFileName"); v && FileExists(*v)) FSaveFileName = *v;
  FOpenFilterIndex = settings.Int("OpendirFilter").value_or(1);
  FSaveFilterIndex = settings.Int("SavedirFilter").value_or(1);
  if (auto v = settings.Value("ExDir"); v && FolderExists(*v)) {
    FExDir = *v;
    ShowFolderInTree(FExDir);
  }
  if (auto v = settings.Value("LastFile"); v && FileExists(*v)) {
    SetLastFile(*v);
    FStoredLastFile = *v;
  }
  // The left panel's design width is 249; the stored position moves the
  // splitter by the difference.
  const int leftWidth = std::max(0, settings.Int("SpPos").value_or(300));
  const QList<int> sizes = Splitter1->sizes();
  Splitter1->setSizes({leftWidth, std::max(0, sizes.value(0) + sizes.value(1) - leftWidth)});
  CheckFilter->setChecked(settings.Bool("CheckFilter").value_or(true));
  CheckEnlarge->setChecked(settings.Bool("EnlargeSmallPictures").value_or(false));
  CheckActive->setChecked(settings.Bool("CheckActive").value_or(false));
  Animate->setChecked(settings.Bool("Animate").value_or(false));
}

// Setting the tree's path: the folder's node becomes the selected one.
void TMainForm::ShowFolderInTree(const QString& Folder) {
  const QModelIndex index = FTreeModel->index(QDir::cleanPath(Folder));
  if (!index.isValid()) return;
  for (QModelIndex i = index.parent(); i.isValid(); i = i.parent()) Tree->expand(i);
  Tree->setCurrentIndex(index);
  Tree->expand(index);
  Tree->scrollTo(index, QAbstractItemView::PositionAtTop);
  FScrollTarget = FTreeModel->filePath(index);
}

// The tree shows where the file on view lives, without loading it itself.
void TMainForm::MarkFileInTree(const QString& File) {
  const QModelIndex index = FTreeModel->index(QFileInfo(File).absoluteFilePath());
  if (!index.isValid()) return;
  for (QModelIndex i = index.parent(); i.isValid(); i = i.parent()) Tree->expand(i);
  FQuietTree = true;
  Tree->setCurrentIndex(index);
  FQuietTree = false;
  Tree->scrollTo(index);
  FScrollTarget = FTreeModel->filePath(index);
}

QString TMainForm::LastFile() const {
  return Q(FDocument.FLastFile);
}
void TMainForm::SetLastFile(const QString& FileName) {
  FDocument.FLastFile = S(FileName);
}

// ---------------------------------------------------------------------------
// Show and close

void TMainForm::showEvent(QShowEvent* Event) {
  QWidget::showEvent(Event);
  if (!FShown) {
    FShown = true;
    FormShow();
  }
}

void TMainForm::FormShow() {
  DialogFilter = BuildDialogFilter();
  const QStringList filters = DialogNameFilters(DialogFilter);
  OpenDialog1->setNameFilters(filters);
  SaveDialog->setNameFilters(filters);
  if (StartFileGiven) Timer1->start();
}

void TMainForm::closeEvent(QCloseEvent* Event) {
  FormClose();
  Event->accept();
}

// The folder the tree shows: the selected folder itself, or the folder of
// the selected file (or of the file on view).
QString TMainForm::ShownFolder(const QString& TreePath) const {
  for (const QString& path : {TreePath, LastFile()}) {
    if (FolderExists(path)) return path;
    if (FileExists(path)) return QFileInfo(path).absolutePath();
  }
  return FExDir;
}

void TMainForm::FormClose() {
  const QString treePath = TreeSelectedPath();
  const QString b = TSettingsFile::BoolText(true), f = TSettingsFile::BoolText(false);
  const std::vector<std::pair<QString, QString>> lines = {
      {"Top", QString::number(pos().y())},
      {"Left", QString::number(pos().x())},
      {"Width", QString::number(width())},
      {"Height", QString::number(height())},
      {"Opendir", FolderPart(FOpenDialogFileName)},
      {"Scvedir", FolderPart(FSaveDialogFileName)},
      {"OpendirFilter", QString::number(FOpenFilterIndex)},
      {"SavedirFilter", QString::number(FSaveFilterIndex)},
      {"ExDir", ShownFolder(treePath)},
      {"LastFile", LastFile()},
      {"FOpenFileName", FOpenFileName},
      {"FSaveFileName", FSaveFileName},
      {"SpPos", QString::number(Splitter1->sizes().value(0))},
      {"CheckFilter", CheckFilter->isChecked() ? b : f},
      {"CheckActive", CheckActive->isChecked() ? b : f},
      {"Animate", Animate->isChecked() ? b : f},
      {"EnlargeSmallPictures", CheckEnlarge->isChecked() ? b : f},
  };
  TSettingsFile::Save(SettingsFileName, lines);  // a failure is not worth a message
}

void TMainForm::resizeEvent(QResizeEvent* Event) {
  QWidget::resizeEvent(Event);
  FormResize();
}

// The information panel lays itself out; only the file name, which is cut
// to the label's width, depends on the width.
void TMainForm::FormResize() {}

// ---------------------------------------------------------------------------
// Errors

void TMainForm::CatchErr(const std::exception_ptr& Error) {
  StatusBar->SetSimpleText(ExceptionMessage(Error));
}

// ---------------------------------------------------------------------------
// Text helpers

QString TMainForm::ThousandsText(int64_t Value) const {
  const QLocale locale;
  const bool negative = Value < 0;
  const QString digits = QString::number(negative ? -(Value + 1) + uint64_t(1) : uint64_t(Value));
  QString out;
  for (qsizetype i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += locale.groupSeparator();
    out += digits[i];
  }
  return negative ? locale.negativeSign() + out : out;
}

QString TMainForm::FormatByteSize(int64_t Count) const {
  QString text = Q(::FormatByteSize(Count, '.'));
  return Count < 1024 ? text : text.replace('.', QLocale().decimalPoint());
}

QString TMainForm::PixelFormatText(TPixelFormat PixelFormat) const {
  switch (PixelFormat) {
    case pfCustom:
      return LangText(ltCustom);
    case pfDevice:
    case pf1bit:
    case pf4bit:
    case pf8bit:
    case pf15bit:
    case pf16bit:
    case pf24bit:
    case pf32bit:
      return Q(PixelFormatName(PixelFormat));
  }
  return LangText(ltUnknown);
}

QString TMainForm::FormatDescription(const QString& Ext) const {
  return Q(::FormatDescription(S(Ext), S(LangText(ltUnknown))));
}

void TMainForm::SetFileNameLabel(const QString& Text) {
  FFileNameText = Text;
  const QFontMetrics metrics(LabFileName->font());
  const int room = LabFileName->width();
  auto fits = [&](const QString& t) { return metrics.horizontalAdvance(t) <= room; };
  if (fits(Text)) {
    LabFileName->setText(Text);
    return;
  }
  // Whole characters (code points), so a cut never splits one.
  const QList<uint> chars = Text.toUcs4();
  const qsizetype length = chars.size(), half = length / 2;
  for (qsizetype k = 1;; ++k) {
    const qsizetype head = std::max<qsizetype>(0, half - 3 * k);
    const qsizetype tailStart = std::min(length, half + 3 * k - 1);  // 1-based position half + 3k
    const QString candidate =
        QString::fromUcs4(reinterpret_cast<const char32_t*>(chars.constData()), head) + "..." +
        QString::fromUcs4(reinterpret_cast<const char32_t*>(chars.constData()) + tailStart, length - tailStart);
    if (fits(candidate) || (head == 0 && tailStart == length)) {
      LabFileName->setText(candidate);
      return;
    }
  }
}

QString TMainForm::DimensionsText(int32_t Width, int32_t Height) const {
  QString text = QString("%1x%2 ").arg(Width).arg(Height) + LangText(ltPixels);
  // The resolution comes with the load: the engine's metadata belongs to
  // whichever decode runs now.
  if (FDpi.Known)
    text += " (DPI " + ThousandsText(std::llround(FDpi.X)) + "x" + ThousandsText(std::llround(FDpi.Y)) + ")";
  return text;
}

bool TMainForm::ClipboardTest() const {
  return ::ClipboardTest();
}

void TMainForm::BtnCopyClick() {
  TBitmap bitmap;
  {
    // The read-ahead may be decoding: the engine's formats serve one caller at a time.
    const std::lock_guard<std::mutex> engine(EngineLock());
    FDocument.ExportBitmap(bitmap, CheckActive->isChecked());
  }
  QGuiApplication::clipboard()->setImage(BitmapToImage(bitmap));
}

void TMainForm::BtnInsertfromClipbrdClick() {
  const int64_t t0 = NowUs();
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  if (!ClipboardHasImage(data)) {
    const QString file = ClipboardFileName(data);
    if (file.isEmpty()) return;
    Tree->clearSelection();
    QCoreApplication::processEvents();
    FOpenFileName = file;
    SetLastFile(file);
    LoadCurrentFile();
    return;
  }
  Tree->clearSelection();
  QCoreApplication::processEvents();
  SetApplicationTitle(DesignCaption);
  const QImage image = QGuiApplication::clipboard()->image();
  if (image.isNull()) return;
  TBitmap bitmap = ImageToBitmap(image);
  TMemoryStream stream;
  bitmap.SaveToStream(stream);
  const QString formatText = PixelFormatText(bitmap.PixelFormat());
  const int64_t byteSize = stream.Size();
  CancelLoads();
  FImages.Clear();
  FDocument.FFrameFormats.clear();
  FDocument.FFrameSizes.clear();
  FDocument.FFrameDelays.clear();
  ++FContentGeneration;
  stream.Seek(0, soBeginning);
  {
    const std::lock_guard<std::mutex> engine(EngineLock());
    FImages.LoadAllFromStream(stream);
    FDpi.Known = GlobalMetadata().GetPhysicalPixelSize(ruDpi, FDpi.X, FDpi.Y);
  }
  if (FImages.ImageCount() == 0) return;
  FImages.SetActiveIndex(0);
  FDocument.FLoadTime = int32_t((NowUs() - t0) / 1000);
  FDocument.FLastFile.clear();
  ShowLoadTime();
  LabDim->setText(DimensionsText(bitmap.Width(), bitmap.Height()));
  SetFileNameLabel(LangText(ltImageFromClipboard) + "  " + FormatByteSize(byteSize));
  LabFileFormat->setText("Windows BitMap");
  LabDataFormat->setText(LangText(ltPixelFormat) + " " + formatText + "  " + LangText(ltSizeInMemory) + " " +
                         FormatByteSize(byteSize));
  LabActImage->setText(QString("%1/%2").arg(FImages.ActiveIndex() + 1).arg(FImages.ImageCount()));
  BtnPrev->setEnabled(FImages.ImageCount() > 1);
  BtnNext->setEnabled(FImages.ImageCount() > 1);
  BtnSave->setEnabled(true);
  BtnCopy->setEnabled(true);
  CheckFilter->setEnabled(true);
  FInfoShown = true;
  SetApplicationTitle(LangText(ltImageFromClipboard));
  SetWindowCaption(LangText(ltImageFromClipboard));
  ResetZoom();
  RepaintPaintBox();
}

QString TMainForm::ApplicationTitle() const {
  return FApplicationTitle;
}

// The task bar's text is the window's caption here; the application title
// is kept for what reads it (the insert path, the tests).
void TMainForm::SetApplicationTitle(const QString& Title) {
  FApplicationTitle = Title;
}

// "photo.jpg — Orvalis"; the bare caption when nothing is on view. The
// platform appends the application's display name to a title that does not
// end with it, so the title ends with it itself.
void TMainForm::SetWindowCaption(const QString& Name) {
  setWindowTitle(Name.isEmpty() ? DesignCaption : Name + QString::fromUtf8(" \u2014 ") + AppName);
}

// ---------------------------------------------------------------------------
// Panel

void TMainForm::ResetView() {
  Animate->setEnabled(false);
  AnimateClick();
  LabDim->setText(UnsupportedText);
  LabFileFormat->setText(UnsupportedText);
  LabDataFormat->setText(UnsupportedText);
  LabActImage->setText("0/0");
  StatusBar->SetSimpleText(LangText(ltNoImageLoaded));
  for (QWidget* w : std::initializer_list<QWidget*>{BtnPrev, BtnNext, BtnSave, CheckFilter, CheckActive, BtnCopy})
    w->setEnabled(false);
  FInfoShown = false;
  SetApplicationTitle(DesignCaption);
  SetWindowCaption(QString());
  FLoadStatus = StatusBar->SimpleText();
  FDpi = {};
  FDocument.Reset();
  ++FContentGeneration;
  FreeDrawableCopy();
  FImageCanvas.reset();
  if (FImages.Valid()) FImageCanvas = FindCanvasClass(FImages)->CreateForData(FImages.CurrentData());
  RepaintPaintBox();
}

void TMainForm::UpdateInfo() {
  const int32_t index = FImages.ActiveIndex();
  const size_t i = size_t(std::max(index, 0));
  const int64_t byteSize = i < FDocument.FFrameSizes.size() ? FDocument.FFrameSizes[i] : 0;
  const TImageFormat decoded = i < FDocument.FFrameFormats.size() ? FDocument.FFrameFormats[i] : ifUnknown;
  const bool valid = FImages.Valid();
  LabDim->setText(DimensionsText(valid ? FImages.Width() : 0, valid ? FImages.Height() : 0));

  const std::string lastFile = FDocument.FLastFile;
  const std::string ext = LowerExtension(lastFile);
  QString fileFormat;
  if (ext != ".apng")
    if (TImageFileFormat* format = FindFormatByFileName(lastFile)) fileFormat = Q(format->Name);
  if (fileFormat.isEmpty()) fileFormat = FormatDescription(Q(ext));
  LabFileFormat->setText(fileFormat);

  LabDataFormat->setText(Q(GetFormatName(decoded)) + "   " + LangText(ltSizeInMemory) + " " + FormatByteSize(byteSize));
  SetFileNameLabel(Q(ExtractFileName(lastFile)) + "   " + FormatByteSize(GetFileSize(lastFile)));
  LabActImage->setText(QString("%1/%2").arg(index + 1).arg(FImages.ImageCount()));
  BtnPrev->setEnabled(FImages.ImageCount() > 1);
  BtnNext->setEnabled(FImages.ImageCount() > 1);
  BtnSave->setEnabled(true);
  CheckFilter->setEnabled(true);
  FInfoShown = true;
  SetApplicationTitle(Q(ExtractFileName(lastFile)));
  SetWindowCaption(Q(ExtractFileName(lastFile)));
}

void TMainForm::ShowLoadedInfo(const QString& FileName, const QString& FormatText, int32_t Width, int32_t Height,
                               int64_t ByteSize) {
  FImages.SetActiveIndex(0);
  LabDim->setText(DimensionsText(Width, Height));
  const std::string name = S(FileName);
  SetFileNameLabel((Q(ExtractFileName(name)) + "  " + FormatByteSize(GetFileSize(name))).trimmed());
  LabFileFormat->setText(FormatDescription(Q(LowerExtension(name))));
  LabDataFormat->setText(LangText(ltPixelFormat) + " " + FormatText + "  " + LangText(ltSizeInMemory) + " " +
                         FormatByteSize(ByteSize));
  LabActImage->setText(QString("%1/%2").arg(FImages.ActiveIndex() + 1).arg(FImages.ImageCount()));
  const int32_t count = FImages.ImageCount();
  BtnPrev->setEnabled(count > 1);
  BtnNext->setEnabled(count > 1);
  BtnSave->setEnabled(true);
  CheckFilter->setEnabled(count > 0);
  CheckActive->setEnabled(count > 0);
  BtnCopy->setEnabled(count > 0);
  FInfoShown = true;
}

// ---------------------------------------------------------------------------
// Loading

void TMainForm::DisableForWork(std::initializer_list<QWidget*> Controls) {
  if (QWidget* focus = QApplication::focusWidget(); focus && isAncestorOf(focus)) FFocusBeforeBusy = focus;
  for (QWidget* w : Controls) {
    w->setEnabled(false);
    QCoreApplication::processEvents();
  }
  Tree->setCursor(Qt::WaitCursor);
  QCoreApplication::processEvents();
  InfoPanel->setCursor(Qt::WaitCursor);
  QCoreApplication::processEvents();
  PaintBox->setCursor(Qt::WaitCursor);
  QCoreApplication::processEvents();
  ViewPanel->setCursor(Qt::WaitCursor);
  for (int i = 0; i < 9; ++i) QCoreApplication::processEvents();
}

void TMainForm::LeaveBusyState() {
  const int32_t count = FImages.ImageCount();
  Animate->setEnabled(count > 1);
  EnableAfterWork();
  CheckActive->setEnabled(count > 1);
  if (count > 1 && Animate->isEnabled() && Animate->isChecked()) {
    Timer2->setInterval(FrameDelay(FImages.ActiveIndex()));
    Timer2->start();
  }
}

// Disabled controls lose the keyboard; browsing with the arrow keys goes on
// where it was.
void TMainForm::RestoreFocus() {
  if (FFocusBeforeBusy && FFocusBeforeBusy->isEnabled() && FFocusBeforeBusy->isVisible())
    FFocusBeforeBusy->setFocus(Qt::OtherFocusReason);
  FFocusBeforeBusy = nullptr;
}

// Explicit loads (open, drop, command line, a file from the clipboard) wait
// for their picture; the decode still runs on the worker.
void TMainForm::LoadCurrentFile() {
  if (FSaving) return;
  RequestLoad(LastFile());
  std::optional<TLoadOutcome> outcome = FLoader->WaitResult();
  if (outcome) ApplyOutcome(*outcome);
}

void TMainForm::RequestLoad(const QString& File) {
  SetLastFile(File);
  FLoader->MinimumFileSize = FDocument.MinimumFileSize;
  FLoader->Request(S(File));
  ViewPanel->setCursor(Qt::BusyCursor);
}

void TMainForm::ApplyPendingLoad() {
  std::optional<TLoadOutcome> outcome = FLoader->TakeResult();
  if (outcome) ApplyOutcome(*outcome);
}

void TMainForm::WaitForLoads() {
  while (!FLoader->Idle()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  QCoreApplication::processEvents();
}

void TMainForm::CancelLoads() {
  FLoader->Cancel();
  ViewPanel->unsetCursor();
}

void TMainForm::ApplyOutcome(TLoadOutcome& Outcome) {
  if (Outcome.FileName != FDocument.FLastFile) return;  // the user has moved on
  ViewPanel->unsetCursor();
  FLastTimings = {};
  FLastTimings.DecodeUs = Outcome.DecodeUs;
  FLastLoadPrefetched = Outcome.Prefetched;
  ++FContentGeneration;
  FreeDrawableCopy();
  FImageCanvas.reset();
  Timer2->stop();
  try {
    if (!Outcome.Document || !Outcome.Result.Loaded()) {
      ResetView();
      ShowLoadFailure(Outcome);
      LeaveBusyState();
      return;
    }
    AdoptDocument(FDocument, *Outcome.Document);
    FDocument.FLoadWarning = Outcome.Warning;
    FDpi = {Outcome.HasDpi, Outcome.DpiX, Outcome.DpiY};
    FImages.SetActiveIndex(0);
    ResetZoom();
    ShowLoadTime();
    if (Outcome.Result.Kind == TLoadKind::Engine) {
      UpdateInfo();
    } else {
      ShowLoadedInfo(LastFile(), Q(Outcome.Result.FormatText), Outcome.Result.Width, Outcome.Result.Height,
                     Outcome.Result.ByteSize);
      SetWindowCaption(Q(ExtractFileName(FDocument.FLastFile)));
    }
    RepaintPaintBox();
    ShowLoadTime();
    FRawRefiner->Shown(FDocument);
  } catch (...) {
    // Whatever failed, the window ends empty.
    ResetView();
    ShowLoadFailure(Outcome);
  }
  LeaveBusyState();
  ++FLoadsShown;
  PrefetchNext();
}

// Why a file shows nothing, in the status bar.
void TMainForm::ShowLoadFailure(const TLoadOutcome& Outcome) {
  const QString name = Q(ExtractFileName(Outcome.FileName));
  QString why;
  if (!FileExists(Q(Outcome.FileName)))
    why = name + ": the file does not exist";
  else if (Outcome.Result.SizeGateRejected)
    why = name + ": smaller than the minimum file size";
  else if (Outcome.Result.NotDetected)
    why = name + ": not a picture this program reads";
  else if (!Outcome.Result.Error.empty())
    why = name + ": " + Q(Outcome.Result.Error);
  else if (Outcome.Document && !Outcome.Document->FLoadNote.empty())
    why = name + ": " + Q(Outcome.Document->FLoadNote);
  else
    why = name + ": truncated, damaged or an unsupported variant of its format";
  StatusBar->SetSimpleText(LangText(ltNoImageLoaded) + " \u2014 " + why);
  FLoadStatus = StatusBar->SimpleText();
}

void TMainForm::ShowLoadTime() {
  FLoadStatus = LangText(ltLastImageLoadedIn) + " " + ThousandsText(FDocument.FLoadTime) + " ms";
  // What to know about the picture shown: a drawing rendered smaller, rows or
  // frames the file did not hold.
  for (const std::string* text : {&FDocument.FLoadNote, &FDocument.FLoadWarning})
    if (!text->empty()) FLoadStatus += "  \u2014 " + Q(*text);
  StatusBar->SetSimpleText(FLoadStatus + ZoomText());
}

QString TMainForm::ZoomText() const {
  if (!FInfoShown) return {};
  return QString("    %1 %").arg(std::lround(PaintBox->Zoom.Scale() * 100));
}

void TMainForm::ResetZoom() {
  PaintBox->Zoom.SetFit();
}

// The next picture in the direction the user is browsing is decoded while
// the current one is looked at.
void TMainForm::PrefetchNext() {
  const QString current = LastFile();
  if (current.isEmpty() || !ReadAhead) return;
  const QStringList pictures = FolderPictures(QFileInfo(current).absolutePath());
  const qsizetype at = pictures.indexOf(QFileInfo(current).absoluteFilePath());
  if (at < 0) return;
  const qsizetype next = at + FBrowseDirection;
  if (next >= 0 && next < pictures.size()) FLoader->Prefetch(S(pictures[next]));
}

QStringList TMainForm::FolderPictures(const QString& Folder) const {
  QStringList result;
  const QFileInfoList files =
      QDir(Folder).entryInfoList(QDir::Files | QDir::Hidden, QDir::Name | QDir::IgnoreCase | QDir::LocaleAware);
  for (const QFileInfo& info : files)
    if (IsLoadable(info.fileName())) result << info.absoluteFilePath();
  return result;
}

void TMainForm::Browse(TBrowse Where) {
  const QString current = LastFile();
  QString folder = QFileInfo(current).absolutePath();
  if (FolderExists(current)) folder = current;
  if (current.isEmpty()) return;
  const QStringList pictures = FolderPictures(folder);
  if (pictures.isEmpty()) return;
  const qsizetype at = pictures.indexOf(QFileInfo(current).absoluteFilePath());
  qsizetype target = 0;
  switch (Where) {
    case Previous:
      target = at < 0 ? 0 : at - 1;
      FBrowseDirection = -1;
      break;
    case Next:
      target = at + 1;
      FBrowseDirection = 1;
      break;
    case First:
      target = 0;
      FBrowseDirection = 1;
      break;
    case Last:
      target = pictures.size() - 1;
      FBrowseDirection = -1;
      break;
  }
  if (target < 0 || target >= pictures.size() || target == at) return;
  MarkFileInTree(pictures[target]);
  SetFileNameLabel(QFileInfo(pictures[target]).fileName() + "    " + FormatByteSize(GetFileSize(S(pictures[target]))));
  RequestLoad(pictures[target]);
}

void TMainForm::ToggleFullScreen() {
  if (isFullScreen()) {
    showNormal();
    LeftPanel->show();
    InfoPanel->show();
  } else {
    LeftPanel->hide();
    InfoPanel->hide();
    showFullScreen();
  }
}

void TMainForm::DeleteCurrentFile() {
  const QString file = LastFile();
  if (!FileExists(file)) return;
  const bool yes = ConfirmDelete
                       ? ConfirmDelete(file)
                       : QMessageBox::question(this, AppName,
                                               QString("Move \"%1\" to the trash?").arg(QFileInfo(file).fileName())) ==
                             QMessageBox::Yes;
  if (!yes) return;
  // The neighbour to show next, found before the file goes.
  const QStringList pictures = FolderPictures(QFileInfo(file).absolutePath());
  const qsizetype at = pictures.indexOf(QFileInfo(file).absoluteFilePath());
  QString next;
  if (at >= 0) next = at + 1 < pictures.size() ? pictures[at + 1] : (at > 0 ? pictures[at - 1] : QString());
  CancelLoads();
  if (!QFile::moveToTrash(file)) {
    StatusBar->SetSimpleText(QFileInfo(file).fileName() + ": could not be moved to the trash");
    return;
  }
  if (next.isEmpty()) {
    SetLastFile(QString());
    ResetView();
    return;
  }
  MarkFileInTree(next);
  SetFileNameLabel(QFileInfo(next).fileName() + "    " + FormatByteSize(GetFileSize(S(next))));
  RequestLoad(next);
}

bool TMainForm::HandleKey(QKeyEvent* Event) {
  const int key = Event->key();
  const Qt::KeyboardModifiers mods = Event->modifiers() & ~Qt::KeypadModifier;
  if (mods == Qt::ControlModifier) {
    switch (key) {
      case Qt::Key_O:
        if (BtnOpen->isEnabled()) BtnOpenClick();
        return true;
      case Qt::Key_S:
        if (BtnSave->isEnabled()) SaveCopy();
        return true;
      case Qt::Key_C:
        if (BtnCopy->isEnabled()) BtnCopyClick();
        return true;
      case Qt::Key_V:
        if (BtnInsertfromClipbrd->isEnabled()) BtnInsertfromClipbrdClick();
        return true;
      default:
        return false;
    }
  }
  if (mods != Qt::NoModifier && mods != Qt::ShiftModifier) return false;
  switch (key) {
    case Qt::Key_Left:
    case Qt::Key_PageUp:
      Browse(Previous);
      return true;
    case Qt::Key_Right:
    case Qt::Key_PageDown:
      Browse(Next);
      return true;
    case Qt::Key_Home:
      Browse(First);
      return true;
    case Qt::Key_End:
      Browse(Last);
      return true;
    case Qt::Key_F11:
    case Qt::Key_Return:
    case Qt::Key_Enter:
      ToggleFullScreen();
      return true;
    case Qt::Key_Escape:
      if (!isFullScreen()) return false;
      ToggleFullScreen();
      return true;
    case Qt::Key_Delete:
      DeleteCurrentFile();
      return true;
    case Qt::Key_Space:
      if (FImages.ImageCount() > 1) BtnNextClick();
      return true;
    default:
      return PaintBox->ZoomKey(key);
  }
}

void TMainForm::keyPressEvent(QKeyEvent* Event) {
  try {
    if (HandleKey(Event)) return;
  } catch (...) {
    CatchErr(std::current_exception());
    return;
  }
  QWidget::keyPressEvent(Event);
}

// ---------------------------------------------------------------------------
// Stepping and animation

void TMainForm::BtnPrevClick() {
  if (FImages.ActiveIndex() > 0) FImages.SetActiveIndex(FImages.ActiveIndex() - 1);
  UpdateInfo();
  RepaintPaintBox();
}

void TMainForm::BtnNextClick() {
  if (FImages.ActiveIndex() + 1 < FImages.ImageCount()) FImages.SetActiveIndex(FImages.ActiveIndex() + 1);
  UpdateInfo();
  RepaintPaintBox();
}

void TMainForm::AnimateClick() {
  const bool run = Animate->isChecked() && Animate->isEnabled() && FImages.ImageCount() >= 2;
  if (!run) {
    Timer2->stop();
  } else if (!Timer2->isActive()) {
    Timer2->setInterval(FrameDelay(FImages.ActiveIndex()));
    Timer2->start();
  }
}

void TMainForm::Timer2Timer() {
  Timer2->stop();
  struct Restart {
    QTimer* Timer;
    ~Restart() { Timer->start(); }
  } restart{Timer2};
  const int32_t next = FImages.ActiveIndex() + 1;
  FImages.SetActiveIndex(next < FImages.ImageCount() ? next : 0);
  Timer2->setInterval(FrameDelay(FImages.ActiveIndex()));
  UpdateInfo();
  RepaintPaintBox();
}

// As browsers do: no delay means 500 ms here, and delays under 20 ms are
// taken as 100 ms (many files say 0 and mean "as fast as sensible").
int TMainForm::FrameDelay(int32_t Index) const {
  const std::vector<int32_t>& delays = FDocument.FFrameDelays;
  if (Index < 0 || size_t(Index) >= delays.size()) return 500;
  return delays[size_t(Index)] < 20 ? 100 : delays[size_t(Index)];
}

void TMainForm::Timer1Timer() {
  Timer1->stop();
  SetLastFile(FStartFile);
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  SetFileNameLabel(Q(ExtractFileName(FDocument.FLastFile)) + "   " + FormatByteSize(GetFileSize(FDocument.FLastFile)));
  LoadCurrentFile();
}

void TMainForm::CheckFilterClick() {
  RepaintPaintBox();
}

// ---------------------------------------------------------------------------
// Display

void TMainForm::ViewPanelResize() {
  const int w = PaintBox->width(), h = PaintBox->height();
  if (w <= 0 || h <= 0 || (w == FDisplay.Width() && h == FDisplay.Height())) return;
  // The old content is drawn over at the next paint, so nothing is resampled.
  FDisplay.Recreate(w, h, ifA8R8G8B8);
  FDisplayCanvas->SyncWithImage();
  FDisplayDirty = true;
}

void TMainForm::ClearDisplay() {
  FDisplayCanvas->SetFillColor32(DisplayGray);
  FDisplayCanvas->FillRect(TRect{0, 0, FDisplay.Width(), FDisplay.Height()});
}

void TMainForm::FreeDrawableCopy() {
  FreeImage(FDrawableCopy);
  FDrawableGeneration = ~uint64_t(0);
  FDrawableIndex = -1;
}

TImageData* TMainForm::DrawableFrame() {
  TImageData* current = FImages.CurrentData();
  if (!current || !TestImage(*current)) return current;
  if (current->Format == ifA8R8G8B8) {
    FreeDrawableCopy();
    return current;
  }
  if (FDrawableGeneration == FContentGeneration && FDrawableIndex == FImages.ActiveIndex() && TestImage(FDrawableCopy))
    return &FDrawableCopy;
  FreeDrawableCopy();
  // The fast canvas draws only A8R8G8B8; every other format would go through
  // per-pixel accessors on every paint, so the frame is converted once.
  const int64_t t0 = NowUs();
  // Scene-linear pictures (OpenEXR) are shown through the sRGB transfer.
  const bool converted = FDocument.FSceneLinear
                             ? CloneImage(*current, FDrawableCopy) && ToneMapToArgb8(FDrawableCopy, ToneMapExposure())
                             : ConvertedCopy(*current, FDrawableCopy);
  if (!converted) {
    FreeDrawableCopy();
    return current;
  }
  FLastTimings.ConvertUs = NowUs() - t0;
  FDrawableGeneration = FContentGeneration;
  FDrawableIndex = FImages.ActiveIndex();
  return &FDrawableCopy;
}

void TMainForm::RenderDisplay() {
  FDisplayDirty = false;  // a failure is reported once, not at every paint
  const int64_t t0 = NowUs();
  FLastTimings.ConvertUs = 0;
  ClearDisplay();
  const int32_t filter = FInfoShown && CheckFilter->isChecked() ? FilterBicubic : FilterNearest;
  const TRect target{0, 0, FDisplay.Width(), FDisplay.Height()};
  const TRect source = FImages.Valid() ? FImages.BoundsRect() : TRect{0, 0, 0, 0};
  if (source.Width() <= 0 || source.Height() <= 0)
    FDisplayRect = TRect{0, 0, 0, 0};
  else if (FInfoShown)
    FDisplayRect = PaintBox->Zoom.TargetRect(source.Width(), source.Height(), target.Width(), target.Height());
  else
    FDisplayRect = FitRectInRect(source, target);
  if (FImages.ImageCount() == 0) return;
  FImageCanvas.reset();
  TImageData* frame = DrawableFrame();
  if (!frame || !TestImage(*frame) || source.Width() <= 0 || source.Height() <= 0) return;
  FImageCanvas = FindCanvasClass(*frame)->CreateForData(frame);
  if (BeforeDrawHook) BeforeDrawHook();
  FImageCanvas->StretchDrawAlpha(source, *FDisplayCanvas, FDisplayRect, filter);
  FLastTimings.DrawUs = NowUs() - t0 - FLastTimings.ConvertUs;
}

void TMainForm::RepaintPaintBox() {
  FDisplayDirty = true;
  RenderDisplay();
  const int64_t t0 = NowUs();
  PaintBox->repaint();
  FLastTimings.BlitUs = NowUs() - t0;
}

void TMainForm::PaintBoxPaint(QPainter& Painter) {
  if (FDisplayDirty) {
    try {
      RenderDisplay();
    } catch (...) {
      CatchErr(std::current_exception());
    }
  }
  if (FImages.ImageCount() == 0 || FDisplay.Width() != PaintBox->width() || FDisplay.Height() != PaintBox->height())
    Painter.fillRect(PaintBox->rect(), Qt::white);
  if (FImages.ImageCount() == 0) return;
  // One copy of the buffer, pixel for pixel: no smoothing, alpha ignored.
  DisplayImage(Painter, TRect{0, 0, FDisplay.Width(), FDisplay.Height()}, FDisplay);
}

// ---------------------------------------------------------------------------
// Folder tree and dropped files

QString TMainForm::TreeSelectedPath() const {
  const QModelIndexList selected = Tree->selectionModel()->selectedRows();
  return selected.isEmpty() ? QString() : FTreeModel->filePath(selected.first());
}

void TMainForm::TreeChange() {
  const QString selected = TreeSelectedPath();
  if (FQuietTree || selected.isEmpty()) return;  // unselected: the view stays as it is
  const QString before = LastFile();
  // The file on view (or on its way) selected again, as the tree does when
  // a folder's listing arrives late: nothing to load, no direction to learn.
  if (!before.isEmpty() && QFileInfo(selected) == QFileInfo(before)) return;
  // Which way the user goes, for the read-ahead.
  if (!before.isEmpty() && QFileInfo(before).absolutePath() == QFileInfo(selected).absolutePath())
    FBrowseDirection =
        QString::compare(QFileInfo(selected).fileName(), QFileInfo(before).fileName(), Qt::CaseInsensitive) < 0 ? -1
                                                                                                                : 1;
  if (FolderExists(selected)) {
    ShowFolder(selected);
    return;
  }
  SetFileNameLabel(QFileInfo(selected).fileName() + "    " + FormatByteSize(GetFileSize(S(selected))));
  if (FileExists(selected) && IsLoadable(selected)) {
    RequestLoad(selected);
  } else {
    CancelLoads();
    SetLastFile(selected);
    ResetView();
    TLoadOutcome outcome;
    outcome.FileName = S(selected);
    outcome.Result.NotDetected = true;
    ShowLoadFailure(outcome);
  }
}

// A folder is a place, not a broken picture: the panel names it and counts
// its pictures.
void TMainForm::ShowFolder(const QString& Folder) {
  CancelLoads();
  SetLastFile(Folder);
  ResetView();
  FExDir = Folder;
  Tree->expand(FTreeModel->index(Folder));
  SetFileNameLabel(QFileInfo(Folder).fileName().isEmpty() ? Folder : QFileInfo(Folder).fileName());
  for (QLabel* l : {LabDim, LabFileFormat, LabDataFormat}) l->clear();
  const qsizetype count = FolderPictures(Folder).size();
  StatusBar->SetSimpleText(count == 1 ? QString("1 picture in this folder")
                                      : QString("%1 pictures in this folder").arg(count));
  FLoadStatus = StatusBar->SimpleText();
}

void TMainForm::TreeKeyDown(int Key) {
  if (FImages.ImageCount() > 1 && Key == Qt::Key_Space) BtnNextClick();
}

int TMainForm::TreeGetImageIndex(const QModelIndex& Node) const {
  if (FTreeModel->NodeHasChildren(Node)) return 1;
  if (IsLoadable(FTreeModel->fileName(Node))) return 0;
  return -1;
}

bool TMainForm::eventFilter(QObject* Watched, QEvent* Event) {
  // Pointers only: events still arrive while the tree is being destroyed.
  if ((Watched == Tree || Watched == FTreeViewport) &&
      (Event->type() == QEvent::KeyPress || Event->type() == QEvent::MouseButtonPress ||
       Event->type() == QEvent::Wheel))
    FScrollTarget.clear();
  // The name is cut to the label's width, which the layout changes.
  if (Watched == LabFileName && Event->type() == QEvent::Resize) SetFileNameLabel(FFileNameText);
  if ((Watched == Tree || Watched == PaintBox) && Event->type() == QEvent::KeyPress) {
    // The window's keys come first; Up and Down stay the tree's own, and
    // move through the folder like any selection change.
    try {
      if (HandleKey(static_cast<QKeyEvent*>(Event))) return true;
    } catch (...) {
      CatchErr(std::current_exception());
      return true;
    }
  }
  return QWidget::eventFilter(Watched, Event);
}

void TMainForm::dragEnterEvent(QDragEnterEvent* Event) {
  if (Event->mimeData()->hasUrls()) Event->acceptProposedAction();
}

void TMainForm::dropEvent(QDropEvent* Event) {
  QStringList files;
  for (const QUrl& url : Event->mimeData()->urls())
    if (url.isLocalFile()) files << url.toLocalFile();
  Event->acceptProposedAction();
  try {
    ApplicationProperties1DropFiles(files);
  } catch (...) {
    CatchErr(std::current_exception());
  }
}

void TMainForm::ApplicationProperties1DropFiles(const QStringList& FileNames) {
  if (FileNames.isEmpty()) return;
  const QString first = FileNames.first();
  if (!FileExists(first) || !TImageDocument::IsSupportedExtension(LowerExtension(S(first)))) return;
  MarkFileInTree(first);
  SetLastFile(first);
  LoadCurrentFile();
}

// ---------------------------------------------------------------------------
// Dialogs

QString TMainForm::BuildDialogFilter() const {
  return Q(::BuildDialogFilter(BuildFilterString(false), S(LangText(ltAllSupportedFormats))));
}

QString TMainForm::RunDialog(QFileDialog* Dialog) {
  if (DialogHook) return DialogHook(Dialog);
  if (Dialog->exec() != QDialog::Accepted) return {};
  return Dialog->selectedFiles().value(0);
}

namespace {

// 1-based position of the dialog's selected filter entry.
int SelectedFilterIndex(QFileDialog* Dialog) {
  return int(Dialog->nameFilters().indexOf(Dialog->selectedNameFilter())) + 1;
}

void SelectFilterIndex(QFileDialog* Dialog, int Index) {
  const QStringList filters = Dialog->nameFilters();
  if (Index >= 1 && Index <= filters.size()) Dialog->selectNameFilter(filters[Index - 1]);
}

// The first entry after the combined one whose masks take FileName.
int FilterIndexForName(const QStringList& Filters, const QString& FileName) {
  const QString name = QFileInfo(FileName).fileName();
  for (qsizetype i = 1; i < Filters.size(); ++i)
    for (const QString& mask : NameFilterMasks(Filters[i]))
      if (mask != "*.*" && QDir::match(mask, name)) return int(i) + 1;
  return -1;
}

}  // namespace

void TMainForm::BtnOpenClick() {
  // Without a remembered folder the dialog starts where the user is browsing.
  OpenDialog1->setDirectory(FOpenDialogInitialDir.isEmpty() ? FolderPart(LastFile()) : FOpenDialogInitialDir);
  OpenDialog1->selectFile(QString());
  SelectFilterIndex(OpenDialog1, FOpenFilterIndex);
  const QString chosen = RunDialog(OpenDialog1);
  FOpenFilterIndex = std::max(1, SelectedFilterIndex(OpenDialog1));
  if (chosen.isEmpty()) return;
  FOpenDialogFileName = chosen;
  FOpenDialogInitialDir = FolderPart(chosen);
  FOpenFileName = chosen;
  SetApplicationTitle(DesignCaption);
  SetLastFile(chosen);
  MarkFileInTree(chosen);
  SetFileNameLabel(QFileInfo(chosen).fileName() + "   " + FormatByteSize(GetFileSize(S(chosen))));
  if (FileExists(chosen) && IsLoadable(chosen)) {
    LoadCurrentFile();
  } else {
    CancelLoads();
    ResetView();
  }
}

// ---------------------------------------------------------------------------
// Save a copy

QString TMainForm::SuggestedSaveName() const {
  const QString last = LastFile();
  if (!last.isEmpty()) return (QFileInfo(last).completeBaseName() + " copy").trimmed();
  return (LangText(ltImageFromClipboard) + " " + " copy").trimmed();
}

void TMainForm::SaveCopy() {
  SaveDialog->setDirectory(FSaveDialogInitialDir.isEmpty() ? FolderPart(LastFile()) : FSaveDialogInitialDir);
  SaveDialog->selectFile(SuggestedSaveName());
  // Preselect the entry of the current file's format; otherwise the entry
  // used last time.
  const int index = FilterIndexForName(SaveDialog->nameFilters(), LastFile());
  SelectFilterIndex(SaveDialog, index > 0 ? index : FSaveFilterIndex);
  QString chosen = RunDialog(SaveDialog);
  FSaveFilterIndex = std::max(1, SelectedFilterIndex(SaveDialog));
  if (chosen.isEmpty()) return;
  // A name typed without an extension takes the chosen entry's, when that
  // entry names exactly one.
  if (QFileInfo(chosen).suffix().isEmpty()) {
    const QStringList masks = NameFilterMasks(SaveDialog->selectedNameFilter());
    if (masks.size() == 1 && masks[0].startsWith("*.") && masks[0] != "*.*") chosen += masks[0].mid(1);
  }
  FSaveFileName = chosen;
  FSaveDialogFileName = chosen;
  FSaveDialogInitialDir = FolderPart(chosen);

  // An animation would change the subimage on view while it is written.
  const bool animating = Timer2->isActive();
  Timer2->stop();
  DisableForWork({Tree, BtnPrev, BtnNext, CheckFilter, BtnOpen, BtnSave, BtnInsertfromClipbrd, BtnCopy, CheckActive});
  struct Closing {
    TMainForm* Form;
    bool Animating;
    ~Closing() {
      Form->EnableAfterWork();
      Form->CheckActive->setEnabled(Form->FImages.ImageCount() > 0);
      if (Animating) Form->Timer2->start();
    }
  } closing{this, animating};
  const std::lock_guard<std::mutex> engine(EngineLock());
  // The export pumps events; a load that waited for the worker now would
  // wait for this very lock.
  FSaving = true;
  struct Saved {
    bool& Flag;
    ~Saved() { Flag = false; }
  } saved{FSaving};
  if (LowerExtension(S(chosen)) == ".svg")
    SaveSvg(chosen);
  else
    FDocument.SaveCopy(S(chosen), CheckActive->isChecked());
}

void TMainForm::EnableAfterWork() {
  const int32_t count = FImages.ImageCount();
  Tree->setEnabled(true);
  BtnPrev->setEnabled(count > 1);
  BtnNext->setEnabled(count > 1);
  CheckFilter->setEnabled(FInfoShown && count > 0);
  BtnOpen->setEnabled(true);
  // The reset state's blank picture is nothing to save or copy.
  BtnSave->setEnabled(FInfoShown && count > 0);
  BtnInsertfromClipbrd->setEnabled(ClipboardTest());
  BtnCopy->setEnabled(FInfoShown && count > 0);
  for (QWidget* w : std::initializer_list<QWidget*>{Tree, InfoPanel, PaintBox, ViewPanel}) w->unsetCursor();
  RestoreFocus();
}

void TMainForm::SaveSvg(const QString& FileName) {
  DisableForWork({Tree, BtnPrev, BtnNext, CheckFilter, BtnOpen, BtnSave, BtnInsertfromClipbrd});
  // Large pictures take a while (a line per pixel): a progress bar at the
  // right of the status bar, moved after every row.
  const TImageData* current = FImages.CurrentData();
  const bool large = current && int64_t(current->Width) * current->Height >= 250000;
  if (large) {
    const int w = std::min(200, StatusBar->width() / 3);
    ProgressBar->setGeometry(StatusBar->width() - w - 4, 2, w, std::max(4, StatusBar->height() - 4));
    ProgressBar->setValue(0);
    ProgressBar->show();
  }
  struct Closing {
    TMainForm* Form;
    ~Closing() {
      Form->FDocument.OnExportProgress = nullptr;
      Form->ProgressBar->hide();
      Form->EnableAfterWork();
    }
  } closing{this};
  FDocument.OnExportProgress = [this, large](int32_t RowsDone, int32_t RowCount) {
    if (large && RowCount > 0) {
      ProgressBar->setMaximum(RowCount);
      ProgressBar->setValue(RowsDone);
    }
    QCoreApplication::processEvents();
  };
  FDocument.SaveCopy(S(FileName), CheckActive->isChecked());
}
