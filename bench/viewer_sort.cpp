// The cost of the folder order in the real window, on a folder of 1,000
// photos with Exif (copies of one that exiftool tags): the sorted listing
// that every browsing key, the strip and the grid ask for, by name and by
// date taken, the first time (the dates read) and again (the dates cached),
// and the tree's rows re-sorted when the order changes.
//
//   orvalis_bench_sort [--benchmark_...]   ORVALIS_SORT_BENCH_COUNT photos (default 1000)
#include <benchmark/benchmark.h>

#include <QAction>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <cstdlib>

#include "app/application.h"
#include "app/folder_tree.h"
#include "app/main_form.h"
#include "app/tree_pane.h"
#include "app/window_helpers.h"
#include "bench/viewer_bench.h"
#include "engine/file_format.h"
#include "engine/image_data.h"

namespace {

struct TFolder {
  QTemporaryDir Dir;
  bool Ready = false;
  TFolder() {
    if (std::system("exiftool -ver >/dev/null 2>&1") != 0) return;
    const char* env = std::getenv("ORVALIS_SORT_BENCH_COUNT");
    const int count = env ? std::max(1, std::atoi(env)) : 1000;
    TImageData img{};
    NewImage(320, 240, ifR8G8B8, img);
    const std::string first = Dir.filePath("IMG_0000.jpg").toStdString();
    SaveImageToFile(first, img);
    FreeImage(img);
    if (std::system(("exiftool -q -overwrite_original -Make=Canon '-Model=Canon EOS R6' "
                     "'-DateTimeOriginal=2024:05:01 13:45:10' -ExposureTime=1/250 -FNumber=5.6 -ISO=400 '" +
                     first + "'").c_str()) != 0)
      return;
    for (int i = 1; i < count; ++i)
      QFile::copy(QString::fromStdString(first), Dir.filePath(QString("IMG_%1.jpg").arg(i, 4, 10, QChar('0'))));
    Ready = true;
  }
};

TFolder& Folder() {
  static TFolder folder;
  return folder;
}

void Listing(benchmark::State& State, const char* Order, bool Cached) {
  TFolder& f = Folder();
  if (!f.Ready) {
    State.SkipWithError("exiftool is not installed");
    return;
  }
  for (auto _ : State) {
    State.PauseTiming();
    auto form = std::make_unique<TMainForm>();
    form->FActions.Find(Order)->trigger();
    if (Cached) form->FolderPictures(f.Dir.path());
    State.ResumeTiming();
    const QStringList files = form->FolderPictures(f.Dir.path());
    benchmark::DoNotOptimize(files.size());
    State.PauseTiming();
    form.reset();
    State.ResumeTiming();
  }
  State.counters["files"] = double(QDir(f.Dir.path()).entryList(QDir::Files).size());
}

// The listing as it was before the order had a choice: names only, sorted
// naturally.
void ListingNamesOnly(benchmark::State& State) {
  TFolder& f = Folder();
  if (!f.Ready) {
    State.SkipWithError("exiftool is not installed");
    return;
  }
  for (auto _ : State) {
    QStringList names;
    for (const QString& name : QDir(f.Dir.path()).entryList(QDir::Files, QDir::Unsorted))
      if (IsLoadable(name)) names << name;
    SortNaturally(names);
    QStringList result;
    for (const QString& name : names) result << QDir(f.Dir.path()).absoluteFilePath(name);
    benchmark::DoNotOptimize(result.size());
  }
}

}  // namespace

BENCHMARK(ListingNamesOnly)->Name("Listing/names_only_baseline")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(Listing, name, "ActSortByName", false)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(Listing, date_taken_first, "ActSortByDateTaken", false)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(Listing, date_taken_cached, "ActSortByDateTaken", true)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(Listing, size, "ActSortBySize", false)->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv) {
  TOrvalisApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
