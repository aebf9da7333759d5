// The window's side of the system clipboard: what may be inserted, and the
// conversions between the platform bitmap and the clipboard's image.
#pragma once

#include <QImage>
#include <QString>

#include "platform/bitmap.h"

class QMimeData;

// The file exists and the window's loader takes its extension.
bool IsSupportedFile(const QString& FileName);
// The first file of the clipboard's file list (text/uri-list, as file
// managers copy files) that IsSupportedFile accepts; empty when none.
QString ClipboardFileName(const QMimeData* Data);
// An image in one of the formats Qt reads from the clipboard.
bool ClipboardHasImage(const QMimeData* Data);
// True when Insert has something to show: an image, or a supported file.
bool ClipboardTest(const QMimeData* Data);
bool ClipboardTest();

// 32-bit straight-alpha copy of Bitmap.
QImage BitmapToImage(const TBitmap& Bitmap);
// 32 bits when Image has an alpha channel, else 24 bits.
TBitmap ImageToBitmap(const QImage& Image);
