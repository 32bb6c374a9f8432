// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The real olvenk-fit under a file-size limit, with SIGXFSZ at its default as
// a shell leaves it: the PNG that does not fit is "Disk full", not a killed
// process, and no temporary file stays behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "analysis/analyze.h"
#include "app/record_writer.h"
#include "tests/test_util.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::ListDir;

struct Outcome {
  int exit_status = -1;  // -1 when killed
  int signal = 0;
  std::string err;
};

// Runs exe with args in the working directory, its files limited to limit
// bytes (0: no limit) and every signal at its default; standard error comes
// back through a pipe, which no file-size limit touches.
Outcome RunLimited(const std::string& exe, const std::vector<std::string>& args, rlim_t limit,
                   bool as_nobody = false) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    // The test process may ignore or block the signal; an exec keeps both.
    ::signal(SIGXFSZ, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    ::sigprocmask(SIG_SETMASK, &set, nullptr);
    if (as_nobody && !testutil::detail::DropToNobody()) ::_exit(124);
    if (limit != 0) {
      const rlimit rl{limit, limit};
      if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(124);
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  Outcome o;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) o.err.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) o.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) o.signal = WTERMSIG(status);
  return o;
}

constexpr const char* kOlvenkFit = OLVENK_BINARY_DIR "/olvenk-fit";

// Writes rec.dat into the working directory as the window program saves a
// run.
void SaveRecord() {
  auto s = std::make_unique<olvenk::Olvenk2>();
  auto a = std::make_unique<analysis::Analyze>();
  s->DataFileName = "rec.dat";
  for (int i = 0; i < olvenk::kSamples; ++i) {
    s->HandleRecord[i] = (i * 37) % 301 - 150;
    s->DisturbanceTable[0][0][i] = (i * 13) % 241 - 120;
  }
  olvenk::SaveRun(*s, *a);
}

TEST(SizeLimit, OlvenkFitReportsDiskFullForAPngThatDoesNotFit) {
  testutil::ScopedTempCwd cwd;
  SaveRecord();

  const Outcome full = RunLimited(kOlvenkFit, {"--png", "out.png", "rec.dat"}, 4000);
  EXPECT_EQ(full.signal, 0) << "killed by signal " << full.signal;
  EXPECT_EQ(full.exit_status, 1);
  EXPECT_THAT(full.err, HasSubstr("olvenk-fit: rec.dat: Cannot write out.png: Disk full\n"));
  EXPECT_THAT(ListDir("."), ElementsAre("rec.dat"));

  // Without the limit the same picture is written: the limit was the cause.
  const Outcome fits = RunLimited(kOlvenkFit, {"--png", "out.png", "rec.dat"}, 0);
  EXPECT_EQ(fits.exit_status, 0) << fits.err;
  EXPECT_THAT(ListDir("."), ElementsAre("out.png", "rec.dat"));
  EXPECT_GT(testutil::ReadWholeFile("out.png").size(), 4000u);
}

// In a folder the user may not write, a picture the user may write is
// rewritten in place; past the size limit it is refused before its first
// byte changes, and the earlier picture stays whole.
TEST(SizeLimit, OlvenkFitKeepsAPictureItCannotRewriteInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody";
  testutil::ScopedTempCwd cwd;
  SaveRecord();
  ASSERT_EQ(::mkdir("ro", 0755), 0);
  const std::string earlier(20000, 'e');
  ASSERT_TRUE(testutil::WriteWholeFile("ro/out.png", earlier));
  ASSERT_EQ(::chmod("ro/out.png", 0666), 0);

  const Outcome full = RunLimited(kOlvenkFit, {"--png", "ro/out.png", "rec.dat"}, 4000, true);
  EXPECT_EQ(full.signal, 0) << "killed by signal " << full.signal;
  EXPECT_EQ(full.exit_status, 1);
  EXPECT_THAT(full.err, HasSubstr("olvenk-fit: rec.dat: Cannot write ro/out.png: Disk full\n"));
  EXPECT_TRUE(testutil::ReadWholeFile("ro/out.png") == earlier) << "the earlier picture is damaged";
  EXPECT_THAT(ListDir("ro"), ElementsAre("out.png"));

  const Outcome fits = RunLimited(kOlvenkFit, {"--png", "ro/out.png", "rec.dat"}, 0, true);
  EXPECT_EQ(fits.exit_status, 0) << fits.err;
  EXPECT_EQ(testutil::ReadWholeFile("ro/out.png").substr(1, 3), "PNG");
}

}  // namespace
