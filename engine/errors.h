// Engine exceptions and the message-wrapping rules shared by every module.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

// Base of every engine failure. The text can be rewritten in place so that a
// caller can put its own context in front and rethrow the very same object.
class EImagingError : public std::runtime_error {
 public:
  explicit EImagingError(const std::string& Message) : std::runtime_error(Message), FMessage(Message) {}
  const char* what() const noexcept override { return FMessage.c_str(); }
  const std::string& Message() const { return FMessage; }
  void SetMessage(const std::string& Message) { FMessage = Message; }

 private:
  std::string FMessage;
};

// printf-style formatting into a std::string.
std::string FormatStr(const char* Fmt, ...) __attribute__((format(printf, 1, 2)));

// "<Msg> Exception Message: <original>" as used for every wrapped failure.
std::string ComposeWrapped(const std::string& Msg, const std::string& Original);

// To be called only inside a catch block. An EImagingError (or subclass) gets
// Msg put in front of its text and is rethrown as the same object, keeping its
// class; any other exception becomes a new EImagingError with the combined text.
[[noreturn]] void ReraiseImaging(const std::string& Msg);

// To be called only inside a catch block: raises a new EImagingError whose
// text is Msg followed by the handled exception's text.
[[noreturn]] void RaiseImagingWrapped(const std::string& Msg);

// Thousands-grouped integer using the user's locale separator ("%.0n").
std::string FormatThousands(int64_t Value);
