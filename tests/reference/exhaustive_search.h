// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// A brute-force check of the four-parameter fit on small records: every
// delay and reference level, a fine gain x leak grid over the whole box, and
// each promising grid point refined by ever finer local grids, all with a
// plain double model written apart from the fit engine's.
#pragma once

#include "analysis/analyze.h"
#include "analysis/fit_engine.h"

namespace reference {

struct ExhaustiveMinimum {
  analysis::FitPoint point;  // its error is the exact model's at the point
  double double_error = 0;   // the double model's error there
};

// Meant for records of a few hundred samples: it costs about a second per
// hundred samples on one core, shared over `threads`.
ExhaustiveMinimum ExhaustiveFit(const analysis::Analyze& a, unsigned threads);

}  // namespace reference
