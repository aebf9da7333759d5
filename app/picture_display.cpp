#include "app/picture_display.h"

#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "app/image_display.h"
#include "app/main_form.h"
#include "app/window_helpers.h"
#include "engine/conversion.h"
#include "engine/frame_rows.h"
#include "engine/memory.h"
#include "heif/exr_format.h"

namespace {

constexpr TPixel32 DisplayGray{0xFFA0A0A0};

// Float pixels times Gain, alpha left alone; the band is made 32-bit float
// RGBA first so one loop serves every float layout.
bool ApplyGain(TImageData& Band, float Gain) {
  if (!ConvertToFormat(Band, ifA32R32G32B32F)) return false;
  auto* px = reinterpret_cast<float*>(Band.Bits);
  const size_t count = size_t(Band.Width) * size_t(Band.Height);
  for (size_t i = 0; i < count; ++i)
    for (size_t c = 0; c < 3; ++c) px[i * 4 + c] *= Gain;  // B, G, R; [3] is alpha
  return true;
}

}  // namespace

void TPictureDisplay::Resize() {
  const QSize device = F.PaintBox->DeviceSize();
  const int w = device.width(), h = device.height();
  if (w <= 0 || h <= 0 || (w == F.FDisplay.Width() && h == F.FDisplay.Height())) return;
  // The old content is drawn over at the next paint, so nothing is resampled.
  F.FDisplay.Recreate(w, h, ifA8R8G8B8);
  ReuseBlock(F.FDisplay.Bits());  // drawn into at every paint
  F.FDisplayCanvas->SyncWithImage();
  F.FDisplayDirty = true;
}

void TPictureDisplay::Clear() {
  F.FDisplayCanvas->SetFillColor32(DisplayGray);
  F.FDisplayCanvas->FillRect(TRect{0, 0, F.FDisplay.Width(), F.FDisplay.Height()});
}

void TPictureDisplay::FreeDrawableCopy() {
  FreeImage(F.FDrawableCopy);
  F.FDrawableGeneration = ~uint64_t(0);
  F.FDrawableIndex = -1;
}

// Frames in other formats than the canvas's own keep them: the rows on view
// are converted as they are drawn. Scene-linear pictures (OpenEXR) are shown
// through the sRGB transfer, the window's exposure added to the converter's.
TFrameRows::TAdjust TPictureDisplay::RowAdjustment() const {
  if (F.FDocument.FSceneLinear) {
    const double ev = ToneMapExposure() + (IsFloat() ? ExposureEv : 0);
    return [ev](TImageData& Band) { return ToneMapToArgb8(Band, ev); };
  }
  if (!IsFloat() || ExposureEv == 0) return {};
  const float gain = float(std::exp2(ExposureEv));
  return [gain](TImageData& Band) { return ApplyGain(Band, gain); };
}

bool TPictureDisplay::IsFloat() const {
  const TImageData* current = F.FImages.Valid() ? F.FImages.CurrentData() : nullptr;
  const TFormatDescriptor* info = current ? FindDescriptor(current->Format) : nullptr;
  return info && info->IsFloatingPoint;
}

