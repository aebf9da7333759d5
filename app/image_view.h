// The view: the widget the picture is painted into, and the zoom and pan
// that decide where the picture lands in it.
#pragma once

#include <QPoint>
#include <QWidget>
#include <cstdint>
#include <functional>

#include "engine/resampling.h"

// Zoom state in view pixels per picture pixel; Qt-free arithmetic.
class TViewZoom {
 public:
  static constexpr double MinScale = 0.01, MaxScale = 32.0;

  bool Fit() const { return FFit; }
  // Back to the whole picture in the view.
  void SetFit() { FFit = true; }
  // Where the picture goes in a view of ViewW x ViewH (may reach outside).
  TRect TargetRect(int32_t SrcW, int32_t SrcH, int32_t ViewW, int32_t ViewH);
  // The scale the last TargetRect used.
  double Scale() const { return FShown; }
  // Multiplies the scale by Factor keeping the picture point under (X, Y) there.
  void ZoomAt(double Factor, double X, double Y, int32_t SrcW, int32_t SrcH, int32_t ViewW, int32_t ViewH);
  // Exactly Scale, around the view's centre.
  void SetScale(double Scale, int32_t SrcW, int32_t SrcH, int32_t ViewW, int32_t ViewH);
  void Pan(double Dx, double Dy);
  // The picture point at the view's centre, as the last TargetRect placed it.
  double CenterX() const { return FCenterX; }
  double CenterY() const { return FCenterY; }
  // Exactly Scale with picture point (X, Y) at the view's centre; the next
  // TargetRect keeps the picture covering the view.
  void SetView(double Scale, double X, double Y);

  // Pictures smaller than the view are enlarged to fit only when this is on.
  bool EnlargeSmall = false;

 private:
  void Explicit(int32_t SrcW, int32_t SrcH, int32_t ViewW, int32_t ViewH);
  bool FFit = true;
  double FScale = 1.0;
  double FCenterX = 0, FCenterY = 0;  // picture point at the view's centre
  double FShown = 1.0;
};

class TMainForm;

// Paints through the form; wheel, drag and the zoom keys change its TViewZoom.
class TImageView : public QWidget {
 public:
  TImageView(TMainForm* Form, QWidget* Parent);
  TViewZoom Zoom;
  // Called after any change of zoom or pan.
  std::function<void()> OnZoomChanged;
  // The zoom keys (+, -, 0, 1, F); true when Key was one of them.
  bool ZoomKey(int Key);
  // The view in device pixels: the display buffer's size, so that 100 %
  // is one picture pixel per screen pixel on any scale factor.
  QSize DeviceSize() const;

 protected:
  void paintEvent(QPaintEvent* Event) override;
  void resizeEvent(QResizeEvent* Event) override;
  void wheelEvent(QWheelEvent* Event) override;
  void mousePressEvent(QMouseEvent* Event) override;
  void mouseMoveEvent(QMouseEvent* Event) override;
  void mouseReleaseEvent(QMouseEvent* Event) override;

 private:
  void ZoomBy(double Factor, QPointF At);
  QSize PictureSize() const;
  void Changed();
  TMainForm* FForm;
  bool FDragging = false;
  QPoint FDragFrom;
};
