#include "app/main_form.h"

#include "engine/load_limits.h"
#include "app/document/format_table.h"

#include <qdrawutil.h>

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QCompleter>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemWatcher>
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
#include "app/thumbnail_strip.h"
#include "app/window_helpers.h"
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

constexpr int DesignClientWidth = 1201, DesignClientHeight = 791;
constexpr int LeftPanelDesignWidth = 249;

void SetWhiteBackground(QWidget* Widget) {
  QPalette pal = Widget->palette();
  pal.setColor(QPalette::Window, Qt::white);
  Widget->setPalette(pal);
  // A child widget does not paint its palette background by itself; without this the white set
  // above would not be drawn for the panels.
  Widget->setAutoFillBackground(true);
}

// Paints the divider as a raised one-pixel bevel in fixed colours instead of leaving it to the
// desktop style, so that it goes with the bevels of TViewPanel under a dark or flat theme too.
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

// Draws two bevels inside each other, a raised one of 3 pixels and a sunken one of 3 pixels.
// Together they take 6 pixels on each side, which is the margin BuildControls gives this panel's
// layout; change one and the children cover the bevel or leave a gap.
void TViewPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QPalette pal = palette();
  pal.setColor(QPalette::Light, Qt::white);
  pal.setColor(QPalette::Dark, QColor(0x80, 0x80, 0x80));
  pal.setColor(QPalette::Mid, QColor(0xA0, 0xA0, 0xA0));
  qDrawShadePanel(&p, rect(), pal, false, 3);
  qDrawShadePanel(&p, rect().adjusted(3, 3, -3, -3), pal, true, 3);
}

TSplitter::TSplitter(QWidget* Parent) : QSplitter(Qt::Horizontal, Parent) {
  setHandleWidth(7);
  setChildrenCollapsible(false);
  // Keeps both panes at MinSize or more after a drag. With a total of 900 and a MinSize of 30, a
  // drag to 10 becomes 30 and 870, and a drag to 890 becomes 870 and 30. In a splitter too narrow
  // for this, left is not positive and the sizes stay as they are. QSplitter does not emit
  // splitterMoved for setSizes, so the handler does not call itself.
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
  // QSplitter asks for its handles through this override; the splitter passed as parent owns the
  // result.
  return new TBevelSplitterHandle(orientation(), this);
}

// ---------------------------------------------------------------------------
// Construction

TMainForm::TMainForm(const TMainFormOptions& Options) : FImages(FDocument.FImages), FDisplay(128, 128, ifA8R8G8B8) {
  InitImage(FDrawableCopy);
  FLoader = std::make_unique<TLoader>();
  // Frames stay in the format they were decoded in (the display converts
  // the rows it draws), so a read-ahead photo costs its 24 bits.
  FLoader->Prepare = [this](TImageDocument& Doc) {
    if (FColour) FColour->Manage(Doc);
    Doc.FImages.SetActiveIndex(0);
  };
  FLoader->OnResult = [this] {
    QMetaObject::invokeMethod(
        this, [this] { ApplyPendingLoad(); }, Qt::QueuedConnection);
  };
  FLoader->RawPreviewFirst = true;
  FRawRefiner = new TRawPreviewRefiner(*FLoader, [this] { return FDocument.FLastFile; }, this);
  BuildControls();
  FActions.Build();
  FUndo.Build();
  FSort.Build();
  FFileOps.Build();
  FRotation.Build();
  FViewing.Build();
  FSheet.Build();
  Properties->Build();
  FMenu.Build();
  FormCreate(Options);
  FSettings.WatchTermination();
  // What the settings file holds is written soon after it changes, so a
  // session that ends without closing the window loses nothing.
  for (QCheckBox* c : {CheckFilter, CheckActive, Animate, CheckEnlarge, FColour->CheckColour})
    connect(c, &QCheckBox::toggled, this, [this] { FSettings.Changed(); });
  connect(Splitter1, &QSplitter::splitterMoved, this, [this] { FSettings.Changed(); });
  // A picture rewritten while on view (an editor saving it) is read again,
  // once the writer has had a moment to finish.
  FWatcher = new QFileSystemWatcher(this);
  FReloadDelay = new QTimer(this);
  FReloadDelay->setSingleShot(true);
  FReloadDelay->setInterval(300);
  connect(FWatcher, &QFileSystemWatcher::fileChanged, this, [this](const QString& Path) {
    if (Path == LastFile()) FReloadDelay->start();
  });
  connect(FReloadDelay, &QTimer::timeout, this, Guarded([this] {
            if (FInfoShown && FileExists(LastFile()) && !FSaving) RequestLoad(LastFile());
          }));
}

