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

// One people's-like record of 3600 samples (the benchmarks' record).
std::unique_ptr<analysis::Analyze> PeoplesRecord(unsigned seed);

}  // namespace reference
