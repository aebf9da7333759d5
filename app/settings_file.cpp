/*
 * Reads key=value lines into memory and answers lookups by scanning them from the top, so the
 * first line with a matching name wins. The typed readers run a strict parse over that lookup, and
 * a value that does not parse looks the same to the caller as a missing one. Saving is independent
 * of loading: it writes just the lines it is handed.
 */
#include "app/settings_file.h"

#include <QSaveFile>
#include <cmath>

#include "app/language.h"

void TSettingsFile::Load(const QString& FileName) { FLines = ReadTextLines(FileName); }

std::optional<QString> TSettingsFile::Value(const QString& Key) const {
  for (const QString& line : FLines) {
    const qsizetype eq = line.indexOf('=');
    // Lines without '=', such as a section header, are passed over.
    if (eq < 0) continue;
    // The first '=' splits the line, so "Key=a=b" gives "a=b". Blanks are kept: "Key =x" does not
    // match "Key".
    if (line.left(eq).compare(Key, Qt::CaseInsensitive) == 0) return line.mid(eq + 1);
  }
  return std::nullopt;
}

std::optional<int> TSettingsFile::Int(const QString& Key) const {
  auto v = Value(Key);
  return v ? ParseInt(*v) : std::nullopt;
}

std::optional<bool> TSettingsFile::Bool(const QString& Key) const {
  auto v = Value(Key);
  return v ? ParseBool(*v) : std::nullopt;
}

std::optional<int> TSettingsFile::ParseInt(const QString& Text) {
  // QString::toInt would also take surrounding blanks; the settings do not.
  if (Text.isEmpty() || Text.trimmed().size() != Text.size()) return std::nullopt;
  bool ok = false;
  const int v = Text.toInt(&ok, 10);
  return ok ? std::optional<int>(v) : std::nullopt;
}

std::optional<bool> TSettingsFile::ParseBool(const QString& Text) {
  if (Text.compare("True", Qt::CaseInsensitive) == 0) return true;
  if (Text.compare("False", Qt::CaseInsensitive) == 0) return false;
  if (Text.isEmpty() || Text.trimmed().size() != Text.size()) return std::nullopt;
  bool ok = false;
  const double v = Text.toDouble(&ok);
  // NaN differs from 0 and would otherwise read as true.
  if (!ok || std::isnan(v)) return std::nullopt;
  // "0.0" gives false, "-1" and "0.5" give true.
  return v != 0.0;
}

bool TSettingsFile::Save(const QString& FileName, const std::vector<std::pair<QString, QString>>& Lines,
                         const QString& Section) {
  QByteArray data;
  if (!Section.isEmpty()) data += (Section + "\n").toUtf8();
  for (const auto& [key, value] : Lines) data += (key + "=" + value + "\n").toUtf8();
  // Written beside the old file and renamed over it, so a failed write never
  // leaves half a settings file behind.
  QSaveFile file(FileName);
  if (!file.open(QIODevice::WriteOnly)) return false;
  file.write(data);
  // commit() also fails when an earlier write failed, so the result of write() needs no check of
  // its own.
  return file.commit();
}
