// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// A run the experimenter ran again (the R key: its repeat's log row reads
// "saved; repeat of NAME.dat") stays out of the study and lends no
// parameters to --predict, while its row is still written; and an option
// list the memory has no room for is a message, not an abort.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/test_util.h"
#include "tests/tools/design_fixture.h"
#include "tests/tools/fit_fixture.h"
#include "tests/tools/study_fixture.h"

namespace {

using namespace fittest;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::ReadWholeFile;

class ReplacedTest : public FitToolTest {};

std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& records) {
  args.insert(args.end(), records.begin(), records.end());
  return args;
}

// What is left of the study is what a study of the other records gives,
// down to the held-out prediction between the blocks; the repeat need not
// be given with the run it replaces, and a repeat of a repeat replaces both
// before it.
TEST_F(ReplacedTest, AReplacedRunIsLeftOutOfTheStudyButKeepsItsRowAndPlace) {
  const analysis::Params p{60, 6, 10, 0}, q{90, 8, 30, 20};
  for (int run = 1; run <= 4; ++run) {
    const analysis::Params pp{p.gain + 7 * run, p.delay, p.leak, p.reference};
    WriteModelRecord("P_0" + std::to_string(run) + ".dat", pp, 0.9 * run, 0.7, run, 600);
    WriteModelRecord("Q_0" + std::to_string(run) + ".dat", {q.gain - 5 * run, q.delay, q.leak, q.reference},
                     0.4 * run, 0.7, 10 + run, 600);
  }
  // The repeats, on disturbances of their own.
  WriteModelRecord("P_01-r2.dat", {p.gain + 3, p.delay, p.leak, p.reference}, 2.1, 0.7, 21, 600);
  WriteModelRecord("P_01-r3.dat", {p.gain + 4, p.delay, p.leak, p.reference}, 2.6, 0.7, 22, 600);
  WriteBlockLog("Q.session.csv", {{1, "A", "Q_01.dat", ""},
                                  {2, "A", "Q_02.dat", ""},
                                  {3, "B", "Q_03.dat", ""},
                                  {4, "B", "Q_04.dat", ""}});
  const std::vector<std::string> q_runs = {"Q_01.dat", "Q_02.dat", "Q_03.dat", "Q_04.dat"};
  struct Case {
    const char* what;
    std::vector<LoggedRun> log;                // P's session log
    std::vector<std::string> records;          // P's records given
    std::vector<std::string> kept;             // what the study should be made of
    std::string line;                          // on stderr
    std::vector<std::string> design;           // the rows' participant,run,block, in order
  };
  const Case cases[] = {
      {"one repeat",
       {{1, "A", "P_01.dat", ""},
        {1, "A", "P_01-r2.dat", "", "saved; repeat of P_01.dat"},
        {2, "A", "P_02.dat", ""},
        {3, "B", "P_03.dat", ""},
        {4, "B", "P_04.dat", ""}},
       {"P_01.dat", "P_01-r2.dat", "P_02.dat", "P_03.dat", "P_04.dat"},
       {"P_01-r2.dat", "P_02.dat", "P_03.dat", "P_04.dat"},
       "olvenk-fit: study: 1 run replaced by a repeat left out\n",
       {"P,1,A", "P,2,A", "P,3,A", "P,4,B", "P,5,B"}},
      {"a chain, the last with a note, a replaced run of block B",
       {{1, "A", "P_01.dat", ""},
        {1, "A", "P_01-r2.dat", "", "saved; repeat of P_01.dat"},
        {1, "A", "P_01-r3.dat", "", "saved; repeat of P_01-r2.dat; frame log P_01-r3.frames.csv missing"},
        {2, "A", "P_02.dat", ""},
        {3, "B", "P_03.dat", ""},
        {3, "B", "P_04.dat", "", "saved; repeat of P_03.dat"}},
       {"P_01.dat", "P_01-r2.dat", "P_01-r3.dat", "P_02.dat", "P_03.dat", "P_04.dat"},
       {"P_01-r3.dat", "P_02.dat", "P_04.dat"},
       "olvenk-fit: study: 3 runs replaced by a repeat left out\n",
       {"P,1,A", "P,2,A", "P,3,A", "P,4,A", "P,5,B", "P,6,B"}},
      {"the repeat not given",
       {{1, "A", "P_01.dat", ""},
        {1, "A", "P_01-r2.dat", "", "saved; repeat of P_01.dat"},
        {2, "A", "P_02.dat", ""},
        {3, "B", "P_03.dat", ""},
        {4, "B", "P_04.dat", ""}},
       {"P_01.dat", "P_02.dat", "P_03.dat", "P_04.dat"},
       {"P_02.dat", "P_03.dat", "P_04.dat"},
       "olvenk-fit: study: 1 run replaced by a repeat left out\n",
       {"P,1,A", "P,2,A", "P,3,B", "P,4,B"}},
  };
  const std::vector<std::string> study = {"--fit-all", "--study", "--train-block", "A", "--test-block", "B"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove("P.session.csv");  // a session log is added to, never begun again
    WriteBlockLog("P.session.csv", c.log);
    std::filesystem::remove("study.csv");
    const Result r = RunTool(With(With(study, c.records), q_runs));
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 1 + c.records.size() + q_runs.size()) << "every record keeps its row";
    for (size_t i = 0; i < c.design.size(); ++i) EXPECT_THAT(lines[1 + i], EndsWith("," + c.design[i]));
    EXPECT_THAT(r.err, HasSubstr(c.line));
    EXPECT_THAT(r.err, Not(HasSubstr("--exclude-block")));
    EXPECT_THAT(r.err, HasSubstr("olvenk-fit: study: 2 participants, " + std::to_string(c.kept.size() + 4) + " runs"));
    const std::string replaced = ReadWholeFile("study.csv");

    std::filesystem::remove("study.csv");
    const Result fewer = RunTool(With(With(study, c.kept), q_runs));
    ASSERT_EQ(fewer.code, 0) << fewer.err;
    EXPECT_THAT(fewer.err, Not(HasSubstr("replaced")));
    EXPECT_EQ(replaced, ReadWholeFile("study.csv"));
  }
}

