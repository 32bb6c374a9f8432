// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The model as it was before the fast loop: the state in the Analyze object
// and the delay line called per step. Kept as the reference the fast kernels
// must equal bit for bit; the fit error's separate pass is the core's own
// ComputeFitErrorPercent, checked against a written-out sum in its tests.
#pragma once

#include "analysis/analyze.h"
#include "analysis/model.h"

namespace reference {

void RunModel(analysis::Analyze& a);

}  // namespace reference
