// A camera RAW is first shown by its embedded preview (browsing a folder of
// RAW files costs what browsing JPEGs costs); when the picture stays on view
// for a moment, its full decode replaces it.
#pragma once

#include <QObject>
#include <QTimer>
#include <functional>
#include <string>

class TLoader;
class TImageDocument;

class TRawPreviewRefiner : public QObject {
 public:
  // CurrentFile names the file on view when the timer fires.
  TRawPreviewRefiner(TLoader& Loader, std::function<std::string()> CurrentFile, QObject* Parent);

  // How long a preview stays before the full decode is asked for.
  static constexpr int DelayMs = 600;

  // After every picture shown: a RAW preview arms the timer, anything else
  // disarms it.
  void Shown(const TImageDocument& Document);

 private:
  TLoader& FLoader;
  std::function<std::string()> FCurrentFile;
  QTimer FTimer;
  std::string FFile;
};
