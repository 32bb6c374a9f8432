// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The batched double-precision model. Its lanes are independent parameter
// sets, held four to a vector value (the compiler's vector extension): AVX2
// where the processor has it, pairs of SSE2 registers otherwise. Each lane's
// arithmetic is the same IEEE double arithmetic whichever is chosen, so
// results do not depend on it. No contraction into fused multiply-adds (-ffp-contract=off):
// the same reason. The loops themselves are in batch_kernels.inc, compiled
// once for each instruction set.
#include "analysis/batch_model.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <immintrin.h>

namespace analysis {

namespace {

constexpr unsigned kRing = 32;  // a power of two above kBatchMaxDelay
constexpr double kLimit = 1000.0;
// Gain and Leak in spin-edit units become the model's factors.
constexpr double kGainScale = 0.1;
constexpr double kLeakScale = 0.01;

// Four lanes in one value; the compiler maps it to one AVX register or two
// SSE2 registers.
using V = double __attribute__((vector_size(32)));
constexpr int kWidth = kBatchGroup;
static_assert(sizeof(V) == kWidth * sizeof(double));


// One group of a BatchRunner: its lanes' parameters and where the model is.
struct alignas(32) RunnerGroup {
  V ring[kRing];
  V keep, push, ref_level, o, sum;
  unsigned delay = 0;
  int32_t step = 0;
  bool running = false;
};

// The loops, for each instruction set in a namespace of its own. (An
// attribute on each function rather than a target pragma: clang, which
// builds the fuzzer, has no GCC target pragma.)
namespace avx2 {
#define OLVENK_BATCH_AVX2 1
#define OLVENK_BATCH_TARGET , gnu::target("avx2")
#define OLVENK_BATCH_ENTRY gnu::target("avx2")
#include "analysis/batch_kernels.inc"  // IWYU pragma: keep
#undef OLVENK_BATCH_AVX2
#undef OLVENK_BATCH_TARGET
#undef OLVENK_BATCH_ENTRY
}  // namespace avx2

namespace sse2 {
#define OLVENK_BATCH_AVX2 0
#define OLVENK_BATCH_TARGET
#define OLVENK_BATCH_ENTRY
#include "analysis/batch_kernels.inc"  // IWYU pragma: keep
#undef OLVENK_BATCH_AVX2
#undef OLVENK_BATCH_TARGET
#undef OLVENK_BATCH_ENTRY
}  // namespace sse2

std::atomic<bool> sse2_only{false};

bool HasAvx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 && !sse2_only.load(std::memory_order_relaxed);
}

}  // namespace

BatchRecord BatchRecordOf(const Analyze& a) {
  BatchRecord r;
  const int32_t count = std::min(a.SampleCount, kSamples);
  r.target = a.TargetTrace.data();
  r.person = a.PersonHandle.data();
  r.steps = std::max(count - 1, 0);
  r.step_time = a.StepTime;
  if (count > 0) r.fixed_square = a.ModelMinusPerson[count - 1] * a.ModelMinusPerson[count - 1];
  return r;
}

void RunBatch(const BatchRecord& record, const BatchParams& params, int groups, bool sensitivities,
              BatchResult& result, double* trace) {
  groups = std::clamp(groups, 1, kBatchGroups);
  if (HasAvx2()) {
    avx2::Run(record, params, groups, sensitivities, result, trace);
  } else {
    sse2::Run(record, params, groups, sensitivities, result, trace);
  }
}

struct BatchRunner::State {
  RunnerGroup group[kBatchGroups];
  unsigned w = 0;
};

BatchRunner::BatchRunner(const BatchRecord& record) : record_(record), state_(new State) {}

BatchRunner::~BatchRunner() { delete state_; }

void BatchRunner::Start(int slot, int32_t delay, const double (&gain)[kBatchGroup], const double (&leak)[kBatchGroup],
                        const double (&ref)[kBatchGroup]) {
  RunnerGroup& g = state_->group[slot];
  const V zero = sse2::Splat(0.0);
  for (V& v : g.ring) v = zero;
  // RunBatch's start, lane for lane.
  const V dt = sse2::Splat(record_.step_time);
  g.keep = sse2::Splat(1.0) - sse2::Load(leak) * sse2::Splat(kLeakScale) * dt;
  g.push = sse2::Load(gain) * sse2::Splat(kGainScale) * dt;
  g.ref_level = sse2::Load(ref);
  g.o = sse2::Splat(record_.steps > 0 ? record_.person[0] : 0.0);
  g.sum = zero;
  g.delay = static_cast<unsigned>(std::clamp(delay, 0, kBatchMaxDelay));
  g.step = 0;
  g.running = true;
}

void BatchRunner::Stop(int slot) { state_->group[slot].running = false; }

bool BatchRunner::Running(int slot) const { return state_->group[slot].running; }

int32_t BatchRunner::Step(int slot) const { return state_->group[slot].step; }

int32_t BatchRunner::Left(int slot) const { return record_.steps - state_->group[slot].step; }

double BatchRunner::Sum(int slot, int lane) const {
  double sums[kWidth];
  sse2::Store(sums, state_->group[slot].sum);
  return sums[lane];
}

void BatchRunner::Run(int32_t steps) {
  RunnerGroup* running[kBatchGroups];
  int n = 0;
  for (RunnerGroup& g : state_->group) {
    if (!g.running) continue;
    running[n++] = &g;
    steps = std::min(steps, record_.steps - g.step);
  }
  if (n == 0 || steps <= 0) return;
  if (HasAvx2()) {
    avx2::Advance(record_, running, n, state_->w, steps);
  } else {
    sse2::Advance(record_, running, n, state_->w, steps);
  }
}

const char* BatchKernelName() { return HasAvx2() ? "avx2" : "sse2"; }

void UseSse2BatchKernel(bool sse2) { sse2_only.store(sse2, std::memory_order_relaxed); }

}  // namespace analysis
