// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/reference/reference_model.h"

#include <algorithm>

#include "analysis/model.h"
#include "toolkit/errors.h"

namespace reference {

using analysis::Analyze;
using analysis::kSamples;
using Ext = long double;

// Steps a leaky integrator through the record in a delayed feedback loop: the output less the
// target passes the delay line, and its distance from the reference level, clamped, drives the
// next output. All state lives in the Analyze object, so each run resets it first.
void RunModel(Analyze& a) {
  const tk::FloatGuard guard;
  a.DelayRing.fill(0.0);
  a.LeakFactor = static_cast<double>(static_cast<Ext>(a.Leak) * 0.01L);
  a.GainFactor = static_cast<double>(static_cast<Ext>(a.Gain) * 0.1L);
  a.DelaySteps = a.Delay;
  a.RefLevel = a.Reference / 10;
  a.ModelOutput = a.PersonHandle[0];
  const int32_t count = std::min(a.SampleCount, kSamples);
  // Stops one short of count: 5 samples give 4 steps, and 0 or 1 give none.
  for (int32_t i = 0; i < count - 1; ++i) {
    a.Perception = static_cast<double>(static_cast<Ext>(a.ModelOutput) - a.TargetTrace[i]);
    a.DelayedPerception = analysis::DelayLine(a, a.DelaySteps, a.Perception);
    a.ModelError = static_cast<double>(static_cast<Ext>(a.RefLevel) - a.DelayedPerception);
    if (a.ModelError > 1000.0) {
      a.ModelError = 1000.0;
    } else if (a.ModelError < -1000.0) {
      a.ModelError = -1000.0;
    }
    // The whole update stays in extended precision and is rounded to double once, when stored;
    // rounding sooner could change the last bits.
    const Ext output = a.ModelOutput;
    a.ModelOutput = static_cast<double>(
        output + (static_cast<Ext>(a.GainFactor) * a.ModelError - static_cast<Ext>(a.LeakFactor) * output) *
                     static_cast<Ext>(a.StepTime));
    a.ModelTrace[i] = a.ModelOutput;
    a.ModelMinusPerson[i] = static_cast<double>(static_cast<Ext>(a.ModelOutput) - a.PersonHandle[i]);
  }
  guard.Check();
}

}  // namespace reference
