// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// What the batch tool's outputs may not do: follow a link out of the report
// folder, replace a record, mix with a second run's, lose a row for a
// picture, or leave a half-written folder when interrupted.
#include "tools/olvenk_fit/outputs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/test_util.h"
#include "tests/tools/fit_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace fittest;
using namespace fixtures;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::ListDir;
using testutil::ReadWholeFile;

class OutputsTest : public FitToolTest {
 protected:
  void SetUp() override {
    FitToolTest::SetUp();
    const auto t = Disturbance(300, 1);
    WriteRecord("short.dat", Follower(t, 3, 3), t);
    record_ = ReadWholeFile("short.dat");
  }
  std::string record_;
};

bool IsLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A link in the report folder named like one of its files is replaced by
// that file; where it led, a record or any other file, stays as it was.
TEST_F(OutputsTest, ReportFilesReplaceLinksInTheFolderAndNeverWriteWhereTheyLead) {
  fs::create_directories("out");
  fs::create_directories("data");
  fs::copy_file("short.dat", "data/p01.dat");  // a record, not on the command line
  testutil::WriteWholeFile("notes.txt", "mine");
  fs::create_symlink("../data/p01.dat", "out/index.html");
  fs::create_symlink("../notes.txt", "out/fits.csv");
  fs::create_symlink("/nonexistent/elsewhere.png", "out/short.png");

  const Result r = RunTool({"--report", "out", "short.dat"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadWholeFile("data/p01.dat"), record_);
  EXPECT_EQ(ReadWholeFile("notes.txt"), "mine");
  EXPECT_FALSE(fs::exists("/nonexistent/elsewhere.png"));
  for (const char* file : {"out/index.html", "out/fits.csv", "out/short.png"}) {
    EXPECT_FALSE(IsLink(file)) << file;
    EXPECT_TRUE(fs::is_regular_file(file)) << file;
  }
  EXPECT_EQ(ReadWholeFile("out/fits.csv"), r.out);
  EXPECT_THAT(ReadWholeFile("out/index.html"), StartsWith("<!DOCTYPE html>"));
}

// An output that would replace a record given on the command line, or any
// file that reads as a run record, stops the run before any analysis.
TEST_F(OutputsTest, OutputsThatWouldReplaceARecordAreRefusedBeforeAnyAnalysis) {
  fs::copy_file("short.dat", "p01.dat");
  fs::create_directories("r1");
  fs::create_directories("r2");
  fs::copy_file("short.dat", "r1/fits.csv");  // records with the report's names
  fs::copy_file("short.dat", "r2/index.html");
  fs::copy_file("short.dat", "a.png");  // a record where a.dat's picture goes
  fs::copy_file("short.dat", "a.dat");
  fs::create_symlink("short.dat", "link.png");
  fs::create_directories("out");
  // A record with LF line ends and lines before its data still reads as one.
  testutil::WriteWholeFile("out/short.png", "notes\nReal Handle\n0.000000       1\nTarget\n");
  const std::vector<std::string> before = ListDir(".");

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--png", "p01.dat", "short.dat"}, "--png p01.dat would replace p01.dat, which holds a run record"},
      {{"--png", "short.dat", "short.dat"},
       "--png short.dat would replace the record short.dat given on the command line"},
      {{"--png", "link.png", "short.dat"},
       "--png link.png would replace the record short.dat given on the command line"},
      {{"--report", "r1", "short.dat", "r1/fits.csv"},
       "r1/fits.csv would replace the record r1/fits.csv given on the command line"},
      {{"--report", "r2", "r2/index.html"}, "r2/index.html would replace the record r2/index.html given on the command line"},
      {{"--report", ".", "a.dat"}, "./a.png would replace ./a.png, which holds a run record"},
      {{"--report", "out", "short.dat"}, "out/short.png would replace out/short.png, which holds a run record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Result r = RunTool(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "") << "nothing is analysed";
    EXPECT_EQ(r.err, "olvenk-fit: " + c.message + "\n" + fit::kUsage + "\n");
  }
  EXPECT_EQ(ListDir("."), before);
  for (const char* file : {"p01.dat", "r1/fits.csv", "r2/index.html", "a.png", "a.dat", "short.dat"})
    EXPECT_EQ(ReadWholeFile(file), record_) << file;
  EXPECT_EQ(ListDir("out"), std::vector<std::string>{"short.png"});
  EXPECT_EQ(ListDir("r1"), std::vector<std::string>{"fits.csv"});
  EXPECT_EQ(ListDir("r2"), std::vector<std::string>{"index.html"});

  // What an earlier report wrote is no record: it is replaced as always.
  ASSERT_EQ(RunTool({"--report", "rep", "short.dat"}).code, 0);
  ASSERT_EQ(RunTool({"--gain", "90", "--report", "rep", "short.dat"}).code, 0);
}

// A record whose picture name passes the 255 bytes a name may have keeps
// its row on standard output, in fits.csv and in the page; only the picture
// fails, with its message.
TEST_F(OutputsTest, ARecordWhosePictureCannotBeWrittenKeepsItsRow) {
  const std::string long_name(253, 'p');  // + ".png" is 257 bytes
  fs::copy_file("short.dat", long_name);
  const Result r = RunTool({"--report", "out", long_name, "short.dat"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "olvenk-fit: " + long_name + ": Cannot write out/" + long_name + ".png: Invalid filename\n");
  const auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Field(CsvFields(lines[1]), "record"), long_name);
  EXPECT_EQ(Field(CsvFields(lines[2]), "record"), "short.dat");
  EXPECT_EQ(ReadWholeFile("out/fits.csv"), r.out);
  const std::string html = ReadWholeFile("out/index.html");
  EXPECT_THAT(html, HasSubstr("<td data-v=\"" + long_name + "\">" + long_name + "</td>")) << "a row with no link";
  EXPECT_THAT(html, HasSubstr("<a href=\"short.png\">short.dat</a>"));
  EXPECT_THAT(html, HasSubstr("(2 analysed, 0 failed)"));
}

// While one run holds the report folder, a second stops at once with a
// message, before it analyses anything or touches the folder.
// A run killed in the middle of a write (SIGKILL, a power cut) leaves a
// hidden temporary file; the next run that takes the folder removes it.
TEST_F(OutputsTest, TheNextRunRemovesWhatAKilledRunLeftInTheFolder) {
  ASSERT_EQ(RunTool({"--report", "out", "short.dat"}).code, 0);
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string left = "out/.fits.csv.tmp-" + std::to_string(gone) + "-aB3xYz";
  ASSERT_TRUE(testutil::WriteWholeFile(left, "half a table"));
  ASSERT_TRUE(testutil::WriteWholeFile("out/.notes", "mine"));
  ASSERT_EQ(RunTool({"--report", "out", "short.dat"}).code, 0);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_EQ(ReadWholeFile("out/.notes"), "mine");
}

TEST_F(OutputsTest, ASecondRunOnAFolderInUseStops) {
  ASSERT_EQ(RunTool({"--report", "out", "short.dat"}).code, 0);
  const std::string old_index = ReadWholeFile("out/index.html");
  const std::vector<std::string> before = ListDir("out");
  EXPECT_THAT(before, ::testing::Contains(fit::kLockFile));

  // The first run, as another process holds it.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    const int fd = ::open("out/.olvenk-fit.lock", O_RDWR);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    char c = 'x';
    if (::write(ready[1], &c, 1) != 1) ::_exit(1);
    ::read(release[0], &c, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);

  const Result r = RunTool({"--gain", "90", "--report", "out", "short.dat"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "olvenk-fit: Report folder out is in use by another olvenk-fit run\n");
  EXPECT_EQ(ListDir("out"), before);
  EXPECT_EQ(ReadWholeFile("out/index.html"), old_index);

  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  ASSERT_EQ(status, 0);
  // Once the first run has ended the folder is free again.
  const Result after = RunTool({"--gain", "90", "--report", "out", "short.dat"});
  EXPECT_EQ(after.code, 0) << after.err;
  EXPECT_NE(ReadWholeFile("out/index.html"), old_index);
}

// Runs the real olvenk-fit with args, sends it signal once its first row is
// out, and collects what it printed until it ended.
Exited RunAndInterrupt(const std::vector<std::string>& args, int signal) {
  bool sent = false;
  return RunExecutable(args, {.watch = [&](pid_t pid, const std::string& out) {
                                if (!sent && Count(out, "\n") >= 2) {  // the header and one row
                                  ::kill(pid, signal);
                                  sent = true;
                                }
                              }});
}

// Ctrl-C, SIGTERM or SIGHUP (the terminal closed): the workers stop, no
// temporary file stays, the rows finished are printed and make a whole
// report, and the status is 128 + the signal, as a shell expects.
TEST_F(OutputsTest, AnInterruptedRunLeavesAWholeReportAndExits128PlusTheSignal) {
  const auto t = Disturbance(analysis::kSamples, 0.4);
  WriteRecord("r.dat", Follower(t, 9, 4), t);
  constexpr size_t kRecords = 400;  // far more than finish before the signal
  std::vector<std::string> args = {"--fit-all", "--jobs", "2", "--report", "out"};
  for (size_t k = 0; k < kRecords; ++k) args.push_back("r.dat");

  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    fs::remove_all("out");
    ASSERT_EQ(RunTool({"--report", "out", "short.dat"}).code, 0);  // an earlier report
    const Exited r = RunAndInterrupt(args, signal);
    ASSERT_EQ(r.signal, 0) << "ended by signal " << r.signal;
    EXPECT_EQ(r.status, 128 + signal);

    const size_t rows = Lines(r.out).size() - 1;
    EXPECT_GE(rows, 1u);
    EXPECT_LT(rows, kRecords) << "the run was not stopped";
    EXPECT_THAT(r.err, HasSubstr("olvenk-fit: interrupted: " + std::to_string(rows) + " of " +
                                 std::to_string(kRecords) + " records analysed\n"));
    for (const std::string& name : ListDir("out")) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;

    // The report is this run's, whole: its rows, and a link for each to a
    // picture that is there.
    EXPECT_EQ(ReadWholeFile("out/fits.csv"), r.out);
    const std::string html = ReadWholeFile("out/index.html");
    EXPECT_THAT(html, HasSubstr("(" + std::to_string(rows) + " analysed, " + std::to_string(kRecords - rows) +
                                " failed)"));
    EXPECT_EQ(Count(html, "not analysed: the run was interrupted"), kRecords - rows);
    EXPECT_EQ(Count(html, "<a href=\""), rows);
    EXPECT_EQ(Count(html, "short.dat"), 0u) << "nothing of the earlier report";
    for (size_t at = html.find("<a href=\""); at != std::string::npos; at = html.find("<a href=\"", at + 1)) {
      const std::string picture = html.substr(at + 9, html.find('"', at + 9) - at - 9);
      EXPECT_TRUE(fs::is_regular_file("out/" + picture)) << picture;
    }
  }
}

// Fields from outside, the record's name and its text lines, are quoted as
// RFC 4180 asks, and a NUL never reaches the CSV.
TEST_F(OutputsTest, CsvFieldsFromRecordsAreQuotedAndHoldNoNul) {
  const auto t = Disturbance(100);
  WriteRecord("odd.dat", t, t, std::string("a\0b", 3), "x\r\"y\", z");
  const Result r = RunTool({"--report", "out", "odd.dat"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find('\0'), std::string::npos);
  EXPECT_EQ(ReadWholeFile("out/fits.csv").find('\0'), std::string::npos);
  EXPECT_EQ(ReadWholeFile("out/index.html").find('\0'), std::string::npos);
  const auto fields = CsvFields(Lines(r.out).at(1));
  ASSERT_GE(fields.size(), 4u);
  EXPECT_EQ(Field(fields, "difficulty"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(Field(fields, "disturbance"), "x\r\"y\", z");
  EXPECT_THAT(Lines(r.out).at(1), HasSubstr(",\"x\r\"\"y\"\", z\","));
}

// A record with a huge line of junk where a value should be: its message
// quotes the start of the line only, on standard error and in the page.
TEST_F(OutputsTest, AJunkValueLineIsQuotedShortInTheMessageAndThePage) {
  std::string junk = record_;
  const size_t at = junk.find("\r\n", junk.find("Real Handle")) + 2;
  junk.insert(at, "0.000000 " + std::string(1 << 20, 'z') + std::string("\0tail", 5) + "\r\n");
  testutil::WriteWholeFile("junk.dat", junk);
  const Result r = RunTool({"--report", "out", "junk.dat"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "olvenk-fit: junk.dat: '" + std::string(60, 'z') + "\u2026' is not a valid integer value\n");
  EXPECT_LT(ReadWholeFile("out/index.html").size(), 20000u);
}

}  // namespace
