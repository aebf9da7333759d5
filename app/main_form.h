// The viewer window. TMainForm builds the window from its rooms (the
// information panel, the tree, the status line, the actions, the busy state,
// the settings binding), wires them, and keeps loading, stepping, animation
// and the scaled display. All decoding goes through the Qt-free
// TImageDocument; this class keeps what is on the screen.
#pragma once

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QWidget>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include "app/busy_state.h"
#include "app/colour_room.h"
#include "app/document/image_document.h"
#include "app/file_operations.h"
#include "app/image_view.h"
#include "app/info_panel.h"
#include "app/loader.h"
#include "app/picture_display.h"
#include "app/tiled_view.h"
#include "app/properties_panel.h"
#include "app/rotation_room.h"
#include "app/settings_binding.h"
#include "app/shortcut_sheet.h"
#include "app/sort_room.h"
#include "app/status_line.h"
#include "app/tree_pane.h"
#include "app/undo_history.h"
#include "app/viewing_room.h"
#include "app/window_actions.h"
#include "app/window_menu.h"
#include "engine/canvas.h"
#include "engine/containers.h"
#include "platform/bitmap.h"

class QFileDialog;
class QFileSystemWatcher;
class QProgressBar;
class TFolderTreeModel;
class TThumbnailGrid;
class TThumbnailStrip;
class TMainForm;

// Panel with a raised outer and a lowered inner bevel, 3 pixels each.
class TViewPanel : public QFrame {
 public:
  explicit TViewPanel(QWidget* Parent);

 protected:
  void paintEvent(QPaintEvent* Event) override;
};

// Splitter whose handle is drawn as a silver bevelled bar; a drag may not
// make either side narrower than MinSize.
class TSplitter : public QSplitter {
 public:
  explicit TSplitter(QWidget* Parent);
  int MinSize = 300;

 protected:
  QSplitterHandle* createHandle() override;
};

struct TMainFormOptions {
  QString ExeDir;         // folder of the Lang/ files; empty: the executable's folder
  QStringList Arguments;  // command-line arguments after the program's name
};

// Time spent in the last load and the paint that showed it (microseconds).
struct TLoadTimings {
  int64_t DecodeUs = 0;   // the document's load: decoding and the conversion of undrawable formats
  int64_t ConvertUs = 0;  // the drawable 32-bit copy of the frame, when the frame needed one
  int64_t DrawUs = 0;     // clearing the buffer and stretch-drawing the frame into it
  int64_t BlitUs = 0;     // the buffer onto the screen
};

class TMainForm : public QWidget {
 public:
  explicit TMainForm(const TMainFormOptions& Options = {});
  ~TMainForm() override;

  // --- controls (objectName = field name) ---
  QWidget* LeftPanel = nullptr;
  QTreeView* Tree = nullptr;
  TSplitter* Splitter1 = nullptr;
  QWidget* RightPanel = nullptr;
  TInfoPanel* InfoPanel = nullptr;
  QLabel* Lab1 = nullptr;
  QLabel* Label1 = nullptr;
  QLabel* Label2 = nullptr;
  QLabel* Label3 = nullptr;
  QLabel* Label4 = nullptr;
  QLabel* LabFileName = nullptr;
  QLabel* LabDim = nullptr;
  QLabel* LabFileFormat = nullptr;
  QLabel* LabDataFormat = nullptr;
  QLabel* LabActImage = nullptr;
  QToolButton* BtnPrev = nullptr;
  QToolButton* BtnNext = nullptr;
  QPushButton* BtnOpen = nullptr;
  QPushButton* BtnSave = nullptr;
  QPushButton* BtnInsertfromClipbrd = nullptr;
  QPushButton* BtnCopy = nullptr;
  QCheckBox* CheckFilter = nullptr;
  QCheckBox* CheckActive = nullptr;
  QCheckBox* Animate = nullptr;
  QCheckBox* CheckEnlarge = nullptr;  // "Enlarge small pictures"
  TViewPanel* ViewPanel = nullptr;
  TImageView* PaintBox = nullptr;
  TStatusBar* StatusBar = nullptr;
  TThumbnailStrip* Strip = nullptr;  // thumbnails of the folder below the view
  TThumbnailGrid* Grid = nullptr;    // the folder's thumbnails in place of the view (Ctrl+G)
  TPropertiesPanel* Properties = nullptr;  // beside the view ("i")
  QTimer* Timer1 = nullptr;  // single shot once shown: the command-line file
  QTimer* Timer2 = nullptr;  // 500 ms: animation
  QFileDialog* OpenDialog1 = nullptr;
  QFileDialog* SaveDialog = nullptr;
  QProgressBar* ProgressBar = nullptr;  // in the status bar while a long export runs

