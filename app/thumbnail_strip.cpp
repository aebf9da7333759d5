/*
 * Shows a folder's pictures as thumbnails, in a one-row strip beside the picture and in a grid
 * that takes its place. Both views have their own model, which is driven by painting: a visible
 * row without pixels sends a request to the thumbnail service, the answer is queued to the GUI
 * thread, and Arrived() stores it and has the row painted again. Pixels live in a cache with a
 * memory limit, so an evicted thumbnail is simply requested again. The strip follows the loaded
 * file through SetCurrent(); the grid is filled by Enter() and must be left through Leave(), which
 * brings back the view and the strip.
 */
#include "app/thumbnail_strip.h"

#include "app/language.h"

#include <QAction>
#include <QCheckBox>
#include <QApplication>
#include <QFileInfo>
#include <QPainter>
#include <QPixmap>
#include <QKeyEvent>
#include <QStyle>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "app/main_form.h"
#include "app/window_helpers.h"

namespace {

constexpr int IconSide = 96;  // drawn size in the strip; the cache's 128 shrinks to it

// Caption under an icon of a file without a picture, in the space left
// below the symbol.
void DrawCaption(QPainter& P, const QString& Caption) {
  QFont font = P.font();
  font.setPixelSize(12);
  P.setFont(font);
  P.setPen(QApplication::palette().color(QPalette::Text));
  // The symbols end above row 74, which leaves 22 rows, enough for one line of 12 pixels. The text
  // is cut to the icon's width first.
  P.drawText(QRect(0, 74, IconSide, IconSide - 74), Qt::AlignCenter | Qt::TextWordWrap,
             QFontMetrics(font).elidedText(Caption, Qt::ElideRight, IconSide));
}

// A frame with a crossed corner, for files that do not decode.
QIcon BrokenIcon(const QString& Caption) {
  QPixmap pm(IconSide, IconSide);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(150, 150, 150), 2));
  p.setBrush(QColor(235, 235, 235));
  p.drawRect(QRectF(22, 12, 52, 42));
  p.setPen(QPen(QColor(200, 40, 40), 4));
  // The cross is centred in the frame: its middle (48, 33) is that of the rectangle from (22, 12)
  // with 52 by 42.
  p.drawLine(38, 23, 58, 43);
  p.drawLine(58, 23, 38, 43);
  DrawCaption(p, Caption);
  return QIcon(pm);
}

// The desktop's file icon, for files no back end reads.
QIcon GenericIcon(const QString& Caption) {
  QPixmap pm(IconSide, IconSide);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  // 24 pixels on either side centre the 48 pixel symbol in the 96.
  p.drawPixmap(24, 8, QApplication::style()->standardIcon(QStyle::SP_FileIcon).pixmap(48, 48));
  DrawCaption(p, Caption);
  return QIcon(pm);
}

// Shows File as browsing does: marked in the tree, named, decoded.
void OpenPicture(TMainForm& F, const QString& File) {
  // The file already loaded, or on its way as the last one asked for, is not requested again.
  if (File.isEmpty() || File == F.LastFile()) return;
  F.FTreePane.MarkFileInTree(File);
  F.SetFileNameLabel(QFileInfo(File).fileName() + "    " + F.FormatByteSize(GetFileSize(S(File))));
  F.RequestLoad(File);
}

// A folder stands for itself, a file for the folder that holds it; an empty name gives an empty
// folder.
QString FolderOf(const QString& File) {
  if (File.isEmpty()) return {};
  const QFileInfo info(File);
  return info.isDir() ? info.absoluteFilePath() : info.absolutePath();
}

}  // namespace

// ---------------------------------------------------------------------------
// The model

TThumbnailModel::TThumbnailModel(QObject* Parent, std::mutex* EngineLock)
    : QAbstractListModel(Parent),
      FImages(MemoryLimit),
      FBrokenIcon(BrokenIcon(FTexts.Unreadable)),
      FGenericIcon(GenericIcon(FTexts.UnknownFormat)),
      FService(std::make_unique<TThumbnailService>(0, EngineLock)) {
  // A transparent icon of full size, shown while a thumbnail is being made.
  QPixmap pending(IconSide, IconSide);
  pending.fill(Qt::transparent);
  FPendingIcon = QIcon(pending);
  // Handed to the GUI thread; dropped with the model if it is gone by then.
  FService->OnReady = [this](const std::string& File, int32_t Size, const TThumbnail& Thumb) {
    // Thumb is const and belongs to the caller; the copy can be converted in place and then moved
    // into the queued call. Converting here keeps that work off the GUI thread.
    TThumbnail shown = Thumb;
    // The cache holds sRGB; the view shows the display's colours.
    if (FDisplayTarget) ThumbnailToProfile(shown, FDisplayTarget());
    QMetaObject::invokeMethod(
        this, [this, file = Q(File), Size, shown = std::move(shown)] { Arrived(file, Size, shown); },
        Qt::QueuedConnection);
  };
}

