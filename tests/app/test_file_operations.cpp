// Sorting a folder (the tree, the strip, the grid and the browsing keys in
// one order, kept across a restart) and the file operations with their undo.
#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QTimer>
#include <QDateTime>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QUrl>
#include <cstdlib>
#include <optional>

#include "app/folder_tree.h"
#include "app/language.h"
#include "app/properties_panel.h"
#include "app/thumbnail_strip.h"
#include "tests/app/window_fixture.h"

namespace {

class FileOperations : public WindowTest {
 protected:
  void Key(int K, Qt::KeyboardModifiers Mods = Qt::NoModifier) { QTest::keyClick(Form->Tree, Qt::Key(K), Mods); }
  QString Status() const { return Form->StatusBar->SimpleText(); }
  static QByteArray Bytes(const QString& File) {
    QFile f(File);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  static void SetModified(const QString& File, qint64 Seconds) {
    QFile f(File);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(QDateTime::fromSecsSinceEpoch(Seconds), QFileDevice::FileModificationTime));
  }
  static bool Exiftool(const QString& Arguments) {
    return std::system(("exiftool -q -overwrite_original " + Arguments).toLocal8Bit().constData()) == 0;
  }
  // The names of the tree's rows under Folder, once the model has read it.
  QStringList TreeRows(const QString& Folder, int Count) {
    QAbstractItemModel* model = Form->Tree->model();
    QModelIndex folder = Form->TreeIndex(Folder);
    for (QModelIndex i = folder; i.isValid(); i = i.parent()) Form->Tree->expand(i);
    if (model->canFetchMore(folder)) model->fetchMore(folder);
    for (int i = 0; i < 500 && model->rowCount(folder) < Count; ++i) {
      QTest::qWait(10);
      folder = Form->TreeIndex(Folder);
    }
    QStringList names;
    for (int r = 0; r < model->rowCount(folder); ++r) names << model->index(r, 0, folder).data().toString();
    return names;
  }
  QString Shown() {
    Form->WaitForLoads();
    return Form->LastFile();
  }
};

// Four pictures whose names, dates taken, modification times, sizes and
// types each give another order.
struct TSortFolder {
  QString A, B, Img2, Img10;
};

TEST_F(FileOperations, EveryOrderHoldsInTheTreeStripGridAndBrowsingAndSurvivesARestart) {
  if (std::system("exiftool -ver >/dev/null 2>&1") != 0) GTEST_SKIP() << "exiftool is not installed";
  QDir(Dir.path()).mkpath("pics");
  const QString folder = Path("pics");
  TSortFolder f;
  f.B = WriteImages("pics/b.png", 4, 4, {0xFF336699});
  f.A = WritePattern("pics/a.jpg", 8, 8, [](int32_t X, int32_t Y) { return 0xFF000000u | uint32_t(X * 30 + Y); });
  f.Img10 = WriteImages("pics/img10.bmp", 16, 16, {0xFF102030});
  f.Img2 = WritePattern("pics/img2.jpg", 128, 128, [](int32_t X, int32_t Y) {
    return 0xFF000000u | uint32_t((X * 7919 + Y * 104729) * 2654435761u >> 8);
  });
  ASSERT_TRUE(Exiftool("'-DateTimeOriginal=2024:01:03 10:00:00' '" + f.A + "'"));
  ASSERT_TRUE(Exiftool("'-DateTimeOriginal=2024:01:01 10:00:00' '" + f.Img2 + "'"));
  SetModified(f.A, 1000);
  SetModified(f.Img10, 2000);
  SetModified(f.Img2, 3000);
  SetModified(f.B, 4000);
  const qint64 sizes[] = {QFileInfo(f.B).size(), QFileInfo(f.A).size(), QFileInfo(f.Img10).size(),
                          QFileInfo(f.Img2).size()};
  ASSERT_LT(sizes[0], sizes[1]);
  ASSERT_LT(sizes[1], sizes[2]);
  ASSERT_LT(sizes[2], sizes[3]);

  struct TCase {
    const char* Action;
    QStringList Ascending;
  } cases[] = {
      {"ActSortByName", {f.A, f.B, f.Img2, f.Img10}},
      {"ActSortByDateTaken", {f.Img10, f.B, f.Img2, f.A}},  // without a date by the file's time
      {"ActSortByModified", {f.A, f.Img10, f.Img2, f.B}},
      {"ActSortBySize", {f.B, f.A, f.Img10, f.Img2}},
      {"ActSortByType", {f.Img10, f.A, f.Img2, f.B}},
  };
  ShowForm();
  Form->Strip->SetShown(true);
  Load(f.B);
  // The tree's top entries (home, volumes, the root) keep their order whatever the files' order.
  auto tops = [&](QAbstractItemModel* Model) {
    QStringList names;
    for (int r = 0; r < Model->rowCount(); ++r) names << Model->index(r, 0).data().toString();
    return names;
  };
  const QStringList topsByName = tops(Form->FTreePane.Filter()->sourceModel());
  ASSERT_GE(topsByName.size(), 2);
  for (const TCase& c : cases) {
    for (const bool down : {false, true}) {
      SCOPED_TRACE(std::string(c.Action) + (down ? " descending" : ""));
      Form->FActions.Find(c.Action)->trigger();
      QAction* descending = Form->FActions.Find("ActSortDescending");
      if (descending->isChecked() != down) descending->trigger();
      EXPECT_TRUE(Form->FActions.Find(c.Action)->isChecked());
      QStringList expected = c.Ascending;
      if (down) std::reverse(expected.begin(), expected.end());
      EXPECT_EQ(Form->FolderPictures(folder), expected);
      EXPECT_EQ(Form->Strip->Model().Files(), expected);
      QStringList names;
      for (const QString& e : expected) names << QFileInfo(e).fileName();
      EXPECT_EQ(TreeRows(folder, 4), names);
      EXPECT_EQ(tops(Form->Tree->model()), topsByName);
      // The browsing keys walk the same order.
      Key(Qt::Key_Home);
      QStringList walked{Form->LastFile()};
      for (int i = 0; i < 3; ++i) {
        Key(Qt::Key_Right);
        walked << Form->LastFile();
      }
      EXPECT_EQ(walked, expected);
      Key(Qt::Key_End);
      EXPECT_EQ(Form->LastFile(), expected.last());
      EXPECT_EQ(Form->Strip->currentIndex().row(), 3);
      Form->WaitForLoads();
      Form->Grid->Enter();
      EXPECT_EQ(Form->Grid->Model().Files(), expected);
      Form->Grid->Leave();
    }
  }
  // The grid on view follows a change of order too, its mark kept.
  Form->Grid->Enter();
  Form->FActions.Find("ActSortByName")->trigger();
  EXPECT_EQ(Form->Grid->Model().Files(), (QStringList{f.Img10, f.Img2, f.B, f.A}));
  EXPECT_EQ(Form->Grid->currentIndex().data(Qt::UserRole).toString(), Form->LastFile());
  Form->Grid->Leave();

  // Kept across a restart.
  Form->FActions.Find("ActSortByDateTaken")->trigger();
  Form->FSettings.Write();
  ShowForm();
  EXPECT_EQ(Form->FSort.Order(), (TSortOrder{TSortKey::DateTaken, true}));
  EXPECT_TRUE(Form->FActions.Find("ActSortByDateTaken")->isChecked());
  EXPECT_TRUE(Form->FActions.Find("ActSortDescending")->isChecked());
  EXPECT_EQ(Form->FolderPictures(folder), (QStringList{f.A, f.Img2, f.B, f.Img10}));
  // A folder the tree reads afresh is sorted as it arrives.
  EXPECT_EQ(TreeRows(folder, 4), (QStringList{"a.jpg", "img2.jpg", "b.png", "img10.bmp"}));
  // The dates are read once per file, not again for each listing or sort.
  const size_t reads = Form->FSort.DateCache().Reads();
  Form->FolderPictures(folder);
  Form->FTreePane.Filter()->invalidate();
  EXPECT_EQ(TreeRows(folder, 4), (QStringList{"a.jpg", "img2.jpg", "b.png", "img10.bmp"}));
  EXPECT_EQ(Form->FSort.DateCache().Reads(), reads);
  // A word the program does not know leaves the natural order.
  QFile::remove(SettingsPath());
  {
    QFile s(SettingsPath());
    ASSERT_TRUE(s.open(QIODevice::WriteOnly));
    s.write("[Orvalis]\nSortBy=Colour\nSortDescending=maybe\n");
  }
  MakeForm();
  EXPECT_EQ(Form->FSort.Order(), TSortOrder{});
}

TEST_F(FileOperations, RenameFollowsTheFileRefusesTakenAndBadNamesAndIsUndone) {
  const QString a = WriteImages("a.png", 4, 4, {0xFF0000FF});
  const QString b = WriteImages("b.png", 4, 4, {0xFF00FF00});
  const QByteArray bytesA = Bytes(a), bytesB = Bytes(b);
  ShowForm();
  Form->Strip->SetShown(true);
  Form->Properties->SetShown(true);
  Load(a);
  EXPECT_EQ(Form->Properties->Value(ltPropFileName), "a.png");
  std::optional<QString> answer;
  QString offered;
  Form->FFileOps.AskName = [&](const QString& Name) {
    offered = Name;
    return answer;
  };
  Key(Qt::Key_F2);  // cancelled
  EXPECT_EQ(offered, "a.png");
  EXPECT_TRUE(QFile::exists(a));

  struct TRefused {
    QString Name;
    QString Message;
  } refused[] = {{"b.png", "b.png already exists; nothing was changed"},
                 {"sub/c.png", "\"sub/c.png\" is not a valid file name"},
                 {"..", "\"..\" is not a valid file name"},
                 {"  ", "\"  \" is not a valid file name"}};
  for (const TRefused& r : refused) {
    answer = r.Name;
    Key(Qt::Key_F2);
    EXPECT_EQ(Status(), r.Message);
    EXPECT_EQ(Bytes(a), bytesA);
    EXPECT_EQ(Bytes(b), bytesB);
    EXPECT_EQ(Form->LastFile(), a);
  }

  answer = "c d.png";
  Key(Qt::Key_F2);
  const QString c = Path("c d.png");
  EXPECT_FALSE(QFile::exists(a));
  EXPECT_EQ(Bytes(c), bytesA);
  EXPECT_EQ(Status(), "Renamed to c d.png");
  EXPECT_EQ(Form->LastFile(), c);
  EXPECT_TRUE(Form->FInfoShown);  // the picture stays, nothing decoded again
  EXPECT_EQ(Form->Strip->Model().Files(), (QStringList{b, c}));
  EXPECT_EQ(Form->TreeSelectedPath(), c);
  EXPECT_EQ(Form->Properties->Value(ltPropFileName), "c d.png");
  // Browsing goes on from the new name.
  Key(Qt::Key_Left);
  EXPECT_EQ(Shown(), b);
  Key(Qt::Key_Right);
  EXPECT_EQ(Shown(), c);

  Key(Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(Bytes(a), bytesA);
  EXPECT_FALSE(QFile::exists(c));
  EXPECT_EQ(Form->LastFile(), a);
  EXPECT_EQ(Status(), "Renamed back to a.png");
  // The window's own question, in place over the tree's row and, without
  // the tree, in a dialog: the name offered with the part before the
  // extension selected, so typing keeps the extension.
  Form->FFileOps.AskName = nullptr;
  for (const bool inPlace : {true, false}) {
    SCOPED_TRACE(inPlace ? "in place" : "dialog");
    Form->LeftPanel->setVisible(inPlace);
    QString selected;
    QTimer::singleShot(0, [&] {
      QWidget* owner = inPlace ? Form->Tree->viewport() : QApplication::activeModalWidget();
      auto* edit = owner ? owner->findChild<QLineEdit*>("RenameEdit") : nullptr;
      ASSERT_NE(edit, nullptr);
      EXPECT_TRUE(edit->isVisible());
      selected = edit->selectedText();
      QTest::keyClicks(edit, "typed");  // the letters are the editor's, not the window's keys
      QTest::keyClick(edit, Qt::Key_Return);
    });
    Key(Qt::Key_F2);
    EXPECT_EQ(selected, "a");
    EXPECT_EQ(Bytes(Path("typed.png")), bytesA);
    EXPECT_EQ(Form->LastFile(), Path("typed.png"));
    EXPECT_FALSE(Form->isFullScreen());
    Key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(Bytes(a), bytesA);
  }
  // Esc leaves the name as it was.
  Form->LeftPanel->show();
  QTimer::singleShot(0, [&] {
    auto* edit = Form->Tree->viewport()->findChild<QLineEdit*>("RenameEdit");
    ASSERT_NE(edit, nullptr);
    QTest::keyClicks(edit, "other");
    QTest::keyClick(edit, Qt::Key_Escape);
  });
  Key(Qt::Key_F2);
  EXPECT_EQ(Bytes(a), bytesA);
  EXPECT_EQ(Form->LastFile(), a);
  Form->FFileOps.AskName = [&](const QString&) { return answer; };

  // Undoing does not take a name that has been taken since.
  answer = "e.png";
  Key(Qt::Key_F2);
  WriteImages("a.png", 2, 2, {0xFFFFFFFF});
  const QByteArray newA = Bytes(a);
  Key(Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(Status(), "Not undone: a.png is taken by another file");
  EXPECT_EQ(Bytes(a), newA);
  EXPECT_EQ(Bytes(Path("e.png")), bytesA);
}

TEST_F(FileOperations, CopyAndMoveToAFolderAskOnACollisionAndAreUndone) {
  QDir(Dir.path()).mkpath("pics");
  QDir(Dir.path()).mkpath("target");
  QDir(Dir.path()).mkpath("other");
  const QString a = WriteImages("pics/a.png", 4, 4, {0xFF0000FF});
  const QString b = WriteImages("pics/b.png", 4, 4, {0xFF00FF00});
  const QString target = Path("target"), other = Path("other");
  const QByteArray bytesA = Bytes(a);
  ShowForm();
  Load(a);
  QString chosen;
  QList<bool> asked;  // the command that asked: true for move
  Form->FFileOps.ChooseFolder = [&](bool Move) {
    asked << Move;
    return chosen;
  };
  int collisions = 0;
  bool keepBoth = false;
  Form->FFileOps.AskKeepBoth = [&](const QString& Name, const QString& Folder) {
    ++collisions;
    EXPECT_EQ(Name, "a.png");
    EXPECT_EQ(Folder, target);
    return keepBoth;
  };

  Key(Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);  // cancelled
  chosen = target;
  Key(Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(asked, (QList<bool>{false, false}));
  EXPECT_EQ(Bytes(target + "/a.png"), bytesA);
  EXPECT_EQ(Bytes(a), bytesA);
  EXPECT_EQ(QFileInfo(target + "/a.png").lastModified(), QFileInfo(a).lastModified());
  EXPECT_EQ(Form->LastFile(), a);
  EXPECT_EQ(Status(), "Copied to " + target + "/a.png");

  // The same name again: refused, or both kept under a new name.
  WriteImages("target/a.png", 2, 2, {0xFFFFFFFF});
  const QByteArray theirs = Bytes(target + "/a.png");
  Key(Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(collisions, 1);
  EXPECT_EQ(Bytes(target + "/a.png"), theirs);
  EXPECT_EQ(Status(), "a.png already exists; nothing was changed");
  keepBoth = true;
  Key(Qt::Key_M, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(collisions, 2);
  EXPECT_EQ(Bytes(target + "/a.png"), theirs);
  EXPECT_EQ(Bytes(target + "/a (2).png"), bytesA);
  EXPECT_FALSE(QFile::exists(a));
  EXPECT_EQ(Shown(), b);  // the window moves on to the next picture
  // Moving into the folder the file is in does nothing.
  Form->FFileOps.TransferTo(Path("pics"), true);
  EXPECT_EQ(Status(), "b.png is already in that folder");
  EXPECT_TRUE(QFile::exists(b));

  Key(Qt::Key_Z, Qt::ControlModifier);  // the move comes back and is shown
  EXPECT_EQ(Bytes(a), bytesA);
  EXPECT_FALSE(QFile::exists(target + "/a (2).png"));
  EXPECT_EQ(Status(), "a.png moved back");
  EXPECT_EQ(Shown(), a);
  Key(Qt::Key_Z, Qt::ControlModifier);  // the refused copy left no step; the first copy is undone
  EXPECT_EQ(Status(), "Not undone: a.png has changed since");
  EXPECT_EQ(Bytes(target + "/a.png"), theirs);

  // Copy then undo: the copy goes to the trash, the original stays.
  chosen = other;
  Key(Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
  ASSERT_TRUE(QFile::exists(other + "/a.png"));
  Key(Qt::Key_Z, Qt::ControlModifier);
  EXPECT_FALSE(QFile::exists(other + "/a.png"));
  EXPECT_EQ(Bytes(a), bytesA);
  EXPECT_EQ(Status(), "The copy a.png moved to the trash");

  // The last folders are kept, the newest first, and the window's folder
  // dialog offers them.
  EXPECT_EQ(Form->FFileOps.RecentFolders, (QStringList{other, target}));
  Form->FFileOps.ChooseFolder = nullptr;
  QStringList history;
  QList<QUrl> places;
  QString start;
  QTimer::singleShot(0, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    history = dialog->history();
    places = dialog->sidebarUrls();
    start = dialog->directory().absolutePath();
    dialog->reject();
  });
  Key(Qt::Key_M, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(history, (QStringList{other, target}));
  EXPECT_TRUE(places.contains(QUrl::fromLocalFile(other)) && places.contains(QUrl::fromLocalFile(target)));
  EXPECT_EQ(start, other);
  EXPECT_TRUE(QFile::exists(a));  // cancelled: nothing moved
  Form->FSettings.Write();
  MakeForm();
  EXPECT_EQ(Form->FFileOps.RecentFolders, (QStringList{other, target}));
}

TEST_F(FileOperations, OneUndoHistoryForTrashRenameAndTurns) {
  const QString a = WriteImages("a.png", 6, 4, {0xFF0000FF});
  const QString b = WriteImages("b.png", 4, 4, {0xFF00FF00});
  const QByteArray bytesA = Bytes(a), bytesB = Bytes(b);
  ShowForm();
  Form->ConfirmDelete = [](const QString&) { return true; };
  Load(a);
  Form->FFileOps.AskName = [](const QString&) { return std::optional<QString>("c.png"); };
  Key(Qt::Key_F2);                // a.png -> c.png
  Key(Qt::Key_R);                 // turned in the view
  EXPECT_EQ(Form->FImages.Width(), 4);
  const QString c = Path("c.png");
  Key(Qt::Key_Delete);            // c.png to the trash, b.png shown
  EXPECT_FALSE(QFile::exists(c));
  EXPECT_EQ(Shown(), b);
  const QString trashed = QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME")) + "/Trash";
  EXPECT_TRUE(QFile::exists(trashed + "/files/c.png"));
  EXPECT_TRUE(QFile::exists(trashed + "/info/c.png.trashinfo"));
  // At a person's pace: the tree has seen the file go.
  for (int i = 0; i < 300 && Form->TreeIndex(c).isValid(); ++i) QTest::qWait(10);

  Key(Qt::Key_Z, Qt::ControlModifier);  // the trash gives it back
  EXPECT_EQ(Bytes(c), bytesA);
  EXPECT_FALSE(QFile::exists(trashed + "/files/c.png"));
  EXPECT_FALSE(QFile::exists(trashed + "/info/c.png.trashinfo"));
  EXPECT_EQ(Status(), "c.png restored from the trash");
  EXPECT_EQ(Shown(), c);
  // The turn was of a picture since read again: passed over.
  Key(Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(Bytes(a), bytesA);
  EXPECT_FALSE(QFile::exists(c));
  EXPECT_EQ(Form->LastFile(), a);
  Key(Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(Status(), "Nothing to undo");
  EXPECT_EQ(Bytes(b), bytesB);

  // Restoring never replaces a file that took the name meanwhile.
  Key(Qt::Key_Delete);
  EXPECT_FALSE(QFile::exists(a));
  WriteImages("a.png", 2, 2, {0xFFFFFFFF});
  const QByteArray newA = Bytes(a);
  Key(Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(Status(), "Not undone: a.png is taken by another file");
  EXPECT_EQ(Bytes(a), newA);
}

TEST_F(FileOperations, TurnsWrittenToAJpegAreUndoneOneByOne) {
  const QString file = WritePattern("photo.jpg", 32, 16, [](int32_t X, int32_t Y) { return 0xFF000000u | uint32_t(X * 8 + Y); });
  const QByteArray original = Bytes(file);
  ShowForm();
  Form->FRotation.WriteJpeg = true;
  Load(file);
  Key(Qt::Key_R);
  const QByteArray once = Bytes(file);
  Key(Qt::Key_H);
  ASSERT_NE(Bytes(file), once);
  ASSERT_NE(once, original);
  Key(Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(Bytes(file), once);
  Key(Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(Bytes(file), original);
  EXPECT_EQ(Form->FImages.Width(), 32);
  Key(Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(Status(), "Nothing to undo");
}

TEST_F(FileOperations, OpenWithStartsTheChosenApplicationWithoutAShellAndShowInFolderFallsBack) {
  // A data folder of our own with one application for PNG pictures.
  const QString data = Path("data");
  QDir().mkpath(data + "/applications");
  {
    QFile entry(data + "/applications/fake-viewer.desktop");
    ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
    entry.write("[Desktop Entry]\nType=Application\nName=Fake Viewer\nExec=fake-viewer --new %f\n"
                "MimeType=image/png;\n");
  }
  {
    QFile list(data + "/applications/mimeapps.list");
    ASSERT_TRUE(list.open(QIODevice::WriteOnly));
    list.write("[Default Applications]\nimage/png=fake-viewer.desktop\n");
  }
  const QByteArray oldDirs = qgetenv("XDG_DATA_DIRS"), oldConfig = qgetenv("XDG_CONFIG_HOME"),
                   oldConfigDirs = qgetenv("XDG_CONFIG_DIRS");
  // Ours first; the system's folders stay, for the MIME database.
  qputenv("XDG_DATA_DIRS", data.toLocal8Bit() + ":" + (oldDirs.isEmpty() ? QByteArray("/usr/local/share:/usr/share") : oldDirs));
  qputenv("XDG_CONFIG_HOME", Path("no-config").toLocal8Bit());  // no user's or system's list in the way
  qputenv("XDG_CONFIG_DIRS", Path("no-config").toLocal8Bit());
  const QString file = WriteImages("odd name; $(touch x) 'q'.png", 4, 4, {0xFF0000FF});
  ShowForm();
  Load(file);
  QStringList choices;
  int pick = -2;  // the fake viewer, wherever the system's applications put it
  Form->FFileOps.ChooseApplication = [&](const QStringList& Choices) {
    choices = Choices;
    return pick == -2 ? int(Choices.indexOf("Fake Viewer")) : pick;
  };
  QString program;
  QStringList arguments;
  Form->FFileOps.Launch = [&](const QString& Program, const QStringList& Arguments) {
    program = Program;
    arguments = Arguments;
    return true;
  };
  QList<QUrl> opened;
  Form->FFileOps.OpenUrl = [&](const QUrl& Url) {
    opened << Url;
    return true;
  };
  Form->FActions.Find("ActOpenWith")->trigger();
  EXPECT_EQ(choices.value(0), "Default application (Fake Viewer)");
  EXPECT_EQ(choices.count("Fake Viewer"), 1);
  EXPECT_EQ(program, "fake-viewer");
  EXPECT_EQ(arguments, (QStringList{"--new", file}));
  pick = 0;
  Form->FActions.Find("ActOpenWith")->trigger();
  EXPECT_EQ(opened, (QList<QUrl>{QUrl::fromLocalFile(file)}));
  pick = -1;
  program.clear();
  Form->FActions.Find("ActOpenWith")->trigger();
  EXPECT_TRUE(program.isEmpty());
  Form->FFileOps.Launch = [](const QString&, const QStringList&) { return false; };
  pick = -2;
  Form->FActions.Find("ActOpenWith")->trigger();
  EXPECT_EQ(Status(), "Fake Viewer could not be started");
  qputenv("XDG_DATA_DIRS", oldDirs);
  qputenv("XDG_CONFIG_HOME", oldConfig);
  qputenv("XDG_CONFIG_DIRS", oldConfigDirs);

  // The file manager shows the file; without one the folder opens.
  opened.clear();
  QStringList shown;
  bool answers = true;
  Form->FFileOps.ShowItem = [&](const QString& File, std::function<void(bool)> Done) {
    shown << File;
    Done(answers);
  };
  Form->FActions.Find("ActShowInFolder")->trigger();
  EXPECT_EQ(shown, QStringList{file});
  EXPECT_TRUE(opened.isEmpty());
  answers = false;
  Form->FActions.Find("ActShowInFolder")->trigger();
  EXPECT_EQ(opened, (QList<QUrl>{QUrl::fromLocalFile(Dir.path())}));
}

}  // namespace
