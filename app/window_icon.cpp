/*
 * Paints one picture afresh for each listed size and collects the pixmaps in a single QIcon, which
 * then picks the best match. Coordinates are fractions of the edge length, so the layout scales
 * while small sizes still get their own antialiasing.
 */
#include "app/window_icon.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

// A framed landscape: sky, sun and two hills.
QPixmap DrawIcon(int Size) {
  QPixmap pixmap(Size, Size);
  // A new QPixmap has undefined contents; the corners outside the rounded frame are never painted
  // and must start transparent.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = Size;
  const QRectF frame(s * 0.06, s * 0.06, s * 0.88, s * 0.88);
  QLinearGradient sky(frame.topLeft(), frame.bottomLeft());
  sky.setColorAt(0, QColor(0x3A, 0x7B, 0xD5));
  sky.setColorAt(1, QColor(0xA8, 0xD8, 0xF0));
  QPainterPath clip;
  clip.addRoundedRect(frame, s * 0.12, s * 0.12);
  p.setClipPath(clip);
  p.fillRect(frame, sky);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xFF, 0xD2, 0x3F));
  p.drawEllipse(QPointF(s * 0.68, s * 0.32), s * 0.12, s * 0.12);
  QPainterPath far;
  far.moveTo(frame.left(), s * 0.78);
  far.lineTo(s * 0.36, s * 0.42);
  far.lineTo(s * 0.70, s * 0.80);
  far.lineTo(frame.left(), s * 0.94);
  p.setBrush(QColor(0x2F, 0x7D, 0x4A));
  p.drawPath(far);
  QPainterPath near;
  near.moveTo(s * 0.30, frame.bottom());
  near.lineTo(s * 0.66, s * 0.52);
  near.lineTo(frame.right(), s * 0.74);
  near.lineTo(frame.right(), frame.bottom());
  p.setBrush(QColor(0x1E, 0x5B, 0x34));
  p.drawPath(near);
  // The outline is centred on the clip's edge, so clipping would cut off its outer half.
  p.setClipping(false);
  p.setBrush(Qt::NoBrush);
  // Size 16 would give a pen of 0.67, hence the floor of 1; size 48 gives 2.
  p.setPen(QPen(QColor(0x20, 0x30, 0x50), std::max(1.0, s / 24)));
  p.drawRoundedRect(frame, s * 0.12, s * 0.12);
  return pixmap;
}

}  // namespace

QIcon OrvalisWindowIcon() {
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64, 128}) icon.addPixmap(DrawIcon(size));
  return icon;
}
