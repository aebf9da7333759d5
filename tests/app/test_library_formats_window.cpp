// The library-bound formats in the window: a camera RAW's embedded preview
// at once and its full decode when it stays on view (none when the user has
// moved on); an OpenEXR picture shown through the sRGB transfer.
#include "app/document/guarded_load.h"
#include "app/document/image_document.h"
#include "app/raw_preview.h"
#include "tests/app/window_fixture.h"
#include "heif/library_input.h"
#include "tests/heif/dng_fixture.h"

namespace {

// Loads RAW and OpenEXR files written on the spot and checks what arrives, three times through the
// window and once straight through a TGuardedLoader. In the window tests SetLastFile names the
// file and LoadCurrentFile then loads it, with the first result checked right after. Widths tell
// the stages of a RAW load apart: 32 is the embedded preview, 64 the full decode.
class LibraryFormatsWindow : public WindowTest {};

}  // namespace

TEST_F(LibraryFormatsWindow, PreviewFirstThenTheFullDecode) {
  ASSERT_TRUE(WriteDng(Path("photo.dng").toStdString()));
  TMainForm& form = ShowForm();
  form.SetLastFile(Path("photo.dng"));
  form.LoadCurrentFile();
  EXPECT_EQ(form.FImages.Width(), 32);
  EXPECT_TRUE(form.StatusBar->SimpleText().contains("RAW preview")) << form.StatusBar->SimpleText().toStdString();
  // The wait keeps the event loop running, so the later decode can reach the window; it ends as
  // soon as the width changes.
  ASSERT_TRUE(QTest::qWaitFor([&] { return form.FImages.Width() == 64; }, 10000));
  EXPECT_EQ(form.FImages.Height(), 48);
  EXPECT_TRUE(form.StatusBar->SimpleText().contains("RAW decoded")) << form.StatusBar->SimpleText().toStdString();
}

TEST_F(LibraryFormatsWindow, MovingOnBeforeTheDelayDecodesNothingMore) {
  ASSERT_TRUE(WriteDng(Path("photo.dng").toStdString()));
  const QString other = WriteImages("other.bmp", 5, 5, {0xFF00FF00u});
  TMainForm& form = ShowForm();
  form.SetLastFile(Path("photo.dng"));
  form.LoadCurrentFile();
  // Makes sure the preview really was on view, or moving on would prove nothing.
  ASSERT_EQ(form.FImages.Width(), 32);
  form.SetLastFile(other);
  form.LoadCurrentFile();
  // Waits 300 ms past the refiner's delay, then for running loads, so that a late RAW decode would
  // have replaced the 5 pixel wide picture before the checks.
  QTest::qWait(TRawPreviewRefiner::DelayMs + 300);
  form.WaitForLoads();
  EXPECT_EQ(form.LastFile(), other);
  EXPECT_EQ(form.FImages.Width(), 5);
}

TEST_F(LibraryFormatsWindow, OpenExrIsShownThroughTheSrgbTransfer) {
  // Has to come before the "exr" lookup below, whose result is used at once.
  RegisterLibraryFormats();
  TImageData image{};
  InitImage(image);
  ASSERT_TRUE(NewImage(8, 8, ifA32R32G32B32F, image));
  auto* px = reinterpret_cast<TColorFPRec*>(image.Bits);
  for (int i = 0; i < 64; ++i) px[i].R = px[i].G = px[i].B = 0.25f, px[i].A = 1;
  TDynImageDataArray one{image};
  ASSERT_TRUE(FindFormatByExtension("exr")->SaveToFile(Path("linear.exr").toStdString(), one));
  FreeImage(image);
  TMainForm& form = ShowForm();
  form.SetLastFile(Path("linear.exr"));
  form.LoadCurrentFile();
  ASSERT_EQ(form.FImages.Width(), 8);
  EXPECT_EQ(form.FImages.Images()[0].Format, ifA32R32G32B32F) << "the float picture stays for saving";
  const TRect r = form.FDisplayRect;
  // The centre of the display rectangle lies inside the picture, away from its edges and the
  // background.
  const uint32_t p = DisplayPixel((r.Left + r.Right) / 2, (r.Top + r.Bottom) / 2);
  // 1.055 * 0.25^(1/2.4) - 0.055 is about 0.537, times 255 gives 137; shown without the transfer
  // it would be about 64. Red, green and blue are equal, so the low byte is enough.
  EXPECT_NEAR(int(p & 0xFF), 137, 1) << std::hex << p;  // sRGB of linear 0.25
}

// Through the loader process: the preview request, the converter's RAW depth
// and the states the window and the savers act on come back as asked.
TEST_F(LibraryFormatsWindow, LoaderProcessCarriesTheRawRequestAndTheStates) {
  ASSERT_TRUE(WriteDng(Path("photo.dng").toStdString()));
  RegisterLibraryFormats();
  TImageData image{};
  InitImage(image);
  // The pixels are left unset, as only the scene-linear state of this file is checked.
  ASSERT_TRUE(NewImage(4, 4, ifA32R32G32B32F, image));
  TDynImageDataArray one{image};
  ASSERT_TRUE(FindFormatByExtension("exr")->SaveToFile(Path("linear.exr").toStdString(), one));
  FreeImage(image);
  const std::string saved = GuardedLoadSettings().HelperPath;
  GuardedLoadSettings().HelperPath = ORVALIS_LOADER;
  TGuardedLoader guard;
  const std::string dng = Path("photo.dng").toStdString();
  TGuardedResult preview, full, deep, exr;
  // Only the last argument differs between these two loads: false brings the preview, true the
  // full decode.
  ASSERT_TRUE(guard.Load(dng, 0, preview, {}, true, false));
  ASSERT_TRUE(guard.Load(dng, 0, full, {}, true, true));
  // The depth is an option of this process, not an argument of Load, so a 16-bit frame format
  // shows that it reached the helper. It goes back to 8 right after.
  SetOption(ImagingRawDepth, 16);
  ASSERT_TRUE(guard.Load(dng, 0, deep));
  SetOption(ImagingRawDepth, 8);
  ASSERT_TRUE(guard.Load(Path("linear.exr").toStdString(), 0, exr));
  GuardedLoadSettings().HelperPath = saved;
  EXPECT_EQ(preview.Document->FImages.Width(), 32);
  EXPECT_TRUE(preview.Document->FRawPreviewOnView);
  EXPECT_EQ(full.Document->FImages.Width(), 64);
  EXPECT_FALSE(full.Document->FRawPreviewOnView);
  EXPECT_EQ(full.Document->FLoadNote, "RAW decoded");
  ASSERT_FALSE(deep.Document->FFrameFormats.empty());
  EXPECT_EQ(deep.Document->FFrameFormats[0], ifR16G16B16);
  EXPECT_TRUE(exr.Document->FSceneLinear);
}
