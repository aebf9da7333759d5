#include "app/settings_binding.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

#include "app/main_form.h"
#include "app/settings_file.h"
#include "app/thumbnail_strip.h"
#include "app/window_helpers.h"

void TSettingsBinding::Locate() {
  LocalAppDataDir = WithSlash(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
  const QString base = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
  FileName = LocalAppDataDir + base + "/" + base + ".ini";
  if (!FolderExists(LocalAppDataDir + base)) QDir().mkpath(LocalAppDataDir + base);
}

void TSettingsBinding::Read() {
  TSettingsFile settings;
  settings.Load(FileName);
  const int top = settings.Int("Top").value_or(185);
  const int left = settings.Int("Left").value_or(351);
  const int width = settings.Int("Width").value_or(1201);
  const int height = settings.Int("Height").value_or(791);
  F.move(left, top);
  F.resize(width, height);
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
  F.Splitter1->setSizes({leftWidth, std::max(0, sizes.value(0) + sizes.value(1) - leftWidth)});
  F.CheckFilter->setChecked(settings.Bool("CheckFilter").value_or(true));
  F.CheckEnlarge->setChecked(settings.Bool("EnlargeSmallPictures").value_or(false));
  F.CheckActive->setChecked(settings.Bool("CheckActive").value_or(false));
  F.Animate->setChecked(settings.Bool("Animate").value_or(false));
  F.FColour->CheckColour->setChecked(settings.Bool("ColourManagement").value_or(true));
  F.Strip->SetShown(settings.Bool("ThumbnailStrip").value_or(false));
}

void TSettingsBinding::Write() {
  const QString treePath = F.TreeSelectedPath();
  const QString b = TSettingsFile::BoolText(true), f = TSettingsFile::BoolText(false);
  const std::vector<std::pair<QString, QString>> lines = {
      {"Top", QString::number(F.pos().y())},
      {"Left", QString::number(F.pos().x())},
      {"Width", QString::number(F.width())},
      {"Height", QString::number(F.height())},
      {"Opendir", FolderPart(F.FOpenDialogFileName)},
      {"Scvedir", FolderPart(F.FSaveDialogFileName)},
      {"OpendirFilter", QString::number(F.FOpenFilterIndex)},
      {"SavedirFilter", QString::number(F.FSaveFilterIndex)},
      {"ExDir", F.FTreePane.ShownFolder(treePath)},
      {"LastFile", F.LastFile()},
      {"FOpenFileName", F.FOpenFileName},
      {"FSaveFileName", F.FSaveFileName},
      {"SpPos", QString::number(F.Splitter1->sizes().value(0))},
      {"CheckFilter", F.CheckFilter->isChecked() ? b : f},
      {"CheckActive", F.CheckActive->isChecked() ? b : f},
      {"Animate", F.Animate->isChecked() ? b : f},
      {"EnlargeSmallPictures", F.CheckEnlarge->isChecked() ? b : f},
      {"ColourManagement", F.FColour->CheckColour->isChecked() ? b : f},
      {"ThumbnailStrip", F.Strip->Shown() ? b : f},
  };
  TSettingsFile::Save(FileName, lines);
}