TMainForm::~TMainForm() {
  FLoader.reset();  // the worker stops before anything it reports to goes
  TOrvalisApplication::SetExceptionHook(nullptr);
  Timer1->stop();
  Timer2->stop();
  // The controls and the tree's model call back into this object; they go
  // while it is whole.
  FTreePane.Detach();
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
  Tree = FTreePane.Build(LeftPanel);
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

  InfoPanel = new TInfoPanel(*this, RightPanel);
  rightLayout->addWidget(InfoPanel);
  Lab1 = InfoPanel->Lab1;
  Label1 = InfoPanel->Label1;
  Label2 = InfoPanel->Label2;
  Label3 = InfoPanel->Label3;
  Label4 = InfoPanel->Label4;
  LabFileName = InfoPanel->LabFileName;
  LabDim = InfoPanel->LabDim;
  LabFileFormat = InfoPanel->LabFileFormat;
  LabDataFormat = InfoPanel->LabDataFormat;
  LabActImage = InfoPanel->LabActImage;
  BtnPrev = InfoPanel->BtnPrev;
  BtnNext = InfoPanel->BtnNext;
  BtnOpen = InfoPanel->BtnOpen;
  BtnSave = InfoPanel->BtnSave;
  BtnInsertfromClipbrd = InfoPanel->BtnInsertfromClipbrd;
  BtnCopy = InfoPanel->BtnCopy;
  CheckFilter = InfoPanel->CheckFilter;
  CheckActive = InfoPanel->CheckActive;
  Animate = InfoPanel->Animate;
  CheckEnlarge = InfoPanel->CheckEnlarge;
  FColour = std::make_unique<TColourRoom>(InfoPanel);
  FColour->Place(CheckEnlarge, BtnNext);
  FColour->CheckColour->setFocusPolicy(Qt::TabFocus);
  connect(FColour->CheckColour, &QCheckBox::toggled, this, [this] {
    FLoader->ForgetReadAhead();  // decoded under the old setting
    if (FImages.Valid() && !LastFile().isEmpty()) LoadCurrentFile();
  });

  ViewPanel = new TViewPanel(RightPanel);
  ViewPanel->setObjectName("ViewPanel");
  Properties = new TPropertiesPanel(*this, RightPanel);
  rightLayout->addWidget(Properties->Beside(ViewPanel), 1);
  auto* viewLayout = new QVBoxLayout(ViewPanel);
  viewLayout->setContentsMargins(6, 6, 6, 6);
  viewLayout->setSpacing(0);
  PaintBox = new TImageView(this, ViewPanel);
  PaintBox->OnZoomChanged = [this] {
    RepaintPaintBox();
    FStatus.RefreshZoom();
  };
  PaintBox->setObjectName("PaintBox");
  viewLayout->addWidget(PaintBox, 1);
  Grid = new TThumbnailGrid(*this, ViewPanel);
  viewLayout->addWidget(Grid, 1);
  Strip = new TThumbnailStrip(*this, ViewPanel);
  viewLayout->addWidget(Strip);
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
  // The command-line file is asked for as soon as the window is shown: the
  // first turn of the event loop paints the window; waiting longer only
  // delays the picture.
  Timer1->setInterval(0);
  Timer1->setSingleShot(true);
  Timer2 = new QTimer(this);
  Timer2->setObjectName("Timer2");
  Timer2->setInterval(500);

  connect(BtnPrev, &QToolButton::clicked, this, Guarded([this] { StepSubimage(-1); }));
  connect(BtnNext, &QToolButton::clicked, this, Guarded([this] { StepSubimage(1); }));
  // Like the check boxes' click events, these also run when the state is
  // set from the program (the settings, the busy state).
  connect(Animate, &QCheckBox::toggled, this, Guarded([this] { AnimateClick(); }));
  // Ticked by the user's hand, Animate also pages through a file that is no
  // animation, and resumes a paused one.
  connect(Animate, &QCheckBox::clicked, this, Guarded([this] {
            FUserAnimates = Animate->isChecked();
            FAnimationPaused = false;
            AnimateClick();
          }));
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
            FStatus.RefreshZoom();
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
  LangTexts = LoadLangTexts(LangBaseDir(exeDir), ChooseLanguageId(WindowsLanguageId(QLocale())));
  ApplyLanguage();

  FDisplayCanvas = FindCanvasClass(FDisplay)->CreateForData(FDisplay.CurrentData());

  ResetView();

  FSettings.Locate();

  // Design size, centred on the screen; the settings file replaces both.
  resize(DesignClientWidth, DesignClientHeight);
  Splitter1->setSizes({LeftPanelDesignWidth, DesignClientWidth - LeftPanelDesignWidth - Splitter1->handleWidth()});
  FCentreOnShow = !FileExists(FSettings.FileName);
  if (FCentreOnShow)
    CentreOnScreen();
  else
    FSettings.Read();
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
      FTreePane.ShowFolderInTree(QFileInfo(arg).absoluteFilePath());
      FStartFile = FolderPictures(arg).value(0);
    }
    if (!FStartFile.isEmpty()) {
      SetLastFile(FStartFile);
      StartFileGiven = true;
      FTreePane.MarkFileInTree(FStartFile);
    }
  } else if (const QString stored = FSettings.StoredLastFile;
             FileExists(stored) && !FExDir.isEmpty() &&
             QFileInfo(stored).absolutePath() == QFileInfo(FExDir).absoluteFilePath()) {
    // Where the user left off: the last picture, in its folder.
    FStartFile = stored;
    SetLastFile(FStartFile);
    StartFileGiven = true;
    FTreePane.MarkFileInTree(FStartFile);
  }
  // The start picture decodes while the window is built and shown (its
  // request then takes this read-ahead over), a big JPEG first as a reduced
  // preview that covers the screen, its full decode right after.
  if (!FStartFile.isEmpty()) {
    FLoader->MinimumFileSize = FDocument.MinimumFileSize;
    const QScreen* where = screen() ? screen() : QGuiApplication::primaryScreen();
    const QSize room = where ? where->size() * where->devicePixelRatio() : QSize();
    if (room.isValid())
      FLoader->PrefetchPreview(S(FStartFile), room.width(), room.height());
    else
      FLoader->Prefetch(S(FStartFile));
  }
}

