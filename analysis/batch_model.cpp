// The batched double-precision model. Its lanes are independent parameter
// sets, so the inner loops over lanes are plain loops the compiler turns
// into vector instructions (AVX2 where the processor has it, SSE2 otherwise);
// each lane's arithmetic is the same whichever is chosen, so results do not
// depend on it. No contraction into fused multiply-adds (-ffp-contract=off):
// the same reason.
#include "analysis/batch_model.h"

#include <algorithm>
#include <cstring>

namespace analysis {

namespace {

constexpr int W = kBatchLanes;
constexpr unsigned kRing = 32;  // a power of two above kBatchMaxDelay
constexpr double kLimit = 1000.0;
// Gain and Leak in spin-edit units become the model's factors.
constexpr double kGainScale = 0.1;
constexpr double kLeakScale = 0.01;

template <bool kSens, bool kTrace>
[[gnu::always_inline]] inline void Kernel(const BatchRecord& r, int32_t delay, const BatchParams& p,
                                          BatchResult& out, double* trace) {
  alignas(64) double g[W], l[W], ref[W], o[W], sum[W];
  alignas(64) double sg[W], sl[W], jg[W], jl[W], hgg[W], hgl[W], hll[W];
  alignas(64) double ring[kRing][W];
  alignas(64) double ring_g[kSens ? kRing : 1][W];
  alignas(64) double ring_l[kSens ? kRing : 1][W];
  std::memset(ring, 0, sizeof ring);
  if constexpr (kSens) {
    std::memset(ring_g, 0, sizeof ring_g);
    std::memset(ring_l, 0, sizeof ring_l);
  }
  const double dt = r.step_time;
  const double start = r.steps > 0 ? r.person[0] : 0.0;
  for (int k = 0; k < W; ++k) {
    g[k] = p.gain[k] * kGainScale;
    l[k] = p.leak[k] * kLeakScale;
    ref[k] = p.ref[k];
    o[k] = start;
    sum[k] = 0;
    sg[k] = sl[k] = jg[k] = jl[k] = hgg[k] = hgl[k] = hll[k] = 0;
  }

  unsigned w = 0;
  const unsigned d = static_cast<unsigned>(delay);
  for (int32_t i = 0; i < r.steps; ++i) {
    const double t = r.target[i];
    const double person = r.person[i];
    w = (w + 1) & (kRing - 1);
    const unsigned rd = (w - d) & (kRing - 1);
    for (int k = 0; k < W; ++k) {
      ring[w][k] = o[k] - t;
      if constexpr (kSens) {
        ring_g[w][k] = sg[k];
        ring_l[w][k] = sl[k];
      }
    }
    for (int k = 0; k < W; ++k) {
      const double raw = ref[k] - ring[rd][k];
      const double e = raw > kLimit ? kLimit : (raw < -kLimit ? -kLimit : raw);
      const double next = o[k] + (g[k] * e - l[k] * o[k]) * dt;
      if constexpr (kSens) {
        // The limit cuts the error's dependence on the parameters.
        const bool free = raw <= kLimit && raw >= -kLimit;
        const double de_g = free ? -ring_g[rd][k] : 0.0;
        const double de_l = free ? -ring_l[rd][k] : 0.0;
        const double nsg = sg[k] + (kGainScale * e + g[k] * de_g - l[k] * sg[k]) * dt;
        const double nsl = sl[k] + (g[k] * de_l - kLeakScale * o[k] - l[k] * sl[k]) * dt;
        sg[k] = nsg;
        sl[k] = nsl;
      }
      o[k] = next;
      const double x = next - person;
      sum[k] += x * x;
      if constexpr (kSens) {
        jg[k] += x * sg[k];
        jl[k] += x * sl[k];
        hgg[k] += sg[k] * sg[k];
        hgl[k] += sg[k] * sl[k];
        hll[k] += sl[k] * sl[k];
      }
    }
    if constexpr (kTrace) std::memcpy(trace + static_cast<size_t>(i) * W, o, sizeof o);
  }

  for (int k = 0; k < W; ++k) {
    out.sum[k] = sum[k] + r.fixed_square;
    out.grad_gain[k] = jg[k];
    out.grad_leak[k] = jl[k];
    out.gn_gg[k] = hgg[k];
    out.gn_gl[k] = hgl[k];
    out.gn_ll[k] = hll[k];
  }
}

[[gnu::always_inline]] inline void Dispatch(const BatchRecord& r, int32_t delay, const BatchParams& p, bool sens, BatchResult& out,
              double* trace) {
  if (trace) {
    if (sens) {
      Kernel<true, true>(r, delay, p, out, trace);
    } else {
      Kernel<false, true>(r, delay, p, out, trace);
    }
  } else if (sens) {
    Kernel<true, false>(r, delay, p, out, trace);
  } else {
    Kernel<false, false>(r, delay, p, out, trace);
  }
}

[[gnu::target("avx2")]] void RunAvx2(const BatchRecord& r, int32_t delay, const BatchParams& p, bool sens,
                                     BatchResult& out, double* trace) {
  Dispatch(r, delay, p, sens, out, trace);
}

void RunSse2(const BatchRecord& r, int32_t delay, const BatchParams& p, bool sens, BatchResult& out,
             double* trace) {
  Dispatch(r, delay, p, sens, out, trace);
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

void RunBatch(const BatchRecord& record, int32_t delay, const BatchParams& params, bool sensitivities,
              BatchResult& result, double* trace) {
  delay = std::clamp(delay, 0, kBatchMaxDelay);
  if (HasAvx2()) {
    RunAvx2(record, delay, params, sensitivities, result, trace);
  } else {
    RunSse2(record, delay, params, sensitivities, result, trace);
  }
}

const char* BatchKernelName() { return HasAvx2() ? "avx2" : "sse2"; }

}  // namespace analysis
