/*
 * Flattens a stack of layers into one 32-bit picture. The flattening starts from a transparent
 * result and draws the visible layers one by one, blending each over what the earlier ones left
 * there. For a layer, one table maps pixel alpha to alpha scaled by opacity and, unless the layer
 * is drawn normally, a second holds the blend result for each pair of channel bytes, so the pixel
 * loop needs integer arithmetic only. A separate map ties file extensions to factories for layered
 * documents.
 */
#include "raster2/layered_bitmap.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

namespace {

// x / 255 rounded to nearest, for x in 0..65535.
inline uint32_t Div255(uint32_t X) {
  // Example: 25600 becomes 25728, then (25728 + 100) >> 8 = 100, where 25600 / 255 is 100.39.
  X += 128;
  return (X + (X >> 8)) >> 8;
}

// Channels run from 0 to 1. The tests for 0 and 1 prevent division by zero, and exact comparison
// works because 255 / 255.0 is exactly 1. boXor acts on bytes and is handled in BlendTable.
double BlendChannel(TBlendOperation Operation, double Cb, double Cs) {
  switch (Operation) {
    case boTransparent:
      return Cs;
    case boMultiply:
      return Cb * Cs;
    case boLinearAdd:
      return std::min(Cb + Cs, 1.0);
    case boColorBurn:
      return Cs == 0 ? 0 : std::max(0.0, 1 - (1 - Cb) / Cs);
    case boColorDodge:
      return Cs == 1 ? 1 : std::min(1.0, Cb / (1 - Cs));
    case boReflect:
      return Cs == 1 ? 1 : std::min(1.0, Cb * Cb / (1 - Cs));
    case boGlow:
      return Cb == 1 ? 1 : std::min(1.0, Cs * Cs / (1 - Cb));
    case boOverlay:
      return Cb < 0.5 ? 2 * Cb * Cs : 1 - 2 * (1 - Cb) * (1 - Cs);
    case boLinearDifference:
      return std::abs(Cb - Cs);
    case boLinearNegation:
      return 1 - std::abs(1 - Cb - Cs);
    case boLighten:
      return std::max(Cb, Cs);
    case boDarken:
      return std::min(Cb, Cs);
    case boScreen:
      return Cb + Cs - Cb * Cs;
    case boXor:
      break;
  }
  return Cs;
}

// B(Cb, Cs) for every pair of 8-bit values, indexed Cb * 256 + Cs.
std::vector<uint8_t> BlendTable(TBlendOperation Operation) {
  std::vector<uint8_t> table(65536);
  for (uint32_t b = 0; b < 256; ++b)
    for (uint32_t s = 0; s < 256; ++s) {
      uint8_t v;
      if (Operation == boXor)
        v = uint8_t(b ^ s);
      else
        v = uint8_t(std::lround(std::clamp(BlendChannel(Operation, b / 255.0, s / 255.0), 0.0, 1.0) * 255));
      // boMultiply with 128 and 128 gives 128 * 128 / 255 = 64.25, stored as 64 at index 32896.
      table[b * 256 + s] = v;
    }
  return table;
}

// With Normal set, Table is not read and may be null.
template <bool Normal>
void BlendRows(TRasterBitmap& Dest, const TRasterPixel* Layer, const uint8_t* AlphaOf, const uint8_t* Table) {
  const int32_t w = Dest.Width();
  for (int32_t y = 0; y < Dest.Height(); ++y) {
    TRasterPixel* dst = Dest.Scanline(y);
    const TRasterPixel* src = Layer + size_t(y) * size_t(w);
    for (int32_t x = 0; x < w; ++x) {
      const TRasterPixel s = src[x];
      const uint32_t as = AlphaOf[s.alpha];
      if (as == 0) continue;
      TRasterPixel& d = dst[x];
      const uint32_t ab = d.alpha;
      // Nothing lies beneath, so the layer's colour is taken unblended.
      if (ab == 0) {
        d = TRasterPixel{s.blue, s.green, s.red, uint8_t(as)};
        continue;
      }
      // Needs s.alpha and the layer's opacity both at 255, so copying s also sets the right alpha.
      if (Normal && as == 255) {
        d = s;
        continue;
      }
      const uint32_t bb = Normal ? s.blue : Table[d.blue * 256u + s.blue];
      const uint32_t bg = Normal ? s.green : Table[d.green * 256u + s.green];
      const uint32_t br = Normal ? s.red : Table[d.red * 256u + s.red];
      if (ab == 255) {
        // Opaque backdrop: a plain mix of the backdrop and the blend result.
        d.blue = uint8_t(Div255(d.blue * (255 - as) + bb * as));
        d.green = uint8_t(Div255(d.green * (255 - as) + bg * as));
        d.red = uint8_t(Div255(d.red * (255 - as) + br * as));
      } else if (as == 255) {
        // The mirror case: where the backdrop is partly clear, the layer's own colour shows
        // instead of the blend.
        d.blue = uint8_t(Div255(s.blue * (255 - ab) + bb * ab));
        d.green = uint8_t(Div255(s.green * (255 - ab) + bg * ab));
        d.red = uint8_t(Div255(s.red * (255 - ab) + br * ab));
        d.alpha = 255;
      } else {
        // Weights on a 255 * 255 scale.
        const uint32_t both = ab * as;
        // Shares of backdrop alone, layer alone and both. With ab = as = 128 these are 16256,
        // 16256 and 16384, total 48896, giving alpha 192. The total cannot be 0, since both alphas
        // are nonzero here.
        const uint32_t wb = ab * 255 - both, ws = as * 255 - both;
        const uint32_t total = wb + ws + both;
        const uint32_t half = total / 2;
        d.blue = uint8_t((wb * d.blue + ws * s.blue + both * bb + half) / total);
        d.green = uint8_t((wb * d.green + ws * s.green + both * bg + half) / total);
        d.red = uint8_t((wb * d.red + ws * s.red + both * br + half) / total);
        d.alpha = uint8_t(Div255(total));
      }
    }
  }
}

std::map<std::string, TLayeredBitmapClass>& LayeredClasses() {
  static std::map<std::string, TLayeredBitmapClass> classes;
  return classes;
}

}  // namespace

