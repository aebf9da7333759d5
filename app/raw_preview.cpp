#include "app/raw_preview.h"

#include "app/document/image_document.h"
#include "app/loader.h"
#include "heif/camera_raw_format.h"

TRawPreviewRefiner::TRawPreviewRefiner(TLoader& Loader, std::function<std::string()> CurrentFile, QObject* Parent)
    : QObject(Parent), FLoader(Loader), FCurrentFile(std::move(CurrentFile)) {
  FTimer.setSingleShot(true);
  QObject::connect(&FTimer, &QTimer::timeout, this, [this] {
    // Only the picture still on view is decoded in full.
    if (!FFile.empty() && FCurrentFile() == FFile) FLoader.RequestFullDecode(FFile);
  });
}

void TRawPreviewRefiner::Shown(const TImageDocument& Document) {
  FTimer.stop();
  FFile.clear();
  if (!Document.FRawPreviewOnView) return;
  FFile = Document.FLastFile;
  // A reduced JPEG (the start picture's quick preview) is replaced at once.
  FTimer.start(IsCameraRawExtension(LowerExtension(FFile)) ? DelayMs : 0);
}
