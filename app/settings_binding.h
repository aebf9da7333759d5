// Where the window's state meets its settings file: which key holds which
// control or field, read at start and written back.
#pragma once

#include <QString>

class QTimer;
class TMainForm;
class TTerminationSignals;

class TSettingsBinding {
 public:
  explicit TSettingsBinding(TMainForm& Form) : F(Form) {}

  // <data home>/<exe>/<exe>.ini; the folder is made when missing.
  void Locate();
  // Applies the stored values to the window (geometry, dialogs, tree, check boxes).
  void Read();
  // Writes the window's state; a failure is not worth a message.
  void Write();
  // Something stored changed: written a moment later, once for a burst.
  void Changed();
  // Writes at SIGTERM and SIGINT too, then closes the window.
  void WatchTermination();
  bool WritePending() const;

  QString FileName;
  QString LocalAppDataDir;  // with a trailing '/'
  QString StoredLastFile;   // "LastFile" of the file

 private:
  TMainForm& F;
  QTimer* FDelay = nullptr;
  TTerminationSignals* FSignals = nullptr;
  bool FReading = false;
};
