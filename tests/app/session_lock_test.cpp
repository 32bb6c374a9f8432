// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/session_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <functional>
#include <sstream>

#include "analysis/record_format.h"
#include "app/session.h"
#include "app/session_log.h"
#include "form_fixture.h"
#include "test_util.h"

namespace olvenk {
namespace {

struct ChildTry {
  int status;           // 0: locked, 1: in use, 2: another error, 125: it threw something else
  std::string message;  // what() of the refusal
};

// Tries the lock in a forked child, which has its own open of the file and
// so competes with the parent's lock as another process would.
ChildTry TryInChild(const std::string& dir, const std::string& participant) {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, "pipe failed"};
  const int status = testutil::RunInChild([&]() -> int {
    ::close(fds[0]);
    auto say = [&](const std::string& m) { (void)!::write(fds[1], m.data(), m.size()); };
    try {
      SessionLock lock(dir, participant);
      return 0;
    } catch (const SessionInUse& e) {
      say(e.what());
      return 1;
    } catch (const tk::Error& e) {
      say(e.what());
      return 2;
    }
  });
  ::close(fds[1]);
  std::string message;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) message.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  return {status, message};
}

std::string HostName() {
  char host[HOST_NAME_MAX + 1] = {};
  ::gethostname(host, sizeof host - 1);
  return host;
}

TEST(SessionLock, ASecondHolderIsToldWhoHoldsItUntilItIsReleased) {
  testutil::ScopedTempCwd cwd;
  ASSERT_EQ(::mkdir("other", 0755), 0);
  const std::time_t before = std::time(nullptr);
  auto first = std::make_unique<SessionLock>(".", "P07");
  const std::time_t after = std::time(nullptr);

  const ChildTry refused = TryInChild(".", "P07");
  EXPECT_EQ(refused.status, 1) << refused.message;
  const std::string who = "participant P07's session in " + cwd.Path() + " is in use by process " +
                          std::to_string(::getpid()) + " on host " + HostName() + " since ";
  EXPECT_THAT(refused.message, ::testing::AnyOf(who + IsoTime(before), who + IsoTime(after)));
  // The folder is named as it is, however the holder was given it.
  EXPECT_THAT(TryInChild(cwd.Path() + "/other/..", "P07").message, ::testing::StartsWith(who));

  // Another participant, or the same in another folder, is another session.
  EXPECT_EQ(TryInChild(".", "P08").status, 0);
  EXPECT_EQ(TryInChild("other", "P07").status, 0);

  first.reset();
  EXPECT_EQ(TryInChild(".", "P07").status, 0);
  // Kept for the next session, holding the last holder's line.
  const std::string line = testutil::ReadWholeFile(".P07.session.lock");
  EXPECT_THAT(line, ::testing::MatchesRegex("[0-9]+ " + HostName() + " [0-9T:+-]+\n"));
  EXPECT_THAT(line, ::testing::Not(::testing::StartsWith(std::to_string(::getpid()) + " ")));
  EXPECT_THAT(testutil::ListDir("."), ::testing::ElementsAre(".P07.session.lock", ".P08.session.lock", "other"));
}

TEST(SessionLock, AKilledHolderLeavesNoStaleLock) {
  testutil::ScopedTempCwd cwd;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  std::fflush(nullptr);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(ready[0]);
    try {
      SessionLock lock(".", "P07");
      (void)!::write(ready[1], "L", 1);
      for (;;) ::pause();
    } catch (...) {
    }
    ::_exit(1);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the holder did not lock";
  ::close(ready[0]);
  EXPECT_EQ(TryInChild(".", "P07").status, 1);
  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  ASSERT_TRUE(WIFSIGNALED(status));
  // Its line is still in the file; the lock is not.
  EXPECT_THAT(testutil::ReadWholeFile(".P07.session.lock"), ::testing::StartsWith(std::to_string(holder) + " "));
  EXPECT_NO_THROW(SessionLock(".", "P07"));
}