void TPictureDisplay::Render() {
  F.FDisplayDirty = false;  // a failure is reported once, not at every paint
  const int64_t t0 = NowUs();
  F.FLastTimings.ConvertUs = 0;
  Clear();
  if (F.FTiledView.Render()) {
    F.FLastTimings.DrawUs = NowUs() - t0;
    return;
  }
  int32_t filter = F.FInfoShown && F.CheckFilter->isChecked() ? FilterBicubic : FilterNearest;
  const TRect target{0, 0, F.FDisplay.Width(), F.FDisplay.Height()};
  const TRect source = F.FImages.Valid() ? F.FImages.BoundsRect() : TRect{0, 0, 0, 0};
  // A big picture new on view is drawn first by nearest sampling, which is
  // quick, and smoothed on the next turn of the event loop.
  if (filter != FilterNearest && F.FContentGeneration != FSmoothedGeneration &&
      int64_t(source.Width()) * source.Height() >= QuickFirstPixels) {
    filter = FilterNearest;
    const uint64_t generation = F.FContentGeneration;
    QTimer::singleShot(0, &F, [this, generation] {
      if (F.FContentGeneration == generation) F.RepaintPaintBox();
    });
  }
  FSmoothedGeneration = F.FContentGeneration;
  if (source.Width() <= 0 || source.Height() <= 0)
    F.FDisplayRect = TRect{0, 0, 0, 0};
  else if (F.FInfoShown)
    F.FDisplayRect = F.PaintBox->Zoom.TargetRect(source.Width(), source.Height(), target.Width(), target.Height());
  else
    F.FDisplayRect = FitRectInRect(source, target);
  if (F.FImages.ImageCount() == 0) return;
  F.FImageCanvas.reset();
  TImageData* frame = F.FImages.CurrentData();
  if (!frame || !TestImage(*frame) || source.Width() <= 0 || source.Height() <= 0) return;
  TFrameRows::TAdjust adjust = RowAdjustment();
  const bool direct = frame->Format == ifA8R8G8B8 && !adjust;
  if (direct) F.FImageCanvas = FindCanvasClass(*frame)->CreateForData(frame);
  if (F.FInfoShown && !F.FlatBackground && MayBeTransparent()) DrawCheckerboard(F.FDisplayRect);
  if (F.BeforeDrawHook) F.BeforeDrawHook();
  if (direct) {
    F.FImageCanvas->StretchDrawAlpha(source, *F.FDisplayCanvas, F.FDisplayRect, filter);
  } else {
    TFrameRows rows(*frame, std::move(adjust));
    StretchDrawRows(rows, source, *F.FDisplayCanvas, F.FDisplayRect, filter);
  }
  F.FLastTimings.DrawUs = NowUs() - t0;
}

// Formats whose pixels can be see-through (alpha, a palette, block codecs).
bool TPictureDisplay::MayBeTransparent() const {
  const size_t i = size_t(std::max(F.FImages.ActiveIndex(), 0));
  const TImageFormat decoded = i < F.FDocument.FFrameFormats.size() ? F.FDocument.FFrameFormats[i] : F.FImages.Format();
  const TFormatDescriptor* info = FindDescriptor(decoded);
  return !info || info->HasAlphaChannel || info->IsIndexed || info->IsSpecial;
}

// Light and dark squares of 8 pixels under the picture's rectangle, as
// editors show transparency.
void TPictureDisplay::DrawCheckerboard(const TRect& Where) {
  const int32_t left = std::max(Where.Left, 0), right = std::min(Where.Right, F.FDisplay.Width());
  const int32_t top = std::max(Where.Top, 0), bottom = std::min(Where.Bottom, F.FDisplay.Height());
  if (left >= right || top >= bottom) return;
  constexpr uint32_t Light = 0xFFFFFFFF, Dark = 0xFFCCCCCC;
  auto* bits = reinterpret_cast<uint32_t*>(F.FDisplay.Bits());
  for (int32_t y = top; y < bottom; ++y) {
    uint32_t* row = bits + size_t(y) * size_t(F.FDisplay.Width());
    const int32_t band = ((y - Where.Top) >> 3) & 1;
    for (int32_t x = left; x < right; ++x) row[x] = ((((x - Where.Left) >> 3) & 1) ^ band) ? Dark : Light;
  }
}

void TPictureDisplay::Paint(QPainter& Painter) {
  // Moved to a screen of another scale factor: the buffer follows.
  if (F.PaintBox->DeviceSize() != QSize(F.FDisplay.Width(), F.FDisplay.Height())) Resize();
  if (F.FDisplayDirty) {
    try {
      Render();
    } catch (...) {
      F.CatchErr(std::current_exception());
    }
  }
  const QSize device = F.PaintBox->DeviceSize();
  if (F.FImages.ImageCount() == 0 || F.FDisplay.Width() != device.width() || F.FDisplay.Height() != device.height())
    Painter.fillRect(F.PaintBox->rect(), Qt::white);
  if (F.FImages.ImageCount() == 0) return;
  // One copy of the buffer, pixel for pixel: no smoothing, alpha ignored.
  // The buffer has the device's pixels; the painter's rectangle is logical.
  if (F.FDisplay.Width() == device.width() && F.FDisplay.Height() == device.height())
    DisplayImage(Painter, TRect{0, 0, F.PaintBox->width(), F.PaintBox->height()}, F.FDisplay);
  else
    DisplayImage(Painter, TRect{0, 0, F.FDisplay.Width(), F.FDisplay.Height()}, F.FDisplay);
}
