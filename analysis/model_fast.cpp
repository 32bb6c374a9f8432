// The model's kernel for processors with AVX2 and FMA.
//
// Each step's output is defined by a chain of x87 operations, and the x87
// is slow: its steps, even independent ones, take about ten cycles each on
// this kind of processor. So the outputs are guessed in double precision,
// one fused multiply-add a step, and four steps at a time double-precision
// arithmetic proves for nearly every step that the guess is the value the
// x87 would give (StepCertain). The x87 computes only the steps that proof
// cannot settle, a few in a hundred, most of them wrong guesses; after
// each, the guess starts again from the exact value. A pass after the model
// proves the guess's plain differences exact, or has the steps from the
// first that is not taken again. Every kept value is thus the exact one.
// The fit error's running sum is guessed and checked by the x87 a block at
// a time.
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "analysis/analyze.h"
#include "analysis/model_kernel.h"

namespace analysis::kernel {

namespace {

using V = __m256d;
using I = __m256i;

// The model's constants. gain, leak and dt are doubles; the x87 widens them
// exactly.
struct Step {
  double gain, leak, dt;
  double ref;
  int32_t delay;  // 0 .. 255, as the ring reads it
  // The guess: output * keep + gain dt * error, keep = 1 - leak dt in
  // extended precision, exactly a high and a low double, so that the guess
  // is right nearly always.
  double keep_hi, keep_lo;
  // With no delay and the error not limited the step is
  // output * (1 - (gain + leak) dt) + gain dt (ref + target); push_hi +
  // push_lo is gain dt in extended precision.
  double all_hi, all_lo, push_hi, push_lo, push_ref;
  // The proof's bound per unit of |output| and of |error| (StepCertain).
  double o_factor, e_factor;
};

#define OLVENK_AVX2 gnu::target("avx2,fma"), gnu::always_inline

[[OLVENK_AVX2]] inline V Splat(double x) { return _mm256_set1_pd(x); }
[[OLVENK_AVX2]] inline V Abs(V x) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), x); }

// Lanes where s, a - b in double, is the model's difference
// (DifferenceFitsDouble, lane by lane).
[[OLVENK_AVX2]] inline V DifferenceFits(V a, V b, V s) {
  const V smaller = _mm256_min_pd(Abs(a), Abs(b));
  return _mm256_or_pd(_mm256_cmp_pd(smaller, _mm256_mul_pd(Abs(s), Splat(0x1p-10)), _CMP_GE_OQ),
                      _mm256_cmp_pd(smaller, _mm256_setzero_pd(), _CMP_EQ_OQ));
}

// Half the gap between g and its nearer neighbour among the doubles: a real
// number closer to g than this rounds to g. 0 where g is not a normal double
// of at least 2^-968 (nor where it is infinite or not a number), so that
// nothing there counts as proven: the bounds below need that floor.
[[OLVENK_AVX2]] inline V HalfGap(V g) {
  const I bits = _mm256_castpd_si256(g);
  const I exponent = _mm256_and_si256(bits, _mm256_set1_epi64x(0x7FF0000000000000));
  const I mantissa = _mm256_and_si256(bits, _mm256_set1_epi64x(0x000FFFFFFFFFFFFF));
  // For |g| in [2^k, 2^(k+1)) half the gap above is 2^(k-53): the exponent
  // less 53. Below a power of two the gap is half as wide.
  const I power_of_two = _mm256_cmpeq_epi64(mantissa, _mm256_setzero_si256());
  I half = _mm256_sub_epi64(exponent, _mm256_set1_epi64x(int64_t{53} << 52));
  half = _mm256_add_epi64(half, _mm256_slli_epi64(power_of_two, 52));
  const I in_range = _mm256_and_si256(_mm256_cmpgt_epi64(exponent, _mm256_set1_epi64x(int64_t{54} << 52)),
                                      _mm256_cmpgt_epi64(_mm256_set1_epi64x(int64_t{2047} << 52), exponent));
  return _mm256_castsi256_pd(_mm256_and_si256(half, in_range));
}

