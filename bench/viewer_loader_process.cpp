// What the loader process costs: "load this file" to the finished paint of a
// 24 MP JPEG, decoded in the window's own worker and in orvalis-loader (the
// frames come back in the memory files the helper decoded into), the two in
// alternating iterations so a busy machine weighs on both alike.
//
//   orvalis_bench_loader [--benchmark_...]    picture: $ORVALIS_PERF_JPEG or a
//                                             6000 x 4000 JPEG made here
#include <benchmark/benchmark.h>

#include <QFileInfo>
#include <QTemporaryDir>
#include <chrono>
#include <cstdlib>

#include "app/application.h"
#include "app/document/guarded_load.h"
#include "app/main_form.h"
#include "bench/viewer_bench.h"
#include "engine/file_format.h"
#include "engine/image_data.h"

namespace {

QTemporaryDir* Scratch = nullptr;

// A photo-like 6000 x 4000 picture: gradients with fine texture, so the
// JPEG is about as large as a camera's.
QString MakePhoto() {
  const QString path = Scratch->filePath("photo-24mp.jpg");
  if (QFileInfo(path).isFile()) return path;
  TImageData img;
  InitImage(img);
  NewImage(6000, 4000, ifR8G8B8, img);
  uint32_t seed = 1;
  for (int32_t y = 0; y < img.Height; ++y) {
    uint8_t* p = img.Bits + size_t(y) * size_t(img.Width) * 3;
    for (int32_t x = 0; x < img.Width; ++x, p += 3) {
      seed = seed * 1664525u + 1013904223u;
      const int noise = int(seed >> 28) - 8;
      p[0] = uint8_t(std::clamp(x / 24 + noise, 0, 255));
      p[1] = uint8_t(std::clamp(y / 16 + noise, 0, 255));
      p[2] = uint8_t(std::clamp((x + y) / 40 + noise, 0, 255));
    }
  }
  SaveImageToFile(path.toStdString(), img);
  FreeImage(img);
  return path;
}

void LoadToPaint(benchmark::State& State) {
  const char* env = std::getenv("ORVALIS_PERF_JPEG");
  const QString photo = env && *env ? QString::fromLocal8Bit(env) : MakePhoto();
  if (!QFileInfo(photo).isFile()) {
    State.SkipWithError(("missing " + photo.toStdString()).c_str());
    return;
  }
  if (!TGuardedLoader::HelperAvailable()) {
    State.SkipWithError("orvalis-loader is not beside the benchmark");
    return;
  }
  TMainForm form;
  if (!ShowForBenchmark(form, State)) return;
  double inProcess = 0, helper = 0;
  int64_t rounds = 0;
  for (auto _ : State) {
    double both = 0;
    for (bool guarded : {false, true}) {
      GuardedLoadSettings().Enabled = guarded;
      form.SetLastFile("");
      form.LoadCurrentFile();
      form.SetLastFile(photo);
      const auto t0 = std::chrono::steady_clock::now();
      form.LoadCurrentFile();
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (form.LabActImage->text() != "1/1") {
        State.SkipWithError("the picture did not load");
        return;
      }
      (guarded ? helper : inProcess) += ms;
      both += ms;
    }
    State.SetIterationTime(both / 1000.0);
    ++rounds;
  }
  GuardedLoadSettings().Enabled = true;
  using benchmark::Counter;
  State.counters["in_process_ms"] = Counter(inProcess, Counter::kAvgIterations);
  State.counters["helper_ms"] = Counter(helper, Counter::kAvgIterations);
  State.counters["ratio"] = inProcess > 0 ? helper / inProcess : 0;
  State.SetLabel(QString("%1x%2").arg(form.FImages.Width()).arg(form.FImages.Height()).toStdString());
}

BENCHMARK(LoadToPaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QTemporaryDir dataHome, scratch;
  Scratch = &scratch;
  setenv("XDG_DATA_HOME", dataHome.path().toLocal8Bit().constData(), 1);
  TOrvalisApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
