// The model pair (RunModel and the fit error) before and after the fast loop,
// side by side on the same record, and one pass of the batched double model.
#include <benchmark/benchmark.h>

#include <memory>

#include "analysis/analyze.h"
#include "analysis/batch_model.h"
#include "tests/reference/records.h"
#include "tests/reference/reference_model.h"

namespace {

std::unique_ptr<analysis::Analyze> Record(int delay) {
  auto a = reference::PeoplesRecord(7919);
  a->Gain = 37.5;
  a->Delay = delay;
  a->Leak = 12.25;
  a->Reference = 20;
  return a;
}

void BM_ExactPairBefore(benchmark::State& state) {
  auto a = Record(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    reference::RunModel(*a);
    benchmark::DoNotOptimize(reference::ComputeFitErrorPercent(*a));
  }
}
BENCHMARK(BM_ExactPairBefore)->Arg(0)->Arg(8)->Unit(benchmark::kMicrosecond);

void BM_ExactPairNow(benchmark::State& state) {
  auto a = Record(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(analysis::RunModelAndFitError(*a));
}
BENCHMARK(BM_ExactPairNow)->Arg(0)->Arg(8)->Unit(benchmark::kMicrosecond);

// Per parameter set: one pass evaluates kBatchLanes of them.
void BM_BatchPass(benchmark::State& state) {
  auto a = Record(8);
  const analysis::BatchRecord r = analysis::BatchRecordOf(*a);
  analysis::BatchParams p;
  for (int k = 0; k < analysis::kBatchLanes; ++k) {
    p.gain[k] = 10 + 12 * k;
    p.leak[k] = 5 + 6 * k;
    p.ref[k] = k - 8;
  }
  for (int g = 0; g < analysis::kBatchGroups; ++g) p.delay[g] = 8;
  analysis::BatchResult out;
  const bool sens = state.range(0) != 0;
  for (auto _ : state) {
    analysis::RunBatch(r, p, analysis::kBatchGroups, sens, out);
    benchmark::DoNotOptimize(out.sum[0]);
  }
  state.SetItemsProcessed(state.iterations() * analysis::kBatchLanes);
  state.SetLabel(std::string(analysis::BatchKernelName()) + (sens ? ", with sensitivities" : ", values only"));
  state.counters["us_per_set"] = benchmark::Counter(static_cast<double>(state.iterations() * analysis::kBatchLanes),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                    benchmark::Counter::kIs1000);
}
BENCHMARK(BM_BatchPass)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
