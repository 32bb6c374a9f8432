// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The progress bar: its text, its rate, and that it reaches a terminal and
// nothing else.
#include "tools/olvenk_fit/progress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/test_util.h"
#include "tests/tools/fit_fixture.h"

namespace {

using namespace fittest;
using namespace fixtures;
using ::testing::HasSubstr;

constexpr char kClear[] = "\r\x1b[K";

TEST(ProgressLine, ShowsDoneOfTotalElapsedAndLeft) {
  struct Case {
    size_t done, total;
    double elapsed;
    int columns;
    const char* text;
  };
  const Case cases[] = {
      {0, 200, 0, 80, "[..............................] 0/200 records  0:00 elapsed  --:-- left"},
      // A quarter done in 30 s: 90 s left; the bar is at most 30 wide.
      {50, 200, 30, 80, "[#######.......................] 50/200 records  0:30 elapsed  1:30 left"},
      {200, 200, 3725.9, 80, "[##############################] 200/200 records  1:02:05 elapsed  0:00 left"},
      // A narrow terminal: the bar shrinks, then goes, and the line never
      // reaches the last column.
      {1, 3, 2, 60, "[######..............] 1/3 records  0:02 elapsed  0:04 left"},
      {1, 3, 2, 30, "1/3 records  0:02 elapsed"},
      {1, 3, 2, 8, ""},
  };
  for (const Case& c : cases) {
    const std::string line = fit::ProgressBar::Line(c.done, c.total, c.elapsed, c.columns);
    EXPECT_EQ(line, c.text);
    EXPECT_LT(line.size(), static_cast<size_t>(c.columns));
  }
}

// A bar on a fake clock that records what it writes.
struct FakeTerminal {
  double now = 100;
  std::vector<std::string> writes;
  fit::ProgressBar bar{[this](std::string_view s) { writes.emplace_back(s); }, [this] { return now; }, 40, 80};
};

TEST(ProgressBar, DrawsAtMostTenTimesASecond) {
  FakeTerminal t;
  // A record done every millisecond for two seconds.
  for (size_t done = 0; done < 2000; ++done) {
    t.bar.Update(done / 50);
    t.now += 0.001;
  }
  EXPECT_GE(t.writes.size(), 19u);
  EXPECT_LE(t.writes.size(), 21u);
  for (const std::string& w : t.writes) EXPECT_EQ(w.rfind(kClear, 0), 0u) << "each draw starts on a clean line";
  EXPECT_THAT(t.writes.front(), HasSubstr(" 0/40 records  0:00 elapsed"));
  EXPECT_THAT(t.writes.back(), HasSubstr("0:01 elapsed"));
}

TEST(ProgressBar, EraseClearsTheLineOnceAndOnlyWhenShown) {
  FakeTerminal t;
  t.bar.Erase();
  EXPECT_TRUE(t.writes.empty()) << "nothing drawn, nothing to erase";
  t.bar.Update(3);
  t.bar.Erase();
  t.bar.Erase();
  ASSERT_EQ(t.writes.size(), 2u);
  EXPECT_EQ(t.writes[1], kClear);
  // Drawn again only when the interval has passed.
  t.bar.Update(4);
  EXPECT_EQ(t.writes.size(), 2u);
  t.now += 0.25;
  t.bar.Update(4);
  ASSERT_EQ(t.writes.size(), 3u);
  EXPECT_THAT(t.writes[2], HasSubstr(" 4/40 records"));
}

// What the real executable writes to its standard error when that is a
// pseudo-terminal (or a pipe), with standard output going to a file.
struct Captured {
  std::string err;
  int status = -1;
  double seconds = 0;
};

// With rows_too, standard output is the same terminal as standard error.
Captured RunWithStderr(bool terminal, const std::vector<std::string>& args, bool rows_too = false) {
  const std::string exe = OLVENK_BINARY_DIR "/olvenk-fit";
  std::vector<std::string> argv_s = {exe};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  auto exec = [&] {
    if (!rows_too) {
      const int fd = ::open("rows.csv", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) _exit(120);
    }
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    _exit(121);
  };
  Captured c;
  const auto start = std::chrono::steady_clock::now();
  int master = -1;
  pid_t pid;
  if (terminal) {
    struct winsize ws {};
    ws.ws_col = 100;
    ws.ws_row = 30;
    pid = ::forkpty(&master, nullptr, nullptr, &ws);
  } else {
    int fds[2];
    if (::pipe(fds) != 0) return c;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], STDERR_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
    }
    ::close(fds[1]);
    master = fds[0];
  }
  if (pid < 0) return c;
  if (pid == 0) exec();
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      c.err.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EOF, or EIO once the child has closed the terminal
    }
  }
  ::close(master);
  ::waitpid(pid, &c.status, 0);
  c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return c;
}

