/*
 * Checks how pictures find their graphic class: by extension through a registry where the latest
 * entry wins, by class name, or by the content of a stream. The registry tests add classes made by
 * TestClass and remove them again, which matters because the registry is shared and its starting
 * state is compared exactly. The picture test writes real PNG and BMP files, loads them through
 * TPicture and compares pixels with the source, then checks that a failed load keeps the old
 * picture.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "engine/containers.h"
#include "engine/errors.h"
#include "engine/streams.h"
#include "platform/picture.h"

namespace {

// A graphic class of the test's own: a bitmap under another name.
class TTestGraphic : public TBitmap {};

// Makes a new class object on each call, even for a name used before, since the tests tell classes
// apart by address. The static vector owns them to the end of the program, and because it holds
// pointers, references handed out earlier stay valid when it grows.
const TGraphicClass& TestClass(const char* Name) {
  static std::vector<std::unique_ptr<TGraphicClass>> made;
  made.push_back(std::make_unique<TGraphicClass>(
      TGraphicClass{Name, [] { return std::make_unique<TTestGraphic>(); }, nullptr, nullptr}));
  return *made.back();
}

std::string TempName(const char* Name) {
  return testing::TempDir() + Name;
}

TEST(PictureRegistry, StartsWithBitmapAndPng) {
  EXPECT_EQ(GraphicClassForExtension("bmp"), &BitmapGraphicClass());
  // The lookup ignores both a leading dot and letter case.
  EXPECT_EQ(GraphicClassForExtension(".PNG"), &TPortableNetworkGraphic::ClassType());
  EXPECT_EQ(GraphicClassForExtension("tga"), nullptr);
  EXPECT_EQ(GraphicFilter(),
            "All (*.bmp;*.png)|*.bmp;*.png|Bitmaps (*.bmp)|*.bmp|Portable Network Graphic (*.png)|*.png");
  EXPECT_EQ(FindClass("TBitmap"), &BitmapGraphicClass());
  EXPECT_EQ(FindClass("TNoSuchGraphic"), nullptr);
}

TEST(PictureRegistry, LatestRegistrationServesAndRemovalUncovers) {
  const TGraphicClass& a = TestClass("TTestA");
  const TGraphicClass& b = TestClass("TTestB");
  RegisterFileFormat("xa", "Test A", a);
  RegisterFileFormat("XB", "Test A", a);
  // xa now has two entries. The later one serves, and the earlier one stays underneath until b is
  // removed.
  RegisterFileFormat(".xa", "Test B", b);
  EXPECT_EQ(GraphicClassForExtension("xa"), &b);
  EXPECT_EQ(GraphicClassForExtension("xb"), &a);
  // A shadowed extension is listed once, under the class that serves it.
  const std::string filter = GraphicFilter();
  EXPECT_NE(filter.find("|Test A (*.xb)|*.xb|Test B (*.xa)|*.xa"), std::string::npos) << filter;
  EXPECT_NE(filter.find("All (*.bmp;*.png;*.xb;*.xa)|"), std::string::npos) << filter;

  UnregisterGraphicClass(b);
  EXPECT_EQ(GraphicClassForExtension("xa"), &a);
  // One call takes out both of a's extensions.
  UnregisterGraphicClass(a);
  EXPECT_EQ(GraphicClassForExtension("xa"), nullptr);
  EXPECT_EQ(GraphicClassForExtension("xb"), nullptr);

  RegisterClass(a);
  EXPECT_EQ(FindClass("TTestA"), &a);
  // Same name but another object: FindClass must give the latest one registered under a name.
  const TGraphicClass& a2 = TestClass("TTestA");
  RegisterClass(a2);
  EXPECT_EQ(FindClass("TTestA"), &a2);
}

TEST(Picture, PicksTheClassByExtensionOrContent) {
  TSingleImage image(3, 2, ifA8R8G8B8);
  // There are 3 * 2 * 4 = 24 bytes, so the largest value is 23 * 11 = 253 and nothing wraps.
  for (int32_t i = 0; i < image.Size(); ++i) image.Bits()[i] = uint8_t(i * 11);
  const std::string png = TempName("orvalis_picture.png"), bmp = TempName("orvalis_picture.BMP");
  image.SaveToFile(png);
  TBitmap source;
  source.SetPixelFormat(pf24bit);
  source.SetSize(2, 2);
  source.ScanLine(0)[0] = 77;
  source.SaveToFile(bmp);

  TPicture picture;
  picture.LoadFromFile(png);
  auto* asPng = dynamic_cast<TPortableNetworkGraphic*>(picture.Graphic());
  ASSERT_NE(asPng, nullptr);
  // Pixel (2, 1) of a picture 3 wide is index 1 * 3 + 2 = 5.
  EXPECT_EQ(asPng->Pixel(2, 1).Color, reinterpret_cast<const TPixel32*>(image.Bits())[5].Color);
  picture.LoadFromFile(bmp);
  // The graphic must have been replaced by one of another class, not reused; only then does the
  // cast to TBitmap below describe it.
  ASSERT_EQ(dynamic_cast<TPortableNetworkGraphic*>(picture.Graphic()), nullptr);
  EXPECT_EQ(static_cast<TBitmap*>(picture.Graphic())->Pixel(0, 0).B, 77);

  // By content: the PNG bytes under no name at all.
  TMemoryStream stream;
  stream.LoadFromFile(png);
  picture.LoadFromStream(stream);
  EXPECT_NE(dynamic_cast<TPortableNetworkGraphic*>(picture.Graphic()), nullptr);
  EXPECT_EQ(picture.Width(), 3);

  // Saved through the PNG class and read back by the engine.
  TMemoryStream out;
  picture.SaveToStream(out);
  out.SetPosition(0);
  TSingleImage back;
  back.LoadFromStream(out);
  ASSERT_EQ(back.Width(), 3);
  EXPECT_EQ(back.Format(), ifA8R8G8B8);
  EXPECT_EQ(std::memcmp(back.Bits(), image.Bits(), size_t(image.Size())), 0);

  try {
    // No file of this name was written, so the message shows that the extension is judged before
    // the file is opened.
    picture.LoadFromFile(TempName("orvalis_picture.xyz"));
    FAIL() << "no exception";
  } catch (const EImagingError& e) {
    EXPECT_STREQ(e.what(), "Unknown picture file extension (.xyz)");
  }
  EXPECT_EQ(picture.Width(), 3);  // kept
  TMemoryStream junk(std::vector<uint8_t>(40, 0x55));
  EXPECT_THROW(picture.LoadFromStream(junk), EImagingError);
  std::remove(png.c_str());
  std::remove(bmp.c_str());
}

}  // namespace
