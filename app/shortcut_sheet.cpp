#include "app/shortcut_sheet.h"

#include <QAction>
#include <QDialog>
#include <QHeaderView>
#include <QMenu>
#include <QTableWidget>
#include <QVBoxLayout>

#include "app/language.h"
#include "app/main_form.h"

void TShortcutSheet::Build() {
  using K = QKeySequence;
  F.FActions.Add("ActShortcuts", {K(Qt::Key_F1), K(Qt::Key_Question), K(Qt::SHIFT | Qt::Key_Question)},
                 [this] { Show(); }, ltActShortcuts);
  F.PaintBox->setContextMenuPolicy(Qt::CustomContextMenu);
  QObject::connect(F.PaintBox, &QWidget::customContextMenuRequested, &F, [this](const QPoint& At) {
    QMenu* menu = BuildMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(F.PaintBox->mapToGlobal(At));
  });
}

QString TShortcutSheet::KeysText(const QAction* Action) {
  const QList<QKeySequence> keys = Action->shortcuts();
  QStringList parts;
  for (const QKeySequence& k : keys) {
    // The keypad's twin of a key already listed says nothing new.
    if (k.count() == 1 && (k[0].keyboardModifiers() & Qt::KeypadModifier)) {
      const QKeySequence plain(QKeyCombination(k[0].keyboardModifiers() & ~Qt::KeypadModifier, k[0].key()));
      if (keys.contains(plain)) continue;
    }
    const QString text = k.toString(QKeySequence::NativeText);
    if (!parts.contains(text)) parts << text;
  }
  return parts.join(", ");
}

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

QMenu* TShortcutSheet::BuildMenu() const {
  auto* menu = new QMenu(&F);
  menu->setObjectName("ViewMenu");
  for (QAction* a : F.FActions.Actions()) menu->addAction(a);
  return menu;
}
