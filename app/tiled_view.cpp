/*
 * Puts a picture held as a tile pyramid on view in the main window. Show takes the pyramid out of
 * a load's outcome and blanks the window's document. From then on the builder's progress reaches
 * the window thread through one posted flag and one timer, which ask for a repaint. Each paint
 * comes through Render, which draws the tiles, converts their colours and then blends see-through
 * pixels. Members that need a picture test FPyramid first, so they can be called with none on
 * view.
 */
#include "app/tiled_view.h"

#include <QDir>
#include <QFileInfo>

#include <cmath>
#include <cstring>

#include "app/colour_room.h"
#include "app/document/tile_pyramid.h"
#include "app/info_panel.h"
#include "app/language.h"
#include "app/loader.h"
#include "app/main_form.h"
#include "app/settings_file.h"
#include "app/window_helpers.h"
#include "engine/colour_management.h"
#include "engine/image_data.h"

TTiledView::TTiledView(TMainForm& Form) : F(Form), FPosted(std::make_shared<std::atomic<bool>>(false)) {
  // Tiles arrive by the thousand: the view is redrawn a few times a second
  // while they do, not once per tile.
  FRepaint.setSingleShot(true);
  FRepaint.setInterval(120);
  // A call queued for an earlier pyramid can start the timer after Clear has stopped it, hence the
  // test for a pyramid here.
  QObject::connect(&FRepaint, &QTimer::timeout, [this] {
    if (!FPyramid) return;
    ShowState();
    F.FDisplayDirty = true;
    F.PaintBox->update();
  });
}

TTiledView::~TTiledView() { Clear(); }

QSize TTiledView::Size() const {
  return FPyramid ? QSize(FPyramid->Width(), FPyramid->Height()) : QSize();
}

double TTiledView::Progress() const { return FPyramid ? FPyramid->Progress() : 0; }

void TTiledView::Clear() {
  FRepaint.stop();
  // The pyramid's threads end (and its helper with them) before it goes.
  FPyramid.reset();
}

bool TTiledView::Show(TLoadOutcome& Outcome) {
  Clear();
  if (!Outcome.Tiled) return false;
  FPyramid = std::move(Outcome.Tiled);
  // Dated back by the decoding time, so the ready message counts from the start of the load: 1.5 s
  // of decoding and 2 s of tiles read as 3.5.
  FStartedUs = NowUs() - Outcome.DecodeUs;
  FReported = false;
  // The document holds no pixels of this picture: a blank stands in for
  // whatever reads it, and every whole-picture target refuses.
  F.FDocument.Reset();
  F.FDocument.FLoadNote.clear();
  F.FDocument.FLoadWarning.clear();
  F.FDocument.FLoadTime = int32_t(Outcome.DecodeUs / 1000);
  F.FDpi = {};
  F.FColour->Clear();
  F.ResetZoom();
  F.InfoPanel->ShowLoadedInfo(F.LastFile(), FPyramid->Width(), FPyramid->Height());
  F.LabDataFormat->setText(F.LangText(ltTiledData).arg(FPyramid->Levels().size()));
  F.FInfoShown = true;
  F.SetWindowCaption(QFileInfo(F.LastFile()).fileName());
  std::shared_ptr<std::atomic<bool>> posted = FPosted;
  QTimer* timer = &FRepaint;
  // Runs on the builder's thread: only a queued call reaches the window.
  FPyramid->OnProgress = [posted, timer] {
    // The first report raises the flag and posts a call; later ones return here until the window
    // thread lowers it. The flag is shared, so a call still queued keeps it alive. A running timer
    // is not restarted, or steady progress would put the repaint off for as long as tiles arrive.
    if (posted->exchange(true)) return;
    QMetaObject::invokeMethod(
        timer,
        [posted, timer] {
          posted->store(false);
          if (!timer->isActive()) timer->start();
        },
        Qt::QueuedConnection);
  };
  ShowState();
  F.RepaintPaintBox();
  F.Properties->PictureChanged();
  return true;
}

void TTiledView::ShowState() {
  // FReported makes the closing message, ready or failed, appear once per picture; later paints
  // then leave the status line alone.
  if (!FPyramid || FReported) return;
  if (!FPyramid->Done()) {
    F.FStatus.SetMessage(F.LangText(ltTiledBuilding).arg(std::lround(FPyramid->Progress() * 100)));
  } else if (const std::string error = FPyramid->Error(); !error.empty()) {
    QString english;
    const QString why = F.FStatus.UserText(QString::fromStdString(error), TMessageKind::LoadFailure, &english);
    F.FStatus.SetMessage(F.LangText(ltTiledFailed).arg(why), english);
    FReported = true;
  } else {
    F.FStatus.SetMessage(F.LangText(ltTiledReady).arg(double(NowUs() - FStartedUs) / 1e6, 0, 'f', 1));
    FReported = true;
  }
  F.FStatus.RefreshZoom();
}

