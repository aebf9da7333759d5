/*
 * Creates a uniquely named directory under TMPDIR, or under /tmp when that is unset or empty, and
 * removes it with its files on destruction; FDir stays empty if creation fails, and the destructor
 * then does nothing.
 */
#include "tests/raster2/raster_test_util.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>

namespace rastertest {

TTempDir::TTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/raster2-test-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data())) FDir = buf.data();
}

TTempDir::~TTempDir() {
  if (FDir.empty()) return;
  if (DIR* dir = ::opendir(FDir.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") ::unlink((FDir + "/" + name).c_str());
    }
    ::closedir(dir);
  }
  ::rmdir(FDir.c_str());
}

}  // namespace rastertest