void BlendLayer(TRasterBitmap& Dest, const TRasterPixel* Layer, uint8_t Opacity, TBlendOperation Operation) {
  uint8_t alphaOf[256];
  for (uint32_t a = 0; a < 256; ++a) alphaOf[a] = uint8_t(Div255(a * Opacity));
  if (Operation == boTransparent) {
    BlendRows<true>(Dest, Layer, alphaOf, nullptr);
  } else {
    const std::vector<uint8_t> table = BlendTable(Operation);
    BlendRows<false>(Dest, Layer, alphaOf, table.data());
  }
}

TRasterBitmap TRasterCustomLayeredBitmap::ComputeFlatImage() const {
  TRasterBitmap result(Width(), Height());
  for (int32_t i = 0; i < NbLayers(); ++i) {
    if (!LayerVisible(i) || LayerOpacity(i) == 0) continue;
    const TBlendOperation operation = i == 0 ? boTransparent : BlendOperation(i);
    if (const TRasterPixel* pixels = LayerPixels(i)) {
      BlendLayer(result, pixels, LayerOpacity(i), operation);
    } else {
      TRasterBitmap copy = GetLayerBitmapCopy(i);
      copy.SetLineOrder(rloTopToBottom);
      // BlendLayer reads Width() * Height() pixels from the pointer, so a copy of another size is
      // skipped.
      if (copy.Width() != Width() || copy.Height() != Height()) continue;
      BlendLayer(result, copy.Data(), LayerOpacity(i), operation);
    }
  }
  return result;
}

void RegisterLayeredBitmapClass(const std::string& Extension, TLayeredBitmapClass Class) {
  LayeredClasses()[Extension] = std::move(Class);
}

TLayeredBitmapClass FindLayeredBitmapClass(const std::string& Extension) {
  const auto it = LayeredClasses().find(Extension);
  // An unknown extension gives an empty function, which the caller must test before calling.
  return it == LayeredClasses().end() ? TLayeredBitmapClass() : it->second;
}