bool TTiledView::Render() {
  FLastComplete = false;
  if (!FPyramid) return false;
  ShowState();
  const int32_t w = F.FDisplay.Width(), h = F.FDisplay.Height();
  // Still true with nothing to draw into: the result tells whether a tiled picture is on view, not
  // whether pixels were drawn.
  if (w <= 0 || h <= 0) return true;
  F.FDisplayRect = F.PaintBox->Zoom.TargetRect(FPyramid->Width(), FPyramid->Height(), w, h);
  const double scale = F.PaintBox->Zoom.Scale();
  uint8_t* bits = F.FDisplay.Bits();
  FLastComplete = FPyramid->Draw(bits, w, h, size_t(w) * 4, scale, F.FDisplayRect.Left, F.FDisplayRect.Top);
  // Must come before the blending below, which sets alpha to 255 and mixes in the backdrop's
  // grays; those are not to go through the picture's profile.
  ManageColours();
  if (FPyramid->Probe().HasAlpha) {
    // See-through pixels over the checkerboard (or the view's gray).
    const int32_t left = std::max(F.FDisplayRect.Left, 0), right = std::min(F.FDisplayRect.Right, w);
    const int32_t top = std::max(F.FDisplayRect.Top, 0), bottom = std::min(F.FDisplayRect.Bottom, h);
    for (int32_t y = top; y < bottom; ++y) {
      uint8_t* row = bits + size_t(y) * size_t(w) * 4;
      for (int32_t x = left; x < right; ++x) {
        uint8_t* p = row + size_t(x) * 4;
        const unsigned a = p[3];
        if (a == 255) continue;
        // Squares of 8 pixels counted from the picture's corner, so the pattern moves with it:
        // offset (0, 0) gives 0xFF, (8, 0) gives 0xCC.
        const unsigned back = F.FlatBackground ? 0xA0 : (((((x - F.FDisplayRect.Left) >> 3) ^ ((y - F.FDisplayRect.Top) >> 3)) & 1) ? 0xCC : 0xFF);
        // Adding 127 rounds to nearest: value 100 at alpha 128 over 255 gives 45312 / 255, so 177.
        for (int c = 0; c < 3; ++c) p[c] = uint8_t((p[c] * a + back * (255 - a) + 127) / 255);
        p[3] = 255;
      }
    }
  }
  return true;
}

// The tiles keep the file's colours: what is on the screen of them goes to
// the display's profile at every paint, while colour management is on.
void TTiledView::ManageColours() {
  if (!F.FColour->Enabled() || FPyramid->Probe().Icc.empty()) return;
  const int32_t w = F.FDisplay.Width(), h = F.FDisplay.Height();
  const int32_t left = std::max(F.FDisplayRect.Left, 0), right = std::min(F.FDisplayRect.Right, w);
  const int32_t top = std::max(F.FDisplayRect.Top, 0), bottom = std::min(F.FDisplayRect.Bottom, h);
  if (left >= right || top >= bottom) return;
  TImageData part;
  InitImage(part);
  if (!NewImage(right - left, bottom - top, ifA8R8G8B8, part)) return;
  const size_t rowBytes = size_t(right - left) * 4;
  uint8_t* bits = F.FDisplay.Bits();
  // Display rows are w pixels apart, the copy's rows are packed. With w 1000, left 100 and right
  // 900, row 50 starts at byte 200400 and 3200 bytes are copied.
  for (int32_t y = top; y < bottom; ++y)
    std::memcpy(part.Bits + size_t(y - top) * rowBytes, bits + (size_t(y) * size_t(w) + size_t(left)) * 4, rowBytes);
  TPictureMetadata meta;
  meta.Icc = FPyramid->Probe().Icc;
  TColourTarget target;
  target.Icc = F.FColour->DisplayProfile();
  std::string warning;
  // The copy back relies on the same size and 4-byte pixels; if the conversion fails or changes
  // either, the drawn pixels stay unconverted.
  if (ManageImage(part, meta, target, warning) && part.Format == ifA8R8G8B8 && part.Width == right - left &&
      part.Height == bottom - top)
    for (int32_t y = top; y < bottom; ++y)
      std::memcpy(bits + (size_t(y) * size_t(w) + size_t(left)) * 4, part.Bits + size_t(y - top) * rowBytes, rowBytes);
  FreeImage(part);
}

void TTiledView::AdjustProperties(std::vector<TPropertyField>& Fields) const {
  if (!FPyramid) return;
  for (TPropertyField& f : Fields) {
    // Width goes to double before the product, which could overflow 32 bits. A megapixel is a
    // million here: 20000 by 15000 shows 300.0 MP.
    if (f.Label == TPropertyLabel::Dimensions)
      f.Value = QString("%1 \u00d7 %2 (%3 MP)")
                    .arg(FPyramid->Width())
                    .arg(FPyramid->Height())
                    .arg(double(FPyramid->Width()) * FPyramid->Height() / 1e6, 0, 'f', 1)
                    .toStdString();
    if (f.Label == TPropertyLabel::DataFormat) f.Value = F.LangText(ltTiledData).arg(FPyramid->Levels().size()).toStdString();
  }
}

void TTiledView::ReadSettings(const TSettingsFile& Settings) {
  // A megapixel is 2^20 pixels here, so 100 means 104857600. The cast precedes the shift because
  // the upper limits do not fit in 32 bits. A missing key leaves the present value.
  if (auto mp = Settings.Int("TiledAboveMegapixels")) TiledThresholdPixels() = int64_t(std::clamp(*mp, 0, 1000000)) << 20;
  if (auto mb = Settings.Int("TileCacheMegabytes")) TileCacheBound() = int64_t(std::clamp(*mb, 16, 65536)) << 20;
}

bool TTiledView::RefuseWholePicture() {
  if (!FPyramid) return false;
  // While tiles are still being built, the next ShowState replaces this message with the progress.
  F.FStatus.SetMessage(F.LangText(ltTiledTooLarge).arg(FPyramid->Width()).arg(FPyramid->Height()));
  F.FStatus.RefreshZoom();
  return true;
}
