/*
 * Checks the drawing canvases of the engine: construction errors, the registry that picks a canvas
 * class for a format, clipping, fills, blending and scaled drawing. Pictures live in small owning
 * wrappers, and canvases are laid over their pixel data, so a test can draw through a canvas and
 * then read the raw bytes directly. Expected colours come from two reference blends, one in
 * floating point and one in integers, because the drawing paths do not all round alike. Drawing
 * calls are made on the source canvas and take the destination canvas as an argument. Random
 * pictures use fixed seeds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>

#include "engine/canvas.h"
#include "engine/canvas_internal.h"
#include "engine/containers.h"
#include "engine/conversion.h"

namespace {

// Owns the pixels of one test picture: allocated in the constructor, released in the destructor.
// Copying is disabled because two owners would release the same data. A failed allocation is
// recorded as a test failure but does not stop the test. Declare it before any canvas that points
// at Data, so that the canvas is destroyed first.
struct Image {
  TImageData Data{};
  Image(int32_t W, int32_t H, TImageFormat F) { EXPECT_TRUE(NewImage(W, H, F, Data)); }
  ~Image() { FreeImage(Data); }
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  // Treats the pixels as packed 32-bit words, so it suits formats of four bytes per pixel only,
  // and it does no range check. In a picture 4 wide, Px(1, 2) is word 2 * 4 + 1 = 9. Widening Y
  // first keeps the product out of 32-bit arithmetic.
  uint32_t& Px(int32_t X, int32_t Y) { return reinterpret_cast<uint32_t*>(Data.Bits)[size_t(Y) * Data.Width + X]; }
  void Fill(uint32_t V) {
    for (int32_t y = 0; y < Data.Height; ++y)
      for (int32_t x = 0; x < Data.Width; ++x) Px(x, y) = V;
  }
  // Works on bytes instead of pixels, so it serves other pixel sizes as well. It takes one draw
  // from the generator per byte, which means that changing a picture's size shifts each later
  // value drawn from the same generator.
  void Randomize(std::mt19937& Rng) {
    for (int32_t i = 0; i < Data.Size; ++i) Data.Bits[i] = uint8_t(Rng());
  }
};

// What a 8-bit destination pixel becomes under the float rule.
uint32_t FloatBlend32(uint32_t S, uint32_t D) {
  // Channel c is the byte at bit 8 * c, so the order is blue, green, red, alpha. Both colours are
  // scaled to 0..1, blended, and brought back to bytes only at the end, so rounding of the blend
  // happens once.
  TColorFPRec s, d;
  for (int c = 0; c < 4; ++c) {
    s.Channels[c] = float((S >> (8 * c)) & 0xFF) / 255.0f;
    d.Channels[c] = float((D >> (8 * c)) & 0xFF) / 255.0f;
  }
  const TColorFPRec r = AlphaOver(s, d);
  uint32_t out = 0;
  for (int c = 0; c < 4; ++c) out |= uint32_t(ClampToByte(r.Channels[c])) << (8 * c);
  return out;
}

// Goes through the TPixel32 overload, whose integer arithmetic can differ from the float rule by
// rounding. Use this one as the reference where both canvases are fast ones and the filter is
// nearest or bilinear, or for an unscaled draw between them.
uint32_t IntBlend32(uint32_t S, uint32_t D) {
  return AlphaOver(TPixel32{S}, TPixel32{D}).Color;
}

// ---------------------------------------------------------------------------
// Construction, registry, state

template <typename E>
std::string MessageOf(const std::function<void()>& F) {
  // The result proves the exception type as well as its text: only E or a class derived from it is
  // caught, and any other exception passes through and fails the test. If F returns normally, the
  // placeholder below matches none of the expected messages.
  try {
    F();
  } catch (const E& e) {
    return e.what();
  }
  return "<no exception>";
}

TEST(Canvas, ConstructionErrors) {
  std::string msg = MessageOf<EImagingCanvasError>([] { TImagingCanvas c(static_cast<TImageData*>(nullptr)); });
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // text between the parentheses is left open, and the next check covers what follows it.
  EXPECT_EQ(msg.rfind("Invalid pointer (", 0), 0u) << msg;
  EXPECT_NE(msg.find(") to TImageData passed to TImagingCanvas constructor."), std::string::npos) << msg;

  // A 4x4 picture of four bytes per pixel needs 64 bytes, so a Size of 63 is one short and the
  // description of the image must appear in the message.
  TImageData broken{};
  broken.Width = 4;
  broken.Height = 4;
  broken.Format = ifA8R8G8B8;
  broken.Size = 63;
  msg = MessageOf<EImagingCanvasError>([&] { TImagingCanvas c(&broken); });
  EXPECT_EQ(msg, "Invalid image data passed to TImagingCanvas constructor (" + DescribeImage(broken) + ").");

  // The two pictures fail for different reasons. The base canvas does not serve DXT1 at all, while
  // it does serve Gray8, which only the fast canvas refuses. The message names TImagingCanvas in
  // both cases, even when the derived class is being built.
  Image dxt(8, 8, ifDXT1), gray(4, 4, ifGray8);
  msg = MessageOf<EImagingCanvasError>([&] { TImagingCanvas c(&dxt.Data); });
  EXPECT_EQ(msg,
            "Image passed to TImagingCanvas constructor is in unsupported format (" + DescribeImage(dxt.Data) + ")");
  msg = MessageOf<EImagingCanvasError>([&] { TFastARGB32Canvas c(&gray.Data); });
  EXPECT_EQ(msg.rfind("Image passed to TImagingCanvas constructor is in unsupported format (", 0), 0u) << msg;

  // Both are engine errors, and neither is the other.
  static_assert(std::is_base_of_v<EImagingError, EImagingCanvasError>);
  static_assert(std::is_base_of_v<EImagingError, EImagingCanvasBlendingError>);
  static_assert(!std::is_base_of_v<EImagingCanvasError, EImagingCanvasBlendingError>);
}

TEST(Canvas, DefaultsAndColourSetters) {
  Image img(5, 3, ifA8R8G8B8);
  TImagingCanvas c(&img.Data);
  EXPECT_EQ(c.ClipRect(), Rect(0, 0, 5, 3));
  EXPECT_EQ(c.PenColor32().Color, 0xFFFFFFFFu);
  EXPECT_EQ(c.FillColor32().Color, 0xFF000000u);
  EXPECT_EQ(c.PenWidth(), 1);
  EXPECT_EQ(c.PenStyle(), psSolid);
  EXPECT_EQ(c.FillStyle(), fsSolid);
  EXPECT_FLOAT_EQ(c.PenColorFP().R, 1.0f);
  EXPECT_FLOAT_EQ(c.FillColorFP().A, 1.0f);
  EXPECT_FLOAT_EQ(c.FillColorFP().G, 0.0f);

  // MakeColor32 takes alpha first, then red, green and blue. Setting the 32-bit colour must also
  // update the float one, each channel divided by 255: alpha 51 becomes 0.2. Four different values
  // expose swapped channels.
  c.SetFillColor32(MakeColor32(51, 102, 153, 204));
  EXPECT_FLOAT_EQ(c.FillColorFP().A, 51 / 255.0f);
  EXPECT_FLOAT_EQ(c.FillColorFP().R, 102 / 255.0f);
  EXPECT_FLOAT_EQ(c.FillColorFP().G, 153 / 255.0f);
  EXPECT_FLOAT_EQ(c.FillColorFP().B, 204 / 255.0f);
  c.SetPenColor32(MakeColor32(0, 255, 0, 0));
  EXPECT_FLOAT_EQ(c.PenColorFP().R, 1.0f);
  EXPECT_FLOAT_EQ(c.PenColorFP().A, 0.0f);
}

// A minimal canvas class that claims a single format, ifR16F, so the registry test can watch a
// lookup change from the base class to a newly registered one without disturbing the ifA8R8G8B8
// lookup.
struct TestOnlyCanvas : TImagingCanvas {
  using TImagingCanvas::TImagingCanvas;
  static TImageFormats GetSupportedFormats() {
    TImageFormats f;
    f.Include(ifR16F);
    return f;
  }
  static std::unique_ptr<TImagingCanvas> Create(TImageData* D) { return std::make_unique<TestOnlyCanvas>(D); }
  static const TCanvasClass CanvasClass;
};
// The registry hands back this very address and the tests compare classes by pointer, so the
// record must have static lifetime and there must be just one per class.
const TCanvasClass TestOnlyCanvas::CanvasClass = {"TestOnlyCanvas", &TestOnlyCanvas::GetSupportedFormats,
                                                  &TestOnlyCanvas::Create};

TEST(Canvas, RegistryAndSupportedFormats) {
  const TImageFormats base = TImagingCanvas::GetSupportedFormats();
  for (TImageFormat f : {ifIndex8, ifGray8, ifA8R8G8B8, ifR5G6B5, ifB32G32R32F}) EXPECT_TRUE(base.Contains(f)) << f;
  for (TImageFormat f : {ifUnknown, ifDefault, ifDXT1, ifBinary, TImageFormat(50)}) EXPECT_FALSE(base.Contains(f)) << f;
  EXPECT_EQ(TFastARGB32Canvas::GetSupportedFormats().Members.count(), 1u);
  EXPECT_TRUE(TFastARGB32Canvas::GetSupportedFormats().Contains(ifA8R8G8B8));

  EXPECT_EQ(FindCanvasClass(ifA8R8G8B8), &TFastARGB32Canvas::CanvasClass);
  EXPECT_EQ(FindCanvasClass(ifGray8), &TImagingCanvas::CanvasClass);
  // The base class is also the fallback: it is returned for a format it does not support itself.
  // Finding a class therefore does not mean that a canvas can be built, and constructing one on
  // DXT1 data still throws.
  EXPECT_EQ(FindCanvasClass(ifDXT1), &TImagingCanvas::CanvasClass);

  TSingleImage argb(4, 4, ifA8R8G8B8), empty;
  EXPECT_EQ(FindCanvasClass(argb), &TFastARGB32Canvas::CanvasClass);
  EXPECT_EQ(FindCanvasClass(argb.ImageData()), &TFastARGB32Canvas::CanvasClass);
  EXPECT_EQ(FindCanvasClass(empty), &TImagingCanvas::CanvasClass);

  // Creating through the class record gives the registered class, here the fast canvas. Calling
  // CreateForImage on TImagingCanvas skips the lookup and gives the base class, even for an
  // ifA8R8G8B8 image.
  auto made = FindCanvasClass(argb)->CreateForData(argb.CurrentData());
  EXPECT_EQ(made->ClassType(), &TFastARGB32Canvas::CanvasClass);
  EXPECT_EQ(TImagingCanvas::CreateForImage(argb)->ClassType(), &TImagingCanvas::CanvasClass);
  EXPECT_THROW(TFastARGB32Canvas{empty}, EImagingCanvasError);

  // Later registrations win; registering twice changes nothing.
  EXPECT_EQ(FindCanvasClass(ifR16F), &TImagingCanvas::CanvasClass);
  // The check just above must run before this call, since it expects the base class for ifR16F.
  // Nothing here takes the registration back, so it stays in force for later lookups in the same
  // process.
  RegisterCanvas(&TestOnlyCanvas::CanvasClass);
  RegisterCanvas(&TestOnlyCanvas::CanvasClass);
  EXPECT_EQ(FindCanvasClass(ifR16F), &TestOnlyCanvas::CanvasClass);
  EXPECT_EQ(FindCanvasClass(ifA8R8G8B8), &TFastARGB32Canvas::CanvasClass);
}

// ---------------------------------------------------------------------------
// Pixels and fills

TEST(Canvas, PixelWritesRespectClipRect) {
  Image img(4, 4, ifA8R8G8B8);
  TFastARGB32Canvas fast(&img.Data);
  TImagingCanvas base(&img.Data);
  // Both canvases share one picture, so each round starts by clearing it. Otherwise the fast
  // canvas's pixels could satisfy the checks meant for the base canvas.
  for (TImagingCanvas* c : {static_cast<TImagingCanvas*>(&fast), &base}) {
    img.Fill(0);
    // Right and bottom edges are exclusive: the writable pixels are columns 1 and 2 of rows 1 and
    // 2. Pixel (3, 1) lies just past the right edge and must keep its zero, while (2, 2) is the
    // last one that accepts a write.
    c->SetClipRect(Rect(1, 1, 3, 3));
    c->SetPixel32(0, 0, TPixel32{0x11223344});
    c->SetPixel32(2, 2, TPixel32{0x55667788});
    c->SetPixelFP(3, 1, MakeColorFP(1, 1, 1, 1));
    c->SetPixelFP(1, 2, MakeColorFP(1, 0, 1, 0));
    EXPECT_EQ(img.Px(0, 0), 0u);
    EXPECT_EQ(img.Px(3, 1), 0u);
    EXPECT_EQ(c->GetPixel32(2, 2).Color, 0x55667788u);
    EXPECT_EQ(c->GetPixel32(1, 2).Color, 0xFF00FF00u);
    EXPECT_FLOAT_EQ(c->GetPixelFP(2, 2).B, 0x88 / 255.0f);
    // Asking for a clip rectangle beyond the image keeps it inside.
    c->SetClipRect(Rect(-5, 2, 50, 9));
    EXPECT_EQ(c->ClipRect(), Rect(0, 2, 4, 4));
  }
}

TEST(Canvas, FillRectClipsAndHonoursFillStyle) {
  struct Case {
    TImageFormat Format;
    TPixel32 Fill;
    uint32_t Stored;  // first bytes of one stored pixel
    // How many leading bytes of a pixel are compared. For the 16-bit format this is 2 of 8, the
    // first channel only; for the others it is the whole pixel.
    int32_t Bytes;
  } cases[] = {
      {ifA8R8G8B8, TPixel32{0x80A0B0C0}, 0x80A0B0C0, 4},
      {ifGray8, MakeColor32(255, 32, 64, 96), 58, 1},  // 0.299*32 + 0.587*64 + 0.114*96
      {ifR8G8B8, TPixel32{0xFF102030}, 0x102030, 3},
      {ifA16R16G16B16, TPixel32{0xFF000000}, 0, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(GetFormatName(k.Format));
    Image img(6, 5, k.Format);
    // The 0xEE background marks untouched bytes and also shows that a fill stores its colour
    // instead of blending it: the half-transparent 0x80A0B0C0 must arrive unchanged.
    std::memset(img.Data.Bits, 0xEE, size_t(img.Data.Size));
    TImagingCanvas c(&img.Data);
    c.SetFillColor32(k.Fill);
    c.SetClipRect(Rect(1, 1, 4, 5));
    c.FillRect(Rect(2, -3, 10, 3));  // cut to (2, 1) .. (4, 3)
    const int32_t bpp = FindDescriptor(k.Format)->BytesPerPixel;
    for (int32_t y = 0; y < 5; ++y)
      for (int32_t x = 0; x < 6; ++x) {
        const uint8_t* p = img.Data.Bits + (y * 6 + x) * bpp;
        const bool inside = x >= 2 && x < 4 && y >= 1 && y < 3;
        // Starting from zero matters because fewer than four bytes may be copied over it. For
        // ifR8G8B8 the bytes 30 20 10 (hex) then read as 0x102030 on a little-endian machine.
        uint32_t v = 0;
        std::memcpy(&v, p, size_t(k.Bytes));
        if (inside)
          EXPECT_EQ(v, k.Stored) << x << "," << y;
        else
          EXPECT_EQ(p[0], 0xEE) << x << "," << y;
      }

    std::memset(img.Data.Bits, 0xEE, size_t(img.Data.Size));
    // With the clear style FillRect must leave the picture alone. The sampled pixel (2, 2) lies
    // inside both the clip rectangle and the requested one, so clipping cannot be what spared it.
    c.SetFillStyle(fsClear);
    c.FillRect(Rect(0, 0, 6, 5));
    EXPECT_EQ(img.Data.Bits[(2 * 6 + 2) * bpp], 0xEE);
    c.Clear();  // ignores both the clip rectangle and the clear style
    for (int32_t i = 0; i < 30; ++i) {
      uint32_t v = 0;
      std::memcpy(&v, img.Data.Bits + i * bpp, size_t(k.Bytes));
      EXPECT_EQ(v, k.Stored) << i;
    }
  }
}

TEST(Canvas, FillRectOnIndexedImageUsesNearestPaletteEntry) {
  Image img(3, 3, ifIndex8);
  // Entry i of this palette is gray level i, so the nearest entry to gray 77 is index 77 exactly,
  // and the stored byte can be checked without any colour distance.
  FillGrayscalePalette(img.Data.Palette, 256);
  TImagingCanvas c(&img.Data);
  c.SetFillColor32(MakeColor32(255, 77, 77, 77));
  c.FillRect(Rect(0, 0, 3, 3));
  for (int32_t i = 0; i < 9; ++i) EXPECT_EQ(img.Data.Bits[i], 77);
}

// ---------------------------------------------------------------------------
// Blending rules

TEST(Canvas, AlphaOverTransparentAndOpaqueSources) {
  // Destinations range from fully transparent to opaque, with alpha 1 in between. The transparent
  // source below still carries the colour 0x123456, so any of it leaking into the result would
  // show.
  const uint32_t dests[] = {0x00000000, 0x80402010, 0xFFA0A0A0, 0x01FFFFFF};
  for (uint32_t d : dests) {
    SCOPED_TRACE(d);
    // Float rule: transparent leaves everything; opaque gives the source.
    EXPECT_EQ(FloatBlend32(0x00123456, d), d);
    EXPECT_EQ(FloatBlend32(0xFF123456, d), 0xFF123456u);
    // Integer rule: the same two ends, exactly.
    EXPECT_EQ(IntBlend32(0x00123456, d), d);
    EXPECT_EQ(IntBlend32(0xFF123456, d), 0xFF123456u);
    // Just inside the ends the formula itself applies: alpha 1 lifts a
    // transparent destination to m = 2.
    EXPECT_EQ(IntBlend32(0x01FFFFFF, 0x00000000) >> 24, 2u);
  }
  // Hand-worked: S = (a 128, c 200) over D = (a 255, c 100):
  // m = (128*255 >> 8) + 129 = 256, fs = 128, c = (200*128 + 100*128) >> 8 = 150.
  EXPECT_EQ(IntBlend32(0x80C8C8C8, 0xFF646464), 0xFF969696u);
  // Float: A = 0.502 + 1 - 0.502 = 1, f = 0.502, c = 100 + 100*0.502 = 150.2 -> 150.
  EXPECT_EQ(FloatBlend32(0x80C8C8C8, 0xFF646464), 0xFF969696u);
}

// Every (source alpha, destination alpha) pair through the fast canvas's row
// blend, held against the integer rule pixel by pixel; then opaque sources
// over every destination alpha.
TEST(Canvas, FastDrawAlphaMatchesIntegerRuleForAllAlphas) {
  for (bool opaque : {false, true}) {
    // Column x supplies the source alpha and row y the destination alpha, so 256x256 pixels cover
    // all 65536 pairs. In the opaque pass the source alpha is 255 throughout, which repeats each
    // destination alpha with 256 different colours.
    Image src(256, 256, ifA8R8G8B8), dst(256, 256, ifA8R8G8B8), ref(256, 256, ifA8R8G8B8);
    std::mt19937 rng(7);
    src.Randomize(rng);
    dst.Randomize(rng);
    for (int32_t y = 0; y < 256; ++y)
      for (int32_t x = 0; x < 256; ++x) {
        // Only the top byte is replaced; the colour stays random. The reference pixel must be
        // computed here, before DrawAlpha overwrites the destination values it depends on.
        src.Px(x, y) = (src.Px(x, y) & 0xFFFFFF) | uint32_t(opaque ? 255 : x) << 24;
        dst.Px(x, y) = (dst.Px(x, y) & 0xFFFFFF) | uint32_t(y) << 24;
        ref.Px(x, y) = IntBlend32(src.Px(x, y), dst.Px(x, y));
      }
    TFastARGB32Canvas s(&src.Data), d(&dst.Data);
    s.DrawAlpha(Rect(0, 0, 256, 256), d, 0, 0);
    EXPECT_EQ(std::memcmp(dst.Data.Bits, ref.Data.Bits, size_t(dst.Data.Size)), 0) << "opaque " << opaque;
  }
}

TEST(Canvas, DrawAlphaBetweenFormatsUsesFloatRule) {
  Image src(3, 2, ifA8R8G8B8), dst(5, 4, ifGray8);
  src.Fill(0x80FFFFFF);
  std::memset(dst.Data.Bits, 100, size_t(dst.Data.Size));
  TFastARGB32Canvas s(&src.Data);
  TImagingCanvas d(&dst.Data);
  // The copy would cover columns 3..5 and rows 3..4, but the destination is 5x4, so columns 3 and
  // 4 of row 3 remain.
  s.DrawAlpha(Rect(0, 0, 3, 2), d, 3, 3);  // only a 2x1 corner lands inside
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 5; ++x) {
      // Gray8 reads opaque: A = 1, f = 128/255, 100 + 155 * f = 177.8 -> 178.
      const uint8_t want = (x >= 3 && y == 3) ? 178 : 100;
      EXPECT_EQ(dst.Data.Bits[y * 5 + x], want) << x << "," << y;
    }
}

TEST(Canvas, IndexedDestinationRefusesBlending) {
  Image src(2, 2, ifA8R8G8B8), idx(4, 4, ifIndex8);
  src.Fill(0xFFFFFFFF);
  TFastARGB32Canvas s(&src.Data);
  TImagingCanvas d(&idx.Data);  // accepted as a canvas
  const std::string want = "Blending destination canvas cannot be in indexed mode.";
  EXPECT_EQ(MessageOf<EImagingCanvasBlendingError>([&] { s.DrawAlpha(Rect(0, 0, 2, 2), d, 0, 0); }), want);
  for (int32_t f = 0; f < 4; ++f)
    EXPECT_EQ(
        MessageOf<EImagingCanvasBlendingError>([&] { s.StretchDrawAlpha(Rect(0, 0, 2, 2), d, Rect(0, 0, 4, 4), f); }),
        want);
  // Raised before clipping: even an empty rectangle is refused.
  EXPECT_THROW(s.StretchDrawAlpha(Rect(0, 0, 0, 0), d, Rect(0, 0, 4, 4), 0), EImagingCanvasBlendingError);
  // The refusal must come before any write, so the indices still hold the zeros of a new image.
  for (int32_t i = 0; i < 16; ++i) EXPECT_EQ(idx.Data.Bits[i], 0);
}

// ---------------------------------------------------------------------------
// Stretching

TEST(Canvas, OnePixelStretchedEverywhereWithBicubic) {
  // With a single source pixel, each filter tap falls on the same colour and the weights must sum
  // to one, so all 10000 results are equal. Red, for example, is 160 + (192 - 160) * 128/255 =
  // 176.06, stored as 176. Both kinds of destination are held to the float rule here.
  const uint32_t source = 0x80C03060, gray = 0xFFA0A0A0;
  Image src(1, 1, ifA8R8G8B8);
  src.Px(0, 0) = source;
  TFastARGB32Canvas s(&src.Data);
  const uint32_t want = FloatBlend32(source, gray);
  for (bool fastDest : {true, false}) {
    Image dst(100, 100, ifA8R8G8B8);
    dst.Fill(gray);
    std::unique_ptr<TImagingCanvas> d =
        fastDest ? TFastARGB32Canvas::CreateForData(&dst.Data) : TImagingCanvas::CreateForData(&dst.Data);
    s.StretchDrawAlpha(Rect(0, 0, 1, 1), *d, Rect(0, 0, 100, 100), FilterBicubic);
    int32_t wrong = 0;
    for (int32_t y = 0; y < 100; ++y)
      for (int32_t x = 0; x < 100; ++x) wrong += dst.Px(x, y) != want;
    EXPECT_EQ(wrong, 0) << "fast destination: " << fastDest;
  }
}

TEST(Canvas, NearestDoublingMapsEachPixelToHalfItsPosition) {
  Image src(4, 4, ifA8R8G8B8), dst(8, 8, ifA8R8G8B8);
  // Sixteen distinct grays: the step of 15 tops out at 15 * 15 = 225, so no channel carries into
  // the next and none reaches the white background. Destination (5, 2), for instance, must show
  // source (2, 1), number 6, which is 0x5A5A5A.
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 4; ++x) src.Px(x, y) = 0xFF000000u | uint32_t(y * 4 + x) * 0x0F0F0Fu;
  dst.Fill(0xFFFFFFFF);
  TFastARGB32Canvas s(&src.Data), d(&dst.Data);
  s.StretchDrawAlpha(Rect(0, 0, 4, 4), d, Rect(0, 0, 8, 8), FilterNearest);
  for (int32_t y = 0; y < 8; ++y)
    for (int32_t x = 0; x < 8; ++x)
      EXPECT_EQ(dst.Px(x, y), IntBlend32(src.Px(x / 2, y / 2), 0xFFFFFFFF)) << x << "," << y;
}

TEST(Canvas, FastBilinearFollowsFixedPointCentres) {
  // 2x1 -> 4x1: xstep 0x8000, positions -0x4000, 0x4000, 0xC000, 0x14000.
  Image src(2, 1, ifA8R8G8B8), dst(4, 1, ifA8R8G8B8);
  src.Px(0, 0) = 0xFF000000;
  src.Px(1, 0) = 0xFFC8C8C8;  // 200
  TFastARGB32Canvas s(&src.Data), d(&dst.Data);
  // In units of 1/65536 the positions above are -0.25, 0.25, 0.75 and 1.25. The first lies left of
  // pixel 0 and takes its colour; the next two mix 0 and 200 as 0.25 * 200 = 50 and 0.75 * 200 =
  // 150.
  s.StretchDrawAlpha(Rect(0, 0, 2, 1), d, Rect(0, 0, 4, 1), FilterBilinear);
  // Samples 0, 200/4 = 50, 150, 200 (the last has no right neighbour).
  const uint32_t samples[] = {0xFF000000, 0xFF323232, 0xFF969696, 0xFFC8C8C8};
  for (int32_t x = 0; x < 4; ++x) EXPECT_EQ(dst.Px(x, 0), IntBlend32(samples[x], 0)) << x;
}

TEST(Canvas, PartlyOutsideDestinationIsCutInProportion) {
  // 10x10 doubled into (-10, -4) .. (10, 16) of a 12x12 image whose clip
  // rectangle is (0, 0, 11, 12): visible destination (x, y) shows source
  // (5 + x / 2, 2 + y / 2).
  Image src(10, 10, ifA8R8G8B8);
  // Each source pixel stores its own coordinates, column in the blue byte and row in the green
  // one, so a drawn pixel tells where it was sampled from.
  for (int32_t y = 0; y < 10; ++y)
    for (int32_t x = 0; x < 10; ++x) src.Px(x, y) = 0xFF000000u | uint32_t(y << 8 | x);
  for (int32_t filter : {FilterNearest, FilterBicubic}) {
    Image dst(12, 12, ifA8R8G8B8);
    dst.Fill(0x12345678);
    TFastARGB32Canvas s(&src.Data), d(&dst.Data);
    d.SetClipRect(Rect(0, 0, 11, 12));
    s.StretchDrawAlpha(Rect(0, 0, 10, 10), d, Rect(-10, -4, 10, 16), filter);
    for (int32_t y = 0; y < 12; ++y)
      for (int32_t x = 0; x < 11; ++x) {
        SCOPED_TRACE(testing::Message() << "filter " << filter << " at " << x << "," << y);
        // Column 10 is inside the clip rectangle but past the right edge of the target rectangle.
        // Column 11, checked after the loop, is outside both.
        if (x >= 10) {
          EXPECT_EQ(dst.Px(x, y), 0x12345678u);
        } else if (filter == FilterNearest) {
          EXPECT_EQ(dst.Px(x, y), IntBlend32(src.Px(5 + x / 2, 2 + y / 2), 0x12345678));
        } else {
          // Bicubic: the sampled column and row lie near the same source pixel.
          const uint32_t p = dst.Px(x, y);
          // The source is opaque, so the old destination colour does not enter the result. The
          // tolerance of 1 leaves room for mixing with neighbouring pixels.
          EXPECT_NEAR(int(p & 0xFF), 5 + x / 2, 1);
          EXPECT_NEAR(int((p >> 8) & 0xFF), 2 + y / 2, 1);
        }
      }
    EXPECT_EQ(dst.Px(11, 5), 0x12345678u);
  }
}

TEST(Canvas, FullyClippedOrEmptyRectanglesDrawNothing) {
  Image src(4, 4, ifA8R8G8B8), dst(4, 4, ifA8R8G8B8);
  src.Fill(0xFFFFFFFF);
  TFastARGB32Canvas s(&src.Data), d(&dst.Data);
  TImagingCanvas b(&dst.Data);
  // In turn: right of the picture, above it, zero width, and inverted edges. The source is opaque
  // white over a zeroed picture, so even one stray pixel would be noticed.
  const TRect dests[] = {Rect(4, 0, 8, 4), Rect(0, -4, 4, 0), Rect(2, 2, 2, 3), Rect(3, 3, 1, 1)};
  for (TImagingCanvas* target : {static_cast<TImagingCanvas*>(&d), &b})
    for (const TRect& r : dests)
      for (int32_t f = 0; f < 4; ++f) s.StretchDrawAlpha(Rect(0, 0, 4, 4), *target, r, f);
  s.StretchDrawAlpha(Rect(4, 4, 8, 8), d, Rect(0, 0, 4, 4), 0);
  s.DrawAlpha(Rect(0, 0, 4, 4), d, 4, 0);
  s.DrawAlpha(Rect(0, 0, 4, 4), b, -4, 0);
  for (int32_t i = 0; i < 16; ++i) EXPECT_EQ(dst.Px(i % 4, i / 4), 0u);

  // Rectangles at the ends of the coordinate range stay inside the buffers.
  const TRect extremes[] = {Rect(-2000000000, 0, 100000000, 4), Rect(INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX),
                            Rect(INT32_MAX - 2, 0, INT32_MAX, 4), Rect(-3, -3, 1000000000, 7)};
  // Each rectangle is used as source, as target and as a plain copy. There is no check on the
  // pixels: the point is that clipping copes with such values. The second one is 4294967295 wide,
  // more than a signed 32-bit difference can hold.
  for (TImagingCanvas* target : {static_cast<TImagingCanvas*>(&d), &b})
    for (const TRect& r : extremes)
      for (int32_t f = 0; f < 4; ++f) {
        s.StretchDrawAlpha(r, *target, Rect(0, 0, 4, 4), f);
        s.StretchDrawAlpha(Rect(0, 0, 4, 4), *target, r, f);
        s.DrawAlpha(r, *target, r.Left, r.Top);
      }
}

TEST(Canvas, SourcesOf32768PixelsOrMoreSampleTheRightPixels) {
  // 40000 long gradients; pixel i holds i in its colour bytes.
  for (bool horizontal : {true, false}) {
    SCOPED_TRACE(horizontal ? "horizontal" : "vertical");
    const int32_t n = 40000;
    Image src(horizontal ? n : 1, horizontal ? 1 : n, ifA8R8G8B8);
    Image dst(horizontal ? 100 : 1, horizontal ? 1 : 100, ifA8R8G8B8);
    // The largest index, 39999, fits in the low 16 bits, so the alpha byte stays 255. The flat
    // index works in both passes because the picture is one pixel thick either way.
    for (int32_t i = 0; i < n; ++i) reinterpret_cast<uint32_t*>(src.Data.Bits)[i] = 0xFF000000u | uint32_t(i);
    TFastARGB32Canvas s(&src.Data), d(&dst.Data);
    // A signed 32-bit value with 16 fraction bits ends below 32768, and 40000 * 65536 = 2621440000
    // is already too large for it. From c = 82 on, source pixel 400 * 82 = 32800, the positions
    // lie beyond that limit.
    s.StretchDrawAlpha(Rect(0, 0, src.Data.Width, src.Data.Height), d, Rect(0, 0, dst.Data.Width, dst.Data.Height),
                       FilterNearest);
    // Step 400: destination pixel c shows source pixel 400 c.
    for (int32_t c = 0; c < 100; ++c)
      EXPECT_EQ(reinterpret_cast<uint32_t*>(dst.Data.Bits)[c], IntBlend32(0xFF000000u | uint32_t(400 * c), 0)) << c;
    // Bilinear: index 400 c + 199 with fraction one half; none of the checked
    // indices ends in a 255 byte, so the mean of i and i + 1 rounds up to i + 1.
    std::memset(dst.Data.Bits, 0, size_t(dst.Data.Size));
    s.StretchDrawAlpha(Rect(0, 0, src.Data.Width, src.Data.Height), d, Rect(0, 0, dst.Data.Width, dst.Data.Height),
                       FilterBilinear);
    // Checks c = 0, 33, 66 and 99, that is source indices 199, 13399, 26599 and 39799. The last
    // lies beyond 32768. The half comes from the pixel centre: 400 / 2 - 0.5 = 199.5.
    for (int32_t c = 0; c < 100; c += 33) {
      const uint32_t i = uint32_t(400 * c + 199);
      EXPECT_EQ(reinterpret_cast<uint32_t*>(dst.Data.Bits)[c], IntBlend32(0xFF000000u | (i + 1), 0)) << c;
    }
  }
}

// The ifA8R8G8B8 row path of the kernel resampler against the accessor path
// on random pictures, rectangles (some hanging over the edges) and filters;
// with the row cache, and without it (as for an extreme reduction).
TEST(Canvas, KernelRowPathMatchesAccessorPath) {
  // The budget is a global shared with the resampler, so it is saved here and put back at the end;
  // otherwise later tests would run with the last round's setting. The checks in the loop do not
  // return early, so the restore is reached.
  const size_t budget = canvas_internal::RowCacheBudget;
  std::mt19937 rng(1234);
  auto pick = [&](int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(rng); };
  for (int32_t round = 0; round < 60; ++round) {
    // Rounds 3, 7, 11 and so on run with a budget of zero, which leaves no room for cached rows.
    canvas_internal::RowCacheBudget = round % 4 == 3 ? 0 : budget;
    const int32_t sw = pick(1, 60), sh = pick(1, 60), dw = pick(1, 60), dh = pick(1, 60);
    // 24-bit sources take the row path too, read as they are.
    const TImageFormat from = round % 2 ? ifR8G8B8 : ifA8R8G8B8;
    Image src(sw, sh, from), a(dw, dh, ifA8R8G8B8), b(dw, dh, ifA8R8G8B8);
    src.Randomize(rng);
    a.Randomize(rng);
    // Px is valid only for the 32-bit format, hence the format test. Together the two conditions
    // pick each sixth round, starting with round 0.
    if (round % 3 == 0 && from == ifA8R8G8B8) src.Fill(0xFF000000u | (src.Px(0, 0) & 0xFFFFFF));  // opaque now and then
    std::memcpy(b.Data.Bits, a.Data.Bits, size_t(a.Data.Size));
    // The edges are drawn independently, so a rectangle may overhang the picture or come out empty
    // or inverted; both paths must treat those cases alike too.
    const TRect sr = Rect(pick(-3, sw - 1), pick(-3, sh - 1), pick(1, sw + 3), pick(1, sh + 3));
    const TRect dr = Rect(pick(-10, dw - 1), pick(-10, dh - 1), pick(1, dw + 40), pick(1, dh + 40));
    const int32_t filter = pick(0, 3);
    TImagingCanvas s(&src.Data), da(&a.Data), db(&b.Data);
    // Both destinations start with identical bytes and only the last argument differs, so any gap
    // comes from the choice of path. A difference of 1 per byte is accepted.
    canvas_internal::StretchDrawKernel(s, sr, da, dr, filter, false);
    canvas_internal::StretchDrawKernel(s, sr, db, dr, filter, true);
    int32_t worst = 0;
    for (int32_t i = 0; i < a.Data.Size; ++i) worst = std::max(worst, std::abs(int(a.Data.Bits[i]) - b.Data.Bits[i]));
    EXPECT_LE(worst, 1) << "round " << round << " filter " << filter;
  }
  canvas_internal::RowCacheBudget = budget;
}

// The converter resamples 24-bit photos without widening them: the result
// must be the very bytes its 32-bit copy gives, for the kernel filters.
TEST(Canvas, KernelFrom24BitRowsEqualsItsWidenedCopy) {
  std::mt19937 rng(77);
  for (const int32_t filter : {int32_t(FilterBicubic), int32_t(FilterLanczos)}) {
    // One reduction and one enlargement of the 23x17 source, so the filters are tried in both
    // directions.
    for (const auto& [dw, dh] : {std::pair{7, 5}, std::pair{40, 29}}) {
      Image rgb(23, 17, ifR8G8B8), fromRgb(dw, dh, ifA8R8G8B8), fromArgb(dw, dh, ifA8R8G8B8);
      rgb.Randomize(rng);
      // A plain TImageData, not the owning wrapper, because cloning fills it in. It must therefore
      // be released by hand, and only after the draw that reads it through sw.
      TImageData wide{};
      ASSERT_TRUE(CloneImage(rgb.Data, wide));
      ASSERT_TRUE(ConvertToFormat(wide, ifA8R8G8B8));
      TImagingCanvas s(&rgb.Data);
      TFastARGB32Canvas sw(&wide), a(&fromRgb.Data), b(&fromArgb.Data);
      s.StretchDrawAlpha(Rect(0, 0, 23, 17), a, Rect(0, 0, dw, dh), filter);
      sw.StretchDrawAlpha(Rect(0, 0, 23, 17), b, Rect(0, 0, dw, dh), filter);
      FreeImage(wide);
      EXPECT_EQ(std::memcmp(fromRgb.Data.Bits, fromArgb.Data.Bits, size_t(fromArgb.Data.Size)), 0)
          << "filter " << filter << " to " << dw << "x" << dh;
    }
  }
}

TEST(Canvas, LanczosBetweenFastCanvasesTakesTheKernelPath) {
  Image src(9, 7, ifA8R8G8B8), viaFast(20, 13, ifA8R8G8B8), viaBase(20, 13, ifA8R8G8B8);
  std::mt19937 rng(5);
  src.Randomize(rng);
  TFastARGB32Canvas s(&src.Data), f(&viaFast.Data);
  TImagingCanvas b(&viaBase.Data);
  s.StretchDrawAlpha(Rect(0, 0, 9, 7), f, Rect(0, 0, 20, 13), FilterLanczos);
  s.StretchDrawAlpha(Rect(0, 0, 9, 7), b, Rect(0, 0, 20, 13), FilterLanczos);
  // Exact equality is asked for, with no tolerance: if a fast destination were drawn by separate
  // integer code, rounding would give it away. The random source covers partly transparent pixels
  // as well.
  EXPECT_EQ(std::memcmp(viaFast.Data.Bits, viaBase.Data.Bits, size_t(viaBase.Data.Size)), 0);
}

TEST(Canvas, SyncWithImageFollowsReallocation) {
  Image img(4, 4, ifA8R8G8B8), src(2, 2, ifA8R8G8B8);
  src.Fill(0xFF102030);
  TFastARGB32Canvas c(&img.Data), s(&src.Data);
  // A narrow clip rectangle is set first to show that synchronising replaces it with the full new
  // picture instead of keeping it.
  c.SetClipRect(Rect(1, 1, 2, 2));
  ASSERT_TRUE(NewImage(64, 32, ifA8R8G8B8, img.Data));
  c.SyncWithImage();
  EXPECT_EQ(c.ClipRect(), Rect(0, 0, 64, 32));
  s.StretchDrawAlpha(Rect(0, 0, 2, 2), c, Rect(0, 0, 64, 32), FilterNearest);
  EXPECT_EQ(img.Px(63, 31), IntBlend32(0xFF102030, 0));
  // Forgetting to synchronise must not reach the old pixels.
  ASSERT_TRUE(NewImage(100, 50, ifA8R8G8B8, img.Data));
  // The clip rectangle and pixel data must be refreshed by the draw itself. Pixel (99, 49) is
  // number 49 * 100 + 99 = 4999, whereas the earlier 64x32 picture held only 2048 pixels, so stale
  // geometry could not reach it.
  s.StretchDrawAlpha(Rect(0, 0, 2, 2), c, Rect(0, 0, 100, 50), FilterNearest);
  EXPECT_EQ(img.Px(99, 49), IntBlend32(0xFF102030, 0));
  EXPECT_EQ(c.GetPixel32(99, 49).Color, img.Px(99, 49));
  // Converted behind its back to a format it does not serve: draws nothing.
  ASSERT_TRUE(NewImage(8, 8, ifGray8, img.Data));
  // The new picture has 64 bytes, while 8x8 pixels of 32 bits would take 256. The canvas must
  // notice the format, draw nothing and leave itself an empty clip rectangle.
  s.StretchDrawAlpha(Rect(0, 0, 2, 2), c, Rect(0, 0, 8, 8), FilterNearest);
  EXPECT_EQ(img.Data.Bits[0], 0);
  EXPECT_EQ(c.ClipRect(), Rect(0, 0, 0, 0));
}

TEST(Canvas, FitRectInRect) {
  // The source is scaled to the largest size that fits, keeping its proportions, and centred. The
  // 10x10 square in a 100x50 target becomes 50x50, with left edge 10 + (100 - 50) / 2 = 35. The
  // division truncates: 1066.67 gives 1066, and the spare row halves to an offset of 0. An empty
  // source must not divide by zero; it yields a flat rectangle at mid-height.
  struct Case {
    TRect Source, Target, Want;
  } cases[] = {
      {Rect(0, 0, 200, 100), Rect(0, 0, 400, 400), Rect(0, 100, 400, 300)},
      {Rect(0, 0, 100, 200), Rect(0, 0, 400, 400), Rect(100, 0, 300, 400)},
      {Rect(5, 5, 15, 15), Rect(10, 20, 110, 70), Rect(35, 20, 85, 70)},         // square into wide
      {Rect(0, 0, 6000, 4000), Rect(0, 0, 1600, 1067), Rect(0, 0, 1600, 1066)},  // h = 4000*1600 div 6000
      {Rect(0, 0, 3, 3), Rect(0, 0, 3, 3), Rect(0, 0, 3, 3)},
      {Rect(0, 0, 0, 0), Rect(0, 0, 10, 10), Rect(0, 5, 10, 5)},
  };
  for (const Case& c : cases) {
    const TRect r = FitRectInRect(c.Source, c.Target);
    EXPECT_EQ(r, c.Want) << r.Left << "," << r.Top << "," << r.Right << "," << r.Bottom;
  }
}

}  // namespace
