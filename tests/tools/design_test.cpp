// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// Where each run sits in a study: the rows' participant, run and block from
// the session logs or the names, the blocks --exclude-block leaves out of
// the study and of --predict, and the warning when the runs' logs name
// different stimuli tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/test_util.h"
#include "tests/tools/design_fixture.h"
#include "tests/tools/fit_fixture.h"
#include "tests/tools/study_fixture.h"
#include "tools/olvenk_fit/columns.h"
#include "tools/olvenk_fit/participants.h"

namespace {

using namespace fittest;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::ReadWholeFile;

class DesignTest : public FitToolTest {};

TEST_F(DesignTest, EachRecordsParticipantRunAndBlockComeFromItsLogElseItsName) {
  std::filesystem::create_directories("s");
  std::filesystem::create_directories("t");
  // The log's numbers go against the names; P_07's ID holds the name rule's "_".
  WriteBlockLog("s/anna.session.csv", {{1, "practice", "anna_b.dat", ""}, {2, "main", "anna_a.dat", ""}});
  WriteBlockLog("s/P_07.session.csv", {{3, "B", "P_07_x.dat", ""}, {1, "A", "P_07_y.dat", ""}});
  struct Want {
    std::string participant;
    std::optional<size_t> run;
    std::string block;
  };
  struct Case {
    const char* what;
    std::vector<std::string> records;
    std::vector<Want> want;
  };
  const Case cases[] = {
      {"the log's run numbers order the runs and give the blocks",
       {"s/anna_a.dat", "s/anna_b.dat"},
       {{"anna", 2, "main"}, {"anna", 1, "practice"}}},
      {"numbers are places among the records given, not the log's numbers",
       {"s/P_07_x.dat", "s/P_07_y.dat"},
       {{"P_07", 2, "B"}, {"P_07", 1, "A"}}},
      {"without a log: the name's participant, natural order, no block",
       {"t/P2_10.dat", "t/P2_9.dat", "t/nobody.dat"},
       {{"P2", 2, ""}, {"P2", 1, ""}, {"", std::nullopt, ""}}},
      // One run without a number: the names order all of the participant's runs.
      {"a run no log names puts the whole participant in name order",
       {"s/anna_b.dat", "t/anna_0.dat", "s/anna_a.dat"},
       {{"anna", 3, "practice"}, {"anna", 1, ""}, {"anna", 2, "main"}}},
      {"a record given twice takes two places", {"t/P2_9.dat", "t/P2_9.dat"}, {{"P2", 1, ""}, {"P2", 2, ""}}},
  };
  const fit::ParticipantRule rule;
  for (const Case& c : cases) {
    const std::vector<fit::RunDesign> got = fit::RecordDesigns(c.records, rule);
    ASSERT_EQ(got.size(), c.want.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].participant, c.want[i].participant) << c.what << ": " << c.records[i];
      EXPECT_EQ(got[i].run, c.want[i].run) << c.what << ": " << c.records[i];
      EXPECT_EQ(got[i].block, c.want[i].block) << c.what << ": " << c.records[i];
    }
  }
}

// The columns come with --study only, after every other, also in the
// report's fits.csv, which a second run may replace; a plain run's rows
// keep their bytes.
TEST_F(DesignTest, StudyRowsEndWithTheDesignAndPlainRowsStayAsTheyWere) {
  WriteBlockLog("anna.session.csv", {{1, "A", "anna_2.dat", ""}, {2, "B", "anna_1.dat", ""}});
  for (const char* name : {"anna_1.dat", "anna_2.dat", "bo_1.dat", "bo_2.dat"})
    WriteModelRecord(name, {60, 6, 10, 0}, 0.5, 1, 1, 600);
  const std::vector<std::string> records = {"anna_1.dat", "anna_2.dat", "bo_2.dat", "bo_1.dat"};

  std::vector<std::string> plain_args = records;
  const Result plain = RunTool(plain_args);
  ASSERT_EQ(plain.code, 0) << plain.err;
  const std::vector<std::string> plain_lines = Lines(plain.out);
  ASSERT_EQ(plain_lines.size(), 5u);
  EXPECT_EQ(plain_lines[0], fit::RowHeaderLine(false));
  EXPECT_EQ(CsvFields(plain_lines[1]).size(), fit::RowColumns().size());

  std::vector<std::string> study_args = {"--study", "--report", "rep"};
  study_args.insert(study_args.end(), records.begin(), records.end());
  for (int pass = 0; pass < 2; ++pass) {
    const Result r = RunTool(study_args);
    ASSERT_EQ(r.code, 0) << "pass " << pass << ": " << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], fit::RowHeaderLine(false) + ",participant,run,block");
    for (size_t i = 1; i < lines.size(); ++i) {
      // Everything before the design is the plain row's, byte for byte.
      EXPECT_EQ(lines[i].substr(0, plain_lines[i].size() + 1), plain_lines[i] + ",") << lines[i];
    }
    EXPECT_THAT(lines[1], EndsWith(",anna,2,B"));
    EXPECT_THAT(lines[2], EndsWith(",anna,1,A"));
    EXPECT_THAT(lines[3], EndsWith(",bo,2,"));
    EXPECT_THAT(lines[4], EndsWith(",bo,1,"));
    EXPECT_EQ(ReadWholeFile("rep/fits.csv"), r.out);
    EXPECT_THAT(ReadWholeFile("rep/index.html"), HasSubstr(">block<"));
  }
  // A study of records no log names keeps the plain rows.
  const Result names_only = RunTool({"--study", "bo_2.dat", "bo_1.dat"});
  ASSERT_EQ(names_only.code, 0) << names_only.err;
  EXPECT_EQ(Lines(names_only.out).at(0), fit::RowHeaderLine(false));
  EXPECT_EQ(Lines(names_only.out).at(1), plain_lines[3]);
}

