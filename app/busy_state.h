// The window while a load or a save holds it: controls disabled in order,
// the wait cursor, and the keyboard back where it was afterwards.
#pragma once

#include <QPointer>
#include <QWidget>
#include <initializer_list>

class TMainForm;

class TBusyState {
 public:
  explicit TBusyState(TMainForm& Form) : F(Form) {}

  // Disables Controls in order and shows the wait cursor, pumping the queue
  // as a long operation does before it starts.
  void Enter(std::initializer_list<QWidget*> Controls);
  // The controls back after a load or a save (the closing step of a save).
  void Leave();
  // After a load: Leave, and the animation controls for what was loaded.
  void LeaveAfterLoad();

 private:
  // Disabled controls lose the keyboard; browsing goes on where it was.
  void RestoreFocus();
  TMainForm& F;
  QPointer<QWidget> FFocusBeforeBusy;
};
