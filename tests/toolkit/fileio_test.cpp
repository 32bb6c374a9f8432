// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolkit/fileio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <string>
#include <vector>

#include "tests/test_util.h"
#include "toolkit/errors.h"

namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using testutil::ListDir;
using testutil::ReadWholeFile;
using testutil::ScopedTempCwd;
using testutil::WriteWholeFile;

// The code and message of the input/output error f raises.
struct IoFailure {
  int code = -1;
  std::string message;
};
template <class F>
IoFailure CatchIo(F&& f) {
  try {
    f();
  } catch (const tk::EInOutError& e) {
    return {e.Code(), e.what()};
  }
  return {};
}

TEST(ReadWholeFile, ReadsUpToTheBoundAndRefusesALargerFileUnread) {
  ScopedTempCwd cwd;
  const std::string bytes = std::string("a\0b\r\n", 5) + std::string(70000, 'z');  // more than one read
  ASSERT_TRUE(WriteWholeFile("f", bytes));
  std::vector<std::string> refused;
  auto note = [&](const std::string& size) { refused.push_back(size); };
  EXPECT_EQ(tk::ReadWholeFile("f", bytes.size(), note), bytes);
  EXPECT_TRUE(refused.empty());
  // One byte over: the handler hears the size; should it not raise, the
  // read still fails rather than return a part.
  try {
    tk::ReadWholeFile("f", bytes.size() - 1, note);
    ADD_FAILURE() << "no error";
  } catch (const tk::Error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot read f: more than 70004 bytes");
  }
  EXPECT_EQ(refused, std::vector<std::string>{"70005 bytes"});
  // Open failures read as failed opens, a directory among them.
  ASSERT_EQ(::mkdir("dir", 0755), 0);
  EXPECT_EQ(CatchIo([&] { tk::ReadWholeFile("dir", 10, note); }).message, "Cannot open dir: File access denied");
  EXPECT_EQ(CatchIo([&] { tk::ReadWholeFile("none", 10, note); }).message, "Cannot open none: File not found");
}

