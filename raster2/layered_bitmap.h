// Layered documents of the second engine: a stack of same-sized 32-bit
// layers, each with visibility, opacity and a blend operation, flattened from
// the bottom layer up.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "raster2/raster_bitmap.h"

enum TBlendOperation : int32_t {
  boTransparent,  // normal "over" composition
  boMultiply,
  boLinearAdd,
  boColorBurn,
  boColorDodge,
  boReflect,
  boGlow,
  boOverlay,
  boLinearDifference,
  boLinearNegation,
  boLighten,
  boDarken,
  boScreen,
  boXor,
};

// Draws Layer (straight alpha, rows top first, Width x Height pixels) over
// Dest with Opacity 0..255 and the blend operation: the general
// straight-alpha composite with the backdrop's alpha and the layer's alpha
// times opacity.
void BlendLayer(TRasterBitmap& Dest, const TRasterPixel* Layer, uint8_t Opacity, TBlendOperation Operation);

class TRasterCustomLayeredBitmap {
 public:
  virtual ~TRasterCustomLayeredBitmap() = default;

  virtual int32_t Width() const = 0;
  virtual int32_t Height() const = 0;
  virtual int32_t NbLayers() const = 0;
  virtual std::string LayerName(int32_t Index) const = 0;
  virtual bool LayerVisible(int32_t Index) const = 0;
  virtual uint8_t LayerOpacity(int32_t Index) const = 0;
  virtual TBlendOperation BlendOperation(int32_t Index) const = 0;
  // A new bitmap holding the layer's pixels.
  virtual TRasterBitmap GetLayerBitmapCopy(int32_t Index) const = 0;

  // The visible layers drawn from index 0 up onto a transparent picture of
  // the document's size; the bottom layer is always drawn normally.
  virtual TRasterBitmap ComputeFlatImage() const;

  // Called with 0 when a load starts, after each layer, and with 100 at its end.
  std::function<void(int32_t Percent)> OnLoadProgress;

 protected:
  // The layer's pixels in top-first order when the class keeps them in
  // memory, else null (then a copy is drawn).
  virtual const TRasterPixel* LayerPixels(int32_t) const { return nullptr; }
  void ReportProgress(int32_t Percent) const {
    if (OnLoadProgress) OnLoadProgress(Percent);
  }
};

// Classes that open layered documents, by extension without the dot.
using TLayeredBitmapClass = std::function<std::unique_ptr<TRasterCustomLayeredBitmap>()>;
void RegisterLayeredBitmapClass(const std::string& Extension, TLayeredBitmapClass Class);
TLayeredBitmapClass FindLayeredBitmapClass(const std::string& Extension);
