// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// Measures of control and of a study that the batch tool adds to its rows
// and to the study of many participants: the stability of control, the
// standard errors of the fitted gain and leak, and the consistency of a
// parameter across runs (Cronbach's alpha, ICC(3,1)) with their 95 %
// intervals, and the tail of the binomial that tests a share against chance.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "analysis/analyze.h"

namespace fit {

// S = 1 - sqrt(V_expected / V_observed) over samples 0..n-1, V_observed the
// variance of target - handle and V_expected = var(target) + var(handle):
// what the difference would vary by if the handle did not oppose the target.
// Empty when V_observed is 0. Whole-number traces (every record's) are
// summed exactly, so a still handle gives exactly 0.
std::optional<double> Stability(const double* target, const double* handle, size_t n);

struct StandardErrors {
  std::optional<double> gain;  // in the units of the row's gain (Gain*10)
  std::optional<double> leak;  // in the units of the row's leak (Leak*100)
};

// The standard errors of Gain and Leak at the parameters of the model run
// left in `a` (its ModelMinusPerson), delay and reference held:
// sqrt of the diagonal of s^2 (J'J)^-1, J the model's sensitivities to gain
// and leak over the samples it computes and s^2 = SSR / (samples - 2).
// Empty when J'J is singular or fewer than three samples are computed.
StandardErrors GainLeakStandardErrors(const analysis::Analyze& a);

// The p quantile of the F distribution with d1 and d2 degrees of freedom
// (R's qf(p, d1, d2)); p in (0, 1), d1 and d2 above 0, else a domain error
// is thrown.
double FQuantile(double p, double d1, double d2);

// P(X >= successes) for X ~ Binomial(trials, chance): the one-sided p-value
// of a count of successes against chance; 1 for no successes.
double BinomialUpperTail(size_t successes, size_t trials, double chance);

struct Interval {
  double lower = 0, upper = 0;
};

// The consistency of one parameter: rows are cases (participants), columns
// items (runs); every row must have the same number of columns.
struct Consistency {
  std::optional<double> alpha;  // Cronbach's alpha
  std::optional<double> icc;    // ICC(3,1): two-way mixed, consistency, single run
  // 95 %, as R's psych reports them: Feldt's for alpha, the F interval of
  // Shrout and Fleiss for the ICC (empty where MS_error is 0).
  std::optional<Interval> alpha_ci, icc_ci;
};
// Empty fields for fewer than two cases or two items, and where a variance
// the formula divides by is zero.
Consistency ConsistencyOf(const std::vector<std::vector<double>>& table);

// The median: the middle value, or the mean of the two middle ones. Empty
// for no values.
std::optional<double> Median(std::vector<double> values);

// exp of the mean of the logarithms; 0 when a value is 0. Empty for no
// values or a negative one.
std::optional<double> GeometricMean(const std::vector<double>& values);

}  // namespace fit
