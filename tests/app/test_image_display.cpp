/*
 * Checks the drawing of engine images through a QPainter by reading single pixels back from an
 * off-screen canvas. The tests write known values into the source, draw it into a rectangle and
 * compare places whose source pixel can be worked out by hand. Each painter lives in a block of
 * its own, so that it has finished before the canvas is read.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "app/image_display.h"

namespace {

// The background (1, 2, 3) equals none of the drawn colours, so an untouched pixel can be told
// from a painted one.
QImage Canvas(int Width, int Height) {
  QImage canvas(Width, Height, QImage::Format_RGB32);
  canvas.fill(qRgb(1, 2, 3));
  return canvas;
}

// Gives the indexes 0 to 15 distinct opaque colours without a carry between channels: 5 gives
// 0xFF4B3723.
uint32_t ColourOf(int I) {
  return 0xFF000000u | uint32_t(I * 0x0F0B07);
}

TEST(DisplayImage, EnlargesByPixelReplication) {
  TSingleImage image(4, 4, ifA8R8G8B8);
  auto* px = reinterpret_cast<uint32_t*>(image.Bits());
  // Even pixels get alpha 0 and odd ones 255, yet all have to arrive opaque.
  for (int i = 0; i < 16; ++i) px[i] = ColourOf(i) & (i % 2 ? 0xFFFFFFFFu : 0x00FFFFFFu);  // alpha ignored
  QImage canvas = Canvas(400, 400);
  {
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    DisplayImage(painter, Rect(0, 0, 400, 400), image);
    EXPECT_TRUE(painter.testRenderHint(QPainter::SmoothPixmapTransform));  // the caller's mode comes back
  }
  // Each source pixel covers 100x100: canvas (150, 250) lies in column 1, row 2, which is index 2
  // * 4 + 1 = 9.
  for (int y = 0; y < 400; y += 3)
    for (int x = 0; x < 400; x += 3) ASSERT_EQ(canvas.pixel(x, y), ColourOf((y / 100) * 4 + x / 100)) << x << "," << y;
  // Block edges, where smoothing would blend.
  EXPECT_EQ(canvas.pixel(99, 99), ColourOf(0));
  EXPECT_EQ(canvas.pixel(100, 100), ColourOf(5));
  EXPECT_EQ(canvas.pixel(399, 399), ColourOf(15));
}

TEST(DisplayImageData, SourceRectIntoDestRect) {
  TSingleImage image(4, 4, ifX8R8G8B8);
  auto* px = reinterpret_cast<uint32_t*>(image.Bits());
  for (int i = 0; i < 16; ++i) px[i] = ColourOf(i);
  QImage canvas = Canvas(50, 50);
  {
    QPainter painter(&canvas);
    // The 2x2 block at (2,1) into a 20x20 square at (10,30).
    DisplayImageData(painter, Rect(10, 30, 30, 50), image.ImageData(), Rect(2, 1, 4, 3));
  }
  // Right and bottom edges are exclusive: x runs from 10 to 29, so 9 and 30 keep the background.
  // The source corner (2, 1) is index 1 * 4 + 2 = 6.
  EXPECT_EQ(canvas.pixel(9, 30), qRgb(1, 2, 3));
  EXPECT_EQ(canvas.pixel(10, 30), ColourOf(6));
  EXPECT_EQ(canvas.pixel(29, 30), ColourOf(7));
  EXPECT_EQ(canvas.pixel(10, 49), ColourOf(10));
  EXPECT_EQ(canvas.pixel(29, 49), ColourOf(11));
  EXPECT_EQ(canvas.pixel(30, 49), qRgb(1, 2, 3));
}

TEST(DisplayImageData, OtherFormatsAndInvalidImages) {
  TSingleImage gray(2, 1, ifGray8);
  gray.Bits()[0] = 10;
  gray.Bits()[1] = 250;
  QImage canvas = Canvas(4, 2);
  {
    QPainter painter(&canvas);
    DisplayImageData(painter, Rect(0, 0, 4, 2), gray.ImageData(), gray.BoundsRect());
    TImageData invalid{};
    DisplayImageData(painter, Rect(0, 0, 2, 2), invalid, Rect(0, 0, 2, 2));  // draws nothing
    TSingleImage empty;
    DisplayImage(painter, Rect(0, 0, 2, 2), empty);
  }
  // Lies inside the area given to the invalid and the empty image, so it also shows that neither
  // painted over the gray.
  EXPECT_EQ(canvas.pixel(1, 1), qRgb(10, 10, 10));
  EXPECT_EQ(canvas.pixel(2, 0), qRgb(250, 250, 250));
}

}  // namespace