// Lanes where g is proven to be ExactStep(gain, leak, dt, o, e), that is
// R53(X) with X = R64(o + R64(R64(R64(gain e) - R64(leak o)) dt)), R64 and
// R53 rounding to 64 and 53 significant bits.
//
// Let E = o + (gain e - leak o) dt exactly; E = o (1 - leak dt) + gain dt e.
// Each R64 is off by at most 2^-64 of its result; adding up the five gives
// |X - E| <= 2^-64 |E| + 3.02 * 2^-64 (|gain dt| |e| + |leak dt| |o|). The
// doubles keep_hi + keep_lo and push_hi + push_lo are 1 - leak dt and
// gain dt to within 2^-64 (|leak dt| + |keep|) and 2^-64 |gain dt|. Below,
// r is o (keep_hi + keep_lo) + (push_hi + push_lo) e - g, from the exact
// product o keep_hi = u1 + u2 (fmsub) and the exact difference
// u1 - g = v + v2 (TwoSum); its five roundings are each at most 2^-53 of
// |r|, give or take 2^-105 of |o| and of |push e|. Gathering the terms, with the coefficients
// doubled or more to cover the rounding of the bound itself: when
//   |r| + o_factor |o| + e_factor |e| + 2^-63 |g| + 2^-50 |r| < HalfGap(g),
// |X - g| is less than half the gap about g, and X rounds to g. The floor on
// |g| in HalfGap makes any underflow in the products negligible.
[[OLVENK_AVX2]] inline V StepCertain(const Step& s, V o, V e, V g) {
  const V u1 = _mm256_mul_pd(o, Splat(s.keep_hi));
  const V u2 = _mm256_fmsub_pd(o, Splat(s.keep_hi), u1);  // o keep_hi = u1 + u2
  const V v = _mm256_sub_pd(u1, g);
  const V bv = _mm256_sub_pd(v, u1);
  const V v2 = _mm256_sub_pd(_mm256_sub_pd(u1, _mm256_sub_pd(v, bv)), _mm256_add_pd(g, bv));  // u1 - g = v + v2
  const V abs_g = Abs(g);
  // The small terms beside the main one, so that the chain to r is short.
  const V small =
      _mm256_fmadd_pd(Splat(s.push_lo), e, _mm256_fmadd_pd(o, Splat(s.keep_lo), _mm256_add_pd(u2, v2)));
  const V r = _mm256_add_pd(_mm256_fmadd_pd(Splat(s.push_hi), e, v), small);
  V bound = _mm256_fmadd_pd(Splat(s.o_factor), Abs(o), _mm256_mul_pd(Splat(0x1p-63), abs_g));
  bound = _mm256_fmadd_pd(Splat(s.e_factor), Abs(e), bound);
  // |r| + bound + 2^-50 |r|, rounded once
  const V total = _mm256_fmadd_pd(Abs(r), Splat(1 + 0x1p-50), bound);
  return _mm256_cmp_pd(total, HalfGap(g), _CMP_LT_OQ);
}

// One step of the guess from `output`: a double-precision chain of one
// fused multiply-add from output to output. The small term output * keep_lo
// takes the output of the step before (`before`), which keeps it off the
// chain and moves the result by a fraction of an ulp at most. The
// perception and the error are plain double differences here; a later pass
// tells whether they are the model's.
template <bool kZeroDelay>
[[OLVENK_AVX2]] inline double GuessStep(const Step& s, const double* target, const double* closed,
                                        double* perception, int32_t j, double output, double before,
                                        double& error) {
  const double t = target[j];
  const double p = output - t;
  perception[j] = p;
  const double raw = s.ref - (kZeroDelay ? p : perception[j - s.delay]);
  error = Limit(raw);
  double next;
  if constexpr (kZeroDelay) {
    // With no delay the error depends on this very output: the guess takes
    // the step's closed form instead, so that the chain stays one
    // multiply-add, and branches (off the chain) where the error is limited.
    uint64_t limited = std::fabs(raw) > kErrorLimit;
    asm("" : "+r"(limited));  // a branch, not a select
    if (__builtin_expect(limited != 0, 0)) {
      next = std::fma(output, s.keep_hi, std::fma(before, s.keep_lo, s.push_hi * error));
    } else {
      next = std::fma(output, s.all_hi, std::fma(before, s.all_lo, closed[j]));
    }
  } else {
    next = std::fma(output, s.keep_hi, std::fma(before, s.keep_lo, s.push_hi * error));
  }
  // Keeps the compiler from rebuilding the next output out of the vectors
  // below, which would put their shuffles on the chain.
  asm("" : "+x"(next));
  return next;
}

// One run's working state.
struct Run {
  const Step& s;
  const RunInput& in;
  // The perceptions in order, after as many zeros as the ring can delay:
  // the ring starts cleared, so a read before the first write gives 0.
  double perceptions[kDelayRingSize + kSamples];
  double* const perception = perceptions + kDelayRingSize;
  // Steps the x87 took with their differences exact, one bit each.
  uint64_t exact_steps[(kSamples + 63) / 64] = {};

