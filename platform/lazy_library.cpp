/*
 * Loads a shared library once, on the first Resolve from whichever thread, then looks up each
 * requested symbol by name.
 */
#include "platform/lazy_library.h"

#include "engine/errors.h"

void* TLazyLibrary::Resolve(const char* Name) {
  std::call_once(FOnce, [this] { FLibrary.Load(FSoName, false); });
  if (!FLibrary.Loaded())
    throw EImagingError(std::string(FTitle) + " is not available (" + FLibrary.LastError() + ")");
  void* address = FLibrary.Symbol(Name);
  if (!address) throw EImagingError(std::string(FTitle) + " has no function " + Name);
  return address;
}
