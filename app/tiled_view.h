// The window's side of huge pictures: the pyramid the loader builds
// (app/document/tile_pyramid.h) is drawn at the view's zoom in place of a
// frame, its coarse levels first, finer ones as their tiles arrive. Saving,
// copying and exporting such a picture say plainly that it is too large.
#pragma once

#include <QSize>
#include <QTimer>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/document/picture_properties.h"

class TMainForm;
class TSettingsFile;
class TTilePyramid;
struct TLoadOutcome;

class TTiledView {
 public:
  explicit TTiledView(TMainForm& Form);
  ~TTiledView();

  // A tiled picture is on view.
  bool Active() const { return FPyramid != nullptr; }
  QSize Size() const;
  TTilePyramid* Pyramid() const { return FPyramid.get(); }
  // Shows Outcome's pyramid and returns true; false (and no pyramid kept)
  // when Outcome is an ordinary picture.
  bool Show(TLoadOutcome& Outcome);
  void Clear();
  // Draws into the display buffer; false when no tiled picture is on view.
  bool Render();
  // True (with the reason on the status line) when the picture on view is
  // tiled and so cannot go to a whole-picture target.
  bool RefuseWholePicture();
  // Set by hand in the settings file: "TiledAboveMegapixels" (0: never) and
  // "TileCacheMegabytes".
  static void ReadSettings(const TSettingsFile& Settings);
  // The document holds a blank in place of a tiled picture: its size and
  // pixel format in the properties are the picture's.
  void AdjustProperties(std::vector<TPropertyField>& Fields) const;
  // Tiles built so far by the pyramid on view, for the benchmarks.
  double Progress() const;
  // The last paint had every tile of the level its zoom asks for.
  bool LastPaintComplete() const { return FLastComplete; }

 private:
  void ManageColours();
  void ShowState();
  TMainForm& F;
  std::shared_ptr<TTilePyramid> FPyramid;
  std::shared_ptr<std::atomic<bool>> FPosted;  // a repaint is queued
  QTimer FRepaint;
  int64_t FStartedUs = 0;
  bool FReported = false;
  bool FLastComplete = false;
};
