// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// Shared fixtures of the batch tool's tests: a fresh working directory per
// test, the tool run in-process or as the real executable, and the names
// the tests read files and check text with (record files: tests/fixtures).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/analyze.h"
#include "tests/fixtures/record_files.h"
#include "tests/test_util.h"
#include "tools/olvenk_fit/fit_tool.h"

// AddressSanitizer maps its shadow memory at start, past any data or
// address-space limit a test sets for a child: such a test runs only in the
// plain build.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_WITH_A_MEMORY_LIMIT_UNDER_ASAN() GTEST_SKIP() << "AddressSanitizer cannot start under a data limit"
#else
#define SKIP_WITH_A_MEMORY_LIMIT_UNDER_ASAN() (void)0
#endif

namespace fittest {

namespace fs = std::filesystem;
using namespace fixtures;
using testutil::ListDir;
using testutil::ReadWholeFile;
using testutil::WriteWholeFile;
using ::testing::HasSubstr;
using ::testing::Not;

// Each test runs in a fresh temporary working directory.
class FitToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    char tmpl[] = "/tmp/olvenk-fit-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }

 private:
  std::filesystem::path old_, dir_;
};

// Two runs of participant p1, p1_a.dat and p1_b.dat: the smallest study.
class TwoRunsTest : public FitToolTest {
 protected:
  void SetUp() override {
    FitToolTest::SetUp();
    const auto t = Disturbance(300, 1);
    WriteRecord("p1_a.dat", Follower(t, 3, 3), t);
    WriteRecord("p1_b.dat", Follower(t, 4, 2), t);
  }
};

struct Result {
  int code;
  std::string out, err;
};

inline Result RunTool(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int code = fit::RunFitTool(args, out, err);
  return {code, out.str(), err.str()};
}

// How the real executable ended (RunExecutable).
struct Exited {
  int status = -1;  // the exit status; -1 when a signal ended it
  int signal = 0;
  bool timed_out = false;  // killed at the deadline
  std::string out, err;
  long max_rss_kb = 0;  // its peak resident memory, counting the pages of the fork before the exec
};

// How RunExecutable runs it.
struct Run {
  int in = -1;  // its standard input; -1: /dev/null
  // Runs in the child before the exec; false ends it with status 124.
  std::function<bool()> setup = [] { return true; };
  // Killed once this has passed, so that a test of input without end ends.
  std::chrono::seconds deadline = std::chrono::seconds(60);
  // Called with what it has printed so far each time more comes.
  std::function<void(pid_t pid, const std::string& out)> watch = nullptr;
};

// Runs the real olvenk-fit with args as a shell starts it: every signal at
// its default, none blocked.
inline Exited RunExecutable(const std::vector<std::string>& args, const Run& how = {}) {
  Exited result;
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return result;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return result;
  if (pid == 0) {
    const int input = how.in >= 0 ? how.in : ::open("/dev/null", O_RDONLY);
    if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(out_pipe[1], STDOUT_FILENO) < 0 ||
        ::dup2(err_pipe[1], STDERR_FILENO) < 0)
      ::_exit(124);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!how.setup()) ::_exit(124);
    const std::string exe = OLVENK_BINARY_DIR "/olvenk-fit";
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  const auto end = std::chrono::steady_clock::now() + how.deadline;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* into[2] = {&result.out, &result.err};
  for (int open = 2; open > 0;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      result.timed_out = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        into[k]->append(buf, static_cast<size_t>(n));
        if (k == 0 && how.watch) how.watch(pid, result.out);
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[k].fd);
        fds[k].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.max_rss_kb = usage.ru_maxrss;
  return result;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Splits one CSV line, undoing the quoting of fields.
inline std::vector<std::string> CsvFields(const std::string& line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
      fields.back() += '"';
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

// A row's field by its column's name, where the tool's header puts it (with
// --predict's column last).
inline std::string Field(const std::vector<std::string>& row, const std::string& name) {
  const std::vector<std::string> names = fit::RowHeaderNames(true);
  const auto at = std::find(names.begin(), names.end(), name);
  if (at == names.end()) {
    ADD_FAILURE() << "no column " << name;
    return {};
  }
  const auto i = static_cast<size_t>(at - names.begin());
  if (i >= row.size()) {
    ADD_FAILURE() << "a row of " << row.size() << " fields has no " << name;
    return {};
  }
  return row[i];
}

inline uint64_t Bits(double v) { return std::bit_cast<uint64_t>(v); }
inline uint64_t BitsOf(const std::string& text) { return Bits(std::strtod(text.c_str(), nullptr)); }

// How often `what` occurs in `text`.
inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace fittest
