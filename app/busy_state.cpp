/*
 * Locks the main form's controls for a long operation and afterwards sets them from what the image
 * list then holds. Enter remembers the focused widget before disabling; Leave enables by image
 * count and hands the focus back through RestoreFocus. LeaveAfterLoad wraps Leave and starts the
 * animation timer where it is wanted.
 */
#include "app/busy_state.h"

#include <QApplication>

#include "app/clipboard.h"
#include "app/main_form.h"

void TBusyState::Enter(std::initializer_list<QWidget*> Controls) {
  // Has to come before the loop, since disabling a widget takes its focus away. Focus outside the
  // form is not recorded.
  if (QWidget* focus = QApplication::focusWidget(); focus && F.isAncestorOf(focus)) FFocusBeforeBusy = focus;
  for (QWidget* w : Controls) {
    w->setEnabled(false);
    QCoreApplication::processEvents();
  }
  F.Tree->setCursor(Qt::WaitCursor);
  QCoreApplication::processEvents();
  F.InfoPanel->setCursor(Qt::WaitCursor);
  QCoreApplication::processEvents();
  F.PaintBox->setCursor(Qt::WaitCursor);
  QCoreApplication::processEvents();
  F.ViewPanel->setCursor(Qt::WaitCursor);
  for (int i = 0; i < 9; ++i) QCoreApplication::processEvents();
}

void TBusyState::LeaveAfterLoad() {
  const int32_t count = F.FImages.ImageCount();
  // Set before Leave, because RestoreFocus passes over a widget that is still disabled.
  F.Animate->setEnabled(count > 1);
  Leave();
  F.CheckActive->setEnabled(count > 1);
  if (F.AnimationWanted()) {
    F.Timer2->setInterval(F.FrameDelay(F.FImages.ActiveIndex()));
    F.Timer2->start();
  }
}

void TBusyState::Leave() {
  const int32_t count = F.FImages.ImageCount();
  const bool shown = F.FInfoShown && count > 0;
  F.Tree->setEnabled(true);
  F.BtnPrev->setEnabled(count > 1);
  F.BtnNext->setEnabled(count > 1);
  F.CheckFilter->setEnabled(shown);
  F.BtnOpen->setEnabled(true);
  // The reset state's blank picture is nothing to save or copy.
  F.BtnSave->setEnabled(shown);
  F.BtnInsertfromClipbrd->setEnabled(ClipboardTest());
  F.BtnCopy->setEnabled(shown);
  for (QWidget* w : std::initializer_list<QWidget*>{F.Tree, F.InfoPanel, F.PaintBox, F.ViewPanel}) w->unsetCursor();
  RestoreFocus();
}

void TBusyState::RestoreFocus() {
  // The QPointer turns null if the widget was deleted while events were pumped.
  if (FFocusBeforeBusy && FFocusBeforeBusy->isEnabled() && FFocusBeforeBusy->isVisible())
    FFocusBeforeBusy->setFocus(Qt::OtherFocusReason);
  FFocusBeforeBusy = nullptr;
}
