// The picture on the screen: the display buffer in the view's device
// pixels, the frame drawn into it at the zoom (over a checkerboard where it
// may be transparent), and the buffer put on the screen.
#pragma once

#include <QPainter>

#include <functional>

#include "engine/image_data.h"
#include "engine/resampling.h"

class TMainForm;

class TPictureDisplay {
 public:
  explicit TPictureDisplay(TMainForm& Form) : F(Form) {}

  // The buffer follows the view's size (in device pixels).
  void Resize();
  void Clear();
  // Draws the frame on view into the buffer.
  void Render();
  // The buffer onto the view.
  void Paint(QPainter& Painter);
  void FreeDrawableCopy();
  // The frame on view has float pixels (HDR, PFM, float TIFF/DDS/EXR).
  bool IsFloat() const;
  // Display-only exposure of float frames, in EV (the frame itself is kept).
  double ExposureEv = 0;

 private:
  // Pictures of this many pixels or more are drawn quickly first.
  static constexpr int64_t QuickFirstPixels = int64_t(4) << 20;
  // What the rows of the frame on view go through before they are drawn.
  std::function<bool(TImageData&)> RowAdjustment() const;
  bool MayBeTransparent() const;
  void DrawCheckerboard(const TRect& Where);
  TMainForm& F;
  uint64_t FSmoothedGeneration = ~uint64_t(0);  // content drawn with the chosen filter
};
