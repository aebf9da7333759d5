// The folder tree starts at the home folder, then the mounted volumes, then
// the whole file system; a picture opened anywhere shows in it.
#include <QTreeView>

#include "app/folder_tree.h"
#include "app/language.h"
#include "tests/app/window_fixture.h"

namespace {

class FolderTree : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    FHome = qgetenv("HOME");
    ASSERT_TRUE(QDir(Dir.path()).mkpath("home/Pictures"));
    ASSERT_TRUE(QDir(Dir.path()).mkpath("home/.config"));
    ASSERT_TRUE(QDir(Dir.path()).mkpath("elsewhere"));
    qputenv("HOME", Path("home").toUtf8());
  }
  void TearDown() override {
    WindowTest::TearDown();
    qputenv("HOME", FHome);
  }

  QAbstractItemModel* View() const { return Form->Tree->model(); }
  QStringList Names(const QPersistentModelIndex& Parent) const {
    QStringList names;
    for (int row = 0; row < View()->rowCount(Parent); ++row) names << View()->index(row, 0, Parent).data().toString();
    return names;
  }
  static QModelIndex TopOf(QModelIndex Index) {
    while (Index.parent().isValid()) Index = Index.parent();
    return Index;
  }
  // Waits until Parent's rows hold Name.
  bool Lists(const QPersistentModelIndex& Parent, const QString& Name) const {
    return QTest::qWaitFor([&] { return Names(Parent).contains(Name); }, 5000);
  }

  QByteArray FHome;
};

TEST_F(FolderTree, HomeVolumesAndTheRootAtTheTop) {
  WriteImages("home/Pictures/a.ppm", 4, 4, {0xFF000000});
  const QString outside = WriteImages("elsewhere/b.ppm", 4, 4, {0xFF000000});
  ShowForm();
  QAbstractItemModel* view = View();
  const int tops = view->rowCount(QModelIndex());
  const QStringList volumes = MountedVolumes();
  ASSERT_EQ(tops, volumes.size() + 2);
  EXPECT_EQ(view->index(0, 0).data().toString(), Form->LangText(ltHomeFolder));
  EXPECT_EQ(view->index(tops - 1, 0).data().toString(), Form->LangText(ltRootFolder));
  EXPECT_EQ(view->index(tops - 1, 0).data(Qt::ToolTipRole).toString(), "/");
  for (const QString& v : volumes) {
    EXPECT_NE(v, "/");
    EXPECT_FALSE(v.startsWith("/proc") || v.startsWith("/sys")) << v.toStdString();
  }

  // Home is open; its dotfiles hide until the setting shows them.
  // (The filter's indexes go with every change of its setting.)
  const QPersistentModelIndex home = view->index(0, 0);
  EXPECT_TRUE(Form->Tree->isExpanded(home));
  ASSERT_TRUE(Lists(home, "Pictures"));
  EXPECT_FALSE(Names(home).contains(".config"));
  Form->FTreePane.SetShowHidden(true);
  EXPECT_TRUE(Lists(home, ".config"));
  Form->FTreePane.SetShowHidden(false);
  EXPECT_FALSE(Names(home).contains(".config"));

  // A folder made while the tree shows its parent appears in it.
  ASSERT_TRUE(QDir(Path("home")).mkdir("New"));
  EXPECT_TRUE(Lists(home, "New"));

  // A picture at home is under Home; the home folder is not listed again
  // under the root's branch.
  const QModelIndex inside = Form->TreeIndex(Path("home/Pictures/a.ppm"));
  ASSERT_TRUE(inside.isValid());
  EXPECT_EQ(TopOf(inside).row(), 0);
  Form->FTreePane.ShowFolderInTree(Dir.path());
  const QPersistentModelIndex scratch = Form->TreeIndex(Dir.path());
  ASSERT_TRUE(scratch.isValid());
  EXPECT_EQ(TopOf(scratch).row(), tops - 1);
  ASSERT_TRUE(Lists(scratch, "elsewhere"));
  EXPECT_FALSE(Names(scratch).contains("home"));

  // A picture opened outside home shows under the root, opened down to it.
  Form->DialogHook = [&](QFileDialog*) { return outside; };
  QTest::mouseClick(Form->BtnOpen, Qt::LeftButton);
  Form->WaitForLoads();
  const QModelIndex node = Form->Tree->currentIndex();
  ASSERT_TRUE(node.isValid());
  EXPECT_EQ(node.data().toString(), "b.ppm");
  EXPECT_EQ(TopOf(node).row(), tops - 1);
  for (QModelIndex i = node.parent(); i.isValid(); i = i.parent()) EXPECT_TRUE(Form->Tree->isExpanded(i));
}

}  // namespace
