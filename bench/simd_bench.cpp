// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// How to put the batched model's lanes into vector registers: the same values
// pass (16 lanes, one delay, no sensitivities) written three ways and timed
// side by side. Built with -mavx2 so that each way gets AVX2.
//  - plain loops over the lanes, left to the compiler's auto-vectoriser;
//  - the compiler's vector extension (what analysis/batch_model.cpp uses);
//  - xsimd (libxsimd-dev) batches.
#include <benchmark/benchmark.h>
#include <xsimd/xsimd.hpp>

#include <cstring>
#include <memory>

#include "analysis/batch_model.h"
#include "tests/reference/records.h"

namespace {

// Must agree with the number of lanes RunBatch evaluates, since BM_VectorExtension fills this many
// and PerSet divides by it.
constexpr int kLanes = 16;
// A power of two, so that a mask wraps the index. The delay has to stay below it: a delay of 32
// would read the slot just written.
constexpr unsigned kRing = 32;

struct Setup {
  std::unique_ptr<analysis::Analyze> a = reference::PeoplesRecord(7919);
  double keep[kLanes], push[kLanes], ref[kLanes];
  int32_t delay = 8;
  Setup() {
    const double dt = a->StepTime;
    for (int k = 0; k < kLanes; ++k) {
      // Folds leak, gain and time step into two factors per lane, so a step needs no more than o *
      // keep + push * e. Lane 0 has leak 5 and gain 10, lane 15 leak 95 and gain 190.
      keep[k] = 1.0 - (5 + 6 * k) * 0.01 * dt;
      push[k] = (10 + 12 * k) * 0.1 * dt;
      ref[k] = k - 8;
    }
  }
};

// Microseconds per parameter set: each pass evaluates kLanes of them.
void PerSet(benchmark::State& state) {
  // An inverted rate is time per set: 1000 passes in 16 ms are 16000 sets, 1 microsecond each.
  state.counters["us_per_set"] = benchmark::Counter(static_cast<double>(state.iterations() * kLanes),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                    benchmark::Counter::kIs1000);
}

// Kept out of line, so that it is compiled as a function of its own and not merged into the timing
// loop.
[[gnu::noinline]] void PlainLoops(const Setup& s, double* sum_out) {
  // The ring starts at zero, so until the delay has passed a lane sees no error and is driven by
  // its reference alone.
  alignas(64) double o[kLanes], sum[kLanes], ring[kRing][kLanes] = {};
  for (int k = 0; k < kLanes; ++k) {
    o[k] = s.a->PersonHandle[0];
    sum[k] = 0;
  }
  unsigned w = 0;
  // Stops one short of the end: 3600 samples give 3599 steps, and the last sample is not scored.
  for (int i = 0; i + 1 < s.a->SampleCount; ++i) {
    const double t = s.a->TargetTrace[i], p = s.a->PersonHandle[i];
    w = (w + 1) & (kRing - 1);
    // The subtraction is unsigned and may wrap, which the mask puts right: w = 3 with delay 8
    // gives slot 27.
    const unsigned rd = (w - s.delay) & (kRing - 1);
    // Written before the read below, so that a delay of 0 would get this step's own error.
    for (int k = 0; k < kLanes; ++k) ring[w][k] = o[k] - t;
    for (int k = 0; k < kLanes; ++k) {
      double e = s.ref[k] - ring[rd][k];
      e = e < -1000.0 ? -1000.0 : e;
      e = e > 1000.0 ? 1000.0 : e;
      o[k] = o[k] * s.keep[k] + s.push[k] * e;
      const double x = o[k] - p;
      sum[k] += x * x;
    }
  }
  std::memcpy(sum_out, sum, sizeof sum);
}

[[gnu::noinline]] void Xsimd(const Setup& s, double* sum_out) {
  using B = xsimd::batch<double, xsimd::avx2>;
  // Four doubles fit an AVX2 register, so 16 lanes take 4 batches. The lane count must be a
  // multiple of the batch size, or the rest would be dropped.
  constexpr int N = kLanes / B::size;
  B o[N], sum[N], keep[N], push[N], ref[N], ring[kRing][N];
  for (int n = 0; n < N; ++n) {
    o[n] = B(s.a->PersonHandle[0]);
    sum[n] = B(0.0);
    // Setup's arrays are aligned only as doubles, so an aligned load could fault.
    keep[n] = B::load_unaligned(s.keep + n * B::size);
    push[n] = B::load_unaligned(s.push + n * B::size);
    ref[n] = B::load_unaligned(s.ref + n * B::size);
    // Batches are not zeroed on declaration, so the empty ring is written out here.
    for (unsigned r = 0; r < kRing; ++r) ring[r][n] = B(0.0);
  }
  const B lower(-1000.0), upper(1000.0);
  unsigned w = 0;
  for (int i = 0; i + 1 < s.a->SampleCount; ++i) {
    const B t(s.a->TargetTrace[i]), p(s.a->PersonHandle[i]);
    w = (w + 1) & (kRing - 1);
    const unsigned rd = (w - s.delay) & (kRing - 1);
    for (int n = 0; n < N; ++n) ring[w][n] = o[n] - t;
    for (int n = 0; n < N; ++n) {
      B e = ref[n] - ring[rd][n];
      // Chooses lane by lane without a branch, in the same order as PlainLoops clamps.
      e = xsimd::select(e < lower, lower, e);
      e = xsimd::select(e > upper, upper, e);
      o[n] = o[n] * keep[n] + push[n] * e;
      const B x = o[n] - p;
      sum[n] = sum[n] + x * x;
    }
  }
  for (int n = 0; n < N; ++n) sum[n].store_unaligned(sum_out + n * B::size);
}

void BM_PlainLoops(benchmark::State& state) {
  Setup s;
  double sum[kLanes];
  for (auto _ : state) {
    PlainLoops(s, sum);
    benchmark::DoNotOptimize(sum[0]);
  }
  PerSet(state);
}
BENCHMARK(BM_PlainLoops)->Unit(benchmark::kMicrosecond);

void BM_VectorExtension(benchmark::State& state) {
  Setup s;
  const analysis::BatchRecord r = analysis::BatchRecordOf(*s.a);
  analysis::BatchParams p;
  // The unscaled form of the values in Setup. Keep the formulas equal, or the three ways no longer
  // run the same parameter sets.
  for (int k = 0; k < kLanes; ++k) {
    p.gain[k] = 10 + 12 * k;
    p.leak[k] = 5 + 6 * k;
    p.ref[k] = k - 8;
  }
  // Each group has its own delay; giving them all the same one matches the other two ways.
  for (int g = 0; g < analysis::kBatchGroups; ++g) p.delay[g] = s.delay;
  analysis::BatchResult out;
  for (auto _ : state) {
    analysis::RunBatch(r, p, analysis::kBatchGroups, false, out);
    benchmark::DoNotOptimize(out.sum[0]);
  }
  PerSet(state);
}
BENCHMARK(BM_VectorExtension)->Unit(benchmark::kMicrosecond);

void BM_Xsimd(benchmark::State& state) {
  Setup s;
  double sum[kLanes];
  for (auto _ : state) {
    Xsimd(s, sum);
    benchmark::DoNotOptimize(sum[0]);
  }
  PerSet(state);
}
BENCHMARK(BM_Xsimd)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
