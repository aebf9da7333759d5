// The window's commands and the keys that reach them, whichever control
// holds the keyboard.
#pragma once

class QKeyEvent;
class TMainForm;

class TWindowActions {
 public:
  explicit TWindowActions(TMainForm& Form) : F(Form) {}

  // Every window-wide key; true when it was used.
  bool HandleKey(QKeyEvent* Event);

 private:
  TMainForm& F;
};
