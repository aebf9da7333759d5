// The picture on the screen: the display buffer in the view's device
// pixels, the frame drawn into it at the zoom (over a checkerboard where it
// may be transparent), and the buffer put on the screen.
#pragma once

#include <QPainter>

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
  // The frame to draw as A8R8G8B8: the current image itself, or a converted
  // copy kept while the same frame stays on view.
  TImageData* DrawableFrame();
  bool MayBeTransparent() const;
  void DrawCheckerboard(const TRect& Where);
  TMainForm& F;
  double FDrawableEv = 0;  // the exposure the drawable copy was made with
};