TThumbnailModel::~TThumbnailModel() {
  // The workers end before anything they post to goes.
  FService.reset();
}

// The list is flat: a valid parent is a row, and rows have no children.
int TThumbnailModel::rowCount(const QModelIndex& Parent) const { return Parent.isValid() ? 0 : int(FFiles.size()); }

// Answers from what is at hand and never waits for a thumbnail. A missing one is requested as a
// side effect of asking for the decoration, which is why the service and the tick are used from a
// const method.
QVariant TThumbnailModel::data(const QModelIndex& Index, int Role) const {
  if (!Index.isValid() || Index.row() >= FFiles.size()) return {};
  const QString& file = FFiles[Index.row()];
  switch (Role) {
    case Qt::DecorationRole: {
      // Pixels come first, then known failures. Checking FBroken before requesting keeps a file
      // that cannot be decoded from being tried again at each paint.
      if (const QPixmap* pixmap = FImages.object(file)) return *pixmap;
      if (auto broken = FBroken.constFind(file); broken != FBroken.constEnd())
        return *broken == TThumbnail::Unsupported ? FGenericIcon : FBrokenIcon;
      // Asked for by the paint of the visible rows: the latest asks go first.
      FService->Request(S(file), FThumbSize, ++FTick);
      // When the thumbnail is ready, Arrived() reports the row as changed and the next paint finds
      // it in FImages.
      return FPendingIcon;
    }
    case Qt::ToolTipRole: {
      // The name, and what the thumbnail cannot show: the picture's size, or
      // why there is none.
      QString detail;
      // The size is kept apart from the pixels, so it can still be told after the thumbnail was
      // evicted from the cache.
      if (auto broken = FBroken.constFind(file); broken != FBroken.constEnd())
        detail = *broken == TThumbnail::Unsupported ? FTexts.UnknownFormat : FTexts.Unreadable;
      else if (auto size = FSizes.constFind(file); size != FSizes.constEnd())
        detail = FTexts.Pixels.arg(size->width()).arg(size->height());
      else if (!FImages.contains(file))
        detail = FTexts.Making;
      const QString name = QFileInfo(file).fileName();
      return detail.isEmpty() ? name : name + "\n" + detail;
    }
    case Qt::DisplayRole:
      return FShowNames ? QFileInfo(file).fileName() : QVariant();
    // The full path; the views use it to open a row and to find the marked file again.
    case Qt::UserRole:
      return file;
    default:
      return {};
  }
}

// A file known to be unreadable counts as finished too, since no picture will follow for it. A row
// out of range has none.
bool TThumbnailModel::HasThumbnail(int Row) const {
  if (Row < 0 || Row >= FFiles.size()) return false;
  return FImages.contains(FFiles[Row]) || FBroken.contains(FFiles[Row]);
}

void TThumbnailModel::SetFiles(const QStringList& Files) {
  // An unchanged list keeps the selection, the scroll position and the running requests.
  if (Files == FFiles) return;
  // Requests still waiting belong to rows of the old list.
  FService->CancelQueued();
  beginResetModel();
  FFiles = Files;
  FRows.clear();
  // The way back from a path to its row, for Arrived(). It has to change together with FFiles, or
  // thumbnails would be reported for the wrong rows.
  for (int i = 0; i < FFiles.size(); ++i) FRows.insert(FFiles[i], i);
  // Failures are forgotten, so a file repaired meanwhile gets another try. FImages stays: its
  // entries are keyed by path and still serve after a new order of the same folder.
  FBroken.clear();
  FSizes.clear();
  endResetModel();
}

void TThumbnailModel::SetTexts(const TTexts& Texts) {
  FTexts = Texts;
  FBrokenIcon = BrokenIcon(FTexts.Unreadable);
  FGenericIcon = GenericIcon(FTexts.UnknownFormat);
  // The icons carry their captions as pixels, so they are drawn anew above and the rows painted
  // again.
  if (!FFiles.isEmpty()) emit dataChanged(index(0), index(int(FFiles.size()) - 1), {Qt::DecorationRole, Qt::ToolTipRole});
}

