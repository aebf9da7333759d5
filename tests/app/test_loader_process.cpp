// Decoding in the loader process: what comes back is the document an
// in-process load gives, and a helper that crashes, aborts, runs out of
// memory or hangs costs one file while the window browses on.
#include <QKeyEvent>
#include <cstring>

#include "app/document/guarded_load.h"
#include "engine/file_format.h"
#include "tests/app/window_fixture.h"

namespace {

class LoaderProcess : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    Saved = GuardedLoadSettings();
  }
  void TearDown() override {
    WindowTest::TearDown();
    GuardedLoadSettings() = Saved;
  }
  TGuardedLoadSettings Saved;
};

void ExpectSameDocument(TImageDocument& A, TImageDocument& B) {
  ASSERT_EQ(A.FImages.ImageCount(), B.FImages.ImageCount());
  for (int32_t i = 0; i < A.FImages.ImageCount(); ++i) {
    const TImageData& a = A.FImages.Images()[size_t(i)];
    const TImageData& b = B.FImages.Images()[size_t(i)];
    ASSERT_EQ(a.Width, b.Width);
    ASSERT_EQ(a.Height, b.Height);
    ASSERT_EQ(a.Format, b.Format);
    ASSERT_EQ(a.Size, b.Size);
    EXPECT_EQ(std::memcmp(a.Bits, b.Bits, size_t(a.Size)), 0) << "frame " << i;
    ASSERT_EQ(a.Palette == nullptr, b.Palette == nullptr);
    if (a.Palette) {
      EXPECT_EQ(std::memcmp(a.Palette, b.Palette, size_t(FindDescriptor(a.Format)->PaletteEntries) * 4), 0);
    }
  }
  EXPECT_EQ(A.FFrameFormats, B.FFrameFormats);
  EXPECT_EQ(A.FFrameSizes, B.FFrameSizes);
  EXPECT_EQ(A.FFrameDelays, B.FFrameDelays);
  EXPECT_EQ(A.FLoadNote, B.FLoadNote);
  EXPECT_EQ(A.FLoadWarning, B.FLoadWarning);
  ASSERT_EQ(A.FFrameMetadata.size(), B.FFrameMetadata.size());
  for (size_t i = 0; i < A.FFrameMetadata.size(); ++i) {
    EXPECT_EQ(A.FFrameMetadata[i].Icc, B.FFrameMetadata[i].Icc);
    EXPECT_EQ(A.FFrameMetadata[i].Exif, B.FFrameMetadata[i].Exif);
    EXPECT_EQ(A.FFrameMetadata[i].Colour.Any(), B.FFrameMetadata[i].Colour.Any());
    EXPECT_EQ(A.FFrameMetadata[i].Colour.Gamma, B.FFrameMetadata[i].Colour.Gamma);
  }
}

// Large frames (mapped from the helper), small indexed ones with palettes
// and delays (inline), a failure with its reason.
TEST_F(LoaderProcess, HelperGivesTheDocumentAnInProcessLoadGives) {
  GuardedLoadSettings().HelperPath = ORVALIS_LOADER;
  const QString big = WritePattern("big.png", 1500, 1000, [](int32_t x, int32_t y) {
    return 0xFF000000u | uint32_t(x * 7 + y * 13) * 2654435761u >> 8;
  });
  const QString anim = WriteImages("anim.gif", 9, 7, {0xFFFF0000, 0xFF00FF00, 0xFF0000FF});
  WriteBytes("broken.png", "\x89PNG\r\n\x1a\n but nothing else");
  TGuardedLoader guard;
  // big.png again last: it decodes into the memory file the first one freed.
  for (const QString& file : {big, anim, Path("broken.png"), big}) {
    SCOPED_TRACE(file.toStdString());
    TImageDocument local;
    local.FLastFile = file.toStdString();
    const TLoadResult expected = local.LoadCurrentFile();
    TGuardedResult got;
    ASSERT_TRUE(guard.Load(file.toStdString(), 0, got));
    EXPECT_FALSE(got.DecoderStopped);
    EXPECT_EQ(got.Result.Kind, expected.Kind);
    EXPECT_EQ(got.Result.Error, expected.Error);
    EXPECT_EQ(got.Result.FormatText, expected.FormatText);
    ExpectSameDocument(local, *got.Document);
  }
}

