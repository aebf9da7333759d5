// The window's commands and their keys. Every command is a QAction on the
// window with a window-wide shortcut, so a key reaches it whichever control
// holds the keyboard (a check box just clicked, the tree, the picture).
// Rooms added later register their own rows with Add.
#pragma once

#include <QKeySequence>
#include <QList>
#include <QString>
#include <functional>

class QAction;
class QKeyEvent;
class TMainForm;

class TWindowActions {
 public:
  explicit TWindowActions(TMainForm& Form) : F(Form) {}

  // The window's own table.
  void Build();
  // One command: its object name, its keys, what it does, and the language
  // table's entry that names it (the shortcut sheet and the context menu
  // show it). Failures end in the status bar like a handler's.
  QAction* Add(const QString& Name, const QList<QKeySequence>& Keys, std::function<void()> Run, int Text = -1);
  QAction* Find(const QString& Name) const;
  const QList<QAction*>& Actions() const { return FActions; }
  // Names every command in the window's language; one without an entry is
  // named after its object name ("ActZoomIn": "Zoom in").
  void ApplyLanguage();
  static QString ReadableName(const QString& Name);

  // Runs the command bound to the key of Event; true when there was one.
  bool HandleKey(QKeyEvent* Event);

 private:
  TMainForm& F;
  QList<QAction*> FActions;
};
