// Reading the date taken of a folder of 1,000 photos, as sorting by it does:
// our reader of the first 64 KB beside Exiv2's full metadata read, with the
// files in the page cache (warm) and dropped from it before each read
// (cold, as far as posix_fadvise can drop them), and the cached second
// listing. The photos carry a camera's usual Exif (exiftool writes it) and a
// 160 x 120 thumbnail; ORVALIS_DATE_BENCH_COUNT sets their number.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exiv2/exiv2.hpp>
#include <string>
#include <vector>

#include "app/document/date_taken.h"
#include "engine/file_format.h"
#include "engine/image_data.h"

namespace {

// Builds the folder of test photos once: one noise JPEG is saved, tagged by exiftool and then
// copied with cp, so exiftool's tagging runs once however many files are asked for. Ready turns
// true only at the very end, so an early return leaves it false and the benchmarks skip
// themselves.
struct TPhotoFolder {
  std::string Root;
  std::vector<std::string> Files;
  bool Ready = false;
  TPhotoFolder() {
    if (std::system("exiftool -ver >/dev/null 2>&1") != 0) return;
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char templ[] = "/tmp/orvalis-date-bench-XXXXXX";
    Root = ::mkdtemp(templ);
    const char* env = std::getenv("ORVALIS_DATE_BENCH_COUNT");
    // atoi gives 0 for text that is not a number; the lower bound of 1 keeps the count in step
    // with the first photo, which is always made.
    const int count = env ? std::max(1, std::atoi(env)) : 1000;
    TImageData img{};
    NewImage(640, 480, ifR8G8B8, img);
    uint32_t seed = 1;
    // The top byte is taken because the low bits of such a generator repeat after short periods.
    for (int32_t i = 0; i < img.Size; ++i) img.Bits[i] = uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
    const std::string first = Root + "/IMG_0000.jpg", thumb = Root + "/thumb.jpg";
    SaveImageToFile(first, img);
    FreeImage(img);
    NewImage(160, 120, ifR8G8B8, img);
    SaveImageToFile(thumb, img);
    FreeImage(img);
    const std::string tags =
        "exiftool -q -overwrite_original -Make=Canon '-Model=Canon EOS R6' '-DateTimeOriginal=2024:05:01 13:45:10' "
        "'-CreateDate=2024:05:01 13:45:10' -ExposureTime=1/250 -FNumber=5.6 -ISO=400 -FocalLength=35 "
        "'-LensModel=RF24-105mm F4 L IS USM' -GPSLatitude=48.1 -GPSLatitudeRef=N -GPSLongitude=11.5 "
        "-GPSLongitudeRef=E '-Artist=Someone' '-Copyright=Someone' '-ThumbnailImage<=" + thumb + "' '" + first + "'";
    if (std::system(tags.c_str()) != 0) return;
    Files.push_back(first);
    // Starts at 1 because IMG_0000.jpg is the tagged original.
    for (int i = 1; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/IMG_%04d.jpg", i);
      Files.push_back(Root + name);
      std::system(("cp '" + first + "' '" + Files.back() + "'").c_str());
    }
    Ready = true;
  }
  ~TPhotoFolder() {
    // Root is still empty when exiftool was not found, and then there is nothing to remove.
    if (!Root.empty()) std::system(("rm -rf '" + Root + "'").c_str());
  }
};

TPhotoFolder& Folder() {
  // Built on the first call, so a run that filters these benchmarks out makes no folder; all of
  // them share it, and it is deleted at program exit.
  static TPhotoFolder folder;
  return folder;
}

// The length 0 given to posix_fadvise means up to the end of the file. A file that cannot be
// opened is passed over.
void Drop(const std::string& File) {
  const int fd = ::open(File.c_str(), O_RDONLY);
  if (fd < 0) return;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// Parses the text with ParseExifDateTime and returns 0 for a missing tag, unparsable text or an
// exception, matching the value_or(0) applied to our reader.
int64_t Exiv2Date(const std::string& File) {
  try {
    auto image = Exiv2::ImageFactory::open(File);
    image->readMetadata();
    auto it = image->exifData().findKey(Exiv2::ExifKey("Exif.Photo.DateTimeOriginal"));
    if (it == image->exifData().end()) return 0;
    const std::string text = it->toString();
    return ParseExifDateTime(text.c_str(), text.size()).value_or(0);
  } catch (const std::exception&) {
    return 0;
  }
}

// Cold drops the files before each pass, Ours picks the reader; both are fixed at compile time.
template <bool Cold, bool Ours>
void BM_FolderDates(benchmark::State& State) {
  TPhotoFolder& f = Folder();
  if (!f.Ready) {
    State.SkipWithError("exiftool is not installed");
    return;
  }
  // Keeps Exiv2's warnings from being printed inside the timed loop.
  Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
  for (auto _ : State) {
    if (Cold) {
      State.PauseTiming();
      for (const std::string& file : f.Files) Drop(file);
      State.ResumeTiming();
    }
    int64_t sum = 0;
    for (const std::string& file : f.Files) sum += Ours ? ReadDateTaken(file).value_or(0) : Exiv2Date(file);
    // Without this check, a reader that failed on every file would pass for a fast one.
    if (sum == 0) State.SkipWithError("no dates found");
    benchmark::DoNotOptimize(sum);
  }
  State.counters["files"] = double(f.Files.size());
  State.SetItemsProcessed(int64_t(State.iterations()) * int64_t(f.Files.size()));
}

void BM_FolderDatesCachedListing(benchmark::State& State) {
  TPhotoFolder& f = Folder();
  if (!f.Ready) {
    State.SkipWithError("exiftool is not installed");
    return;
  }
  // The untimed loop below fills this cache and keeps each stamp, so the timed loop asks with the
  // same time and size and makes no stat calls itself.
  TDateTakenCache cache;
  std::vector<std::pair<int64_t, int64_t>> stamps;
  for (const std::string& file : f.Files) {
    struct stat st {};
    ::stat(file.c_str(), &st);
    // Seconds are widened before scaling to nanoseconds: 2 s and 5 ns become 2000000005.
    stamps.push_back({int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, st.st_size});
    cache.Get(file, stamps.back().first, stamps.back().second);
  }
  for (auto _ : State) {
    int64_t sum = 0;
    for (size_t i = 0; i < f.Files.size(); ++i) sum += cache.Get(f.Files[i], stamps[i].first, stamps[i].second).value_or(0);
    benchmark::DoNotOptimize(sum);
  }
  State.SetItemsProcessed(int64_t(State.iterations()) * int64_t(f.Files.size()));
}

}  // namespace

BENCHMARK_TEMPLATE(BM_FolderDates, false, true)->Name("FolderDates/warm/own_reader")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_FolderDates, false, false)->Name("FolderDates/warm/exiv2")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_FolderDates, true, true)->Name("FolderDates/cold/own_reader")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_FolderDates, true, false)->Name("FolderDates/cold/exiv2")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FolderDatesCachedListing)->Name("FolderDates/cached")->Unit(benchmark::kMillisecond);
