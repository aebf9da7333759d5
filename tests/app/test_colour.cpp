// The window shows tagged pictures colour-managed, once, as they arrive; the
// "Colour management" check box turns that off.
#include <QCheckBox>
#include <QLabel>
#include <zlib.h>

#include "engine/streams.h"
#include "tests/app/window_fixture.h"

namespace {

using ColourWindow = WindowTest;

std::string Chunk(const char* Name, const std::string& Body) {
  std::string c;
  for (int s : {24, 16, 8, 0}) c += char((Body.size() >> s) & 0xFF);
  c += std::string(Name, 4) + Body;
  const uLong crc = crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(c.data() + 4), uInt(c.size() - 4));
  for (int s : {24, 16, 8, 0}) c += char((crc >> s) & 0xFF);
  return c;
}

TEST_F(ColourWindow, TaggedPictureIsManagedWhileTheSettingIsOn) {
  // A mid gray PNG with gAMA 1.0: linear light, so 128 shows much lighter.
  TImageData img{};
  InitImage(img);
  ASSERT_TRUE(NewImage(8, 4, ifR8G8B8, img));
  std::memset(img.Bits, 128, size_t(img.Size));
  TMemoryStream s;
  ASSERT_TRUE(SaveImageToStream("png", s, img));
  FreeImage(img);
  std::string png(s.Data().begin(), s.Data().end());
  png.insert(33, Chunk("gAMA", std::string("\x00\x01\x86\xA0", 4)));
  WriteBytes("linear.png", png);
  const QString file = Path("linear.png");

  ShowForm();
  auto* check = Form->findChild<QCheckBox*>("CheckColour");
  auto* label = Form->findChild<QLabel*>("LabColourProfile");
  ASSERT_TRUE(check && label);
  EXPECT_TRUE(check->isChecked());
  EXPECT_EQ(check->text(), "Colour management");
  Load(file);
  EXPECT_EQ(label->text(), "Profile: gamma 1");
  const TPixel32 managed = GetImagePixel32(Form->FImages.Image(0), 2, 2);
  EXPECT_GE(managed.G, 180);  // linear 0.5 is about 188 in sRGB
  EXPECT_NEAR(managed.R, managed.B, 1);

  check->setChecked(false);  // reloads the picture as stored
  EXPECT_EQ(GetImagePixel32(Form->FImages.Image(0), 2, 2).G, 128);
  EXPECT_EQ(label->text(), "Profile: gamma 1");
  check->setChecked(true);
  EXPECT_EQ(GetImagePixel32(Form->FImages.Image(0), 2, 2).G, managed.G);

  // A read-ahead decoded under the old setting is not shown after a change.
  const QString next = Path("next.png");
  QFile::copy(file, next);
  Form->Loader().Prefetch(next.toStdString());
  while (!Form->Loader().ReadAheadDone()) QTest::qWait(5);
  check->setChecked(false);
  Load(next);
  EXPECT_EQ(GetImagePixel32(Form->FImages.Image(0), 2, 2).G, 128);
  check->setChecked(true);

  // Untagged pictures are sRGB and stay as they are.
  Load(WriteImages("plain.png", 4, 4, {0xFF808080}));
  EXPECT_EQ(label->text(), "Profile: none");
  EXPECT_EQ(GetImagePixel32(Form->FImages.Image(0), 1, 1).G, 128);
}

// A damaged profile never stops the picture: it shows unmanaged and the
// status bar says why.
TEST_F(ColourWindow, DamagedProfileShowsUnmanagedWithAWarning) {
  TImageData img{};
  InitImage(img);
  ASSERT_TRUE(NewImage(8, 8, ifR8G8B8, img));
  std::memset(img.Bits, 90, size_t(img.Size));
  TMemoryStream s;
  ASSERT_TRUE(SaveImageToStream("jpg", s, img));
  FreeImage(img);
  std::string jpg(s.Data().begin(), s.Data().end());
  std::string segment = std::string("ICC_PROFILE", 12) + char(1) + char(1) + std::string(300, '\x5a');
  const size_t length = segment.size() + 2;
  jpg.insert(2, std::string("\xFF\xE2") + char(length >> 8) + char(length & 0xFF) + segment);
  WriteBytes("damaged.jpg", jpg);
  ShowForm();
  Load(Path("damaged.jpg"));
  EXPECT_EQ(Form->LabActImage->text(), "1/1");
  EXPECT_TRUE(Form->StatusBar->SimpleText().contains("colour profile is damaged")) << Form->StatusBar->SimpleText().toStdString();
  EXPECT_EQ(Form->findChild<QLabel*>("LabColourProfile")->text(), "Profile: damaged profile (ignored)");
  EXPECT_NEAR(GetImagePixel32(Form->FImages.Image(0), 3, 3).G, 90, 2);
}

}  // namespace
