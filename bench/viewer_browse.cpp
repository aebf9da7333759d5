// Browsing a folder of 6000 x 4000 JPEG photos in the real window: time from
// the Right key to the painted picture, with and without the read-ahead of
// the next file, with the thumbnail strip shown (its thumbnails made while
// browsing, in a private cache), the resident memory with one photo on
// view, and what the strip adds to it once it has gone through a folder of
// 1,000 or 5,000 pictures end to end; and the folder tree listing a large
// folder.
//
//   orvalis_bench_browse [--benchmark_...]   photo: $ORVALIS_PERF_JPEG or /tmp/perf-in/photo.jpg
#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QTreeView>
#include <chrono>
#include <cmath>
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
    // Without an active window (an X server with no window manager) the
    // browsing keys never fire: said, not waited for forever.
    while (form.FLoadsShown == shown && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30))
      QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    if (form.FLoadsShown == shown) {
      State.SkipWithError("the key did not reach the window (is it active?)");
      break;
    }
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

// The strip scrolled from the first picture to the last, a screenful at a
// time, each one's thumbnails made (in a private cache) before the next.
void StripMemory(benchmark::State& State) {
  const int count = int(State.range(0));
  QTemporaryDir dir;
  // A 2000 x 1500 photo: cheap thumbnails, the strip's memory is the same.
  QImage photo(2000, 1500, QImage::Format_RGB32);
  for (int y = 0; y < photo.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(photo.scanLine(y));
    for (int x = 0; x < photo.width(); ++x) row[x] = qRgb(x / 8, y / 6, (x ^ y) & 255);
  }
  const QString source = dir.filePath("photo.jpg");
  if (!photo.save(source, "JPEG", 90)) {
    State.SkipWithError("cannot write the photo");
    return;
  }
  QDir(dir.path()).mkdir("folder");
  for (int i = 0; i < count; ++i)
    if (!QFile::link(source, dir.filePath(QString("folder/p%1.jpg").arg(i, 5, 10, QChar('0'))))) {
      State.SkipWithError("cannot make the folder");
      return;
    }
  ::setenv("XDG_CACHE_HOME", dir.filePath("cache").toLocal8Bit().constData(), 1);
  double before = 0, after = 0, held = 0;
  for (auto _ : State) {
    TMainForm form;
    if (!ShowForBenchmark(form, State)) return;
    const QStringList files = form.FolderPictures(dir.filePath("folder"));
    form.SetLastFile(files[0]);
    form.LoadCurrentFile();
    QCoreApplication::processEvents();
    before = ResidentMb();
    form.Strip->SetShown(true);
    TThumbnailStrip& strip = *form.Strip;
    QCoreApplication::processEvents();
    const int perScreen = std::max(1, strip.viewport()->width() / strip.gridSize().width());
    for (int row = 0; row < files.size(); row += perScreen) {
      strip.scrollTo(strip.Model().index(row), QAbstractItemView::PositionAtTop);
      strip.viewport()->repaint();
      strip.Model().Service().WaitIdle();
      QCoreApplication::processEvents();
    }
    after = ResidentMb();
    held = double(strip.Model().HeldBytes()) / (1 << 20);
  }
  State.counters["rss_before_mb"] = before;
  State.counters["strip_mb"] = after - before;
  State.counters["thumbs_held_mb"] = held;
}

// Opening a folder of 1,000 photos of 12 MP with the strip shown: time from
// the request of the first picture to the strip's first screen having all
// its thumbnails, with the cache folder empty (cold) or filled by the run
// before (cached).
void StripFirstScreen(benchmark::State& State, bool Cached) {
  if (!QFileInfo(PhotoPath()).isFile()) {
    State.SkipWithError(("missing " + PhotoPath().toStdString()).c_str());
    return;
  }
  static QTemporaryDir dir;
  static bool made = false;
  if (!made) {
    QImage photo(PhotoPath());
    const double s = std::sqrt(12e6 / (double(photo.width()) * photo.height()));
    photo = photo.scaled(int(photo.width() * s), int(photo.height() * s), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QDir(dir.path()).mkdir("folder");
    if (photo.isNull() || !photo.save(dir.filePath("photo.jpg"), "JPEG", 90)) {
      State.SkipWithError("cannot write the photo");
      return;
    }
    for (int i = 0; i < 1000; ++i)
      QFile::link(dir.filePath("photo.jpg"), dir.filePath(QString("folder/p%1.jpg").arg(i, 4, 10, QChar('0'))));
    made = true;
  }
  ::setenv("XDG_CACHE_HOME", dir.filePath("cache").toLocal8Bit().constData(), 1);
  int onScreen = 0;
  for (auto _ : State) {
    if (!Cached) QDir(dir.filePath("cache")).removeRecursively();
    TMainForm form;
    form.resize(1920, 1080);  // a full-HD screen's strip
    if (!ShowForBenchmark(form, State)) return;
    form.Strip->SetShown(true);
    // The window's own start (its tree and dialogs listing their folders)
    // settles first: the figure is the strip's.
    for (int i = 0; i < 50; ++i) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      QThread::msleep(10);
    }
    const QStringList files = form.FolderPictures(dir.filePath("folder"));
    const auto t0 = std::chrono::steady_clock::now();
    form.RequestLoad(files[0]);
    TThumbnailStrip& strip = *form.Strip;
    auto screenDone = [&] {
      const QRect view = strip.viewport()->rect();
      int seen = 0;
      for (int row = 0; row < strip.Model().rowCount(); ++row) {
        if (!view.intersects(strip.visualRect(strip.Model().index(row)))) {
          if (seen) break;
          continue;
        }
        onScreen = ++seen;
        if (!strip.Model().HasThumbnail(row)) return false;
      }
      return seen > 0;
    };
    // Waits for events as the window does (a spinning loop would take a core
    // from the workers); the timer looks every 2 ms.
    QTimer tick;
    tick.start(2);
    while (!screenDone()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    strip.viewport()->repaint();
    const auto t1 = std::chrono::steady_clock::now();
    State.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    form.WaitForLoads();
    strip.Model().Service().CancelQueued();
    strip.Model().Service().WaitIdle();
  }
  State.counters["thumbs_on_screen"] = onScreen;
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

BENCHMARK_CAPTURE(StripFirstScreen, cold, false)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(StripFirstScreen, cached, true)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(StripMemory)->Arg(1000)->Arg(5000)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(TreeListing, top_entries, true)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(TreeListing, plain_proxy, false)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(KeyToPaint, cold, false)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK_CAPTURE(KeyToPaint, cold_strip, false, true)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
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
