// The tiled view of a huge picture, whole process: the time from "open this
// file" to the first complete preview on the screen, the time until every
// tile is built, the repaint after a jump or a pan step at 100 %, and the
// window's and the builder's memory.
//
//   orvalis_bench_tiled FILE [--threshold PIXELS] [--view WxH] [--steps N]
//
// Prints one line of key=value pairs (times in ms, memory in MiB).
#include <sys/resource.h>

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/application.h"
#include "app/document/tile_pyramid.h"
#include "app/main_form.h"

namespace {

int64_t StatusKb(const char* Key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(Key, 0) == 0) return std::atoll(line.c_str() + std::strlen(Key));
  return 0;
}

double Median(std::vector<double> V) {
  if (V.empty()) return 0;
  std::sort(V.begin(), V.end());
  return V[V.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QTemporaryDir dataHome;
  setenv("XDG_DATA_HOME", dataHome.path().toLocal8Bit().constData(), 1);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [--threshold PIXELS] [--view WxH] [--steps N]\n", argv[0]);
    return 2;
  }
  const QString file = QString::fromLocal8Bit(argv[1]);
  int viewW = 1600, viewH = 1000, steps = 30;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--threshold")) TiledThresholdPixels() = std::atoll(argv[i + 1]);
    if (!std::strcmp(argv[i], "--view")) std::sscanf(argv[i + 1], "%dx%d", &viewW, &viewH);
    if (!std::strcmp(argv[i], "--steps")) steps = std::atoi(argv[i + 1]);
  }
  int fakeArgc = 1;
  TOrvalisApplication app(fakeArgc, argv);
  TMainForm form;
  form.ReadAhead = false;
  form.show();
  if (!QTest::qWaitForWindowExposed(&form)) return 1;
  form.PaintBox->resize(viewW, viewH);
  QCoreApplication::processEvents();

  QElapsedTimer clock;
  clock.start();
  const uint64_t shown = form.FLoadsShown;
  form.RequestLoad(file);
  while (form.FLoadsShown == shown && clock.elapsed() < 600000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  const double shownMs = clock.nsecsElapsed() / 1e6;
  // The preview: the first paint with every tile its zoom asks for (the
  // whole-picture path is complete at once).
  const bool tiled = form.FTiledView.Active();
  // The first rows of the preview on the screen.
  while (tiled && form.FTiledView.Progress() == 0 && clock.elapsed() < 600000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
  form.RepaintPaintBox();
  const double firstMs = clock.nsecsElapsed() / 1e6;
  while (tiled && !form.FTiledView.LastPaintComplete() && clock.elapsed() < 600000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    form.RepaintPaintBox();
  }
  const double previewMs = clock.nsecsElapsed() / 1e6;
  while (tiled && !form.FTiledView.Pyramid()->Done() && clock.elapsed() < 600000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  const double builtMs = clock.nsecsElapsed() / 1e6;
  const std::string error = tiled ? form.FTiledView.Pyramid()->Error() : "";

  // Jumps to random places at 100 %, then pan steps of a quarter view.
  const int32_t w = tiled ? form.FTiledView.Size().width() : form.FImages.Width();
  const int32_t h = tiled ? form.FTiledView.Size().height() : form.FImages.Height();
  std::mt19937 rng(7);
  std::vector<double> jumps, pans;
  for (int i = 0; i < steps; ++i) {
    const double x = std::uniform_real_distribution<double>(0, w)(rng);
    const double y = std::uniform_real_distribution<double>(0, h)(rng);
    form.PaintBox->Zoom.SetView(1.0, x, y);
    QElapsedTimer t;
    t.start();
    form.RepaintPaintBox();
    jumps.push_back(t.nsecsElapsed() / 1e6);
  }
  form.PaintBox->Zoom.SetView(1.0, viewW / 2.0, h / 2.0);
  for (int i = 0; i < steps; ++i) {
    form.PaintBox->Zoom.Pan(-viewW / 4.0, 0);
    QElapsedTimer t;
    t.start();
    form.RepaintPaintBox();
    pans.push_back(t.nsecsElapsed() / 1e6);
  }
  const int64_t rss = StatusKb("VmRSS:"), hwm = StatusKb("VmHWM:");
  const int64_t peakCache = tiled ? form.FTiledView.Pyramid()->PeakCacheBytes() : 0;
  form.FTiledView.Clear();  // ends the builder, so its peak is counted below
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  std::printf(
      "file=%s size=%dx%d tiled=%d shown_ms=%.0f first_rows_ms=%.0f preview_ms=%.0f built_ms=%.0f jump_ms_median=%.1f jump_ms_max=%.1f "
      "pan_ms_median=%.1f pan_ms_max=%.1f window_rss_mib=%lld window_peak_mib=%lld cache_peak_mib=%lld "
      "builder_peak_mib=%ld error=\"%s\"\n",
      argv[1], w, h, tiled ? 1 : 0, shownMs, firstMs, previewMs, builtMs, Median(jumps),
      jumps.empty() ? 0 : *std::max_element(jumps.begin(), jumps.end()), Median(pans),
      pans.empty() ? 0 : *std::max_element(pans.begin(), pans.end()), (long long)(rss / 1024),
      (long long)(hwm / 1024), (long long)(peakCache >> 20), long(children.ru_maxrss / 1024), error.c_str());
  return 0;
}
