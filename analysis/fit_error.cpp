// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The fit error: root-mean-square of model minus person as a percentage of
// the disturbance range. No drawing here, so the batch tool and the fit
// engine use it without a display.
#include <algorithm>
#include <cmath>

#include "analysis/analyze.h"
#include "toolkit/errors.h"

namespace analysis {

namespace {
using Ext = long double;
}  // namespace

double FitErrorPercentFromSum(double sum, int32_t sample_count, double percent_base) {
  return static_cast<double>(std::sqrt(static_cast<Ext>(sum) / sample_count) * 100 / static_cast<Ext>(percent_base));
}

double ComputeFitErrorPercent(const Analyze& a) {
  const tk::FloatGuard guard;
  const int32_t count = std::min(a.SampleCount, kSamples);
  double sum = 0;
  for (int32_t k = 0; k < count; ++k) {
    const Ext x = a.ModelMinusPerson[k];
    sum = static_cast<double>(sum + x * x);
  }
  // Zero samples or a zero PercentBase end here as a floating-point error
  // rather than a NaN or an infinity on the screen.
  const double percent = FitErrorPercentFromSum(sum, a.SampleCount, a.PercentBase);
  guard.Check();
  return percent;
}

void UpdateFitError(Analyze& a) {
  a.PreviousFitErrorPercent = a.FitErrorPercent;
  a.FitErrorPercent = ComputeFitErrorPercent(a);
}

}  // namespace analysis
