#include "app/window_actions.h"

#include <QKeyEvent>

#include "app/main_form.h"
#include "app/thumbnail_strip.h"

bool TWindowActions::HandleKey(QKeyEvent* Event) {
  const int key = Event->key();
  const Qt::KeyboardModifiers mods = Event->modifiers() & ~Qt::KeypadModifier;
  if (mods == Qt::ControlModifier) {
    switch (key) {
      case Qt::Key_O:
        if (F.BtnOpen->isEnabled()) F.BtnOpenClick();
        return true;
      case Qt::Key_S:
        if (F.BtnSave->isEnabled()) F.SaveCopy();
        return true;
      case Qt::Key_C:
        if (F.BtnCopy->isEnabled()) F.BtnCopyClick();
        return true;
      case Qt::Key_V:
        if (F.BtnInsertfromClipbrd->isEnabled()) F.BtnInsertfromClipbrdClick();
        return true;
      case Qt::Key_G:
        F.Grid->Toggle();
        return true;
      default:
        return false;
    }
  }
  if (mods != Qt::NoModifier && mods != Qt::ShiftModifier) return false;
  switch (key) {
    case Qt::Key_Left:
    case Qt::Key_PageUp:
      F.Browse(TMainForm::Previous);
      return true;
    case Qt::Key_Right:
    case Qt::Key_PageDown:
      F.Browse(TMainForm::Next);
      return true;
    case Qt::Key_Home:
      F.Browse(TMainForm::First);
      return true;
    case Qt::Key_End:
      F.Browse(TMainForm::Last);
      return true;
    case Qt::Key_F11:
    case Qt::Key_Return:
    case Qt::Key_Enter:
      F.ToggleFullScreen();
      return true;
    case Qt::Key_Escape:
      if (!F.isFullScreen()) return false;
      F.ToggleFullScreen();
      return true;
    case Qt::Key_Delete:
      F.DeleteCurrentFile();
      return true;
    case Qt::Key_T:
      F.Strip->Toggle();
      return true;
    case Qt::Key_Space:
      if (F.FImages.ImageCount() > 1) F.BtnNextClick();
      return true;
    default:
      return F.PaintBox->ZoomKey(key);
  }
}
