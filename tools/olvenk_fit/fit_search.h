// Parameter searches of the batch tool over one loaded record: the window's
// Auto (the same FitGain, behind a spin edit without a screen) and the fit of
// all four parameters.
#pragma once

#include <cstdint>

#include "analysis/analyze.h"

namespace fit {

// The gain spin edit of the window without a window: range 0..200, a change
// of the shown value runs the change handler (Gain := value, RunModel, the
// error pair shift of a redraw) before SetGainValue returns.
class HeadlessGainHost : public analysis::FitGainHost {
 public:
  HeadlessGainHost(analysis::Analyze& a, int32_t shown_value);

  int32_t GainMin() override { return kMin; }
  int32_t GainMax() override { return kMax; }
  void SetGainValue(int64_t value) override;
  void Redraw() override;
  void SetCaption(const std::string&) override {}

  int32_t ShownValue() const { return shown_; }

  static constexpr int32_t kMin = 0;
  static constexpr int32_t kMax = 200;

 private:
  analysis::Analyze& a_;
  int32_t shown_;
};

// The Auto button on a record whose model has run and been "drawn" once with
// the spin edit showing shown_gain: FitGain, then the button's final redraw.
// Leaves Gain, the arrays and the error pair as the window would.
void RunAuto(analysis::Analyze& a, int32_t shown_gain);

// Fit error of the model at the given parameters (RunModel and the results
// screen's measure). Leaves the arrays of that run in `a`.
double EvaluateFit(analysis::Analyze& a, double gain, int32_t delay, double leak, int32_t reference);

struct FitPoint {
  double gain = 0;
  int32_t delay = 0;
  double leak = 0;
  int32_t reference = 0;
  double error = 0;
};

// Searched ranges. The model sees Reference div 10, so references are
// searched in steps of 10 and the multiple of 10 is reported.
constexpr int32_t kMaxDelay = 16;
constexpr int32_t kRefStep = 10;
constexpr int32_t kMaxRef = 100;
constexpr double kMaxGain = 200;
constexpr double kMaxLeak = 100;

// The fit of all four parameters: for every delay 0..16 and reference level
// -10..10, a coarse gain/leak grid and a bounded Nelder-Mead run, then the
// best pairs polished further. `auto_point`, the Auto result at the start
// parameters, seeds its own delay and level, so the fit is never worse than
// it. `threads` workers share the (delay, reference) pairs; each has
// its own copy of the record. Ties go to the smaller delay, then the smaller
// reference, so the result does not depend on the thread count.
FitPoint FitAll(const analysis::Analyze& a, const FitPoint& auto_point, unsigned threads);

}  // namespace fit
