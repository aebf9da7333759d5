// A system library whose functions are bound when first called. The SVG and
// HEIF back ends pull in dozens of libraries (a graphics and text stack, four
// video codecs); loading them only when a drawing or a HEIF picture is met
// keeps every other run of the converter and the window from paying for them
// at start-up.
#pragma once

#include <mutex>
#include <string>

#include "platform/dynamic_library.h"

class TLazyLibrary {
 public:
  // SoName as for TDynamicLibrary::Load; Title names the library in errors.
  TLazyLibrary(const char* SoName, const char* Title) : FSoName(SoName), FTitle(Title) {}

  // The address of Name, loading the library on first use. Throws
  // EImagingError naming the library when it or the function is missing.
  void* Resolve(const char* Name);

  // Fn's own type for a function declared by the library's header.
  template <typename F>
  F* Get(const char* Name) {
    return reinterpret_cast<F*>(Resolve(Name));
  }

 private:
  const char* FSoName;
  const char* FTitle;
  std::once_flag FOnce;
  // Never unloaded: these libraries keep state (type registries, thread
  // pools) that must outlive every object they handed out, up to exit.
  TDynamicLibrary& FLibrary = *new TDynamicLibrary;
};

// LAZY_CALL(Lib, heif_context_alloc)() calls the library's function through Lib.
#define LAZY_CALL(Lib, Fn) ((Lib).Get<decltype(Fn)>(#Fn))