// A stored or design geometry larger than the screen, or off it, is brought
// onto the available area: the whole frame, title bar and borders included
// (known only once a window manager has framed the shown window).
void TMainForm::ClampToScreen() {
  const QScreen* where = screen() ? screen() : QGuiApplication::primaryScreen();
  if (!where || isMaximized() || isFullScreen()) return;
  const QRect room = where->availableGeometry();
  const QSize frame = frameGeometry().size() - size();
  const int w = std::min(width(), room.width() - frame.width());
  const int h = std::min(height(), room.height() - frame.height());
  if (w != width() || h != height()) resize(w, h);
  const int fw = w + frame.width(), fh = h + frame.height();
  const QPoint at(std::clamp(x(), room.left(), room.right() + 1 - fw),
                  std::clamp(y(), room.top(), room.bottom() + 1 - fh));
  if (at != pos()) move(at);
}

void TMainForm::CentreOnScreen() {
  const QScreen* where = screen() ? screen() : QGuiApplication::primaryScreen();
  if (!where) return;
  const QRect room = where->availableGeometry();
  const QSize frame = frameGeometry().size();
  move(room.left() + (room.width() - frame.width()) / 2, room.top() + (room.height() - frame.height()) / 2);
}

// Once shown, the frame the window manager added is known: the first start
// is centred again and every start clamped with it.
void TMainForm::FitFrameAfterShow() {
  if (FFrameChecks <= 0) return;
  --FFrameChecks;
  const bool framed = frameGeometry().size() != size();
  if (framed || FFrameChecks == 0) {
    if (FCentreOnShow) CentreOnScreen();
    ClampToScreen();
    FFrameChecks = 0;
    return;
  }
  QTimer::singleShot(50, this, [this] { FitFrameAfterShow(); });
}

