// Browsing a folder of 6000 x 4000 JPEG photos in the real window: time from
// the Right key to the painted picture, with and without the read-ahead of
// the next file, with the thumbnail strip shown (its thumbnails made while
// browsing, in a private cache), and the resident memory with one photo on
// view; and the folder tree listing a large folder.
//
//   orvalis_bench_browse [--benchmark_...]   photo: $ORVALIS_PERF_JPEG or /tmp/perf-in/photo.jpg
#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTreeView>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "app/application.h"
#include "app/folder_tree.h"
#include "app/main_form.h"
#include "app/thumbnail_strip.h"
#include "bench/viewer_bench.h"

namespace {

QString PhotoPath() {
  const char* env = std::getenv("ORVALIS_PERF_JPEG");
  return env && *env ? QString::fromLocal8Bit(env) : QString("/tmp/perf-in/photo.jpg");
}

double ResidentMb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// A folder of Count links to the photo, so every step decodes a full photo.
bool MakeFolder(QTemporaryDir& Dir, int Count) {
  for (int i = 0; i < Count; ++i)
    if (!QFile::link(PhotoPath(), Dir.filePath(QString("p%1.jpg").arg(i, 3, 10, QChar('0'))))) return false;
  return true;
}

void KeyToPaint(benchmark::State& State, bool ReadAhead, bool Strip = false) {
  if (!QFileInfo(PhotoPath()).isFile()) {
    State.SkipWithError(("missing " + PhotoPath().toStdString()).c_str());
    return;
  }
  QTemporaryDir dir;
  const int count = 64;
  if (!MakeFolder(dir, count)) {
    State.SkipWithError("cannot make the folder");
    return;
  }
  ::setenv("XDG_CACHE_HOME", dir.filePath("cache").toLocal8Bit().constData(), 1);
  TMainForm form;
  if (!ShowForBenchmark(form, State)) return;
  form.CheckFilter->setChecked(true);
  form.ReadAhead = ReadAhead;
  form.Strip->SetShown(Strip);
  const QStringList files = form.FolderPictures(dir.path());
  form.SetLastFile(files[0]);
  form.LoadCurrentFile();
  form.Tree->setFocus();
  int at = 0;
  for (auto _ : State) {
    if (at + 1 >= files.size()) {
      State.SkipWithError("ran out of files");
      break;
    }
    // Let the read-ahead (when on) finish, as it does while the user looks.
    QThread::msleep(ReadAhead ? 400 : 50);
    const uint64_t shown = form.FLoadsShown;
    const auto t0 = std::chrono::steady_clock::now();
    QTest::keyClick(form.Tree, Qt::Key_Right);
    while (form.FLoadsShown == shown) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    const auto t1 = std::chrono::steady_clock::now();
    State.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    ++at;
    if (form.LastFile() != files[at]) {
      State.SkipWithError("the wrong picture was shown");
      break;
    }
  }
}

void ResidentWithOnePhoto(benchmark::State& State) {
  if (!QFileInfo(PhotoPath()).isFile()) {
    State.SkipWithError(("missing " + PhotoPath().toStdString()).c_str());
    return;
  }
  QTemporaryDir dir;
  if (!MakeFolder(dir, 1)) {
    State.SkipWithError("cannot make the folder");
    return;
  }
  double rss = 0;
  for (auto _ : State) {
    TMainForm form;
    form.resize(1201, 791);
    if (!ShowForBenchmark(form, State)) return;
    form.SetLastFile(dir.filePath("p000.jpg"));
    form.LoadCurrentFile();
    QCoreApplication::processEvents();
    rss = ResidentMb();
  }
  State.counters["rss_mb"] = rss;
}

// Listing a folder of 2,000 files in a tree view: the window's tree (top
// entries over the file system model, then the hidden-file filter) beside a
// plain sort-filter proxy over the same model, as the tree was built before
// it had top entries. Time from asking for the folder to all its rows shown.
void TreeListing(benchmark::State& State, bool Tops) {
  QTemporaryDir dir;
  for (int i = 0; i < 2000; ++i) {
    QFile f(dir.filePath(QString("img%1.ppm").arg(i)));
    if (!f.open(QIODevice::WriteOnly)) {
      State.SkipWithError("cannot make the folder");
      return;
    }
  }
  for (auto _ : State) {
    TFolderTreeModel model(nullptr);
    model.setRootPath(QDir::rootPath());
    std::unique_ptr<TFolderTreeTops> tops;
    std::unique_ptr<QSortFilterProxyModel> filter;
    if (Tops) {
      tops = std::make_unique<TFolderTreeTops>(&model, QStringList{QDir::homePath(), QDir::rootPath()}, nullptr);
      filter = std::make_unique<TFolderTreeFilter>(tops.get(), nullptr);
    } else {
      filter = std::make_unique<QSortFilterProxyModel>();
      filter->setSourceModel(&model);
    }
    QTreeView view;
    view.setModel(filter.get());
    view.resize(300, 800);
    view.show();
    const auto t0 = std::chrono::steady_clock::now();
    auto shown = [&] {
      const QModelIndex source = model.index(dir.path());
      return filter->mapFromSource(Tops ? tops->mapFromSource(source) : source);
    };
    for (QModelIndex i = shown(); i.isValid(); i = i.parent()) view.expand(i);
    while (filter->rowCount(shown()) < 2000) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    view.scrollTo(filter->index(1999, 0, shown()));
    QCoreApplication::processEvents();
    State.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}

}  // namespace

BENCHMARK_CAPTURE(TreeListing, top_entries, true)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(TreeListing, plain_proxy, false)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(KeyToPaint, cold, false)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK_CAPTURE(KeyToPaint, read_ahead, true)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK_CAPTURE(KeyToPaint, read_ahead_strip, true, true)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(ResidentWithOnePhoto)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
  TOrvalisApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
