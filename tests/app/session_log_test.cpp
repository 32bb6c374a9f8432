// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The session log's name in a folder others may write: what is in the way
// of it is refused by what it is, and nothing is written where a link leads.
#include "app/session_log.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/test_util.h"

namespace olvenk {
namespace {

using testutil::ReadWholeFile;

constexpr uid_t kUserB = 65533;  // the participant's account; A is nobody

// The message of what body throws in a child that runs as uid, or "". An
// alarm ends the child after 5 s, so that an open that waits fails its case.
std::string RunAs(uid_t uid, const std::function<void()>& body) {
  return testutil::detail::ErrorInChild(
      [uid] {
        ::alarm(5);
        return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 &&
               ::setresuid(uid, uid, uid) == 0;
      },
      body);
}

SessionRow Row() {
  SessionRow r;
  r.run = 1;
  r.block = "B1";
  r.record = "P07_01.dat";
  r.outcome = "saved";
  return r;
}

// A shared folder (mode 1777) where user A has put things under the name of
// user B's session log. A link there once had B's rows, block texts and all,
// appended to B's own file where it led (a shell's start-up file among them).
TEST(SessionLog, WhatAnotherUserPutUnderItsNameInASharedFolderIsRefused) {
  SKIP_UNLESS_ROOT();
  testutil::ScopedTempCwd cwd;
  ASSERT_EQ(::mkdir("shared", 01777), 0);
  ASSERT_EQ(::chmod("shared", 01777), 0);
  ASSERT_EQ(::mkdir("home_b", 0755), 0);
  ASSERT_EQ(::chown("home_b", kUserB, kUserB), 0);
  ASSERT_TRUE(testutil::WriteWholeFile("home_b/.profile", "export PATH\n"));
  ASSERT_EQ(::chown("home_b/.profile", kUserB, kUserB), 0);
  const std::string profile = cwd.Path() + "/home_b/.profile";
  ASSERT_EQ(RunAs(testutil::kNobodyUid, [&] {
              if (::symlink(profile.c_str(), "shared/link.session.csv") != 0 ||
                  ::symlink("../home_b/none", "shared/dangling.session.csv") != 0 ||
                  ::mkfifo("shared/fifo.session.csv", 0666) != 0 || ::mkdir("shared/dir.session.csv", 0777) != 0)
                throw std::runtime_error("setting up as A failed");
              const int fd = ::open("shared/theirs.session.csv", O_WRONLY | O_CREAT | O_EXCL, 0666);
              if (fd < 0 || ::fchmod(fd, 0666) != 0) throw std::runtime_error("creating A's log failed");
              ::close(fd);
            }),
            "");
  struct Case {
    const char* name;
    const char* why;
  };
  for (const Case c : {
           Case{"link", "is a symbolic link; a session log is never written through one"},
           Case{"dangling", "is a symbolic link; a session log is never written through one"},
           Case{"fifo", "is a FIFO"},
           Case{"dir", "is a folder"},
           Case{"theirs",
                "belongs to another user (uid 65534); a session log is only appended to when it is the user's own"},
       }) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("shared/") + c.name + ".session.csv";
    const std::string message = "Cannot write " + path + ": " + c.why;
    EXPECT_EQ(RunAs(kUserB, [&] { SessionLog(path).Open(); }), message);
    EXPECT_EQ(RunAs(kUserB, [&] { SessionLog(path).Append(Row()); }), message);
  }
  EXPECT_EQ(ReadWholeFile("home_b/.profile"), "export PATH\n");
  EXPECT_EQ(ReadWholeFile("shared/theirs.session.csv"), "");
  struct stat st;
  EXPECT_NE(::lstat("home_b/none", &st), 0) << "nothing was created where the dangling link leads";

  // A FIFO that someone reads from opens at once, and is refused all the same.
  const int reader = ::open("shared/fifo.session.csv", O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(RunAs(kUserB, [] { SessionLog("shared/fifo.session.csv").Open(); }),
            "Cannot write shared/fifo.session.csv: is a FIFO");
  char byte;
  EXPECT_LE(::read(reader, &byte, 1), 0) << "nothing was written into the FIFO";
  ::close(reader);

  // B's own log in the same folder is written, and appended to.
  EXPECT_EQ(RunAs(kUserB, [] {
              SessionLog log("shared/P07.session.csv");
              log.Open();
              log.Append(Row());
            }),
            "");
  EXPECT_EQ(ReadWholeFile("shared/P07.session.csv").substr(0, 8), "run,bloc");
  ASSERT_EQ(::stat("shared/P07.session.csv", &st), 0);
  EXPECT_EQ(st.st_uid, kUserB);
}

}  // namespace
}  // namespace olvenk
