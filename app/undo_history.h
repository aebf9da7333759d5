// One history of what the user did last, for Ctrl+Z: turns, a file moved
// to the trash, renamed, moved or copied. Ctrl+Z undoes the newest step,
// again the one before it, and so on; a step that no longer means anything
// (a turn of the view whose picture has gone) is passed over.
#pragma once

#include <QString>
#include <cstddef>
#include <deque>
#include <functional>

class TMainForm;

struct TUndoStep {
  // Undoes the step; its message goes to the status bar. A failure throws
  // (the action shows it) or reports itself.
  std::function<void()> Undo;
  // False once undoing would do nothing the user can see.
  std::function<bool()> Current;
  size_t Bytes = 0;  // memory the step holds (a turned file's bytes)
};

class TUndoHistory {
 public:
  explicit TUndoHistory(TMainForm& Form) : F(Form) {}

  // Registers Ctrl+Z with the window's actions.
  void Build();
  void Push(TUndoStep Step);
  // Undoes the newest current step; "Nothing to undo" when there is none.
  void Undo();
  size_t Size() const { return FSteps.size(); }

  // The oldest steps go once there are more or they hold more than this.
  static constexpr size_t MaxSteps = 50;
  static constexpr size_t MaxBytes = size_t(256) << 20;

 private:
  TMainForm& F;
  std::deque<TUndoStep> FSteps;
  size_t FBytes = 0;
};
