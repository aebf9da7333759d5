/*
 * Checks the containers that hold one or several engine images. The tests change the array or the
 * active index and then look at what the container reports, comparing pixel pointers to tell a
 * copied block from an adopted one. Arrays built by a test stay its own to free unless they are
 * moved into the container.
 */
#include <gtest/gtest.h>

#include "engine/containers.h"

namespace {

TEST(MultiImage, EmptyContainer) {
  TMultiImage m;
  EXPECT_EQ(m.ImageCount(), 0);
  EXPECT_EQ(m.ActiveIndex(), -1);
  EXPECT_FALSE(m.Valid());
  EXPECT_EQ(m.Width(), 0);
  EXPECT_EQ(m.Format(), ifUnknown);
  EXPECT_EQ(m.CurrentData(), nullptr);
  EXPECT_EQ(m.ToString(), "empty image");
}

TEST(MultiImage, ActiveIndexIsClamped) {
  TMultiImage m(4, 4, ifGray8, 3);
  // Pairs of requested and resulting index: with three images 7 becomes 2 and -5 becomes 0.
  const int32_t cases[][2] = {{7, 2}, {-5, 0}, {1, 1}, {2, 2}};
  for (const auto& c : cases) {
    m.SetActiveIndex(c[0]);
    EXPECT_EQ(m.ActiveIndex(), c[1]);
    EXPECT_EQ(m.CurrentData(), &m.Image(c[1]));
  }
}

TEST(MultiImage, GrowingAppendsBlankImagesShrinkingFrees) {
  TMultiImage m;
  // Growing from nothing also has to select an image, so the active index moves from -1 to 0. New
  // elements are 16 x 16 ifA8R8G8B8 and zeroed.
  m.SetImageCount(3);
  ASSERT_EQ(m.ImageCount(), 3);
  EXPECT_EQ(m.ActiveIndex(), 0);
  for (int i = 0; i < 3; ++i) {
    const TImageData& img = m.Image(i);
    EXPECT_EQ(img.Width, 16);
    EXPECT_EQ(img.Height, 16);
    EXPECT_EQ(img.Format, ifA8R8G8B8);
    for (int32_t b = 0; b < img.Size; ++b) ASSERT_EQ(img.Bits[b], 0);
  }
  m.SetActiveIndex(2);
  // Frees the image that was active, so the index must fall back to one that still exists.
  m.SetImageCount(1);
  EXPECT_EQ(m.ActiveIndex(), 0);
  m.Clear();
  EXPECT_EQ(m.ActiveIndex(), -1);
  EXPECT_EQ(m.CurrentData(), nullptr);
}

TEST(MultiImage, SetImagesReplacesInvalidElements) {
  TDynImageDataArray src(2, TImageData{});
  ASSERT_TRUE(NewImage(5, 7, ifGray8, src[0]));
  src[0].Bits[3] = 9;
  // A width without height, format or pixels. The container must put its default blank image there
  // and keep the element count.
  src[1].Width = 5;  // not a valid record
  TMultiImage m(src);
  ASSERT_EQ(m.ImageCount(), 2);
  EXPECT_EQ(m.Image(0).Width, 5);
  EXPECT_NE(m.Image(0).Bits, src[0].Bits);  // a copy, not shared
  EXPECT_EQ(m.Image(0).Bits[3], 9);
  EXPECT_EQ(m.Image(1).Width, 16);
  EXPECT_EQ(m.Image(1).Format, ifA8R8G8B8);
  FreeImagesInArray(src);
}

TEST(MultiImage, CreateBlankReplacesContents) {
  TMultiImage m(8, 8, ifGray8, 5);
  // Index 4 would be out of range after CreateBlank leaves a single image.
  m.SetActiveIndex(4);
  m.CreateBlank(32, 32, ifA8R8G8B8, 1);
  EXPECT_EQ(m.ImageCount(), 1);
  EXPECT_EQ(m.ActiveIndex(), 0);
  EXPECT_EQ(m.Width(), 32);
  EXPECT_EQ(m.Format(), ifA8R8G8B8);
}

TEST(MultiImage, AssignCopiesArrayAndIndex) {
  TMultiImage a(3, 3, ifGray8, 3);
  a.SetActiveIndex(2);
  TMultiImage b;
  b.Assign(&a);
  EXPECT_EQ(b.ImageCount(), 3);
  EXPECT_EQ(b.ActiveIndex(), 2);
  // Different blocks prove a deep copy, so each container can free its own.
  EXPECT_NE(b.Image(0).Bits, a.Image(0).Bits);
  TSingleImage s(2, 2, ifR8G8B8);
  b.Assign(&s);
  EXPECT_EQ(b.ImageCount(), 1);
  EXPECT_EQ(b.Format(), ifR8G8B8);
  b.Assign(nullptr);
  EXPECT_EQ(b.ImageCount(), 0);
}

TEST(SingleImage, AssignAndEvents) {
  TSingleImage s;
  EXPECT_FALSE(s.Valid());
  int sizeEvents = 0, pixelEvents = 0;
  s.OnDataSizeChanged = [&](TBaseImage*) { ++sizeEvents; };
  s.OnPixelsChanged = [&](TBaseImage*) { ++pixelEvents; };
  s.Recreate(128, 128, ifA8R8G8B8);
  EXPECT_TRUE(s.Valid());
  EXPECT_EQ(sizeEvents, 1);
  EXPECT_EQ(pixelEvents, 1);  // a size change also reports changed pixels
  TMultiImage empty;
  // This assignment and the next one from m raise one size event between them, which the count of
  // 2 below shows.
  s.Assign(&empty);
  EXPECT_FALSE(s.Valid());
  TMultiImage m(6, 2, ifGray8, 2);
  s.Assign(&m);
  EXPECT_EQ(s.Width(), 6);
  EXPECT_EQ(sizeEvents, 2);
  // The refused size leaves the image empty; the former 6 x 2 picture is not kept.
  s.Recreate(0, 5, ifA8R8G8B8);  // refused: no event
  EXPECT_EQ(sizeEvents, 2);
  EXPECT_EQ(s.BoundsRect(), Rect(0, 0, 0, 0));
}

TEST(SingleImage, AdoptedArrayIsNotCopied) {
  TDynImageDataArray arr(1, TImageData{});
  ASSERT_TRUE(NewImage(4, 4, ifGray8, arr[0]));
  uint8_t* bits = arr[0].Bits;
  TMultiImage m;
  // Ownership of the block moves with the array, so the test must not free it. The equal pointer
  // below shows that no copy was made.
  m.AdoptImages(std::move(arr));
  EXPECT_EQ(m.ImageCount(), 1);
  EXPECT_EQ(m.Bits(), bits);
}

}  // namespace
