/*
 * Sorts the window's commands into submenus by the start of their object names. Build makes the
 * menu and its submenus once; Fill empties and refills them from the action table at each opening,
 * while AddGroups lays the same groups into a menu of the caller's. The QActions are shared, not
 * copied, so a check mark or disabled state shows alike in each menu.
 */
#include "app/window_menu.h"

#include <QAction>
#include <QBoxLayout>
#include <QMenu>
#include <QToolButton>

#include "app/info_panel.h"
#include "app/language.h"
#include "app/main_form.h"

namespace {

// One prefix can cover several commands: "ActPrevious" takes ActPreviousFile, ActPreviousFrame and
// ActPreviousSubimage to Go. The comparison is case-sensitive.
struct TGroupRule {
  const char* Prefix;
  TWindowMenu::TGroup Group;
};

// First matching prefix wins.
constexpr TGroupRule GroupRules[] = {
    {"ActShortcuts", TWindowMenu::Help},
    {"ActRotate", TWindowMenu::Picture},     {"ActFlip", TWindowMenu::Picture},
    {"ActUndo", TWindowMenu::File},  // turns and file operations alike
    {"ActZoom", TWindowMenu::View},          {"ActThumbnail", TWindowMenu::View},
    {"ActFullScreen", TWindowMenu::View},    {"ActLeaveFullScreen", TWindowMenu::View},
    {"ActKeepZoom", TWindowMenu::View},      {"ActSlideshow", TWindowMenu::View},
    {"ActExposure", TWindowMenu::View},      {"ActProperties", TWindowMenu::View},
    {"ActSort", TWindowMenu::View},          {"ActMenu", TWindowMenu::Help},
    {"ActPrevious", TWindowMenu::Go},        {"ActNext", TWindowMenu::Go},
    {"ActFirst", TWindowMenu::Go},           {"ActLast", TWindowMenu::Go},
    {"ActPlay", TWindowMenu::Go},
};

// Indexed by TGroup, so the order must follow the enum.
constexpr int GroupTexts[TWindowMenu::GroupCount] = {ltMenuFile, ltMenuView, ltMenuPicture, ltMenuGo, ltMenuHelp};

}  // namespace

TWindowMenu::TGroup TWindowMenu::GroupOf(const QString& ActionName) {
  for (const TGroupRule& r : GroupRules)
    if (ActionName.startsWith(QLatin1String(r.Prefix))) return r.Group;
  return File;
}

void TWindowMenu::Build() {
  FMenu = new QMenu(&F);
  FMenu->setObjectName("WindowMenu");
  for (int g = 0; g < GroupCount; ++g) {
    // Untitled until the Fill at the end of Build names them.
    FSubmenus[g] = FMenu->addMenu(QString());
    FSubmenus[g]->setObjectName(QString("WindowMenu%1").arg(g));
  }
  QObject::connect(FMenu, &QMenu::aboutToShow, &F, [this] { Fill(); });

  FButton = new QToolButton(F.InfoPanel);
  FButton->setObjectName("BtnMenu");
  FButton->setPopupMode(QToolButton::InstantPopup);
  FButton->setMenu(FMenu);
  // Tab reaches the button, but a click on it does not take the keyboard from the tree or the
  // picture.
  FButton->setFocusPolicy(Qt::TabFocus);
  FButton->setAutoRaise(true);
  if (auto* row = qobject_cast<QBoxLayout*>(F.InfoPanel->layout())) row->addWidget(FButton, 0, Qt::AlignTop);

  // F10 opens it under the button, or at the view's corner in full screen
  // where the panel is hidden.
  F.FActions.Add("ActMenu", {QKeySequence(Qt::Key_F10)}, [this] {
    QWidget* at = FButton->isVisible() ? static_cast<QWidget*>(FButton) : static_cast<QWidget*>(F.PaintBox);
    FMenu->popup(at->mapToGlobal(FButton->isVisible() ? QPoint(0, FButton->height()) : QPoint(0, 0)));
  }, ltActMenu)->setAutoRepeat(false);
  Fill();
}

void TWindowMenu::ApplyLanguage() {
  // Null until Build has run; by the time it is set, the submenus exist too.
  if (!FButton) return;
  FButton->setText(F.LangText(ltMenu));
  FButton->setToolTip(F.LangText(ltMenu) + " (F10)");
  for (int g = 0; g < GroupCount; ++g) FSubmenus[g]->setTitle(F.LangText(GroupTexts[g]));
}

// Clears nothing first, so a second call on the same Menu would add a second set of groups.
void TWindowMenu::AddGroups(QMenu* Menu) const {
  QMenu* groups[GroupCount];
  for (int g = 0; g < GroupCount; ++g) {
    groups[g] = Menu->addMenu(F.LangText(GroupTexts[g]));
    groups[g]->setObjectName(QString("%1Group%2").arg(Menu->objectName()).arg(g));
  }
  for (QAction* a : F.FActions.Actions()) groups[GroupOf(a->objectName())]->addAction(a);
  for (QMenu* m : groups) m->menuAction()->setVisible(!m->isEmpty());
}

void TWindowMenu::Fill() {
  ApplyLanguage();
  // Clearing does not delete the commands, because the window owns them and not the submenu.
  for (int g = 0; g < GroupCount; ++g) FSubmenus[g]->clear();
  for (QAction* a : F.FActions.Actions()) FSubmenus[GroupOf(a->objectName())]->addAction(a);
  // Set both ways each time, so a group hidden while empty returns once it has a command.
  for (int g = 0; g < GroupCount; ++g) FSubmenus[g]->menuAction()->setVisible(!FSubmenus[g]->isEmpty());
}
