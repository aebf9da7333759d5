/*
 * Shows the commands of the action table in two forms, a table of names and keys and a context
 * menu. Build() registers the command and hooks the menu to both controls; after that everything
 * happens on request. The dialog is made once and kept, but its rows are filled at each Show(),
 * while a menu is built anew for each click and deletes itself when closed.
 */
#include "app/shortcut_sheet.h"

#include <QAction>
#include <QDialog>
#include <QHeaderView>
#include <QMenu>
#include <QTableWidget>
#include <QVBoxLayout>

#include "app/language.h"
#include "app/main_form.h"
#include "app/thumbnail_strip.h"
#include "app/window_menu.h"

void TShortcutSheet::Build() {
  using K = QKeySequence;
  F.FActions.Add("ActShortcuts", {K(Qt::Key_F1), K(Qt::Key_Question), K(Qt::SHIFT | Qt::Key_Question)},
                 [this] { Show(); }, ltActShortcuts);
  // The view and the thumbnail strip both offer every command.
  for (QWidget* owner : {static_cast<QWidget*>(F.PaintBox), static_cast<QWidget*>(F.Strip)}) {
    // A null control is skipped and the other one still gets its menu.
    if (!owner) continue;
    owner->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(owner, &QWidget::customContextMenuRequested, &F, [this, owner](const QPoint& At) {
      QMenu* menu = BuildMenu(owner);
      // popup() returns at once, so the menu has to outlive this function and is deleted when it
      // closes.
      menu->setAttribute(Qt::WA_DeleteOnClose);
      menu->popup(owner->mapToGlobal(At));
    });
  }
}

// Goes through the keys in their registered order and drops those that would only repeat another
// one. F1, ? and Shift+? come out as F1 and ?, because '?' counts as a sign below and stands in
// the list without Shift.
QString TShortcutSheet::KeysText(const QAction* Action) {
  const QList<QKeySequence> keys = Action->shortcuts();
  QStringList parts;
  for (const QKeySequence& k : keys) {
    // The keypad's twin of a key already listed says nothing new.
    if (k.count() == 1 && (k[0].keyboardModifiers() & Qt::KeypadModifier)) {
      // The same key without the keypad flag; the keypad form stays when this one is not
      // registered.
      const QKeySequence plain(QKeyCombination(k[0].keyboardModifiers() & ~Qt::KeypadModifier, k[0].key()));
      if (keys.contains(plain)) continue;
    }
    // So is Shift with a sign some keyboards type shifted ("Shift++" beside "+").
    if (k.count() == 1 && k[0].keyboardModifiers() == Qt::ShiftModifier) {
      const int key = k[0].key();
      // Signs are the codes between the space and 'A' without the digits: '+' (0x2B) is one, '5'
      // and 'A' are not. Shift with a letter or digit is therefore listed as a key of its own.
      const bool sign = key > Qt::Key_Space && key < Qt::Key_A && (key < Qt::Key_0 || key > Qt::Key_9);
      if (sign && keys.contains(QKeySequence(key))) continue;
    }
    const QString text = k.toString(QKeySequence::NativeText);
    // Different sequences can have the same native text, which is listed once.
    if (!parts.contains(text)) parts << text;
  }
  return parts.join(", ");
}

// Replaces the whole content, headings and title included, so a changed language or a new command
// shows at the next opening. setItem() deletes the item it replaces, so refilling does not pile up
// items.
void TShortcutSheet::Fill() {
  const QList<QAction*>& actions = F.FActions.Actions();
  FTable->setHorizontalHeaderLabels({F.LangText(ltCommand), F.LangText(ltKeys)});
  FTable->setRowCount(int(actions.size()));
  for (int row = 0; row < actions.size(); ++row) {
    FTable->setItem(row, 0, new QTableWidgetItem(actions[row]->text()));
    FTable->setItem(row, 1, new QTableWidgetItem(KeysText(actions[row])));
  }
  FTable->resizeColumnsToContents();
  FSheet->setWindowTitle(F.LangText(ltActShortcuts));
}

void TShortcutSheet::Show() {
  // The window owns the dialog, and closing it merely hides it, so the pointers stay valid for the
  // next call.
  if (!FSheet) {
    FSheet = new QDialog(&F);
    FSheet->setObjectName("ShortcutSheet");
    auto* layout = new QVBoxLayout(FSheet);
    FTable = new QTableWidget(0, 2, FSheet);
    FTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    FTable->setSelectionMode(QAbstractItemView::NoSelection);
    FTable->verticalHeader()->hide();
    FTable->horizontalHeader()->setStretchLastSection(true);
    layout->addWidget(FTable);
    FSheet->resize(560, 640);
  }
  Fill();
  FSheet->show();
  FSheet->raise();
  FSheet->activateWindow();
}

QMenu* TShortcutSheet::BuildMenu(QWidget* Owner) const {
  auto* menu = new QMenu(&F);
  menu->setObjectName("ViewMenu");
  // The control's own entries first (the strip's check box), then the table.
  if (Owner && !Owner->actions().isEmpty()) {
    // The menu shares these actions with the control and does not own them; deleting the menu
    // leaves them alone.
    menu->addActions(Owner->actions());
    menu->addSeparator();
  }
  F.FMenu.AddGroups(menu);
  return menu;
}
