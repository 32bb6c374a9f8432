// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/olvenk_fit/study_measures.h"

#include <algorithm>
#include <cmath>

#include <boost/math/distributions/binomial.hpp>
#include <boost/math/distributions/fisher_f.hpp>

#include "analysis/batch_model.h"
#include "analysis/fit_engine.h"

namespace fit {

namespace {

using Ext = long double;
__extension__ typedef __int128 Int128;  // exact sums of squares of whole pixels

// Whole numbers well inside the range where their squares, summed over a
// record and multiplied by its length, stay exact in 128 bits.
bool AllWhole(const double* x, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!(std::fabs(x[i]) <= 1e12) || x[i] != std::floor(x[i])) return false;
  return true;
}

// n^2 times the variance of x, exactly, for whole numbers.
Int128 ScaledVariance(const double* x, size_t n) {
  Int128 s = 0, ss = 0;
  for (size_t i = 0; i < n; ++i) {
    const auto v = static_cast<Int128>(static_cast<long long>(x[i]));
    s += v;
    ss += v * v;
  }
  return static_cast<Int128>(n) * ss - s * s;
}

// The variance (divided by n) in two passes; exactly 0 when every value is
// the same, whatever rounding the mean has.
Ext Variance(const std::vector<Ext>& x) {
  if (x.empty() || std::all_of(x.begin(), x.end(), [&](Ext v) { return v == x[0]; })) return 0;
  Ext mean = 0;
  for (Ext v : x) mean += v;
  mean /= static_cast<Ext>(x.size());
  Ext ss = 0;
  for (Ext v : x) ss += (v - mean) * (v - mean);
  return ss / static_cast<Ext>(x.size());
}

}  // namespace

std::optional<double> Stability(const double* target, const double* handle, size_t n) {
  if (n == 0) return std::nullopt;
  Ext expected, observed;
  if (AllWhole(target, n) && AllWhole(handle, n)) {
    std::vector<double> diff(n);
    for (size_t i = 0; i < n; ++i) diff[i] = target[i] - handle[i];
    const Int128 obs = ScaledVariance(diff.data(), n);
    if (obs == 0) return std::nullopt;
    const Int128 exp = ScaledVariance(target, n) + ScaledVariance(handle, n);
    // Equal variances give a ratio of exactly 1, so a still handle gives 0.
    if (exp == obs) return 0.0;
    expected = static_cast<Ext>(exp);
    observed = static_cast<Ext>(obs);
  } else {
    std::vector<Ext> t(target, target + n), h(handle, handle + n), d(n);
    for (size_t i = 0; i < n; ++i) d[i] = t[i] - h[i];
    observed = Variance(d);
    if (observed == 0) return std::nullopt;
    expected = Variance(t) + Variance(h);
  }
  return static_cast<double>(1 - std::sqrt(expected / observed));
}

StandardErrors GainLeakStandardErrors(const analysis::Analyze& a) {
  StandardErrors se;
  const analysis::BatchRecord record = analysis::BatchRecordOf(a);
  const int32_t steps = record.steps;  // the samples whose model position depends on the parameters
  if (steps < 3 || a.Delay < 0 || a.Delay > analysis::kBatchMaxDelay) return se;

  // The residuals of the exact model the row reports; only J'J comes from
  // the batched model (the fit engine's Gauss-Newton matrix), whose forward
  // sensitivities are the exact derivatives of the same recursion in double
  // precision.
  Ext ssr = 0;
  for (int32_t i = 0; i < steps; ++i) ssr += static_cast<Ext>(a.ModelMinusPerson[i]) * a.ModelMinusPerson[i];

  const analysis::GaussNewton gn = analysis::GaussNewtonAt(a, {a.Gain, a.Delay, a.Leak, a.Reference, 0});
  const Ext gg = gn.gain_gain, gl = gn.gain_leak, ll = gn.leak_leak;
  const Ext det = gg * ll - gl * gl;
  // A matrix this close to singular leaves at least one direction unfixed.
  if (!(gg > 0) || !(ll > 0) || !(det > 1e-12L * gg * ll)) return se;
  const Ext s2 = ssr / static_cast<Ext>(steps - 2);
  se.gain = static_cast<double>(std::sqrt(s2 * ll / det));
  se.leak = static_cast<double>(std::sqrt(s2 * gg / det));
  return se;
}

double FQuantile(double p, double d1, double d2) {
  return static_cast<double>(boost::math::quantile(boost::math::fisher_f_distribution<Ext>(d1, d2), Ext{p}));
}

