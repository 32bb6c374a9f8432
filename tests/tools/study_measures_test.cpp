// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The stability of control, the standard errors of gain and leak, and the
// consistency measures, against values worked out by hand and against an
// independent finite-difference computation.
#include "tools/olvenk_fit/study_measures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "analysis/analyze.h"
#include "analysis/model.h"
#include "tests/tools/fit_fixture.h"
#include "tests/tools/study_fixture.h"

namespace {

using namespace fittest;
using namespace fixtures;
using Opt = std::optional<double>;

void ExpectValue(const Opt& got, const Opt& want, const std::string& what) {
  ASSERT_EQ(got.has_value(), want.has_value()) << what;
  if (want) {
    EXPECT_NEAR(*got, *want, 1e-14) << what;
  }
}

TEST(Stability, AgainstCasesWorkedOutByHand) {
  struct Case {
    const char* what;
    std::vector<double> target, handle;
    Opt want;
  };
  const double sqrt5 = std::sqrt(5.0);
  const Case cases[] = {
      // var(t) 4, var(h) 1, var(t - h) 1: S = 1 - sqrt(5 / 1).
      {"a handle that opposes half the target", {2, -2, 2, -2}, {1, -1, 1, -1}, 1 - sqrt5},
      // var(t - h) 9 against 4 + 1: S = 1 - sqrt(5 / 9).
      {"a handle that moves against control", {2, -2, 2, -2}, {-1, 1, -1, 1}, 1 - sqrt5 / 3},
      // t and h uncorrelated: var(t - h) = var(t) + var(h) = 2.
      {"a handle unrelated to the target", {1, -1, 1, -1}, {1, 1, -1, -1}, 0.0},
      // A still handle: var(t - h) = var(t) exactly, whatever its position.
      {"a still handle", {3, -7, 12, 5, -1}, {40, 40, 40, 40, 40}, 0.0},
      // V_observed 0: undefined.
      {"a handle equal to the target", {3, -7, 12, 5}, {3, -7, 12, 5}, std::nullopt},
      {"a handle a constant away from the target", {3, -7, 12, 5}, {1, -9, 10, 3}, std::nullopt},
      {"no samples", {}, {}, std::nullopt},
  };
  for (const Case& c : cases) ExpectValue(fit::Stability(c.target.data(), c.handle.data(), c.target.size()), c.want, c.what);

  // The still handle is exactly 0, not merely close, on a whole record and
  // on values that are not whole pixels.
  // (A mean rounded to extended precision alone misses 0 for some of these.)
  const std::vector<int> t = Disturbance();
  std::vector<double> target(t.begin(), t.end());
  for (int position = -1000; position <= 1000; position += 37) {
    const std::vector<double> still(t.size(), position);
    EXPECT_EQ(fit::Stability(target.data(), still.data(), target.size()), 0.0) << "handle at " << position;
  }
  std::vector<double> halves = {0.5, -2.25, 3.75, 1.5};
  std::vector<double> still_half(4, 0.5);
  ExpectValue(fit::Stability(halves.data(), still_half.data(), 4), 0.0, "a still handle, fractions");
}

TEST(Consistency, AgainstATableWorkedOutByHand) {
  // Participants A, B, C (rows) over three runs (columns):
  //   A: 1 2 3 (total 6), B: 4 4 4 (12), C: 7 6 8 (21).
  // Run variances 6, 8/3 and 14/3 sum to 40/3; the totals' variance is 38;
  // alpha = 3/2 * (1 - (40/3) / 38) = 111/114.
  // Grand mean 13/3; SS_total 42, SS_rows 38, SS_runs 2, SS_error 2;
  // MS_rows 19, MS_error 2/4; ICC(3,1) = (19 - 0.5) / (19 + 2 * 0.5) = 0.925.
  const fit::Consistency c = fit::ConsistencyOf({{1, 2, 3}, {4, 4, 4}, {7, 6, 8}});
  ExpectValue(c.alpha, 111.0 / 114.0, "alpha");
  ExpectValue(c.icc, 0.925, "icc");

  struct Case {
    const char* what;
    std::vector<std::vector<double>> table;
    Opt alpha, icc;
  };
  const Case cases[] = {
      // Each participant the same in every run: no error variance at all.
      {"runs agree exactly", {{1, 1}, {3, 3}}, 1.0, 1.0},
      // Runs that differ only by a shift common to everyone: the shift is
      // not an inconsistency (run means are taken out).
      {"a common shift", {{1, 3}, {2, 4}, {5, 7}}, 1.0, 1.0},
      // Values that go against each other: alpha and ICC below zero.
      // Runs [1,2] and [2,1]: variances 1/4 each, totals 3 and 3: the
      // totals do not vary, so alpha is undefined; MS_rows 0, MS_error 1:
      // ICC = (0 - 1) / (0 + 1) = -1.
      {"runs that contradict", {{1, 2}, {2, 1}}, std::nullopt, -1.0},
      {"one run", {{1}, {2}, {3}}, std::nullopt, std::nullopt},
      {"one participant", {{1, 2, 3}}, std::nullopt, std::nullopt},
      {"no variance at all", {{8, 8, 8}, {8, 8, 8}}, std::nullopt, std::nullopt},
      // Every participant alike, runs differing: totals equal, nothing to
      // tell participants apart.
      {"runs differ, participants alike", {{1, 2, 4}, {1, 2, 4}}, std::nullopt, std::nullopt},
      {"rows of unequal length", {{1, 2}, {3}}, std::nullopt, std::nullopt},
  };
  for (const Case& k : cases) {
    const fit::Consistency got = fit::ConsistencyOf(k.table);
    ExpectValue(got.alpha, k.alpha, std::string(k.what) + ": alpha");
    ExpectValue(got.icc, k.icc, std::string(k.what) + ": icc");
  }
}

TEST(Consistency, MedianOfOddAndEvenCounts) {
  EXPECT_EQ(fit::Median({5, 1, 3}), 3.0);
  EXPECT_EQ(fit::Median({4, 1, 3, 10}), 3.5);
  EXPECT_EQ(fit::Median({7}), 7.0);
  EXPECT_FALSE(fit::Median({}));
}

// The sum of squared residuals over the samples the model computes, and the
// model's positions there, at the given parameters.
struct ModelRun {
  std::vector<double> trace;
  long double ssr = 0;
};
ModelRun RunAt(analysis::Analyze& a, double gain, double leak) {
  a.Gain = gain;
  a.Leak = leak;
  analysis::RunModel(a);
  ModelRun r;
  for (int i = 0; i + 1 < a.SampleCount; ++i) {
    r.trace.push_back(a.ModelTrace[i]);
    r.ssr += static_cast<long double>(a.ModelMinusPerson[i]) * a.ModelMinusPerson[i];
  }
  return r;
}

class StandardErrorsTest : public FitToolTest {};

// A record the model made at gain 80, delay 8, leak 20 with noise of SD 2
// px: --fit-all's standard errors equal those of a Jacobian taken by central
// differences of the exact model, and its residual variance is the noise's.
TEST_F(StandardErrorsTest, AgreeWithFiniteDifferencesOfTheExactModel) {
  const double sigma = 2.0;
  WriteModelRecord("m.dat", {80, 8, 20, 0}, 0.3, sigma, 11);
  const Result r = RunTool({"--fit-all", "m.dat"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto f = CsvFields(Lines(r.out).at(1));
  const std::string header = Lines(r.out).at(0);
  ASSERT_EQ(f.size(), CsvFields(header).size()) << r.out;
  EXPECT_EQ(header, fit::kRowHeader);
  const double gain = std::stod(Field(f, "gain")), leak = std::stod(Field(f, "leak"));
  ASSERT_EQ(Field(f, "delay"), "8");
  ASSERT_EQ(Field(f, "reference"), "0");
  ASSERT_FALSE(Field(f, "gain_se").empty());
  ASSERT_FALSE(Field(f, "leak_se").empty());
  const double gain_se = std::stod(Field(f, "gain_se")), leak_se = std::stod(Field(f, "leak_se"));

  auto a = std::make_unique<analysis::Analyze>();
  analysis::PrepareAnalysis(*a, "m.dat", 720, {20, 8, 20, 0});
  const ModelRun at = RunAt(*a, gain, leak);
  const double hg = 1e-3, hl = 1e-3;
  const ModelRun g_up = RunAt(*a, gain + hg, leak), g_down = RunAt(*a, gain - hg, leak);
  const ModelRun l_up = RunAt(*a, gain, leak + hl), l_down = RunAt(*a, gain, leak - hl);
  long double jgg = 0, jgl = 0, jll = 0;
  for (size_t i = 0; i < at.trace.size(); ++i) {
    const long double dg = (g_up.trace[i] - g_down.trace[i]) / (2 * hg);
    const long double dl = (l_up.trace[i] - l_down.trace[i]) / (2 * hl);
    jgg += dg * dg;
    jgl += dg * dl;
    jll += dl * dl;
  }
  const long double n = static_cast<long double>(at.trace.size());
  const long double s2 = at.ssr / (n - 2);
  const long double det = jgg * jll - jgl * jgl;
  const double want_gain_se = static_cast<double>(std::sqrt(s2 * jll / det));
  const double want_leak_se = static_cast<double>(std::sqrt(s2 * jgg / det));
  EXPECT_NEAR(gain_se, want_gain_se, 1e-4 * want_gain_se);
  EXPECT_NEAR(leak_se, want_leak_se, 1e-4 * want_leak_se);

  // The residuals are the noise: its variance plus the rounding's 1/12.
  EXPECT_NEAR(static_cast<double>(s2), sigma * sigma + 1.0 / 12, 0.1 * sigma * sigma);
  // And the fit lies within a few standard errors of the truth.
  EXPECT_LT(std::fabs(gain - 80), 5 * gain_se) << gain << " +- " << gain_se;
  EXPECT_LT(std::fabs(leak - 20), 5 * leak_se) << leak << " +- " << leak_se;
}

// What the errors promise: over many records that differ only in their
// noise, the fitted gain and leak spread by about the standard error.
TEST_F(StandardErrorsTest, MatchTheSpreadOfFitsOverFreshNoise) {
  constexpr int kRecords = 40;
  std::vector<std::string> args = {"--fit-all"};
  for (int k = 0; k < kRecords; ++k) {
    const std::string name = "n" + std::to_string(k) + ".dat";
    WriteModelRecord(name, {80, 8, 20, 0}, 0.3, 3.0, 1000 + k);
    args.push_back(name);
  }
  const Result r = RunTool(args);
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<double> gain, leak, gain_se, leak_se;
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), kRecords + 1u);
  EXPECT_EQ(lines[0], fit::kRowHeader);
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const auto f = CsvFields(line);
    ASSERT_EQ(Field(f, "delay"), "8") << line;
    gain.push_back(std::stod(Field(f, "gain")));
    leak.push_back(std::stod(Field(f, "leak")));
    gain_se.push_back(std::stod(Field(f, "gain_se")));
    leak_se.push_back(std::stod(Field(f, "leak_se")));
  }
  auto mean = [](const std::vector<double>& x) { return std::accumulate(x.begin(), x.end(), 0.0) / x.size(); };
  auto sd = [&](const std::vector<double>& x) {
    const double m = mean(x);
    double ss = 0;
    for (double v : x) ss += (v - m) * (v - m);
    return std::sqrt(ss / (x.size() - 1));
  };
  // 40 records estimate a spread to about 11 %.
  EXPECT_NEAR(sd(gain) / mean(gain_se), 1, 0.35) << sd(gain) << " against " << mean(gain_se);
  EXPECT_NEAR(sd(leak) / mean(leak_se), 1, 0.35) << sd(leak) << " against " << mean(leak_se);
}

// The errors scale with the noise: four times the SD, four times the errors.
TEST_F(StandardErrorsTest, ScaleWithTheNoise) {
  WriteModelRecord("quiet.dat", {80, 8, 20, 0}, 0.3, 1.0, 5);
  WriteModelRecord("loud.dat", {80, 8, 20, 0}, 0.3, 4.0, 5);
  const Result r = RunTool({"--fit-all", "quiet.dat", "loud.dat"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto quiet = CsvFields(Lines(r.out).at(1)), loud = CsvFields(Lines(r.out).at(2));
  EXPECT_EQ(Lines(r.out).at(0), fit::kRowHeader);
  const double ratio = std::stod(Field(loud, "gain_se")) / std::stod(Field(quiet, "gain_se"));
  // sqrt(16 + 1/12) / sqrt(1 + 1/12)
  EXPECT_NEAR(ratio, std::sqrt((16 + 1.0 / 12) / (1 + 1.0 / 12)), 0.4);
}

}  // namespace
