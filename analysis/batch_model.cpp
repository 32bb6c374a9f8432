// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The batched double-precision model. Its lanes are independent parameter
// sets, held four to a vector value (the compiler's vector extension): AVX2
// where the processor has it, pairs of SSE2 registers otherwise. Each lane's
// arithmetic is the same IEEE double arithmetic whichever is chosen, so
// results do not depend on it. No contraction into fused multiply-adds (-ffp-contract=off):
// the same reason.
#include "analysis/batch_model.h"

#include <algorithm>
#include <cstring>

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

[[gnu::always_inline]] inline V Load(const double* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
[[gnu::always_inline]] inline void Store(double* p, V v) { std::memcpy(p, &v, sizeof v); }
[[gnu::always_inline]] inline V Splat(double x) { return V{x, x, x, x}; }

template <int N, bool kSens, bool kTrace>
[[gnu::always_inline]] inline void Kernel(const BatchRecord& r, const BatchParams& p, BatchResult& out,
                                          double* trace) {
  V keep[N], push[N], ref[N], o[N], sum[N];
  V sg[N], sl[N], jg[N], jl[N], hgg[N], hgl[N], hll[N];
  V ring[kRing][N];
  V ring_g[kSens ? kRing : 1][N];
  V ring_l[kSens ? kRing : 1][N];
  const V zero = Splat(0.0);
  for (unsigned s = 0; s < kRing; ++s)
    for (int n = 0; n < N; ++n) ring[s][n] = zero;
  if constexpr (kSens) {
    for (unsigned s = 0; s < kRing; ++s)
      for (int n = 0; n < N; ++n) ring_g[s][n] = ring_l[s][n] = zero;
  }
  const V dt = Splat(r.step_time);
  const V start = Splat(r.steps > 0 ? r.person[0] : 0.0);
  const V gain_scale = Splat(kGainScale), leak_scale = Splat(kLeakScale);
  const V gain_push = gain_scale * dt, leak_pull = leak_scale * dt;
  const V upper = Splat(kLimit), lower = Splat(-kLimit);
  for (int n = 0; n < N; ++n) {
    // output * (1 - leak dt) + (gain dt) * error: the same step as the exact
    // model's, in an order with a short chain from one output to the next.
    keep[n] = Splat(1.0) - Load(p.leak + n * kWidth) * leak_scale * dt;
    push[n] = Load(p.gain + n * kWidth) * gain_scale * dt;
    ref[n] = Load(p.ref + n * kWidth);
    o[n] = start;
    sum[n] = sg[n] = sl[n] = jg[n] = jl[n] = hgg[n] = hgl[n] = hll[n] = zero;
  }

  unsigned w = 0;
  unsigned d[N];
  for (int n = 0; n < N; ++n) d[n] = static_cast<unsigned>(std::clamp(p.delay[n], 0, kBatchMaxDelay));
  for (int32_t i = 0; i < r.steps; ++i) {
    const V t = Splat(r.target[i]);
    const V person = Splat(r.person[i]);
    w = (w + 1) & (kRing - 1);
    for (int n = 0; n < N; ++n) {
      ring[w][n] = o[n] - t;
      if constexpr (kSens) {
        ring_g[w][n] = sg[n];
        ring_l[w][n] = sl[n];
      }
    }
    for (int n = 0; n < N; ++n) {
      const unsigned rd = (w - d[n]) & (kRing - 1);
      const V raw = ref[n] - ring[rd][n];
      V e = raw < lower ? lower : raw;
      e = e > upper ? upper : e;
      const V next = o[n] * keep[n] + push[n] * e;
      if constexpr (kSens) {
        // The limit cuts the error's dependence on the parameters.
        const V de_g = e == raw ? -ring_g[rd][n] : zero;
        const V de_l = e == raw ? -ring_l[rd][n] : zero;
        const V nsg = sg[n] * keep[n] + (gain_push * e + push[n] * de_g);
        const V nsl = sl[n] * keep[n] + (push[n] * de_l - leak_pull * o[n]);
        sg[n] = nsg;
        sl[n] = nsl;
      }
      o[n] = next;
      const V x = next - person;
      sum[n] += x * x;
      if constexpr (kSens) {
        jg[n] += x * sg[n];
        jl[n] += x * sl[n];
        hgg[n] += sg[n] * sg[n];
        hgl[n] += sg[n] * sl[n];
        hll[n] += sl[n] * sl[n];
      }
    }
    if constexpr (kTrace)
      for (int n = 0; n < N; ++n) Store(trace + static_cast<size_t>(i) * kBatchLanes + n * kWidth, o[n]);
  }

  const V fixed = Splat(r.fixed_square);
  for (int n = 0; n < N; ++n) {
    Store(out.sum + n * kWidth, sum[n] + fixed);
    Store(out.grad_gain + n * kWidth, jg[n]);
    Store(out.grad_leak + n * kWidth, jl[n]);
    Store(out.gn_gg + n * kWidth, hgg[n]);
    Store(out.gn_gl + n * kWidth, hgl[n]);
    Store(out.gn_ll + n * kWidth, hll[n]);
  }
}

template <int N>
[[gnu::always_inline]] inline void Choose(const BatchRecord& r, const BatchParams& p, bool sens, BatchResult& out,
                                          double* trace) {
  if (trace) {
    if (sens) {
      Kernel<N, true, true>(r, p, out, trace);
    } else {
      Kernel<N, false, true>(r, p, out, trace);
    }
  } else if (sens) {
    Kernel<N, true, false>(r, p, out, trace);
  } else {
    Kernel<N, false, false>(r, p, out, trace);
  }
}

// Passes with fewer groups run a kernel of that width: no work on empty lanes.
[[gnu::always_inline]] inline void Dispatch(const BatchRecord& r, const BatchParams& p, int groups, bool sens,
                                            BatchResult& out, double* trace) {
  static_assert(kBatchGroups == 4);
  switch (groups) {
    case 1:
      return Choose<1>(r, p, sens, out, trace);
    case 2:
      return Choose<2>(r, p, sens, out, trace);
    case 3:
      return Choose<3>(r, p, sens, out, trace);
    default:
      return Choose<4>(r, p, sens, out, trace);
  }
}

[[gnu::target("avx2")]] void RunAvx2(const BatchRecord& r, const BatchParams& p, int groups, bool sens,
                                     BatchResult& out, double* trace) {
  Dispatch(r, p, groups, sens, out, trace);
}

void RunSse2(const BatchRecord& r, const BatchParams& p, int groups, bool sens, BatchResult& out, double* trace) {
  Dispatch(r, p, groups, sens, out, trace);
}

// One group of a BatchRunner: its lanes' parameters and where the model is.
struct alignas(32) RunnerGroup {
  V ring[kRing];
  V keep, push, ref, o, sum;
  unsigned delay = 0;
  int32_t step = 0;
  bool running = false;
};

// RunBatch's values-only loop from each group's own step, the ring's write
// index shared: a group starts with its ring cleared, so where that index
// stands when it starts does not matter.
template <int N>
[[gnu::always_inline]] inline void Advance(const BatchRecord& r, RunnerGroup* const* g, unsigned& w_io,
                                           int32_t steps) {
  V keep[N], push[N], ref[N], o[N], sum[N];
  V* ring[N];
  unsigned d[N];
  const double* target[N];
  const double* person[N];
  for (int n = 0; n < N; ++n) {
    keep[n] = g[n]->keep;
    push[n] = g[n]->push;
    ref[n] = g[n]->ref;
    o[n] = g[n]->o;
    sum[n] = g[n]->sum;
    ring[n] = g[n]->ring;
    d[n] = g[n]->delay;
    target[n] = r.target + g[n]->step;
    person[n] = r.person + g[n]->step;
  }
  const V upper = Splat(kLimit), lower = Splat(-kLimit);
  unsigned w = w_io;
  for (int32_t i = 0; i < steps; ++i) {
    w = (w + 1) & (kRing - 1);
    for (int n = 0; n < N; ++n) ring[n][w] = o[n] - Splat(target[n][i]);
    for (int n = 0; n < N; ++n) {
      const V raw = ref[n] - ring[n][(w - d[n]) & (kRing - 1)];
      V e = raw < lower ? lower : raw;
      e = e > upper ? upper : e;
      const V next = o[n] * keep[n] + push[n] * e;
      o[n] = next;
      const V x = next - Splat(person[n][i]);
      sum[n] += x * x;
    }
  }
  for (int n = 0; n < N; ++n) {
    g[n]->o = o[n];
    g[n]->sum = sum[n];
    g[n]->step += steps;
  }
  w_io = w;
}

[[gnu::always_inline]] inline void AdvanceAny(const BatchRecord& r, RunnerGroup* const* g, int n, unsigned& w,
                                              int32_t steps) {
  static_assert(kBatchGroups == 4);
  switch (n) {
    case 1:
      return Advance<1>(r, g, w, steps);
    case 2:
      return Advance<2>(r, g, w, steps);
    case 3:
      return Advance<3>(r, g, w, steps);
    default:
      return Advance<4>(r, g, w, steps);
  }
}

[[gnu::target("avx2")]] void AdvanceAvx2(const BatchRecord& r, RunnerGroup* const* g, int n, unsigned& w,
                                         int32_t steps) {
  AdvanceAny(r, g, n, w, steps);
}

void AdvanceSse2(const BatchRecord& r, RunnerGroup* const* g, int n, unsigned& w, int32_t steps) {
  AdvanceAny(r, g, n, w, steps);
}

bool HasAvx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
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
    RunAvx2(record, params, groups, sensitivities, result, trace);
  } else {
    RunSse2(record, params, groups, sensitivities, result, trace);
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
  const V zero = Splat(0.0);
  for (V& v : g.ring) v = zero;
  // RunBatch's start, lane for lane.
  const V dt = Splat(record_.step_time);
  g.keep = Splat(1.0) - Load(leak) * Splat(kLeakScale) * dt;
  g.push = Load(gain) * Splat(kGainScale) * dt;
  g.ref = Load(ref);
  g.o = Splat(record_.steps > 0 ? record_.person[0] : 0.0);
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
  Store(sums, state_->group[slot].sum);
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
    AdvanceAvx2(record_, running, n, state_->w, steps);
  } else {
    AdvanceSse2(record_, running, n, state_->w, steps);
  }
}

const char* BatchKernelName() { return HasAvx2() ? "avx2" : "sse2"; }

}  // namespace analysis
