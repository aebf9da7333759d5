#include "app/viewing_room.h"

#include "app/thumbnail_strip.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QTimer>
#include <QLocale>
#include <algorithm>
#include <cmath>

#include "app/language.h"
#include "app/main_form.h"
#include "app/settings_file.h"

void TViewingRoom::Build() {
  using K = QKeySequence;
  QAction* keep = F.FActions.Add("ActKeepZoom", {K(Qt::Key_K)}, [this] {
    SetKeepZoom(F.FActions.Find("ActKeepZoom")->isChecked());
    F.FStatus.SetMessage(F.LangText(FKeepZoom ? ltKeepZoomOn : ltKeepZoomOff));
    F.FSettings.Changed();
  }, ltActKeepZoom);
  keep->setCheckable(true);
  keep->setAutoRepeat(false);
  F.FActions.Add("ActZoomWidth", {K(Qt::Key_W)}, [this] { ZoomToWidth(); }, ltActZoomWidth);
  F.FActions.Add("ActSlideshow", {K(Qt::Key_F5)}, [this] { StartSlideshow(); }, ltActSlideshow)
      ->setAutoRepeat(false);

  F.FActions.Add("ActExposureDown", {K(Qt::Key_BracketLeft)}, [this] { StepExposure(-0.5); }, ltActExposureDown);
  F.FActions.Add("ActExposureUp", {K(Qt::Key_BracketRight)}, [this] { StepExposure(0.5); }, ltActExposureUp);

  FTimer = new QTimer(this);
  QObject::connect(FTimer, &QTimer::timeout, this, [this] {
    try {
      Step();
    } catch (...) {
      StopSlideshow();
      F.CatchErr(std::current_exception());
    }
  });
}

void TViewingRoom::SetKeepZoom(bool On) {
  FKeepZoom = On;
  if (QAction* a = F.FActions.Find("ActKeepZoom")) a->setChecked(On);
}

void TViewingRoom::BeforeNewPicture() {
  if (!F.FInfoShown || !F.FImages.Valid() || F.FImages.Width() <= 0 || F.FImages.Height() <= 0) return;
  const TViewZoom& zoom = F.PaintBox->Zoom;
  FKept.Valid = true;
  FKept.Fit = zoom.Fit();
  FKept.Scale = zoom.Scale();
  FKept.X = zoom.CenterX() / F.FImages.Width();
  FKept.Y = zoom.CenterY() / F.FImages.Height();
}

void TViewingRoom::PlaceNewPicture() {
  F.FPicture.ExposureEv = 0;  // each picture starts as its file says
  if (!FKeepZoom || !FKept.Valid || FKept.Fit || !F.FImages.Valid()) {
    F.ResetZoom();
    return;
  }
  F.PaintBox->Zoom.SetView(FKept.Scale, FKept.X * F.FImages.Width(), FKept.Y * F.FImages.Height());
}

// The picture's width fills the view; a tall one is shown from its top, as
// a page is read.
void TViewingRoom::ZoomToWidth() {
  if (!F.FInfoShown || !F.FImages.Valid() || F.FImages.Width() <= 0) return;
  const QSize view = F.PaintBox->DeviceSize();
  if (view.isEmpty()) return;
  // A picture shown in tiles is not the document's blank.
  const int32_t width = F.FTiledView.Active() ? F.FTiledView.Size().width() : F.FImages.Width();
  const double scale = double(view.width()) / width;
  F.PaintBox->Zoom.SetView(scale, width / 2.0, 0);
  F.PaintBox->OnZoomChanged();
}

void TViewingRoom::StepExposure(double Ev) {
  if (!F.FInfoShown || !F.FPicture.IsFloat()) return;
  F.FPicture.ExposureEv = std::clamp(F.FPicture.ExposureEv + Ev, -MaxExposureEv, MaxExposureEv);
  F.FPicture.FreeDrawableCopy();
  F.PaintBox->OnZoomChanged();  // redraws and refreshes the status line
}

