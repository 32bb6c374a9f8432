// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The control model of the person, simulated over the loaded run.
#pragma once

#include <cstdint>
#include <string>

#include "analysis/analyze.h"
#include "analysis/parameters.h"

namespace analysis {

// LoadRun, then CenterY := client_height div 2, the four parameters from the
// spin edits' values, StepTime and ModelTrace[0] := 0. Throws when the record holds
// no samples.
void PrepareAnalysis(Analyze& a, const std::string& name, int client_height, const Params& spins);
// The part of PrepareAnalysis after the load, for callers that loaded already.
void SetUpModel(Analyze& a, int client_height, const Params& spins);

// The integration step: the double whose bits are 3F9112276FB09204.
double ModelStepTime();

double DelayLine(Analyze& a, int32_t delay_steps, double value);
// The arrays, the state and the floating-point errors raised are those of
// the model written plainly, step by step in extended precision: where the
// fast kernels' own arithmetic raises an error (a NaN compared, a guess
// beyond the double range), the run is taken again plainly.
void RunModel(Analyze& a);
// RunModel, then the fit error of its arrays: the same bits as RunModel
// followed by ComputeFitErrorPercent, in one pass.
double RunModelAndFitError(Analyze& a);

}  // namespace analysis
