// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The study's later rows: the intervals of the consistency measures, the
// binomial test of the specificity share, the error ratio's median and
// geometric mean, and each participant's spread across runs; all of them
// after the rows that came before.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "analysis/fit_error.h"
#include "analysis/model.h"
#include "tests/tools/fit_fixture.h"
#include "tests/tools/study_fixture.h"
#include "tools/olvenk_fit/study.h"
#include "tools/olvenk_fit/study_report.h"

namespace {

using namespace fittest;
using ::testing::EndsWith;
using ::testing::HasSubstr;

struct MadeRun {
  std::string id;
  analysis::Params p;
};

class StudyRowsTest : public FitToolTest {
 protected:
  // Each run made and analysed at its own parameters, runs numbered per participant.
  std::vector<fit::StudyRecord> Records(const std::vector<MadeRun>& runs) {
    std::vector<fit::StudyRecord> records;
    std::map<std::string, int> count;
    uint32_t seed = 1;
    for (const MadeRun& r : runs) {
      const std::string name = r.id + "_" + std::to_string(++count[r.id]) + ".dat";
      WriteModelRecord(name, r.p, 0.4 * seed, 1, seed);
      ++seed;
      std::shared_ptr<analysis::Analyze> a = LoadedRun(name, r.p);
      records.push_back({name, r.id, std::move(a)});
    }
    return records;
  }
  // measure|parameter|participant|record|params_from -> value, and the
  // measures in the order of their first row.
  struct Rows {
    std::map<std::string, std::string> value;
    std::vector<std::string> order;
  };
  static Rows Read(const std::string& csv) {
    Rows rows;
    const std::vector<std::string> lines = Lines(csv);
    EXPECT_EQ(lines.at(0), fit::kStudyHeader);
    for (size_t i = 1; i < lines.size(); ++i) {
      const std::vector<std::string> f = CsvFields(lines[i]);
      EXPECT_EQ(f.size(), 6u) << lines[i];
      if (f.size() != 6) continue;
      rows.value[f[0] + "|" + f[1] + "|" + f[2] + "|" + f[3] + "|" + f[4]] = f[5];
      if (rows.order.empty() || rows.order.back() != f[0]) rows.order.push_back(f[0]);
    }
    return rows;
  }
};

// Two participants, three runs each at parameters of their own (stable
// loops), so that every record is its own participant's: 6 wins of 6 at
// chance 1/2.
TEST_F(StudyRowsTest, NewRowsFollowTheEarlierOnesWithValuesWorkedByHand) {
  const fit::Study s = fit::RunStudy(Records({{"A", {60, 6, 10, 0}},
                                              {"A", {62, 6, 10, 0}},
                                              {"A", {67, 8, 10, 0}},
                                              {"B", {90, 8, 30, 20}},
                                              {"B", {88, 8, 34, 20}},
                                              {"B", {95, 7, 30, 10}}}),
                                     2);
  const Rows rows = Read(fit::StudyCsv(s));
  // The new measures come after every row of the earlier ones.
  const std::vector<std::string> added = {"cronbach_alpha_ci_lower", "cronbach_alpha_ci_upper", "icc_3_1_ci_lower",
                                          "icc_3_1_ci_upper", "specificity_binomial_wins", "specificity_binomial_p",
                                          "specificity_error_ratio_median", "specificity_error_ratio_geomean",
                                          "parameter_run_sd", "condition_n", "condition_mean", "condition_sd",
                                          "condition_median"};
  auto is_added = [&](const std::string& m) { return std::find(added.begin(), added.end(), m) != added.end(); };
  size_t last_earlier = 0, first_added = rows.order.size();
  for (size_t i = 0; i < rows.order.size(); ++i) {
    if (is_added(rows.order[i]))
      first_added = std::min(first_added, i);
    else
      last_earlier = i;
  }
  EXPECT_EQ(rows.order.at(last_earlier), "consistency_participants");
  EXPECT_LT(last_earlier, first_added);
  for (const std::string& m : added) EXPECT_NE(std::find(rows.order.begin(), rows.order.end(), m), rows.order.end()) << m;

  // A's gains 60, 62, 67: mean 63, squares 9 + 1 + 16 over 2 = 13. Delays
  // 6, 6, 8: (4/9 + 4/9 + 16/9) / 2 = 4/3. Leak and reference constant: 0.
  auto sd = [&](const char* param, const char* id) { return std::stod(rows.value.at(std::string("parameter_run_sd|") + param + "|" + id + "||")); };
  EXPECT_NEAR(sd("gain", "A"), std::sqrt(13.0), 1e-14);
  EXPECT_NEAR(sd("delay", "A"), std::sqrt(4.0 / 3), 1e-14);
  EXPECT_EQ(sd("leak", "A"), 0);
  EXPECT_EQ(sd("reference", "A"), 0);
  // B's references 20, 20, 10: mean 50/3, (100/9 * 2 + 400/9) / 2 = 100/3.
  EXPECT_NEAR(sd("reference", "B"), std::sqrt(100.0 / 3), 1e-13);
  // B's leaks 30, 34, 30: (16/9 * 2 + 64/9) / 2.
  EXPECT_NEAR(sd("leak", "B"), std::sqrt(48.0 / 9), 1e-13);

  // 6 of 6 at chance 1/2: p = 1/64.
  EXPECT_EQ(rows.value.at("specificity_share||||"), "1");
  EXPECT_EQ(rows.value.at("specificity_binomial_wins||||"), "6");
  EXPECT_NEAR(std::stod(rows.value.at("specificity_binomial_p||||")), 1.0 / 64, 1e-16);

  // The median and geometric mean of the records' own ratios.
  std::vector<double> ratios;
  for (const auto& [key, value] : rows.value)
    if (key.rfind("specificity_error_ratio||", 0) == 0 && key != "specificity_error_ratio||||") ratios.push_back(std::stod(value));
  ASSERT_EQ(ratios.size(), 6u);
  std::sort(ratios.begin(), ratios.end());
  double logs = 0;
  for (double r : ratios) logs += std::log(r);
  EXPECT_NEAR(std::stod(rows.value.at("specificity_error_ratio_median||||")), (ratios[2] + ratios[3]) / 2, 1e-12);
  EXPECT_NEAR(std::stod(rows.value.at("specificity_error_ratio_geomean||||")), std::exp(logs / 6), 1e-12);
  // Ratios above 1 spread upwards: the mean is the largest of the three.
  EXPECT_GE(std::stod(rows.value.at("specificity_error_ratio||||")),
            std::stod(rows.value.at("specificity_error_ratio_geomean||||")));

  // Two participants over three runs: every interval holds its measure.
  for (const char* param : {"gain", "leak"}) {
    for (const std::string m : {"cronbach_alpha", "icc_3_1"}) {
      const std::string at = "|" + std::string(param) + "|||";
      const double v = std::stod(rows.value.at(m + at));
      EXPECT_LT(std::stod(rows.value.at(m + "_ci_lower" + at)), v) << m << param;
      EXPECT_GT(std::stod(rows.value.at(m + "_ci_upper" + at)), v) << m << param;
    }
  }

  // The summary's p is a line of its own after the others.
  const std::string summary = fit::StudySummary(s);
  EXPECT_THAT(summary, HasSubstr("(share 1, chance 0.5); error other/own "));
  EXPECT_THAT(summary, EndsWith("\nolvenk-fit: study: specificity against chance: p = 0.0156 (one-sided binomial, "
                                "6 whole wins of 6 records)\n"));

  // The page: the intervals' columns after the measures', the test after
  // the specificity table.
  const std::string page = fit::StudyHtml({}, s);
  EXPECT_THAT(page, HasSubstr("<th>cronbach_alpha</th><th>icc_3_1</th><th>cronbach_alpha_ci_lower</th>"
                              "<th>cronbach_alpha_ci_upper</th><th>icc_3_1_ci_lower</th><th>icc_3_1_ci_upper</th>"));
  const fit::Consistency& gain = s.consistency[0];
  ASSERT_TRUE(gain.alpha_ci && gain.icc_ci);
  EXPECT_THAT(page, HasSubstr("data-v=\"" + fit::ShortestDouble(*gain.icc) + "\"" + " data-tip=\"" +
                              fit::ShortestDouble(*gain.icc) + "\">"));
  const size_t row = page.find("<td data-v=\"gain\">gain</td>");
  ASSERT_NE(row, std::string::npos);
  const std::string cells = page.substr(row, page.find("</tr>", row) - row);
  for (double v : {gain.alpha_ci->lower, gain.alpha_ci->upper, gain.icc_ci->lower, gain.icc_ci->upper})
    EXPECT_THAT(cells, HasSubstr("data-v=\"" + fit::ShortestDouble(v) + "\"")) << v;
  EXPECT_LT(page.find("id=\"specificity\""), page.find("id=\"specificity-test\""));
  EXPECT_THAT(page, HasSubstr("6 whole wins of 6 records): p = <b>0.015625</b>"));
}

// A and B share one model, A with three runs and B with two: their five
// records each take half a win, C's two take whole ones: 4.5 wins of 7.
// The test counts 4: P(X >= 4), X ~ B(7, 1/3), = (35 * 8 + 21 * 4 + 7 * 2 + 1) / 3^7.
TEST_F(StudyRowsTest, AShareOfAWinIsNotCountedByTheTest) {
  const analysis::Params shared = {60, 6, 10, 0};
  const fit::Study s = fit::RunStudy(Records({{"A", shared},
                                              {"A", shared},
                                              {"A", shared},
                                              {"B", shared},
                                              {"B", shared},
                                              {"C", {120, 10, 40, 30}},
                                              {"C", {120, 10, 40, 30}}}),
                                     2);
  const Rows rows = Read(fit::StudyCsv(s));
  EXPECT_EQ(rows.value.at("specificity_own_best||A|A_1.dat|"), "0.5");
  EXPECT_EQ(rows.value.at("specificity_share||||"), fit::ShortestDouble(4.5 / 7));
  EXPECT_EQ(rows.value.at("specificity_binomial_wins||||"), "4");
  EXPECT_NEAR(std::stod(rows.value.at("specificity_binomial_p||||")), 379.0 / 2187, 1e-15);
  EXPECT_THAT(fit::StudySummary(s), HasSubstr("specificity against chance: p = 0.173 (one-sided binomial, 4 whole "
                                              "wins of 7 records)\n"));
}

TEST(StudyRows, WholeWinsDropAShareButNotTheSumsRounding) {
  EXPECT_EQ(fit::WholeWins(4.5), 4u);
  EXPECT_EQ(fit::WholeWins(0.5), 0u);
  EXPECT_EQ(fit::WholeWins(0), 0u);
  EXPECT_EQ(fit::WholeWins(6), 6u);
  // Six thirds summed in double fall a little short of 2.
  double thirds = 0;
  for (int i = 0; i < 6; ++i) thirds += 1.0 / 3;
  ASSERT_LT(thirds, 2);
  EXPECT_EQ(fit::WholeWins(thirds), 2u);
}

}  // namespace
