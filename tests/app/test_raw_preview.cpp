// A camera RAW in the window: its embedded preview at once, the full decode
// when it stays on view, and none when the user has moved on.
#include "app/raw_preview.h"
#include "tests/app/window_fixture.h"
#include "tests/heif/dng_fixture.h"

namespace {

class RawPreview : public WindowTest {};

}  // namespace

TEST_F(RawPreview, PreviewFirstThenTheFullDecode) {
  ASSERT_TRUE(WriteDng(Path("photo.dng").toStdString()));
  TMainForm& form = ShowForm();
  form.SetLastFile(Path("photo.dng"));
  form.LoadCurrentFile();
  EXPECT_EQ(form.FImages.Width(), 32);
  EXPECT_TRUE(form.StatusBar->SimpleText().contains("RAW preview")) << form.StatusBar->SimpleText().toStdString();
  ASSERT_TRUE(QTest::qWaitFor([&] { return form.FImages.Width() == 64; }, 10000));
  EXPECT_EQ(form.FImages.Height(), 48);
  EXPECT_TRUE(form.StatusBar->SimpleText().contains("RAW decoded")) << form.StatusBar->SimpleText().toStdString();
}

TEST_F(RawPreview, MovingOnBeforeTheDelayDecodesNothingMore) {
  ASSERT_TRUE(WriteDng(Path("photo.dng").toStdString()));
  const QString other = WriteImages("other.bmp", 5, 5, {0xFF00FF00u});
  TMainForm& form = ShowForm();
  form.SetLastFile(Path("photo.dng"));
  form.LoadCurrentFile();
  ASSERT_EQ(form.FImages.Width(), 32);
  form.SetLastFile(other);
  form.LoadCurrentFile();
  QTest::qWait(TRawPreviewRefiner::DelayMs + 300);
  form.WaitForLoads();
  EXPECT_EQ(form.LastFile(), other);
  EXPECT_EQ(form.FImages.Width(), 5);
}
