// "Save Image Copy as": the suggested name, the dialog, the dispatch, the
// closing step and the SVG export from the window.
#include <QFileDialog>
#include <QProgressBar>

#include "engine/containers.h"
#include "tests/app/window_fixture.h"

namespace {

// Drives the window's save command with the file dialog replaced by a hook, then checks the files
// written, the status bar and the controls. A test writes a small picture into the scratch folder,
// shows the window, loads the picture and sets the dialog's answer; that answer has to be in place
// before the click, because the hook runs during it. What the dialog proposed is kept in two
// fields, to be read after the click.
class Saving : public WindowTest {
 protected:
  // Answers the save dialog with Target (a name in the scratch folder) and
  // remembers what the dialog proposed.
  void AnswerSaveDialog(const QString& Target) {
    // Target is captured by value: the hook runs after this method has returned, when a reference
    // to the parameter would dangle. An empty Target is passed on as an empty name, which lets a
    // test look at the proposal without naming a file.
    Form->DialogHook = [this, Target](QFileDialog* Dialog) {
      EXPECT_EQ(Dialog, Form->SaveDialog);
      Proposed = Dialog->selectedFiles().value(0);
      ProposedFilter = Dialog->selectedNameFilter();
      return Target.isEmpty() ? QString() : Path(Target);
    };
  }
  // The window refuses files under 200 bytes; the pictures here are smaller.
  void LoadSmall(const QString& File) {
    Form->FDocument.MinimumFileSize = 0;
    Load(File);
    // A fatal assertion leaves only this helper. The calling test runs on, so one failed load
    // shows up as several failures.
    ASSERT_TRUE(Form->FInfoShown) << File.toStdString();
  }
  void ClickSave() { QTest::mouseClick(Form->BtnSave, Qt::LeftButton); }

  static int32_t ImagesIn(const QString& File) {
    TMultiImage images;
    images.LoadAllFromFile(File.toStdString());
    return images.ImageCount();
  }

