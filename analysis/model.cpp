// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The control model of the person: a leaky integrator driven by the delayed,
// limited difference between a reference and the perceived handle-to-target
// distance. Every assignment has the value of its evaluation in x87 long
// double, rounded once to double when stored, so the traces agree with the
// reference arithmetic to the last bit.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>

#include "analysis/analyze.h"
#include "analysis/model_kernel.h"
#include "toolkit/errors.h"

namespace analysis {

namespace {

using namespace kernel;

void CheckHasSamples(const Analyze& a, const std::string& name) {
  if (a.SampleCount > 0) return;
  throw tk::Error((name.empty() ? std::string("The record") : name) +
                  " holds no samples, so there is nothing to analyse");
}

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

// The portable kernel, for processors without AVX2 (model_fast.cpp has the
// other). Each step's update is computed in x87 extended
// precision, exactly as stated, and that is the value kept; the three
// differences are taken in double where that provably gives the same bits
// (Difference). The x87 chain from one
// output to the next is long (four dependent operations and a trip through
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

std::atomic<bool> portable_kernel{false};

RunEnd Simulate(const RunInput& in) {
  if (HasAvx2Kernel() && !portable_kernel.load(std::memory_order_relaxed)) {
    // The AVX2 kernel's guesses and proofs are arithmetic the model does
    // not do; should they raise a floating-point error (the model's values
    // near the end of the range), the portable kernel, whose exceptions
    // are the model's own, takes the run again from the start.
    std::fexcept_t before;
    std::fegetexceptflag(&before, FE_ALL_EXCEPT);
    std::feclearexcept(FE_ALL_EXCEPT);
    const RunEnd end = SimulateAvx2(in);
    const bool raised = std::fetestexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW) != 0;
    std::fesetexceptflag(&before, FE_ALL_EXCEPT);
    if (!raised) return end;
    std::fill_n(in.ring, kDelayRingSize, 0.0);
  }
  return ChoosePortable((in.delay & (kDelayRingSize - 1)) == 0)(in);
}

// RunModel's work; returns the sum of squares of the computed differences
// when asked for it, else 0: RunModel leaves the sum (and any error it
// raises) to the fit error.
double Run(Analyze& a, bool with_sum) {
  // DelayWriteIndex is left where the last run put it: the ring is read only
  // relative to it, and the cleared slots make the first reads 0.
  a.DelayRing.fill(0.0);
  a.LeakFactor = static_cast<double>(static_cast<Ext>(a.Leak) * 0.01L);
  a.GainFactor = static_cast<double>(static_cast<Ext>(a.Gain) * 0.1L);
  a.DelaySteps = a.Delay;
  a.RefLevel = a.Reference / 10;  // truncates toward zero: -15 gives -1

  // The model starts where the person started. The last sample is never
  // computed, and ModelTrace[i] is the position one step after sample i: the
  // comparison with the person is shifted by one sample.
  a.ModelOutput = a.PersonHandle[0];
  const int32_t steps = std::min(a.SampleCount, kSamples) - 1;
  if (steps <= 0) return 0;

  const RunEnd end = Simulate({a.TargetTrace.data(), a.PersonHandle.data(), steps, a.GainFactor, a.LeakFactor,
                                a.DelaySteps, a.RefLevel, a.StepTime, a.DelayRing.data(),
                                static_cast<uint32_t>(a.DelayWriteIndex), a.ModelTrace.data(),
                                a.ModelMinusPerson.data(), with_sum});
  a.ModelOutput = end.output;
  a.Perception = end.perception;
  a.DelayedPerception = end.delayed;
  a.ModelError = end.error;
  a.DelayWriteIndex = static_cast<int32_t>(end.write_index);
  return end.sum;
}

}  // namespace

namespace kernel {

double ExtendedDifference(double a, double b) { return static_cast<double>(static_cast<Ext>(a) - b); }

void UsePortableKernel(bool portable) { portable_kernel.store(portable, std::memory_order_relaxed); }

}  // namespace kernel

double ModelStepTime() {
  // Not 1/60: the step the model was fitted with, kept bit for bit.
  return std::bit_cast<double>(uint64_t{0x3F9112276FB09204});
}

void SetUpModel(Analyze& a, int client_height, const SpinValues& spins) {
  CheckHasSamples(a, {});
  a.CenterY = client_height / 2;
  a.Gain = spins.gain;
  a.Delay = spins.delay;
  a.Leak = spins.leak;
  a.Reference = spins.ref;
  a.StepTime = ModelStepTime();
  a.ModelTrace[0] = 0;
}

void PrepareAnalysis(Analyze& a, const std::string& name, int client_height, const SpinValues& spins) {
  LoadRun(a, name);
  CheckHasSamples(a, name);
  SetUpModel(a, client_height, spins);
}

double DelayLine(Analyze& a, int32_t delay_steps, double value) {
  a.DelayWriteIndex = (a.DelayWriteIndex + 1) & (kDelayRingSize - 1);
  a.DelayRing[a.DelayWriteIndex] = value;
  // Two's complement masking gives the slot 0..255 also when the difference is negative.
  const int32_t read_slot = (a.DelayWriteIndex - delay_steps) & (kDelayRingSize - 1);
  return a.DelayRing[read_slot];
}

// One integration step per sample. The model perceives its handle relative
// to the target, delayed by DelaySteps samples, compares that with the
// reference and moves by
//   (GainFactor * error - LeakFactor * output) * StepTime,
// the old output used throughout.
void RunModel(Analyze& a) {
  const tk::FloatGuard guard;
  Run(a, false);
  guard.Check();
}

double RunModelAndFitError(Analyze& a) {
  const tk::FloatGuard guard;
  double sum = Run(a, true);
  // The entry the model never computes takes part as the arrays hold it.
  const int32_t count = std::min(a.SampleCount, kSamples);
  if (count > 0) {
    sum = ExactSumStep(a.ModelMinusPerson[count - 1], sum);
  }
  const double percent = FitErrorPercentFromSum(sum, a.SampleCount, a.PercentBase);
  guard.Check();
  return percent;
}

}  // namespace analysis
