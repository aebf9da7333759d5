/*
 * Works out where a picture lies in its view and turns keys, wheel and drags into changes of that
 * place. The zoom either fits the picture or holds a scale and a centre, the centre counted in
 * picture pixels and the view in device pixels. TargetRect does more than compute: it also records
 * the shown scale and limits the centre, so the zooming methods call it before they use either.
 * The widget scales pointer positions by the device pixel ratio, reports changes through
 * OnZoomChanged and leaves painting to the form.
 */
#include "app/image_view.h"

#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "app/main_form.h"
#include "engine/canvas.h"

// ---------------------------------------------------------------------------
// TViewZoom

TRect TViewZoom::TargetRect(int32_t SrcW, int32_t SrcH, int32_t ViewW, int32_t ViewH) {
  // An empty picture or view gives an empty rectangle and leaves the zoom state untouched.
  if (SrcW <= 0 || SrcH <= 0 || ViewW <= 0 || ViewH <= 0) return TRect{0, 0, 0, 0};
  const TRect source{0, 0, SrcW, SrcH}, view{0, 0, ViewW, ViewH};
  if (FFit) {
    const bool small = SrcW <= ViewW && SrcH <= ViewH;
    // A picture that fits already is shown at scale 1 and centred, unless EnlargeSmall is set.
    if (!small || EnlargeSmall) {
      const TRect r = FitRectInRect(source, view);
      FShown = double(r.Width()) / SrcW;
      return r;
    }
    FShown = 1.0;
    const int32_t left = (ViewW - SrcW) / 2, top = (ViewH - SrcH) / 2;
    return TRect{left, top, left + SrcW, top + SrcH};
  }
  FShown = FScale;
  // Keep the picture covering the view where it is larger, centred where smaller.
  const double w = SrcW * FScale, h = SrcH * FScale;
  // For 2000 picture pixels at scale 2 in a view of 800, half is 200 and the centre stays within
  // 200 to 1800. The early return for smaller pictures also keeps the lower bound from passing the
  // upper one, which std::clamp requires.
  auto clampCenter = [](double Center, double Size, double ViewSize, double Scale) {
    if (Size <= ViewSize) return Size / Scale / 2;
    const double half = ViewSize / 2 / Scale;
    return std::clamp(Center, half, Size / Scale - half);
  };
  FCenterX = clampCenter(FCenterX, w, ViewW, FScale);
  FCenterY = clampCenter(FCenterY, h, ViewH, FScale);
  const double left = ViewW / 2.0 - FCenterX * FScale, top = ViewH / 2.0 - FCenterY * FScale;
  const auto l = int32_t(std::lround(left)), t = int32_t(std::lround(top));
  // The size is rounded apart from the position, so it does not flicker by a pixel while panning.
  return TRect{l, t, l + int32_t(std::lround(w)), t + int32_t(std::lround(h))};
}

// Leaves fit mode without a jump by taking over the scale shown last. Does nothing when a scale is
// already set.
void TViewZoom::Explicit(int32_t SrcW, int32_t SrcH, int32_t ViewW, int32_t ViewH) {
  if (!FFit) return;
  TargetRect(SrcW, SrcH, ViewW, ViewH);
  FFit = false;
  FScale = FShown;
  FCenterX = SrcW / 2.0;
  FCenterY = SrcH / 2.0;
}

// Keeps the picture point under X, Y in place. With view width 800, scale 1, centre 1000 and X 600
// that point is 1200; at factor 2 the centre becomes 1200 - 200 / 2 = 1100. The point must be
// taken with the old scale and the centre with the clamped new one.
void TViewZoom::ZoomAt(double Factor, double X, double Y, int32_t SrcW, int32_t SrcH, int32_t ViewW, int32_t ViewH) {
  Explicit(SrcW, SrcH, ViewW, ViewH);
  TargetRect(SrcW, SrcH, ViewW, ViewH);  // the centre as it is shown
  const double px = FCenterX + (X - ViewW / 2.0) / FScale;
  const double py = FCenterY + (Y - ViewH / 2.0) / FScale;
  FScale = std::clamp(FScale * Factor, MinScale, MaxScale);
  FCenterX = px - (X - ViewW / 2.0) / FScale;
  FCenterY = py - (Y - ViewH / 2.0) / FScale;
}

void TViewZoom::SetScale(double Scale, int32_t SrcW, int32_t SrcH, int32_t ViewW, int32_t ViewH) {
  Explicit(SrcW, SrcH, ViewW, ViewH);
  TargetRect(SrcW, SrcH, ViewW, ViewH);
  FScale = std::clamp(Scale, MinScale, MaxScale);
}

