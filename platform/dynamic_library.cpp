/*
 * Opens shared libraries through dlopen and hands out addresses from them. Load builds a full path
 * from ProgramFolder, or from the test folder kept in function statics, and collects the reason
 * for each failed attempt in FLastError. Symbol and Unload work on the one handle Load leaves
 * behind; until Load succeeds, Symbol returns null.
 */
#include "platform/dynamic_library.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string& TestFolder() {
  static std::string folder;
  return folder;
}
bool& TestFolderSet() {
  static bool set = false;
  return set;
}

bool IsRegularFile(const std::string& Path) {
  struct stat st;
  return ::stat(Path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string ProgramFolder() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return std::string();
  std::string path(buf, size_t(n));
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

void SetLibrarySearchFolderForTests(const std::string& Folder) {
  TestFolder() = Folder;
  TestFolderSet() = !Folder.empty();
}

bool TDynamicLibrary::Load(const std::string& SoName, bool TestsMayRedirect) {
  // A second call keeps the library already open, whatever name it asks for.
  if (FHandle) return true;
  FLastError.clear();
  std::string tried;
  auto attempt = [&](const std::string& What) {
    // RTLD_NOW makes unresolved functions fail here rather than at their first call.
    void* h = ::dlopen(What.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* why = ::dlerror();
      tried += (tried.empty() ? "" : "; ") + What + (why ? std::string(" (") + why + ")" : std::string());
    }
    return h;
  };
  // A full path for the program's folder: dlopen of a bare name would not
  // look there, and a relative one would depend on the working directory.
  const bool redirected = TestsMayRedirect && TestFolderSet();
  const std::string folder = redirected ? TestFolder() : ProgramFolder();
  if (!folder.empty() && folder[0] == '/') {
    const std::string local = folder + "/" + SoName;
    if (IsRegularFile(local))
      FHandle = attempt(local);
    else
      tried = local + " (not found)";
  }
  // The system loader by soname: its cache and standard folders only.
  if (!FHandle && !redirected) FHandle = attempt(SoName);
  if (!FHandle) FLastError = "Tried " + tried;
  return FHandle != nullptr;
}

void TDynamicLibrary::Unload() {
  if (FHandle) ::dlclose(FHandle);
  // Clearing the handle lets a repeated Unload, such as the destructor's, do nothing.
  FHandle = nullptr;
}

void* TDynamicLibrary::Symbol(const char* Name) const {
  if (!FHandle) return nullptr;
  return ::dlsym(FHandle, Name);
}
