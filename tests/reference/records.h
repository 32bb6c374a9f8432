// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// A set of records of every kind the fit meets, made in memory: people's
// (a lagging, noisy follower), model-made with known parameters, flat ones,
// ones that drive the model's error into its +-1000 limit, and short ones.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "analysis/analyze.h"

namespace reference {

struct NamedRecord {
  std::string name;
  std::unique_ptr<analysis::Analyze> analysis;  // loaded, set up, PercentBase 400
};

std::vector<NamedRecord> RecordSet();

// One people's-like record of 3600 samples (the benchmarks' record), or of
// `samples` samples.
std::unique_ptr<analysis::Analyze> PeoplesRecord(unsigned seed);
std::unique_ptr<analysis::Analyze> PeoplesRecord(unsigned seed, int32_t samples);

// The model's own output at `made`, rounded to whole pixels as a record
// stores it (with noise of +-noise/2 pixels when noise > 0), following a
// smooth target of the given amplitude; the person starts at first_handle.
// Set up with the default spin values.
struct Made {
  double gain;
  int32_t delay;
  double leak;
  int32_t ref;
};
std::unique_ptr<analysis::Analyze> ModelMadeRecord(const Made& made, unsigned seed, int32_t samples,
                                                    double first_handle, double amplitude = 200, double noise = 0);

// A target that jumps between +-height every `period` samples, far beyond
// the screen, and a person who follows it by a fifth, late and noisy: the
// model's error sits at its limit for stretches.
std::unique_ptr<analysis::Analyze> ClampedRecord(unsigned seed, int32_t samples, int period, double height);

// A record of the given length from two functions of the sample index.
std::unique_ptr<analysis::Analyze> RecordOf(int32_t samples, double (*person)(int), double (*target)(int));

}  // namespace reference
