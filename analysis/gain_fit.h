// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// Automatic gain fit: a one-dimensional step search over Gain, judged by the
// error pair that every redraw of the results screen maintains.
#pragma once

#include <cstdint>
#include <string>

#include "analysis/analyze.h"

namespace analysis {

// What the search needs of the window: the gain spin edit, a redraw and the
// caption. SetGainValue behaves as the spin edit does: it clamps and, when
// the shown value changes, runs the change handler (Gain := value, RunModel,
// Redraw) before it returns.
class FitGainHost {
 public:
  virtual ~FitGainHost() = default;
  virtual int32_t GainMin() = 0;
  virtual int32_t GainMax() = 0;
  virtual void SetGainValue(int64_t value) = 0;
  virtual void Redraw() = 0;  // DrawResults and present it
  virtual void SetCaption(const std::string& caption) = 0;
};

void FitGain(Analyze& a, FitGainHost& host);

}  // namespace analysis
