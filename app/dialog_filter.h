// The filter list shared by the open and save dialogs: the engine's saving
// formats, the formats the window writes through other back ends, and one
// entry in front that accepts all of them.
#pragma once

#include <QString>
#include <QStringList>
#include <string>

// EngineFilter is the engine's filter text for saving ("desc|masks|desc|masks"),
// CombinedText the caption of the all-formats entry. The result is in the
// "desc|masks|" pair syntax, every element followed by "|".
std::string BuildDialogFilter(const std::string& EngineFilter, const std::string& CombinedText);

// The pairs of a "desc|masks|..." filter as Qt name filters, "desc (*.a *.b)".
QStringList DialogNameFilters(const QString& DialogFilter);

// The masks of a Qt name filter ("*.a", "*.b"; empty for a malformed one).
QStringList NameFilterMasks(const QString& NameFilter);
