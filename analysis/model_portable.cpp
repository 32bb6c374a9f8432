// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The model's portable kernel: x87 extended precision with double-precision
// guesses, on any x86-64 processor (FMA used where there is one).
#include <cmath>
#include <cstdint>

#include "analysis/analyze.h"
#include "analysis/model_kernel.h"

namespace analysis::kernel {

namespace {

// One difference of the fit error and its square added to the running sum,
// in extended precision, guessed and checked like the model's output.
template <bool kFma>
[[gnu::always_inline]] inline void AddSquare(double model, double person, double& diff, double& sum) {
  const double x = Difference(model, person);
  diff = x;
  const double exact_sum = ExactSumStep(x, sum);
  const double guess_sum = kFma ? std::fma(x, x, sum) : sum + x * x;
  uint64_t sum_wrong = Bits(guess_sum) ^ Bits(exact_sum);
  asm("" : "+r"(sum_wrong));
  sum = __builtin_expect(sum_wrong != 0, 0) ? exact_sum : guess_sum;
}

// The portable kernel, for processors without AVX2 (model_avx2.cpp has the
// other). Each step's update is computed in x87 extended precision, exactly
// as stated, and that is the value kept; the three differences are taken in
// double where that provably gives the same bits (Difference). The x87 chain
// from one output to the next is long (four dependent operations and a trip through
// memory to round to double), so the next output is also guessed in double
// precision, a few cycles away, and the loop runs on with the guess; the
// exact value is compared with it and, where they differ (a few steps in a
// hundred), replaces it. The comparison is a branch rather than a data
// dependency, so the processor runs ahead on the guess and only a wrong guess
// costs the full x87 latency. The fit error's running sum of squares gets the
// same treatment. Nothing kept ever comes from the guess: a kept value is
// either the exact value or bit for bit equal to it.
template <bool kFma, bool kZeroDelay>
[[gnu::always_inline]] inline RunEnd PortableSimulate(const RunInput& in) {
  const double* const target = in.target;
  const double* const person = in.person;
  const int32_t steps = in.steps;
  const double gain_factor = in.gain_factor, leak_factor = in.leak_factor, step_time = in.step_time;
  const int32_t delay = in.delay, ref_level = in.ref_level;
  double* const ring = in.ring;
  double* const trace = in.trace;
  double* const diff = in.diff;
  uint32_t write_index = in.write_index;
  const Ext gain = gain_factor, leak = leak_factor, dt = step_time;

  // The guess: output * (1 - leak * dt) + (gain * dt) * error, the first
  // factor split into a high and a low double so that the guess is right
  // nearly always.
  const Ext keep = 1.0L - leak * dt;
  const double keep_hi = static_cast<double>(keep);
  const double keep_lo = static_cast<double>(keep - keep_hi);
  const double push = gain_factor * step_time;
  const double guess_output_factor = 1.0 - leak_factor * step_time;

  double output = person[0];
  double perception = 0, delayed = 0, error = 0;
  double sum = 0;
  const uint32_t mask = kDelayRingSize - 1;
  for (int32_t i = 0; i < steps; ++i) {
    const Ext out = output;
    perception = Difference(output, target[i]);
    write_index = (write_index + 1) & mask;
    ring[write_index] = perception;
    delayed = ring[(write_index - static_cast<uint32_t>(delay)) & mask];
    error = Limit(Difference(static_cast<double>(ref_level), delayed));
    const double exact = static_cast<double>(out + (gain * error - leak * out) * dt);

    // With no delay the error depends on this very output: guess it too.
    const double guess_error = kZeroDelay ? Limit(static_cast<double>(ref_level) - (output - target[i])) : error;
    double guess;
    if constexpr (kFma) {
      guess = std::fma(output, keep_hi, std::fma(output, keep_lo, push * guess_error));
    } else {
      guess = output * guess_output_factor + push * guess_error;
    }
    uint64_t wrong = Bits(guess) ^ Bits(exact);
    asm("" : "+r"(wrong));  // keep this a branch: the compiler may not turn it into a select
    output = __builtin_expect(wrong != 0, 0) ? exact : guess;

    trace[i] = output;
    if constexpr (kZeroDelay) {
      if (in.with_sum) {
        AddSquare<kFma>(output, person[i], diff[i], sum);
      } else {
        diff[i] = Difference(output, person[i]);
      }
    }
  }
  // The fit error depends on the model but not the model on it. With a
  // delay, a loop of its own keeps the two long checks apart, so more of
  // the model's steps are in flight at once (with none, measured slower).
  if constexpr (!kZeroDelay) {
    if (in.with_sum) {
      for (int32_t i = 0; i < steps; ++i) AddSquare<kFma>(trace[i], person[i], diff[i], sum);
    } else {
      for (int32_t i = 0; i < steps; ++i) diff[i] = Difference(trace[i], person[i]);
    }
  }
  return {output, perception, delayed, error, sum, write_index};
}

using PortableFn = RunEnd (*)(const RunInput&);

template <bool kZeroDelay>
[[gnu::target("fma")]] RunEnd PortableFma(const RunInput& in) {
  return PortableSimulate<true, kZeroDelay>(in);
}

template <bool kZeroDelay>
RunEnd PortablePlain(const RunInput& in) {
  return PortableSimulate<false, kZeroDelay>(in);
}

PortableFn ChoosePortable(bool zero_delay) {
  static const bool fma = __builtin_cpu_supports("fma");
  if (fma) return zero_delay ? &PortableFma<true> : &PortableFma<false>;
  return zero_delay ? &PortablePlain<true> : &PortablePlain<false>;
}

}  // namespace

// Here rather than beside the dispatch: in this file the compiler inlines it
// into the portable kernel's loop (measured: a call there costs that kernel
// about a third at delay 0); the AVX2 kernel calls it out of line.
double ExtendedDifference(double a, double b) { return static_cast<double>(static_cast<Ext>(a) - b); }

RunEnd SimulatePortable(const RunInput& in) { return ChoosePortable((in.delay & (kDelayRingSize - 1)) == 0)(in); }

}  // namespace analysis::kernel
