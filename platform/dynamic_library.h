// Libraries bound at run time by function name: looked for in the program's
// own folder first, then by soname through the system loader, never in the
// working directory.
#pragma once

#include <string>

class TDynamicLibrary {
 public:
  TDynamicLibrary() = default;
  ~TDynamicLibrary() { Unload(); }
  TDynamicLibrary(const TDynamicLibrary&) = delete;
  TDynamicLibrary& operator=(const TDynamicLibrary&) = delete;

  // Loads SoName (a bare file name such as "libwebp.so.7"). On failure the
  // library stays unloaded and LastError names every place that was tried.
  // Libraries outside the tests' reach ignore SetLibrarySearchFolderForTests.
  bool Load(const std::string& SoName, bool TestsMayRedirect = true);
  void Unload();
  bool Loaded() const { return FHandle != nullptr; }
  // The address of Name, or null when the library lacks it.
  void* Symbol(const char* Name) const;
  const std::string& LastError() const { return FLastError; }

 private:
  void* FHandle = nullptr;
  std::string FLastError;
};

// The folder the running program lives in ("" when it cannot be told).
std::string ProgramFolder();

// For tests only: look for libraries in Folder alone (no system loader);
// an empty Folder restores the normal search. Bindings already loaded keep
// their library until they are released.
void SetLibrarySearchFolderForTests(const std::string& Folder);
