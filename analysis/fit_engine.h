// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// Parameter searches over one loaded record without a window: the Auto
// button's gain search behind a spin edit without a screen, and the fit of
// all four parameters.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "analysis/analyze.h"
#include "analysis/gain_fit.h"
#include "analysis/model.h"
#include "analysis/parameters.h"

namespace analysis {

// The gain spin edit of the window without a window: range 0..200, a change
// of the shown value runs the change handler (Gain := value, RunModel, the
// error pair shift of a redraw) before SetGainValue returns.
class HeadlessGainHost : public FitGainHost {
 public:
  HeadlessGainHost(Analyze& a, int32_t shown_value);

  int32_t GainMin() override { return kMin; }
  int32_t GainMax() override { return kMax; }
  void SetGainValue(int64_t value) override;
  void Redraw() override;
  void SetCaption(const std::string&) override {}

  int32_t ShownValue() const { return shown_; }

  static constexpr int32_t kMin = param::kGain.min;
  static constexpr int32_t kMax = param::kGain.max;

 private:
  Analyze& a_;
  int32_t shown_;
};

// The Auto button on a record whose model has run and been "drawn" once with
// the spin edit showing shown_gain: FitGain, then the button's final redraw.
// Leaves Gain, the arrays and the error pair as the window would.
void RunAuto(Analyze& a, int32_t shown_gain);

// Fit error of the exact model at the given parameters (RunModel and the
// results screen's measure). Leaves the arrays of that run in `a`.
double EvaluateFit(Analyze& a, double gain, int32_t delay, double leak, int32_t reference);

struct FitPoint {
  Params params;
  double error = 0;
};

// Gain, Delay, Leak and Reference := the point's; nothing runs.
void ApplyFit(Analyze& a, const FitPoint& point);

// Searched ranges. The model sees Reference div 10, so references are
// searched in steps of 10 and the multiple of 10 is reported.
constexpr int32_t kFitMaxDelay = param::kDelay.max;
constexpr int32_t kFitRefStep = 10;
constexpr int32_t kFitMaxRef = param::kRef.max;
constexpr double kFitMaxGain = param::kGain.max;
constexpr double kFitMaxLeak = param::kLeak.max;

// Called with the share of the work done, 0..1, on the calling thread only.
using FitProgress = std::function<void(double done)>;

// The fit of all four parameters: for every delay 0..16 and reference level
// -10..10 the best gain 0..200 and leak 0..100, searched with the batched
// double model; the kept candidates are evaluated by the exact model and the
// best by that measure is returned. `auto_point`, the Auto result at the
// start parameters, is a candidate too, so the fit is never worse than it.
// `threads` workers share the work (the caller is one of them); ties go to
// the smaller delay, then the smaller reference, and the result does not
// depend on the thread count.
FitPoint FitAll(const Analyze& a, const FitPoint& auto_point, unsigned threads, const FitProgress& progress = {});

// The fit's grid (its first step) alone: every (delay, reference level)
// pair's best grid point over the whole record, delay by delay and within a
// delay from reference -100 up, its error the batched model's sum of squares
// there rather than a percentage. The grid gives up points part way through
// the record where they cannot be their pair's best; this is what the tests
// hold to the full grid's choice.
std::vector<FitPoint> GridChoice(const Analyze& a, unsigned threads);

// The double model's sum of squares of model minus person at `point` (its
// error unused), its gradient and its Gauss-Newton matrix with respect to
// Gain and Leak in spin-edit units, from the model's forward sensitivities
// in one pass: the matrix the fit's descent steps with, for example for the
// parameters' standard errors at the minimum.
struct GaussNewton {
  double sum = 0;
  double grad_gain = 0, grad_leak = 0;
  double gain_gain = 0, gain_leak = 0, leak_leak = 0;
};
GaussNewton GaussNewtonAt(const Analyze& a, const FitPoint& point);

// The Auto point for the given spin values, on a copy of `a` (whose record is
// loaded and set up): the model at the spin values, then Auto. Its error is
// the exact one.
FitPoint AutoPoint(const Analyze& a, const Params& spins);

// What the Fit button and --fit-all do: the Auto point for the spin values,
// then FitAll from it. Leaves `a` as it was; ApplyFit takes the result.
FitPoint FitFromSpins(const Analyze& a, const Params& spins, unsigned threads, const FitProgress& progress = {});

}  // namespace analysis