  QString Proposed, ProposedFilter;
};

TEST_F(Saving, SuggestedNameAndPreselectedEntry) {
  const QString tif = WriteImages("photo.tif", 4, 4, {0xFF000000});
  ShowForm();
  LoadSmall(tif);
  EXPECT_EQ(Form->SuggestedSaveName(), "photo copy");
  AnswerSaveDialog("");
  ClickSave();
  EXPECT_EQ(QFileInfo(Proposed).fileName(), "photo copy");
  // The entry follows the format of the loaded .tif, while the proposed name carries no extension.
  EXPECT_EQ(ProposedFilter, "Tagged Image File Format (*.tif *.tiff)");

  Form->SetLastFile("");  // a picture that came from the clipboard
  EXPECT_EQ(Form->SuggestedSaveName(), "Image from Clipboard  copy");
}

TEST_F(Saving, ActiveImageDecidesBetweenOneSubimageAndAll) {
  const QString gif = WriteImages("five.gif", 6, 6, {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFF00, 0xFF00FFFF});
  ShowForm();
  Load(gif);
  ASSERT_EQ(Form->LabActImage->text(), "1/5");
  Form->CheckActive->setChecked(false);
  AnswerSaveDialog("all.gif");
  ClickSave();
  EXPECT_EQ(ImagesIn(Path("all.gif")), 5);
  // A format of single pictures: a file per subimage, and the status bar says so.
  AnswerSaveDialog("all.bmp");
  ClickSave();
  // Numbering starts at 000, so the fifth of five pictures is all004.
  EXPECT_TRUE(QFileInfo::exists(Path("all004.bmp")));
  EXPECT_TRUE(Form->StatusBar->SimpleText().startsWith("5 pictures written one per file, all000.bmp to all004.bmp"))
      << Form->StatusBar->SimpleText().toStdString();

  // One step on from 1/5 shows the second, green picture. Its colour tells it apart from the
  // first, which a save ignoring the view would write.
  QTest::mouseClick(Form->BtnNext, Qt::LeftButton);
  Form->CheckActive->setChecked(true);
  AnswerSaveDialog("one.gif");
  ClickSave();
  TMultiImage one;
  one.LoadAllFromFile(Path("one.gif").toStdString());
  ASSERT_EQ(one.ImageCount(), 1);
  EXPECT_EQ(GetImagePixel32(*one.CurrentData(), 0, 0).Color, 0xFF00FF00u);  // the subimage on view

  EXPECT_EQ(Form->FSaveFileName, Path("one.gif"));
  // The closing step: everything usable again, the view unchanged.
  EXPECT_TRUE(Form->Tree->isEnabled() && Form->BtnOpen->isEnabled() && Form->BtnSave->isEnabled());
  EXPECT_TRUE(Form->BtnPrev->isEnabled() && Form->BtnNext->isEnabled() && Form->CheckActive->isEnabled());
  EXPECT_EQ(Form->LabActImage->text(), "2/5");
}

TEST_F(Saving, NameWithoutExtensionTakesTheChosenEntrys) {
  const QString ppm = WriteImages("source.ppm", 5, 5, {0xFF808080});
  ShowForm();
  LoadSmall(ppm);
  // This test needs its own hook, because AnswerSaveDialog leaves the chosen filter as it was.
  Form->DialogHook = [this](QFileDialog* Dialog) {
    Dialog->selectNameFilter("Truevision Targa Image (*.tga)");
    return Path("typed");
  };
  ClickSave();
  EXPECT_TRUE(QFileInfo::exists(Path("typed.tga")));
  // The remembered index counts from 1 and indexOf from 0, hence the added one.
  EXPECT_EQ(Form->FSaveFilterIndex, int(Form->SaveDialog->nameFilters().indexOf("Truevision Targa Image (*.tga)")) + 1);
}

TEST_F(Saving, MetadataLeftOutIsSaidInTheStatusBar) {
  const QString jpg = WriteImages("broken.jpg", 8, 8, {0xFF336699});
  QFile file(jpg);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // The segment goes in at offset 2, right after the two-byte start marker of a JPEG. Its length
  // 0x12 is 18: 2 for the length itself, 6 for "Exif" with two zeros, 10 for the rest. The
  // directory offset reads 0x7FFFFFF0 in little-endian order. The literal is split before "Exif"
  // because the E would otherwise be read as a further hex digit of \x12.
  QByteArray bytes = file.readAll();
  file.close();
  // An APP1 "Exif" segment whose directory lies outside it.
  bytes.insert(2, QByteArray("\xFF\xE1\0\x12" "Exif\0\0II*\0\xF0\xFF\xFF\x7F\0\0\0\0", 20));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(bytes);
  file.close();
  ShowForm();
  Load(jpg);
  AnswerSaveDialog("copy.png");
  ClickSave();
  EXPECT_TRUE(QFileInfo::exists(Path("copy.png")));
  EXPECT_TRUE(Form->StatusBar->SimpleText().startsWith("Saved to "));
  EXPECT_TRUE(Form->StatusBar->SimpleText().contains("; the EXIF block is malformed and was left out"));
}

TEST_F(Saving, FailureReachesTheStatusBarAndLeavesTheTargetAlone) {
  const QString ppm = WriteImages("source.ppm", 5, 5, {0xFF808080});
  WriteText("kept.xyz", "old contents");
  ShowForm();
  LoadSmall(ppm);
  AnswerSaveDialog("kept.xyz");  // no format writes ".xyz"
  ClickSave();
  EXPECT_FALSE(Form->StatusBar->SimpleText().startsWith("Last image loaded in"));
  EXPECT_FALSE(Form->StatusBar->SimpleText().isEmpty());
  QFile kept(Path("kept.xyz"));
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), "old contents");
  EXPECT_TRUE(Form->BtnSave->isEnabled() && Form->Tree->isEnabled());
  // The two files are source.ppm and kept.xyz; a third would be a leftover of the failed save.
  EXPECT_EQ(QDir(Dir.path()).entryList(QDir::Files).size(), 2) << QDir(Dir.path()).entryList().join(',').toStdString();
}

TEST_F(Saving, SvgFromTheWindow) {
  const QString ppm = WritePattern("pair.ppm", 2, 1, [](int32_t X, int32_t) { return X == 0 ? 0xFFFF0000u : 0xFF0000FFu; });
  ShowForm();
  LoadSmall(ppm);
  AnswerSaveDialog("pair.svg");
  ClickSave();
  QFile svg(Path("pair.svg"));
  ASSERT_TRUE(svg.open(QIODevice::ReadOnly)) << Form->StatusBar->SimpleText().toStdString();
  // The whole file is compared, CRLF line ends included: one rectangle for each of the two pixels,
  // red at x 0 and blue at x 1.
  EXPECT_EQ(svg.readAll(),
            "<svg width=\"2\" height=\"1\" xmlns=\"http://www.w3.org/2000/svg\">\r\n"
            "<rect x=\"0\" y=\"0\" width=\"1\" height=\"1\" fill=\"#FF0000\" />\r\n"
            "<rect x=\"1\" y=\"0\" width=\"1\" height=\"1\" fill=\"#0000FF\" />\r\n"
            "</svg>\r\n");
  EXPECT_FALSE(Form->ProgressBar->isVisible());
  EXPECT_TRUE(Form->BtnSave->isEnabled());
}

}  // namespace
