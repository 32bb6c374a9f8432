// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The model's kernel for processors with AVX2 and FMA.
//
// Each step's output is defined by a chain of x87 operations, and the x87
// is slow: its steps, even independent ones, take about ten cycles each on
// this kind of processor. So the outputs are guessed in double precision,
// one fused multiply-add a step, and four steps at a time double-precision
// arithmetic proves for nearly every step that the guess is the value the
// x87 would give (StepCertain), and that the differences the guess took in
// double, perception and error, are the model's (DifferencesFit). The x87
// computes only the steps those proofs cannot settle, one to three in a
// hundred, most of them wrong guesses: each such step from the exact
// output before it, its differences too where they were not proven, and
// the guess starts again from its exact value. A kept value is thus
// either the exact one or proven equal to it, bit for bit, and the model
// takes one pass.
// The fit error's running sum is guessed and proven four sums at a time
// (SumStepCertain), the four apart from the sum within its binade.
//
// The guess's chain is one fused multiply-add from output to output
// whatever the delay (Path): with no delay the error depends on the very
// output the step starts from, so the guess takes the step's closed form;
// with a delay of one to three it takes the step's error from an output
// two to four back, off the chain, and rounds gain dt times it once; from
// four to seven step by step; from eight on the errors are read ahead.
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