QString TViewingRoom::ExposureText() const {
  if (!F.FInfoShown || !F.FPicture.IsFloat()) return {};
  const double ev = F.FPicture.ExposureEv;
  const QString figure = (ev > 0 ? "+" : ev < 0 ? "\u2212" : "") + QLocale().toString(std::abs(ev), 'f', 1);
  return "    " + F.LangText(ltExposure).arg(figure);
}

void TViewingRoom::SetIntervalSeconds(int Seconds) {
  IntervalMs = std::clamp(Seconds, 1, 60) * 1000;
}

void TViewingRoom::StartSlideshow() {
  if (FRunning || F.LastFile().isEmpty()) return;
  FRunning = true;
  if (FSwallowClick) {
    FSwallowClick = false;
    qApp->removeEventFilter(this);
  }
  FWasFullScreen = F.isFullScreen();
  if (!FWasFullScreen) F.ToggleFullScreen();
  // Hidden for the show only: the strip stays on in the settings.
  FStripWasVisible = F.Strip && F.Strip->isVisible();
  if (FStripWasVisible) F.Strip->hide();
  qApp->installEventFilter(this);
  FTimer->start(std::max(1, IntervalMs));
  F.FStatus.SetMessage(F.LangText(ltSlideshowRunning).arg(std::max(1, IntervalMs / 1000)));
}

void TViewingRoom::StopSlideshow() {
  if (!FRunning) return;
  FRunning = false;
  FTimer->stop();
  if (!FSwallowClick) qApp->removeEventFilter(this);
  if (!FWasFullScreen && F.isFullScreen()) F.ToggleFullScreen();
  if (FStripWasVisible && F.Strip->Shown()) F.Strip->show();
  FStripWasVisible = false;
}

// On through the folder in the tree's order, round to the first after the last.
void TViewingRoom::Step() {
  if (!F.isVisible()) {
    StopSlideshow();
    return;
  }
  // A picture still decoding is shown before the next is asked for, so a
  // slow file is not skipped.
  if (!F.Loader().Idle()) return;
  const QString before = F.LastFile();
  F.Browse(TMainForm::Next);
  if (F.LastFile() == before) F.Browse(TMainForm::First);
}

bool TViewingRoom::eventFilter(QObject* Watched, QEvent* Event) {
  if (FSwallowClick && !FRunning) {
    // The rest of the click that ended the show: no context menu, no release.
    if (Event->type() == QEvent::ContextMenu) return true;
    if (Event->type() == QEvent::MouseButtonRelease) {
      FSwallowClick = false;
      qApp->removeEventFilter(this);
      return true;
    }
    return false;
  }
  if (!FRunning) return QObject::eventFilter(Watched, Event);
  switch (Event->type()) {
    case QEvent::ShortcutOverride:
    case QEvent::KeyPress: {
      // A modifier alone is the start of something else (Alt+Tab away).
      const int key = static_cast<QKeyEvent*>(Event)->key();
      if (key == Qt::Key_Shift || key == Qt::Key_Control || key == Qt::Key_Alt || key == Qt::Key_Meta ||
          key == Qt::Key_AltGr)
        return false;
      // Overriding keeps the key from the window's shortcuts; its press ends
      // the show.
      Event->accept();
      if (Event->type() == QEvent::KeyPress) StopSlideshow();
      return true;
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
      FSwallowClick = true;
      StopSlideshow();
      return true;
    case QEvent::ContextMenu:
      return true;
    default:
      return false;
  }
}

void TViewingRoom::Read(const TSettingsFile& Settings) {
  SetKeepZoom(Settings.Bool("KeepZoomWhenBrowsing").value_or(false));
  SetIntervalSeconds(Settings.Int("SlideshowInterval").value_or(4));
}

void TViewingRoom::Write(std::vector<std::pair<QString, QString>>& Lines) const {
  Lines.emplace_back("KeepZoomWhenBrowsing", TSettingsFile::BoolText(FKeepZoom));
  Lines.emplace_back("SlideshowInterval", QString::number(IntervalSeconds()));
}