// The centre is taken as given; the next TargetRect brings it within the picture.
void TViewZoom::SetView(double Scale, double X, double Y) {
  FFit = false;
  FScale = std::clamp(Scale, MinScale, MaxScale);
  FCenterX = X;
  FCenterY = Y;
}

// The picture follows the pointer, so the centre moves the other way: 50 pixels to the right at
// scale 2 take 25 off FCenterX.
void TViewZoom::Pan(double Dx, double Dy) {
  if (FFit) return;  // a fitted picture is whole in the view already
  FCenterX -= Dx / FScale;
  FCenterY -= Dy / FScale;
}

// ---------------------------------------------------------------------------
// TImageView

TImageView::TImageView(TMainForm* Form, QWidget* Parent) : QWidget(Parent), FForm(Form) {
  // Qt no longer clears the background, so the form's painting has to cover the whole widget.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::ClickFocus);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(0xC0, 0xC0, 0xC0));
  setPalette(pal);
}

void TImageView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  FForm->PaintBoxPaint(painter);
}

void TImageView::resizeEvent(QResizeEvent*) {
  FForm->ViewPanelResize();
}

// An empty size means there is no picture to zoom; the tiled view comes first when it is active.
QSize TImageView::PictureSize() const {
  if (FForm->FTiledView.Active()) return FForm->FTiledView.Size();
  const TMultiImage& images = FForm->FImages;
  return FForm->FInfoShown && images.Valid() ? QSize(images.Width(), images.Height()) : QSize();
}

QSize TImageView::DeviceSize() const {
  const double dpr = devicePixelRatioF();
  return QSize(int(std::lround(width() * dpr)), int(std::lround(height() * dpr)));
}

void TImageView::Changed() {
  if (OnZoomChanged) OnZoomChanged();
}

void TImageView::ZoomBy(double Factor, QPointF At) {
  const QSize pic = PictureSize();
  if (pic.isEmpty()) return;
  const double dpr = devicePixelRatioF();
  Zoom.ZoomAt(Factor, At.x() * dpr, At.y() * dpr, pic.width(), pic.height(), DeviceSize().width(),
              DeviceSize().height());
  Changed();
}

// True means the key was a zoom key, even with no picture on view.
bool TImageView::ZoomKey(int Key) {
  const QSize pic = PictureSize();
  switch (Key) {
    case Qt::Key_Plus:
    case Qt::Key_Equal:
    case Qt::Key_Minus: {
      // Around the pointer when it is over the view, else around the centre.
      const QPoint cursor = mapFromGlobal(QCursor::pos());
      const QPointF at = rect().contains(cursor) ? QPointF(cursor) : QPointF(width() / 2.0, height() / 2.0);
      ZoomBy(Key == Qt::Key_Minus ? 1 / 1.25 : 1.25, at);
      return true;
    }
    case Qt::Key_1:
      if (!pic.isEmpty()) Zoom.SetScale(1.0, pic.width(), pic.height(), DeviceSize().width(), DeviceSize().height());
      Changed();
      return true;
    case Qt::Key_0:
    case Qt::Key_F:
      Zoom.SetFit();
      Changed();
      return true;
    default:
      return false;
  }
}

void TImageView::wheelEvent(QWheelEvent* Event) {
  const int steps = Event->angleDelta().y();
  if (steps == 0) return;
  // One notch is 120 units, a factor of 1.25. Finer wheels add up to the same: four events of 30
  // make one notch.
  ZoomBy(std::pow(1.25, steps / 120.0), Event->position());
  Event->accept();
}

void TImageView::mousePressEvent(QMouseEvent* Event) {
  // A fitted picture cannot be dragged, so no drag starts and the cursor stays as it is.
  if (Event->button() != Qt::LeftButton || Zoom.Fit()) return;
  FDragging = true;
  FDragFrom = Event->position().toPoint();
  setCursor(Qt::ClosedHandCursor);
}

void TImageView::mouseMoveEvent(QMouseEvent* Event) {
  if (!FDragging) return;
  const QPoint at = Event->position().toPoint();
  Zoom.Pan((at.x() - FDragFrom.x()) * devicePixelRatioF(), (at.y() - FDragFrom.y()) * devicePixelRatioF());
  // Each move pans by the step since the last one, so the start point has to move along.
  FDragFrom = at;
  Changed();
}

void TImageView::mouseReleaseEvent(QMouseEvent*) {
  if (!FDragging) return;
  FDragging = false;
  unsetCursor();
}
