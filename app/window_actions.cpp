/*
 * Turns keys into commands: Add wraps a function in a QAction on the window, and the list it
 * appends to serves lookup by name, renaming and key dispatch. Build fills that list with the
 * window's own rows. A key arrives through Qt's shortcut handling or through HandleKey, and both
 * end in the action's triggered signal, so both pass the same exception guard. Order in the list
 * matters, since Find and HandleKey take the first match.
 */
#include "app/window_actions.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QKeyEvent>

#include "app/language.h"
#include "app/main_form.h"
#include "app/thumbnail_strip.h"
#include "app/window_helpers.h"

QAction* TWindowActions::Add(const QString& Name, const QList<QKeySequence>& Keys, std::function<void()> Run,
                             int Text) {
  auto* action = new QAction(&F);
  action->setObjectName(Name);
  // Kept on the action so that ApplyLanguage can look the text up again; a negative number means
  // the label comes from the object name.
  action->setProperty("langText", Text);
  action->setText(Text >= 0 ? F.LangText(Text) : ReadableName(Name));
  action->setShortcuts(Keys);
  action->setShortcutContext(Qt::WindowShortcut);
  // A held key repeats the command, as when browsing with an arrow; a caller that wants one run
  // per press turns this off on the returned action.
  action->setAutoRepeat(true);
  // Exceptions are caught here because Qt does not support them leaving a slot.
  QObject::connect(action, &QAction::triggered, &F, [this, Run = std::move(Run)] {
    try {
      Run();
    } catch (...) {
      F.CatchErr(std::current_exception());
    }
  });
  // Being the action's parent is not enough: the shortcut works only once the action is added to a
  // widget.
  F.addAction(action);
  FActions << action;
  return action;
}

// Null for a name that was not added.
QAction* TWindowActions::Find(const QString& Name) const {
  for (QAction* a : FActions)
    if (a->objectName() == Name) return a;
  return nullptr;
}