void TMainForm::ApplyLanguage() {
  InfoPanel->ApplyLanguage();
  FActions.ApplyLanguage();
  Strip->ApplyLanguage();
  Grid->ApplyLanguage();
  FMenu.ApplyLanguage();
  FColour->CheckColour->setText(LangText(ltColourManagement));
  FColour->ProfileText = LangText(ltProfile);
  FColour->NameText = [this](const QString& Name) { return FStatus.UserText(Name, TMessageKind::Name); };
  UnsupportedText = LangText(ltFormatNotSupported);
  FormResize();
}

QString TMainForm::LangText(int Index) const {
  // Falls back entry by entry: a language file that ends early still supplies its own texts, and
  // the built-in ones fill in the rest. An index in neither list gives an empty string.
  return Index >= 0 && Index < LangTexts.size() ? LangTexts[Index] : BuiltInLangTexts().value(Index);
}

QString TMainForm::LastFile() const {
  return Q(FDocument.FLastFile);
}
void TMainForm::SetLastFile(const QString& FileName) {
  FDocument.FLastFile = S(FileName);
  if (Strip) Strip->SetCurrent(FileName);
}

// ---------------------------------------------------------------------------
// Show and close

void TMainForm::showEvent(QShowEvent* Event) {
  QWidget::showEvent(Event);
  if (!FShown) {
    FShown = true;
    FormShow();
    FFrameChecks = 20;
    QTimer::singleShot(0, this, [this] { FitFrameAfterShow(); });
  }
}

void TMainForm::FormShow() {
  // Needs the formats that FormCreate registered. The filter numbers kept in the settings are
  // positions in the list built here.
  DialogFilter = BuildDialogFilter();
  const QStringList filters = DialogNameFilters(DialogFilter);
  OpenDialog1->setNameFilters(filters);
  SaveDialog->setNameFilters(filters);
  // Loading waits for the timer, so that the window is not blocked within its own show event.
  if (StartFileGiven) Timer1->start();
}

void TMainForm::closeEvent(QCloseEvent* Event) {
  FormClose();
  Event->accept();
}

void TMainForm::FormClose() {
  FSettings.Write();
}

void TMainForm::moveEvent(QMoveEvent* Event) {
  QWidget::moveEvent(Event);
  FSettings.Changed();
}

void TMainForm::changeEvent(QEvent* Event) {
  QWidget::changeEvent(Event);
  if (Event->type() == QEvent::WindowStateChange) FSettings.Changed();
}

void TMainForm::resizeEvent(QResizeEvent* Event) {
  QWidget::resizeEvent(Event);
  FSettings.Changed();
  FormResize();
}

// The information panel lays itself out; only the file name, which is cut
// to the label's width, depends on the width.
void TMainForm::FormResize() {}

// ---------------------------------------------------------------------------
// Errors

void TMainForm::CatchErr(const std::exception_ptr& Error) {
  FStatus.ShowError(ExceptionMessage(Error));
}

// ---------------------------------------------------------------------------
// Text helpers

QString TMainForm::ThousandsText(int64_t Value) const {
  const QLocale locale;
  const bool negative = Value < 0;
  // Negating the smallest 64-bit value directly would overflow. Adding 1 first and giving it back
  // as unsigned avoids that: -5 becomes -(-4) + 1 = 5.
  const QString digits = QString::number(negative ? -(Value + 1) + uint64_t(1) : uint64_t(Value));
  QString out;
  for (qsizetype i = 0; i < digits.size(); ++i) {
    // A separator goes in wherever a multiple of three digits is left: in 1234567 before the 2,
    // with six left, and before the 5, with three left.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += locale.groupSeparator();
    out += digits[i];
  }
  return negative ? locale.negativeSign() + out : out;
}

QString TMainForm::FormatByteSize(int64_t Count) const {
  QString text = Q(::FormatByteSize(Count, '.'));
  if (Count >= 1024) text.replace('.', QLocale().decimalPoint());
  // The unit in the window's language.
  const QStringList english = BuiltInLangTexts().value(ltByteUnits).split(' '), units = LangText(ltByteUnits).split(' ');
  const qsizetype space = text.lastIndexOf(' ');
  const qsizetype unit = english.indexOf(text.mid(space + 1));
  if (space > 0 && unit >= 0 && units.size() == english.size()) text = text.left(space + 1) + units[unit];
  return text;
}

