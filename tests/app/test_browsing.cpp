// The folder tree, dropped files, the dialog filter and the open button.
#include <QDropEvent>
#include <QCompleter>
#include <QFileDialog>
#include <QLineEdit>
#include <QTimer>
#include <QMimeData>
#include <QUrl>

#include "app/dialog_filter.h"
#include "app/folder_tree.h"
#include "tests/app/window_fixture.h"

namespace {

// A file that cannot be opened gives an empty list, so a check for a line in it simply fails.
QStringList ReadLines(const QString& FileName) {
  QFile f(FileName);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
}

class Browsing : public WindowTest {
 protected:
  // Goes through the tree's current index, as a user's selection does, and waits for loading to
  // end so that the caller can check the window at once. A failed ASSERT here leaves only this
  // helper, not the test.
  void Select(const QString& Path) {
    const QModelIndex index = Form->TreeIndex(Path);
    ASSERT_TRUE(index.isValid()) << Path.toStdString();
    Form->Tree->setCurrentIndex(index);
    Form->WaitForLoads();
  }

  // Sends the events straight to the window. sendEvent returns only after the event is handled, so
  // the mime data on the stack lives long enough.
  void Drop(const QStringList& Files) {
    QMimeData mime;
    QList<QUrl> urls;
    for (const QString& f : Files) urls << QUrl::fromLocalFile(f);
    mime.setUrls(urls);
    // As a drag does it: the window accepts the entering drag, then the drop.
    QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(Form.get(), &enter);
    // The entering drag has to be accepted for every list the tests drop, even one whose file is
    // then turned down.
    ASSERT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(Form.get(), &drop);
  }