// The block left out is neither studied nor counted, its rows are still
// printed; what it leaves of the study is what a run without those records
// gives.
TEST_F(DesignTest, AnExcludedBlockIsLeftOutOfTheStudyButKeepsItsRows) {
  const analysis::Params people[] = {{40, 4, 10, 0}, {90, 8, 30, 20}};
  std::vector<std::string> all, kept;
  for (int p = 0; p < 2; ++p) {
    const std::string id = p == 0 ? "P1" : "P2";
    std::vector<LoggedRun> runs;
    for (int run = 1; run <= 4; ++run) {
      const std::string name = id + "_0" + std::to_string(run) + ".dat";
      const std::string block = run <= 1 ? "practice" : "main";
      runs.push_back({run, block, name, ""});
      WriteModelRecord(name, {people[p].gain + 5 * run, people[p].delay, people[p].leak, people[p].reference},
                       0.9 * run + p, 0.7, 10 * p + run, 600);
      all.push_back(name);
      if (block != "practice") kept.push_back(name);
    }
    WriteBlockLog(id + ".session.csv", runs);
  }
  std::vector<std::string> args = {"--study", "--exclude-block", "practice"};
  args.insert(args.end(), all.begin(), all.end());
  const Result excluded = RunTool(args);
  ASSERT_EQ(excluded.code, 0) << excluded.err;
  EXPECT_EQ(Lines(excluded.out).size(), 9u) << "every record keeps its row";
  EXPECT_THAT(excluded.err, HasSubstr("olvenk-fit: study: 2 runs of the blocks --exclude-block names left out\n"));
  EXPECT_THAT(excluded.err, HasSubstr("olvenk-fit: study: 2 participants, 6 runs\n"));
  const std::string study = ReadWholeFile("study.csv");
  EXPECT_THAT(study, Not(HasSubstr("_01.dat")));

  std::filesystem::remove("study.csv");
  std::vector<std::string> fewer = {"--study"};
  fewer.insert(fewer.end(), kept.begin(), kept.end());
  const Result without = RunTool(fewer);
  ASSERT_EQ(without.code, 0) << without.err;
  EXPECT_EQ(ReadWholeFile("study.csv"), study);

  // Without --exclude-block the practice runs are studied.
  std::filesystem::remove("study.csv");
  std::vector<std::string> plain = {"--study"};
  plain.insert(plain.end(), all.begin(), all.end());
  ASSERT_EQ(RunTool(plain).code, 0);
  EXPECT_THAT(ReadWholeFile("study.csv"), HasSubstr("_01.dat"));
}