// Side counts device pixels: 96 at a ratio of 1.5 is 144. The cached pixmaps are already scaled to
// the old side and have to go; waiting requests stay, as the size asked of the service is the
// same.
void TThumbnailModel::SetDrawnSide(int32_t Side, qreal PixelRatio) {
  Side = std::max(1, Side);
  if (Side == FDrawnSide && PixelRatio == FPixelRatio) return;
  beginResetModel();
  FDrawnSide = Side;
  FPixelRatio = PixelRatio > 0 ? PixelRatio : 1;
  FImages.clear();
  endResetModel();
}

// For a change of the display's colours: the stored pixels are already converted. Repainting the
// visible rows requests them again, and they are converted with the setting of that time.
void TThumbnailModel::ForgetPixels() {
  FImages.clear();
  if (!FFiles.isEmpty()) emit dataChanged(index(0), index(int(FFiles.size()) - 1), {Qt::DecorationRole});
}

void TThumbnailModel::SetThumbSize(int32_t Size) {
  // The service is asked for two sizes: up to 128 gives 128, anything above, such as 129 or 200,
  // gives 256.
  Size = Size > 128 ? 256 : 128;
  if (Size == FThumbSize) return;
  // Waiting requests are for the old size, which Arrived() would discard.
  FService->CancelQueued();
  beginResetModel();
  FThumbSize = Size;
  FImages.clear();
  endResetModel();
}

// Takes one answer on the GUI thread, where the model's containers can be changed. Answers may
// come late, so size and file are checked against the present state first.
void TThumbnailModel::Arrived(const QString& File, int32_t Size, const TThumbnail& Thumb) {
  // Requested before the thumbnail size was changed.
  if (Size != FThumbSize) return;
  const auto row = FRows.constFind(File);
  if (row == FRows.constEnd()) return;  // the strip has moved to another folder
  // The pixel count has to match the dimensions exactly (128 by 64 needs 8192), because the image
  // below reads the buffer by width and height.
  if (Thumb.Kind != TThumbnail::Picture || Thumb.Width <= 0 || Thumb.Height <= 0 ||
      Thumb.Pixels.size() != size_t(Thumb.Width) * size_t(Thumb.Height)) {
    // Unsupported keeps its own icon; other kinds, and a picture whose dimensions do not fit its
    // data, are noted as failed.
    FBroken.insert(File, Thumb.Kind == TThumbnail::Unsupported ? Thumb.Kind : TThumbnail::Failed);
  } else {
    // The image uses Thumb's buffer without copying it, so it must not outlive this call; the
    // pixmap made below has its own pixels.
    const QImage image(reinterpret_cast<const uchar*>(Thumb.Pixels.data()), Thumb.Width, Thumb.Height,
                       Thumb.Width * 4, QImage::Format_ARGB32);
    // Thumbnails are only ever shrunk: with a drawn side of 96, 128 by 64 becomes 96 by 48, while
    // a smaller picture keeps its size.
    auto* pixmap = new QPixmap(QPixmap::fromImage(
        std::max(Thumb.Width, Thumb.Height) > FDrawnSide
            ? image.scaled(FDrawnSide, FDrawnSide, Qt::KeepAspectRatio, Qt::SmoothTransformation)
            : image));
    pixmap->setDevicePixelRatio(FPixelRatio);
    // The cache owns the pixmap from here on and may delete it at once if it is over the limit, so
    // it must not be used afterwards. The cost is in bytes: 96 by 48 counts 18,432.
    FImages.insert(File, pixmap, int64_t(pixmap->width()) * pixmap->height() * 4);
    if (Thumb.SourceWidth > 0 && Thumb.SourceHeight > 0) FSizes.insert(File, QSize(Thumb.SourceWidth, Thumb.SourceHeight));
  }
  const QModelIndex at = index(*row);
  emit dataChanged(at, at, {Qt::DecorationRole});
}

// ---------------------------------------------------------------------------
// The highlight

// Every cell is as big as the largest thumbnail: a small picture sits in
// the middle of its cell, the highlight frames the cell, and the names of
// the grid stay on one line.
void TThumbnailDelegate::initStyleOption(QStyleOptionViewItem* Option, const QModelIndex& Index) const {
  // The base class fills in the icon's own size, so the view's size has to be set after it.
  QStyledItemDelegate::initStyleOption(Option, Index);
  if (const auto* view = qobject_cast<const QAbstractItemView*>(Option->widget)) Option->decorationSize = view->iconSize();
  Option->decorationAlignment = Qt::AlignCenter;
}