// The model's constants. gain, leak and dt are doubles; the x87 widens them
// exactly.
struct Step {
  double gain, leak, dt;
  double ref_level;
  int32_t delay;  // 0 .. 255, as the ring reads it
  // The guess: output * keep + gain dt * error, keep = 1 - leak dt in
  // extended precision, exactly a high and a low double, so that the guess
  // is right nearly always.
  double keep_hi, keep_lo;
  // With no delay and the error not limited the step is
  // output * (1 - (gain + leak) dt) + gain dt (ref + target); push_hi +
  // push_lo is gain dt in extended precision.
  double all_hi, all_lo, push_hi, push_lo, push_ref;
  // With a delay of one to three, the low parts of keep and of gain dt
  // together.
  double back_lo;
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

// Half the gap between g and its nearer neighbour among the doubles, from
// |g|: a real number closer to g than this rounds to g. For |g| in
// [2^k, 2^(k+1)) half the gap is 2^(k-53), from g's exponent; |g| is taken a
// hair smaller first, so that a power of two has the exponent below it: the
// gap below a power of two is half as wide. 0 where |g| is under 2^-968 or
// not finite, so that nothing there counts as proven: the bounds below need
// that floor.
[[OLVENK_AVX2]] inline V HalfGap(V abs_g) {
  const V below = _mm256_mul_pd(abs_g, Splat(1 - 0x1p-53));
  const V power = _mm256_and_pd(below, Splat(std::bit_cast<double>(uint64_t{0x7FF0000000000000})));
  const V in_range = _mm256_and_pd(_mm256_cmp_pd(abs_g, Splat(0x1p-968), _CMP_GE_OQ),
                                   _mm256_cmp_pd(abs_g, Splat(0x1.fffffffffffffp1023), _CMP_LE_OQ));
  return _mm256_and_pd(_mm256_mul_pd(power, Splat(0x1p-53)), in_range);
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
  return _mm256_cmp_pd(total, HalfGap(abs_g), _CMP_LT_OQ);
}

// StepCertain's coefficients of |o| and |e|, gathered from the terms above:
// - of |o|: 3.02 * 2^-64 |leak dt| from the x87's roundings and 2^-64
//   |leak dt| from keep's split, 4.02 * 2^-64 in all, held by 2^-61
//   |leak dt|; 2^-64 |keep| from keep's split, held by 2^-62 |keep_hi|; and
//   the few 2^-105 |o keep| that r's roundings leave, held by 2^-100 |keep_hi|;
// - of |e|: 3.02 * 2^-64 |gain dt| and 2^-64 |gain dt| from push's split,
//   held by 2^-61 |push_hi|; and the few 2^-105 |push e| of r's roundings,
//   held by 2^-100 |push_hi|.
// The room left in each covers the rounding of the bound itself.
void SetStepBound(Step& s, double abs_leak_dt) {
  s.o_factor = 0x1p-61 * abs_leak_dt + 0x1p-62 * std::fabs(s.keep_hi) + 0x1p-100 * std::fabs(s.keep_hi);
  s.e_factor = 0x1p-61 * std::fabs(s.push_hi) + 0x1p-100 * std::fabs(s.push_hi);
}

// How a group of four steps is guessed. Each way keeps the chain from one
// output to the next one fused multiply-add.
enum Path {
  kNoDelay,     // the closed form of a step with no delay
  kOneBack,     // the error first, from the output two back,
  kTwoBack,     // three back
  kThreeBack,   // or four back
  kStepByStep,  // a delay of four to kFarDelay - 1: errors as the steps go
  kFar,         // a delay of kFarDelay or more: errors read ahead
};
// Measured: from two groups back the perceptions a group's errors read are
// stored well before; nearer, the loads wait for the stores.
constexpr int32_t kFarDelay = 8;

// A guess that ends the chain: the compiler may not rebuild the next output
// out of the vectors below, which would put their shuffles on the chain.
[[gnu::always_inline]] inline double Chained(double next) {
  asm("" : "+x"(next));
  return next;
}

// One step of the guess from `output`, its perception and error plain
// double differences (the group's check tells whether they are the
// model's), and the delayed perception the error takes. The small term
// output * keep_lo takes the output of the step before (`before`), which
// keeps it off the chain and moves the result by a fraction of an ulp at
// most. With no delay the error depends on this very output, so it is the
// delayed form only where the error is limited: the groups that
// GroupLimited finds.
template <bool kZeroDelay>
[[OLVENK_AVX2]] inline double GuessStep(const Step& s, const double* target, double* perception, int32_t j,
                                        double output, double before, double& error, double& delayed) {
  const double p = output - target[j];
  perception[j] = p;
  delayed = kZeroDelay ? p : perception[j - s.delay];
  error = Limit(s.ref_level - delayed);
  return Chained(std::fma(output, s.keep_hi, std::fma(before, s.keep_lo, s.push_hi * error)));
}

// The vectors of a group that the proof and the check take: the outputs
// before each step, the perceptions, the delayed ones and the errors.
struct GroupVectors {
  V o, p, delayed, error;
};

// A group of four steps guessed step by step, and its vectors; the
// checks take the very differences the guess took.
template <bool kZeroDelay>
[[OLVENK_AVX2]] inline void StepByStep(const Step& s, const double* target, double* perception, int32_t j,
                                       double output, double before, double& g0, double& g1, double& g2,
                                       double& g3, GroupVectors& v) {
  double e0, e1, e2, e3, d0, d1, d2, d3;
  g0 = GuessStep<kZeroDelay>(s, target, perception, j, output, before, e0, d0);
  g1 = GuessStep<kZeroDelay>(s, target, perception, j + 1, g0, output, e1, d1);
  g2 = GuessStep<kZeroDelay>(s, target, perception, j + 2, g1, g0, e2, d2);
  g3 = GuessStep<kZeroDelay>(s, target, perception, j + 3, g2, g1, e3, d3);
  v.o = _mm256_set_pd(g2, g1, g0, output);
  v.p = _mm256_sub_pd(v.o, _mm256_loadu_pd(target + j));  // as the steps stored them
  v.delayed = _mm256_set_pd(d3, d2, d1, d0);
  v.error = _mm256_set_pd(e3, e2, e1, e0);
}

// The guess of a step with no delay and its error not limited, from its
// closed form output (1 - (gain + leak) dt) + gain dt (ref + target).
[[OLVENK_AVX2]] inline double NoDelayGuess(const Step& s, const double* closed, int32_t j, double output,
                                           double before) {
  return Chained(std::fma(output, s.all_hi, std::fma(before, s.all_lo, closed[j])));
}

// The guess of a step with a delay of d = 1 to 3 and its error not
// limited: output keep + gain dt error, the error (ref + target d back) -
// (output d + 1 back) taken first, `ahead` the first term and `back` the
// output, so that gain dt times it is rounded once; the small terms take
// an output two before `output` (`small`), off the chain.
[[OLVENK_AVX2]] inline double BackGuess(const Step& s, double ahead, double output, double back, double small) {
  const double error = ahead - back;
  return Chained(std::fma(output, s.keep_hi, std::fma(s.push_hi, error, std::fma(small, s.back_lo, s.push_lo * ahead))));
}

// The perceptions of a group's steps d = 1 to 3 back, from those of the
// group before (`before`) and its own (`own`), in registers: a load of
// values just stored would wait for the stores.
template <int kBack>
[[OLVENK_AVX2]] inline V PerceptionsBack(V before, V own) {
  const V middle = _mm256_permute2f128_pd(before, own, 0x21);  // two back
  if constexpr (kBack == 1) return _mm256_shuffle_pd(middle, own, 0b0101);
  if constexpr (kBack == 2) return middle;
  return _mm256_shuffle_pd(before, middle, 0b0101);
}

// The guess of a step whose push, gain dt times its error, is known ahead.
[[OLVENK_AVX2]] inline double PushedGuess(const Step& s, double output, double before, double push) {
  return Chained(std::fma(output, s.keep_hi, std::fma(before, s.keep_lo, push)));
}

// The errors of a group as Limit has them, lane by lane, from
// ref - delayed perception.
[[OLVENK_AVX2]] inline V LimitLanes(V raw) {
  return _mm256_min_pd(Splat(kErrorLimit), _mm256_max_pd(Splat(-kErrorLimit), raw));
}

// Whether any of a group's errors, ref - delayed perception, is limited.
[[OLVENK_AVX2]] inline bool GroupLimited(V raw) {
  return _mm256_movemask_pd(_mm256_cmp_pd(Abs(raw), Splat(kErrorLimit), _CMP_GT_OQ)) != 0;
}

// Lanes where a group's plain differences are the model's: the perception
// o - t, and the error ref - delayed, which beyond the limit either way is
// held there whichever way it is rounded (DifferenceFits; where it cannot
// tell, the x87 takes the step).
[[OLVENK_AVX2]] inline V DifferencesFit(V o, V t, V p, V ref, V delayed, V raw) {
  const V error_fits =
      _mm256_or_pd(DifferenceFits(ref, delayed, raw), _mm256_cmp_pd(Abs(raw), Splat(kErrorLimit), _CMP_GT_OQ));
  return _mm256_and_pd(DifferenceFits(o, t, p), error_fits);
}

// One run's working state.
struct Run {
  const Step& s;
  const RunInput& in;
  // The perceptions in order, after as many zeros as the ring can delay:
  // the ring starts cleared, so a read before the first write gives 0.
  double perceptions[kDelayRingSize + kSamples];
  double* const perception = perceptions + kDelayRingSize;