  // --- state ---
  TImageDocument FDocument;
  TMultiImage& FImages;
  bool FInfoShown = false;
  QStringList LangTexts;
  QString UnsupportedText = "Selected item format not supported";
  bool StartFileGiven = false;
  QString FOpenFileName, FSaveFileName;
  // Dialog state kept for the settings file.
  QString FOpenDialogInitialDir, FSaveDialogInitialDir;
  QString FOpenDialogFileName, FSaveDialogFileName;
  int FOpenFilterIndex = 1, FSaveFilterIndex = 1;
  QString FExDir;        // the tree's folder
  QString DialogFilter;  // "desc|masks|..." of both dialogs
  // Runs a dialog and gives the chosen file name, empty when cancelled. Tests
  // replace it; unset, the dialog runs modally.
  std::function<QString(QFileDialog*)> DialogHook;

  TSingleImage FDisplay;
  std::unique_ptr<TImagingCanvas> FDisplayCanvas;
  std::unique_ptr<TImagingCanvas> FImageCanvas;
  TRect FDisplayRect{0, 0, 0, 0};  // where the last paint put the frame in FDisplay
  TLoadTimings FLastTimings;
  bool FLastLoadPrefetched = false;  // the last picture came from the read-ahead
  uint64_t FLoadsShown = 0;          // loads shown so far (the benchmarks wait on it)
  bool ReadAhead = true;             // decode the next file of the folder ahead
  bool FlatBackground = false;       // transparent areas on the view's gray, not on a checkerboard
  bool FSaving = false;              // a save holds the engine
  // Called before a frame is drawn; lets a test make a paint fail.
  std::function<void()> BeforeDrawHook;

  QString LastFile() const;
  void SetLastFile(const QString& FileName);

  // --- routines ---
  void LoadCurrentFile();
  void ResetView();
  void UpdateInfo();
  void ShowLoadedInfo(const QString& FileName, const QString& FormatText, int32_t Width, int32_t Height,
                      int64_t ByteSize);
  void SetFileNameLabel(const QString& Text);
  QString FormatByteSize(int64_t Count) const;
  // Whole number with the locale's thousands separator ("%.0n").
  QString ThousandsText(int64_t Value) const;
  QString PixelFormatText(TPixelFormat PixelFormat) const;
  QString FormatDescription(const QString& Ext) const;
  QString LangText(int Index) const;
  bool ClipboardTest() const;
  void BtnCopyClick();
  void BtnInsertfromClipbrdClick();
  // The application's title (the task bar's text for the window).
  QString ApplicationTitle() const;

  // --- handlers ---
  void CatchErr(const std::exception_ptr& Error);
  void BtnPrevClick();
  void BtnNextClick();
  void AnimateClick();
  // Space: pauses or resumes a playing animation, else the next subimage.
  void PlayPauseOrNext();
  // One subimage back (-1) or on (+1); a playing animation pauses there.
  void StepSubimage(int Step);
  // The file is an animation: several frames with display times.
  bool IsAnimation() const;
  // Animate ticked and something to animate, not paused by the user.
  bool AnimationWanted() const;
  void CheckFilterClick();
  void Timer1Timer();
  void Timer2Timer();
  void FormResize();
  void ViewPanelResize();
  void PaintBoxPaint(QPainter& Painter);
  void ClearDisplay();
  // Redraws the buffer now and puts it on the screen; a failure while
  // drawing reaches the caller.
  void RepaintPaintBox();

  // --- background loading and browsing ---
  // Starts decoding File and returns at once; the newest request wins.
  void RequestLoad(const QString& File);
  // Shows the result of the newest request when it is ready.
  void ApplyPendingLoad();
  // Waits until every requested load is shown (tests, start-up).
  void WaitForLoads();
  void CancelLoads();
  TLoader& Loader() { return *FLoader; }
  // Pictures of File's folder the window loads, in the tree's order.
  QStringList FolderPictures(const QString& Folder) const;
  // Moves to another picture of the folder: Step = -1/+1, or First/Last.
  enum TBrowse { Previous, Next, First, Last };
  void Browse(TBrowse Where);
  // Every window-wide key; true when it was used.
  bool HandleKey(QKeyEvent* Event);
  void ToggleFullScreen();
  void DeleteCurrentFile();
  // Asks before moving a file to the trash; tests replace it.
  std::function<bool(const QString& FileName)> ConfirmDelete;
  // Display time of subimage Index in ms.
  int FrameDelay(int32_t Index) const;
  // The "12 %" part of the status bar.
  QString ZoomText() const { return FStatus.ZoomText(); }
  void ResetZoom();
  void ShowLoadTime();
  void SetWindowCaption(const QString& Name);
  std::mutex& EngineLock() { return TLoader::EngineMutex(); }
  const TColourRoom& ColourRoom() const { return *FColour; }

