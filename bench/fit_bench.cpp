// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// olvenk-fit on one 3600-sample record: the plain row, Auto and the fit of
// all four parameters, the last with one thread and with every core.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <fstream>
#include <string>
#include <thread>

#include "analysis/analyze.h"
#include "analysis/fit_engine.h"
#include "analysis/fit_error.h"
#include "analysis/model.h"
#include "tests/fixtures/record_files.h"
#include "tests/reference/reference_search.h"
#include "tools/olvenk_fit/fit_tool.h"

namespace {

// A record of a person following a smooth target with a lag and jitter,
// written once for all benchmarks.
const std::string& RecordPath() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/olvenk-fit-bench-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    const std::string name = std::string(tmpl) + "/bench.dat";
    const std::vector<int> target = fixtures::Disturbance();
    fixtures::WriteRecord(name, fixtures::Follower(target, 12, 7), target, "1", "4", "C:\\data\\bench.dat");
    return name;
  }();
  return path;
}

void Analyse(benchmark::State& state, fit::Options options, unsigned fit_threads) {
  const std::string& path = RecordPath();
  for (auto _ : state) {
    analysis::Analyze a;
    benchmark::DoNotOptimize(fit::AnalyseRecord(a, options, path, fit_threads));
  }
}

void BM_PlainRow(benchmark::State& state) { Analyse(state, {}, 1); }
BENCHMARK(BM_PlainRow)->Unit(benchmark::kMicrosecond);

void BM_Auto(benchmark::State& state) {
  fit::Options o;
  o.auto_gain = true;
  Analyse(state, o, 1);
}
BENCHMARK(BM_Auto)->Unit(benchmark::kMillisecond);

// --fit-all per record: the whole row (load, first model, Auto, the fit, the
// model at the result) with the fit engine, and the same with the search it
// replaced, side by side. Arg: threads for the fit.
void BM_FitAll(benchmark::State& state) {
  fit::Options o;
  o.fit_all = true;
  Analyse(state, o, static_cast<unsigned>(state.range(0)));
  state.SetLabel("fit engine");
}
BENCHMARK(BM_FitAll)
    ->Arg(1)
    ->Arg(std::max(1u, std::thread::hardware_concurrency()))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);

void BM_FitAllBefore(benchmark::State& state) {
  const std::string& path = RecordPath();
  const unsigned threads = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    auto a = std::make_unique<analysis::Analyze>();
    analysis::PrepareAnalysis(*a, path, fit::kCanvasHeight, {});
    a->PercentBase = fit::kPercentBase;
    analysis::RunModel(*a);
    analysis::UpdateFitError(*a);
    const analysis::FitPoint seed = analysis::AutoPoint(*a, {});
    const analysis::FitPoint best = reference::FitAll(*a, seed, threads);
    benchmark::DoNotOptimize(analysis::EvaluateFit(*a, best.gain, best.delay, best.leak, best.reference));
  }
  state.SetLabel("the search it replaced");
}
BENCHMARK(BM_FitAllBefore)
    ->Arg(1)
    ->Arg(std::max(1u, std::thread::hardware_concurrency()))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
