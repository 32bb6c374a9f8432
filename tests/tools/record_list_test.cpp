// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The records of a run from a folder or a list instead of the command line,
// which a shell limits long before a study ends.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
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

// Writes `head` and then `spaces` blanks to out; false once the reader has gone.
bool WriteList(int out, const std::string& head, size_t spaces) {
  const std::string blanks(65536, ' ');
  for (size_t at = 0; at < head.size() + spaces;) {
    const std::string_view chunk =
        at < head.size() ? std::string_view(head).substr(at)
                         : std::string_view(blanks).substr(0, std::min(blanks.size(), head.size() + spaces - at));
    const ssize_t n = ::write(out, chunk.data(), chunk.size());
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// A process that writes the list to the pipe's end `fd`, or to the FIFO at
// `fifo` once a reader opens it, and with `endless` again and again until
// the reader goes.
pid_t Feed(int fd, const std::string& fifo, const std::string& head, size_t spaces, bool endless) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::signal(SIGPIPE, SIG_DFL);
  const int out = fifo.empty() ? fd : ::open(fifo.c_str(), O_WRONLY);
  while (WriteList(out, head, spaces) && endless) {
  }
  ::_exit(0);
}

// A list that never ends -- a pipe, a FIFO, a device -- stops the real
// executable at the bound, with the usage error that names the list and the
// bound, in bounded time and memory; a list of just the bound is read.
TEST_F(RecordListTest, AListWithoutEndStopsAtTheBound) {
  SKIP_WITH_A_MEMORY_LIMIT_UNDER_ASAN();
  constexpr size_t kBound = 16 << 20;
  const std::string line = "recs/a.dat\n";
  const size_t fill = kBound - line.size();  // blanks after the line make a list of just the bound
  ASSERT_EQ(::mkfifo("list.fifo", 0600), 0);
  {
    const int fd = ::open("over.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteList(fd, line, fill + 1));
    ::close(fd);
  }
  auto refusal = [](const std::string& list) {
    return "olvenk-fit: --files-from " + list + " holds more than 16 MiB, the most a list of records may hold\n" +
           fit::kUsage + "\n";
  };
  struct Case {
    const char* what;
    std::string list;  // --files-from's argument
    bool fed;          // given to the list through a pipe or the FIFO
    size_t spaces;     // blanks after the line
    bool endless;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"standard input, a pipe without end", "-", true, 0, true, 2, refusal("standard input")},
      {"a FIFO without end", "list.fifo", true, 0, true, 2, refusal("list.fifo")},
      {"a device without end", "/dev/zero", false, 0, false, 2, refusal("/dev/zero")},
      {"a file one byte over", "over.txt", false, 0, false, 2, refusal("over.txt")},
      {"a pipe one byte over", "-", true, fill + 1, false, 2, refusal("standard input")},
      {"a pipe of just the bound", "-", true, fill, false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const pid_t feeder =
        c.fed ? Feed(pipe_fds[1], c.list == "-" ? "" : c.list, line, c.spaces, c.endless) : pid_t{0};
    ::close(pipe_fds[1]);
    // Without the bound the list would fill this, and the run fail.
    auto data_limit = [] {
      const rlimit data{512 << 20, 512 << 20};
      return ::setrlimit(RLIMIT_DATA, &data) == 0;
    };
    const Exited r = RunExecutable({"--jobs", "1", "--files-from", c.list},
                                   {.in = pipe_fds[0], .setup = data_limit, .deadline = std::chrono::seconds(30)});
    ::close(pipe_fds[0]);
    if (feeder > 0) {
      ::kill(feeder, SIGKILL);
      ::waitpid(feeder, nullptr, 0);
    }
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(Lines(r.out).size(), c.status == 0 ? 2u : 0u) << r.out;
    // The peak counts this test's own pages at the fork too: a bound from above.
    EXPECT_LT(r.max_rss_kb, 128 << 10) << "peak memory in kB";
  }
}

}  // namespace
