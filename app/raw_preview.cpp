#include "app/raw_preview.h"

#include "app/document/image_document.h"
#include "app/loader.h"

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
  FTimer.start(DelayMs);
}
