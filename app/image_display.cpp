/*
 * Draws an engine image through a temporary QImage laid over existing pixel memory, either the
 * image's own or that of a converted bitmap. A guard sets the painter up first and puts it back on
 * every way out. The whole-image call hands the container's current image and bounds to the
 * rectangle version.
 */
#include "app/image_display.h"

#include <QImage>
#include <QPainter>

#include "platform/bitmap.h"
#include "platform/image_bridge.h"

namespace {

QRect ToQRect(const TRect& R) {
  return QRect(R.Left, R.Top, R.Width(), R.Height());
}

// Restores the painter's hints and composition whatever happens.
class TPainterModeGuard {
 public:
  explicit TPainterModeGuard(QPainter& Painter)
      : FPainter(Painter), FHints(Painter.renderHints()), FMode(Painter.compositionMode()) {
    Painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    Painter.setCompositionMode(QPainter::CompositionMode_Source);
  }
  ~TPainterModeGuard() {
    // Setting hints with true only adds flags, so a second call with the complement switches off
    // whatever was not on before.
    FPainter.setRenderHints(FHints, true);
    FPainter.setRenderHints(~FHints, false);
    FPainter.setCompositionMode(FMode);
  }
  TPainterModeGuard(const TPainterModeGuard&) = delete;
  TPainterModeGuard& operator=(const TPainterModeGuard&) = delete;

 private:
  QPainter& FPainter;
  QPainter::RenderHints FHints;
  QPainter::CompositionMode FMode;
};

}  // namespace

void DisplayImageData(QPainter& Painter, const TRect& DestRect, const TImageData& Image, const TRect& SrcRect) {
  if (!TestImage(Image)) return;
  TPainterModeGuard guard(Painter);
  if (Image.Format == ifA8R8G8B8 || Image.Format == ifX8R8G8B8) {
    // Over the image's own memory: RGB32 takes the fourth byte as padding.
    const QImage pixels(Image.Bits, Image.Width, Image.Height, qsizetype(Image.Width) * 4, QImage::Format_RGB32);
    Painter.drawImage(ToQRect(DestRect), pixels, ToQRect(SrcRect));
    return;
  }
  TBitmap bitmap;
  ImageDataToBitmap(Image, bitmap);
  if (bitmap.Empty()) return;
  // The QImage does not own these pixels, so bitmap has to stay alive until drawImage returns.
  const QImage pixels(bitmap.ScanLine(0), bitmap.Width(), bitmap.Height(), bitmap.LineSize(), QImage::Format_RGB32);
  Painter.drawImage(ToQRect(DestRect), pixels, ToQRect(SrcRect));
}

void DisplayImage(QPainter& Painter, const TRect& DestRect, const TBaseImage& Image) {
  if (Image.Valid()) DisplayImageData(Painter, DestRect, *Image.CurrentData(), Image.BoundsRect());
}
