// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The model's four parameters as the spin edits hold them: whole numbers in
// the units of their legends, each with its range and the value a program
// start shows. The spin edits, the model's defaults, the searches' bounds,
// the batch tool's options and its report all read them here.
#pragma once

#include <cstdint>

namespace analysis::param {

struct Parameter {
  const char* name;     // the batch tool's option without "--"
  const char* meaning;  // the unit, as the batch tool's help gives it
  int32_t min, max, initial;
};

inline constexpr Parameter kGain{"gain", "gain*10 of the model", 0, 200, 20};
inline constexpr Parameter kDelay{"delay", "delay in samples", 0, 16, 8};
inline constexpr Parameter kLeak{"leak", "leak*100", 0, 100, 20};
inline constexpr Parameter kRef{"ref", "reference*10", -100, 100, 0};

// In the order of the window's spin edits and the batch tool's options.
inline constexpr Parameter kAll[] = {kGain, kDelay, kLeak, kRef};

}  // namespace analysis::param
