// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// Automatic gain fit: a one-dimensional step search over Gain, judged by the
// error pair that every redraw of the results screen maintains.
#include "analysis/gain_fit.h"

#include <cmath>
#include <string>

#include "analysis/model.h"
#include "toolkit/errors.h"

namespace analysis {

namespace {

constexpr int32_t kMaxPasses = 100;  // the loop stops once more passes than this have run

}  // namespace

// The search moves Gain by a step while the error does not grow. When a move
// made it grow, the next pass reverses and halves the step without moving, so
// that pass redraws the same gain, the two errors come out equal and the pass
// after it always moves back towards the better gain. It stops on the first
// reversal whose step falls below a thousandth of the spin edit's range, or
// after 101 passes. Gain is not held to the spin edit's range while it runs;
// only the final value is, through the spin edit's own clamp, and when that
// leaves the shown value unchanged (a result at or below 0) Gain keeps the
// unrounded result.
void FitGain(Analyze& a, FitGainHost& host) {
  const double range = static_cast<double>(static_cast<long double>(host.GainMax()) - host.GainMin());
  double step = static_cast<double>(range / 3.0L);

  host.SetGainValue(0);
  int32_t passes = 0;
  a.Gain = 0;
  RunModel(a);
  host.Redraw();

  for (;;) {
    if (a.PreviousFitErrorPercent >= a.FitErrorPercent) {
      a.Gain = static_cast<double>(static_cast<long double>(a.Gain) + step);
    } else {
      step = static_cast<double>(-static_cast<long double>(step) / 2);
    }
    RunModel(a);
    host.Redraw();
    host.SetCaption(std::to_string(tk::Round(a.Gain)));
    ++passes;
    if (std::fabs(static_cast<long double>(step)) < range * 0.001L) break;
    if (passes > kMaxPasses) break;
  }

  host.SetGainValue(tk::Round(a.Gain));
}

}  // namespace analysis
