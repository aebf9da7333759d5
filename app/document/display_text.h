// Text that came from outside (file names above all) made safe to show: on
// a terminal a name must not move the cursor or change colours, in the
// status bar it must not break the line, and JSON must stay valid UTF-8.
#pragma once

#include <string>

// Control characters as escapes (\n, \t, \r, \xHH; C1 controls as \u00HH),
// every byte that is not part of valid UTF-8 as U+FFFD.
std::string DisplayText(const std::string& Text);
// The body of a JSON string: quotes, backslashes and controls escaped,
// invalid UTF-8 as \uFFFD.
std::string JsonText(const std::string& Text);
// True when Text is valid UTF-8 throughout (JsonText then loses nothing).
bool IsValidUtf8(const std::string& Text);