void TThumbnailDelegate::paint(QPainter* Painter, const QStyleOptionViewItem& Option, const QModelIndex& Index) const {
  // The cell is painted first, so the frame lies on top of the thumbnail.
  QStyledItemDelegate::paint(Painter, Option, Index);
  if (!(Option.state & QStyle::State_Selected)) return;
  Painter->save();
  const QPalette::ColorGroup group = Option.state & QStyle::State_Active ? QPalette::Active : QPalette::Inactive;
  QPen pen(Option.palette.color(group, QPalette::Highlight), FrameWidth);
  pen.setJoinStyle(Qt::MiterJoin);
  Painter->setPen(pen);
  Painter->setBrush(Qt::NoBrush);
  // A pen is centred on its line. Moving the rectangle inwards by half the pen's width keeps the
  // whole frame inside the cell, where the neighbours do not paint over it.
  const qreal half = FrameWidth / 2.0;
  Painter->drawRect(QRectF(Option.rect).adjusted(half, half, -half, -half));
  Painter->restore();
}

// ---------------------------------------------------------------------------
// The strip

TThumbnailStrip::TThumbnailStrip(TMainForm& Form, QWidget* Parent)
    : QListView(Parent), F(Form), FModel(new TThumbnailModel(this, &TLoader::EngineMutex())) {
  FModel->FDisplayTarget = F.ColourRoom().ThumbnailTarget();
  // The stored pixels carry the conversion of the old setting, so switching it makes them useless.
  connect(F.ColourRoom().CheckColour, &QCheckBox::toggled, this, [this] { FModel->ForgetPixels(); });
  setObjectName("ThumbnailStrip");
  setModel(FModel);
  setItemDelegate(new TThumbnailDelegate(this));
  setViewMode(QListView::IconMode);
  setFlow(QListView::LeftToRight);
  // One row that scrolls sideways instead of breaking into several.
  setWrapping(false);
  setMovement(QListView::Static);
  setResizeMode(QListView::Adjust);
  setUniformItemSizes(true);
  setIconSize(QSize(IconSide, IconSide));
  setGridSize(QSize(IconSide + 8, IconSide + 8));
  // A screenful or two is all the strip shows: a few hundred thumbnails.
  FModel->SetMemoryLimit(16 << 20);
  // Scaled to device pixels, so thumbnails stay sharp on dense displays. At a ratio of 1 a full
  // thumbnail takes 96 * 96 * 4 = 36,864 bytes, and the 16 MiB above hold 455 of them.
  FModel->SetDrawnSide(int32_t(std::lround(IconSide * devicePixelRatioF())), devicePixelRatioF());
  setSelectionMode(QAbstractItemView::SingleSelection);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The window keeps the keyboard: arrow keys browse, whatever was clicked.
  setFocusPolicy(Qt::NoFocus);
  // Room for the scroll bar is reserved even while it is hidden, so the height does not jump
  // between short and long folders.
  setFixedHeight(IconSide + 12 + style()->pixelMetric(QStyle::PM_ScrollBarExtent));
  connect(this, &QListView::clicked, this, [this](const QModelIndex& Index) { Open(Index); });
  connect(this, &QListView::activated, this, [this](const QModelIndex& Index) { Open(Index); });

  FAction = new QAction(this);
  FAction->setObjectName("ActionThumbnailStrip");
  FAction->setCheckable(true);
  // triggered() comes from the user's choice. SetShown() sets the check mark itself, which emits
  // toggled(), so the two do not call each other in a circle.
  connect(FAction, &QAction::triggered, this, [this](bool On) { SetShown(On); });
  addAction(FAction);
  setContextMenuPolicy(Qt::ActionsContextMenu);
  hide();
}

namespace {

TThumbnailModel::TTexts ModelTexts(const TMainForm& F) {
  TThumbnailModel::TTexts t;
  t.Unreadable = F.LangText(ltThumbUnreadable);
  t.UnknownFormat = F.LangText(ltThumbUnknownFormat);
  t.Pixels = F.LangText(ltThumbPixels);
  t.Making = F.LangText(ltThumbMaking);
  return t;
}

}  // namespace