void TWindowActions::Build() {
  using K = QKeySequence;
  // Keypad keys carry this modifier and HandleKey compares the whole combination, so they are
  // listed separately.
  const Qt::KeyboardModifier Pad = Qt::KeypadModifier;
  // Reads the button's state when the command runs, not when the row is made. The action itself
  // stays enabled, so the key of a disabled button is taken and does nothing. The pointer is
  // captured here, so the buttons must exist before Build.
  auto whenEnabled = [](QWidget* Control, std::function<void()> Run) {
    return [Control, Run] {
      if (Control->isEnabled()) Run();
    };
  };
  Add("ActOpen", {K(Qt::CTRL | Qt::Key_O)}, whenEnabled(F.BtnOpen, [this] { F.BtnOpenClick(); }), ltOpenImage);
  Add("ActSave", {K(Qt::CTRL | Qt::Key_S)}, whenEnabled(F.BtnSave, [this] { F.SaveCopy(); }), ltSaveImageCopy);
  Add("ActCopy", {K(Qt::CTRL | Qt::Key_C)}, whenEnabled(F.BtnCopy, [this] { F.BtnCopyClick(); }), ltCopyToClipboard);
  Add("ActPaste", {K(Qt::CTRL | Qt::Key_V)},
      whenEnabled(F.BtnInsertfromClipbrd, [this] { F.BtnInsertfromClipbrdClick(); }), ltInsertFromClipboard);
  Add("ActClose", {K(Qt::CTRL | Qt::Key_Q), K(Qt::CTRL | Qt::Key_W)}, [this] { F.close(); }, ltActClose);

  Add("ActPreviousFile", {K(Qt::Key_Left), K(Qt::Key_PageUp), K(Pad | Qt::Key_Left), K(Pad | Qt::Key_PageUp)},
      [this] { F.Browse(TMainForm::Previous); }, ltActPreviousFile);
  Add("ActNextFile", {K(Qt::Key_Right), K(Qt::Key_PageDown), K(Pad | Qt::Key_Right), K(Pad | Qt::Key_PageDown)},
      [this] { F.Browse(TMainForm::Next); }, ltActNextFile);
  Add("ActFirstFile", {K(Qt::Key_Home), K(Pad | Qt::Key_Home)}, [this] { F.Browse(TMainForm::First); }, ltActFirstFile);
  Add("ActLastFile", {K(Qt::Key_End), K(Pad | Qt::Key_End)}, [this] { F.Browse(TMainForm::Last); }, ltActLastFile);
  Add("ActDelete", {K(Qt::Key_Delete), K(Pad | Qt::Key_Delete)}, [this] { F.DeleteCurrentFile(); }, ltActDelete);

  Add("ActFullScreen", {K(Qt::Key_F11), K(Qt::Key_Return), K(Qt::Key_Enter), K(Pad | Qt::Key_Enter)}, [this] {
    // Enter on a folder of the tree shows its pictures as a grid.
    if (F.Tree->hasFocus() && FolderExists(F.TreeSelectedPath())) {
      F.Grid->Enter();
      return;
    }
    F.ToggleFullScreen();
  }, ltActFullScreen);
  // Outside full screen the key is still matched, without effect.
  Add("ActLeaveFullScreen", {K(Qt::Key_Escape)}, [this] {
    if (F.isFullScreen()) F.ToggleFullScreen();
  }, ltActLeaveFullScreen);

  // Space belongs to a button the user has tabbed to.
  Add("ActPlayOrNext", {K(Qt::Key_Space)}, [this] {
    // A focused button in another window, such as a dialog, does not count: isAncestorOf stops at
    // the window's border.
    if (auto* button = qobject_cast<QAbstractButton*>(QApplication::focusWidget()); button && button->isVisible() && F.isAncestorOf(button)) {
      button->animateClick();
      return;
    }
    F.PlayPauseOrNext();
  }, ltActPlayOrNext);
  Add("ActPreviousSubimage", {K(Qt::SHIFT | Qt::Key_Space)}, [this] { F.StepSubimage(-1); }, ltPreviousSubimage);
  Add("ActPreviousFrame", {K(Qt::Key_Comma)}, [this] { F.StepSubimage(-1); }, ltActPreviousFrame);
  Add("ActNextFrame", {K(Qt::Key_Period)}, [this] { F.StepSubimage(1); }, ltActNextFrame);

  // Where plus is the shifted equals key, Equal zooms in without Shift.
  Add("ActZoomIn", {K(Qt::Key_Plus), K(Qt::SHIFT | Qt::Key_Plus), K(Qt::Key_Equal), K(Pad | Qt::Key_Plus)},
      [this] { F.PaintBox->ZoomKey(Qt::Key_Plus); }, ltActZoomIn);
  Add("ActZoomOut", {K(Qt::Key_Minus), K(Pad | Qt::Key_Minus)}, [this] { F.PaintBox->ZoomKey(Qt::Key_Minus); }, ltActZoomOut);
  Add("ActZoomActual", {K(Qt::Key_1), K(Pad | Qt::Key_1)}, [this] { F.PaintBox->ZoomKey(Qt::Key_1); }, ltActZoomActual);
  Add("ActZoomFit", {K(Qt::Key_0), K(Qt::Key_F), K(Pad | Qt::Key_0)}, [this] { F.PaintBox->ZoomKey(Qt::Key_0); }, ltActZoomFit);

  // Checked while the strip is shown, as the menus tell.
  Add("ActThumbnailStrip", {K(Qt::Key_T)}, [this] { F.Strip->Toggle(); }, ltActThumbnailStrip)->setCheckable(true);
  Add("ActThumbnailGrid", {K(Qt::CTRL | Qt::Key_G)}, [this] { F.Grid->Toggle(); }, ltActThumbnailGrid);
}

void TWindowActions::ApplyLanguage() {
  for (QAction* a : FActions) {
    const int text = a->property("langText").toInt();
    a->setText(text >= 0 ? F.LangText(text) : ReadableName(a->objectName()));
  }
}

QString TWindowActions::ReadableName(const QString& Name) {
  const QString bare = Name.startsWith("Act") ? Name.mid(3) : Name;
  QString out;
  for (qsizetype i = 0; i < bare.size(); ++i) {
    const QChar c = bare[i];
    // The first letter is exempt, or the name would start with a space. "ActPreviousSubimage"
    // loses "Act", then the S at index 8 becomes " s": "Previous subimage".
    if (i > 0 && c.isUpper()) {
      out += ' ';
      out += c.toLower();
    } else {
      out += c;
    }
  }
  return out;
}

// A disabled command still counts as a match: nothing runs, the result is true, and later rows
// with the same key are not tried.
bool TWindowActions::HandleKey(QKeyEvent* Event) {
  const QKeySequence pressed(Event->keyCombination());
  for (QAction* a : FActions)
    for (const QKeySequence& k : a->shortcuts())
      if (k == pressed) {
        if (a->isEnabled()) a->trigger();
        return true;
      }
  return false;
}