QString TMainForm::PixelFormatText(TPixelFormat PixelFormat) const {
  // There is no default label, so a compiler can warn when the enumeration gains a value. A value
  // outside the listed ones falls through to the text for unknown.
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
  InfoPanel->SetFileNameLabel(Text);
}

bool TMainForm::ClipboardTest() const {
  return ::ClipboardTest();
}

void TMainForm::BtnCopyClick() {
  if (FTiledView.RefuseWholePicture()) return;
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
  const int64_t byteSize = stream.Size();
  CancelLoads();
  FTiledView.Clear();
  FImages.Clear();
  FDocument.FLoadNote.clear();
  FDocument.FLoadWarning.clear();
  FDocument.FFrameFormats.clear();
  FDocument.FFrameSizes.clear();
  FDocument.FFrameDelays.clear();
  // Nothing of the file shown before belongs to the pasted picture.
  FDocument.FFrameMetadata.clear();
  FDocument.FLoopCount = -1;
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
  LabDim->setText(InfoPanel->DimensionsText(bitmap.Width(), bitmap.Height()));
  SetFileNameLabel(LangText(ltImageFromClipboard) + "  " + FormatByteSize(byteSize));
  LabFileFormat->setText("Windows BitMap");
  LabDataFormat->setText(InfoPanel->DataFormatText(FImages.Format(), FImages.Size()));
  InfoPanel->ShowSubimage();
  BtnSave->setEnabled(true);
  BtnCopy->setEnabled(true);
  CheckFilter->setEnabled(true);
  FInfoShown = true;
  SetApplicationTitle(LangText(ltImageFromClipboard));
  SetWindowCaption(LangText(ltImageFromClipboard));
  ResetZoom();
  RepaintPaintBox();
  Properties->PictureChanged();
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
  InfoPanel->ShowNothing();
  FColour->Clear();
  FStatus.SetMessage(LangText(ltNoImageLoaded));
  FInfoShown = false;
  SetApplicationTitle(DesignCaption);
  SetWindowCaption(QString());
  FDpi = {};
  FTiledView.Clear();
  FDocument.Reset();
  FDocument.FLoadNote.clear();
  FDocument.FLoadWarning.clear();
  ++FContentGeneration;
  FreeDrawableCopy();
  FImageCanvas.reset();
  if (FImages.Valid()) FImageCanvas = FindCanvasClass(FImages)->CreateForData(FImages.CurrentData());
  RepaintPaintBox();
  Properties->PictureChanged();
}

void TMainForm::UpdateInfo() {
  InfoPanel->ShowEngineInfo();
  FColour->ShowProfile(FDocument, FImages.ActiveIndex());
  FInfoShown = true;
  Properties->PictureChanged();
  const QString name = Q(ExtractFileName(FDocument.FLastFile));
  SetApplicationTitle(name);
  SetWindowCaption(name);
}

void TMainForm::ShowLoadedInfo(const QString& FileName, const QString& FormatText, int32_t Width, int32_t Height,
                               int64_t ByteSize) {
  FImages.SetActiveIndex(0);
  // The back end's own format text and byte count give way to the naming
  // every load shares.
  (void)FormatText;
  (void)ByteSize;
  InfoPanel->ShowLoadedInfo(FileName, Width, Height);
  FColour->ShowProfile(FDocument, FImages.ActiveIndex());
  FInfoShown = true;
  Properties->PictureChanged();
}

// ---------------------------------------------------------------------------
// Loading

// Explicit loads (open, drop, command line, a file from the clipboard) wait
// for their picture; the decode still runs on the worker.
void TMainForm::LoadCurrentFile() {
  // The request is dropped during a save, not put off; SaveCopy explains the lock behind it.
  if (FSaving) return;
  RequestLoad(LastFile());
  // Blocks this thread until the worker answers. The call OnResult may have queued meanwhile then
  // finds no result and does nothing.
  std::optional<TLoadOutcome> outcome = FLoader->WaitResult();
  if (outcome) ApplyOutcome(*outcome);
}

