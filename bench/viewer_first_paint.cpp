// The viewer from "load this file" to the finished first paint of it, on a
// 6000 x 4000 binary PPM (R8G8B8), split into the document's decode, the
// stretch-draw into the display buffer (from the frame as decoded, its rows
// converted as they are drawn; convert_ms stays 0) and the copy of the buffer
// to the screen. Runs the real window on Qt's
// offscreen platform (or on the display given by QT_QPA_PLATFORM).
//
//   orvalis_bench_viewer [--benchmark_...]       picture: $ORVALIS_PERF_PHOTO or /tmp/perf-in/photo.ppm
#include <benchmark/benchmark.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <cstdlib>

#include "app/application.h"
#include "app/main_form.h"
#include "bench/viewer_bench.h"

namespace {

QString PhotoPath() {
  const char* env = std::getenv("ORVALIS_PERF_PHOTO");
  return env && *env ? QString::fromLocal8Bit(env) : QString("/tmp/perf-in/photo.ppm");
}

void FirstPaint(benchmark::State& State, bool Bicubic) {
  const QString photo = PhotoPath();
  if (!QFileInfo(photo).isFile()) {
    State.SkipWithError(("missing " + photo.toStdString()).c_str());
    return;
  }
  TMainForm form;
  if (!ShowForBenchmark(form, State)) return;
  form.CheckFilter->setChecked(Bicubic);
  double decode = 0, convert = 0, draw = 0, blit = 0;
  for (auto _ : State) {
    // Start from the empty window each time, as a fresh selection would.
    form.SetLastFile("");
    form.LoadCurrentFile();
    form.SetLastFile(photo);
    const auto t0 = std::chrono::steady_clock::now();
    form.LoadCurrentFile();
    const auto t1 = std::chrono::steady_clock::now();
    State.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    if (form.LabActImage->text() != "1/1") {
      State.SkipWithError("the picture did not load");
      return;
    }
    decode += form.FLastTimings.DecodeUs / 1000.0;
    convert += form.FLastTimings.ConvertUs / 1000.0;
    draw += form.FLastTimings.DrawUs / 1000.0;
    blit += form.FLastTimings.BlitUs / 1000.0;
  }
  using benchmark::Counter;
  State.counters["decode_ms"] = Counter(decode, Counter::kAvgIterations);
  State.counters["convert_ms"] = Counter(convert, Counter::kAvgIterations);
  State.counters["draw_ms"] = Counter(draw, Counter::kAvgIterations);
  State.counters["blit_ms"] = Counter(blit, Counter::kAvgIterations);
  State.SetLabel(QString("%1x%2 from %3x%4")
                     .arg(form.FDisplayRect.Width())
                     .arg(form.FDisplayRect.Height())
                     .arg(form.FImages.Width())
                     .arg(form.FImages.Height())
                     .toStdString());
}

BENCHMARK_CAPTURE(FirstPaint, nearest, false)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(FirstPaint, bicubic, true)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // The window writes its settings file on close; keep it out of the user's home.
  QTemporaryDir dataHome;
  setenv("XDG_DATA_HOME", dataHome.path().toLocal8Bit().constData(), 1);
  TOrvalisApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
