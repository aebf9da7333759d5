/*
 * Builds error texts, turns the exception being handled into an EImagingError, and groups integers
 * for display. ReraiseImaging and RaiseImagingWrapped use a bare throw to recover the current
 * exception's type, so with no exception active they end the program. The first edits an
 * EImagingError by reference and keeps its class; the second builds a fresh one.
 */
#include "engine/errors.h"

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <locale>

std::string FormatStr(const char* Fmt, ...) {
  va_list args;
  va_start(args, Fmt);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, Fmt, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    out.resize(size_t(n));
    std::vsnprintf(out.data(), size_t(n) + 1, Fmt, args);
  }
  va_end(args);
  return out;
}

std::string ComposeWrapped(const std::string& Msg, const std::string& Original) {
  return Msg + " Exception Message: " + Original;
}

void ReraiseImaging(const std::string& Msg) {
  try {
    throw;
  } catch (EImagingError& e) {
    e.SetMessage(ComposeWrapped(Msg, e.Message()));
    throw;
  } catch (const std::exception& e) {
    throw EImagingError(ComposeWrapped(Msg, e.what()));
  } catch (...) {
    throw EImagingError(ComposeWrapped(Msg, "unknown error"));
  }
}

void RaiseImagingWrapped(const std::string& Msg) {
  try {
    throw;
  } catch (const std::exception& e) {
    throw EImagingError(ComposeWrapped(Msg, e.what()));
  } catch (...) {
    throw EImagingError(ComposeWrapped(Msg, "unknown error"));
  }
}

namespace {
char UserThousandsSeparator() {
  static const char sep = [] {
    try {
      char c = std::use_facet<std::numpunct<char>>(std::locale("")).thousands_sep();
      return c ? c : ',';
    } catch (...) {
      return ',';
    }
  }();
  return sep;
}
}  // namespace

std::string FormatThousands(int64_t Value) {
  bool neg = Value < 0;
  // Negating in unsigned arithmetic keeps the lowest int64_t defined; -Value would overflow for
  // it.
  uint64_t v = neg ? uint64_t(0) - uint64_t(Value) : uint64_t(Value);
  std::string digits = std::to_string(v);
  std::string out;
  int count = 0;
  for (size_t i = digits.size(); i-- > 0;) {
    out.insert(out.begin(), digits[i]);
    // 1234567 becomes 1,234,567 with a comma separator; i > 0 stops 123456 from gaining a leading
    // one.
    if (++count % 3 == 0 && i > 0) out.insert(out.begin(), UserThousandsSeparator());
  }
  if (neg) out.insert(out.begin(), '-');
  return out;
}
