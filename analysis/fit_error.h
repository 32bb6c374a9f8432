// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The fit error: root-mean-square of model minus person as a percentage of
// the disturbance range, and its text on the results screen. No drawing
// here, so the batch tool and the fit engine use it without a display.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "analysis/analyze.h"

namespace analysis {

// sqrt(sum / sample_count) * 100 / percent_base, as the results screen
// computes it. Checks nothing: a zero count or base leaves the floating-point
// flags raised for the caller's tk::FloatGuard.
double FitErrorPercentFromSum(double sum, int32_t sample_count, double percent_base);

// Root-mean-square of ModelMinusPerson over SampleCount entries, * 100 / PercentBase.
double ComputeFitErrorPercent(const Analyze& a);

// The error pair shift every redraw makes, without the drawing:
// PreviousFitErrorPercent takes the old FitErrorPercent, which is then
// recomputed from the arrays. For callers without a screen (the batch tool).
void UpdateFitError(Analyze& a);

// Fixed point, three decimals, at most five significant digits (see fit_error.cpp).
std::string FormatFitError(double value, std::string_view decimal_separator);
inline std::string FormatFitError(double value, char decimal_separator) {
  return FormatFitError(value, std::string_view(&decimal_separator, 1));
}
// The text the results screen prints for the error: FormatFitError and "%".
std::string FitErrorText(double value, std::string_view decimal_separator);

}  // namespace analysis
