// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// Specificity where models tie: a draw shares the win, and where no model
// differs from another there is nothing to tell apart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "analysis/fit_error.h"
#include "analysis/model.h"
#include "tests/tools/fit_fixture.h"
#include "tests/tools/study_fixture.h"
#include "tools/olvenk_fit/study.h"

namespace {

using namespace fittest;
using ::testing::HasSubstr;

class SpecificityTest : public FitToolTest {
 protected:
  // Two runs of each participant, made and analysed at its parameters.
  std::vector<fit::StudyRecord> Runs(const std::vector<std::pair<std::string, analysis::Params>>& people) {
    std::vector<fit::StudyRecord> records;
    uint32_t seed = 1;
    for (const auto& [id, p] : people)
      for (int run = 1; run <= 2; ++run) {
        const std::string name = id + "_" + std::to_string(run) + ".dat";
        WriteModelRecord(name, p, 0.4 * seed, 1, seed);
        ++seed;
        std::shared_ptr<analysis::Analyze> a = LoadedRun(name, p);
        records.push_back({name, id, std::move(a)});
      }
    return records;
  }
  static std::string Value(const std::string& csv, const std::string& start) {
    for (const std::string& line : Lines(csv))
      if (line.rfind(start, 0) == 0) return CsvFields(line).back();
    ADD_FAILURE() << "no row " << start;
    return "?";
  }
};

// A and B have one model: each of their records ties with the other's, a
// draw of two; C's records are C's alone.
TEST_F(SpecificityTest, ATieOfKSharesTheWin) {
  const fit::Study s = fit::RunStudy(Runs({{"A", {60, 6, 10, 0}}, {"B", {60, 6, 10, 0}}, {"C", {120, 10, 40, 30}}}), 2);
  const std::string csv = fit::StudyCsv(s);
  EXPECT_EQ(Value(csv, "specificity_own_best,,A,A_1.dat,"), "0.5");
  EXPECT_EQ(Value(csv, "specificity_own_best,,B,B_2.dat,"), "0.5");
  EXPECT_EQ(Value(csv, "specificity_own_best,,C,C_1.dat,"), "1");
  EXPECT_EQ(Value(csv, "specificity_share,"), fit::ShortestDouble(4.0 / 6));
  EXPECT_THAT(fit::StudySummary(s), HasSubstr("specificity: 4 of 6 records best simulated by their own participant's "
                                              "model (share 0.667, chance 0.333)"));
}

// Everyone at the same parameters (as fixed parameters give every row):
// every error ties, and the share is undefined rather than 0.
TEST_F(SpecificityTest, WhereNoModelDiffersItIsUndefined) {
  const fit::Study s = fit::RunStudy(Runs({{"A", {60, 6, 10, 0}}, {"B", {60, 6, 10, 0}}, {"C", {60, 6, 10, 0}}}), 2);
  const std::string csv = fit::StudyCsv(s);
  EXPECT_EQ(Value(csv, "specificity_own_best,,A,A_1.dat,"), "");
  EXPECT_EQ(Value(csv, "specificity_share,"), "");
  EXPECT_EQ(Value(csv, "specificity_chance,"), "0.3333333333333333");
  EXPECT_THAT(fit::StudySummary(s),
              HasSubstr("olvenk-fit: study: specificity: undefined, every record's models have the same parameters "
                        "(chance 0.333)\n"));

  // The tool with fixed parameters says the same.
  const Result r = RunTool({"--study", "A_1.dat", "A_2.dat", "B_1.dat", "B_2.dat", "C_1.dat", "C_2.dat"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("specificity: undefined"));
}

}  // namespace