void TMainForm::RequestLoad(const QString& File) {
  SetLastFile(File);
  FLoader->MinimumFileSize = FDocument.MinimumFileSize;
  FLoader->Request(S(File));
  ViewPanel->setCursor(Qt::BusyCursor);
  // The picture on view stays until the new one arrives; the line says what comes.
  FStatus.ShowLoading(File);
  if (!FInfoShown)
    for (QLabel* l : {LabDim, LabFileFormat, LabDataFormat})
      l->setText(LangText(ltLoading).arg(QFileInfo(File).fileName()));
}

void TMainForm::ApplyPendingLoad() {
  // Empty when LoadCurrentFile has already taken the result this call was queued for.
  std::optional<TLoadOutcome> outcome = FLoader->TakeResult();
  if (outcome) ApplyOutcome(*outcome);
}

void TMainForm::WaitForLoads() {
  while (!FLoader->Idle()) {
    // Keeps events running while it waits, so that results can be applied; the sleep stops the
    // loop from using a whole processor core.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  // A last round, for a result that was queued just as the worker became idle.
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
  FAnimationPaused = false;
  FUserAnimates = false;
  try {
    if (!Outcome.Document || !Outcome.Result.Loaded()) {
      ResetView();
      FStatus.ShowLoadFailure(Outcome);
      FBusy.LeaveAfterLoad();
      if (Strip) Strip->PictureShown();
      return;
    }
    if (FTiledView.Show(Outcome)) {
      FBusy.LeaveAfterLoad();
      ++FLoadsShown;
      WatchShownFile();
      return;
    }
    FViewing.BeforeNewPicture();
    AdoptDocument(FDocument, *Outcome.Document);
    FDocument.FLoadWarning = Outcome.Warning;
    FDpi = {Outcome.HasDpi, Outcome.DpiX, Outcome.DpiY};
    FImages.SetActiveIndex(0);
    FViewing.PlaceNewPicture();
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
    FStatus.ShowLoadFailure(Outcome);
  }
  FBusy.LeaveAfterLoad();
  if (Strip) Strip->PictureShown();
  ++FLoadsShown;
  FSettings.Changed();
  WatchShownFile();
  PrefetchNext();
}

void TMainForm::ShowLoadTime() {
  FStatus.ShowLoadTime();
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
  // The read-ahead takes only what the picture on view leaves of the frame
  // budget.
  const int64_t room = GetLoadFrameBudget() - FDocument.HeldBytes();
  if (room > 0 && next >= 0 && next < pictures.size()) FLoader->Prefetch(S(pictures[next]), room);
}

QStringList TMainForm::FolderPictures(const QString& Folder) const {
  return FTreePane.FolderPictures(Folder);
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
  FTreePane.MarkFileInTree(pictures[target]);
  SetFileNameLabel(QFileInfo(pictures[target]).fileName() + "    " + FormatByteSize(GetFileSize(S(pictures[target]))));
  RequestLoad(pictures[target]);
}

void TMainForm::ToggleFullScreen() {
  if (isFullScreen()) {
    if (FMaximizedBeforeFullScreen)
      showMaximized();
    else
      showNormal();
    LeftPanel->show();
    InfoPanel->show();
    const QList<int> sizes = Splitter1->sizes();
    Splitter1->setSizes({FTreeWidthBeforeFullScreen,
                         std::max(0, sizes.value(0) + sizes.value(1) - FTreeWidthBeforeFullScreen)});
  } else {
    FMaximizedBeforeFullScreen = isMaximized();
    FTreeWidthBeforeFullScreen = Splitter1->sizes().value(0);
    // The keyboard stays with the picture, not a hidden button Space would press.
    PaintBox->setFocus(Qt::OtherFocusReason);
    LeftPanel->hide();
    InfoPanel->hide();
    showFullScreen();
  }
}

void TMainForm::DeleteCurrentFile() { FFileOps.Trash(); }

bool TMainForm::HandleKey(QKeyEvent* Event) {
  return FActions.HandleKey(Event);
}

void TMainForm::keyPressEvent(QKeyEvent* Event) {
  try {
    if (HandleKey(Event)) return;
  } catch (...) {
    // An exception must not leave an event handler for Qt's event loop, so it ends in the status
    // bar; the key is then treated as handled.
    CatchErr(std::current_exception());
    return;
  }
  QWidget::keyPressEvent(Event);
}

// ---------------------------------------------------------------------------
// Stepping and animation

void TMainForm::BtnPrevClick() {
  // Stops at the first frame, unlike the animation, which wraps. The new index alone makes
  // DrawableFrame convert again, as the index is part of what it compares.
  if (FImages.ActiveIndex() > 0) FImages.SetActiveIndex(FImages.ActiveIndex() - 1);
  UpdateInfo();
  RepaintPaintBox();
}

void TMainForm::BtnNextClick() {
  if (FImages.ActiveIndex() + 1 < FImages.ImageCount()) FImages.SetActiveIndex(FImages.ActiveIndex() + 1);
  UpdateInfo();
  RepaintPaintBox();
}

bool TMainForm::IsAnimation() const {
  return FImages.ImageCount() > 1 && !FDocument.FFrameDelays.empty();
}

bool TMainForm::AnimationWanted() const {
  return Animate->isChecked() && Animate->isEnabled() && FImages.ImageCount() >= 2 &&
         (IsAnimation() || FUserAnimates) && !FAnimationPaused;
}

void TMainForm::PlayPauseOrNext() {
  if (Timer2->isActive() || (FAnimationPaused && Animate->isChecked() && Animate->isEnabled())) {
    FAnimationPaused = !FAnimationPaused;
    AnimateClick();
    return;
  }
  if (FImages.ImageCount() > 1) BtnNextClick();
}

void TMainForm::StepSubimage(int Step) {
  if (Timer2->isActive()) {
    FAnimationPaused = true;
    Timer2->stop();
  }
  if (Step < 0)
    BtnPrevClick();
  else
    BtnNextClick();
}

void TMainForm::AnimateClick() {
  if (!AnimationWanted()) {
    Timer2->stop();
  } else if (!Timer2->isActive()) {
    Timer2->setInterval(FrameDelay(FImages.ActiveIndex()));
    Timer2->start();
  }
}

void TMainForm::Timer2Timer() {
  // Stopped while the frame is drawn, so a slow frame does not use up the time of the next.
  Timer2->stop();
  // Starts the timer again when the function is left, by an exception too, so one bad frame does
  // not end the animation. It runs last and therefore uses the interval set below.
  struct Restart {
    QTimer* Timer;
    ~Restart() { Timer->start(); }
  } restart{Timer2};
  const int32_t next = FImages.ActiveIndex() + 1;
  // After the last frame the animation goes back to the first.
  FImages.SetActiveIndex(next < FImages.ImageCount() ? next : 0);
  Timer2->setInterval(FrameDelay(FImages.ActiveIndex()));
  UpdateInfo();
  RepaintPaintBox();
}

// As browsers do: no delay means 500 ms here, and delays under 20 ms are
// taken as 100 ms (many files say 0 and mean "as fast as sensible").
int TMainForm::FrameDelay(int32_t Index) const {
  const std::vector<int32_t>& delays = FDocument.FFrameDelays;
  // An index outside the list counts as no delay. Within it, 0 and 19 both give 100, while 20 and
  // 40 stay as they are.
  if (Index < 0 || size_t(Index) >= delays.size()) return 500;
  return delays[size_t(Index)] < 20 ? 100 : delays[size_t(Index)];
}

void TMainForm::Timer1Timer() {
  Timer1->stop();
  // Set again because the tree or another control may have changed the current file since the
  // timer was started.
  SetLastFile(FStartFile);
  // Lets the window paint itself before LoadCurrentFile blocks this thread.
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
  FPicture.Resize();
}

void TMainForm::ClearDisplay() {
  FPicture.Clear();
}

void TMainForm::RenderDisplay() {
  FPicture.Render();
}

void TMainForm::PaintBoxPaint(QPainter& Painter) {
  FPicture.Paint(Painter);
}

void TMainForm::FreeDrawableCopy() {
  FPicture.FreeDrawableCopy();
}

void TMainForm::RepaintPaintBox() {
  FDisplayDirty = true;
  // Rendered here and not in the paint event, so an exception reaches the caller. ApplyOutcome
  // relies on that to end with an empty view when drawing fails.
  RenderDisplay();
  const int64_t t0 = NowUs();
  // repaint() paints before it returns, which update() would not, so the measured time covers the
  // copy to the screen.
  PaintBox->repaint();
  FLastTimings.BlitUs = NowUs() - t0;
}

void TMainForm::WatchShownFile() {
  if (const QStringList watched = FWatcher->files(); !watched.isEmpty()) FWatcher->removePaths(watched);
  if (FInfoShown && FileExists(LastFile())) FWatcher->addPath(LastFile());
}

// ---------------------------------------------------------------------------
// Folder tree and dropped files

QString TMainForm::TreeSelectedPath() const {
  return FTreePane.SelectedPath();
}

void TMainForm::TreeChange() {
  FTreePane.SelectionChanged();
}

void TMainForm::TreeKeyDown(int Key) {
  if (Key == Qt::Key_Space) PlayPauseOrNext();
}

int TMainForm::TreeGetImageIndex(const QModelIndex& Node) const {
  return FTreePane.ImageIndex(Node);
}

void TMainForm::dragEnterEvent(QDragEnterEvent* Event) {
  if (Event->mimeData()->hasUrls()) Event->acceptProposedAction();
}

void TMainForm::dropEvent(QDropEvent* Event) {
  // Addresses that are not local files are left out; the list may therefore be empty, which the
  // handler below accepts.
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
  FTreePane.MarkFileInTree(first);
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
  const bool accepted = Dialog->exec() == QDialog::Accepted;
  // A completion list still open when the dialog closed would stay drawn
  // over the view.
  for (QCompleter* completer : Dialog->findChildren<QCompleter*>())
    if (completer->popup()) completer->popup()->hide();
  if (!accepted) return {};
  return Dialog->selectedFiles().value(0);
}

namespace {

// 1-based position of the dialog's selected filter entry.
int SelectedFilterIndex(QFileDialog* Dialog) {
  // A filter that is not in the list gives -1 + 1 = 0, which the callers raise to 1.
  return int(Dialog->nameFilters().indexOf(Dialog->selectedNameFilter())) + 1;
}

void SelectFilterIndex(QFileDialog* Dialog, int Index) {
  const QStringList filters = Dialog->nameFilters();
  // A position outside the list, for example from settings written with more formats, leaves the
  // dialog's filter as it is.
  if (Index >= 1 && Index <= filters.size()) Dialog->selectNameFilter(filters[Index - 1]);
}

// The first entry after the combined one whose masks take FileName.
int FilterIndexForName(const QStringList& Filters, const QString& FileName) {
  const QString name = QFileInfo(FileName).fileName();
  // Starts behind the combined entry, which would match first each time. With All, JPEG and PNG,
  // "a.png" matches at i = 2 and gives position 3. The mask "*.*" is passed over because it says
  // nothing about the format.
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
  FTreePane.MarkFileInTree(chosen);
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
  // Only the last extension is dropped: "photo.old.jpg" becomes "photo.old copy". For a name
  // without further dots, SaveCopy can then add the extension of the chosen entry.
  if (!last.isEmpty()) return (QFileInfo(last).completeBaseName() + " copy").trimmed();
  return (LangText(ltImageFromClipboard) + " " + " copy").trimmed();
}

void TMainForm::SaveCopy() {
  if (FTiledView.RefuseWholePicture()) return;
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
  FBusy.Enter({Tree, BtnPrev, BtnNext, CheckFilter, BtnOpen, BtnSave, BtnInsertfromClipbrd, BtnCopy, CheckActive});
  struct Closing {
    TMainForm* Form;
    bool Animating;
    ~Closing() {
      Form->FBusy.Leave();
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
  // Where the copy went (a format of single pictures says how it split
  // them), and what of the picture's metadata the format could not keep.
  const std::string note = SeveralPicturesSaveNote(S(chosen), CheckActive->isChecked() ? 1 : FImages.ImageCount());
  QString original;
  QString text = note.empty() ? LangText(ltSavedTo).arg(QDir::toNativeSeparators(chosen))
                              : FStatus.UserText(Q(note), TMessageKind::SaveNote, &original);
  for (const std::string& w : FDocument.FSaveWarnings) text += "; " + FStatus.UserText(Q(w), TMessageKind::SaveNote, &original);
  FStatus.SetMessage(text, original);
}

void TMainForm::SaveSvg(const QString& FileName) {
  FBusy.Enter({Tree, BtnPrev, BtnNext, CheckFilter, BtnOpen, BtnSave, BtnInsertfromClipbrd});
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
      Form->FBusy.Leave();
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
