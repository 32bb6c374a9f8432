// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// Whose run a record is: the session log beside the records first, the name
// otherwise, and --participant's expressions, which no name may hang or
// crash.
#include "tools/olvenk_fit/participants.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/session_log.h"
#include "tests/test_util.h"
#include "tests/tools/fit_fixture.h"
#include "tests/tools/study_fixture.h"

namespace {

using namespace fittest;
using ::testing::HasSubstr;
using testutil::ReadWholeFile;

// A session log as the window program writes it: one saved row per record,
// under the run number given.
void WriteSessionLog(const std::string& path, const std::vector<std::pair<int, std::string>>& runs) {
  olvenk::SessionLog log(path);
  log.Open();
  for (const auto& [run, record] : runs) {
    olvenk::SessionRow row;
    row.run = run;
    row.record = record;
    row.difficulty = 1;
    row.disturbance = run;
    row.outcome = "saved";
    row.start = "2026-12-24T21:03:07+01:00";
    row.end = "2026-12-24T21:04:09+01:00";
    log.Append(row);
  }
}

class SessionLogTest : public FitToolTest {};

// IDs with "_": the name's rule would make P_07 and P_08 one participant "P".
TEST_F(SessionLogTest, TheLogsParticipantHoldsAnUnderscore) {
  std::filesystem::create_directory("s");
  const analysis::Params people[] = {{40, 4, 10, 0}, {90, 8, 30, 20}};
  for (int p = 0; p < 2; ++p) {
    const std::string id = p == 0 ? "P_07" : "P_08";
    WriteSessionLog("s/" + id + ".session.csv", {{1, id + "_01.dat"}, {2, id + "_02.dat"}});
    for (int run = 1; run <= 2; ++run)
      WriteModelRecord("s/" + id + "_0" + std::to_string(run) + ".dat", people[p], 0.9 * run + p, 0.7, 10 * p + run);
  }
  const Result r = RunTool({"--fit-all", "--study", "s/P_07_01.dat", "s/P_07_02.dat", "s/P_08_01.dat", "s/P_08_02.dat"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("olvenk-fit: study: 2 participants, 4 runs\n"));
  const std::string study = ReadWholeFile("study.csv");
  EXPECT_THAT(study, HasSubstr("prediction_r,,P_07,s/P_07_02.dat,s/P_07_01.dat,"));
  EXPECT_THAT(study, HasSubstr("prediction_r,,P_08,s/P_08_02.dat,s/P_08_01.dat,"));

  // --predict reads the same participants: P_08's first run has no earlier
  // one, though P_07's runs order before it by name.
  std::ofstream("fits.csv") << "record,gain,delay,leak,reference\n"
                               "s/P_07_01.dat,41,4,10,0\ns/P_07_02.dat,42,4,10,0\n";
  const Result predicted = RunTool({"--predict", "fits.csv", "s/P_08_01.dat"});
  ASSERT_EQ(predicted.code, 0) << predicted.err;
  EXPECT_EQ(CsvFields(Lines(predicted.out).at(1)).back(), "no earlier run");
}

// The log's run numbers order the runs, not the names; a record no log
// names goes by its name.
TEST_F(SessionLogTest, TheLogsRunNumbersOrderTheRuns) {
  WriteSessionLog("anna.session.csv", {{1, "anna_b.dat"}, {2, "anna_a.dat"}});
  for (const char* name : {"anna_a.dat", "anna_b.dat", "bo_1.dat", "bo_2.dat"})
    WriteModelRecord(name, {60, 6, 10, 0}, 0.5, 1, 1);
  std::ofstream("fits.csv") << "record,gain,delay,leak,reference\n"
                               "anna_a.dat,11,6,10,0\nanna_b.dat,12,6,10,0\nbo_1.dat,13,6,10,0\n";
  const Result r = RunTool({"--predict", "fits.csv", "anna_a.dat", "anna_b.dat", "bo_2.dat"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(Field(CsvFields(lines[1]), "params_from"), "anna_b.dat");  // run 2 after run 1
  EXPECT_EQ(Field(CsvFields(lines[2]), "params_from"), "no earlier run");
  EXPECT_EQ(Field(CsvFields(lines[3]), "params_from"), "bo_1.dat");
}

// Two logs that claim one record, or a log that names no records: the
// participant cannot be told, and the message says why and where.
TEST_F(SessionLogTest, LogsThatDisagreeOrCannotBeReadStopTheRun) {
  WriteModelRecord("x_1.dat", {60, 6, 10, 0}, 0.5, 1, 1);
  WriteModelRecord("x_2.dat", {60, 6, 10, 0}, 0.7, 1, 2);
  WriteSessionLog("A.session.csv", {{1, "x_1.dat"}, {2, "x_2.dat"}});
  WriteSessionLog("B.session.csv", {{1, "y_1.dat"}, {1, "x_1.dat"}});
  const Result both = RunTool({"--study", "x_1.dat", "x_2.dat"});
  EXPECT_EQ(both.code, 1);
  EXPECT_EQ(both.out, "");
  EXPECT_THAT(both.err, HasSubstr("x_1.dat is named by two session logs: A.session.csv line 2 and B.session.csv line 3"));

  std::filesystem::remove("B.session.csv");
  std::ofstream("B.session.csv") << "when,what\n1,2\n";
  const Result unusable = RunTool({"--study", "x_1.dat", "x_2.dat"});
  EXPECT_EQ(unusable.code, 1);
  EXPECT_THAT(unusable.err, HasSubstr("olvenk-fit: x_1.dat: its participant cannot be told: B.session.csv:1: no column record"));
}

// Names that backtracking matchers took seconds over, or overflowed their
// stack on (std::regex recursed once a character: 60,000 overflowed 8 MiB),
// and what RE2 refuses.
class ParticipantRuleTest : public FitToolTest {};
TEST_F(ParticipantRuleTest, AnyNameIsMatchedAndARefusedPatternIsNamed) {
  const std::string long_name(100000, 'a');
  struct Case {
    std::string pattern, record;
    std::optional<std::string> want;
  };
  for (const Case& c : {Case{"^(.*)_", long_name + "_01.dat", long_name},     // deep recursion in std::regex
                        Case{"^((a+)+)b", std::string(28, 'a') + ".dat", std::nullopt},  // exponential backtracking
                        Case{"^(\\w+)-\\d+$", "anna-3.dat", "anna"},
                        Case{"", "P_07_03.dat", "P"},  // the default rule: before the first _
                        Case{"", "P07.dat", std::nullopt}}) {
    const std::optional<std::string> got = fit::ParticipantRule(c.pattern).Of(c.record);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.pattern;
    if (got && c.want) EXPECT_TRUE(*got == *c.want) << c.pattern << ": " << got->substr(0, 40);
  }

  for (const std::string& refused : {std::string("(a)\\1"), std::string("(?<=x)(y)"), std::string("(P")}) {
    try {
      fit::ParticipantRule rule(refused);
      ADD_FAILURE() << "accepted " << refused;
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr("--participant '" + refused + "' is not a regular expression RE2 accepts: "));
    }
  }
  const Result r = RunTool({"--study", "--participant", "(a)\\1", "x_1.dat"});
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, HasSubstr("olvenk-fit: --participant '(a)\\1' is not a regular expression RE2 accepts"));
}

}  // namespace
