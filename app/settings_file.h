// The settings file: key=value lines, read by key and written in a fixed order.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <utility>
#include <vector>

class TSettingsFile {
 public:
  // Reads FileName; a missing or unreadable file leaves no values.
  void Load(const QString& FileName);

  // Value of the first line whose name equals Key (letter case ignored);
  // nothing when no line has that name.
  std::optional<QString> Value(const QString& Key) const;
  // Decimal integer (optional sign, 32 bits); nothing when missing or unparsable.
  std::optional<int> Int(const QString& Key) const;
  // "True"/"False" in any letter case, or a number (0 is false).
  std::optional<bool> Bool(const QString& Key) const;

  // Lines in the order given, each "Key=Value" and a line break, after the
  // section header when one is given; false when the file could not be
  // written.
  static bool Save(const QString& FileName, const std::vector<std::pair<QString, QString>>& Lines,
                   const QString& Section = {});

  static std::optional<int> ParseInt(const QString& Text);
  static std::optional<bool> ParseBool(const QString& Text);
  static QString BoolText(bool Value) { return Value ? "True" : "False"; }

 private:
  QStringList FLines;
};
