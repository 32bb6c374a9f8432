// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The analysis side's state: the loaded run, the control model of the
// person, the results view and the gain search. All of it lives in one
// Analyze object so that a test or the batch tool can build fresh state
// without a window. The operations on it are declared beside their code:
// record_reader.h, model.h, fit_error.h, gain_fit.h and (with Qt) results.h.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "analysis/parameters.h"

namespace analysis {

constexpr int kSamples = 3600;          // samples in a run (one minute at 60 Hz)
constexpr int kDelayRingSize = 256;
using Trace = std::array<double, kSamples>;

struct Analyze {
  // Loaded run (record reader) and model output (RunModel).
  Trace PersonHandle{};
  Trace TargetTrace{};
  Trace ModelTrace{};
  Trace ModelMinusPerson{};
  int32_t SampleCount = 0;

  // Parameters in the units of their spin edits.
  double Gain = 0;
  int32_t Delay = 0;
  double Leak = 0;
  int32_t Reference = 0;

  // Derived at the start of every RunModel.
  double GainFactor = 0;
  double LeakFactor = 0;
  int32_t DelaySteps = 0;
  int32_t RefLevel = 0;

  double StepTime = 0;
  int32_t CenterY = 0;

  // Model state during one run.
  double ModelOutput = 0;
  double Perception = 0;
  double DelayedPerception = 0;
  double ModelError = 0;
  std::array<double, kDelayRingSize> DelayRing{};
  int32_t DelayWriteIndex = 0;

  // Divisor of the error percentage (set by the disturbance tables).
  double PercentBase = 0;

  // Record description texts.
  std::string DifficultyText;
  std::string DisturbanceText;
  std::string DataFilePath;

  // Results view.
  bool Expanded = false;
  int32_t ViewOffset = 0;
  double FitErrorPercent = 0;
  double PreviousFitErrorPercent = 0;
};

inline Params ParamsOf(const Analyze& a) { return {a.Gain, a.Delay, a.Leak, a.Reference}; }

inline void SetParams(Analyze& a, const Params& p) {
  a.Gain = p.gain;
  a.Delay = p.delay;
  a.Leak = p.leak;
  a.Reference = p.reference;
}

}  // namespace analysis
