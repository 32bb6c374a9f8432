// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The tracking measures of a row against values worked out by hand.
#include "tools/olvenk_fit/measures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/analyze.h"
#include "analysis/fit_engine.h"
#include "analysis/model.h"
#include "tests/tools/fit_fixture.h"
#include "tools/olvenk_fit/fit_tool.h"

namespace {

using namespace fittest;
using namespace fixtures;
using std::nullopt;
using Opt = std::optional<double>;

// A loaded run of person and target, with the model's trace as given (the
// last entry is the one RunModel never writes).
std::unique_ptr<analysis::Analyze> LoadedRun(const std::vector<double>& person, const std::vector<double>& target,
                                       const std::vector<double>& model = {}) {
  auto a = std::make_unique<analysis::Analyze>();
  a->SampleCount = static_cast<int32_t>(person.size());
  for (size_t i = 0; i < person.size(); ++i) {
    a->PersonHandle[i] = person[i];
    a->TargetTrace[i] = target.empty() ? 0 : target[i];
    a->ModelTrace[i] = model.empty() ? 0 : model[i];
  }
  return a;
}

void ExpectMeasure(const Opt& got, const Opt& want, const char* what) {
  ASSERT_EQ(got.has_value(), want.has_value()) << what;
  if (want) {
    EXPECT_NEAR(*got, *want, 1e-12) << what;
  }
}

TEST(Measures, TrackingErrorIsTheRmsOfTargetMinusHandle) {
  struct Case {
    std::vector<double> person, target;
    Opt rms_px, rms_percent;
  };
  const Case cases[] = {
      // Target minus handle -3, 3, 3, -3, 3: RMS 3 over a target range of 8.
      {{3, 1, 5, 7, -3}, {0, 4, 8, 4, 0}, 3, 37.5},
      // Differences 3, -3, 0: RMS sqrt(6); a flat target has no range.
      {{7, 13, 10}, {10, 10, 10}, std::sqrt(6.0), nullopt},
      // Perfect tracking.
      {{-2, 5, 9}, {-2, 5, 9}, 0, 0},
      // One sample: its distance, and no range.
      {{1}, {5}, 4, nullopt},
  };
  for (const Case& c : cases) {
    const auto a = LoadedRun(c.person, c.target);
    const fit::Measures m = fit::ComputeMeasures(*a);
    ExpectMeasure(m.tracking_rms_px, c.rms_px, "tracking_rms_px");
    ExpectMeasure(m.tracking_rms_percent, c.rms_percent, "tracking_rms_percent");
  }
}

TEST(Measures, ModelPersonRComparesTheSamplesTheModelComputes) {
  struct Case {
    const char* what;
    std::vector<double> model, person;
    Opt r;
  };
  const Case cases[] = {
      // The last sample (never computed, left 0) must not count: with it
      // the perfect model would score below 1.
      {"perfect model", {3, 1, 5, 7, 0}, {3, 1, 5, 7, -3}, 1},
      {"person = 2 model + 3", {1, 2, 3, 0}, {5, 7, 9, 100}, 1},
      {"mirrored", {1, 2, 3, 0}, {3, 2, 1, 9}, -1},
      // Deviations (-1, 0, 1) and (-1, 1, 0): 1 / sqrt(2 * 2).
      {"by hand", {1, 2, 3, 0}, {1, 3, 2, 7}, 0.5},
      {"flat model", {4, 4, 4, 0}, {1, 2, 3, 4}, nullopt},
      {"flat person", {1, 2, 3, 0}, {4, 4, 4, 9}, nullopt},
      {"one computed sample", {1, 0}, {1, 2}, nullopt},
      {"no computed sample", {0}, {1}, nullopt},
  };
  for (const Case& c : cases) {
    const auto a = LoadedRun(c.person, {}, c.model);
    ExpectMeasure(fit::ComputeMeasures(*a).model_person_r, c.r, c.what);
  }
}

// A target that never repeats itself within the lag range.
std::vector<double> Wander(int n) {
  std::vector<double> t(n);
  for (int i = 0; i < n; ++i) t[i] = std::round(120 * std::sin(i / 31.0) + 40 * std::sin(i / 7.3 + 2));
  return t;
}

TEST(Measures, LagIsTheShiftOfTheHandleBehindTheTarget) {
  const std::vector<double> target = Wander(600);
  struct Case {
    int shift;
    const char* text;
  };
  for (const Case c : {Case{0, "0"}, Case{1, "16.667"}, Case{12, "200.004"}, Case{59, "983.353"}}) {
    std::vector<double> person(target.size());
    for (size_t i = 0; i < person.size(); ++i) person[i] = target[i >= size_t(c.shift) ? i - c.shift : 0];
    const auto a = LoadedRun(person, target);
    const Opt lag = fit::ComputeMeasures(*a).lag_ms;
    ASSERT_TRUE(lag) << c.shift;
    EXPECT_EQ(fit::ShortestDouble(*lag), c.text);
  }
  // A pulse at sample 2 of the target and at sample 4 of the handle: two
  // samples late. Over the samples both cover it is the same trace, r = 1.
  EXPECT_EQ(fit::BestLag(std::vector<double>{0, 0, 1, 0, 0, 0}.data(), std::vector<double>{0, 0, 0, 0, 1, 0}.data(),
                         6, fit::kMaxLagSamples),
            2);
  // Equally good lags: the smaller wins.
  EXPECT_EQ(fit::BestLag(std::vector<double>{0, 1, 0, 1, 0, 1}.data(), std::vector<double>{0, 1, 0, 1, 0, 1}.data(),
                         6, fit::kMaxLagSamples),
            0);
  EXPECT_EQ(fit::kMaxLagSamples, 59) << "59 samples are 983.353 ms, 60 would pass 1000 ms";
}

// The lag search sums over windows instead of correlating each lag afresh;
// it must give what correlating each lag afresh gives.
TEST(Measures, LagSearchAgreesWithCorrelatingEveryLag) {
  uint32_t seed = 11;
  auto noise = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<double>(seed >> 24) - 128;
  };
  struct Case {
    int n, shift;
    double scale;
  };
  for (const Case c : {Case{3600, 17, 1}, Case{300, 40, 0.5}, Case{70, 5, 1}, Case{61, 59, 1}, Case{8, 2, 0.37}}) {
    std::vector<double> target(c.n), person(c.n);
    for (int i = 0; i < c.n; ++i) target[i] = std::round(100 * std::sin(i / 13.0)) + noise() / 4;
    for (int i = 0; i < c.n; ++i) person[i] = c.scale * target[std::max(0, i - c.shift)] + noise() / 8;
    // The handle's last samples flat, so that its late windows are, at a
    // value whose sums leave a variance a rounding error above zero.
    if (c.n == 8) person[5] = person[6] = person[7] = 0.2233;
    const auto r = fit::LagCorrelations(target.data(), person.data(), static_cast<size_t>(c.n), fit::kMaxLagSamples);
    ASSERT_EQ(r.size(), static_cast<size_t>(std::min(fit::kMaxLagSamples, c.n - 2) + 1)) << c.n;
    for (size_t lag = 0; lag < r.size(); ++lag) {
      const Opt want = fit::PearsonR(target.data(), person.data() + lag, static_cast<size_t>(c.n) - lag);
      ASSERT_EQ(r[lag].has_value(), want.has_value()) << c.n << " samples, lag " << lag;
      if (want) {
        EXPECT_NEAR(*r[lag], *want, 1e-12) << c.n << " samples, lag " << lag;
      }
    }
  }
}