  Run(const Step& step, const RunInput& input) : s(step), in(input) {
    std::fill_n(perceptions, kDelayRingSize, 0.0);
  }
};

// Step j's perception and error as the model takes them, from the exact
// output before it: through the x87 where double cannot.
template <bool kZeroDelay>
[[gnu::always_inline]] inline double ExactError(const Run& run, int32_t j, double output, double& perception) {
  perception = Difference(output, run.in.target[j]);
  return Limit(Difference(run.s.ref_level, kZeroDelay ? perception : run.perception[j - run.s.delay]));
}

// Step j by the x87 from the exact output before it, the differences too.
// Keeps the perception and the output.
template <bool kZeroDelay>
[[gnu::noinline]] double ExactStepAt(Run& run, int32_t j, double output) {
  const Step& s = run.s;
  const double error = ExactError<kZeroDelay>(run, j, output, run.perception[j]);
  return run.in.trace[j] = ExactStep(s.gain, s.leak, s.dt, output, error);
}

// Lanes where g is proven to be the sum's step from `prev` with the
// difference x (ExactSumStep), given g >= prev >= 0 and q = g - prev
// exactly: the sums start at 0, add squares, and are rounded to nearest,
// which is monotone. `half_gap` is at most HalfGap(g).
//
// Let S = prev + x^2 exactly and X = R64(prev + R64(x^2)); the x87 squares
// any double without underflow. Each R64 is off by at most 2^-64 of its
// result, so |X - S| <= 2^-64 (1 + 2^-64) (S + x^2), and S <= g + |S - g|.
// r = fma(x, x, -q) is S - g rounded once: |S - g| <= (1 + 2^-52) |r|,
// give or take an underflow of 2^-1075. With x^2 at most (1 + 2^-52) h,
// h = x x in double, and the coefficients doubled or more to cover the
// bound's own rounding: when
//   |r| (1 + 2^-50) + 2^-62 (g + h) < half_gap,
// |X - g| is less than half the gap about g, and X rounds to g. HalfGap's
// floor on g makes the underflows negligible against 2^-62 g.
[[OLVENK_AVX2]] inline V SumStepCertain(V q, V g, V x, V h, V half_gap) {
  const V r = _mm256_fmsub_pd(x, x, q);
  const V total = _mm256_fmadd_pd(Abs(r), Splat(1 + 0x1p-50), _mm256_mul_pd(_mm256_add_pd(g, h), Splat(0x1p-62)));
  return _mm256_cmp_pd(total, half_gap, _CMP_LT_OQ);
}

// SumStepCertain for sums guessed one after another, where q is g - prev
// in double: that is exact where g <= 2 prev (Sterbenz: prev <= 2 g holds
// as g >= prev), and where prev = 0.
[[OLVENK_AVX2]] inline V SumCertain(V prev, V g, V x, V h) {
  const V exact_difference = _mm256_or_pd(_mm256_cmp_pd(g, _mm256_add_pd(prev, prev), _CMP_LE_OQ),
                                          _mm256_cmp_pd(prev, _mm256_setzero_pd(), _CMP_EQ_OQ));
  return _mm256_and_pd(SumStepCertain(_mm256_sub_pd(g, prev), g, x, h, HalfGap(g)), exact_difference);
}

// The model over the run. Every output is either proven, from differences
// proven the model's (StepCertain, DifferencesFit), or taken by the x87
// with its differences.
template <Path kPath>
[[gnu::target("avx2,fma")]] void Model(Run& run) {
  constexpr bool kZeroDelay = kPath == kNoDelay;
  // Locals, which the stores below cannot alias.
  const Step s = run.s;
  const double* const target = run.in.target;
  double* const trace = run.in.trace;
  double* const perception = run.perception;
  const double* const closed = run.in.diff;
  const int32_t steps = run.in.steps;
  int32_t j = 0;
  // The model starts where the person started; the outputs before
  // `before` are for the guesses with a delay of one to three, with the
  // four perceptions before step j.
  double output = run.in.person[0], before = output;
  constexpr int kBack = kPath == kOneBack ? 1 : kPath == kTwoBack ? 2 : kPath == kThreeBack ? 3 : 0;
  constexpr bool kClosedForm = kPath == kNoDelay || kBack > 0;
  double older = output, oldest = output;
  V perceptions_before = _mm256_setzero_pd();  // the cleared ring
  // Misses of the guess running (see below), and the stretches they lead to.
  int32_t last_miss = -2, misses_running = 0;
  int32_t careful_until = 0, careful_stretch = 64, x87_stretch = 64;
  while (j + 4 <= steps) {
    // Four steps guessed; the vectors are built from registers, since a
    // vector load of values just stored one by one would wait for the
    // stores to reach the cache.
    double g0, g1, g2, g3;
    GroupVectors v;
    const V t = _mm256_loadu_pd(target + j);
    const V ref = Splat(s.ref_level);
    if constexpr (kClosedForm) {
      // The closed form, as if no error were limited, and the group's
      // perceptions and errors at once; where one is limited after all, the
      // group is guessed again step by step. The first groups with a delay
      // read the cleared ring, and go step by step too.
      bool stepwise = true;
      if (j >= kBack && j >= careful_until) {
        if constexpr (kPath == kNoDelay) {
          g0 = NoDelayGuess(s, closed, j, output, before);
          g1 = NoDelayGuess(s, closed, j + 1, g0, output);
          g2 = NoDelayGuess(s, closed, j + 2, g1, g0);
          g3 = NoDelayGuess(s, closed, j + 3, g2, g1);
        } else {
          // The outputs from four before the group on, by their index from
          // there: step j + k takes the one kBack + 1 before it, and for
          // the small terms the one two before the output it starts from.
          const double* const c = target + j - kBack;
          double out[7] = {oldest, older, before, output};
          out[4] = g0 = BackGuess(s, s.ref_level + c[0], out[3], out[3 - kBack], out[1]);
          out[5] = g1 = BackGuess(s, s.ref_level + c[1], out[4], out[4 - kBack], out[2]);
          out[6] = g2 = BackGuess(s, s.ref_level + c[2], out[5], out[5 - kBack], out[3]);
          g3 = BackGuess(s, s.ref_level + c[3], out[6], out[6 - kBack], out[4]);
        }
        v.o = _mm256_set_pd(g2, g1, g0, output);
        v.p = _mm256_sub_pd(v.o, t);
        v.delayed = v.p;
        if constexpr (kBack > 0) v.delayed = PerceptionsBack<kBack>(perceptions_before, v.p);
        const V raw = _mm256_sub_pd(ref, v.delayed);
        if (__builtin_expect(!GroupLimited(raw), 1)) {
          _mm256_storeu_pd(perception + j, v.p);
          v.error = LimitLanes(raw);
          stepwise = false;
        }
      }
      if (stepwise) StepByStep<kZeroDelay>(s, target, perception, j, output, before, g0, g1, g2, g3, v);
      if constexpr (kBack > 0) perceptions_before = v.p;
    } else if constexpr (kPath == kFar) {
      // The group's errors come from perceptions two groups back or more.
      v.delayed = _mm256_loadu_pd(perception + j - s.delay);
      v.error = LimitLanes(_mm256_sub_pd(ref, v.delayed));
      const V push = _mm256_mul_pd(Splat(s.push_hi), v.error);
      const __m128d push01 = _mm256_castpd256_pd128(push), push23 = _mm256_extractf128_pd(push, 1);
      g0 = PushedGuess(s, output, before, _mm_cvtsd_f64(push01));
      g1 = PushedGuess(s, g0, output, _mm_cvtsd_f64(_mm_unpackhi_pd(push01, push01)));
      g2 = PushedGuess(s, g1, g0, _mm_cvtsd_f64(push23));
      g3 = PushedGuess(s, g2, g1, _mm_cvtsd_f64(_mm_unpackhi_pd(push23, push23)));
      v.o = _mm256_set_pd(g2, g1, g0, output);
      v.p = _mm256_sub_pd(v.o, t);
      _mm256_storeu_pd(perception + j, v.p);
    } else {
      StepByStep<kZeroDelay>(s, target, perception, j, output, before, g0, g1, g2, g3, v);
    }
    const V g = _mm256_set_pd(g3, g2, g1, g0);
    _mm256_storeu_pd(trace + j, g);
    // Each output proven to be the step's from the guess's differences,
    // and those differences the model's.
    const unsigned fits = static_cast<unsigned>(
        _mm256_movemask_pd(DifferencesFit(v.o, t, v.p, ref, v.delayed, _mm256_sub_pd(ref, v.delayed))));
    const unsigned proven = static_cast<unsigned>(_mm256_movemask_pd(StepCertain(s, v.o, v.error, g))) & fits;
    if (__builtin_expect(proven == 0xF, 1)) {
      oldest = g0;
      older = g1;
      before = g2;
      output = g3;
      j += 4;
      continue;
    }
    // The steps before the first unproven one stand; that one the x87
    // takes, its differences too where they are not the guess's, and the
    // guess starts again after it.
    const int c = std::countr_one(proven);
    const double kept[6] = {older, before, output, g0, g1, g2};
    oldest = kept[c];
    older = kept[c + 1];
    before = kept[c + 2];
    if (fits >> c & 1) {
      alignas(32) double errors[4];
      _mm256_store_pd(errors, v.error);
      output = trace[j + c] = ExactStep(s.gain, s.leak, s.dt, before, errors[c]);
    } else {
      output = ExactStepAt<kZeroDelay>(run, j + c, before);
    }
    j += c + 1;
    if constexpr (kBack > 0) perceptions_before = _mm256_loadu_pd(perception + j - 4);
    // Guesses that miss three steps running where the model rests on a
    // fixed point (each step gives back its output), a hair from where the
    // guess rounds the other way, would miss at every step: the closed form
    // gives way to the step-by-step guess for a stretch, and where that
    // misses too, the x87 takes a stretch; each stretch is twice the one
    // before.
    const bool resting = Bits(output) == Bits(before);
    misses_running = resting ? (j - 1 == last_miss + 1 ? misses_running + 1 : 1) : 0;
    last_miss = j - 1;
    if (__builtin_expect(misses_running >= 3, 0)) {
      misses_running = 0;
      if (kClosedForm && j >= careful_until) {
        careful_until = j + careful_stretch;
        careful_stretch = std::min(2 * careful_stretch, kSamples);
      } else {
        for (const int32_t end = std::min(steps, j + x87_stretch); j < end; ++j) {
          oldest = older;
          older = before;
          before = output;
          output = ExactStepAt<kZeroDelay>(run, j, before);
        }
        x87_stretch = std::min(2 * x87_stretch, kSamples);
        if constexpr (kBack > 0) perceptions_before = _mm256_loadu_pd(perception + j - 4);
      }
    }
  }
  for (; j < steps; ++j) output = ExactStepAt<kZeroDelay>(run, j, j == 0 ? run.in.person[0] : trace[j - 1]);
}

// Where the running sum lies while it stays within one binade
// [2^E, 2^(E+1)), whose doubles are the multiples of u = 2^(E-52). There
// a step adds to the sum its square rounded to a multiple of u, whatever
// the sum: so a group's four steps are guessed apart from the sum, the
// square rounded with the magic number 1.5 2^E (h + magic - magic), and
// added up lane by lane, and only the group's total joins the chain.
// Every one of those sums is of multiples of u below 2^(E+1), so exact,
// as long as the group's last sum is below `top` (if a sum along the way
// were not exact, it would be 2^(E+1) or more, and so would the last).
struct Binade {
  bool valid = false;
  V magic, top, half_gap;  // 1.5 2^E, 2^(E+1), HalfGap of the binade's sums
};

// The binade of sum, valid where sum is at least 2^-968, where HalfGap
// proves something, and below 2^1000, far from overflow.
[[OLVENK_AVX2]] inline Binade BinadeOf(double sum) {
  Binade b;
  b.valid = sum >= 0x1p-968 && sum < 0x1p1000;
  if (!b.valid) return b;
  const double power = std::bit_cast<double>(Bits(sum) & uint64_t{0x7FF0000000000000});
  b.magic = Splat(1.5 * power);
  b.top = Splat(2 * power);
  // Every later sum of the binade is at least sum, and HalfGap does not
  // fall as its argument grows.
  b.half_gap = HalfGap(Splat(sum));
  return b;
}

// The sums q0, q0 + q1, ... of a group's lanes.
[[OLVENK_AVX2]] inline V RunningSums(V q) {
  const V one = _mm256_add_pd(q, _mm256_blend_pd(_mm256_permute4x64_pd(q, 0x90), _mm256_setzero_pd(), 1));
  return _mm256_add_pd(one, _mm256_permute2f128_pd(one, one, 0x08));
}

// The fit error's differences, model minus person, and, with_sum, the
// running sum of their squares, each step of it as the model states it.
// Four at a time: the differences and their squares, the four sums guessed
// within the sum's binade (Binade) and proven by SumStepCertain; where the
// group leaves the binade or a sum is not proven, the group again with
// sums guessed one after another (SumCertain), and from the first sum it
// cannot prove, the x87 takes the group's sums.
[[gnu::target("avx2,fma")]] double SumOfSquares(const double* trace, const double* person, double* diff,
                                                 int32_t steps, bool with_sum) {
  V sums = _mm256_setzero_pd();  // the sum so far, in every lane
  Binade binade;
  int32_t i = 0;
  for (; i + 4 <= steps; i += 4) {
    const V a = _mm256_loadu_pd(trace + i), b = _mm256_loadu_pd(person + i);
    V x = _mm256_sub_pd(a, b);
    if (__builtin_expect(_mm256_movemask_pd(DifferenceFits(a, b, x)) != 0xF, 0)) {
      alignas(32) double exact[4];
      for (int k = 0; k < 4; ++k) exact[k] = Difference(trace[i + k], person[i + k]);
      x = _mm256_load_pd(exact);
    }
    _mm256_storeu_pd(diff + i, x);
    if (!with_sum) continue;
    const V h = _mm256_mul_pd(x, x);
    if (__builtin_expect(binade.valid, 1)) {
      const V q = _mm256_sub_pd(_mm256_add_pd(h, binade.magic), binade.magic);
      const V added = RunningSums(q);
      const V g = _mm256_add_pd(sums, added);
      const unsigned ok = static_cast<unsigned>(_mm256_movemask_pd(_mm256_and_pd(
          SumStepCertain(q, g, x, h, binade.half_gap), _mm256_cmp_pd(g, binade.top, _CMP_LT_OQ))));
      if (__builtin_expect(ok == 0xF, 1)) {
        // The chain from group to group is this one addition.
        sums = _mm256_add_pd(sums, _mm256_permute4x64_pd(added, 0xFF));
        continue;
      }
    }
    double sum = _mm256_cvtsd_f64(sums);
    const __m128d h01 = _mm256_castpd256_pd128(h), h23 = _mm256_extractf128_pd(h, 1);
    const double s0 = Chained(sum + _mm_cvtsd_f64(h01));
    const double s1 = Chained(s0 + _mm_cvtsd_f64(_mm_unpackhi_pd(h01, h01)));
    const double s2 = Chained(s1 + _mm_cvtsd_f64(h23));
    const double s3 = Chained(s2 + _mm_cvtsd_f64(_mm_unpackhi_pd(h23, h23)));
    const unsigned proven = static_cast<unsigned>(
        _mm256_movemask_pd(SumCertain(_mm256_set_pd(s2, s1, s0, sum), _mm256_set_pd(s3, s2, s1, s0), x, h)));
    if (__builtin_expect(proven == 0xF, 1)) {
      sum = s3;
    } else {
      const int c = std::countr_one(proven);
      const double kept[4] = {sum, s0, s1, s2};
      sum = kept[c];
      for (int k = c; k < 4; ++k) sum = ExactSumStep(diff[i + k], sum);
    }
    binade = BinadeOf(sum);
    sums = Splat(sum);
  }
  double sum = _mm256_cvtsd_f64(sums);
  for (; i < steps; ++i) {
    diff[i] = Difference(trace[i], person[i]);
    if (with_sum) sum = ExactSumStep(diff[i], sum);
  }
  return sum;
}

template <bool kZeroDelay>
[[gnu::target("avx2,fma")]] RunEnd Simulate(const RunInput& in, const Step& s) {
  Run run(s, in);
  const int32_t steps = in.steps;
  if (kZeroDelay) {
    // The target's part of the closed forms, gain dt (ref + target), ahead
    // of the guess, in the fit error's array, which is written last.
    const V push_hi = Splat(s.push_hi), push_lo = Splat(s.push_lo), push_ref = Splat(s.push_ref);
    int32_t j = 0;
    for (; j + 4 <= steps; j += 4) {
      const V t = _mm256_loadu_pd(in.target + j);
      _mm256_storeu_pd(in.diff + j, _mm256_fmadd_pd(push_hi, t, _mm256_fmadd_pd(push_lo, t, push_ref)));
    }
    for (; j < steps; ++j) in.diff[j] = std::fma(s.push_hi, in.target[j], std::fma(s.push_lo, in.target[j], s.push_ref));
  }
  void (*const model)(Run&) = kZeroDelay ? &Model<kNoDelay>
                              : s.delay == 1 ? &Model<kOneBack>
                              : s.delay == 2 ? &Model<kTwoBack>
                              : s.delay == 3 ? &Model<kThreeBack>
                              : s.delay >= kFarDelay ? &Model<kFar>
                                                     : &Model<kStepByStep>;
  model(run);
  const double* const perception = run.perception;
  const double output = in.trace[steps - 1];

  const double sum = SumOfSquares(in.trace, in.person, in.diff, steps, in.with_sum);

  // The ring as the run leaves it: the last perceptions in their slots.
  const uint32_t mask = kDelayRingSize - 1;
  for (int32_t k = std::max(0, steps - kDelayRingSize); k < steps; ++k)
    in.ring[(in.write_index + static_cast<uint32_t>(k) + 1) & mask] = perception[k];
  const double delayed = perception[steps - 1 - s.delay];
  return {output, perception[steps - 1], delayed, Limit(Difference(s.ref_level, delayed)), sum,
          (in.write_index + static_cast<uint32_t>(steps)) & mask};
}

#undef OLVENK_AVX2

}  // namespace

bool HasAvx2Kernel() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
}

[[gnu::target("avx2,fma")]] double HalfGapOf(double g) { return _mm256_cvtsd_f64(HalfGap(Abs(Splat(g)))); }

RunEnd SimulateAvx2(const RunInput& in) {
  Step s;
  s.gain = in.gain_factor;
  s.leak = in.leak_factor;
  s.dt = in.step_time;
  s.ref_level = static_cast<double>(in.ref_level);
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
  s.push_ref = static_cast<double>(push * s.ref_level);
  s.back_lo = s.keep_lo - s.push_lo;
  SetStepBound(s, std::fabs(static_cast<double>(leak * dt)));
  return s.delay == 0 ? Simulate<true>(in, s) : Simulate<false>(in, s);
}

}  // namespace analysis::kernel