void TThumbnailStrip::ApplyLanguage() {
  // Text after a tab is displayed in the menu's shortcut column; it registers no key.
  FAction->setText(F.LangText(ltActThumbnailStrip) + "\tT");
  FModel->SetTexts(ModelTexts(F));
}

// Changes the user's choice and keeps both actions in step with it. The grid hides the strip with
// setVisible() instead, so its coming and going does not touch FShown or the settings.
void TThumbnailStrip::SetShown(bool Shown) {
  if (Shown != FShown) F.FSettings.Changed();
  FShown = Shown;
  FAction->setChecked(Shown);
  if (QAction* a = F.FActions.Find("ActThumbnailStrip")) a->setChecked(Shown);
  setVisible(Shown);
  // Has to follow the assignment of FShown, since SetCurrent() lists nothing while that is false.
  // It catches up with the file noted meanwhile.
  if (Shown) SetCurrent(FCurrent);
}

void TThumbnailStrip::SetCurrent(const QString& File) {
  const bool moved = File != FCurrent;
  // Noted even while the strip is off, for the next time it is shown.
  FCurrent = File;
  if (!FShown) return;  // listed when shown
  // A picture that takes longer than this is not waited for.
  if (moved && !File.isEmpty()) FModel->Service().HoldFor(1500);
  const QFileInfo info(File);
  const QString folder = File.isEmpty() ? QString() : info.isDir() ? info.absoluteFilePath() : info.absolutePath();
  // A folder has no row in the list: its path stays empty, and the selection is cleared below.
  const QString path = info.isDir() ? QString() : info.absoluteFilePath();
  // A file the list does not hold yet (new, renamed) re-reads the folder.
  if (folder != FFolder || (!path.isEmpty() && !FModel->Files().contains(path))) {
    FFolder = folder;
    FModel->SetFiles(folder.isEmpty() ? QStringList() : F.FolderPictures(folder));
  }
  const int row = path.isEmpty() ? -1 : int(FModel->Files().indexOf(path));
  if (row < 0) {
    clearSelection();
    return;
  }
  const QModelIndex at = FModel->index(row);
  // Setting the current index from code emits neither clicked() nor activated(), so marking a
  // picture does not load it.
  selectionModel()->setCurrentIndex(at, QItemSelectionModel::ClearAndSelect);
  scrollTo(at, QAbstractItemView::PositionAtCenter);
}

// Ends the hold that SetCurrent() put on the service when the file changed.
void TThumbnailStrip::PictureShown() { FModel->Service().Resume(); }

// An invalid index gives an empty path, which OpenPicture() ignores.
void TThumbnailStrip::Open(const QModelIndex& Index) { OpenPicture(F, FModel->data(Index, Qt::UserRole).toString()); }

// ---------------------------------------------------------------------------
// The grid