double BinomialUpperTail(size_t successes, size_t trials, double chance) {
  if (successes == 0) return 1;
  if (successes > trials) return 0;
  const boost::math::binomial_distribution<Ext> x(static_cast<Ext>(trials), chance);
  return static_cast<double>(boost::math::cdf(boost::math::complement(x, static_cast<Ext>(successes - 1))));
}

Consistency ConsistencyOf(const std::vector<std::vector<double>>& table) {
  Consistency c;
  const size_t n = table.size();
  if (n < 2) return c;
  const size_t k = table[0].size();
  if (k < 2) return c;
  for (const auto& row : table)
    if (row.size() != k) return c;

  // Cronbach's alpha: k / (k - 1) * (1 - sum of the items' variances / the
  // variance of the cases' totals).
  std::vector<Ext> totals(n, 0);
  Ext item_variances = 0;
  for (size_t j = 0; j < k; ++j) {
    std::vector<Ext> item(n);
    for (size_t i = 0; i < n; ++i) {
      item[i] = table[i][j];
      totals[i] += table[i][j];
    }
    item_variances += Variance(item);
  }
  const Ext kk = static_cast<Ext>(k);
  const Ext nn = static_cast<Ext>(n);
  const double df_cases = static_cast<double>(n - 1), df_error = static_cast<double>((n - 1) * (k - 1));
  if (const Ext total_variance = Variance(totals); total_variance > 0) {
    const Ext alpha = kk / (kk - 1) * (1 - item_variances / total_variance);
    c.alpha = static_cast<double>(alpha);
    // Feldt: (1 - alpha) / (1 - alpha_true) follows F(n - 1, (n - 1)(k - 1)).
    c.alpha_ci = Interval{static_cast<double>(1 - (1 - alpha) * FQuantile(0.975, df_cases, df_error)),
                          static_cast<double>(1 - (1 - alpha) * FQuantile(0.025, df_cases, df_error))};
  }

  // ICC(3,1) from the two-way analysis of variance without replication:
  // (MS_rows - MS_error) / (MS_rows + (k - 1) MS_error).
  Ext grand = 0;
  std::vector<Ext> row_mean(n, 0), col_mean(k, 0);
  bool all_equal = true;
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < k; ++j) {
      const Ext v = table[i][j];
      all_equal = all_equal && table[i][j] == table[0][0];
      grand += v;
      row_mean[i] += v;
      col_mean[j] += v;
    }
  if (all_equal) return c;
  grand /= nn * kk;
  for (Ext& m : row_mean) m /= kk;
  for (Ext& m : col_mean) m /= nn;
  Ext ss_total = 0, ss_rows = 0, ss_error = 0;
  for (size_t i = 0; i < n; ++i) {
    ss_rows += kk * (row_mean[i] - grand) * (row_mean[i] - grand);
    for (size_t j = 0; j < k; ++j) {
      const Ext e = table[i][j] - row_mean[i] - col_mean[j] + grand;
      ss_error += e * e;
      ss_total += (table[i][j] - grand) * (table[i][j] - grand);
    }
  }
  // What is left of an exactly zero sum after the means' rounding.
  const Ext noise = 1e-24L * ss_total;
  if (ss_rows <= noise) ss_rows = 0;
  if (ss_error <= noise) ss_error = 0;
  const Ext ms_rows = ss_rows / (nn - 1);
  const Ext ms_error = ss_error / ((nn - 1) * (kk - 1));
  if (const Ext den = ms_rows + (kk - 1) * ms_error; den > 0)
    c.icc = static_cast<double>((ms_rows - ms_error) / den);
  // F = MS_rows / MS_error bounded by its quantiles, mapped as the ICC is.
  if (ms_error > 0) {
    const Ext f = ms_rows / ms_error;
    const Ext f_lower = f / FQuantile(0.975, df_cases, df_error);
    const Ext f_upper = f * FQuantile(0.975, df_error, df_cases);
    c.icc_ci = Interval{static_cast<double>((f_lower - 1) / (f_lower + kk - 1)),
                        static_cast<double>((f_upper - 1) / (f_upper + kk - 1))};
  }
  return c;
}

std::optional<double> Median(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  const size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + mid, values.end());
  const Ext upper = values[mid];
  if (values.size() % 2) return values[mid];
  const Ext lower = *std::max_element(values.begin(), values.begin() + mid);
  return static_cast<double>((lower + upper) / 2);
}

std::optional<double> GeometricMean(const std::vector<double>& values) {
  if (values.empty()) return std::nullopt;
  Ext logs = 0;
  for (double v : values) {
    if (!(v >= 0)) return std::nullopt;
    if (v == 0) return 0.0;
    logs += std::log(static_cast<Ext>(v));
  }
  return static_cast<double>(std::exp(logs / static_cast<Ext>(values.size())));
}

}  // namespace fit
