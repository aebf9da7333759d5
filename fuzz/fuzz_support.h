// What every fuzz target shares: failures the code under test may report are
// ordinary outcomes, anything else found is a fault that stops the run.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace fuzz {

// Reports a fault of Target and aborts, so the fuzzer keeps the input.
[[noreturn]] inline void Fault(const char* Target, const char* What) {
  std::fprintf(stderr, "%s: %s\n", Target, What);
  std::fflush(stderr);
  std::abort();
}

// Runs Step and swallows the failures the readers and writers may raise.
template <class F>
void Tolerate(F&& Step) {
  try {
    Step();
  } catch (const std::exception&) {  // EImagingError and the libraries' own
  }
}

}  // namespace fuzz
