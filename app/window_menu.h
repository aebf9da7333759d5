// The window's menu: a button at the right of the information panel (and
// F10) opening File, View, Picture, Go and Help, each listing the commands
// of the action table that belong there with their keys. The menu is filled
// from the table whenever it opens, as the shortcut sheet and the context
// menu are, so a command of any room is in it.
#pragma once

#include <QList>
#include <QString>

class QAction;
class QMenu;
class QToolButton;
class TMainForm;

class TWindowMenu {
 public:
  enum TGroup { File, View, Picture, Go, Help, GroupCount };

  explicit TWindowMenu(TMainForm& Form) : F(Form) {}

  // Makes the button and registers F10; after every room has its commands.
  void Build();
  QToolButton* Button() const { return FButton; }
  QMenu* Menu() const { return FMenu; }
  // The submenus filled again from the action table, in the window's language.
  void Fill();
  // The button's and the submenus' names.
  void ApplyLanguage();
  QMenu* Submenu(TGroup Group) const { return FSubmenus[Group]; }
  // Adds to Menu a submenu per group holding the table's commands, as the
  // window menu lists them (the context menus: a flat list of every command
  // is taller than the screen).
  void AddGroups(QMenu* Menu) const;
  // Where a command belongs, told by its name ("ActZoomIn": View); a name
  // no rule knows goes to File.
  static TGroup GroupOf(const QString& ActionName);

 private:
  TMainForm& F;
  QToolButton* FButton = nullptr;
  QMenu* FMenu = nullptr;
  QMenu* FSubmenus[GroupCount] = {};
};