  // Both halves are needed: LastFile also takes the path of a folder or of a file that could not
  // be shown, so the path alone does not prove that a picture is up.
  bool Loaded(const QString& File) const { return Form->FInfoShown && Form->LastFile() == File; }
};

TEST_F(Browsing, SelectingNodesLoadsImagesAndResetsOnAnythingElse) {
  const QString photo = WriteImages("photo.JPG", 16, 12, {0xFF8040C0});
  const QString text = Path("notes.txt");
  WriteText("notes.txt", QString(300, 'x'));
  QDir(Dir.path()).mkdir("sub");
  ShowForm();

  Select(photo);  // the extension test is done in lower case
  EXPECT_TRUE(Loaded(photo));
  EXPECT_EQ(Form->LabDim->text(), "16x12 Pixels");
  EXPECT_EQ(Form->LabFileName->text(), QString("photo.JPG   %1 Byte").arg(QFileInfo(photo).size()));

  // A folder is shown as a folder, not as a picture that failed.
  Select(Path("sub"));
  EXPECT_FALSE(Form->FInfoShown);
  EXPECT_EQ(Form->LabFileName->text(), "sub");
  EXPECT_NE(Form->LabDim->text(), Form->UnsupportedText);
  EXPECT_EQ(Form->StatusBar->SimpleText(), "0 pictures in this folder");
  // Fails if either button is enabled: with a folder selected there is no picture to save or copy.
  EXPECT_FALSE(Form->BtnSave->isEnabled() || Form->BtnCopy->isEnabled());
  // The folder's path still becomes the last file, although no picture is shown.
  EXPECT_EQ(Form->LastFile(), Path("sub"));
  // Shows the picture again first, so that selecting the text file has something to reset.
  Select(photo);
  ASSERT_TRUE(Form->FInfoShown);
  Select(text);
  EXPECT_TRUE(IsResetState());

  // A right click selects the node under the mouse, like a left one.
  const QModelIndex node = Form->TreeIndex(photo);
  // A row outside the visible part has no usable rectangle, and the click below needs its centre.
  Form->Tree->scrollTo(node);
  // The tree lays out the rows it just opened.
  ASSERT_TRUE(QTest::qWaitFor([&] { return Form->Tree->visualRect(node).height() > 0; }, 2000));
  // The click goes to the viewport, because visualRect is given in the viewport's coordinates. The
  // text file is selected until then, so only this click can bring the photo back.
  QTest::mouseClick(Form->Tree->viewport(), Qt::RightButton, {}, Form->Tree->visualRect(node).center());
  Form->WaitForLoads();
  EXPECT_TRUE(Loaded(photo));
}

TEST_F(Browsing, EngineNameTestCountsInTheTreeButNotForDroppedFiles) {
  // The engine claims "texture.*" by name; ".042" is no extension the window knows.
  const QString claimed = Path("texture.042");
  // A real PPM picture under a name whose extension says nothing, so only the name test can let it
  // in.
  ASSERT_TRUE(QFile::rename(WriteImages("green.ppm", 20, 10, {0xFF00FF00}), claimed));
  const QString plain = WriteImages("plain.ppm", 20, 10, {0xFF0000FF});
  ShowForm();
  Select(claimed);
  EXPECT_TRUE(Loaded(claimed));

  // Clears the window with a missing file, so that the picture from the tree cannot be mistaken
  // for a successful drop.
  Load(Path("nothing-here.ppm"));
  ASSERT_TRUE(IsResetState());
  // The same file that loaded from the tree is refused as a drop, and the window stays reset.
  Drop({claimed});
  EXPECT_TRUE(IsResetState());
  // With two files dropped, the first one is shown and the second is ignored.
  Drop({plain, claimed});
  EXPECT_TRUE(Loaded(plain));
  // Only the first name counts, even when it is unusable.
  Drop({Path("missing.ppm"), claimed});
  EXPECT_TRUE(Loaded(plain));
}

TEST_F(Browsing, SpaceInTheTreeStepsSubimagesAndStopsAtTheLast) {
  const QString four = WriteImages("four.gif", 8, 8, {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF});
  ShowForm();
  Form->Animate->setChecked(false);  // Space pauses a playing animation instead
  Select(four);
  ASSERT_EQ(Form->LabActImage->text(), "1/4");
  // Four presses for three steps: the last one has to stay at 4/4 and not wrap round to 1/4.
  for (const char* expected : {"2/4", "3/4", "4/4", "4/4"}) {
    QTest::keyClick(Form->Tree, Qt::Key_Space);
    EXPECT_EQ(Form->LabActImage->text(), expected);
  }
}

TEST_F(Browsing, NodePictures) {
  const QString image = WriteImages("pic.ppm", 4, 4, {0xFF000000});
  WriteText("readme.txt", "hello");
  // Makes both levels, so "full" holds nothing but a subfolder, which is enough to count as not
  // empty.
  QDir(Dir.path()).mkpath("full/inner");
  QDir(Dir.path()).mkdir("empty");
  ShowForm();
  // Asks for the picture number by name: 0 for an image file, 1 for a folder with something in it,
  // -1 for no picture.
  auto picture = [&](const QString& Name) { return Form->TreeGetImageIndex(Form->TreeModel()->index(Path(Name))); };
  EXPECT_EQ(picture("full"), 1);
  EXPECT_EQ(picture("pic.ppm"), 0);
  EXPECT_EQ(picture("readme.txt"), -1);
  EXPECT_EQ(picture("empty"), -1);
  // The model hands out the window's picture for the node.
  const QModelIndex node = Form->TreeModel()->index(image);
  // Copies of an icon share its cache key, so equal keys show that it is the same icon and not
  // just one that looks alike.
  EXPECT_EQ(Form->TreeModel()->data(node, Qt::DecorationRole).value<QIcon>().cacheKey(),
            Form->TreeModel()->ImageList[0].cacheKey());
}

TEST_F(Browsing, TreeFolderAndLastFileComeBackAfterARestart) {
  QDir(Dir.path()).mkpath("pictures/holiday");
  const QString file = WriteImages("pictures/holiday/beach.ppm", 10, 10, {0xFF102030});
  ShowForm();
  Select(file);
  ASSERT_TRUE(Loaded(file));
  Form->close();
  // Read only after the window is closed, when the settings are expected to be in the file.
  const QStringList lines = ReadLines(SettingsPath());
  // For a selected file, ExDir holds the folder around it, while LastFile holds the full path.
  EXPECT_TRUE(lines.contains("ExDir=" + Path("pictures/holiday"))) << lines.join(',').toStdString();
  EXPECT_TRUE(lines.contains("LastFile=" + file));

  // The same folder every time, and the picture the user left is shown.
  for (int restart = 0; restart < 2; ++restart) {
    // The second round starts from what the first one wrote, so it would show a folder that
    // drifts, say to its parent, with each restart.
    ShowForm();
    EXPECT_EQ(Form->TreeSelectedPath(), file);
    // The tree selection is expected at once, but the picture may arrive later, hence the wait of
    // up to 3 seconds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return Loaded(file); }, 3000));
    Form->close();
    EXPECT_TRUE(ReadLines(SettingsPath()).contains("ExDir=" + Path("pictures/holiday")));
  }
  // A selected folder is stored as itself.
  ShowForm();
  // Had the folder been treated like a file, ExDir would now hold its parent.
  Select(Path("pictures"));
  Form->close();
  EXPECT_TRUE(ReadLines(SettingsPath()).contains("ExDir=" + Path("pictures")));
}

TEST(DialogFilter, InsertionsFollowTheirAnchors) {
  // The list is made of pairs, a description and its masks, separated by bars. It holds two
  // anchors: "*.png" and "*.pfm".
  const std::string engine = "Portable Network Graphics (*.png)|*.png|Portable Float Map (*.pfm)|*.pfm";
  // Camera RAW is read only: not among the engine's saving formats.
  const std::string raw =
      "*.dng;*.cr2;*.cr3;*.crw;*.nef;*.nrw;*.arw;*.srf;*.sr2;*.orf;*.rw2;*.raf;*.pef;*.srw;*.x3f;*.3fr;*.iiq;*.mrw;"
      "*.erf;*.kdc;*.dcr";
  // These entries follow in every result below, whatever the engine offers. Their masks also go
  // into the combined entry, except for "*.*", which would make that entry match everything.
  const std::string tail =
      "AV1 Image File Format (*.avif)|*.avif|Scalable Vector Graphics (*.svg)|*.svg|Google WebP (*.webp)|*.webp|"
      "Apple High Efficiency Image Container (*.heic)|*.heic|PiCture eXchange (*.pcx)|*.pcx|LazPaint (*.lzp)|*.lzp|"
      "Cursor (*.cur)|*.cur|Windows Icon (*.ico)|*.ico|JPEG XL (*.jxl)|*.jxl|"
      "High Efficiency Image File Format (*.heif;*.hif)|*.heif;*.hif|AV1 Image Sequence (*.avifs)|*.avifs|"
      "Camera RAW (*.dng, *.cr2, *.nef, ...)|" + raw + "|All Files (*.*)|*.*|";
  // "*.png" brings in "*.apng" behind it. "*.pfm" brings in "*.pnm", which in turn brings in
  // "*.pdn". The combined entry in front lists the masks in the same order as the entries.
  EXPECT_EQ(BuildDialogFilter(engine, "All supported Formats"),
            "All supported Formats|*.png;*.apng;*.pfm;*.pnm;*.pdn;"
            "*.avif;*.svg;*.webp;*.heic;*.pcx;*.lzp;*.cur;*.ico;*.jxl;*.heif;*.hif;*.avifs;" + raw + "|"
            "Portable Network Graphics (*.png)|*.png|"
            "Animated Portable Network Graphics (*.apng)|*.apng|"
            "Portable Float Map (*.pfm)|*.pfm|"
            "Portable Network BitMap (*.pnm)|*.pnm|"
            "PaintDotNet (*.pdn)|*.pdn|" +
                tail);
  // No anchors, nothing inserted; an engine list ending in a separator too.
  EXPECT_EQ(BuildDialogFilter("Truevision Targa Image (*.tga)|*.tga|", "Alle"),
            "Alle|*.tga;*.avif;*.svg;*.webp;*.heic;*.pcx;*.lzp;*.cur;*.ico;*.jxl;*.heif;*.hif;*.avifs;" + raw +
                "|Truevision Targa Image (*.tga)|*.tga|" + tail);
  // Anchors compare without regard to case; a ".pnm" line of the engine anchors ".pdn".
  EXPECT_EQ(BuildDialogFilter("Any Map (*.PNM)|*.PNM", "All"),
            "All|*.PNM;*.pdn;*.avif;*.svg;*.webp;*.heic;*.pcx;*.lzp;*.cur;*.ico;*.jxl;*.heif;*.hif;*.avifs;" + raw +
                "|Any Map (*.PNM)|*.PNM|"
                "PaintDotNet (*.pdn)|*.pdn|" +
                tail);
}

TEST(DialogFilter, QtNameFilters) {
  // Masks move into the parentheses with spaces between them, replacing a mask list already there
  // instead of repeating it. The bar at the end adds no empty entry.
  EXPECT_EQ(DialogNameFilters("All|*.a;*.b|Joint Photographic (*.jpg;*.jpeg)|*.jpg;*.jpeg|All Files (*.*)|*.*|"),
            QStringList({"All (*.a *.b)", "Joint Photographic (*.jpg *.jpeg)", "All Files (*.*)"}));
  // The way back: the masks are taken out of the parentheses of a finished Qt filter.
  EXPECT_EQ(NameFilterMasks("Joint Photographic (*.jpg *.jpeg)"), QStringList({"*.jpg", "*.jpeg"}));
}

TEST_F(Browsing, WindowFilterHasTheEngineFormatsAndTheTranslatedCombinedEntry) {
  ShowForm();
  const QStringList filters = Form->SaveDialog->nameFilters();
  ASSERT_FALSE(filters.isEmpty());
  EXPECT_TRUE(filters[0].startsWith("All supported Formats (")) << filters[0].toStdString();
  EXPECT_TRUE(filters[0].contains("*.apng") && filters[0].contains("*.ico"));
  const qsizetype png = filters.indexOf("Portable Network Graphics (*.png)");
  // indexOf gives -1 for a missing entry, and 0 is the combined one, so a real entry lies above 0.
  // It is an ASSERT because the next line indexes from it.
  ASSERT_GT(png, 0);
  EXPECT_EQ(filters[png + 1], "Animated Portable Network Graphics (*.apng)");
  const qsizetype pfm = filters.indexOf("Portable Float Map (*.pfm)");
  ASSERT_GT(pfm, 0);
  EXPECT_EQ(filters[pfm + 1], "Portable Network BitMap (*.pnm)");
  EXPECT_EQ(filters[pfm + 2], "PaintDotNet (*.pdn)");
  EXPECT_EQ(filters.last(), "All Files (*.*)");
  // Formats the engine only reads are left out.
  EXPECT_FALSE(Form->DialogFilter.contains("*.pbm"));
  // Opening and saving offer the same list, in the same order.
  EXPECT_EQ(Form->OpenDialog1->nameFilters(), filters);

  QStringList german;
  for (int i = 0; i < 22; ++i) german << QString("Text %1").arg(i);
  // The text at index 18 is the label of the combined entry; the others are fillers that would
  // show up if a wrong one were used.
  german[18] = "Alle unterstützten Formate";
  QDir(Dir.path()).mkdir("Lang");
  WriteText("Lang/1031.txt", german.join("\n"));
  // Has to come before ShowForm, so that the window starts up under the German locale and finds
  // the texts just written.
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  ShowForm();
  EXPECT_TRUE(Form->DialogFilter.startsWith("Alle unterstützten Formate|"));
  // Only the combined entry's label is translated here; the closing entry keeps its English text.
  EXPECT_TRUE(Form->DialogFilter.endsWith("All Files (*.*)|*.*|"));
}

TEST_F(Browsing, OpenButton) {
  const QString image = WriteImages("opened.ppm", 12, 6, {0xFF445566});
  WriteText("letter.txt", QString(400, 'a'));
  ShowForm();
  QString answer;
  int runs = 0;
  // Answers in place of the user: the returned path counts as the chosen file, and an empty one as
  // cancelling. The answer is captured by reference, so each click uses its value at that moment.
  Form->DialogHook = [&](QFileDialog* Dialog) {
    EXPECT_EQ(Dialog, Form->OpenDialog1);
    ++runs;
    return answer;
  };

  answer = image;
  QTest::mouseClick(Form->BtnOpen, Qt::LeftButton);
  EXPECT_TRUE(Loaded(image));
  EXPECT_EQ(Form->FOpenFileName, image);

  answer = Path("letter.txt");
  QTest::mouseClick(Form->BtnOpen, Qt::LeftButton);
  EXPECT_TRUE(IsResetState());
  // A chosen file that cannot be shown is still remembered as the last file.
  EXPECT_EQ(Form->LastFile(), answer);

  // Brings the picture back without the button, so FOpenFileName keeps the letter's path, which
  // the last check relies on.
  Load(image);
  answer.clear();  // cancelled: nothing changes
  QTest::mouseClick(Form->BtnOpen, Qt::LeftButton);
  EXPECT_TRUE(Loaded(image));
  // The hook ran for the cancelled click too, so that click did reach the dialog.
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(Form->FOpenFileName, Path("letter.txt"));
}

// The open dialog's completion list, open when the dialog is accepted, does
// not stay drawn over the view.
TEST_F(Browsing, OpenDialogLeavesNoCompletionListBehind) {
  // Two names with the same beginning, so that typing "pict" has something to complete.
  const QString first = WriteImages("picture1.ppm", 4, 4, {0xFF445566});
  WriteImages("picture2.ppm", 4, 4, {0xFF445566});
  ShowForm();
  Form->FOpenDialogInitialDir = Dir.path();
  QCompleter* completer = nullptr;
  bool popupShown = false;
  // No DialogHook is set, so the click below blocks while the real dialog runs. The steps are
  // queued beforehand and run inside the dialog's own event loop.
  QTimer::singleShot(0, Form.get(), [&] {
    auto* edit = Form->OpenDialog1->findChild<QLineEdit*>("fileNameEdit");
    // Without the name field or its completer the dialog is closed at once; otherwise the click
    // would never return. The ASSERT on the completer then reports it.
    if (!edit || !(completer = edit->completer())) return Form->OpenDialog1->reject();
    // The dialog's folder model reads the folder first.
    popupShown = QTest::qWaitFor([&] {
      // Each try types the text anew, since a try made before the folder was read finds nothing to
      // list.
      edit->clear();
      QTest::keyClicks(edit, "pict");
      QTest::qWait(50);
      return completer->popup()->isVisible();
    }, 5000);
    edit->setText("picture1.ppm");
    // accept is protected in QFileDialog but public in QDialog. The cast makes the call possible,
    // and being virtual it still runs the file dialog's own version.
    static_cast<QDialog*>(Form->OpenDialog1)->accept();  // as the Open button does
  });
  QTest::mouseClick(Form->BtnOpen, Qt::LeftButton);
  ASSERT_TRUE(completer);
  // If the list had never been open, finding it hidden afterwards would prove nothing.
  ASSERT_TRUE(popupShown);
  EXPECT_FALSE(completer->popup()->isVisible());
  EXPECT_TRUE(Loaded(first));
}

}  // namespace
