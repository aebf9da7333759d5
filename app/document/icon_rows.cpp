// The rows of the load and save dispatchers served by the platform's icon and
// cursor classes.
#include "app/document/image_document.h"
#include "platform/icon.h"

namespace {

// Shared path of both savers: the picture goes through a bitmap export into Icon, which writes to
// a temporary that replaces FileName once complete.
void WriteIcon(TImageDocument& Document, TCustomIcon& Icon, const std::string& FileName, bool ActiveOnly,
               bool BlackIsTransparent) {
  TBitmap bitmap;
  Document.ExportBitmap(bitmap, ActiveOnly);
  Icon.Assign(bitmap);
  // Has to follow Assign, because it works on the picture Icon already holds.
  if (BlackIsTransparent) Icon.MakeColorTransparent(0, 0, 0);
  TImageDocument::WriteThroughTemporary(FileName, [&](const std::string& TempName) { Icon.SaveToFile(TempName); });
}

}  // namespace

bool TImageDocument::LoadIcon(TLoadResult& Result) {
  // The lambda fills a bitmap handed in by LoadBackEnd and reads FLastFile, so that path must be
  // set beforehand.
  return LoadBackEnd(
      [this](TBitmap& Bitmap) {
        TIcon icon;
        icon.LoadFromFile(FLastFile);
        icon.AssignTo(Bitmap);
      },
      Result);
}

void TImageDocument::SaveIcon(const std::string& FileName, bool ActiveOnly) {
  TIcon icon;
  WriteIcon(*this, icon, FileName, ActiveOnly, false);
}

void TImageDocument::SaveCursor(const std::string& FileName, bool ActiveOnly) {
  TCursorImage cursor;
  WriteIcon(*this, cursor, FileName, ActiveOnly, true);
}