  // --- folder tree, dialogs, saving ---
  void TreeChange();
  // Key is a Qt key code; the key still reaches the tree.
  void TreeKeyDown(int Key);
  // Picture of a tree node: 1 a node with children, 0 a readable image
  // file, -1 the tree's own picture.
  int TreeGetImageIndex(const QModelIndex& Node) const;
  QString TreeSelectedPath() const;
  void ApplicationProperties1DropFiles(const QStringList& FileNames);
  QString BuildDialogFilter() const;
  void BtnOpenClick();
  void SaveCopy();  // BtnSave
  void SaveSvg(const QString& FileName);
  QString SuggestedSaveName() const;
  TFolderTreeModel* TreeModel() const { return FTreePane.Model(); }
  // The tree view's node of Path.
  QModelIndex TreeIndex(const QString& Path) { return FTreePane.ViewIndex(Path); }

  // --- rooms ---
  TStatusLine FStatus{*this};
  TBusyState FBusy{*this};
  TSettingsBinding FSettings{*this};
  TTreePane FTreePane{*this};
  TWindowActions FActions{*this};
  TPictureDisplay FPicture{*this};
  TRotationRoom FRotation{*this};
  TViewingRoom FViewing{*this};
  TShortcutSheet FSheet{*this};
  TTiledView FTiledView{*this};
  TWindowMenu FMenu{*this};
  TUndoHistory FUndo{*this};
  TSortRoom FSort{*this};
  TFileOperations FFileOps{*this};

 protected:
  void showEvent(QShowEvent* Event) override;
  void closeEvent(QCloseEvent* Event) override;
  void resizeEvent(QResizeEvent* Event) override;
  void moveEvent(QMoveEvent* Event) override;
  void changeEvent(QEvent* Event) override;
  void dragEnterEvent(QDragEnterEvent* Event) override;
  void dropEvent(QDropEvent* Event) override;
  void keyPressEvent(QKeyEvent* Event) override;

 private:
  void BuildControls();
  void FormCreate(const TMainFormOptions& Options);
  void FormShow();
  void FormClose();
  void ApplyLanguage();
  void SetApplicationTitle(const QString& Title);
  void ApplyOutcome(TLoadOutcome& Outcome);
  void PrefetchNext();
  void ClampToScreen();
  void CentreOnScreen();
  void FitFrameAfterShow();
  QString RunDialog(QFileDialog* Dialog);
  void FreeDrawableCopy();
  void RenderDisplay();
  // The file on view is watched: changed on disk, it is read again.
  void WatchShownFile();
  QFileSystemWatcher* FWatcher = nullptr;
  QTimer* FReloadDelay = nullptr;

  template <class F>
  auto Guarded(F Handler) {
    return [this, Handler] {
      try {
        Handler();
      } catch (...) {
        CatchErr(std::current_exception());
      }
    };
  }

  friend class TStatusLine;
  friend class TBusyState;
  friend class TSettingsBinding;
  friend class TTreePane;
  friend class TWindowActions;
  friend class TInfoPanel;
  friend class TPictureDisplay;
  friend class TRotationRoom;
  friend class TTiledView;
  friend class TPropertiesPanel;

  QString FStartFile;
  QString FApplicationTitle;
  std::unique_ptr<TColourRoom> FColour;  // made with the panel, before any load
  std::unique_ptr<TLoader> FLoader;
  class TRawPreviewRefiner* FRawRefiner = nullptr;  // a child object
  int FBrowseDirection = 1;  // where the user is heading in the folder
  struct TDpi {
    bool Known = false;
    double X = 0, Y = 0;
  } FDpi;
  bool FShown = false;
  bool FDisplayDirty = true;
  bool FAnimationPaused = false;  // Space or a step stopped the animation of this file
  bool FUserAnimates = false;     // Animate clicked for a file that is no animation
  bool FMaximizedBeforeFullScreen = false;
  int FTreeWidthBeforeFullScreen = 0;  // the splitter forgets it while the tree is hidden
  bool FCentreOnShow = false;  // first start: no settings file yet
  int FFrameChecks = 0;        // looks left for the window manager's frame
  // Identity of the loaded content: changes with every load and reset, so a
  // kept copy never outlives the frame it was made from.
  uint64_t FContentGeneration = 0;
  TImageData FDrawableCopy{};
  uint64_t FDrawableGeneration = ~uint64_t(0);
  int32_t FDrawableIndex = -1;
};