  Run(const Step& step, const RunInput& input) : s(step), in(input) {
    std::fill_n(perceptions, kDelayRingSize, 0.0);
  }
};

// Step j's perception and error as the model takes them, from the exact
// output before it: through the x87 where double cannot.
template <bool kZeroDelay>
[[gnu::always_inline]] inline double ExactError(const Run& run, int32_t j, double output, double& perception) {
  perception = Difference(output, run.in.target[j]);
  return Limit(Difference(run.s.ref, kZeroDelay ? perception : run.perception[j - run.s.delay]));
}

// Step j by the x87 from the exact output before it, the differences too.
// Keeps the perception and the output.
template <bool kZeroDelay>
[[gnu::noinline]] double ExactStepAt(Run& run, int32_t j, double output) {
  const Step& s = run.s;
  const double error = ExactError<kZeroDelay>(run, j, output, run.perception[j]);
  run.exact_steps[j / 64] |= uint64_t{1} << (j % 64);
  return run.in.trace[j] = ExactStep(s.gain, s.leak, s.dt, output, error);
}

// Sums guessed before the x87 checks them.
constexpr int32_t kSumBlock = 16;

// The running sum of squares of x[0, n), each step of it as the model
// states it: R53(R64(sum + R64(x x))). The sums are guessed a block ahead
// with a fused multiply-add (right nearly always: it rounds once where the
// x87 rounds twice); then the x87 computes each from the one before,
// independently of the others, and the guess starts again after any that
// was wrong.
[[gnu::target("avx2,fma")]] inline double AddSquares(const double* x, int32_t n, double sum) {
  double sums[kSumBlock + 1];
  sums[0] = sum;
  for (int32_t i = 0; i < n;) {
    const int32_t m = std::min(kSumBlock, n - i);
    double guess = sums[0];
#pragma GCC unroll 16
    for (int32_t k = 0; k < m; ++k) sums[k + 1] = guess = std::fma(x[i + k], x[i + k], guess);
    int32_t end = m;
#pragma GCC unroll 16
    for (int32_t k = 0; k < m; ++k) {
      uint64_t exact;
      asm("fldl %[x]\n\t"
          "fmul %%st(0), %%st\n\t"
          "faddl %[s]\n\t"
          "fstpl %[r]"
          : [r] "=m"(exact)
          : [x] "m"(x[i + k]), [s] "m"(sums[k])
          : "st");
      if (__builtin_expect(exact != Bits(sums[k + 1]), 0)) {
        sums[k + 1] = std::bit_cast<double>(exact);
        end = k + 1;
        break;
      }
    }
    sums[0] = sums[end];
    i += end;
  }
  return sums[0];
}

// The model from step `from` to the end, from the exact output before it
// (and `before`, the one before that, which only the guess takes). Every
// output is either proven (StepCertain) or taken by the x87, given that the
// guess's plain differences are exact: FirstInexactDifference checks that
// after.
template <bool kZeroDelay>
[[gnu::target("avx2,fma")]] void ModelFrom(Run& run, int32_t from, double output, double before) {
  // Locals, which the stores below cannot alias.
  const Step s = run.s;
  const double* const target = run.in.target;
  double* const trace = run.in.trace;
  double* const perception = run.perception;
  const double* const closed = run.in.diff;
  const int32_t steps = run.in.steps;
  int32_t j = from;
  while (j + 4 <= steps) {
    // Four steps guessed; the vectors are built from registers, since a
    // vector load of values just stored one by one would wait for the
    // stores to reach the cache.
    double e0, e1, e2, e3;
    const double g0 = GuessStep<kZeroDelay>(s, target, closed, perception, j, output, before, e0);
    const double g1 = GuessStep<kZeroDelay>(s, target, closed, perception, j + 1, g0, output, e1);
    const double g2 = GuessStep<kZeroDelay>(s, target, closed, perception, j + 2, g1, g0, e2);
    const double g3 = GuessStep<kZeroDelay>(s, target, closed, perception, j + 3, g2, g1, e3);
    const V g = _mm256_set_pd(g3, g2, g1, g0);
    _mm256_storeu_pd(trace + j, g);
    const V o = _mm256_set_pd(g2, g1, g0, output);
    V error;
    if constexpr (kZeroDelay) {
      // The errors are this group's own perceptions against the reference:
      // lane by lane as Limit has them, not a number kept as it is.
      const V raw = _mm256_sub_pd(Splat(s.ref), _mm256_sub_pd(o, _mm256_loadu_pd(target + j)));
      error = _mm256_min_pd(Splat(kErrorLimit), _mm256_max_pd(Splat(-kErrorLimit), raw));
    } else {
      error = _mm256_set_pd(e3, e2, e1, e0);
    }
    const unsigned proven = static_cast<unsigned>(_mm256_movemask_pd(StepCertain(s, o, error, g)));
    if (__builtin_expect(proven == 0xF, 1)) {
      before = g2;
      output = g3;
      j += 4;
      continue;
    }
    // The steps before the first unproven one stand; that one the x87
    // takes, with the guess's error (the check after the model covers it),
    // and the guess starts again after it.
    const int c = std::countr_one(proven);
    const double kept[4] = {output, g0, g1, g2};
    alignas(32) double errors[4];
    _mm256_store_pd(errors, error);
    before = kept[c];
    output = trace[j + c] = ExactStep(s.gain, s.leak, s.dt, kept[c], errors[c]);
    j += c + 1;
  }
  for (; j < steps; ++j) output = ExactStepAt<kZeroDelay>(run, j, j == 0 ? run.in.person[0] : trace[j - 1]);
}

