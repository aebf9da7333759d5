// Fuzz target for the thumbnail service's own readers: the input as a
// JPEG (its markers, profile segments and Exif thumbnail, the reduced
// decode outside the engine, the engine's reader after it), and as the
// cache entry of that file (read without the engine when it is a plain
// PNG). Every outcome is fine but a crash or a sanitizer report.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "app/document/thumbnail_cache.h"
#include "engine/md5.h"

namespace {

// Kept until the exit handler has removed the folder.
const std::string& Folder() {
  static const std::string* dir = [] {
    char templ[] = "/tmp/orvalis-fuzz-thumbnail-XXXXXX";
    const char* made = ::mkdtemp(templ);
    if (!made) std::abort();
    ::setenv("XDG_CACHE_HOME", (std::string(made) + "/cache").c_str(), 1);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(Folder(), ignored);
    });
    return new std::string(made);
  }();
  return *dir;
}

void Write(const std::string& Path, const void* Data, size_t Size) {
  FILE* f = std::fopen(Path.c_str(), "wb");
  if (!f) return;
  if (Size) std::fwrite(Data, 1, Size, f);
  std::fclose(f);
}

void Chunk(std::string& Out, const char* Type, const std::string& Body) {
  const uint32_t n = uint32_t(Body.size());
  const char len[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  Out.append(len, 4);
  Out.append(Type, 4);
  Out += Body;
  Out.append(4, '\0');  // readers of the cache do not check CRCs
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string file = Folder() + "/in.jpg";
  const std::string cache = Folder() + "/cache/thumbnails";
  std::error_code ignored;
  std::filesystem::remove_all(cache, ignored);
  Write(file, Data, Size);
  const timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimes(file.c_str(), times);

  TThumbnailService service(1);
  service.UseGuardedLoader = false;
  service.Make(file, 128);

  // The same bytes under the file's keys, as a cache entry: the keys go
  // right after the header chunk, where a thumbnailer writes them.
  static const uint8_t Signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (Size >= 33 && std::memcmp(Data, Signature, 8) == 0) {
    std::string entry(reinterpret_cast<const char*>(Data), 33);
    Chunk(entry, "tEXt", std::string("Thumb::URI") + '\0' + FileUri(file));
    Chunk(entry, "tEXt", std::string("Thumb::MTime") + '\0' + "1000000000");
    entry.append(reinterpret_cast<const char*>(Data) + 33, Size - 33);
    std::filesystem::remove_all(cache, ignored);
    std::filesystem::create_directories(cache, ignored);
    ::mkdir((cache + "/normal").c_str(), 0700);
    Write(cache + "/normal/" + Md5Hex(FileUri(file)) + ".png", entry.data(), entry.size());
    service.Make(file, 128);
  }
  return 0;
}
