/*
 * Keeps undo steps in a deque, newest at the back, with a running byte total that Push and Undo
 * adjust together.
 */
#include "app/undo_history.h"

#include <QAction>

#include "app/language.h"
#include "app/main_form.h"

void TUndoHistory::Build() {
  F.FActions.Add("ActUndo", {QKeySequence(Qt::CTRL | Qt::Key_Z)}, [this] { Undo(); }, ltActUndo)
      ->setAutoRepeat(false);  // each undo rewrites or moves a file
}

void TUndoHistory::Push(TUndoStep Step) {
  FBytes += Step.Bytes;
  FSteps.push_back(std::move(Step));
  // The newest step stays even when it alone exceeds MaxBytes.
  while (FSteps.size() > 1 && (FSteps.size() > MaxSteps || FBytes > MaxBytes)) {
    FBytes -= FSteps.front().Bytes;
    FSteps.pop_front();
  }
}

void TUndoHistory::Undo() {
  while (!FSteps.empty()) {
    // Taken off the history before it runs, so a step that throws is not tried again.
    TUndoStep step = std::move(FSteps.back());
    FSteps.pop_back();
    FBytes -= step.Bytes;
    if (step.Current && !step.Current()) continue;
    step.Undo();
    return;
  }
  F.FStatus.SetMessage(F.LangText(ltNothingToUndo));
}
