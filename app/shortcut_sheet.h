// The window's commands shown to the user: a sheet of every command and its
// keys (F1 or ?), and a context menu on the view and the strip; both read the action
// table when they open, so commands of every room appear.
#pragma once

#include <QString>

class QDialog;
class QMenu;
class QPoint;
class QTableWidget;
class QWidget;
class TMainForm;

class TShortcutSheet {
 public:
  explicit TShortcutSheet(TMainForm& Form) : F(Form) {}

  // Registers F1 and ? and the view's context menu.
  void Build();
  // The sheet, filled again from the table, shown without blocking.
  void Show();
  QDialog* Sheet() const { return FSheet; }
  QTableWidget* Table() const { return FTable; }
  // A new menu holding Owner's own entries and every command, grouped as
  // the window menu groups them (the caller owns it).
  QMenu* BuildMenu(QWidget* Owner = nullptr) const;
  // Keys as the sheet writes them: "Ctrl+Q, Ctrl+W".
  static QString KeysText(const class QAction* Action);

 private:
  void Fill();
  TMainForm& F;
  QDialog* FSheet = nullptr;
  QTableWidget* FTable = nullptr;
};
