// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The model pair (RunModel and the fit error) as written plainly, with the
// portable kernel and with the AVX2 one, side by side on the same record and
// over the whole set of test records; and one pass of the batched double
// model.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "analysis/analyze.h"
#include "analysis/batch_model.h"
#include "analysis/fit_error.h"
#include "analysis/model.h"
#include "analysis/model_kernel.h"
#include "tests/fixtures/records.h"
#include "tests/reference/reference_model.h"

namespace {

std::unique_ptr<analysis::Analyze> Record(int delay) {
  auto a = fixtures::PeoplesRecord(7919);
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
    benchmark::DoNotOptimize(analysis::ComputeFitErrorPercent(*a));
  }
}
BENCHMARK(BM_ExactPairBefore)->Arg(0)->Arg(8)->Unit(benchmark::kMicrosecond);

void BM_ExactPairNow(benchmark::State& state) {
  auto a = Record(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(analysis::RunModelAndFitError(*a));
  state.SetLabel(analysis::kernel::HasAvx2Kernel() ? "avx2 kernel" : "portable kernel");
}
// Each delay the kernel guesses its own way (none, one, two to seven, eight
// on) is in the range.
BENCHMARK(BM_ExactPairNow)->DenseRange(0, 16)->Arg(40)->Unit(benchmark::kMicrosecond);

void BM_ExactPairPortable(benchmark::State& state) {
  auto a = Record(static_cast<int>(state.range(0)));
  analysis::kernel::UsePortableKernel(true);
  for (auto _ : state) benchmark::DoNotOptimize(analysis::RunModelAndFitError(*a));
  analysis::kernel::UsePortableKernel(false);
}
BENCHMARK(BM_ExactPairPortable)->Arg(0)->Arg(8)->Unit(benchmark::kMicrosecond);

// Per record, over the 31 test records of every kind (people's, model-made,
// flat, clamped, short), the benchmark's parameters: the kernels' speed
// depends on the record (the guess is wrong more often where the model's
// output is small against its steps).
void RecordSetPair(benchmark::State& state, bool portable) {
  const auto records = fixtures::RecordSet();
  std::vector<std::unique_ptr<analysis::Analyze>> runs;
  for (const auto& r : records) {
    runs.push_back(std::make_unique<analysis::Analyze>(*r.analysis));
    runs.back()->Gain = 37.5;
    runs.back()->Delay = static_cast<int>(state.range(0));
    runs.back()->Leak = 12.25;
    runs.back()->Reference = 20;
  }
  analysis::kernel::UsePortableKernel(portable);
  for (auto _ : state) {
    for (auto& a : runs) benchmark::DoNotOptimize(analysis::RunModelAndFitError(*a));
  }
  analysis::kernel::UsePortableKernel(false);
  state.counters["per_record"] = benchmark::Counter(static_cast<double>(state.iterations() * runs.size()),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                    benchmark::Counter::kIs1000);
}
void BM_RecordSetNow(benchmark::State& state) { RecordSetPair(state, false); }
void BM_RecordSetPortable(benchmark::State& state) { RecordSetPair(state, true); }
BENCHMARK(BM_RecordSetNow)->Arg(0)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordSetPortable)->Arg(0)->Arg(8)->Unit(benchmark::kMillisecond);

// Each record on its own, with either kernel, at delays 0, 1 and 8 (each a
// way the AVX2 kernel guesses of its own): its speed depends on the record,
// and it should be nowhere slower than the portable kernel.
void BM_EachRecord(benchmark::State& state) {
  static const auto records = fixtures::RecordSet();
  if (static_cast<size_t>(state.range(0)) >= records.size()) {
    state.SkipWithError("no such record");
    return;
  }
  const auto& record = records[static_cast<size_t>(state.range(0))];
  auto a = std::make_unique<analysis::Analyze>(*record.analysis);
  a->Gain = 37.5;
  a->Delay = static_cast<int>(state.range(1));
  a->Leak = 12.25;
  a->Reference = 20;
  const bool portable = state.range(2) != 0;
  analysis::kernel::UsePortableKernel(portable);
  for (auto _ : state) benchmark::DoNotOptimize(analysis::RunModelAndFitError(*a));
  analysis::kernel::UsePortableKernel(false);
  state.SetLabel(record.name + (portable ? ", portable kernel" : ""));
}
BENCHMARK(BM_EachRecord)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 30, 1),  // the 31 test records
                   {0, 1, 8},
                   {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// Per parameter set: one pass evaluates kBatchLanes of them.
void BM_BatchPass(benchmark::State& state) {
  auto a = Record(8);
  const analysis::BatchRecord r = analysis::BatchRecordOf(*a);
  analysis::BatchParams p;
  for (int k = 0; k < analysis::kBatchLanes; ++k) {
    p.gain[k] = 10 + 12 * k;
    p.leak[k] = 5 + 6 * k;
    p.ref_level[k] = k - 8;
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

// BM_BatchPass's values-only pass through the BatchRunner the fit's grid
// uses, stopped every Arg steps as the grid does to look at the sums: what
// the stops cost against one uninterrupted pass.
void BM_BatchRunner(benchmark::State& state) {
  auto a = Record(8);
  const analysis::BatchRecord r = analysis::BatchRecordOf(*a);
  const auto chunk = static_cast<int32_t>(state.range(0));
  double sum = 0;
  for (auto _ : state) {
    analysis::BatchRunner runner(r);
    for (int g = 0; g < analysis::kBatchGroups; ++g) {
      double gain[analysis::kBatchGroup], leak[analysis::kBatchGroup], ref[analysis::kBatchGroup];
      for (int j = 0; j < analysis::kBatchGroup; ++j) {
        const int k = g * analysis::kBatchGroup + j;
        gain[j] = 10 + 12 * k;
        leak[j] = 5 + 6 * k;
        ref[j] = k - 8;
      }
      runner.Start(g, 8, gain, leak, ref);
    }
    while (runner.Left(0) > 0) {
      runner.Run(chunk);
      sum += runner.Sum(0, 0);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * analysis::kBatchLanes);
  state.counters["us_per_set"] = benchmark::Counter(static_cast<double>(state.iterations() * analysis::kBatchLanes),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                    benchmark::Counter::kIs1000);
}
BENCHMARK(BM_BatchRunner)->Arg(64)->Arg(128)->Arg(256)->Arg(4000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