// The lock file is the folder's own: nothing else in its place is used,
// followed or created.
TEST(SessionLock, RefusesALockFileThatIsNotAPlainFile) {
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* why;
  } cases[] = {
      {"a link to a file", [] { ASSERT_EQ(::symlink("target", ".P07.session.lock"), 0); }, "it is a symbolic link"},
      {"a link leading nowhere", [] { ASSERT_EQ(::symlink("made", ".P07.session.lock"), 0); },
       "it is a symbolic link"},
      {"a folder", [] { ASSERT_EQ(::mkdir(".P07.session.lock", 0755), 0); }, "it is not a plain file"},
      {"a FIFO", [] { ASSERT_EQ(::mkfifo(".P07.session.lock", 0644), 0); }, "it is not a plain file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::ScopedTempCwd cwd;
    ASSERT_TRUE(testutil::WriteWholeFile("target", "kept\n"));
    c.make();
    try {
      SessionLock lock(".", "P07");
      ADD_FAILURE() << "locked";
    } catch (const SessionInUse& e) {
      ADD_FAILURE() << "in use: " << e.what();
    } catch (const tk::Error& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("Cannot lock participant P07's session with .P07.session.lock: ") + c.why);
    }
    EXPECT_EQ(testutil::ReadWholeFile("target"), "kept\n");
    EXPECT_FALSE(std::filesystem::exists("made"));
  }
}

TEST(SessionLock, TheFilesModeComesFromTheUmaskAndAFolderNotWritableIsNamed) {
  testutil::ScopedTempCwd cwd;
  const mode_t old = ::umask(027);
  { SessionLock lock(".", "P07"); }
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat(".P07.session.lock", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  ASSERT_EQ(::mkdir("shut", 0755), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int status = testutil::RunAsNobody([&]() -> int {
    try {
      SessionLock lock("shut", "P07");
    } catch (const tk::Error& e) {
      (void)!::write(fds[1], e.what(), std::strlen(e.what()));
      return 1;
    }
    return 0;
  });
  ::close(fds[1]);
  char buf[256] = {};
  (void)!::read(fds[0], buf, sizeof buf - 1);
  ::close(fds[0]);
  EXPECT_EQ(status, 1);
  EXPECT_STREQ(buf, "Cannot lock participant P07's session with shut/.P07.session.lock: File access denied");
}

// A second instance of a study stops before its window, says who holds the
// session and logs nothing; with the first gone, the session carries on.
TEST(OpenStudy, ASecondInstanceOfASessionStopsAndLogsNothing) {
  testutil::ScopedTempCwd cwd;
  ASSERT_TRUE(testutil::WriteWholeFile("study.csv", "difficulty,disturbance\n1,4\n3,10\n"));
  // Run 1 is done, so that a second start would log it as skipped.
  const std::string record = record::FormatRecord(std::vector<int32_t>(3600, 5), std::vector<int32_t>(3600, 7),
                                                  std::vector<int32_t>(3600, 2), {"1", "4", "C:\\P07_01.dat"});
  ASSERT_TRUE(testutil::WriteWholeFile("P07_01.dat", record));
  testing::ErrorRecorder recorder;
  Olvenk2 state;
  analysis::Analyze analysis;
  StudyStart first = OpenStudy("study.csv", std::string("P07"), state, analysis);
  ASSERT_NE(first.session, nullptr);
  const std::string log = testutil::ReadWholeFile("P07.session.csv");

  std::ostringstream err;
  std::streambuf* old = std::cerr.rdbuf(err.rdbuf());
  StudyStart second = OpenStudy("study.csv", std::string("P07"), state, analysis);
  std::cerr.rdbuf(old);
  EXPECT_EQ(second.session, nullptr);
  EXPECT_EQ(second.status, 1);
  EXPECT_TRUE(recorder.messages.empty()) << recorder.messages.front();
  EXPECT_THAT(err.str(), ::testing::StartsWith("olvenk: participant P07's session in " + cwd.Path() +
                                               " is in use by process " + std::to_string(::getpid()) + " on host "));
  EXPECT_EQ(testutil::ReadWholeFile("P07.session.csv"), log);

  first = StudyStart();
  StudyStart third = OpenStudy("study.csv", std::string("P07"), state, analysis);
  EXPECT_NE(third.session, nullptr);
  EXPECT_EQ(third.status, 0);
}

}  // namespace
}  // namespace olvenk
