// What the window benchmarks share.
#pragma once

#include <benchmark/benchmark.h>

#include <QTest>

#include "app/main_form.h"

// Shows Form and waits until it is on the screen; false, with the benchmark
// skipped, when it does not come.
inline bool ShowForBenchmark(TMainForm& Form, benchmark::State& State) {
  Form.show();
  if (QTest::qWaitForWindowExposed(&Form)) return true;
  State.SkipWithError("the window was not shown");
  return false;
}
