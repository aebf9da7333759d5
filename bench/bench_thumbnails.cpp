// Thumbnails of a folder of 12-megapixel JPEGs (no embedded thumbnail): the
// first screen of the strip (18 thumbnails) made cold and taken from the
// cache, and the whole folder made cold, on every usable core. The folder is
// made once per run in a private temporary folder (ORVALIS_THUMB_BENCH_COUNT
// photos, default 60); the thumbnail cache lives there too.
// ORVALIS_THUMB_BENCH_DIR names a folder of JPEG photos to use instead (the
// side-by-side script's, shared with vipsthumbnail).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/document/thumbnail_cache.h"
#include "engine/cores.h"
#include "engine/file_format.h"
#include "engine/image_data.h"

namespace {

constexpr int FirstScreen = 18;

struct TPhotoFolder {
  std::string Root;
  std::vector<std::string> Files;
  TPhotoFolder() {
    char templ[] = "/tmp/orvalis-thumb-bench-XXXXXX";
    Root = ::mkdtemp(templ);
    ::setenv("XDG_CACHE_HOME", (Root + "/cache").c_str(), 1);
    if (const char* given = std::getenv("ORVALIS_THUMB_BENCH_DIR"); given && *given) {
      for (const auto& e : std::filesystem::directory_iterator(given))
        if (e.path().extension() == ".jpg") Files.push_back(std::filesystem::absolute(e.path()).string());
      std::sort(Files.begin(), Files.end());
      return;
    }
    const char* env = std::getenv("ORVALIS_THUMB_BENCH_COUNT");
    const int count = env ? std::max(FirstScreen, std::atoi(env)) : 60;
    TImageData img{};
    NewImage(4000, 3000, ifR8G8B8, img);
    for (int i = 0; i < count; ++i) {
      // A textured gradient, different in every photo, so the entropy
      // decoder has real work.
      uint32_t seed = uint32_t(i) * 2654435761u + 1;
      for (int32_t y = 0; y < img.Height; ++y) {
        uint8_t* row = img.Bits + size_t(y) * img.Width * 3;
        for (int32_t x = 0; x < img.Width; ++x) {
          seed = seed * 1664525u + 1013904223u;
          const uint8_t noise = uint8_t(seed >> 28);
          row[x * 3] = uint8_t((x / 16 + i * 9) + noise);
          row[x * 3 + 1] = uint8_t((y / 12) + noise);
          row[x * 3 + 2] = uint8_t(((x + y) / 24) ^ (i * 31));
        }
      }
      const std::string file = Root + "/photo" + std::to_string(1000 + i) + ".jpg";
      SaveImageToFile(file, img);
      Files.push_back(file);
    }
    FreeImage(img);
  }
  ~TPhotoFolder() { std::system(("rm -rf '" + Root + "'").c_str()); }
  void DropCache() const { std::system(("rm -rf '" + Root + "/cache'").c_str()); }
};

TPhotoFolder& Folder() {
  static TPhotoFolder folder;
  return folder;
}

void MakeAll(TThumbnailService& Service, const std::vector<std::string>& Files, size_t Count) {
  for (size_t i = 0; i < Count; ++i) Service.Request(Files[i], 128, int64_t(Count - i));
  Service.WaitIdle();
}

void BM_ThumbnailsFirstScreenCold(benchmark::State& State) {
  TPhotoFolder& folder = Folder();
  for (auto _ : State) {
    State.PauseTiming();
    folder.DropCache();
    State.ResumeTiming();
    TThumbnailService service;
    MakeAll(service, folder.Files, FirstScreen);
  }
  State.counters["cores"] = UsableCores();
}
BENCHMARK(BM_ThumbnailsFirstScreenCold)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ThumbnailsFirstScreenCached(benchmark::State& State) {
  TPhotoFolder& folder = Folder();
  {
    TThumbnailService warm;
    MakeAll(warm, folder.Files, FirstScreen);
  }
  for (auto _ : State) {
    TThumbnailService service;
    MakeAll(service, folder.Files, FirstScreen);
    if (service.DecodeCount != 0) State.SkipWithError("decoded instead of reading the cache");
  }
}
BENCHMARK(BM_ThumbnailsFirstScreenCached)->Unit(benchmark::kMillisecond)->UseRealTime();

// User and system time of every thread so far, in seconds.
double ProcessCpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_ThumbnailsWholeFolderCold(benchmark::State& State) {
  TPhotoFolder& folder = Folder();
  double cpu = 0;
  for (auto _ : State) {
    State.PauseTiming();
    folder.DropCache();
    State.ResumeTiming();
    const double before = ProcessCpu();
    TThumbnailService service;
    MakeAll(service, folder.Files, folder.Files.size());
    cpu += ProcessCpu() - before;
  }
  State.SetItemsProcessed(int64_t(State.iterations()) * int64_t(folder.Files.size()));
  // On a machine busy with other work the rate follows the share of the
  // cores it gets; the CPU time per thumbnail does not.
  State.counters["cpu_ms_per_thumb"] = 1000 * cpu / double(State.iterations() * folder.Files.size());
}
BENCHMARK(BM_ThumbnailsWholeFolderCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
