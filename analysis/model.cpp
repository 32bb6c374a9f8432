// The control model of the person: a leaky integrator driven by the delayed,
// limited difference between a reference and the perceived handle-to-target
// distance. Every assignment is evaluated in x87 long double and rounded once
// to double when stored, so the traces agree with the reference arithmetic to
// the last bit.
#include <algorithm>
#include <bit>
#include <cstdint>

#include "analysis/analyze.h"
#include "toolkit/errors.h"

namespace analysis {

namespace {

using Ext = long double;
static_assert(sizeof(Ext) > sizeof(double), "the model needs x87 extended precision");

// Clamp of the model's error signal: it keeps one step's move bounded however
// far the model strays from the target.
constexpr double kErrorLimit = 1000.0;

void CheckHasSamples(const Analyze& a, const std::string& name) {
  if (a.SampleCount > 0) return;
  throw tk::Error((name.empty() ? std::string("The record") : name) +
                  " holds no samples, so there is nothing to analyse");
}

}  // namespace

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

void RunModel(Analyze& a) {
  const tk::FloatGuard guard;

  // DelayWriteIndex is left where the last run put it: the ring is read only
  // relative to it, and the cleared slots make the first reads 0.
  a.DelayRing.fill(0.0);
  a.LeakFactor = static_cast<double>(static_cast<Ext>(a.Leak) * 0.01L);
  a.GainFactor = static_cast<double>(static_cast<Ext>(a.Gain) * 0.1L);
  a.DelaySteps = a.Delay;
  a.RefLevel = a.Reference / 10;  // truncates toward zero: -15 gives -1

  a.ModelOutput = a.PersonHandle[0];  // the model starts where the person started

  // One integration step per sample. The model perceives its handle relative
  // to the target, delayed by DelaySteps samples, compares that with the
  // reference and moves by
  //   (GainFactor * error - LeakFactor * output) * StepTime,
  // the old output used throughout. The last sample is never computed, and
  // ModelTrace[i] is the position one step after sample i: the comparison
  // with the person is shifted by one sample.
  const int32_t count = std::min(a.SampleCount, kSamples);
  for (int32_t i = 0; i < count - 1; ++i) {
    a.Perception = static_cast<double>(static_cast<Ext>(a.ModelOutput) - a.TargetTrace[i]);
    a.DelayedPerception = DelayLine(a, a.DelaySteps, a.Perception);
    a.ModelError = static_cast<double>(static_cast<Ext>(a.RefLevel) - a.DelayedPerception);
    if (a.ModelError > kErrorLimit) {
      a.ModelError = kErrorLimit;
    } else if (a.ModelError < -kErrorLimit) {
      a.ModelError = -kErrorLimit;
    }
    const Ext output = a.ModelOutput;
    a.ModelOutput = static_cast<double>(
        output + (static_cast<Ext>(a.GainFactor) * a.ModelError - static_cast<Ext>(a.LeakFactor) * output) *
                     static_cast<Ext>(a.StepTime));
    a.ModelTrace[i] = a.ModelOutput;
    a.ModelMinusPerson[i] = static_cast<double>(static_cast<Ext>(a.ModelOutput) - a.PersonHandle[i]);
  }

  guard.Check();
}

}  // namespace analysis
