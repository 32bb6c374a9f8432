// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// Records made by the control model itself, with known parameters and noise
// of a known spread, for the tests of the study and the standard errors.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "analysis/analyze.h"
#include "analysis/fit_error.h"
#include "analysis/model.h"
#include "tests/tools/fit_fixture.h"
#include "tools/olvenk_fit/fit_tool.h"

namespace fittest {

// The model's own handle on `target` at the given parameters, starting at
// `start`, plus Gaussian noise of standard deviation `sigma`, rounded to
// whole pixels as a record holds them (which adds a variance of 1/12).
inline std::vector<int> ModelHandle(const std::vector<int>& target, const analysis::Params& p, double sigma,
                                    uint32_t seed, int start = 0) {
  auto a = std::make_unique<analysis::Analyze>();
  const int n = static_cast<int>(target.size());
  a->SampleCount = n;
  for (int i = 0; i < n; ++i) {
    a->TargetTrace[i] = target[i];
    a->PersonHandle[i] = start;
  }
  analysis::SetUpModel(*a, 720, p);
  analysis::RunModel(*a);
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0, sigma);
  std::vector<int> person(n, start);
  // The model's position after step i is compared with the person's at i;
  // sample 0 stays the start, where the model begins.
  for (int i = 1; i < n - 1; ++i) person[i] = static_cast<int>(std::lround(a->ModelTrace[i] + noise(random)));
  if (n > 1) person[n - 1] = person[n - 2];
  return person;
}

// A model-made record on its own disturbance (phase) under `name`.
inline void WriteModelRecord(const std::string& name, const analysis::Params& p, double phase, double sigma,
                             uint32_t seed, int samples = analysis::kSamples) {
  const std::vector<int> target = fixtures::Disturbance(samples, phase);
  fixtures::WriteRecord(name, ModelHandle(target, p, sigma, seed), target);
}

// A record as the study takes it: read from `name`, its model run at `p`
// and its fit error worked out, as the tool's row leaves it.
inline std::shared_ptr<analysis::Analyze> LoadedRun(const std::string& name, const analysis::Params& p) {
  auto a = std::make_shared<analysis::Analyze>();
  analysis::PrepareAnalysis(*a, name, fit::kCanvasHeight, p);
  a->PercentBase = fit::kPercentBase;
  analysis::RunModel(*a);
  analysis::UpdateFitError(*a);
  return a;
}

}  // namespace fittest