// Whether the guess's perception and error for step k are the model's,
// taken by the x87 where double cannot.
template <bool kZeroDelay>
[[gnu::noinline]] bool DifferencesAsTheModels(const Run& run, int32_t k) {
  const Step& s = run.s;
  const double output = k == 0 ? run.in.person[0] : run.in.trace[k - 1];
  double p;
  const double error = ExactError<kZeroDelay>(run, k, output, p);
  if (Bits(p) != Bits(run.perception[k])) return false;
  const double delayed = kZeroDelay ? p : run.perception[k - s.delay];
  return Bits(Limit(s.ref - delayed)) == Bits(error);
}

// The first step from `from` whose perception (output minus target) or
// error (reference minus delayed perception), taken by the guess in double,
// is not the model's, or the number of steps. Where DifferenceFits cannot
// tell, the x87 does (DifferencesAsTheModels): an error held at the limit
// is the same either way, and so is a difference that happens to be exact.
template <bool kZeroDelay>
[[gnu::target("avx2,fma")]] int32_t FirstInexactDifference(const Run& run, int32_t from) {
  const Step& s = run.s;
  const double* const trace = run.in.trace;
  const int32_t steps = run.in.steps;
  const V ref = Splat(s.ref);
  for (int32_t j = from; j < steps;) {
    unsigned fits;
    int lanes;
    if (j >= 1 && j + 4 <= steps) {
      const V o = _mm256_loadu_pd(trace + j - 1);
      const V t = _mm256_loadu_pd(run.in.target + j);
      const V p = _mm256_loadu_pd(run.perception + j);
      const V delayed = kZeroDelay ? p : _mm256_loadu_pd(run.perception + j - s.delay);
      // A difference beyond the limit either way is held there whichever way
      // it is rounded.
      const V raw = _mm256_sub_pd(ref, delayed);
      const V error_fits = _mm256_or_pd(DifferenceFits(ref, delayed, raw),
                                        _mm256_cmp_pd(Abs(raw), Splat(kErrorLimit), _CMP_GT_OQ));
      fits = static_cast<unsigned>(_mm256_movemask_pd(_mm256_and_pd(DifferenceFits(o, t, p), error_fits)));
      lanes = 4;
    } else {
      const double o = j == 0 ? run.in.person[0] : trace[j - 1];
      const double p = run.perception[j];
      const double delayed = run.perception[j - s.delay];
      const double raw = s.ref - delayed;
      fits = DifferenceFitsDouble(o, run.in.target[j], p) &&
             (DifferenceFitsDouble(s.ref, delayed, raw) || std::fabs(raw) > kErrorLimit);
      lanes = 1;
    }
    const unsigned all = (1u << lanes) - 1;
    while (__builtin_expect(fits != all, 0)) {
      const int k = std::countr_one(fits);
      const int32_t step = j + k;
      if (!(run.exact_steps[step / 64] >> (step % 64) & 1) && !DifferencesAsTheModels<kZeroDelay>(run, step))
        return step;
      fits |= 1u << k;
    }
    j += lanes;
  }
  return steps;
}

