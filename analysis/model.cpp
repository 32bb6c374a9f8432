// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The control model of the person: a leaky integrator driven by the delayed,
// limited difference between a reference and the perceived handle-to-target
// distance. Every assignment has the value of its evaluation in x87 long
// double, rounded once to double when stored, so the traces agree with the
// reference arithmetic to the last bit. This file keeps the interface and
// picks the kernel; the kernels are model_avx2.cpp and model_portable.cpp.
#include "analysis/model.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cfenv>
#include <cstdint>

#include "analysis/fit_error.h"
#include "analysis/model_kernel.h"
#include "analysis/record_reader.h"
#include "toolkit/errors.h"

namespace analysis {

namespace {

using namespace kernel;

void CheckHasSamples(const Analyze& a, const std::string& name) {
  if (a.SampleCount > 0) return;
  throw tk::Error((name.empty() ? std::string("The record") : name) +
                  " holds no samples, so there is nothing to analyse");
}

std::atomic<bool> portable_kernel{false};

// The model step by step, each operation as stated and nothing guessed: the
// run of last resort, whose floating-point errors are the model's own.
RunEnd PlainSimulate(const RunInput& in) {
  const Ext gain = in.gain_factor, leak = in.leak_factor, dt = in.step_time;
  const double ref = static_cast<double>(in.ref_level);
  const uint32_t mask = kDelayRingSize - 1;
  uint32_t write_index = in.write_index;
  double output = in.person[0];
  double perception = 0, delayed = 0, error = 0, sum = 0;
  for (int32_t i = 0; i < in.steps; ++i) {
    perception = ExtendedDifference(output, in.target[i]);
    write_index = (write_index + 1) & mask;
    in.ring[write_index] = perception;
    delayed = in.ring[(write_index - static_cast<uint32_t>(in.delay)) & mask];
    error = Limit(ExtendedDifference(ref, delayed));
    output = ExactStep(gain, leak, dt, output, error);
    in.trace[i] = output;
    in.diff[i] = ExtendedDifference(output, in.person[i]);
    if (in.with_sum) sum = ExactSumStep(in.diff[i], sum);
  }
  return {output, perception, delayed, error, sum, write_index};
}

// The fast kernels in turn, from the start each time, until one raises no
// floating-point error; where all do, the plain loop, whose errors stay
// raised for the caller's guard.
RunEnd Simulate(const RunInput& in) {
  std::fexcept_t before;
  std::fegetexceptflag(&before, FE_ALL_EXCEPT);
  const auto clean = [&](RunEnd (*kernel)(const RunInput&), RunEnd& end) {
    std::feclearexcept(FE_ALL_EXCEPT);
    end = kernel(in);
    const bool raised = std::fetestexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW) != 0;
    std::fesetexceptflag(&before, FE_ALL_EXCEPT);
    if (raised) std::fill_n(in.ring, kDelayRingSize, 0.0);
    return !raised;
  };
  RunEnd end;
  if (HasAvx2Kernel() && !portable_kernel.load(std::memory_order_relaxed) && clean(&SimulateAvx2, end)) return end;
  if (clean(&SimulatePortable, end)) return end;
  return PlainSimulate(in);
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

void UsePortableKernel(bool portable) { portable_kernel.store(portable, std::memory_order_relaxed); }

}  // namespace kernel

double ModelStepTime() {
  // Not 1/60: the step the model was fitted with, kept bit for bit.
  return std::bit_cast<double>(uint64_t{0x3F9112276FB09204});
}

void SetUpModel(Analyze& a, int client_height, const Params& spins) {
  CheckHasSamples(a, {});
  a.CenterY = client_height / 2;
  SetParams(a, spins);
  a.StepTime = ModelStepTime();
  a.ModelTrace[0] = 0;
}

void PrepareAnalysis(Analyze& a, const std::string& name, int client_height, const Params& spins) {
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
