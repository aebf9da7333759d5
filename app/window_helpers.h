// Small helpers every room of the window uses: string conversion, paths,
// whether the window loads a file name.
#pragma once

#include <QFileInfo>
#include <QString>
#include <chrono>
#include <string>

#include "app/document/image_document.h"
#include "engine/file_format.h"

inline QString Q(const std::string& s) {
  return QString::fromStdString(s);
}
inline std::string S(const QString& s) {
  return s.toStdString();
}

inline int64_t NowUs() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// Folder part of a path, through its last '/' ("" when there is none).
inline QString FolderPart(const QString& Path) {
  const qsizetype slash = Path.lastIndexOf('/');
  return slash < 0 ? QString() : Path.left(slash + 1);
}

inline QString WithSlash(QString Path) {
  if (!Path.endsWith('/')) Path += '/';
  return Path;
}

inline bool FileExists(const QString& Path) {
  QFileInfo info(Path);
  return !Path.isEmpty() && info.exists() && !info.isDir();
}

inline bool FolderExists(const QString& Path) {
  return !Path.isEmpty() && QFileInfo(Path).isDir();
}

// A name the window loads: one an engine format claims, or one with an
// extension of the document's own rows.
inline bool IsLoadable(const QString& FileName) {
  const std::string name = S(FileName);
  return FindFormatByFileName(name) || TImageDocument::IsSupportedExtension(LowerExtension(name));
}

inline const QString AppName = "Orvalis";
inline const QString DesignCaption = "Orvalis 1.0.0.9";