TEST_F(FitToolTest, ProgressGoesToATerminalOnlyAndIsErased) {
  std::vector<std::string> args = {"--auto", "--jobs", "2"};
  for (int k = 0; k < 30; ++k) {
    const auto target = Disturbance(analysis::kSamples, k);
    args.push_back("r" + std::to_string(k) + ".dat");
    WriteRecord(args.back(), Follower(target, 5 + k % 7, k), target);
  }
  const std::string rows = RunTool(args).out;

  const Captured tty = RunWithStderr(true, args);
  EXPECT_TRUE(WIFEXITED(tty.status) && WEXITSTATUS(tty.status) == 0) << tty.status;
  EXPECT_EQ(testutil::ReadWholeFile("rows.csv"), rows) << "the rows are untouched by the bar";
  EXPECT_THAT(tty.err, HasSubstr(" 0/30 records  0:00 elapsed  --:-- left"));
  // The terminal is 100 wide: every line stays below it.
  EXPECT_THAT(tty.err, HasSubstr(std::string(kClear) + "[" + std::string(30, '.') + "] 0/30 records"));
  const size_t draws = Count(tty.err, std::string(kClear) + "[");
  EXPECT_GE(draws, 1u);
  EXPECT_LE(static_cast<double>(draws), tty.seconds * 10 + 1) << "drawn " << draws << " times in " << tty.seconds << " s";
  ASSERT_GE(tty.err.size(), 4u);
  EXPECT_EQ(tty.err.substr(tty.err.size() - 4), kClear) << "the bar is erased at the end";

  // A failing record's message gets a line of its own.
  args.insert(args.begin() + 3, "missing.dat");
  const Captured failing = RunWithStderr(true, args);
  EXPECT_TRUE(WIFEXITED(failing.status) && WEXITSTATUS(failing.status) == 1);
  const size_t at = failing.err.find("olvenk-fit: missing.dat: Cannot open missing.dat: File not found\r\n");
  ASSERT_NE(at, std::string::npos) << failing.err;
  const std::string before = failing.err.substr(0, at);
  EXPECT_TRUE(before.empty() || before.back() == '\n' || before.ends_with(kClear)) << "the message starts a line";
  args.erase(args.begin() + 3);

  const Captured pipe = RunWithStderr(false, args);
  EXPECT_TRUE(WIFEXITED(pipe.status) && WEXITSTATUS(pipe.status) == 0);
  EXPECT_EQ(pipe.err, "") << "a pipe gets none of the bar";
  EXPECT_EQ(testutil::ReadWholeFile("rows.csv"), rows);

  // Rows on the same terminal: the bar makes way for the header and for each
  // row, so every one of them stands on a line of its own.
  const Captured shared = RunWithStderr(true, args, true);
  EXPECT_TRUE(WIFEXITED(shared.status) && WEXITSTATUS(shared.status) == 0);
  std::vector<std::string> lines;
  for (size_t start = 0; start < rows.size();) {
    const size_t end = rows.find('\n', start);
    lines.push_back(rows.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 31u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("record,samples,"));
  for (const std::string& line : lines) {
    const size_t at = shared.err.find(line + "\r\n");
    ASSERT_NE(at, std::string::npos) << line << " not whole in: " << shared.err;
    const std::string before = shared.err.substr(0, at);
    EXPECT_TRUE(before.empty() || before.back() == '\n' || before.ends_with(kClear))
        << "'" << line.substr(0, 20) << "' follows '" << before.substr(before.size() > 40 ? before.size() - 40 : 0) << "'";
  }

  // One record: no bar even on a terminal.
  const Captured one = RunWithStderr(true, {"r0.dat"});
  EXPECT_EQ(one.err, "");
}

}  // namespace