// The helper fails four ways, each during the read-ahead of the picture
// before it; the window shows why and goes on to the next picture.
TEST_F(LoaderProcess, ABrokenDecoderCostsOneFileAndBrowsingGoesOn) {
  GuardedLoadSettings().HelperPath = ORVALIS_FAULTY_LOADER;
  GuardedLoadSettings().TimeLimitMs = 1500;
  GuardedLoadSettings().MemoryLimit = int64_t(384) << 20;
  const uint32_t colors[] = {0xFF100000, 0xFF200000, 0xFF300000, 0xFF400000, 0xFF500000};
  const char* faults[] = {"FAULT-CRASH", "FAULT-ABORT", "FAULT-HOG", "FAULT-HANG"};
  QStringList files;
  for (int i = 0; i < 5; ++i) {
    files << WriteImages(QString("p%1a.ppm").arg(i), 8, 8, {colors[i]});
    if (i < 4) {
      WriteBytes(QString("p%1b.ppm").arg(i), std::string(faults[i]) + " and some more bytes");
      files << Path(QString("p%1b.ppm").arg(i));
    }
  }
  ShowForm();
  Load(files[0]);
  Form->WaitForLoads();
  Form->Tree->setFocus();
  for (int i = 1; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].toStdString());
    QTRY_VERIFY_WITH_TIMEOUT(Form->Loader().ReadAheadDone(), 10000);
    QTest::keyClick(Form->Tree, Qt::Key_Right);
    Form->WaitForLoads();
    ASSERT_EQ(Form->LastFile(), files[i]);
    if (i % 2 == 0) {
      EXPECT_EQ(FramePixel(Form->FImages), colors[i / 2]);
      EXPECT_TRUE(Form->StatusBar->SimpleText().startsWith("Last image loaded in")) << Form->StatusBar->SimpleText().toStdString();
    } else {
      const QString text = Form->StatusBar->SimpleText();
      // Without the sanitizer the memory limit makes the allocation fail,
      // which the helper survives and reports.
      EXPECT_TRUE(text.contains(SDecoderStopped) || (i == 5 && text.contains("not enough memory")))
          << text.toStdString();
      EXPECT_TRUE(IsResetState());
    }
  }
}

// A hanging read-ahead does not hold up the picture the user goes to, nor
// the window's closing.
TEST_F(LoaderProcess, AHangingReadAheadGivesWayToTheNextRequest) {
  GuardedLoadSettings().HelperPath = ORVALIS_FAULTY_LOADER;
  GuardedLoadSettings().TimeLimitMs = 60000;
  const QString first = WriteImages("a.ppm", 8, 8, {0xFF100000});
  WriteBytes("b.ppm", "FAULT-HANG and some more bytes");
  const QString last = WriteImages("c.ppm", 8, 8, {0xFF300000});
  ShowForm();
  Load(first);
  Form->WaitForLoads();
  Form->Tree->setFocus();
  QTest::qWait(400);  // the read-ahead of b.ppm is hanging by now
  EXPECT_FALSE(Form->Loader().ReadAheadDone());
  QTest::keyClick(Form->Tree, Qt::Key_End);
  QTRY_COMPARE_WITH_TIMEOUT(Form->LastFile(), last, 10000);
  QTRY_COMPARE_WITH_TIMEOUT(FramePixel(Form->FImages), 0xFF300000u, 10000);
  // Back to the hanging file, then away before its time limit: the window
  // closes without waiting for it.
  QTest::keyClick(Form->Tree, Qt::Key_Left);
  QTest::qWait(400);
  Form.reset();
}

using StatusBarNames = WindowTest;

// A name with an escape sequence and a line break stays one plain line.
TEST_F(StatusBarNames, ControlCharactersInNamesAreEscaped) {
  WriteBytes("bad\x1b[2J\nname.png", "not a picture");
  ShowForm();
  Load(Path("bad\x1b[2J\nname.png"));
  Form->WaitForLoads();
  const QString text = Form->StatusBar->SimpleText();
  EXPECT_FALSE(text.contains('\x1b')) << text.toStdString();
  EXPECT_FALSE(text.contains('\n')) << text.toStdString();
  EXPECT_TRUE(text.contains("bad\\x1B[2J\\nname.png")) << text.toStdString();
}

}  // namespace
