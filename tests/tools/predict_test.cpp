// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// --predict's table and the row it borrows: what the reader takes and
// refuses, and that no record gets a row from another folder, an unclear
// row, or a relabelled source.
#include "tools/olvenk_fit/predict.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/test_util.h"
#include "tests/tools/fit_fixture.h"
#include "tests/tools/study_fixture.h"

namespace {

using namespace fittest;
using ::testing::HasSubstr;

// The rows' gains, or the error's message.
std::string Read(const std::string& text) {
  try {
    std::string gains;
    for (const fit::FitsRow& r : fit::ParseFitsCsv(text, "f.csv"))
      gains += (gains.empty() ? "" : " ") + fit::ShortestDouble(r.params.gain);
    return gains;
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(FitsTable, ReadsWhatSpreadsheetsWriteAndNumbersStrictlyInRange) {
  const std::string h = "record,gain,delay,leak,reference\n";
  struct Case {
    std::string text, want;
  };
  for (const Case& c : {
           Case{"\xEF\xBB\xBF" + h + "a,1.5,2,3,0\n", "1.5"},  // a spreadsheet's byte-order mark
           Case{h + "a,1,2,3,0\n\n", "1"},                   // a final blank line
           Case{h + "a,1,2,3,0\r\n\r\n\r\n", "1"},
           Case{h + "a,0,0,0,-100\nb,200,16,100,100\n", "0 200"},
           Case{h + "a,0x10,2,3,0\n", "f.csv:2: gain '0x10' is not a number 0..200"},
           Case{h + "a, 5,2,3,0\n", "f.csv:2: gain ' 5' is not a number 0..200"},
           Case{h + "a,1e5x,2,3,0\n", "f.csv:2: gain '1e5x' is not a number 0..200"},
           Case{h + "a,5,2, 3,0\n", "f.csv:2: leak ' 3' is not a number 0..100"},
           Case{h + "a,5,+2,3,0\n", "f.csv:2: delay '+2' is not a whole number 0..16"},
           Case{h + "a,1e308,2,3,0\n", "f.csv:2: gain '1e308' is not a number 0..200"},
           Case{h + "a,1e20,2,3,0\n", "f.csv:2: gain '1e20' is not a number 0..200"},
           Case{h + "a,-0.5,2,3,0\n", "f.csv:2: gain '-0.5' is not a number 0..200"},
           Case{h + "a,inf,2,3,0\n", "f.csv:2: gain 'inf' is not a number 0..200"},
           Case{h + "a,nan,2,3,0\n", "f.csv:2: gain 'nan' is not a number 0..200"},
           Case{h + "a,1,2,100.5,0\n", "f.csv:2: leak '100.5' is not a number 0..100"},
           Case{h + "a,1,2,3,101\n", "f.csv:2: reference '101' is not a whole number -100..100"},
           Case{h + "\na,1,2,3,0\nb,1,2,3,x\n", "f.csv:4: reference 'x' is not a whole number -100..100"},
           Case{h + "a,1,2,3,0\nb,2,2,3,0\na,3,2,3,0\n", "f.csv:4: record a has a row on line 2 too"},
           Case{"\n\n", "f.csv is empty; it needs a header line and rows"},
       })
    EXPECT_EQ(Read(c.text), c.want) << c.text;
}

// A --predict output read back: the parameters' source stays the first
// row's, and a row that had nothing to borrow is no row.
TEST(FitsTable, APredictOutputKeepsTheOriginalSource) {
  const auto rows = fit::ParseFitsCsv(
      "record,gain,delay,leak,reference,params_from\n"
      "d/P1_01.dat,,,,,no earlier run\nd/P1_02.dat,55,7,12,10,d/P1_01.dat\nd/P1_03.dat,60,7,12,10,\n",
      "p.csv");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].source, "d/P1_01.dat");
  EXPECT_EQ(rows[1].source, "d/P1_03.dat");
}

class FitsFileTest : public FitToolTest {};

TEST_F(FitsFileTest, WhatIsNoRegularFileIsNamedAndNeverWaitedOn) {
  std::filesystem::create_directory("folder.csv");
  ASSERT_EQ(::mkfifo("pipe.csv", 0600), 0);
  struct Case {
    std::string path, want;
  };
  for (const Case& c : {Case{"folder.csv", "folder.csv is a folder, not a table of fits"},
                        Case{"pipe.csv", "pipe.csv is a pipe (FIFO), not a table of fits"},
                        Case{"/dev/zero", "/dev/zero is a device, not a table of fits"},
                        Case{"none.csv", "Cannot open none.csv: File not found"}}) {
    try {
      fit::ReadFitsCsv(c.path);
      ADD_FAILURE() << "read " << c.path;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
}

// 64 MiB of blank lines is no table, found out in memory about the file's
// size: the child may use 320 MiB more than it has, the text taking 64.
TEST_F(FitsFileTest, BlankLinesCostNoMemoryOfTheirOwn) {
  {
    std::ofstream f("blank.csv", std::ios::binary);
    const std::string header = "record,gain,delay,leak,reference\n";
    f << header << std::string((64u << 20) - header.size(), '\n');
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (320u << 20);
    const struct rlimit rl = {limit, limit};
    ::setrlimit(RLIMIT_AS, &rl);
    try {
      fit::ReadFitsCsv("blank.csv");
    } catch (const std::bad_alloc&) {
      ::_exit(3);
    } catch (const std::exception& e) {
      ::_exit(std::string(e.what()) == "blank.csv has a header but no rows" ? 0 : 4);
    }
    ::_exit(5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: out of memory, 4: another error, 5: read as rows";
}

class PredictFolderTest : public FitToolTest {
 protected:
  void SetUp() override {
    FitToolTest::SetUp();
    for (const char* day : {"day1", "day2"}) {
      std::filesystem::create_directory(day);
      for (int run = 1; run <= 2; ++run)
        WriteModelRecord(std::string(day) + "/P01_0" + std::to_string(run) + ".dat", {60, 6, 10, 0}, 0.3 * run, 1, run);
    }
  }
};

// Two days in folders of their own, the same run names in each: a day's
// second run borrows from its own first.
TEST_F(PredictFolderTest, TheEarlierRunIsTheOneInTheRecordsFolder) {
  std::ofstream("fits.csv") << "record,gain,delay,leak,reference\nday1/P01_01.dat,11,6,10,0\nday2/P01_01.dat,21,6,10,0\n";
  const Result r = RunTool({"--predict", "fits.csv", "day1/P01_02.dat", "day2/P01_02.dat", "day2/P01_01.dat"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], fit::kRowHeader + ",params_from");
  EXPECT_EQ(Field(CsvFields(lines[1]), "gain"), "11");
  EXPECT_EQ(Field(CsvFields(lines[1]), "params_from"), "day1/P01_01.dat");
  EXPECT_EQ(Field(CsvFields(lines[2]), "gain"), "21");
  EXPECT_EQ(Field(CsvFields(lines[2]), "params_from"), "day2/P01_01.dat");
  // A first run: the row of its record without a model, and no failure.
  const auto first = CsvFields(lines[3]);
  EXPECT_EQ(Field(first, "params_from"), "no earlier run");
  for (const char* column : {"gain", "delay", "leak", "reference", "fit_error_percent", "model_person_r"})
    EXPECT_EQ(Field(first, column), "") << column;
  EXPECT_EQ(Field(first, "samples"), "3600");
  EXPECT_NE(Field(first, "tracking_rms_px"), "");

  // Read back, the rows name where their parameters first came from.
  std::ofstream("pred.csv") << r.out;
  const Result again = RunTool({"--predict", "pred.csv", "day1/P01_02.dat"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(Field(CsvFields(Lines(again.out).at(1)), "params_from"), "no earlier run");  // pred.csv has no day1/P01_01 row
  std::ofstream("pred2.csv") << "record,gain,delay,leak,reference,params_from\n"
                                "day1/P01_01.dat,11,6,10,0,day0/P01_09.dat\n";
  const Result source = RunTool({"--predict", "pred2.csv", "day1/P01_02.dat"});
  ASSERT_EQ(source.code, 0) << source.err;
  EXPECT_EQ(Field(CsvFields(Lines(source.out).at(1)), "params_from"), "day0/P01_09.dat");
}

// What would leave a record's earlier run unclear is an error that names
// both places, before any row.
TEST_F(PredictFolderTest, AnUnclearEarlierRunNamesBothPlaces) {
  std::ofstream("fits.csv") << "record,gain,delay,leak,reference\nday1/P01_01.dat,11,6,10,0\n"
                               "day1/P01_01.DAT,12,6,10,0\n";
  const Result two_rows = RunTool({"--predict", "fits.csv", "day1/P01_02.dat"});
  EXPECT_EQ(two_rows.code, 1);
  EXPECT_EQ(two_rows.err,
            "olvenk-fit: day1/P01_02.dat: the previous run P01_01 of participant P01 has two rows in fits.csv "
            "(lines 2 and 3)\n");

  std::ofstream("dup.csv") << "record,gain,delay,leak,reference\nday1/P01_01.dat,11,6,10,0\n"
                              "day2/P01_01.dat,21,6,10,0\nday1/P01_01.dat,11,6,10,0\n";
  const Result dup = RunTool({"--predict", "dup.csv", "day1/P01_02.dat"});
  EXPECT_EQ(dup.code, 1);
  EXPECT_EQ(dup.err, "olvenk-fit: dup.csv:4: record day1/P01_01.dat has a row on line 2 too\n");

  std::ofstream("good.csv") << "record,gain,delay,leak,reference\nday1/P01_01.dat,11,6,10,0\n";
  for (const std::vector<std::string>& records :
       {std::vector<std::string>{"day1/P01_02.dat", "day2/P01_02.dat", "day1/P01_02.dat"},
        std::vector<std::string>{"day1/P01_02.dat", "day2/P01_02.dat", "./day1/P01_02.dat"}}) {
    std::vector<std::string> args = {"--predict", "good.csv"};
    args.insert(args.end(), records.begin(), records.end());
    const Result twice = RunTool(args);
    EXPECT_EQ(twice.code, 1);
    EXPECT_EQ(twice.out, "");
    EXPECT_THAT(twice.err, HasSubstr("given twice (records 1 and 3 of the command line)"));
    EXPECT_THAT(twice.err, HasSubstr(records[2]));
  }
}

}  // namespace
