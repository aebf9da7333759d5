// A loader process for the tests only: files whose content starts with one
// of the words below make it fail the way a broken decoder would; every
// other file decodes as in orvalis-loader.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <vector>

#include "app/document/guarded_load.h"

int main(int argc, char** argv) {
  return RunLoaderHelper(argc, argv, [](const std::string& File) {
    char head[16] = {};
    std::ifstream(File, std::ios::binary).read(head, sizeof(head) - 1);
    if (std::strncmp(head, "FAULT-CRASH", 11) == 0) {
      ::signal(SIGSEGV, SIG_DFL);  // the sanitizer's handler would turn it into an exit
      ::raise(SIGSEGV);
    }
    if (std::strncmp(head, "FAULT-ABORT", 11) == 0) std::abort();
    if (std::strncmp(head, "FAULT-HOG", 9) == 0) {
      // Touches memory until the process's limit stops it.
      std::vector<void*> blocks;
      for (;;) {
        void* p = std::malloc(size_t(32) << 20);
        if (!p) throw std::bad_alloc();
        std::memset(p, 1, size_t(32) << 20);
        blocks.push_back(p);
      }
    }
    if (std::strncmp(head, "FAULT-HANG", 10) == 0)
      for (;;) ::pause();
  });
}