TEST(ReadExact, ReadsTheFirstBytesOrFailsBeyondTheEnd) {
  ScopedTempCwd cwd;
  struct Case {
    size_t file_size;
    bool ok;
  };
  const size_t n = 1000;
  for (const Case c : {Case{n, true}, Case{n + 1, true}, Case{n + 5000, true}, Case{n - 1, false}, Case{0, false}}) {
    SCOPED_TRACE(c.file_size);
    std::string bytes(c.file_size, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    ASSERT_TRUE(WriteWholeFile("f", bytes));
    std::vector<char> buf(n, 'x');
    const IoFailure f = CatchIo([&] { tk::ReadExact("f", buf.data(), n); });
    if (c.ok) {
      EXPECT_EQ(f.code, -1) << f.message;
      EXPECT_EQ(std::string(buf.data(), n), bytes.substr(0, n));
    } else {
      EXPECT_EQ(f.code, tk::kIoReadBeyondEnd);
      EXPECT_EQ(f.message, "Cannot read f: Read beyond end of file");
    }
    EXPECT_EQ(ReadWholeFile("f"), bytes);  // reading never changes the file
  }
}

TEST(ReadExact, TellsAMissingFileFromOneThatCannotBeOpened) {
  ScopedTempCwd cwd;
  char buf[4] = {'a', 'b', 'c', 'd'};
  EXPECT_FALSE(tk::ReadExactIfPresent("absent", buf, sizeof buf));
  EXPECT_EQ(std::string(buf, 4), "abcd");
  const IoFailure missing = CatchIo([&] { tk::ReadExact("absent", buf, sizeof buf); });
  EXPECT_EQ(missing.code, tk::kIoFileNotFound);
  EXPECT_EQ(missing.message, "Cannot read absent: File not found");

  ASSERT_EQ(::mkdir("dir", 0755), 0);
  const IoFailure dir = CatchIo([&] { tk::ReadExactIfPresent("dir", buf, sizeof buf); });
  EXPECT_EQ(dir.code, tk::kIoAccessDenied);
  EXPECT_THAT(dir.message, EndsWith("File access denied"));
}

TEST(ReadExact, AnUnreadableFileIsAccessDenied) {
  SKIP_UNLESS_ROOT();
  ScopedTempCwd cwd;
  char buf[4];
  ASSERT_TRUE(WriteWholeFile("secret", "12345678"));
  ASSERT_EQ(::chmod("secret", 0200), 0);
  const std::string denied = testutil::ErrorAsNobody([&] { tk::ReadExactIfPresent("secret", buf, sizeof buf); });
  EXPECT_EQ(denied, "Cannot read secret: File access denied");

  // Read-only is all a read needs.
  ASSERT_EQ(::chmod("secret", 0444), 0);
  EXPECT_EQ(testutil::ErrorAsNobody([&] {
              char b[4];
              if (!tk::ReadExactIfPresent("secret", b, sizeof b) || std::string(b, 4) != "1234")
                throw std::runtime_error("wrong contents");
            }),
            "");
}

TEST(WriteFileAtomic, CreatesAndReplacesWithoutLeavingATemporaryFile) {
  ScopedTempCwd cwd;
  const std::string first(70000, 'a');
  tk::WriteFileAtomic("rec.dat", first.data(), first.size());
  EXPECT_EQ(ReadWholeFile("rec.dat"), first);

  ASSERT_EQ(::chmod("rec.dat", 0640), 0);
  const std::string second = "shorter";
  tk::WriteFileAtomic("rec.dat", second.data(), second.size());
  EXPECT_EQ(ReadWholeFile("rec.dat"), second);
  struct stat st;
  ASSERT_EQ(::stat("rec.dat", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // the replaced file's permissions stay
  EXPECT_THAT(ListDir("."), ElementsAre("rec.dat"));

  tk::WriteFileAtomic("empty", "", 0);
  EXPECT_EQ(ReadWholeFile("empty"), "");

  ASSERT_EQ(::mkdir("sub", 0755), 0);
  tk::WriteFileAtomic("sub/x.dat", second.data(), second.size());
  EXPECT_EQ(ReadWholeFile("sub/x.dat"), second);
  EXPECT_THAT(ListDir("sub"), ElementsAre("x.dat"));
  EXPECT_THAT(ListDir("."), ElementsAre("empty", "rec.dat", "sub"));
}

// Each failure raises its message, keeps the earlier file byte for byte and
// leaves no temporary file behind.
TEST(WriteFileAtomic, AShortWriteIsDiskFullAndKeepsTheEarlierFile) {
  ScopedTempCwd cwd;
  const std::string earlier = "earlier contents\r\n";
  const std::string fresh(5000, 'n');
  ASSERT_TRUE(WriteWholeFile("rec.dat", earlier));
  // A file-size limit makes the write stop short and then fail with EFBIG.
  for (const off_t limit : {off_t{0}, off_t{1000}, off_t{4999}}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(testutil::ErrorWithFileSizeLimit(limit, [&] { tk::WriteFileAtomic("rec.dat", fresh.data(), fresh.size()); }),
              "Cannot write rec.dat: Disk full");
    EXPECT_EQ(ReadWholeFile("rec.dat"), earlier);
    EXPECT_THAT(ListDir("."), ElementsAre("rec.dat"));
  }
}

TEST(WriteFileAtomic, PermissionFailuresKeepTheEarlierFile) {
  SKIP_UNLESS_ROOT();
  ScopedTempCwd cwd;
  const std::string earlier = "earlier contents\r\n";
  const std::string fresh(5000, 'n');
  ASSERT_TRUE(WriteWholeFile("rec.dat", earlier));

  // A directory nobody may write in, with a file nobody may write.
  ASSERT_EQ(::chmod(cwd.Path().c_str(), 0755), 0);
  EXPECT_EQ(testutil::ErrorAsNobody([&] { tk::WriteFileAtomic("rec.dat", fresh.data(), fresh.size()); }),
            "Cannot write rec.dat: File access denied");
  EXPECT_EQ(testutil::ErrorAsNobody([&] { tk::WriteFileAtomic("new.dat", fresh.data(), fresh.size()); }),
            "Cannot write new.dat: File access denied");
  EXPECT_EQ(ReadWholeFile("rec.dat"), earlier);
  EXPECT_THAT(ListDir("."), ElementsAre("rec.dat"));
  ASSERT_EQ(::chmod(cwd.Path().c_str(), 0777), 0);

  // A read-only file in a writable directory is not replaced behind its back.
  ASSERT_EQ(::chmod("rec.dat", 0444), 0);
  EXPECT_EQ(testutil::ErrorAsNobody([&] { tk::WriteFileAtomic("rec.dat", fresh.data(), fresh.size()); }),
            "Cannot write rec.dat: File access denied");
  EXPECT_EQ(ReadWholeFile("rec.dat"), earlier);
  EXPECT_THAT(ListDir("."), ElementsAre("rec.dat"));
}

// Writing a record in place used to work in a folder the user cannot write;
// there the file is rewritten in place, and a failure of that write is
// reported as any other.
TEST(WriteFileAtomic, AWritableFileInAnUnwritableFolderIsRewrittenInPlace) {
  SKIP_UNLESS_ROOT();
  ScopedTempCwd cwd;
  const std::string earlier(3000, 'e');
  const std::string fresh(2000, 'n');  // shorter: the rest must not stay
  ASSERT_TRUE(WriteWholeFile("rec.dat", earlier));
  ASSERT_EQ(::chmod("rec.dat", 0666), 0);
  ASSERT_EQ(::chmod(cwd.Path().c_str(), 0755), 0);
  struct stat before;
  ASSERT_EQ(::stat("rec.dat", &before), 0);

  EXPECT_EQ(testutil::ErrorAsNobody([&] { tk::WriteFileAtomic("rec.dat", fresh.data(), fresh.size()); }), "");
  EXPECT_EQ(ReadWholeFile("rec.dat"), fresh);
  struct stat after;
  ASSERT_EQ(::stat("rec.dat", &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0666u);
  EXPECT_THAT(ListDir("."), ElementsAre("rec.dat"));

  const std::string disk_full = testutil::detail::ErrorInChild(
      [] { return testutil::detail::DropToNobody() && testutil::detail::LimitFileSize(500); },
      [&] { tk::WriteFileAtomic("rec.dat", earlier.data(), earlier.size()); });
  EXPECT_EQ(disk_full, "Cannot write rec.dat: Disk full");
  EXPECT_EQ(ReadWholeFile("rec.dat"), earlier.substr(0, 500));  // what the limit let through
  EXPECT_THAT(ListDir("."), ElementsAre("rec.dat"));
}

// Through a symbolic link, or a chain of them, the file the name resolves
// to is replaced, beside itself; the links stay links.
TEST(WriteFileAtomic, WritesThroughSymbolicLinks) {
  ScopedTempCwd cwd;
  ASSERT_EQ(::mkdir("runs", 0755), 0);
  ASSERT_TRUE(WriteWholeFile("runs/rec.dat", "earlier"));
  ASSERT_EQ(::chmod("runs/rec.dat", 0640), 0);
  ASSERT_EQ(::symlink("runs/rec.dat", "link.dat"), 0);                        // relative to the link
  ASSERT_EQ(::symlink("../link.dat", "runs/chain.dat"), 0);                   // a link to a link
  ASSERT_EQ(::symlink((cwd.Path() + "/runs/rec.dat").c_str(), "abs.dat"), 0);  // absolute
  ASSERT_EQ(::symlink("runs/new.dat", "dangling.dat"), 0);

  struct Case {
    const char* name;
    const char* target;
  };
  for (const Case c : {Case{"link.dat", "runs/rec.dat"}, Case{"runs/chain.dat", "runs/rec.dat"},
                       Case{"abs.dat", "runs/rec.dat"}, Case{"dangling.dat", "runs/new.dat"}}) {
    SCOPED_TRACE(c.name);
    const std::string contents = std::string("written through ") + c.name;
    tk::WriteFileAtomic(c.name, contents.data(), contents.size());
    EXPECT_EQ(ReadWholeFile(c.target), contents);
    struct stat st;
    ASSERT_EQ(::lstat(c.name, &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
  struct stat st;
  ASSERT_EQ(::stat("runs/rec.dat", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_THAT(ListDir("."), ElementsAre("abs.dat", "dangling.dat", "link.dat", "runs"));
  EXPECT_THAT(ListDir("runs"), ElementsAre("chain.dat", "new.dat", "rec.dat"));

  // A loop of links leads to no file at all.
  ASSERT_EQ(::symlink("loop-b", "loop-a"), 0);
  ASSERT_EQ(::symlink("loop-a", "loop-b"), 0);
  const IoFailure loop = CatchIo([] { tk::WriteFileAtomic("loop-a", "x", 1); });
  EXPECT_EQ(loop.message, "Cannot write loop-a: I/O error " + std::to_string(ELOOP));
  EXPECT_THAT(ListDir("."), ElementsAre("abs.dat", "dangling.dat", "link.dat", "loop-a", "loop-b", "runs"));
}

TEST(WriteFileAtomic, RefusesNamesItCannotCreate) {
  ScopedTempCwd cwd;
  ASSERT_EQ(::mkdir("Distable", 0755), 0);
  ASSERT_TRUE(WriteWholeFile("Distable/inside", "x"));
  struct Case {
    std::string path;
    int code;
    std::string message;
  };
  const std::string long_name(256, 'n');
  const std::vector<Case> cases = {
      {"Distable", tk::kIoAccessDenied, "File access denied"},
      {long_name + ".dat", tk::kIoInvalidFilename, "Invalid filename"},
      {"no_such_dir/rec.dat", tk::kIoFileNotFound, "File not found"},
      {"", tk::kIoFileNotFound, "File not found"},
      {"Distable/inside/x", tk::kIoFileNotFound, "File not found"},  // ENOTDIR
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const IoFailure f = CatchIo([&] { tk::WriteFileAtomic(c.path, "abc", 3); });
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.message, "Cannot write " + c.path + ": " + c.message);
  }
  EXPECT_THAT(ListDir("."), ElementsAre("Distable"));
  EXPECT_THAT(ListDir("Distable"), ElementsAre("inside"));
  EXPECT_EQ(ReadWholeFile("Distable/inside"), "x");

  // A long name the file system does accept still gets its temporary file.
  const std::string longest(255, 'k');
  tk::WriteFileAtomic(longest, "abc", 3);
  EXPECT_EQ(ReadWholeFile(longest), "abc");
  EXPECT_THAT(ListDir("."), ElementsAre("Distable", longest));
}

}  // namespace