TEST(Measures, LagOfAFlatTraceIsEmpty) {
  const std::vector<double> target = Wander(200);
  const std::vector<double> flat(200, 17);
  EXPECT_FALSE(fit::ComputeMeasures(*LoadedRun(flat, target)).lag_ms);
  EXPECT_FALSE(fit::ComputeMeasures(*LoadedRun(target, flat)).lag_ms);
  // Only two samples: lag 0 is the only one with two samples to compare.
  EXPECT_EQ(fit::ComputeMeasures(*LoadedRun({1, 2}, {3, 5})).lag_ms, Opt(0));
  EXPECT_FALSE(fit::ComputeMeasures(*LoadedRun({1}, {3})).lag_ms);
}

class MeasuresRowTest : public FitToolTest {};

// A record in which nobody moves: the row has its tracking error and empty
// fields for everything that needs a trace that varies.
TEST_F(MeasuresRowTest, AFlatRecordGivesEmptyFieldsInEveryMode) {
  WriteRecord("flat.dat", std::vector<int>(300, 0), std::vector<int>(300, 0));
  WriteRecord("offset.dat", std::vector<int>(300, 0), std::vector<int>(300, 6));
  for (const char* mode : {"--gain=20", "--auto", "--fit-all"}) {
    const Result r = RunTool({mode, "--jobs", "4", "flat.dat", "offset.dat"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], fit::kRowHeader);
    EXPECT_EQ(lines[0].substr(lines[0].find(",tracking_rms_px")),
              ",tracking_rms_px,tracking_rms_percent,model_person_r,lag_ms,at_limit,stability,gain_se,leak_se");
    const auto flat = CsvFields(lines[1]);
    const auto offset = CsvFields(lines[2]);
    ASSERT_EQ(flat.size(), fit::RowColumns().size());
    ASSERT_EQ(offset.size(), fit::RowColumns().size());
    auto fields = [&flat](std::initializer_list<const char*> names) {
      std::vector<std::string> v;
      for (const char* name : names) v.push_back(Field(flat, name));
      return v;
    };
    EXPECT_EQ(fields({"tracking_rms_px", "tracking_rms_percent", "model_person_r", "lag_ms"}),
              (std::vector<std::string>{"0", "", "", ""}))
        << mode << ": " << lines[1];
    // No stability, and a model that never moves has no sensitivity to gain
    // or leak either.
    EXPECT_EQ(fields({"stability", "gain_se", "leak_se"}), (std::vector<std::string>{"", "", ""}))
        << mode << ": " << lines[1];
    // Target minus handle does not vary: no stability.
    EXPECT_EQ(Field(offset, "stability"), "") << mode;
    EXPECT_EQ(Field(offset, "tracking_rms_px"), "6") << mode;
    EXPECT_EQ(Field(offset, "tracking_rms_percent"), "") << mode;
    EXPECT_EQ(Field(offset, "lag_ms"), "") << mode;
  }
}