// Under --predict an excluded run gets no model, and no row of an excluded
// block lends its parameters: by the table's block column, or by the log
// beside its record where the table has none.
TEST_F(DesignTest, AnExcludedBlockNeitherIsPredictedNorLendsItsParameters) {
  WriteBlockLog(
      "anna.session.csv",
      {{1, "A", "anna_1.dat", ""}, {2, "X", "anna_2.dat", ""}, {3, "A", "anna_3.dat", ""}, {4, "X", "anna_4.dat", ""}});
  for (const char* name : {"anna_1.dat", "anna_2.dat", "anna_3.dat", "anna_4.dat"})
    WriteModelRecord(name, {60, 6, 10, 0}, 0.5, 1, 1, 600);
  std::ofstream("by_log.csv") << "record,gain,delay,leak,reference\n"
                                 "anna_1.dat,11,6,10,0\nanna_2.dat,12,6,10,0\n";
  // The table's column wins over the log: here anna_1's row is the excluded one.
  std::ofstream("by_column.csv") << "record,gain,delay,leak,reference,block\n"
                                    "anna_1.dat,11,6,10,0,X\nanna_2.dat,12,6,10,0,A\n";
  struct Case {
    std::string table;
    std::vector<std::string> want_from;  // params_from of anna_3 and anna_4
  };
  for (const Case& c : {Case{"by_log.csv", {"anna_1.dat", "block excluded"}},
                        Case{"by_column.csv", {"anna_2.dat", "block excluded"}}}) {
    const Result r = RunTool({"--predict", c.table, "--exclude-block", "X", "anna_3.dat", "anna_4.dat"});
    ASSERT_EQ(r.code, 0) << c.table << ": " << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << c.table;
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(Field(CsvFields(lines[1 + i]), "params_from"), c.want_from[i]) << c.table;
    EXPECT_EQ(Field(CsvFields(lines[2]), "gain"), "") << "an excluded run has no model";
    EXPECT_EQ(Field(CsvFields(lines[2]), "fit_error_percent"), "");
  }
  // Without the option the excluded run is predicted from its previous run.
  const Result plain = RunTool({"--predict", "by_log.csv", "anna_3.dat"});
  ASSERT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(Field(CsvFields(Lines(plain.out).at(1)), "params_from"), "anna_2.dat");

  const Result named =
      RunTool({"--predict", "by_log.csv", "--from", "anna_2.dat", "--exclude-block", "X", "anna_3.dat"});
  EXPECT_EQ(named.code, 1);
  EXPECT_THAT(named.err, HasSubstr("--from anna_2.dat: its row of by_log.csv (line 3) is of block X, which "
                                   "--exclude-block leaves out"));
}

TEST_F(DesignTest, BlockOptionsThatContradictAreRefused) {
  WriteModelRecord("anna_1.dat", {60, 6, 10, 0}, 0.5, 1, 1, 600);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--study", "--train-block", "A"}, "--train-block needs --test-block"},
      {{"--study", "--test-block", "B"}, "--test-block needs --train-block"},
      {{"--train-block", "A", "--test-block", "B"}, "--train-block and --test-block need --study"},
      {{"--study", "--train-block", "A", "--test-block", "A"},
       "--train-block and --test-block name the same block 'A'"},
      {{"--study", "--train-block", "A", "--test-block", "B", "--exclude-block", "B"},
       "--exclude-block B leaves out a block that --test-block uses"},
      {{"--exclude-block", "A"}, "--exclude-block needs --study or --predict"},
      {{"--study", "--exclude-block="}, "option --exclude-block needs a block name"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("anna_1.dat");
    const Result r = RunTool(args);
    EXPECT_EQ(r.code, 2) << c.message;
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_EQ(r.out, "") << c.message;
  }
}

// One warning for more than one table, naming two values and a record of
// each; a skipped row's empty value is no table; the exit status stays.
TEST_F(DesignTest, RunsFromDifferentStimuliTablesAreWarnedOfOnce) {
  const std::string one(64, 'a'), other(64, 'b');
  for (const char* name : {"anna_1.dat", "anna_2.dat", "bo_1.dat", "bo_2.dat"})
    WriteModelRecord(name, {60, 6, 10, 0}, 0.5, 1, 1, 600);
  const std::vector<std::string> args = {"--study", "anna_1.dat", "anna_2.dat", "bo_1.dat", "bo_2.dat"};
  struct Case {
    const char* what;
    std::string bo_table;
    bool warned;
  };
  for (const Case& c : {Case{"one table", one, false}, Case{"two tables", other, true}}) {
    WriteBlockLog("anna.session.csv", {{1, "", "anna_1.dat", one}, {2, "", "anna_2.dat", one}}, true);
    // A later session's skip of bo_2 leaves its saved row's table standing.
    WriteBlockLog(
        "bo.session.csv",
        {{1, "", "bo_1.dat", one}, {2, "", "bo_2.dat", c.bo_table}, {2, "", "bo_2.dat", "", "skipped: already done"}},
        true);
    const Result r = RunTool(args);
    EXPECT_EQ(r.code, 0) << c.what << ": " << r.err;
    EXPECT_EQ(Count(r.err, "warning"), c.warned ? 1u : 0u) << c.what << ": " << r.err;
    if (c.warned) {
      EXPECT_THAT(r.err, HasSubstr("olvenk-fit: study: warning: the records' session logs name 2 stimuli tables "
                                   "(stimuli_sha256 " +
                                   one + " for anna_1.dat, " + other + " for bo_2.dat)"));
    }
    std::filesystem::remove("anna.session.csv");
    std::filesystem::remove("bo.session.csv");
    std::filesystem::remove("study.csv");
  }
}

}  // namespace