// Counted once, under the option, when the block of a replaced run is left
// out too.
TEST_F(ReplacedTest, AReplacedRunOfAnExcludedBlockIsCountedOnce) {
  WriteBlockLog("P.session.csv", {{1, "practice", "P_01.dat", ""},
                                  {1, "practice", "P_01-r2.dat", "", "saved; repeat of P_01.dat"},
                                  {2, "main", "P_02.dat", ""},
                                  {3, "main", "P_03.dat", ""}});
  const std::vector<std::string> records = {"P_01.dat", "P_01-r2.dat", "P_02.dat", "P_03.dat"};
  for (size_t i = 0; i < records.size(); ++i) WriteModelRecord(records[i], {60, 6, 10, 0}, 0.5 + i, 1, 1 + i, 600);
  const Result r = RunTool(With({"--study", "--exclude-block", "practice"}, records));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("olvenk-fit: study: 2 runs of the blocks --exclude-block names left out\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("replaced")));
  EXPECT_THAT(r.err, HasSubstr("olvenk-fit: study: 1 participant, 2 runs"));

}

// --predict's previous run passes over a replaced run: a replaced run is
// still predicted (its row is data), but it never lends its parameters.
TEST_F(ReplacedTest, PredictsPreviousRunPassesOverAReplacedRun) {
  WriteBlockLog("P.session.csv", {{1, "", "P_01.dat", ""},
                                  {2, "", "P_02.dat", ""},
                                  {2, "", "P_02-r2.dat", "", "saved; repeat of P_02.dat"},
                                  {3, "", "P_03.dat", ""}});
  const std::vector<std::string> records = {"P_01.dat", "P_02.dat", "P_02-r2.dat", "P_03.dat"};
  for (size_t i = 0; i < records.size(); ++i) WriteModelRecord(records[i], {60, 6, 10, 0}, 0.5 + i, 1, 1 + i, 600);
  std::ofstream("all.csv") << "record,gain,delay,leak,reference\n"
                              "P_01.dat,11,6,10,0\nP_02.dat,12,6,10,0\nP_02-r2.dat,13,6,10,0\nP_03.dat,14,6,10,0\n";
  // The repeat's analysis failed: it has no row.
  std::ofstream("no_repeat.csv") << "record,gain,delay,leak,reference\n"
                                    "P_01.dat,11,6,10,0\nP_02.dat,12,6,10,0\nP_03.dat,14,6,10,0\n";
  struct Case {
    std::string table;
    std::vector<std::string> want_from;  // params_from of P_02, P_02-r2, P_03
    std::vector<std::string> want_gain;
  };
  const Case cases[] = {
      {"all.csv", {"P_01.dat", "P_01.dat", "P_02-r2.dat"}, {"11", "11", "13"}},
      {"no_repeat.csv", {"P_01.dat", "P_01.dat", "P_01.dat"}, {"11", "11", "11"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    const Result r = RunTool({"--predict", c.table, "P_02.dat", "P_02-r2.dat", "P_03.dat"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 4u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(Field(CsvFields(lines[1 + i]), "params_from"), c.want_from[i]) << lines[1 + i];
      EXPECT_EQ(Field(CsvFields(lines[1 + i]), "gain"), c.want_gain[i]) << lines[1 + i];
    }
  }
  // --from names its row outright, a replaced run's too.
  const Result named = RunTool({"--predict", "all.csv", "--from", "P_02.dat", "P_03.dat"});
  ASSERT_EQ(named.code, 0) << named.err;
  EXPECT_EQ(Field(CsvFields(Lines(named.out).at(1)), "params_from"), "P_02.dat");
}

// A list of records larger than the memory limit leaves room for stops the
// real executable with a message and status 1, not with an abort: 8 Mi
// one-letter lines are within the list's 16 MiB, but their strings need
// some 256 MiB.
TEST_F(ReplacedTest, OptionsTheMemoryHasNoRoomForAreAMessage) {
  SKIP_WITH_A_MEMORY_LIMIT_UNDER_ASAN();
  {
    std::ofstream list("list.txt", std::ios::binary);
    const std::string lines((16u << 20), '\n');
    std::string text = lines;
    for (size_t i = 0; i < text.size(); i += 2) text[i] = 'x';
    list << text;
  }
  auto data_limit = [] {
    const rlimit data{128 << 20, 128 << 20};
    return ::setrlimit(RLIMIT_DATA, &data) == 0;
  };
  const Exited r = RunExecutable({"--jobs", "1", "--files-from", "list.txt"}, {.setup = data_limit});
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "olvenk-fit: out of memory reading the options and the list of records (std::bad_alloc)\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
