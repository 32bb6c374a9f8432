// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The four-parameter search as it was before the fit engine (see the .cpp).
#pragma once

#include "analysis/analyze.h"
#include "analysis/fit_engine.h"

namespace reference {

analysis::FitPoint FitAll(const analysis::Analyze& a, const analysis::FitPoint& auto_point, unsigned threads);

}  // namespace reference
