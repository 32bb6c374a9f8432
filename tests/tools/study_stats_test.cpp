// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The F quantile, the binomial tail and the intervals of alpha and ICC(3,1)
// against values derived by hand from closed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "tools/olvenk_fit/study_measures.h"

namespace {

// F(2, d2) has a closed quantile: d2 / 2 * ((1 - p)^(-2 / d2) - 1).
double F2Quantile(double p, double d2) { return d2 / 2 * (std::pow(1 - p, -2 / d2) - 1); }

TEST(FQuantile, AgainstClosedFormsAndTables) {
  struct Case {
    double p, d1, d2, want, tolerance;
    const char* source;
  };
  const Case cases[] = {
      {0.975, 2, 4, F2Quantile(0.975, 4), 1e-13, "closed form, upper tail"},
      {0.025, 2, 4, F2Quantile(0.025, 4), 1e-13, "closed form, lower tail"},
      {0.5, 2, 7, F2Quantile(0.5, 7), 1e-13, "closed form, median"},
      {0.975, 2, 1000, F2Quantile(0.975, 1000), 1e-11, "closed form, many degrees"},
      // Printed F tables' upper 2.5 % points (R's qf to 4 decimals).
      {0.975, 3, 6, 6.5988, 5e-5, "table, F(3, 6)"},
      {0.975, 9, 18, 2.9291, 5e-5, "table, F(9, 18)"},
      // t(0.975, 10) = 2.228139 in printed t tables; its square is F(1, 10)'s
      // 0.95 point, both tails of t being one of F.
      {0.95, 1, 10, 2.228139 * 2.228139, 5e-6, "t squared"},
  };
  for (const Case& c : cases) EXPECT_NEAR(fit::FQuantile(c.p, c.d1, c.d2), c.want, c.tolerance) << c.source;

  // The lower tail of F(a, b) is the reciprocal of the upper of F(b, a),
  // the identity the ICC's upper bound rests on.
  for (auto [a, b] : {std::pair{3.0, 6.0}, {2.0, 4.0}, {7.0, 21.0}})
    EXPECT_NEAR(fit::FQuantile(0.025, a, b), 1 / fit::FQuantile(0.975, b, a), 1e-14) << a << ", " << b;
}

TEST(BinomialUpperTail, AgainstSumsWorkedOutByHand) {
  struct Case {
    size_t successes, trials;
    double chance, want;
    const char* what;
  };
  const Case cases[] = {
      // (C(10,7) + C(10,8) + C(10,9) + C(10,10)) / 2^10 = 176 / 1024.
      {7, 10, 0.5, 176.0 / 1024, "a fair coin"},
      // (15 * 4 + 6 * 2 + 1) / 3^6.
      {4, 6, 1.0 / 3, 73.0 / 729, "chance a third"},
      {6, 6, 0.25, std::pow(0.25, 6), "every trial"},
      {1, 5, 0.2, 1 - std::pow(0.8, 5), "at least one"},
      {0, 5, 0.2, 1, "none: certain"},
      {6, 5, 0.2, 0, "more than the trials: impossible"},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(fit::BinomialUpperTail(c.successes, c.trials, c.chance), c.want, 1e-15) << c.what;
}

// The table of study_measures_test: A 1 2 3, B 4 4 4, C 7 6 8; n = k = 3,
// alpha = 111/114, MS_rows 19, MS_error 1/2. In R: psych::ICC(m) (m that
// matrix; its ICC3 row) and psych::alpha.ci(111/114, n.obs = 3, n.var = 3)
// (psych::alpha would read a square m as a covariance matrix). R is not at
// hand, so the intervals are derived from the formulas with the closed
// F(2, 4) quantiles:
//   q = qf(0.975, 2, 4) = 2 (sqrt(40) - 1) = 10.6491106,
//   r = qf(0.025, 2, 4) = 2 (1/sqrt(0.975) - 1) = 0.0254787, qf(0.975, 4, 2) = 1/r.
//   alpha: 1 - (1/38) q = 0.7197602 .. 1 - (1/38) r = 0.9993295
//   ICC:   F = 38, FL = 38/q = 3.5683731, FU = 38/r = 1491.4399;
//          (FL - 1) / (FL + 2) = 0.4612430 .. (FU - 1) / (FU + 2) = 0.9979912
TEST(ConsistencyIntervals, AgainstATableWorkedOutByHand) {
  const double q = 2 * (std::sqrt(40.0) - 1), r = 2 * (1 / std::sqrt(0.975) - 1);
  const fit::Consistency c = fit::ConsistencyOf({{1, 2, 3}, {4, 4, 4}, {7, 6, 8}});
  ASSERT_TRUE(c.alpha_ci);
  EXPECT_NEAR(c.alpha_ci->lower, 1 - q / 38, 1e-14);
  EXPECT_NEAR(c.alpha_ci->upper, 1 - r / 38, 1e-14);
  EXPECT_NEAR(c.alpha_ci->lower, 0.7197602, 1e-7);
  ASSERT_TRUE(c.icc_ci);
  const double fl = 38 / q, fu = 38 / r;
  EXPECT_NEAR(c.icc_ci->lower, (fl - 1) / (fl + 2), 1e-14);
  EXPECT_NEAR(c.icc_ci->upper, (fu - 1) / (fu + 2), 1e-14);
  EXPECT_NEAR(c.icc_ci->lower, 0.4612430, 1e-7);
  EXPECT_LT(c.icc_ci->lower, *c.icc);
  EXPECT_GT(c.icc_ci->upper, *c.icc);

  struct Case {
    const char* what;
    std::vector<std::vector<double>> table;
    std::optional<fit::Interval> alpha, icc;
  };
  const Case cases[] = {
      // alpha 1: (1 - alpha) times any quantile is 0. MS_error 0: F is
      // unbounded, no interval.
      {"runs agree exactly", {{1, 1}, {3, 3}}, fit::Interval{1, 1}, std::nullopt},
      // MS_rows 0, so F = 0 and both ends are -1 / (k - 1); alpha undefined.
      {"runs that contradict", {{1, 2}, {2, 1}}, std::nullopt, fit::Interval{-1, -1}},
      {"one participant", {{1, 2, 3}}, std::nullopt, std::nullopt},
      {"no variance at all", {{8, 8, 8}, {8, 8, 8}}, std::nullopt, std::nullopt},
  };
  for (const Case& k : cases) {
    const fit::Consistency got = fit::ConsistencyOf(k.table);
    for (auto [name, g, w] : {std::tuple{"alpha", got.alpha_ci, k.alpha}, {"icc", got.icc_ci, k.icc}}) {
      ASSERT_EQ(g.has_value(), w.has_value()) << k.what << ": " << name;
      if (!w) continue;
      EXPECT_NEAR(g->lower, w->lower, 1e-14) << k.what << ": " << name;
      EXPECT_NEAR(g->upper, w->upper, 1e-14) << k.what << ": " << name;
    }
  }
}

TEST(GeometricMean, OfSmallSets) {
  EXPECT_NEAR(*fit::GeometricMean({1, 4, 16}), 4, 1e-15);
  EXPECT_NEAR(*fit::GeometricMean({2, 8}), 4, 1e-15);
  EXPECT_EQ(fit::GeometricMean({3}), 3.0);
  EXPECT_EQ(fit::GeometricMean({5, 0, 2}), 0.0);
  EXPECT_FALSE(fit::GeometricMean({}));
  EXPECT_FALSE(fit::GeometricMean({2, -1}));
}

}  // namespace