TThumbnailGrid::TThumbnailGrid(TMainForm& Form, QWidget* Parent)
    : QListView(Parent), F(Form), FModel(new TThumbnailModel(this, &TLoader::EngineMutex())) {
  FModel->FDisplayTarget = F.ColourRoom().ThumbnailTarget();
  connect(F.ColourRoom().CheckColour, &QCheckBox::toggled, this, [this] { FModel->ForgetPixels(); });
  setObjectName("ThumbnailGrid");
  setModel(FModel);
  setItemDelegate(new TThumbnailDelegate(this));
  setViewMode(QListView::IconMode);
  setMovement(QListView::Static);
  setResizeMode(QListView::Adjust);
  setUniformItemSizes(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setWordWrap(true);
  FModel->FShowNames = true;
  // Also sets the icon and cell sizes, which the view needs before it is first shown.
  SetThumbSize(128);
  connect(this, &QListView::doubleClicked, this, [this](const QModelIndex& Index) { Open(Index); });
  hide();
}

void TThumbnailGrid::ApplyLanguage() { FModel->SetTexts(ModelTexts(F)); }

void TThumbnailGrid::SetThumbSize(int32_t Size) {
  FModel->SetThumbSize(Size);
  // The model rounds the size to 128 or 256, so the layout uses what it settled on and not the
  // argument.
  const int side = FModel->ThumbSize();
  FModel->SetDrawnSide(int32_t(std::lround(side * devicePixelRatioF())), devicePixelRatioF());
  setIconSize(QSize(side, side));
  // Two text lines and 8 pixels are added below the icon: with a side of 128 and a font height of
  // 16 the cell is 152 by 168.
  setGridSize(QSize(side + 24, side + 8 + fontMetrics().height() * 2));
}

// Lists the folder of the last file, swaps the picture view for the grid and marks that file.
void TThumbnailGrid::Enter() {
  const QString current = F.LastFile();
  const QString folder = FolderOf(current);
  FModel->SetFiles(folder.isEmpty() ? QStringList() : F.FolderPictures(folder));
  // Noted before the strip is hidden, for Leave() to restore.
  FStripWasShown = F.Strip && F.Strip->Shown();
  if (F.Strip) F.Strip->setVisible(false);
  F.PaintBox->hide();
  show();
  // The grid needs the keyboard for its own keys, see event().
  setFocus();
  const int row = int(FModel->Files().indexOf(QFileInfo(current).absoluteFilePath()));
  if (row >= 0) {
    const QModelIndex at = FModel->index(row);
    selectionModel()->setCurrentIndex(at, QItemSelectionModel::ClearAndSelect);
    scrollTo(at, QAbstractItemView::PositionAtCenter);
  }
}

void TThumbnailGrid::Leave() {
  // Leaving a grid that is not open must change nothing, or the strip would be set to a state
  // noted at some earlier Enter().
  if (!isVisible()) return;
  // Nothing paints these rows any more; thumbnails already made stay in the cache.
  FModel->Service().CancelQueued();
  hide();
  F.PaintBox->show();
  if (F.Strip) F.Strip->setVisible(FStripWasShown);
  F.PaintBox->setFocus();
}

void TThumbnailGrid::Open(const QModelIndex& Index) {
  const QString file = FModel->data(Index, Qt::UserRole).toString();
  // Enter without a current row leaves the grid open.
  if (file.isEmpty()) return;
  // The picture view is back before the load is requested. Choosing the file already loaded just
  // closes the grid, as OpenPicture() returns early for it.
  Leave();
  OpenPicture(F, file);
}

bool TThumbnailGrid::event(QEvent* Event) {
  // While the grid has the keyboard, moving, Enter and Esc are its own, not
  // the window's browsing and full-screen keys.
  if (Event->type() == QEvent::ShortcutOverride) {
    // Accepting a ShortcutOverride makes Qt send the key to this widget as a normal key press
    // instead of running a window shortcut.
    auto* key = static_cast<QKeyEvent*>(Event);
    // The keypad flag is dropped so that the keypad's arrows and Enter count as the plain keys.
    const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
    switch (key->key()) {
      case Qt::Key_Left:
      case Qt::Key_Right:
      case Qt::Key_Up:
      case Qt::Key_Down:
      case Qt::Key_Home:
      case Qt::Key_End:
      case Qt::Key_PageUp:
      case Qt::Key_PageDown:
      case Qt::Key_Return:
      case Qt::Key_Enter:
      case Qt::Key_Escape:
        if (mods == Qt::NoModifier) {
          Event->accept();
          return true;
        }
        // With Ctrl, Alt or Shift these keys remain available to the window's shortcuts.
        break;
      default:
        break;
    }
  }
  return QListView::event(Event);
}

// Receives the keys claimed in event(): Enter opens the current row, Escape leaves, and the moving
// keys go to the list view.
void TThumbnailGrid::keyPressEvent(QKeyEvent* Event) {
  const Qt::KeyboardModifiers mods = Event->modifiers() & ~Qt::KeypadModifier;
  if (mods == Qt::NoModifier && (Event->key() == Qt::Key_Return || Event->key() == Qt::Key_Enter)) {
    Open(currentIndex());
    return;
  }
  // Ctrl+G is not claimed in event(), so it arrives here just when no shortcut of the window has
  // taken it.
  if ((mods == Qt::NoModifier && Event->key() == Qt::Key_Escape) ||
      (mods == Qt::ControlModifier && Event->key() == Qt::Key_G)) {
    Leave();
    return;
  }
  QListView::keyPressEvent(Event);
}

void TThumbnailGrid::wheelEvent(QWheelEvent* Event) {
  // Ctrl with the wheel switches between the two sizes, up for 256 and down for 128. A purely
  // sideways turn changes nothing but is accepted too, so the list does not scroll while Ctrl is
  // held.
  if (Event->modifiers() & Qt::ControlModifier) {
    if (Event->angleDelta().y() != 0) SetThumbSize(Event->angleDelta().y() > 0 ? 256 : 128);
    Event->accept();
    return;
  }
  QListView::wheelEvent(Event);
}
