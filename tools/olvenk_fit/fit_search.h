// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// Parameter searches of the batch tool over one loaded record: the window's
// Auto and the fit of all four parameters. They live in the core library
// (analysis/fit_engine.h), which the window's Fit button shares; these are
// the names the tool uses for them.
#pragma once

#include "analysis/fit_engine.h"

namespace fit {

using analysis::EvaluateFit;
using analysis::FitAll;
using analysis::FitPoint;
using analysis::HeadlessGainHost;
using analysis::RunAuto;

constexpr int32_t kMaxDelay = analysis::kFitMaxDelay;
constexpr int32_t kRefStep = analysis::kFitRefStep;
constexpr int32_t kMaxRef = analysis::kFitMaxRef;
constexpr double kMaxGain = analysis::kFitMaxGain;
constexpr double kMaxLeak = analysis::kFitMaxLeak;

}  // namespace fit
