// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The study by condition, and what keeps the study page readable and its
// size bounded: round ticks, a colour scale one outlier cannot stretch, a
// big heat map as one picture, and a failed study that keeps the report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/fit_error.h"
#include "analysis/model.h"
#include "tests/test_util.h"
#include "tests/tools/design_fixture.h"
#include "tests/tools/fit_fixture.h"
#include "tests/tools/study_fixture.h"
#include "tools/olvenk_fit/fit_tool.h"
#include "tools/olvenk_fit/run_end.h"
#include "tools/olvenk_fit/study.h"
#include "tools/olvenk_fit/study_conditions.h"
#include "tools/olvenk_fit/study_report.h"

namespace {

using namespace fittest;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::ReadWholeFile;

// The expected ticks are multiples of 1, 2 or 5 times a power of ten, and apart from the range of
// no width each list has three to six of them. For 97..143 the step is 10, so the first tick is
// 100, the first multiple inside the range, and the last is 140.
TEST(AxisTicks, RoundStepsInsideTheRange) {
  struct Case {
    double lo, hi;
    std::vector<double> want;
  };
  const std::vector<Case> cases = {
      {0, 10, {0, 2, 4, 6, 8, 10}},
      {3.2, 9.7, {4, 6, 8}},        // no tick outside, none at the odd ends
      {97, 143, {100, 110, 120, 130, 140}},
      {-0.37, 0.41, {-0.2, 0, 0.2, 0.4}},
      {1, 1.0004, {1, 1.0001, 1.0002, 1.0003, 1.0004}},
      {-100, 100, {-100, -50, 0, 50, 100}},
      {1, 2, {1, 1.2, 1.4, 1.6, 1.8, 2}},
      {0.1, 0.3, {0.1, 0.15, 0.2, 0.25, 0.3}},  // the ends' own rounding keeps them in
      {12000, 61000, {20000, 30000, 40000, 50000, 60000}},
      {7, 7, {7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lo) + ".." + std::to_string(c.hi));
    const std::vector<double> ticks = fit::AxisTicks(c.lo, c.hi);
    // The sizes must match before the loop indexes the expected list by the position of a tick.
    ASSERT_EQ(ticks.size(), c.want.size());
    // The tolerance is relative above 1 and absolute below it. Even for 1..1.0004, where the step
    // is 0.0001, it is far too small to let a neighbouring tick pass.
    for (size_t i = 0; i < ticks.size(); ++i) EXPECT_NEAR(ticks[i], c.want[i], 1e-9 * std::max(1.0, std::fabs(c.want[i])));
  }
}

TEST(HeatScale, OneOutlierCannotStretchTheColours) {
  // 99 predictions between 1.1 and 3.06 times their own fit, one 1000 times.
  std::vector<double> ratios;
  // The last of these is 1.1 + 0.02 * 98 = 3.06, and the vector is already in ascending order, so
  // index 94 is 2.98 and index 95 is 3.0.
  for (int i = 0; i < 99; ++i) ratios.push_back(1.1 + 0.02 * i);
  ratios.push_back(1000);
  const fit::HeatScale s = fit::HeatScaleOf(ratios);
  // The 95th percentile: rank 94.05 of 0..99, between 2.98 and 3.0.
  EXPECT_NEAR(s.top, 2.98 + 0.05 * 0.02, 1e-12);
  // Cutting the scale at the percentile does not hide the outlier: the scale says that it was cut
  // and still carries the largest ratio.
  EXPECT_TRUE(s.clamped);
  EXPECT_EQ(s.largest, 1000);

  // Without the outlier nothing is clamped away but the top 5 %; a study of
  // good predictions keeps the floor of 2, and undefined ratios are no help.
  EXPECT_EQ(fit::HeatScaleOf({1.0, 1.2, 1.5, HUGE_VAL}).top, 2);
  // An infinite ratio must be left out before the percentile is taken, or it would pull the top to
  // infinity. The finite ones end at 1.5, under the floor of 2, so nothing counts as clamped.
  EXPECT_FALSE(fit::HeatScaleOf({1.0, 1.2, 1.5, HUGE_VAL}).clamped);
  EXPECT_EQ(fit::HeatScaleOf({}).top, 2);
}

class StudyPageTest : public FitToolTest {
 protected:
  // Finds the gain a record holds inside the study, so that a test can work out an expected mean
  // from the study's own input.
  static double ParamOf(const fit::Study& study, const std::string& record) {
    for (const fit::StudyRecord& r : study.records)
      if (r.record == record) return r.analysis->Gain;
    // An ASSERT macro returns without a value and cannot be used in a function that returns one,
    // so a missing record is noted as a failure and 0 is returned.
    ADD_FAILURE() << record;
    return 0;
  }
  // The condition texts have defaults, so a test that does not look at conditions gives only the
  // participant and the parameters, and all its runs fall under one condition.
  struct MadeRun {
    std::string id;
    analysis::Params p;
    std::string difficulty = "1", disturbance = "4";
  };
  // Each run made and analysed at its own parameters, runs numbered per participant.
  std::vector<fit::StudyRecord> Records(const std::vector<MadeRun>& runs, int samples = 600) {
    std::vector<fit::StudyRecord> records;
    // Counts the runs of each participant separately, so A, A, B gives A_1.dat, A_2.dat and
    // B_1.dat whatever the order in which participants are mixed.
    std::map<std::string, int> count;
    uint32_t seed = 1;
    for (const MadeRun& r : runs) {
      const std::string name = r.id + "_" + std::to_string(++count[r.id]) + ".dat";
      // The seed sets both the phase of the disturbance and the noise, so two runs with equal
      // parameters still get different targets and handles. The file has to be written before
      // LoadedRun reads it back.
      WriteModelRecord(name, r.p, 0.4 * seed, 1, seed, samples);
      ++seed;
      // The parameters are set here and not fitted, so each analysis holds exactly the gain,
      // delay, leak and reference of its run. Tests rely on this when they expect round means.
      std::shared_ptr<analysis::Analyze> a = LoadedRun(name, r.p);
      a->DifficultyText = r.difficulty;
      a->DisturbanceText = r.disturbance;
      records.push_back({name, r.id, std::move(a)});
    }
    return records;
  }
};

TEST_F(StudyPageTest, ConditionsAgreeWithADirectComputation) {
  // Two participants over three conditions; "10" sorts after "9".
  const std::vector<MadeRun> runs = {
      {"A", {60, 6, 10, 0}, "1", "9"},  {"A", {62, 6, 10, 0}, "1", "9"}, {"A", {70, 7, 12, 5}, "1", "10"},
      {"A", {66, 8, 10, 0}, "0", "9"},  {"B", {90, 8, 30, 20}, "1", "9"}, {"B", {86, 9, 34, 20}, "1", "10"},
      {"B", {95, 7, 30, 10}, "1", "10"}, {"B", {99, 7, 31, 10}, "1", "10"},
  };
  const fit::Study study = fit::RunStudy(Records(runs), 2);
  const std::vector<fit::ConditionRow> rows = fit::StudyConditions(study);

  // By hand from the records themselves: every record's values grouped.
  struct Want {
    std::string participant, difficulty, disturbance;
  };
  // The participants come first, each with its own conditions, then the rows with an empty
  // participant, which pool everyone. Within each group the order is by difficulty and then by
  // disturbance as a number. B has no run at difficulty 0, so it has no row for it.
  const std::vector<Want> order = {{"A", "0", "9"}, {"A", "1", "9"}, {"A", "1", "10"}, {"B", "1", "9"},
                                   {"B", "1", "10"}, {"", "0", "9"},  {"", "1", "9"},  {"", "1", "10"}};
  ASSERT_EQ(rows.size(), order.size());
  for (size_t k = 0; k < rows.size(); ++k) {
    const fit::ConditionRow& row = rows[k];
    SCOPED_TRACE(row.participant + " " + fit::ConditionName(row));
    EXPECT_EQ(row.participant, order[k].participant);
    EXPECT_EQ(row.difficulty, order[k].difficulty);
    EXPECT_EQ(row.disturbance, order[k].disturbance);
    // The first four measures are the model parameters in the order of ValuesOf, and the one after
    // them is the fit error.
    for (size_t m = 0; m < fit::kConditionMeasures.size(); ++m) {
      std::vector<double> v;
      for (const fit::StudyRecord& r : study.records) {
        const analysis::Analyze& a = *r.analysis;
        // An empty participant in the row switches off the participant test, so a pooled row
        // gathers the matching runs of A and B together.
        if ((!row.participant.empty() && r.participant != row.participant) || a.DifficultyText != row.difficulty ||
            a.DisturbanceText != row.disturbance)
          continue;
        v.push_back(m < 4 ? analysis::ValuesOf(analysis::ParamsOf(a))[m] : a.FitErrorPercent);
      }
      std::sort(v.begin(), v.end());
      double mean = 0;
      for (double x : v) mean += x / static_cast<double>(v.size());
      const fit::Summary& s = row.measures[m];
      EXPECT_EQ(s.n, v.size());
      EXPECT_NEAR(*s.mean, mean, 1e-12 * std::max(1.0, std::fabs(mean)));
      // With an even count the median is the mean of the two middle values, which is why the
      // values were sorted first.
      const double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
      EXPECT_NEAR(*s.median, median, 1e-12 * std::max(1.0, std::fabs(median)));
      // A single run has no spread, so the SD must be absent and not 0. A at difficulty 0 is such
      // a row.
      if (v.size() < 2) {
        EXPECT_FALSE(s.sd);
      } else {
        // The sample SD divides by n - 1: for gains 60 and 62 the squares sum to 2 over 1, giving
        // sqrt(2).
        double ss = 0;
        for (double x : v) ss += (x - mean) * (x - mean);
        EXPECT_NEAR(*s.sd, std::sqrt(ss / static_cast<double>(v.size() - 1)), 1e-9);
      }
    }
  }
  // A's gains at 1/9 are 60 and 62: mean 61, SD sqrt(2), worked out once by hand.
  EXPECT_EQ(*rows[1].measures[0].mean, 61);
  EXPECT_NEAR(*rows[1].measures[0].sd, std::sqrt(2.0), 1e-15);

  // study.csv: the condition rows come last, named in the record field.
  const std::string csv = fit::StudyCsv(study);
  EXPECT_THAT(csv, HasSubstr("\nparameter_run_sd,reference,B,,,"));
  // The last row of the one kind is compared with the first row of the other, which shows that no
  // two of them are mixed.
  EXPECT_LT(csv.rfind("parameter_run_sd,"), csv.find("condition_n,"));
  EXPECT_THAT(csv, HasSubstr("\ncondition_mean,gain,A,difficulty=1 disturbance=9,,61\n"));
  // Four runs have difficulty 1 and disturbance 10: one of A's and three of B's.
  EXPECT_THAT(csv, HasSubstr("\ncondition_n,fit_error_percent,,difficulty=1 disturbance=10,,4\n"));
  EXPECT_THAT(csv, HasSubstr("\ncondition_sd,gain,A,difficulty=0 disturbance=9,,\n"));  // a single run: no SD

  // The page: the table with a row per condition row, and the four plots.
  const std::string page = fit::StudyHtml({"d", "m", {}, {}}, study);
  EXPECT_THAT(page, HasSubstr("<table id=\"conditions\""));
  for (const char* m : {"gain", "delay", "leak", "fit_error_percent"})
    EXPECT_EQ(Count(page, std::string("class=\"condition-plot\" data-measure=\"") + m + "\""), 1u) << m;
  // Together with the loop above, the total of four shows that the reference, the remaining
  // measure, gets no plot.
  EXPECT_EQ(Count(page, "class=\"condition-plot\""), 4u);
}

TEST_F(StudyPageTest, BlocksOfTheSessionLogAreConditionsToo) {
  // A's session log puts run 1 in block "practice" and the rest in "main";
  // B has no log, so its runs count only over every block.
  const std::vector<MadeRun> runs = {{"A", {60, 6, 10, 0}, "1", "9"}, {"A", {62, 6, 10, 0}, "1", "9"},
                                     {"A", {70, 6, 10, 0}, "1", "9"}, {"A", {66, 8, 10, 0}, "0", "9"},
                                     {"B", {90, 8, 30, 20}, "1", "9"}, {"B", {86, 9, 34, 20}, "1", "9"}};
  std::vector<fit::StudyRecord> records = Records(runs);
  // The records are already loaded and nothing passes on the name of this log, so the study has to
  // find it on disk by itself. It must therefore be written before the study runs.
  WriteBlockLog("A.session.csv", {{1, "practice", "A_1.dat", ""},
                                  {2, "main", "A_2.dat", ""},
                                  {3, "main", "A_3.dat", ""},
                                  {4, "main", "A_4.dat", ""}});
  const fit::Study study = fit::RunStudy(std::move(records), 2);
  // Kept: the map below points into it.
  const std::vector<fit::ConditionRow> conditions = fit::StudyConditions(study);
  std::map<std::string, const fit::ConditionRow*> by;
  // The map sorts by its keys, so the order in which the rows arrived is kept separately.
  std::vector<std::string> order;
  for (const fit::ConditionRow& r : conditions) {
    order.push_back(r.participant + "|" + fit::ConditionName(r));
    by[order.back()] = &r;
  }
  // For each participant the rows over every block come first, then those of each block by name,
  // so main stands before practice although practice was run first. B adds no block rows, and the
  // pooled block rows hold A's runs alone.
  EXPECT_THAT(order, ElementsAreArray(std::vector<std::string>{
                         "A|difficulty=0 disturbance=9", "A|difficulty=1 disturbance=9",
                         "A|block=main difficulty=0 disturbance=9", "A|block=main difficulty=1 disturbance=9",
                         "A|block=practice difficulty=1 disturbance=9", "B|difficulty=1 disturbance=9",
                         "|difficulty=0 disturbance=9", "|difficulty=1 disturbance=9",
                         "|block=main difficulty=0 disturbance=9", "|block=main difficulty=1 disturbance=9",
                         "|block=practice difficulty=1 disturbance=9"}));
  // Block main at 1/9 holds runs 2 and 3; over every block run 1 joins them.
  const fit::Summary& main_gain = by.at("A|block=main difficulty=1 disturbance=9")->measures[0];
  EXPECT_EQ(main_gain.n, 2u);
  // The gains of these two runs are 62 and 70, so the mean is 66; counting the practice run's 60
  // would give 64.
  EXPECT_NEAR(*main_gain.mean, (ParamOf(study, "A_2.dat") + ParamOf(study, "A_3.dat")) / 2, 1e-12);
  EXPECT_EQ(by.at("A|difficulty=1 disturbance=9")->measures[0].n, 3u);
  // A's three runs at this condition and B's two.
  EXPECT_EQ(by.at("|difficulty=1 disturbance=9")->measures[0].n, 5u);
  EXPECT_EQ(by.at("|block=main difficulty=1 disturbance=9")->measures[0].n, 2u);
  EXPECT_THAT(fit::StudyCsv(study), HasSubstr("\ncondition_n,delay,A,block=practice difficulty=1 disturbance=9,,1\n"));
}

TEST_F(StudyPageTest, PastTheBoundAHeatMapIsOnePictureAndStudyCsvKeepsEveryPair) {
  // One participant lies just past the bound and the other exactly on it, so both sides of the
  // limit are tested in one study.
  const size_t big = fit::kHeatCellsBound + 1, small = fit::kHeatCellsBound;
  std::vector<MadeRun> runs;
  for (size_t i = 0; i < big; ++i) runs.push_back({"Big", {60.0 + static_cast<double>(i % 7), 6, 10, 0}});
  for (size_t i = 0; i < small; ++i) runs.push_back({"Small", {90.0 + static_cast<double>(i % 5), 8, 30, 0}});
  const fit::Study study = fit::RunStudy(Records(runs, 200), 4);
  const std::string page = fit::StudyHtml({"d", "m", {}, {}}, study);

  // The 41 is written out, so this line has to change along with kHeatCellsBound, which is 40
  // here.
  EXPECT_EQ(Count(page, "<figure class=\"heat-picture\" data-participant=\"Big\" data-runs=\"41\""), 1u);
  EXPECT_EQ(Count(page, "<img src=\"data:image/png;base64,iVBORw0KGgo"), 1u);  // a PNG's signature
  EXPECT_THAT(page, Not(HasSubstr("<table class=\"heat\" data-participant=\"Big\"")));
  EXPECT_EQ(Count(page, "<table class=\"heat\" data-participant=\"Small\""), 1u);
  // All the cells belong to Small, 40 * 40 = 1600 of them; a single cell drawn for Big would break
  // the count.
  EXPECT_EQ(Count(page, "<td class=\"cell"), small * small);
  EXPECT_EQ(Count(page, "<svg class=\"heat-legend\""), 2u);

  const std::string csv = fit::StudyCsv(study);
  // The file has a row for each ordered pair of runs, a run with itself included: 41 * 41 = 1681
  // for Big, although the page shows those only as a picture.
  EXPECT_EQ(Count(csv, "\nprediction_error_percent,,Big,"), big * big);
  EXPECT_EQ(Count(csv, "\nprediction_r,,Big,"), big * big);
  EXPECT_EQ(Count(csv, "\nprediction_error_percent,,Small,"), small * small);
}

TEST_F(StudyPageTest, AnEmptyTableSaysWhy) {
  const fit::Study one = fit::RunStudy(Records({{"A", {60, 6, 10, 0}}, {"A", {64, 6, 10, 0}}}), 2);
  const std::string page = fit::StudyHtml({"d", "m", {}, {}}, one);
  EXPECT_THAT(page, HasSubstr("id=\"specificity-empty\""));
  EXPECT_THAT(page, HasSubstr("needs two participants or more; this study has one"));
  EXPECT_THAT(page, HasSubstr("id=\"consistency-empty\""));

  const fit::Study two = fit::RunStudy(
      Records({{"A", {60, 6, 10, 0}}, {"A", {64, 6, 10, 0}}, {"B", {90, 8, 30, 0}}, {"B", {94, 8, 30, 0}}}), 2);
  const std::string full = fit::StudyHtml({"d", "m", {}, {}}, two);
  // No table may carry the note for an empty one: two participants with two runs each are enough
  // for both specificity and consistency.
  EXPECT_THAT(full, Not(HasSubstr("-empty\"")));
  EXPECT_THAT(full, HasSubstr("<table id=\"specificity\""));
}

class StudyFaultTest : public FitToolTest {
 protected:
  // The fault is global to the process, so it is cleared after each test; otherwise a later test
  // that makes a study would fail with it.
  void TearDown() override {
    fit::SetStudyFaultForTesting(nullptr);
    FitToolTest::TearDown();
  }
};

TEST_F(StudyFaultTest, AnyFailureOfTheStudyKeepsTheRowsAndTheReport) {
  const auto t = fixtures::Disturbance(300, 1);
  fixtures::WriteRecord("p1_a.dat", fixtures::Follower(t, 3, 3), t);
  fixtures::WriteRecord("p1_b.dat", fixtures::Follower(t, 4, 2), t);
  // Run before any fault is set and without --study, this gives the rows and the list of files
  // that the failed runs are compared with.
  ASSERT_EQ(RunTool({"--report", "plain", "p1_a.dat", "p1_b.dat"}).code, 0);
  struct Case {
    fit::StudyFault fault;
    std::string message;
  };
  // Both are standard exceptions other than bad_alloc, and the message expected for them is a
  // fixed prefix followed by the text of what().
  const std::vector<Case> cases = {
      {[] { throw std::length_error("vector::_M_default_append"); },
       "olvenk-fit: study: not made: vector::_M_default_append\n"},
      {[] { throw std::invalid_argument("stod"); }, "olvenk-fit: study: not made: stod\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Clears the report of the case before, so that the checks below cannot pass on files left
    // over from it.
    std::filesystem::remove_all("r");
    fit::SetStudyFaultForTesting(c.fault);
    const Result r = RunTool({"--study", "--report", "r", "p1_a.dat", "p1_b.dat"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(ReadWholeFile("r/fits.csv"), ReadWholeFile("plain/fits.csv"));
    EXPECT_THAT(ReadWholeFile("r/index.html"), HasSubstr("p1_b.dat"));
    EXPECT_THAT(ReadWholeFile("r/index.html"), Not(HasSubstr("study.html")));
    // Equal listings mean that the failed study leaves no file of its own in the report folder,
    // not even a partial one.
    EXPECT_EQ(testutil::ListDir("r"), testutil::ListDir("plain"));
  }
}

}  // namespace
