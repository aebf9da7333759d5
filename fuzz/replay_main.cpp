// Replays inputs through the fuzz target without libFuzzer: every file named
// on the command line, or found below a named folder, runs once. The name is
// printed before the run so that a crash names its input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size);

namespace fs = std::filesystem;

namespace {

// Bigger files are skipped and counted; libFuzzer caps its inputs the same way.
constexpr std::uintmax_t DefaultMaxBytes = 1 << 20;

bool RunFile(const fs::path& Path) {
  std::ifstream file(Path, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "cannot read %s\n", Path.c_str());
    return false;
  }
  std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  std::printf("%s\n", Path.c_str());
  std::fflush(stdout);
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::uintmax_t maxBytes = DefaultMaxBytes;
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--max-bytes=", 0) == 0) {
      maxBytes = std::stoull(arg.substr(12));
      continue;
    }
    std::error_code ec;
    if (fs::is_directory(arg, ec)) {
      for (const auto& entry : fs::recursive_directory_iterator(arg, ec))
        if (entry.is_regular_file()) files.push_back(entry.path());
    } else {
      files.emplace_back(arg);
    }
  }
  // A fixed order makes two runs comparable.
  std::sort(files.begin(), files.end());
  int run = 0, skipped = 0, unreadable = 0;
  for (const fs::path& f : files) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(f, ec);
    if (!ec && size > maxBytes) {
      ++skipped;
      continue;
    }
    if (RunFile(f))
      ++run;
    else
      ++unreadable;
  }
  std::printf("%d file(s) run, %d skipped above %ju bytes, %d unreadable\n", run, skipped, maxBytes, unreadable);
  return unreadable == 0 && run > 0 ? 0 : 1;
}
