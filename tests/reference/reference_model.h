// The model and the fit error as they were before the fast loop: the state in
// the Analyze object, the delay line called per step, a separate pass for the
// error. Kept as the reference the fast ones must equal bit for bit.
#pragma once

#include "analysis/analyze.h"
#include "analysis/fit_error.h"
#include "analysis/model.h"

namespace reference {

void RunModel(analysis::Analyze& a);
double ComputeFitErrorPercent(const analysis::Analyze& a);

}  // namespace reference
