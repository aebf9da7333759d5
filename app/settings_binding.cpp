/*
 * Restores the window's place, folders, switches and pane settings from an ini file, and writes
 * them back. Locate has to come first, since it sets FileName and Changed does nothing without it.
 * Read pushes stored values into the widgets with FReading set, so the changes this sets off are
 * not scheduled for saving. Later changes go through Changed to a one-second timer that calls
 * Write, which collects the current state afresh from the window and its helpers.
 */
#include "app/settings_binding.h"

#include <QCoreApplication>
#include <algorithm>
#include <QDir>
#include <QStandardPaths>
#include <QTimer>

#include "app/document/guarded_load.h"
#include "app/main_form.h"
#include "app/settings_file.h"
#include "app/thumbnail_strip.h"
#include "app/termination_signals.h"
#include "app/window_helpers.h"

// Folder and file are both named after the executable without its last suffix: "viewer.exe" uses
// viewer/viewer.ini. A renamed copy of the program therefore has settings of its own.
void TSettingsBinding::Locate() {
  LocalAppDataDir = WithSlash(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
  const QString base = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
  FileName = LocalAppDataDir + base + "/" + base + ".ini";
  if (!FolderExists(LocalAppDataDir + base)) QDir().mkpath(LocalAppDataDir + base);
}

void TSettingsBinding::Changed() {
  if (FReading || FileName.isEmpty()) return;
  // Created on first use and owned by the window, which deletes it.
  if (!FDelay) {
    FDelay = new QTimer(&F);
    FDelay->setSingleShot(true);
    FDelay->setInterval(1000);
    QObject::connect(FDelay, &QTimer::timeout, &F, [this] { Write(); });
  }
  // Starting a running timer restarts it, so a burst of changes, such as dragging a splitter, ends
  // in one write a second after the last.
  FDelay->start();
}

bool TSettingsBinding::WritePending() const {
  return FDelay && FDelay->isActive();
}

void TSettingsBinding::WatchTermination() {
  FSignals = new TTerminationSignals(&F, [this] {
    // Written before closing, while the window still has the state to be stored.
    Write();
    F.close();
  });
}

void TSettingsBinding::Read() {
  FReading = true;
  // Clears the flag on every way out, including an exception; left set, it would make Changed
  // ignore everything from then on.
  struct Done {
    bool& Flag;
    ~Done() { Flag = false; }
  } done{FReading};
  TSettingsFile settings;
  settings.Load(FileName);
  const int top = settings.Int("Top").value_or(185);
  const int left = settings.Int("Left").value_or(351);
  const int width = settings.Int("Width").value_or(1201);
  const int height = settings.Int("Height").value_or(791);
  F.move(left, top);
  F.resize(width, height);
  // Stored paths are taken over only if they still exist; otherwise the window keeps the value it
  // has.
  if (auto v = settings.Value("Opendir"); v && FolderExists(*v)) F.FOpenDialogInitialDir = *v;
  if (auto v = settings.Value("FOpenFileName"); v && FileExists(*v)) F.FOpenFileName = *v;
  if (auto v = settings.Value("FSaveFileName"); v && FileExists(*v)) F.FSaveFileName = *v;
  F.FOpenFilterIndex = settings.Int("OpendirFilter").value_or(1);
  F.FSaveFilterIndex = settings.Int("SavedirFilter").value_or(1);
  if (auto v = settings.Value("ExDir"); v && FolderExists(*v)) {
    F.FExDir = *v;
    F.FTreePane.ShowFolderInTree(F.FExDir);
  }
  if (auto v = settings.Value("LastFile"); v && FileExists(*v)) {
    F.SetLastFile(*v);
    StoredLastFile = *v;
  }
  // The left panel's design width is 249; the stored position moves the
  // splitter by the difference.
  const int leftWidth = std::max(0, settings.Int("SpPos").value_or(300));
  const QList<int> sizes = F.Splitter1->sizes();
  // The left pane gets the stored width and the right one the rest of the current total: with 249
  // and 951, a stored 300 gives 300 and 900. The lower bound of 0 covers a stored width larger
  // than the total.
  F.Splitter1->setSizes({leftWidth, std::max(0, sizes.value(0) + sizes.value(1) - leftWidth)});
  F.CheckFilter->setChecked(settings.Bool("CheckFilter").value_or(true));
  F.CheckEnlarge->setChecked(settings.Bool("EnlargeSmallPictures").value_or(false));
  F.CheckActive->setChecked(settings.Bool("CheckActive").value_or(false));
  F.Animate->setChecked(settings.Bool("Animate").value_or(true));
  F.FColour->CheckColour->setChecked(settings.Bool("ColourManagement").value_or(true));
  // Set by hand in the file: the loader process and its time limit per file.
  if (auto on = settings.Bool("DecoderProcess")) GuardedLoadSettings().Enabled = *on;
  // The file gives seconds, the setting holds milliseconds. Limiting to 1 to 3600 before
  // multiplying keeps the product within int: 5000 becomes 3600000.
  if (auto s = settings.Int("DecoderTimeLimit")) GuardedLoadSettings().TimeLimitMs = std::clamp(*s, 1, 3600) * 1000;
  F.FTreePane.SetShowHidden(settings.Bool("ShowHiddenFiles").value_or(false));
  F.FlatBackground = settings.Bool("FlatBackground").value_or(false);
  F.FRotation.ReadSettings(settings);
  F.FViewing.Read(settings);
  TTiledView::ReadSettings(settings);
  F.Properties->Read(settings);
  F.FSort.Read(settings);
  F.FFileOps.Read(settings);
  // Done after move and resize, so that the stored place is the one the window returns to. The OR
  // keeps its other state flags.
  if (settings.Bool("Maximized").value_or(false)) F.setWindowState(F.windowState() | Qt::WindowMaximized);
  F.Strip->SetShown(settings.Bool("ThumbnailStrip").value_or(false));
}

void TSettingsBinding::Write() {
  // This write covers whatever was pending, so the timer need not fire again for it.
  if (FDelay) FDelay->stop();
  const QString treePath = F.TreeSelectedPath();
  // A maximized or full-screen window stores the place it returns to.
  const bool maximized = F.isMaximized() || (F.isFullScreen() && F.FMaximizedBeforeFullScreen);
  QRect place(F.pos(), F.size());
  if (F.isMaximized() || F.isFullScreen()) {
    // pos() and move() count the window frame while normalGeometry() does not, so the frame's
    // offset is taken off. With a 30-pixel title bar and no side border, a normal geometry at
    // (100, 130) is stored as (100, 100). Without this the window would shift by the frame at each
    // restart.
    const QPoint frameOffset = F.geometry().topLeft() - F.frameGeometry().topLeft();
    place = QRect(F.normalGeometry().topLeft() - frameOffset, F.normalGeometry().size());
  }
  const QString b = TSettingsFile::BoolText(true), f = TSettingsFile::BoolText(false);
  std::vector<std::pair<QString, QString>> lines = {
      {"Top", QString::number(place.y())},
      {"Left", QString::number(place.x())},
      {"Width", QString::number(place.width())},
      {"Height", QString::number(place.height())},
      {"Maximized", maximized ? b : f},
      {"Opendir", FolderPart(F.FOpenDialogFileName)},
      {"Scvedir", FolderPart(F.FSaveDialogFileName)},
      {"OpendirFilter", QString::number(F.FOpenFilterIndex)},
      {"SavedirFilter", QString::number(F.FSaveFilterIndex)},
      {"ExDir", F.FTreePane.ShownFolder(treePath)},
      {"LastFile", F.LastFile()},
      {"FOpenFileName", F.FOpenFileName},
      {"FSaveFileName", F.FSaveFileName},
      // Full screen hides the tree: the width it comes back with.
      {"SpPos",
       QString::number(F.LeftPanel->isHidden() ? F.FTreeWidthBeforeFullScreen : F.Splitter1->sizes().value(0))},
      {"CheckFilter", F.CheckFilter->isChecked() ? b : f},
      {"CheckActive", F.CheckActive->isChecked() ? b : f},
      {"Animate", F.Animate->isChecked() ? b : f},
      {"EnlargeSmallPictures", F.CheckEnlarge->isChecked() ? b : f},
      {"ColourManagement", F.FColour->CheckColour->isChecked() ? b : f},
      {"ShowHiddenFiles", F.FTreePane.ShowHidden() ? b : f},
      {"FlatBackground", F.FlatBackground ? b : f},
      {"ThumbnailStrip", F.Strip->Shown() ? b : f},
  };
  // Until the user has answered there is no line, so the question stays open instead of being
  // stored as a no.
  if (auto line = F.FRotation.SettingsLine()) lines.push_back(*line);
  // These helpers append their own keys, the counterparts of their Read calls above; a key added
  // on one side needs its match on the other.
  F.FViewing.Write(lines);
  F.Properties->Write(lines);
  F.FSort.Write(lines);
  F.FFileOps.Write(lines);
  TSettingsFile::Save(FileName, lines, "[Orvalis]");
}
