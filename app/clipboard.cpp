/*
 * Decides whether clipboard data can be inserted and copies pixels between the platform bitmap and
 * QImage. Both ClipboardTest forms end in one check that accepts either an image format or the
 * first local file that exists with a supported extension. The two conversions share no state;
 * they build a new picture row by row and leave the source as it was.
 */
#include "app/clipboard.h"

#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QUrl>
#include <cstring>

#include "app/document/image_document.h"

bool IsSupportedFile(const QString& FileName) {
  const QFileInfo info(FileName);
  // The supported list is compared exactly and holds lower-case names, so "A.PNG" has to be looked
  // up as ".png".
  return !FileName.isEmpty() && info.exists() && !info.isDir() &&
         TImageDocument::IsSupportedExtension(LowerExtension(FileName.toStdString()));
}

QString ClipboardFileName(const QMimeData* Data) {
  if (!Data || !Data->hasUrls()) return {};
  for (const QUrl& url : Data->urls())
    if (url.isLocalFile() && IsSupportedFile(url.toLocalFile())) return url.toLocalFile();
  return {};
}

bool ClipboardHasImage(const QMimeData* Data) {
  if (!Data) return false;
  if (Data->hasImage()) return true;
  for (const char* type : {"image/png", "image/bmp", "application/x-qt-image", "image/tiff"})
    if (Data->hasFormat(type)) return true;
  return false;
}

bool ClipboardTest(const QMimeData* Data) {
  return ClipboardHasImage(Data) || !ClipboardFileName(Data).isEmpty();
}

bool ClipboardTest() {
  const QClipboard* clipboard = QGuiApplication::clipboard();
  return clipboard && ClipboardTest(clipboard->mimeData());
}

QImage BitmapToImage(const TBitmap& Bitmap) {
  const int32_t bits = Bitmap.BitsPerPixel();
  QImage image(Bitmap.Width(), Bitmap.Height(), bits == 32 ? QImage::Format_ARGB32 : QImage::Format_RGB32);
  // A null QImage has no rows to write to, so an empty size or a failed allocation ends here.
  if (image.isNull()) return image;
  // Byte offsets of red and blue in a pixel: 0 and 2 when red comes first, else 2 and 0. Green is
  // at 1 in both orders.
  const int r = Bitmap.RedFirst() ? 0 : 2, b = 2 - r;
  for (int32_t y = 0; y < Bitmap.Height(); ++y) {
    const uint8_t* src = Bitmap.ScanLine(y);
    auto* dst = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int32_t x = 0; x < Bitmap.Width(); ++x) {
      if (bits == 32) {
        const uint8_t* p = src + size_t(x) * 4;
        dst[x] = qRgba(p[r], p[1], p[b], p[3]);
      } else if (bits == 24) {
        const uint8_t* p = src + size_t(x) * 3;
        dst[x] = qRgb(p[r], p[1], p[b]);
      } else {
        const TPixel32 p = Bitmap.Pixel(x, y);
        dst[x] = qRgba(p.R, p.G, p.B, p.A);
      }
    }
  }
  return image;
}

TBitmap ImageToBitmap(const QImage& Image) {
  TBitmap bitmap;
  const bool alpha = Image.hasAlphaChannel();
  // After this the loop reads one 32-bit QRgb layout whatever the source depth, palette images
  // included.
  const QImage src = Image.convertToFormat(alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
  bitmap.SetPixelFormat(alpha ? pf32bit : pf24bit);
  bitmap.SetSize(src.width(), src.height());
  for (int y = 0; y < src.height(); ++y) {
    const auto* in = reinterpret_cast<const QRgb*>(src.constScanLine(y));
    uint8_t* out = bitmap.ScanLine(y);
    for (int x = 0; x < src.width(); ++x) {
      const QRgb p = in[x];
      *out++ = uint8_t(qBlue(p));
      *out++ = uint8_t(qGreen(p));
      *out++ = uint8_t(qRed(p));
      if (alpha) *out++ = uint8_t(qAlpha(p));
    }
  }
  return bitmap;
}
