// The document's .heic, .avif, .webp and .svg rows: loading, the facts they
// report, animation delays, saving, and a missing libwebp.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/document/image_document.h"
#include "app/document/picture_handover.h"
#include "engine/errors.h"
#include "engine/streams.h"
#include "platform/dynamic_library.h"
#include "raster2/webp_file.h"

namespace {

const std::string Data = ORVALIS_TEST_DATA;

TLoadResult Load(TImageDocument& Doc, const std::string& Path) {
  Doc.MinimumFileSize = 0;
  Doc.FLastFile = Path;
  return Doc.LoadCurrentFile();
}

uint8_t AlphaAt(const TImageDocument& Doc, int32_t X, int32_t Y) {
  const TImageData& d = *Doc.FImages.CurrentData();
  return d.Bits[(size_t(Y) * size_t(d.Width) + size_t(X)) * 4 + 3];
}

bool IsResetState(const TImageDocument& Doc) {
  return Doc.FImages.ImageCount() == 1 && Doc.FImages.Width() == 32 && Doc.FFrameFormats.empty();
}

std::string Temp(const std::string& Name) { return ::testing::TempDir() + "orvalis-rows-" + Name; }

}  // namespace

TEST(OutsideEngineRows, StillPicturesLoadWithTheirFacts) {
  struct TCase {
    const char* File;
    int32_t Width, Height;
    int32_t TranslucentX;  // a pixel with alpha about 128
  };
  const TCase cases[] = {{"heic/alpha.heic", 24, 16, 20},
                         {"avif/alpha.avif", 24, 16, 20},
                         {"webp/alpha_lossless.webp", 24, 16, 20},
                         {"svg/sized.svg", 40, 30, 30}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.File);
    TImageDocument doc;
    const TLoadResult r = Load(doc, Data + "/" + c.File);
    ASSERT_EQ(r.Kind, TLoadKind::BackEnd);
    EXPECT_EQ(r.FormatText, "32 Bit");
    EXPECT_EQ(r.Width, c.Width);
    EXPECT_EQ(r.Height, c.Height);
    EXPECT_EQ(r.ByteSize, 14 + 108 + int64_t(c.Width) * c.Height * 4) << "the BMP stream's size";
    ASSERT_EQ(doc.FImages.ImageCount(), 1);
    EXPECT_EQ(doc.FFrameFormats, std::vector<TImageFormat>{ifA8R8G8B8});
    EXPECT_TRUE(doc.FFrameDelays.empty());
    if (c.TranslucentX >= 0) {
      EXPECT_NEAR(AlphaAt(doc, c.TranslucentX, 5), 128, 2);
      EXPECT_EQ(AlphaAt(doc, 2, 5), 255);
    }
  }
}

TEST(OutsideEngineRows, DirectHandOverEqualsTheBmpStream) {
  TBitmap b;
  b.SetPixelFormat(pf32bit);
  b.SetSize(7, 3);
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 28; ++x) b.ScanLine(y)[x] = uint8_t(x * 9 + y * 40);
  TMultiImage direct, stream;
  HandOverDirect(b, direct);
  EXPECT_EQ(HandOverThroughBmp(b, stream), Bmp32StreamSize(7, 3));
  ASSERT_EQ(direct.ImageCount(), 1);
  ASSERT_EQ(stream.ImageCount(), 1);
  EXPECT_EQ(direct.Format(), stream.Format());
  EXPECT_EQ(direct.Size(), stream.Size());
  EXPECT_EQ(std::memcmp(direct.Bits(), stream.Bits(), size_t(direct.Size())), 0);
}

TEST(OutsideEngineRows, AnimatedWebPShowsItsFramesWithTheirDelays) {
  TImageDocument doc;
  ASSERT_EQ(Load(doc, Data + "/webp/anim.webp").Kind, TLoadKind::BackEnd);
  EXPECT_EQ(doc.FImages.ImageCount(), 3);
  EXPECT_EQ(doc.FFrameDelays, (std::vector<int32_t>{100, 250, 40}));
  EXPECT_EQ(doc.FImages.ActiveIndex(), 0);
  ASSERT_EQ(Load(doc, Data + "/webp/alpha_lossless.webp").Kind, TLoadKind::BackEnd);
  EXPECT_TRUE(doc.FFrameDelays.empty()) << "a later still picture has no delays";
}

TEST(OutsideEngineRows, FailuresEndInTheResetState) {
  const std::string bad = Temp("bad.heic");
  {
    std::vector<uint8_t> junk(400, 0x33);
    TMemoryStream(junk).SaveToFile(bad);
  }
  for (const std::string& path : {bad, Data + "/svg/broken.svg"}) {
    TImageDocument doc;
    EXPECT_FALSE(Load(doc, path).Loaded()) << path;
    EXPECT_TRUE(IsResetState(doc));
  }
  ::unlink(bad.c_str());

  // Without libwebp the program goes on; only opening a WebP fails.
  SetLibrarySearchFolderForTests("/nonexistent-orvalis-folder");
  ResetWebPBindingsForTests();
  TImageDocument doc;
  EXPECT_FALSE(Load(doc, Data + "/webp/alpha_lossless.webp").Loaded());
  EXPECT_TRUE(IsResetState(doc));
  EXPECT_TRUE(Load(doc, Data + "/heic/alpha.heic").Loaded());
  SetLibrarySearchFolderForTests("");
  ResetWebPBindingsForTests();
  EXPECT_TRUE(Load(doc, Data + "/webp/alpha_lossless.webp").Loaded());
}

TEST(OutsideEngineRows, HugeDrawingIsScaledDownAndSaysSo) {
  TImageDocument doc;
  const TLoadResult r = Load(doc, Data + "/svg/huge.svg");
  ASSERT_TRUE(r.Loaded());
  EXPECT_EQ(r.Width, 4096);
  EXPECT_NE(doc.FLoadNote.find("scaled down"), std::string::npos);
}

TEST(OutsideEngineRows, SavesKeepTransparencyAndReplaceOnlyOnSuccess) {
  TImageDocument doc;
  ASSERT_TRUE(Load(doc, Data + "/webp/alpha_lossless.webp").Loaded());
  for (const char* ext : {".webp", ".heic", ".avif"}) {
    SCOPED_TRACE(ext);
    const std::string target = Temp(std::string("copy") + ext);
    doc.SaveCopy(target, true);
    TImageDocument back;
    ASSERT_TRUE(Load(back, target).Loaded());
    EXPECT_NEAR(AlphaAt(back, 20, 5), 128, 2);
    EXPECT_EQ(AlphaAt(back, 2, 5), 255);
    ::unlink(target.c_str());
  }

  // WebP stops at 16383 pixels a side: the encoder fails, the old file stays.
  const std::string target = Temp("wide.webp");
  TMemoryStream(std::vector<uint8_t>{'o', 'l', 'd'}).SaveToFile(target);
  doc.FImages.CreateBlank(16384, 1, ifA8R8G8B8, 1);
  try {
    doc.SaveCopy(target, true);
    FAIL() << "an impossible WebP was written";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Error encoding WebP");
  }
  TMemoryStream old;
  old.LoadFromFile(target);
  EXPECT_EQ(old.Size(), 3);
  ::unlink(target.c_str());
}
