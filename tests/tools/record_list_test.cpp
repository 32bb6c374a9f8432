// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The records of a run from a folder or a list instead of the command line,
// which a shell limits long before a study ends.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/tools/fit_fixture.h"
#include "tools/olvenk_fit/options.h"

namespace {

using namespace fittest;

class RecordListTest : public FitToolTest {
 protected:
  void SetUp() override {
    FitToolTest::SetUp();
    fs::create_directories("recs/sub");
    fs::create_directories("recs/dir.dat");
    const auto t = Disturbance(300, 1);
    // Byte order: upper case first, a space before the dot.
    for (const char* name : {"recs/b.dat", "recs/a.dat", "recs/B.dat", "recs/a b.dat", "recs/sub/c.dat"})
      WriteRecord(name, Follower(t, 3, 3), t);
    WriteWholeFile("recs/a.dat~", ReadWholeFile("recs/a.dat"));
    WriteWholeFile("recs/notes.txt", "not a record");
  }

  static std::vector<std::string> RecordsOf(const Result& r) {
    std::vector<std::string> records;
    const std::vector<std::string> lines = Lines(r.out);
    for (size_t i = 1; i < lines.size(); ++i) records.push_back(Field(CsvFields(lines[i]), "record"));
    return records;
  }
};

TEST_F(RecordListTest, AFolderIsItsDatRecordsInByteOrderOfTheirNames) {
  const std::vector<std::string> in_order = {"recs/B.dat", "recs/a b.dat", "recs/a.dat", "recs/b.dat"};
  for (const char* folder : {"recs", "recs/"}) {
    SCOPED_TRACE(folder);
    const Result r = RunTool({"--jobs", "3", "--report", "out", folder});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(RecordsOf(r), in_order);
    EXPECT_EQ(ReadWholeFile("out/fits.csv"), r.out) << "one report of every record";
  }
  // Beside records and other folders, in the command line's order.
  const Result r = RunTool({"recs/sub/c.dat", "recs", "recs/sub"});
  EXPECT_EQ(r.code, 0) << r.err;
  std::vector<std::string> expected = {"recs/sub/c.dat"};
  expected.insert(expected.end(), in_order.begin(), in_order.end());
  expected.push_back("recs/sub/c.dat");
  EXPECT_EQ(RecordsOf(r), expected);
}

TEST_F(RecordListTest, FilesFromReadsOnePathALineFromAFileOrStandardInput) {
  // CR LF and LF, blank lines, no line end at the end; after the operands.
  const std::string list = "recs/b.dat\r\n\r\n\n  \nrecs/sub/c.dat\nrecs/a b.dat";
  const std::vector<std::string> listed = {"recs/B.dat", "recs/b.dat", "recs/sub/c.dat", "recs/a b.dat"};
  WriteWholeFile("list.txt", list);
  const Result from_file = RunTool({"--files-from", "list.txt", "recs/B.dat"});
  EXPECT_EQ(from_file.code, 0) << from_file.err;
  EXPECT_EQ(RecordsOf(from_file), listed);

  // Standard input: the list file in place of fd 0 for the run.
  const int saved = ::dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  const int fd = ::open("list.txt", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, STDIN_FILENO), STDIN_FILENO);
  ::close(fd);
  const Result from_stdin = RunTool({"recs/B.dat", "--files-from", "-"});
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  EXPECT_EQ(from_stdin.code, 0) << from_stdin.err;
  EXPECT_EQ(RecordsOf(from_stdin), listed);
  EXPECT_EQ(from_stdin.out, from_file.out);
}

// What names no record at all stops the run before anything is analysed.
TEST_F(RecordListTest, AMissingOrEmptyFolderOrListIsRefusedByName) {
  fs::create_directories("empty/only.dat");  // a folder, not a record
  WriteWholeFile("blank.txt", "\r\n\n \n");
  WriteWholeFile("nul.txt", "recs/a.dat\nrecs/b" + std::string(1, '\0') + ".dat\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"nothere/"}, "Cannot read folder nothere/: File not found"},
      {{"recs/a.dat", "empty"}, "no records in empty"},
      {{"--files-from", "blank.txt", "recs/a.dat"}, "no records in blank.txt"},
      {{"--files-from", "nolist.txt"}, "Cannot read --files-from nolist.txt: File not found"},
      {{"--files-from", "recs"}, "--files-from recs is a folder: give the folder itself as a RECORD"},
      {{"--files-from", "nul.txt"}, "--files-from nul.txt line 2 holds a NUL byte"},
      {{"--files-from", ""}, "option --files-from needs a file name"},
      {{"--png", "x.png", "recs"}, "--png takes exactly one RECORD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Result r = RunTool(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "olvenk-fit: " + c.message + "\n" + fit::kUsage + "\n");
  }
  // A missing name without a folder's slash is a record that fails, by name.
  const Result r = RunTool({"nothere", "recs/a.dat"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "olvenk-fit: nothere: Cannot open nothere: File not found\n");
  EXPECT_EQ(RecordsOf(r), std::vector<std::string>{"recs/a.dat"});
}

}  // namespace