// The fit error's differences, model minus person, and, with_sum, the
// running sum of their squares, each step of it as the model states it.
[[gnu::target("avx2,fma")]] double SumOfSquares(const double* trace, const double* person, double* diff,
                                                 int32_t steps, bool with_sum) {
  int32_t i = 0;
  for (; i + 4 <= steps; i += 4) {
    const V a = _mm256_loadu_pd(trace + i), b = _mm256_loadu_pd(person + i), x = _mm256_sub_pd(a, b);
    _mm256_storeu_pd(diff + i, x);
    if (__builtin_expect(_mm256_movemask_pd(DifferenceFits(a, b, x)) != 0xF, 0)) {
      for (int k = i; k < i + 4; ++k) diff[k] = Difference(trace[k], person[k]);
    }
  }
  for (; i < steps; ++i) diff[i] = Difference(trace[i], person[i]);
  return with_sum ? AddSquares(diff, steps, 0) : 0;
}

template <bool kZeroDelay>
[[gnu::target("avx2,fma")]] RunEnd Simulate(const RunInput& in, const Step& s) {
  Run run(s, in);
  const int32_t steps = in.steps;
  if constexpr (kZeroDelay) {
    // The target's part of the closed form, gain dt (ref + target), ahead
    // of the guess, in the fit error's array, which is written last.
    const V push_hi = Splat(s.push_hi), push_lo = Splat(s.push_lo), push_ref = Splat(s.push_ref);
    int32_t j = 0;
    for (; j + 4 <= steps; j += 4) {
      const V t = _mm256_loadu_pd(in.target + j);
      _mm256_storeu_pd(in.diff + j, _mm256_fmadd_pd(push_hi, t, _mm256_fmadd_pd(push_lo, t, push_ref)));
    }
    for (; j < steps; ++j) in.diff[j] = std::fma(s.push_hi, in.target[j], std::fma(s.push_lo, in.target[j], s.push_ref));
  }
  // Where a difference was not exact, the steps from it on are taken again,
  // that one by the x87 (rare: an output or a target within a thousandth
  // of its difference of zero).
  ModelFrom<kZeroDelay>(run, 0, in.person[0], in.person[0]);
  for (int32_t bad = 0; (bad = FirstInexactDifference<kZeroDelay>(run, bad)) < steps;) {
    const double output = bad == 0 ? in.person[0] : in.trace[bad - 1];
    ModelFrom<kZeroDelay>(run, bad + 1, ExactStepAt<kZeroDelay>(run, bad, output), output);
  }
  const double* const perception = run.perception;
  const double output = in.trace[steps - 1];

  const double sum = SumOfSquares(in.trace, in.person, in.diff, steps, in.with_sum);

  // The ring as the run leaves it: the last perceptions in their slots.
  const uint32_t mask = kDelayRingSize - 1;
  for (int32_t k = std::max(0, steps - kDelayRingSize); k < steps; ++k)
    in.ring[(in.write_index + static_cast<uint32_t>(k) + 1) & mask] = perception[k];
  const double delayed = perception[steps - 1 - s.delay];
  return {output, perception[steps - 1], delayed, Limit(Difference(s.ref, delayed)), sum,
          (in.write_index + static_cast<uint32_t>(steps)) & mask};
}

#undef OLVENK_AVX2

}  // namespace

bool HasAvx2Kernel() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
}

RunEnd SimulateAvx2(const RunInput& in) {
  Step s;
  s.gain = in.gain_factor;
  s.leak = in.leak_factor;
  s.dt = in.step_time;
  s.ref = static_cast<double>(in.ref_level);
  s.delay = static_cast<int32_t>(static_cast<uint32_t>(in.delay) & (kDelayRingSize - 1));
  const Ext gain = s.gain, leak = s.leak, dt = s.dt;
  const Ext keep = 1.0L - leak * dt;
  s.keep_hi = static_cast<double>(keep);
  s.keep_lo = static_cast<double>(keep - s.keep_hi);
  const Ext all = 1.0L - (gain + leak) * dt;
  s.all_hi = static_cast<double>(all);
  s.all_lo = static_cast<double>(all - s.all_hi);
  const Ext push = gain * dt;
  s.push_hi = static_cast<double>(push);
  s.push_lo = static_cast<double>(push - s.push_hi);
  s.push_ref = static_cast<double>(push * s.ref);
  const double leak_dt = std::fabs(static_cast<double>(leak * dt));
  s.o_factor = 0x1p-61 * leak_dt + 0x1p-62 * std::fabs(s.keep_hi) + 0x1p-100 * std::fabs(s.keep_hi);
  s.e_factor = 0x1p-61 * std::fabs(s.push_hi) + 0x1p-100 * std::fabs(s.push_hi);
  return s.delay == 0 ? Simulate<true>(in, s) : Simulate<false>(in, s);
}

}  // namespace analysis::kernel
