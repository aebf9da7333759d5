// The window's menu: every command of the action table under its group,
// with its keys, in the window's language, also the commands a room adds
// later; opened by its button in the panel and by F10.
#include <QAction>
#include <QMenu>
#include <QToolButton>
#include <map>

#include "app/language.h"
#include "app/window_menu.h"
#include "tests/app/window_fixture.h"

namespace {

// Checks the window's menu against the action table: each command must sit in exactly one submenu,
// and the submenus must stand in group order with titles in the window's language. Listed walks
// the submenus and maps each command's object name to its group, which the first test compares
// with the table. The tests emit aboutToShow before reading entries, since that is when the menu
// takes in commands registered late.
class WindowMenu : public WindowTest {
 protected:
  // Each command's submenu index; a command listed twice fails.
  std::map<QString, int> Listed() {
    std::map<QString, int> where;
    for (int g = 0; g < TWindowMenu::GroupCount; ++g)
      for (QAction* a : Form->FMenu.Submenu(TWindowMenu::TGroup(g))->actions()) {
        // Checked before the entry is stored; for a duplicate the later group wins and the walk
        // goes on, so one run reports them all.
        EXPECT_EQ(where.count(a->objectName()), 0u) << a->objectName().toStdString();
        where[a->objectName()] = g;
      }
    return where;
  }
};

TEST_F(WindowMenu, ListsEveryCommandOnceUnderItsGroupWithItsKeys) {
  ShowForm();
  // A room that registers a command after the menu was built.
  Form->FActions.Add("ActLaterCommand", {QKeySequence(Qt::CTRL | Qt::Key_E)}, [] {});
  // Sends the signal by hand, so the menu is brought up to date without a popup opening.
  emit Form->FMenu.Menu()->aboutToShow();
  const std::map<QString, int> where = Listed();
  // Equal sizes rule out menu entries the table does not know; the loop then finds any that are
  // missing.
  ASSERT_EQ(where.size(), size_t(Form->FActions.Actions().size()));
  for (QAction* a : Form->FActions.Actions()) {
    ASSERT_EQ(where.count(a->objectName()), 1u) << a->objectName().toStdString();
    EXPECT_FALSE(a->shortcut().isEmpty()) << a->objectName().toStdString();  // the menu shows it
  }

  // ActLaterCommand was added without naming a group and is expected under File.
  const std::pair<const char*, TWindowMenu::TGroup> groups[] = {
      {"ActOpen", TWindowMenu::File},           {"ActSave", TWindowMenu::File},
      {"ActDelete", TWindowMenu::File},         {"ActClose", TWindowMenu::File},
      {"ActShowInFolder", TWindowMenu::File},   {"ActZoomIn", TWindowMenu::View},
      {"ActFullScreen", TWindowMenu::View},     {"ActThumbnailStrip", TWindowMenu::View},
      {"ActProperties", TWindowMenu::View},     {"ActSlideshow", TWindowMenu::View},
      {"ActRotateRight", TWindowMenu::Picture}, {"ActFlipVertical", TWindowMenu::Picture},
      {"ActUndo", TWindowMenu::File},           {"ActNextFile", TWindowMenu::Go},
      {"ActLaterCommand", TWindowMenu::File},   {"ActRename", TWindowMenu::File},
      {"ActMoveTo", TWindowMenu::File},         {"ActSortByDateTaken", TWindowMenu::View},
      {"ActLastFile", TWindowMenu::Go},         {"ActPreviousFrame", TWindowMenu::Go},
      {"ActShortcuts", TWindowMenu::Help},
  };
  for (const auto& [name, group] : groups) {
    // Has to hold before at() is called, which throws for a missing name.
    ASSERT_EQ(where.count(name), 1u) << name;
    EXPECT_EQ(where.at(name), int(group)) << name;
  }

  // In the order of TGroup, because the group number is the index.
  const int titles[] = {ltMenuFile, ltMenuView, ltMenuPicture, ltMenuGo, ltMenuHelp};
  for (int g = 0; g < TWindowMenu::GroupCount; ++g) {
    QMenu* sub = Form->FMenu.Submenu(TWindowMenu::TGroup(g));
    EXPECT_EQ(sub->title(), Form->LangText(titles[g]));
    // value() gives null past the end, so a menu with too few entries fails the comparison instead
    // of crashing.
    EXPECT_EQ(Form->FMenu.Menu()->actions().value(g), sub->menuAction());
  }
}

TEST_F(WindowMenu, OpensFromItsButtonAndF10AndSpeaksTheWindowsLanguage) {
  ShowForm();
  QToolButton* button = Form->FMenu.Button();
  ASSERT_TRUE(button);
  EXPECT_EQ(button->parentWidget(), Form->InfoPanel);
  EXPECT_TRUE(button->isVisible());
  EXPECT_EQ(button->menu(), Form->FMenu.Menu());
  // Sent to the tree, so the key has to work while another control has the focus.
  QTest::keyClick(Form->Tree, Qt::Key_F10);
  EXPECT_TRUE(Form->FMenu.Menu()->isVisible());
  Form->FMenu.Menu()->hide();

  // Set before the new form is made, which picks its language from it and the texts from ExeDir.
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  TMainFormOptions options;
  options.ExeDir = QString(ORVALIS_TEST_DATA) + "/../..";
  Form = std::make_unique<TMainForm>(options);
  emit Form->FMenu.Menu()->aboutToShow();
  // The ampersand marks the letter that opens the submenu from the keyboard.
  EXPECT_EQ(Form->FMenu.Submenu(TWindowMenu::File)->title(), "&Datei");
  EXPECT_EQ(Form->FMenu.Submenu(TWindowMenu::View)->title(), "&Ansicht");
  EXPECT_EQ(Form->FMenu.Button()->text(), "Menü");
  bool open = false;
  // One entry is enough here: it shows that the commands are translated as well as the titles.
  for (QAction* a : Form->FMenu.Submenu(TWindowMenu::File)->actions()) open |= a->text() == "Bild öffnen";
  EXPECT_TRUE(open);
}

}  // namespace
