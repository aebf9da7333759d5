/*
 * Checks the graphic classes that carry engine images into the platform's picture system. The
 * first tests use TImagingGraphic as a bitmap that takes pixels from the engine's containers,
 * gives them back and loads streams by content. The saving tests fill a format's own class through
 * Assign, set its field and inspect the bytes that SaveToStream wrote. Options and the class
 * registry are shared by the whole test program, so a test that changes them has to put them back.
 * The last test does so for the registry after running registration twice and removal once.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "engine/containers.h"
#include "engine/errors.h"
#include "engine/file_format.h"
#include "engine/formats/jpeg.h"
#include "engine/formats/targa.h"
#include "engine/streams.h"
#include "platform/imaging_graphic.h"

namespace {

// Fills the image with repeatable noise from a linear congruential generator. The unsigned
// multiplication wraps modulo 2^32, and bits 16 to 23 become the byte: seed 7 steps to 3429651764,
// whose shifted value 52332 is stored as 108. The fixed seed gives images of equal byte size the
// same content in every run.
void FillNoise(TBaseImage& Image) {
  uint32_t seed = 7;
  for (int32_t i = 0; i < Image.Size(); ++i) {
    seed = seed * 1103515245u + 12345u;
    Image.Bits()[i] = uint8_t(seed >> 16);
  }
}

TEST(ImagingGraphic, AssignFromContainers) {
  TImagingGraphic graphic;
  EXPECT_EQ(graphic.PixelFormat(), pf24bit);

  TSingleImage gray(4, 3, ifGray8);
  // The twelve values run from 0 to 220 in steps of 20, so none wraps in a byte and each pixel can
  // be told from the others.
  for (int32_t i = 0; i < 12; ++i) gray.Bits()[i] = uint8_t(20 * i);
  graphic.Assign(gray);
  ASSERT_EQ(graphic.PixelFormat(), pf32bit);
  ASSERT_EQ(graphic.Width(), 4);
  for (int32_t i = 0; i < 12; ++i) {
    // Index i maps to column i % 4 and row i / 4, so a flipped or shifted row shows up. Gray is
    // expected in all three colour channels with alpha 255.
    const TPixel32 p = graphic.Pixel(i % 4, i / 4);
    EXPECT_EQ(p.Color, MakeColor32(255, uint8_t(20 * i), uint8_t(20 * i), uint8_t(20 * i)).Color) << i;
  }

  TSingleImage invalid;
  graphic.Assign(invalid);  // changes nothing
  EXPECT_EQ(graphic.Width(), 4);
  // Pixel (3, 2) is index 11, the last one, and still holds 20 * 11 = 220 from the earlier Assign.
  EXPECT_EQ(graphic.Pixel(3, 2).R, 220);
}

struct CopyCase {
  TPixelFormat Pixel;
  TImageFormat Expected;
};

// Each case pairs a bitmap pixel format with the engine format that AssignTo must choose for it.
class ImagingGraphicAssignTo : public ::testing::TestWithParam<CopyCase> {};

TEST_P(ImagingGraphicAssignTo, SingleAndMultiImage) {
  TImagingGraphic graphic;
  graphic.SetPixelFormat(GetParam().Pixel);
  graphic.SetSize(3, 2);
  graphic.ScanLine(1)[0] = 200;  // blue of the bottom-left pixel
  // The target starts with another size and format, so AssignTo has to replace both rather than
  // write into what is there.
  TSingleImage single(9, 9, ifGray16);
  graphic.AssignTo(single);
  ASSERT_EQ(single.Format(), GetParam().Expected);
  ASSERT_EQ(single.Width(), 3);
  // Half the byte size is the start of the second of two rows: byte 9 of 18 at 24 bits, byte 12 of
  // 24 at 32 bits. Finding 200 there shows that the rows keep their order and carry no padding in
  // the container.
  EXPECT_EQ(single.Bits()[size_t(single.Size() / 2)], 200);

  TMultiImage multi(5, 5, ifA8R8G8B8, 3);
  // With the last of three images active, the copy must both reduce the list to one image and move
  // the active index back to 0.
  multi.SetActiveIndex(2);
  graphic.AssignTo(multi);
  ASSERT_EQ(multi.ImageCount(), 1);
  EXPECT_EQ(multi.ActiveIndex(), 0);
  EXPECT_EQ(multi.Format(), GetParam().Expected);
  EXPECT_EQ(multi.Height(), 2);
}

INSTANTIATE_TEST_SUITE_P(Formats, ImagingGraphicAssignTo,
                         ::testing::Values(CopyCase{pf24bit, ifR8G8B8}, CopyCase{pf32bit, ifA8R8G8B8}));

TEST(ImagingGraphic, LoadsAnyEngineFormatFromAStream) {
  TSingleImage image(5, 4, ifR8G8B8);
  FillNoise(image);
  TMemoryStream stream;
  image.SaveToStream("tga", stream);
  stream.SetPosition(0);
  EXPECT_TRUE(TImagingGraphic::IsStreamFormatSupported(stream));
  // The check has to leave the position alone, since the load that follows reads from where the
  // stream stands.
  EXPECT_EQ(stream.Position(), 0);
  TImagingGraphic graphic;
  graphic.LoadFromStream(stream);
  ASSERT_EQ(graphic.Width(), 5);
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 5; ++x) {
      // Rows of the container are packed at 3 bytes per pixel in the order blue, green, red. Pixel
      // (2, 1) therefore starts at (1 * 5 + 2) * 3 = 21.
      const uint8_t* p = image.Bits() + (y * 5 + x) * 3;
      EXPECT_EQ(graphic.Pixel(x, y).Color, MakeColor32(255, p[2], p[1], p[0]).Color);
    }

  // Content no engine format knows: not supported, and loading keeps the picture.
  const std::string text = "just some words, no picture at all; just some words, no picture at all";
  TMemoryStream junk(std::vector<uint8_t>(text.begin(), text.end()));
  // Guards the premise: if some engine format claimed this text, the checks below would prove
  // nothing.
  ASSERT_EQ(DetectStreamFormat(junk), "");
  EXPECT_FALSE(TImagingGraphic::IsStreamFormatSupported(junk));
  graphic.LoadFromStream(junk);
  EXPECT_EQ(graphic.Width(), 5);
}

TEST(ImagingGraphicForSave, MimeTypesAndExtensions) {
  const TImageFileFormat* targa = TImagingTarga::FileFormat();
  ASSERT_NE(targa, nullptr);
  TImagingTarga tga;
  EXPECT_EQ(tga.DefaultExtension, targa->Extensions[0]);
  // The Targa type is put together from the format's first extension, the same one that
  // DefaultExtension takes. MNG below is expected under video/ instead of image/.
  EXPECT_EQ(tga.MimeType(), "image/" + targa->Extensions[0]);
  EXPECT_EQ(TImagingJpeg().MimeType(), "image/jpeg");
  EXPECT_EQ(TImagingMNG().MimeType(), "video/mng");
  EXPECT_EQ(TImagingPNG().MimeType(), "image/png");
  EXPECT_EQ(TImagingBitmap().MimeType(), "image/bmp");
  std::string joined;
  // The separator goes before every extension but the first, which gives the same form as
  // GetFileExtensions.
  for (const std::string& e : TImagingJpeg::FileFormat()->Extensions) joined += (joined.empty() ? "" : ";") + e;
  EXPECT_EQ(TImagingJpeg::ClassType().GetFileExtensions(), joined);
  EXPECT_NE(joined.find(';'), std::string::npos);  // more than one extension, so the joining shows
}

TEST(ImagingGraphicForSave, FieldsComeFromTheOptions) {
  // The current values are kept first because options are global and other tests read them.
  const int32_t rle = GetOption(ImagingTargaRLE), quality = GetOption(ImagingJpegQuality);
  SetOption(ImagingTargaRLE, 1);
  SetOption(ImagingJpegQuality, 77);
  TImagingTarga tga;
  TImagingJpeg jpeg;
  // The options go back before the checks, so the fields can only pass if the constructors copied
  // the values 1 and 77.
  SetOption(ImagingTargaRLE, rle);
  SetOption(ImagingJpegQuality, quality);
  EXPECT_TRUE(tga.UseRLE);
  EXPECT_EQ(jpeg.Quality, 77);
  EXPECT_EQ(TImagingDDS().Compression, 0);
}

TEST(ImagingGraphicForSave, JpegQualityAppliesAndTheOptionComesBack) {
  TSingleImage image(32, 32, ifR8G8B8);
  FillNoise(image);
  TImagingJpeg jpeg;
  jpeg.Assign(image);
  // Saving applies the object's Quality through the global option for the time of the save. This
  // value is what has to be there again after each one.
  const int32_t before = GetOption(ImagingJpegQuality);
  auto saveWith = [&](int32_t Quality) {
    jpeg.Quality = Quality;
    TMemoryStream out;
    jpeg.SaveToStream(out);
    EXPECT_EQ(GetOption(ImagingJpegQuality), before);
    return out.Data();
  };
  // Noise compresses badly, so the lower quality gives a clearly smaller file. The size check
  // precedes the look at the first two bytes, the JPEG start marker FF D8.
  const std::vector<uint8_t> low = saveWith(50), high = saveWith(100);
  ASSERT_GE(low.size(), 2u);
  EXPECT_EQ(low[0], 0xFF);
  EXPECT_EQ(low[1], 0xD8);
  EXPECT_LT(low.size(), high.size());
}

TEST(ImagingGraphicForSave, DdsCompressionPicksTheBlockFormat) {
  TSingleImage image(8, 8, ifA8R8G8B8);
  FillNoise(image);
  // Indexed by the Compression value; the null entry stands for 0, where no block code is
  // expected.
  const char* fourCC[] = {nullptr, "DXT1", "DXT3", "DXT5"};
  for (int32_t c = 0; c <= 3; ++c) {
    TImagingDDS dds;
    dds.Assign(image);
    dds.Compression = c;
    TMemoryStream out;
    dds.SaveToStream(out);
    ASSERT_GT(out.Size(), 128) << c;
    // The four-character code of a DDS file lies at byte 84, inside the 128 bytes that come before
    // the pixels. The size check above makes this read valid.
    const std::string code(reinterpret_cast<const char*>(out.Memory()) + 84, 4);
    if (fourCC[c])
      EXPECT_EQ(code, fourCC[c]);
    else
      EXPECT_EQ(out.Size(), 128 + 8 * 8 * 4);  // uncompressed 32-bit pixels
  }
}

TEST(ImagingGraphicForSave, SavedDataLoadsBack) {
  TSingleImage image(6, 5, ifA8R8G8B8);
  FillNoise(image);
  TImagingPNG png;
  png.Assign(image);
  TMemoryStream out;
  png.SaveToStream(out);
  // The stream stands at its end after the save and must be rewound before loading.
  out.SetPosition(0);
  TSingleImage back;
  back.LoadFromStream(out);
  ASSERT_EQ(back.Format(), ifA8R8G8B8);
  // PNG is lossless, so even random alpha and colour bytes must come back unchanged.
  EXPECT_EQ(std::memcmp(back.Bits(), image.Bits(), size_t(image.Size())), 0);
}

// The whole start-up and exit sequence; restores the platform's PNG class
// afterwards so that the picture tests see the registry as it starts.
TEST(GraphicTypes, RegistrationOrder) {
  RegisterGraphicTypes();
  EXPECT_EQ(GraphicClassForExtension("png"), &TImagingPNG::ClassType());
  EXPECT_EQ(GraphicClassForExtension("tga"), &TImagingTarga::ClassType());
  EXPECT_EQ(GraphicClassForExtension("bmp"), &TImagingBitmap::ClassType());
  EXPECT_EQ(GraphicClassForExtension("jpg"), &TImagingJpeg::ClassType());
  EXPECT_EQ(GraphicClassForExtension("gif"), &TImagingGIF::ClassType());
  EXPECT_EQ(GraphicClassForExtension("dds"), &TImagingDDS::ClassType());
  EXPECT_EQ(GraphicClassForExtension("mng"), &TImagingMNG::ClassType());
  EXPECT_EQ(GraphicClassForExtension("jng"), &TImagingJNG::ClassType());
  // No saving class takes pcx, so the general loading class serves it.
  EXPECT_EQ(GraphicClassForExtension("pcx"), &TImagingGraphic::ClassType());
  EXPECT_EQ(FindClass("TImagingGraphic"), &TImagingGraphic::ClassType());
  EXPECT_EQ(FindClass("TImagingTarga"), &TImagingTarga::ClassType());
  bool tgaDescribed = false, allInOne = false;
  for (const TPictureFileFormat& f : PictureFileFormats()) {
    // Registration has to take the platform's own PNG class out altogether, not merely shadow it.
    EXPECT_NE(f.Class, &TPortableNetworkGraphic::ClassType());
    if (f.Class == &TImagingTarga::ClassType()) tgaDescribed = f.Description == TImagingTarga::FileFormat()->Name;
    if (f.Extension == "psd") allInOne = f.Description == "Imaging Graphic AllInOne";
  }
  EXPECT_TRUE(tgaDescribed);
  EXPECT_TRUE(allInOne);
  const std::string filter = GraphicFilter();
  // With start position 0, rfind can match only at index 0, which makes this a test for the
  // beginning of the text.
  EXPECT_EQ(filter.rfind("All (", 0), 0u);
  EXPECT_NE(filter.find("Imaging Graphic AllInOne ("), std::string::npos);

  // A second run only adds nothing new: the saving classes keep their place.
  const size_t count = PictureFileFormats().size();
  RegisterGraphicTypes();
  EXPECT_EQ(PictureFileFormats().size(), count);
  EXPECT_EQ(GraphicClassForExtension("png"), &TImagingPNG::ClassType());

  UnregisterGraphicTypes();
  EXPECT_EQ(GraphicClassForExtension("png"), nullptr);  // the platform's class stays removed
  EXPECT_EQ(GraphicClassForExtension("tga"), nullptr);
  EXPECT_EQ(GraphicClassForExtension("pcx"), nullptr);
  // Removing the engine's bitmap class uncovers the platform's own, which was registered before
  // it.
  EXPECT_EQ(GraphicClassForExtension("bmp"), &BitmapGraphicClass());
  EXPECT_EQ(GraphicClassForExtension("mng"), &TImagingMNG::ClassType());  // not taken out
  EXPECT_EQ(GraphicClassForExtension("jng"), &TImagingJNG::ClassType());

  // UnregisterGraphicTypes leaves these two in place, so they are taken out by hand. Otherwise mng
  // and jng would still appear in the filter text that the registry tests compare in full.
  UnregisterGraphicClass(TImagingMNG::ClassType());
  UnregisterGraphicClass(TImagingJNG::ClassType());
  RegisterFileFormat("png", "Portable Network Graphic", TPortableNetworkGraphic::ClassType());
}

}  // namespace
