// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The 30 disturbance paths and their table file "Distable".
#pragma once

#include <functional>

#include "analysis/analyze.h"
#include "app/olvenk2.h"

namespace olvenk {

// Loads "Distable" from the working directory, or, when it does not exist,
// builds the 30 tables and stores them there. Sets a.PercentBase. True when
// it built them.
bool MakeDisturbances(Olvenk2& s, analysis::Analyze& a);
// The same with the random source of a build given (uniform in [0, 1)).
bool MakeDisturbances(Olvenk2& s, analysis::Analyze& a, const std::function<double()>& random);
// Builds the 30 tables from `random` (uniform in [0, 1)) scaled by s.HalfHeight;
// sets a.PercentBase. The building half of MakeDisturbances.
void BuildDisturbances(Olvenk2& s, analysis::Analyze& a, const std::function<double()>& random);

}  // namespace olvenk
