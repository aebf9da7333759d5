// Outside text shown safely: controls escaped, invalid UTF-8 replaced.
#include <gtest/gtest.h>

#include "app/document/display_text.h"

namespace {

// One table drives both functions: every raw input goes through DisplayText and JsonText and must
// match its own expected text.
TEST(DisplayText, ControlsAreEscapedAndInvalidBytesReplaced) {
  struct Case {
    std::string In, Shown, Json;
  };
  const Case cases[] = {
      {"plain.png", "plain.png", "plain.png"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\x1b[31mred", "a\\x1B[31mred", "a\\u001b[31mred"},
      {"line\nbreak\ttab\r", "line\\nbreak\\ttab\\r", "line\\nbreak\\ttab\\r"},
      {"x\xFFy", "x\xEF\xBF\xBDy", "x\\uFFFDy"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", "\\uFFFD\\uFFFD"},      // overlong '/'
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "\\uFFFD\\uFFFD\\uFFFD"},  // a surrogate
      {"cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD", "cut\\uFFFD\\uFFFD"},
      {"\xC2\x9B" "c1", "\\u009Bc1", "\\u009bc1"},                        // C1 CSI
      {"q\"b\\", "q\"b\\", "q\\\"b\\\\"},
      {std::string("nul\0x", 5), "nul\\x00x", "nul\\u0000x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DisplayText(c.In), c.Shown) << c.In;
    EXPECT_EQ(JsonText(c.In), c.Json) << c.In;
  }
}

}  // namespace
