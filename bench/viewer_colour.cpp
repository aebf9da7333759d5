// The viewer from "load this file" to the finished paint, for a 24 MP
// (6000 x 4000) JPEG tagged Display P3 against the same JPEG untagged: the
// cost of colour management on arrival. Both files are made on first run in
// $ORVALIS_PERF_DIR (default /tmp/perf-in).
//
//   orvalis_bench_colour [--benchmark_...]
#include <benchmark/benchmark.h>

#include <QFileInfo>
#include <QTemporaryDir>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <lcms2.h>
#include <string>
#include <vector>

#include "app/application.h"
#include "app/main_form.h"
#include "bench/viewer_bench.h"
#include "engine/file_format.h"
#include "engine/streams.h"

namespace {

// A variable that is set but empty counts as unset, so the default folder is used.
std::string PerfDir() {
  const char* env = std::getenv("ORVALIS_PERF_DIR");
  return env && *env ? env : "/tmp/perf-in";
}

// Builds the profile in memory with lcms. Red, green and blue share one type 4 curve: a linear
// part, x / 12.92, below 0.04045, and ((x + 0.055) / 1.055) ^ 2.4 from there on.
std::string DisplayP3() {
  cmsCIExyY white = {0.3127, 0.3290, 1};
  cmsCIExyYTRIPLE prim = {{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}};
  const cmsFloat64Number p[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  cmsToneCurve* c = cmsBuildParametricToneCurve(nullptr, 4, p);
  cmsToneCurve* curves[3] = {c, c, c};
  cmsHPROFILE h = cmsCreateRGBProfile(&white, &prim, curves);
  // The profile holds its own copy of the curve by now, so this one can go.
  cmsFreeToneCurve(c);
  cmsMLU* desc = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(desc, "en", "US", "Display P3");
  cmsWriteTag(h, cmsSigProfileDescriptionTag, desc);
  cmsMLUfree(desc);
  cmsUInt32Number n = 0;
  // The first call, without a buffer, only gives the size; the second fills a string of that size.
  cmsSaveProfileToMem(h, nullptr, &n);
  std::string s(n, '\0');
  cmsSaveProfileToMem(h, s.data(), &n);
  cmsCloseProfile(h);
  return s;
}

// Writes photo-untagged.jpg and photo-p3.jpg (the same data with an APP2
// profile) unless they are there.
void MakeInputs(const std::string& Dir) {
  const std::string plain = Dir + "/photo-untagged.jpg", tagged = Dir + "/photo-p3.jpg";
  // With either file missing both are written again, so the pair always comes from one encoding.
  if (QFileInfo(QString::fromStdString(tagged)).isFile() && QFileInfo(QString::fromStdString(plain)).isFile()) return;
  std::system(("mkdir -p '" + Dir + "'").c_str());
  TImageData img;
  InitImage(img);
  NewImage(6000, 4000, ifR8G8B8, img);
  uint32_t seed = 1;
  for (int32_t y = 0; y < img.Height; ++y)
    for (int32_t x = 0; x < img.Width; ++x) {
      // The fixed seed and the wrapping 32-bit arithmetic give the same pixels on every run.
      seed = seed * 1664525u + 1013904223u;
      uint8_t* p = img.Bits + (size_t(y) * size_t(img.Width) + size_t(x)) * 3;
      // The top four bits, 0 to 15, become noise of -8 to 7. The clamps below need it: at x = 5999
      // red is 254 + 7 = 261, held to 255.
      const int noise = int(seed >> 28) - 8;
      p[0] = uint8_t(std::clamp(x * 255 / 6000 + noise, 0, 255));
      p[1] = uint8_t(std::clamp(y * 255 / 4000 + noise, 0, 255));
      p[2] = uint8_t(std::clamp((x + y) % 512 / 2 + noise, 0, 255));
    }
  TMemoryStream s;
  SaveImageToStream("jpg", s, img);
  FreeImage(img);
  std::vector<uint8_t> jpg = s.Data();
  std::ofstream(plain, std::ios::binary).write(reinterpret_cast<const char*>(jpg.data()), std::streamsize(jpg.size()));
  const std::string icc = DisplayP3();
  // The 12 bytes are the 11 letters and their closing zero; then come chunk number 1 and a chunk
  // count of 1.
  std::string seg = std::string("ICC_PROFILE", 12) + char(1) + char(1) + icc;
  // The length counts its own two bytes but not the FF E2 marker, and goes high byte first: 600 is
  // written 02 58. The whole profile has to fit this one 16-bit segment.
  const size_t len = seg.size() + 2;
  std::vector<uint8_t> app2 = {0xFF, 0xE2, uint8_t(len >> 8), uint8_t(len)};
  app2.insert(app2.end(), seg.begin(), seg.end());
  // Goes right after the two-byte start-of-image marker, leaving the compressed picture data
  // untouched.
  jpg.insert(jpg.begin() + 2, app2.begin(), app2.end());
  std::ofstream(tagged, std::ios::binary).write(reinterpret_cast<const char*>(jpg.data()), std::streamsize(jpg.size()));
}

void KeyToPaint(benchmark::State& State, const char* Name) {
  const std::string dir = PerfDir();
  MakeInputs(dir);
  const QString photo = QString::fromStdString(dir + "/" + Name);
  TMainForm form;
  if (!ShowForBenchmark(form, State)) return;
  for (auto _ : State) {
    // Empties the window outside the timed part, so each round starts without a picture.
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
  }
}

// Alternating: untagged, tagged, untagged, tagged.
BENCHMARK_CAPTURE(KeyToPaint, untagged, "photo-untagged.jpg")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(KeyToPaint, display_p3, "photo-p3.jpg")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
// A gap between the two runs of the same file shows how much the machine drifted, to weigh the
// tagged-untagged difference against.
BENCHMARK_CAPTURE(KeyToPaint, untagged_again, "photo-untagged.jpg")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(KeyToPaint, display_p3_again, "photo-p3.jpg")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  // The 0 keeps a platform the caller has already chosen; it must be set before the application
  // object is made.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QTemporaryDir dataHome;
  setenv("XDG_DATA_HOME", dataHome.path().toLocal8Bit().constData(), 1);
  TOrvalisApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