// --auto and --fit-all move the model away from the start values; r must be
// the model's at the parameters the row reports.
TEST_F(MeasuresRowTest, RIsTheModelsAtTheRowsParameters) {
  const auto target = Disturbance(900);
  WriteRecord("p.dat", Follower(target, 9, 4), target);
  for (const char* mode : {"--auto", "--fit-all"}) {
    const Result r = RunTool({mode, "--jobs", "4", "p.dat"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto f = CsvFields(Lines(r.out).at(1));
    auto a = std::make_unique<analysis::Analyze>();
    analysis::PrepareAnalysis(*a, "p.dat", fit::kCanvasHeight, {});
    a->PercentBase = fit::kPercentBase;
    analysis::EvaluateFit(*a, std::strtod(Field(f, "gain").c_str(), nullptr), std::stoi(Field(f, "delay")), std::strtod(Field(f, "leak").c_str(), nullptr),
                     std::stoi(Field(f, "reference")));
    const Opt want = fit::ComputeMeasures(*a).model_person_r;
    ASSERT_TRUE(want);
    EXPECT_EQ(Field(f, "model_person_r"), fit::ShortestDouble(*want)) << mode;
    EXPECT_GT(*want, 0.9) << "a follower is described well by a fitted model";
    EXPECT_EQ(Field(f, "lag_ms"), "150.003") << "Follower lags the target by 9 samples";
  }
}

}  // namespace
