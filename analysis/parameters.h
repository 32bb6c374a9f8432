// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The model's four parameters as the spin edits hold them: whole numbers in
// the units of their legends, each with its range and the value a program
// start shows. The spin edits, the model's defaults, the searches' bounds,
// the batch tool's options and its report all read them here, and Params
// carries one value of each wherever a setting of the model travels.
#pragma once

#include <array>
#include <cstdint>

namespace analysis::param {

struct Parameter {
  const char* name;     // the batch tool's option without "--"
  const char* meaning;  // the unit, as the batch tool's help gives it
  const char* label;    // the legend's text: the name with the scale of the value shown
  const char* column;   // the CSV column and the name in code
  int32_t min, max, initial;
};

inline constexpr Parameter kGain{"gain", "gain*10 of the model", "Gain*10", "gain", 0, 200, 20};
inline constexpr Parameter kDelay{"delay", "delay in samples", "Delay", "delay", 0, 16, 8};
inline constexpr Parameter kLeak{"leak", "leak*100", "Leak*100", "leak", 0, 100, 20};
inline constexpr Parameter kRef{"ref", "reference*10", "Ref*10", "reference", -100, 100, 0};

// In the order of the window's spin edits and the batch tool's options.
inline constexpr Parameter kAll[] = {kGain, kDelay, kLeak, kRef};

}  // namespace analysis::param

namespace analysis {

// The four parameters in the units of their spin edits, as Analyze holds
// them (analyze.h converts); a fresh one is what a program start shows.
struct Params {
  double gain = param::kGain.initial;
  int32_t delay = param::kDelay.initial;
  double leak = param::kLeak.initial;
  int32_t reference = param::kRef.initial;
  bool operator==(const Params&) const = default;
};

// The four values in the order of param::kAll, for code that goes through
// the parameters one by one.
inline std::array<double, 4> ValuesOf(const Params& p) {
  return {p.gain, static_cast<double>(p.delay), p.leak, static_cast<double>(p.reference)};
}

}  // namespace analysis
