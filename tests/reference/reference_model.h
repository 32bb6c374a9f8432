// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The model and the fit error as they were before the fast loop: the state in
// the Analyze object, the delay line called per step, a separate pass for the
// error. Kept as the reference the fast ones must equal bit for bit.
#pragma once

#include "analysis/analyze.h"

namespace reference {

void RunModel(analysis::Analyze& a);
double ComputeFitErrorPercent(const analysis::Analyze& a);

}  // namespace reference
