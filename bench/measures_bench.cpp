// The tracking measures of one 3600-sample row beside one run of the model,
// the unit of work of a plain row: what the four extra columns cost.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>

#include "analysis/analyze.h"
#include "tools/olvenk_fit/fit_tool.h"
#include "tools/olvenk_fit/measures.h"

namespace {

// A person following a smooth target with a lag and jitter, the model run.
std::unique_ptr<analysis::Analyze> Loaded() {
  auto a = std::make_unique<analysis::Analyze>();
  a->SampleCount = analysis::kSamples;
  uint32_t seed = 7;
  for (int i = 0; i < analysis::kSamples; ++i) {
    a->TargetTrace[i] = std::lround(130 * std::sin(i / 97.0) + 55 * std::sin(i / 23.0 + 1));
    seed = seed * 1664525u + 1013904223u;
    a->PersonHandle[i] = std::lround(0.85 * a->TargetTrace[i >= 12 ? i - 12 : 0]) + static_cast<int>(seed >> 28) - 8;
  }
  analysis::SetUpModel(*a, fit::kCanvasHeight, {});
  analysis::RunModel(*a);
  return a;
}

void BM_RunModel(benchmark::State& state) {
  const auto a = Loaded();
  for (auto _ : state) {
    analysis::RunModel(*a);
    benchmark::DoNotOptimize(a->ModelTrace[100]);
  }
}
BENCHMARK(BM_RunModel)->Unit(benchmark::kMicrosecond);

void BM_ComputeMeasures(benchmark::State& state) {
  const auto a = Loaded();
  for (auto _ : state) benchmark::DoNotOptimize(fit::ComputeMeasures(*a));
}
BENCHMARK(BM_ComputeMeasures)->Unit(benchmark::kMicrosecond);

void BM_BestLag(benchmark::State& state) {
  const auto a = Loaded();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        fit::BestLag(a->TargetTrace.data(), a->PersonHandle.data(), analysis::kSamples, fit::kMaxLagSamples));
}
BENCHMARK(BM_BestLag)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
