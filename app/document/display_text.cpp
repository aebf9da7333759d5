/*
 * Walks text one UTF-8 sequence at a time, either to escape it for display or JSON or to check it.
 * All three public functions rely on the same decoder and advance by the length it returns. Where
 * it returns 0, the two escaping functions replace that single byte and resume at the next, so
 * valid text after a broken sequence is kept.
 */
#include "app/document/display_text.h"

#include <cstdint>
#include <cstdio>

namespace {

// Length of the valid UTF-8 sequence at S[I] (1 to 4), or 0 when the bytes
// there are not one (overlong forms, surrogates and values past U+10FFFF
// included); Code receives its value.
size_t Utf8Sequence(const std::string& S, size_t I, uint32_t& Code) {
  // Plain char may be signed; without the cast, bytes from 0x80 up would fail the range tests
  // below.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(S[I + k]); };
  const unsigned char c = b(0);
  size_t n;
  if (c < 0x80) {
    Code = c;
    return 1;
  }
  // C0 and C1 could only start overlong forms, and F5 and above only values past U+10FFFF, so
  // neither range is accepted as a lead byte.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    Code = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    Code = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    Code = c & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which reads the n - 1 bytes that follow.
  if (I + n > S.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    Code = (Code << 6) | (b(k) & 0x3F);
  }
  // The lead byte alone does not rule these out: E0 80 80 decodes to 0 and ED A0 80 to the
  // surrogate 0xD800.
  if ((n == 3 && Code < 0x800) || (n == 4 && (Code < 0x10000 || Code > 0x10FFFF)) ||
      (Code >= 0xD800 && Code <= 0xDFFF))
    return 0;
  return n;
}

std::string Hex(const char* Format, unsigned Value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, Format, Value);
  return buf;
}

}  // namespace

std::string DisplayText(const std::string& Text) {
  std::string out;
  out.reserve(Text.size());
  for (size_t i = 0; i < Text.size();) {
    uint32_t code = 0;
    const size_t n = Utf8Sequence(Text, i, code);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (code == '\n') out += "\\n";
    else if (code == '\t') out += "\\t";
    else if (code == '\r') out += "\\r";
    else if (code < 0x20 || code == 0x7F) out += Hex("\\x%02X", code);
    else if (code >= 0x80 && code < 0xA0) out += Hex("\\u%04X", code);
    else out.append(Text, i, n);
    i += n;
  }
  return out;
}

std::string JsonText(const std::string& Text) {
  std::string out;
  out.reserve(Text.size());
  for (size_t i = 0; i < Text.size();) {
    uint32_t code = 0;
    const size_t n = Utf8Sequence(Text, i, code);
    if (n == 0) {
      out += "\\uFFFD";
      ++i;
      continue;
    }
    if (code == '"') out += "\\\"";
    else if (code == '\\') out += "\\\\";
    else if (code == '\n') out += "\\n";
    else if (code == '\r') out += "\\r";
    else if (code == '\t') out += "\\t";
    else if (code < 0x20 || code == 0x7F || (code >= 0x80 && code < 0xA0)) out += Hex("\\u%04x", code);
    else out.append(Text, i, n);
    i += n;
  }
  return out;
}

bool IsValidUtf8(const std::string& Text) {
  for (size_t i = 0; i < Text.size();) {
    uint32_t code = 0;
    const size_t n = Utf8Sequence(Text, i, code);
    if (n == 0) return false;
    i += n;
  }
  return true;
}
