// Loading, the information panel, stepping, animation and the display.
#include <QFile>
#include <QImage>

#include "engine/errors.h"
#include <atomic>
#include <chrono>
#include <thread>

#include "tests/app/window_fixture.h"

namespace {

// Drives the main window with small pictures written on the spot, then reads back its labels,
// buttons, status bar, timers and display buffer. The tests share the fixture's Form, so ShowForm
// or MakeForm has to run before anything touches it, and a picture must be loaded before the panel
// is read. Solid source colours let a single display pixel tell which subimage or which part of a
// picture was drawn. Hooks before decoding and before drawing let a test hold up a load or make a
// paint fail. Gray is what the display shows beside a picture and behind transparent pixels.
constexpr uint32_t Gray = 0xFFA0A0A0;

using Viewing = WindowTest;

// Tiny files are pictures too (icons of a hundred bytes); the gate is there
// for callers that set it, and says why it refused.
TEST_F(Viewing, TinyFilesLoadUnlessAGateIsSet) {
  // A graymap takes one byte per pixel, so 140 bytes are 127 pixels in a single column plus 13
  // bytes of header; hence the 1x127 below.
  const QString small = WriteGraymapOfSize("small.pgm", 140);
  const QString enough = WriteGraymapOfSize("enough.pgm", 200);
  ShowForm();
  Load(small);
  EXPECT_EQ(Form->LabActImage->text(), "1/1");
  EXPECT_EQ(Form->LabDim->text(), "1x127 Pixels");
  // The file that just loaded is refused once the gate is set, and the 200-byte one still passes:
  // the limit itself is allowed, only smaller files are turned away.
  Form->FDocument.MinimumFileSize = 200;
  Load(small);
  EXPECT_TRUE(IsResetState());
  EXPECT_TRUE(Form->StatusBar->SimpleText().contains("minimum file size"));
  Load(enough);
  EXPECT_EQ(Form->LabActImage->text(), "1/1");
}

TEST_F(Viewing, FileThatDisappearsOrTurnsToJunkResets) {
  const QString file = WriteImages("going.ppm", 30, 20, {0xFF102030});
  ShowForm();
  Load(file);
  ASSERT_EQ(Form->LabActImage->text(), "1/1");
  QFile::remove(file);
  // Loads the same path again, now without a file behind it; the old picture must not stay on
  // view.
  Form->LoadCurrentFile();
  EXPECT_TRUE(IsResetState());

  // The extension promises a pixel map but the content has no valid header, so this load gets as
  // far as decoding and fails there.
  WriteBytes("junk.ppm", std::string(300, 'j'));
  Load(Path("junk.ppm"));
  EXPECT_TRUE(IsResetState());
}

TEST_F(Viewing, PanelAfterAnEngineLoad) {
  const QString file = WriteImages("photo.ppm", 10, 8, {0xFF112233});
  const qint64 fileSize = QFileInfo(file).size();
  ShowForm();
  Load(file);
  EXPECT_EQ(Form->LabDim->text(), "10x8 Pixels");
  EXPECT_EQ(Form->LabFileFormat->text(), "Portable Pixel Map");
  // 10 x 8 pixels at 3 bytes each make 240 bytes; this is the decoded size, while the file name
  // label carries the size on disk.
  EXPECT_EQ(Form->LabDataFormat->text(), "R8G8B8   Size in memory: 240 Byte");
  EXPECT_EQ(Form->LabFileName->text(), QString("photo.ppm   %1 Byte").arg(fileSize));
  EXPECT_EQ(Form->LabActImage->text(), "1/1");
  // The time differs from run to run, so only the fixed words and the unit are compared.
  EXPECT_TRUE(Form->StatusBar->SimpleText().startsWith("Last image loaded in: "));
  EXPECT_TRUE(Form->StatusBar->SimpleText().contains(" ms"));
  EXPECT_EQ(Form->ApplicationTitle(), "photo.ppm");
  EXPECT_EQ(Form->windowTitle(), QString::fromUtf8("photo.ppm \u2014 Orvalis"));
  EXPECT_TRUE(Form->FInfoShown);
  EXPECT_TRUE(Form->BtnSave->isEnabled());
  EXPECT_TRUE(Form->CheckFilter->isEnabled());
  EXPECT_TRUE(Form->BtnCopy->isEnabled());
  EXPECT_FALSE(Form->BtnPrev->isEnabled());
  EXPECT_FALSE(Form->Animate->isEnabled());
  EXPECT_FALSE(Form->CheckActive->isEnabled());
  // The file's resolution, when it has one.
  TMetadata& meta = GlobalMetadata();
  // The resolution goes into the global metadata, from where the save in WritePattern picks it up.
  meta.SetPhysicalPixelSize(ruDpi, 300, 300, true);
  // The multiplication binds tighter than the shift and the shift tighter than the OR: the upper
  // 24 bits of the product become the colour, and the alpha stays FF.
  const QString withDpi = WritePattern("dpi.png", 32, 32, [](int32_t x, int32_t y) {
    return 0xFF000000u | uint32_t(x * 7919 + y * 104729) * 2654435761u >> 8;  // noise, so the file is not tiny
  });
  // The metadata is global, so without this the 300 DPI would still be waiting for the next
  // picture saved.
  meta.ClearMetaItemsForSaving();
  Load(withDpi);
  EXPECT_EQ(Form->LabDim->text(), "32x32 Pixels (DPI 300x300)");
  EXPECT_EQ(Form->LabActImage->text(), "1/1");
  Load(file);  // the next file's own facts only
  EXPECT_EQ(Form->LabDim->text(), "10x8 Pixels");
}

TEST_F(Viewing, PanelAfterABackEndLoad) {
  const QString ppm = WriteImages("x.ppm", 10, 8, {0xFF445566});
  const QString pnm = Path("x.pnm");
  // The bytes are identical to the .ppm and only the extension differs, which is enough to send
  // the file to the other loader and to change the format's description.
  ASSERT_TRUE(QFile::copy(ppm, pnm));
  const qint64 fileSize = QFileInfo(pnm).size();
  ShowForm();
  Load(pnm);
  EXPECT_EQ(Form->LabDim->text(), "10x8 Pixels");
  EXPECT_EQ(Form->LabFileFormat->text(), "Portable Network BitMap");
  // Named as for the engine's loads: the decoded format, its size in memory.
  EXPECT_EQ(Form->LabDataFormat->text(), "R8G8B8   Size in memory: 240 Byte");
  // Two spaces stand between name and size here, against three after an engine load.
  EXPECT_EQ(Form->LabFileName->text(), QString("x.pnm  %1 Byte").arg(fileSize));
  EXPECT_EQ(Form->LabActImage->text(), "1/1");
  EXPECT_FALSE(Form->CheckActive->isEnabled());  // the loader's closing step: one subimage
}

// A load keeps the tree and the buttons usable; the view shows it is busy.
TEST_F(Viewing, LoadingLeavesTheControlsAlone) {
  const QString file = WriteImages("busy.ppm", 20, 20, {0xFF000000});
  ShowForm();
  // Atomic because the hook reads it on the loader's thread while this thread sets it.
  std::atomic<bool> release{false};
  Form->Loader().BeforeDecode = [&](const std::string&) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  // Only asks for the load and returns; a call that waited for the decode would hang here, as the
  // hook holds it until release is set.
  Form->RequestLoad(file);
  // Gives the window a chance to handle its pending events while the decode is still held, so the
  // checks below see the busy state.
  QCoreApplication::processEvents();
  EXPECT_TRUE(Form->Tree->isEnabled() && Form->BtnOpen->isEnabled());
  EXPECT_EQ(Form->ViewPanel->cursor().shape(), Qt::BusyCursor);
  // Has to come before WaitForLoads, which would otherwise wait on a decode that cannot go on. The
  // checks above are EXPECTs for the same reason: they carry on after a failure, so the hook is
  // let go either way.
  release = true;
  Form->WaitForLoads();
  EXPECT_TRUE(Form->FInfoShown);
  // Qt clears this attribute when a widget's own cursor is unset, so the busy cursor is gone and
  // not just replaced by another shape.
  EXPECT_FALSE(Form->ViewPanel->testAttribute(Qt::WA_SetCursor));
}

TEST_F(Viewing, SteppingStopsAtBothEndsButRefreshes) {
  const QString file = WriteImages("three.tif", 8, 8, {0xFFFF0000, 0xFF00FF00, 0xFF0000FF});
  ShowForm();
  Load(file);
  ASSERT_EQ(Form->LabActImage->text(), "1/3");
  // With several subimages the button stays enabled even on the first one, because a click there
  // still refreshes the panel.
  EXPECT_TRUE(Form->BtnPrev->isEnabled());
  EXPECT_TRUE(Form->CheckActive->isEnabled());
  // A marker text: the index cannot change at the end of the range, so only the label being
  // rewritten shows that the click did something.
  Form->LabDim->setText("stale");
  QTest::mouseClick(Form->BtnPrev, Qt::LeftButton);
  EXPECT_EQ(Form->LabActImage->text(), "1/3");
  EXPECT_EQ(Form->LabDim->text(), "8x8 Pixels");
  QTest::mouseClick(Form->BtnNext, Qt::LeftButton);
  QTest::mouseClick(Form->BtnNext, Qt::LeftButton);
  EXPECT_EQ(Form->LabActImage->text(), "3/3");
  // The subimages are red, green and blue, so the middle pixel proves that the third one is drawn
  // and not merely counted.
  EXPECT_EQ(DisplayPixel(Form->FDisplay.Width() / 2, Form->FDisplay.Height() / 2), 0xFF0000FFu);
  Form->LabDim->setText("stale");
  QTest::mouseClick(Form->BtnNext, Qt::LeftButton);
  EXPECT_EQ(Form->LabActImage->text(), "3/3");
  EXPECT_EQ(Form->LabDim->text(), "8x8 Pixels");
  QTest::mouseClick(Form->BtnPrev, Qt::LeftButton);
  EXPECT_EQ(Form->LabActImage->text(), "2/3");
  EXPECT_EQ(DisplayPixel(Form->FDisplay.Width() / 2, Form->FDisplay.Height() / 2), 0xFF00FF00u);
}

TEST_F(Viewing, AnimationWrapsAround) {
  const QString three = WriteImages("anim.tif", 8, 8, {0xFFFF0000, 0xFF00FF00, 0xFF0000FF});
  const QString one = WriteImages("still.ppm", 8, 8, {0xFF808080});
  ShowForm();
  Load(three);
  EXPECT_TRUE(Form->Animate->isEnabled());
  // Pages of a file that is no animation turn only when the user asks.
  EXPECT_FALSE(Form->Timer2->isActive());
  // The box is already ticked after the load although the timer rests. The first click unticks it
  // and the second ticks it again, which starts the timer; further down one click is enough to
  // stop it.
  QTest::mouseClick(Form->Animate, Qt::LeftButton);
  QTest::mouseClick(Form->Animate, Qt::LeftButton);
  ASSERT_TRUE(Form->Timer2->isActive());
  EXPECT_EQ(Form->Timer2->interval(), 500);
  // Starting the animation does not step at once; the first change comes with the first timer
  // tick.
  EXPECT_EQ(Form->LabActImage->text(), "1/3");
  // Each wait allows 2000 ms for a step due after 500, which leaves room for a slow machine. The
  // last entry is the wrap from 3 back to 1.
  for (const char* next : {"2/3", "3/3", "1/3"})
    EXPECT_TRUE(QTest::qWaitFor([&] { return Form->LabActImage->text() == next; }, 2000)) << next;
  // Unticking stops it; a file with one subimage cannot animate.
  QTest::mouseClick(Form->Animate, Qt::LeftButton);
  EXPECT_FALSE(Form->Timer2->isActive());
  QTest::mouseClick(Form->Animate, Qt::LeftButton);
  EXPECT_TRUE(Form->Timer2->isActive());
  // Loaded while the animation runs, so the load itself has to stop the timer.
  Load(one);
  EXPECT_FALSE(Form->Timer2->isActive());
  EXPECT_FALSE(Form->Animate->isEnabled());
}

// A picture size and the rectangle it should fill in a 600 x 600 view.
struct RectCase {
  int Width, Height;
  TRect Expected;
};

class DisplayRect : public WindowTest, public ::testing::WithParamInterface<RectCase> {};

TEST_P(DisplayRect, FitsAndCentres) {
  const RectCase c = GetParam();
  const QString file = WriteImages("fit.ppm", c.Width, c.Height, {0xFF204080});
  ShowForm();
  SetViewSize(600, 600);
  // Without the filter the enlarged pixels keep the exact source colour right up to the edge, so
  // the corners can be compared for equality.
  Form->CheckFilter->setChecked(false);
  Form->CheckEnlarge->setChecked(true);
  Load(file);
  // The pixel positions below are worked out for a 600 x 600 buffer and mean nothing for another
  // size, so the test ends here if it differs.
  ASSERT_EQ(Form->FDisplay.Width(), 600);
  ASSERT_EQ(Form->FDisplay.Height(), 600);
  EXPECT_EQ(Form->FDisplayRect, c.Expected);
  const TRect r = c.Expected;
  EXPECT_EQ(DisplayPixel(r.Left, r.Top), 0xFF204080u);
  // Right and Bottom lie one past the last picture pixel, hence the - 1.
  EXPECT_EQ(DisplayPixel(r.Right - 1, r.Bottom - 1), 0xFF204080u);
  // Bars exist only on the sides the picture leaves free; the square case has none, and Top - 1
  // would fall outside the buffer.
  if (r.Top > 0) {
    EXPECT_EQ(DisplayPixel(300, r.Top - 1), Gray);
  }
  if (r.Left > 0) {
    EXPECT_EQ(DisplayPixel(r.Left - 1, 300), Gray);
  }
  // What reaches the screen is the buffer, one to one.
  const QImage screen = Form->PaintBox->grab().toImage();
  EXPECT_EQ(screen.pixel(r.Left, r.Top), 0xFF204080u);
  EXPECT_EQ(screen.pixel(0, 0), r.Top > 0 || r.Left > 0 ? Gray : 0xFF204080u);
}

// 100 x 50 is enlarged by 6 to 600 x 300, and the 300 rows left over are split into 150 above and
// 150 below. 50 x 100 is the same turned on its side, and 40 x 40 grows by 15 and fills the view.
INSTANTIATE_TEST_SUITE_P(Views, DisplayRect,
                         ::testing::Values(RectCase{100, 50, TRect{0, 150, 600, 450}},
                                           RectCase{50, 100, TRect{150, 0, 450, 600}},
                                           RectCase{40, 40, TRect{0, 0, 600, 600}}));

// With FlatBackground (the checkerboard off) transparent pixels show the gray.
TEST_F(Viewing, TransparentPixelsShowTheGray) {
  // Left half transparent red, right half half-transparent white.
  WritePattern("alpha.pam", 20, 10, [](int32_t x, int32_t) { return x < 10 ? 0x00FF0000u : 0x80FFFFFFu; });
  ShowForm();
  Form->FlatBackground = true;
  SetViewSize(600, 600);
  Form->CheckFilter->setChecked(false);
  Form->CheckEnlarge->setChecked(true);
  Load(Path("alpha.pam"));
  // 20 x 10 grows by 30 to 600 x 300, so x = 50 falls in source column 1, the transparent half,
  // and x = 550 in column 18, the half-transparent one.
  EXPECT_EQ(Form->FDisplayRect, (TRect{0, 150, 600, 450}));
  // The hidden red of a fully transparent pixel must not shine through.
  EXPECT_EQ(DisplayPixel(50, 300), Gray);
  const uint32_t blended = DisplayPixel(550, 300);
  EXPECT_EQ(blended >> 24, 0xFFu);
  // Alpha 80 hex is about one half, so white over gray lands midway: (160 + 255) / 2 = 207. The
  // tolerance covers rounding.
  EXPECT_NEAR(int(blended & 0xFF), (0xA0 + 0xFF) / 2, 2);
  EXPECT_EQ(Form->PaintBox->grab().toImage().pixel(50, 300), Gray);
}

TEST_F(Viewing, FilterFollowsTheCheckBoxAtOnce) {
  WritePattern("edge.ppm", 20, 10, [](int32_t x, int32_t) { return x < 10 ? 0xFF000000u : 0xFFFFFFFFu; });
  ShowForm();
  SetViewSize(600, 600);
  // Looks along the middle row for a blue value that is neither 0 nor 255. The picture spans the
  // full width, so no gray bar, whose blue is A0, can be mistaken for a blend.
  auto hasInBetween = [&] {
    for (int x = 0; x < 600; ++x) {
      const uint32_t b = DisplayPixel(x, 300) & 0xFF;
      if (b != 0 && b != 0xFF) return true;
    }
    return false;
  };
  Form->CheckEnlarge->setChecked(true);
  Load(Path("edge.ppm"));
  ASSERT_TRUE(Form->CheckFilter->isChecked());
  EXPECT_TRUE(hasInBetween());  // bicubic
  QTest::mouseClick(Form->CheckFilter, Qt::LeftButton);
  EXPECT_FALSE(hasInBetween());  // nearest, without any further repaint
  QTest::mouseClick(Form->CheckFilter, Qt::LeftButton);
  EXPECT_TRUE(hasInBetween());
}

TEST_F(Viewing, FailingPaintIsReportedOnce) {
  const QString file = WriteImages("frames.tif", 8, 8, {0xFFFF0000, 0xFF00FF00, 0xFF0000FF});
  ShowForm();
  Load(file);
  int calls = 0;
  // Counts the draws as well as failing them, so a silent retry would show up too.
  Form->BeforeDrawHook = [&] {
    ++calls;
    throw EImagingError("Drawing failed");
  };
  QTest::mouseClick(Form->BtnNext, Qt::LeftButton);
  EXPECT_EQ(Form->StatusBar->SimpleText(), "Drawing failed");
  // The step itself has gone through; only its drawing failed.
  EXPECT_EQ(Form->LabActImage->text(), "2/3");
  EXPECT_EQ(calls, 1);
  // Overwrites the message so that a second report would be noticed.
  Form->StatusBar->SetSimpleText("quiet");
  // Repaints both at once and through the event queue; neither may start another draw, so the
  // count stays at 1.
  for (int i = 0; i < 5; ++i) {
    Form->PaintBox->repaint();
    Form->PaintBox->update();
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(Form->StatusBar->SimpleText(), "quiet");
  EXPECT_EQ(calls, 1);
  // An animation step that fails still re-arms the timer.
  EXPECT_THROW(Form->Timer2Timer(), EImagingError);
  EXPECT_TRUE(Form->Timer2->isActive());
  EXPECT_EQ(Form->LabActImage->text(), "3/3");
  // Keeps the re-armed timer from stepping into the next part of the test.
  Form->Timer2->stop();

  // Inside a load, a failing paint ends in the reset state.
  calls = 0;
  // Only the first draw fails, so whatever is drawn on the way to the reset state goes through.
  Form->BeforeDrawHook = [&] {
    if (calls++ == 0) throw EImagingError("Drawing failed");
  };
  Load(file);
  EXPECT_TRUE(IsResetState());
}

TEST_F(Viewing, CommandLineFileLoadsAfterShow) {
  const QString file = WriteImages("start.ppm", 16, 9, {0xFF336699});
  TMainForm& form = MakeForm({file});
  EXPECT_TRUE(form.StartFileGiven);
  // The start timer waits for the window to be shown; constructing the form loads nothing.
  EXPECT_FALSE(form.Timer1->isActive());
  form.show();
  EXPECT_TRUE(form.Timer1->isActive());
  EXPECT_TRUE(form.Timer1->isSingleShot());
  // show() returns before the load has begun; it takes the event loop, run by qWaitFor below, to
  // fire the timer.
  EXPECT_EQ(form.LabActImage->text(), "0/0");
  EXPECT_TRUE(QTest::qWaitFor([&] { return form.LabActImage->text() == "1/1"; }, 3000));
  EXPECT_EQ(form.LastFile(), file);
  EXPECT_EQ(form.LabDim->text(), "16x9 Pixels");
  EXPECT_EQ(form.TreeSelectedPath(), file);  // the tree shows where it lives
}

TEST_F(Viewing, CommandLineFolderOpensItsFirstPicture) {
  // Sorts before both pictures, so opening simply the first file of the folder would fail here.
  WriteText("0-notes.txt", QString(300, 'n'));
  const QString picture = WriteImages("b-picture.ppm", 12, 12, {0xFF336699});
  WriteImages("c-later.ppm", 12, 12, {0xFF336699});
  ShowForm({Dir.path()});
  EXPECT_TRUE(QTest::qWaitFor([&] { return Form->LabActImage->text() == "1/1"; }, 3000));
  // Canonical paths, because the temporary folder may be reached through a symbolic link and the
  // two sides may spell it differently.
  EXPECT_EQ(QFileInfo(Form->LastFile()).canonicalFilePath(), QFileInfo(picture).canonicalFilePath());
  EXPECT_EQ(QFileInfo(Form->TreeSelectedPath()).canonicalFilePath(), QFileInfo(picture).canonicalFilePath());
}

TEST_F(Viewing, TextHelpers) {
  MakeForm();
  // Below 1024, negative numbers included, the plain count is shown. The unit is chosen before
  // rounding: 1048575 is still under one MB, and 1023.999 KB prints as 1024.00 KB.
  const std::pair<int64_t, const char*> sizes[] = {
      {-5, "-5 Byte"},          {1023, "1023 Byte"}, {1024, "1.00 KB"}, {1536, "1.50 KB"},
      {1048575, "1024.00 KB"}, {1048576, "1.00 MB"}, {int64_t(1) << 40, "1.00 TB"},
  };
  for (const auto& [n, text] : sizes) EXPECT_EQ(Form->FormatByteSize(n), text) << n;
  EXPECT_EQ(Form->ThousandsText(1234567), "1,234,567");
  EXPECT_EQ(Form->ThousandsText(-1234), "-1,234");
  EXPECT_EQ(Form->ThousandsText(999), "999");
  // Changed after the form was made: the helpers take the separators from the default locale at
  // the time of the call.
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  EXPECT_EQ(Form->FormatByteSize(1536), "1,50 KB");
  EXPECT_EQ(Form->ThousandsText(1234567), "1.234.567");

  // The value 40 has no name in the list and must still give a text.
  const std::pair<TPixelFormat, const char*> formats[] = {
      {pfDevice, "Device"}, {pf1bit, "1 Bit"},   {pf4bit, "4 Bit"},   {pf8bit, "8 Bit"},    {pf15bit, "15 Bit"},
      {pf16bit, "16 Bit"},  {pf24bit, "24 Bit"}, {pf32bit, "32 Bit"}, {pfCustom, "Custom"}, {TPixelFormat(40), "Unknown"},
  };
  for (const auto& [f, text] : formats) EXPECT_EQ(Form->PixelFormatText(f), text);
  // The extension is passed with its dot, and its case does not matter.
  EXPECT_EQ(Form->FormatDescription(".APNG"), "Animated Portable Network Graphics");
  EXPECT_EQ(Form->FormatDescription(".xyz"), "Unknown");
}

TEST_F(Viewing, FileNameLabelShortensInTheMiddle) {
  MakeForm();
  QLabel* label = Form->LabFileName;
  label->setFixedWidth(436);
  // Measures with the label's own font, as the widths compared below are only meaningful in that
  // font.
  const QFontMetrics metrics(label->font());
  Form->SetFileNameLabel("short.ppm   1.00 KB");
  EXPECT_EQ(label->text(), "short.ppm   1.00 KB");

  const QString longText = "BEGIN-" + QString(300, 'm') + "-END.ppm   12.00 MB";
  Form->SetFileNameLabel(longText);
  const QString shown = label->text();
  EXPECT_TRUE(shown.startsWith("BEGIN-")) << shown.toStdString();
  EXPECT_TRUE(shown.endsWith("-END.ppm   12.00 MB")) << shown.toStdString();
  EXPECT_TRUE(shown.contains("..."));
  EXPECT_LE(metrics.horizontalAdvance(shown), label->width());
  // Step k keeps L div 2 - 3k characters in front and the rest from
  // position L div 2 + 3k: 6k - 1 are gone, and step k - 1 did not fit.
  const int hidden = int(longText.size() - (shown.size() - 3));
  // The three dots are not part of the original, so they were left out of the count. Any whole
  // step hides 6k - 1 characters, which leaves 5 when divided by 6.
  EXPECT_EQ(hidden % 6, 5);
  // Turns the count back into the step: 11 hidden characters, for instance, give k = 2. The text
  // has 325 characters, so half is 162.
  const qsizetype k = (hidden + 1) / 6, half = longText.size() / 2;
  // Step k - 1 is rebuilt next, and for k = 1 there would be no earlier shortened text to measure.
  ASSERT_GT(k, 1);
  // Positions in the rule above count from 1 and mid() counts from 0, hence the extra - 1.
  const QString previous = longText.left(half - 3 * (k - 1)) + "..." + longText.mid(half + 3 * (k - 1) - 1);
  // The step before was still too wide, so no more was cut than needed.
  EXPECT_GT(metrics.horizontalAdvance(previous), label->width());

  // Too narrow for any of the name: just the dots are left.
  label->setFixedWidth(4);
  Form->SetFileNameLabel(longText);
  EXPECT_EQ(label->text(), "...");
}

}  // namespace
