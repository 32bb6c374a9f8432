// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolkit/fileio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>

#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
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

// The message of what body throws in a child that runs as uid (its own
// group, no others), or "" when it throws nothing.
std::string RunAs(uid_t uid, const std::function<void()>& body) {
  return testutil::detail::ErrorInChild(
      [uid] {
        return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 &&
               ::setresuid(uid, uid, uid) == 0;
      },
      body);
}

// The message of what body throws in a child that an alarm ends after 5 s,
// so that a call that waits fails its case instead of holding the test.
std::string InChildWithAlarm(const std::function<void()>& body) {
  return testutil::detail::ErrorInChild(
      [] {
        ::alarm(5);
        return true;
      },
      body);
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
  EXPECT_EQ(CatchIo([&] { tk::ReadWholeFile("dir", 10, note); }).message, "Cannot open dir: is a folder");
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
  EXPECT_EQ(dir.message, "Cannot read dir: is a folder");
}

// A FIFO with no writer once held the reader in its open, where no signal's
// handler could free it; a folder or a device is no file to read either.
TEST(ReadWholeFile, RefusesWhatIsNotAFileWithoutWaiting) {
  ScopedTempCwd cwd;
  ASSERT_EQ(::mkfifo("pipe", 0600), 0);
  ASSERT_EQ(::mkdir("dir", 0755), 0);
  struct Case {
    const char* path;
    const char* what;
  };
  for (const Case c : {Case{"pipe", "is a FIFO"}, Case{"dir", "is a folder"}, Case{"/dev/null", "is a device"},
                       Case{"/dev/zero", "is a device"}}) {
    SCOPED_TRACE(c.path);
    const std::string path = c.path;
    char buf[4];
    const std::string whole = InChildWithAlarm([&] { tk::ReadWholeFile(path, 100, [](const std::string&) {}); });
    EXPECT_EQ(whole, "Cannot open " + path + ": " + c.what);
    EXPECT_EQ(InChildWithAlarm([&] { tk::ReadExact(path, buf, sizeof buf); }), "Cannot read " + path + ": " + c.what);
    EXPECT_EQ(InChildWithAlarm([&] { tk::ReadExactIfPresent(path, buf, sizeof buf); }),
              "Cannot read " + path + ": " + c.what);
  }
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

// The two forms of WriteFileAtomic, which share one body: the bytes given
// whole, and the same bytes made by a writer in pieces of uneven sizes,
// some of them across the streamed form's 64 KiB chunks and some larger.
struct Variant {
  const char* name;
  void (*write)(const std::string& path, std::string_view bytes, tk::Links links);
};
const Variant kVariants[] = {
    {"whole", [](const std::string& path, std::string_view bytes,
                 tk::Links links) { tk::WriteFileAtomic(path, bytes.data(), bytes.size(), links); }},
    {"streamed",
     [](const std::string& path, std::string_view bytes, tk::Links links) {
       tk::WriteFileAtomic(
           path,
           [bytes](tk::WriteSink& sink) {
             constexpr size_t kPieces[] = {1, 65535, 7, 70000, 3};
             for (size_t at = 0, k = 0; at < bytes.size(); ++k) {
               const size_t n = std::min(kPieces[k % std::size(kPieces)], bytes.size() - at);
               sink.Write(bytes.substr(at, n));
               at += n;
             }
           },
           links);
     }},
};

// The form the running test writes with; a global, so that the children the
// tests fork and the lambdas they hand over need nothing captured.
const Variant* g_variant = &kVariants[0];
void Write(const std::string& path, std::string_view bytes, tk::Links links = tk::Links::kReplace) {
  g_variant->write(path, bytes, links);
}

class AtomicWrite : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override { g_variant = &GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(BothForms, AtomicWrite, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

TEST_P(AtomicWrite, CreatesAndReplacesWithoutLeavingATemporaryFile) {
  ScopedTempCwd cwd;
  const std::string first(70000, 'a');
  Write("rec.dat", first);
  EXPECT_EQ(ReadWholeFile("rec.dat"), first);

  ASSERT_EQ(::chmod("rec.dat", 0640), 0);
  const std::string second = "shorter";
  Write("rec.dat", second);
  EXPECT_EQ(ReadWholeFile("rec.dat"), second);
  struct stat st;
  ASSERT_EQ(::stat("rec.dat", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // the replaced file's permissions stay
  EXPECT_THAT(ListDir("."), ElementsAre("rec.dat"));

  Write("empty", "");
  EXPECT_EQ(ReadWholeFile("empty"), "");

  ASSERT_EQ(::mkdir("sub", 0755), 0);
  Write("sub/x.dat", second);
  EXPECT_EQ(ReadWholeFile("sub/x.dat"), second);
  EXPECT_THAT(ListDir("sub"), ElementsAre("x.dat"));
  EXPECT_THAT(ListDir("."), ElementsAre("empty", "rec.dat", "sub"));
}

// A new file takes the umask as it is when the file is made, not as it was
// when the program started.
TEST(WriteFileAtomic, ANewFileTakesTheUmaskOfTheMoment) {
  ScopedTempCwd cwd;
  for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}, mode_t{0}}) {
    const std::string name = "m" + std::to_string(mask);
    const mode_t old = ::umask(mask);
    tk::WriteFileAtomic(name, "x", 1);
    ::umask(old);
    struct stat st;
    ASSERT_EQ(::stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask) << "umask " << std::oct << mask;
  }
}

// Writers on several threads at once, as the batch tool's jobs write their
// reports: under umask 022 every new file is 0644, never writable by all, and
// the process's umask is still 022 afterwards.
TEST(WriteFileAtomic, WritersOnManyThreadsKeepTheUmask) {
  ScopedTempCwd cwd;
  constexpr int kThreads = 8, kFiles = 250;
  const mode_t old = ::umask(022);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < kFiles; ++i) {
        const std::string name = std::to_string(t) + "-" + std::to_string(i) + ".txt";
        tk::WriteFileAtomic(name, name.data(), name.size());
      }
    });
  for (std::thread& w : writers) w.join();
  EXPECT_EQ(::umask(old), 022u);
  const std::vector<std::string> names = ListDir(".");
  EXPECT_EQ(names.size(), std::size_t{kThreads * kFiles});
  std::vector<std::string> wrong;
  for (const std::string& name : names) {
    struct stat st;
    ASSERT_EQ(::stat(name.c_str(), &st), 0) << name;
    if ((st.st_mode & 07777) != 0644) wrong.push_back(name);
  }
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " files not 0644, " << wrong.front() << " the first";
}

// Each failure raises its message, keeps the earlier file byte for byte and
// leaves no temporary file behind.
TEST_P(AtomicWrite, AShortWriteIsDiskFullAndKeepsTheEarlierFile) {
  ScopedTempCwd cwd;
  const std::string earlier = "earlier contents\r\n";
  const std::string fresh(5000, 'n');
  ASSERT_TRUE(WriteWholeFile("rec.dat", earlier));
  // A file-size limit makes the write stop short and then fail with EFBIG.
  for (const off_t limit : {off_t{0}, off_t{1000}, off_t{4999}}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(testutil::ErrorWithFileSizeLimit(limit, [&] { Write("rec.dat", fresh); }),
              "Cannot write rec.dat: Disk full");
    EXPECT_EQ(ReadWholeFile("rec.dat"), earlier);
    EXPECT_THAT(ListDir("."), ElementsAre("rec.dat"));
  }
}

TEST_P(AtomicWrite, PermissionFailuresKeepTheEarlierFile) {
  SKIP_UNLESS_ROOT();
  ScopedTempCwd cwd;
  const std::string earlier = "earlier contents\r\n";
  const std::string fresh(5000, 'n');
  ASSERT_TRUE(WriteWholeFile("rec.dat", earlier));

  // A directory nobody may write in, with a file nobody may write.
  ASSERT_EQ(::chmod(cwd.Path().c_str(), 0755), 0);
  EXPECT_EQ(testutil::ErrorAsNobody([&] { Write("rec.dat", fresh); }),
            "Cannot write rec.dat: File access denied");
  EXPECT_EQ(testutil::ErrorAsNobody([&] { Write("new.dat", fresh); }),
            "Cannot write new.dat: File access denied");
  EXPECT_EQ(ReadWholeFile("rec.dat"), earlier);
  EXPECT_THAT(ListDir("."), ElementsAre("rec.dat"));
  ASSERT_EQ(::chmod(cwd.Path().c_str(), 0777), 0);

  // A read-only file in a writable directory is not replaced behind its back.
  ASSERT_EQ(::chmod("rec.dat", 0444), 0);
  EXPECT_EQ(testutil::ErrorAsNobody([&] { Write("rec.dat", fresh); }),
            "Cannot write rec.dat: File access denied");
  EXPECT_EQ(ReadWholeFile("rec.dat"), earlier);
  EXPECT_THAT(ListDir("."), ElementsAre("rec.dat"));
}

// A fault of the in-place rewrite's writes: every write fails with EIO.
int FailEveryWrite(size_t, size_t&) { return EIO; }
// Lets the first 1000 bytes through, then fails with EIO.
int FailAfter1000(size_t written, size_t& length) {
  if (written >= 1000) return EIO;
  length = std::min(length, 1000 - written);
  return 0;
}

// Writing a record in place used to work in a folder the user cannot write;
// there the file is rewritten in place. A write that cannot fit is refused
// before the first byte changes, and one that fails half way gets the old
// bytes back: the earlier record is never lost.
TEST_P(AtomicWrite, AWritableFileInAnUnwritableFolderIsRewrittenInPlace) {
  SKIP_UNLESS_ROOT();
  ScopedTempCwd cwd;
  const std::string earlier(3000, 'e');
  const std::string fresh(2000, 'n');  // shorter: the rest must not stay
  ASSERT_TRUE(WriteWholeFile("rec.dat", earlier));
  ASSERT_EQ(::chmod("rec.dat", 0666), 0);
  ASSERT_EQ(::chmod(cwd.Path().c_str(), 0755), 0);
  struct stat before;
  ASSERT_EQ(::stat("rec.dat", &before), 0);

  EXPECT_EQ(testutil::ErrorAsNobody([&] { Write("rec.dat", fresh); }), "");
  EXPECT_EQ(ReadWholeFile("rec.dat"), fresh);
  struct stat after;
  ASSERT_EQ(::stat("rec.dat", &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0666u);
  EXPECT_THAT(ListDir("."), ElementsAre("rec.dat"));

  struct Case {
    const char* what;
    off_t limit;  // 0: none
    tk::WriteFault fault;
    const char* message;
  };
  // Past the size limit nothing is written at all: the fault would show
  // as an input/output error if a write were tried.
  for (const Case c : {Case{"size limit", 500, FailEveryWrite, "Disk full"},
                       Case{"limit below the old size", 2500, FailEveryWrite, "Disk full"},
                       Case{"write fails half way", 0, FailAfter1000, "Input/output error (I/O error 5)"},
                       Case{"write fails at once", 0, FailEveryWrite, "Input/output error (I/O error 5)"}}) {
    SCOPED_TRACE(c.what);
    const std::string message = testutil::detail::ErrorInChild(
        [&] { return testutil::detail::DropToNobody() && (c.limit == 0 || testutil::detail::LimitFileSize(c.limit)); },
        [&] {
          tk::SetWriteFaultForTesting(c.fault);
          Write("rec.dat", earlier);
        });
    EXPECT_EQ(message, std::string("Cannot write rec.dat: ") + c.message);
    EXPECT_TRUE(ReadWholeFile("rec.dat") == fresh) << "the earlier contents are gone";
    EXPECT_THAT(ListDir("."), ElementsAre("rec.dat"));
  }
}

// The blocks of the disk are made sure of before the first byte changes:
// a small file system, nearly full, refuses the larger record up front.
TEST(WriteFileAtomic, AnInPlaceRewriteThatCannotGetTheBlocksChangesNothing) {
  SKIP_UNLESS_ROOT();
  ScopedTempCwd cwd;
  ASSERT_EQ(::mkdir("disk", 0755), 0);
  if (::mount("tmpfs", "disk", "tmpfs", 0, "size=256k,mode=0755") != 0)
    GTEST_SKIP() << "cannot mount a small file system here";
  struct Unmount {
    ~Unmount() { ::umount2((dir + "/disk").c_str(), MNT_DETACH); }
    std::string dir;
  } unmount{cwd.Path()};
  const std::string earlier(60000, 'e');
  ASSERT_TRUE(WriteWholeFile("disk/rec.dat", earlier));
  ASSERT_EQ(::chmod("disk/rec.dat", 0666), 0);
  // Fill the rest, but for a few blocks.
  const int filler = ::open("disk/filler", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(filler, 0);
  struct statvfs vfs;
  ASSERT_EQ(::fstatvfs(filler, &vfs), 0);
  ASSERT_EQ(::posix_fallocate(filler, 0, static_cast<off_t>((vfs.f_bavail - 4) * vfs.f_frsize)), 0);
  ::close(filler);

  const std::string larger(200000, 'n');
  EXPECT_EQ(testutil::ErrorAsNobody([&] {
              tk::SetWriteFaultForTesting(FailEveryWrite);
              tk::WriteFileAtomic("disk/rec.dat", larger.data(), larger.size());
            }),
            "Cannot write disk/rec.dat: Disk full");
  EXPECT_TRUE(ReadWholeFile("disk/rec.dat") == earlier) << "the earlier contents are gone";
  // A record that fits in the blocks the file holds still goes in place.
  const std::string smaller(50000, 's');
  EXPECT_EQ(testutil::ErrorAsNobody([&] { tk::WriteFileAtomic("disk/rec.dat", smaller.data(), smaller.size()); }), "");
  EXPECT_TRUE(ReadWholeFile("disk/rec.dat") == smaller);
}

// Two writers rewriting one file in place take turns: the file always ends
// as one of them wrote it, never a mix of the two. Their writes come in
// small, slow pieces, as a busy disk or a network file system may take them,
// so that without turns the two overlap.
int InSlowPieces(size_t, size_t& length) {
  length = std::min<size_t>(length, 4096);
  ::usleep(100);
  return 0;
}

TEST(WriteFileAtomic, TwoInPlaceWritersNeverMixTheirBytes) {
  SKIP_UNLESS_ROOT();
  ScopedTempCwd cwd;
  const std::string longer(300000, 'L'), shorter(100000, 's');
  ASSERT_EQ(::chmod(cwd.Path().c_str(), 0755), 0);
  for (int trial = 0; trial < 12; ++trial) {
    SCOPED_TRACE(trial);
    ASSERT_TRUE(WriteWholeFile("rec.dat", std::string(200000, 'x')));
    ASSERT_EQ(::chmod("rec.dat", 0666), 0);
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> writers;
    for (const std::string* contents : {&longer, &shorter}) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        char c;
        if (!testutil::detail::DropToNobody() || ::read(go[0], &c, 1) != 0) ::_exit(124);
        tk::SetWriteFaultForTesting(InSlowPieces);
        try {
          tk::WriteFileAtomic("rec.dat", contents->data(), contents->size());
        } catch (...) {
          ::_exit(1);
        }
        ::_exit(0);
      }
      writers.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);  // both start at once
    for (const pid_t pid : writers) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const std::string now = ReadWholeFile("rec.dat");
    ASSERT_TRUE(now == longer || now == shorter) << now.size() << " bytes, neither writer's";
  }
}

// A folder with the sticky bit, as lab machines share: another user's record
// that we may write cannot be renamed over, and is rewritten in place.
TEST_P(AtomicWrite, InAStickyFolderAnotherUsersWritableFileIsRewrittenInPlace) {
  SKIP_UNLESS_ROOT();
  ScopedTempCwd cwd;
  ASSERT_EQ(::mkdir("lab", 0755), 0);
  ASSERT_EQ(::chmod("lab", 01777), 0);
  const std::string earlier(3000, 'e'), fresh(2000, 'n');
  ASSERT_TRUE(WriteWholeFile("lab/JUNK.dat", earlier));
  constexpr uid_t kOwner = 4242;  // another ordinary user
  ASSERT_EQ(::chown("lab/JUNK.dat", kOwner, kOwner), 0);
  ASSERT_EQ(::chmod("lab/JUNK.dat", 0666), 0);
  struct stat before;
  ASSERT_EQ(::stat("lab/JUNK.dat", &before), 0);

  EXPECT_EQ(testutil::ErrorAsNobody([&] { Write("lab/JUNK.dat", fresh); }), "");
  EXPECT_EQ(ReadWholeFile("lab/JUNK.dat"), fresh);
  struct stat after;
  ASSERT_EQ(::stat("lab/JUNK.dat", &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, kOwner);
  EXPECT_THAT(ListDir("lab"), ElementsAre("JUNK.dat"));

  // Not writable for us: still refused, and kept.
  ASSERT_EQ(::chmod("lab/JUNK.dat", 0644), 0);
  EXPECT_EQ(testutil::ErrorAsNobody([&] { Write("lab/JUNK.dat", earlier); }),
            "Cannot write lab/JUNK.dat: File access denied");
  EXPECT_EQ(ReadWholeFile("lab/JUNK.dat"), fresh);
  EXPECT_THAT(ListDir("lab"), ElementsAre("JUNK.dat"));
}

// A replaced file is a new file: it keeps the owner, group and permissions
// of the old one where the writer may give them, and never a set-user-ID or
// set-group-ID bit.
TEST_P(AtomicWrite, AReplacedFileKeepsItsOwnerButNoSetIdBits) {
  SKIP_UNLESS_ROOT();
  ScopedTempCwd cwd;
  ASSERT_TRUE(WriteWholeFile("rec.dat", "earlier"));
  ASSERT_EQ(::chown("rec.dat", 4242, 4343), 0);
  ASSERT_EQ(::chmod("rec.dat", 06754), 0);
  ASSERT_EQ(::link("rec.dat", "kept.dat"), 0);
  Write("rec.dat", "new");  // as root
  EXPECT_EQ(ReadWholeFile("kept.dat"), "earlier") << "a hard link keeps the old file";
  ASSERT_EQ(::unlink("kept.dat"), 0);
  struct stat st;
  ASSERT_EQ(::stat("rec.dat", &st), 0);
  EXPECT_EQ(ReadWholeFile("rec.dat"), "new");
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4343u);
  EXPECT_EQ(st.st_mode & 07777, 0754u);

  // An ordinary user may not give a file away: the new file is the writer's.
  ASSERT_EQ(::chmod("rec.dat", 04666), 0);
  EXPECT_EQ(testutil::ErrorAsNobody([] { Write("rec.dat", "nobody's"); }), "");
  ASSERT_EQ(::stat("rec.dat", &st), 0);
  EXPECT_EQ(st.st_uid, testutil::kNobodyUid);
  EXPECT_EQ(st.st_gid, testutil::kNobodyGid);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_THAT(ListDir("."), ElementsAre("rec.dat"));
}

// The report's files replace the name in their folder: a link there that
// leads elsewhere is replaced itself, and what it led to is left alone.
TEST_P(AtomicWrite, ReplacingLinksNeverWritesWhereTheyLead) {
  ScopedTempCwd cwd;
  ASSERT_EQ(::mkdir("out", 0755), 0);
  ASSERT_TRUE(WriteWholeFile("rec.dat", "a record"));
  ASSERT_EQ(::chmod("rec.dat", 0600), 0);
  ASSERT_EQ(::symlink("../rec.dat", "out/index.html"), 0);
  ASSERT_EQ(::symlink("../gone.dat", "out/fits.csv"), 0);
  for (const char* name : {"out/index.html", "out/fits.csv"}) {
    SCOPED_TRACE(name);
    Write(name, "<html>", tk::Links::kReplace);
    struct stat st;
    ASSERT_EQ(::lstat(name, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(st.st_mode & 0777, 0600u) << "nothing is taken from the file the link led to";
    EXPECT_EQ(ReadWholeFile(name), "<html>");
  }
  EXPECT_EQ(ReadWholeFile("rec.dat"), "a record");
  EXPECT_THAT(ListDir("."), ElementsAre("out", "rec.dat"));
  EXPECT_THAT(ListDir("out"), ElementsAre("fits.csv", "index.html"));
}

// Through a symbolic link, or a chain of them, the file the name resolves
// to is replaced, beside itself, when the caller asks for it (a name the user
// gave, such as olvenk-fit's --png); the links stay links.
TEST_P(AtomicWrite, WritesThroughSymbolicLinks) {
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
    Write(c.name, contents, tk::Links::kFollow);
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
  const IoFailure loop = CatchIo([] { Write("loop-a", "x", tk::Links::kFollow); });
  EXPECT_EQ(loop.message, "Cannot write loop-a: Too many levels of symbolic links (I/O error 40)");
  EXPECT_THAT(ListDir("."), ElementsAre("abs.dat", "dangling.dat", "link.dat", "loop-a", "loop-b", "runs"));
}

// A shared folder (mode 1777): user A plants links under names that user B's
// programs write, leading to B's own files. Written through, B's thesis
// would be gone; the kernel's protected_symlinks guards only the links it
// follows itself.
TEST_P(AtomicWrite, ALinkAnotherUserPlantedInASharedFolderIsNotWrittenThrough) {
  SKIP_UNLESS_ROOT();
  ScopedTempCwd cwd;
  constexpr uid_t kUserB = 65533;  // A is nobody
  ASSERT_EQ(::mkdir("shared", 01777), 0);
  ASSERT_EQ(::chmod("shared", 01777), 0);
  ASSERT_EQ(::mkdir("home_b", 0755), 0);
  ASSERT_EQ(::chown("home_b", kUserB, kUserB), 0);
  ASSERT_TRUE(WriteWholeFile("home_b/thesis.txt", "B's thesis"));
  ASSERT_EQ(::chown("home_b/thesis.txt", kUserB, kUserB), 0);
  const std::string thesis = cwd.Path() + "/home_b/thesis.txt";
  ASSERT_EQ(RunAs(testutil::kNobodyUid, [&] {
              for (const char* name : {"shared/JUNK.frames.csv", "shared/JUNK.dat~", "shared/Distable"})
                if (::symlink(thesis.c_str(), name) != 0) throw std::runtime_error("symlink failed");
            }),
            "");
  for (const char* name : {"shared/JUNK.frames.csv", "shared/JUNK.dat~", "shared/Distable"}) {
    SCOPED_TRACE(name);
    const std::string error = RunAs(kUserB, [&] { Write(name, "frames"); });
    EXPECT_EQ(error,
              std::string("Cannot write ") + name + ": is a symbolic link of another user; not written through it");
    EXPECT_EQ(ReadWholeFile("home_b/thesis.txt"), "B's thesis");
    struct stat st;
    ASSERT_EQ(::lstat(name, &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays where it was";
  }
  EXPECT_THAT(ListDir("home_b"), ElementsAre("thesis.txt"));
  EXPECT_THAT(ListDir("shared"), ElementsAre("Distable", "JUNK.dat~", "JUNK.frames.csv"));

  // In a folder of the user's own, a link is replaced by the file and what it
  // led to stays as it was.
  ASSERT_EQ(::symlink(thesis.c_str(), "home_b/out.csv"), 0);
  ASSERT_EQ(::lchown("home_b/out.csv", testutil::kNobodyUid, testutil::kNobodyUid), 0);
  EXPECT_EQ(RunAs(kUserB, [] { Write("home_b/out.csv", "frames"); }), "");
  EXPECT_EQ(ReadWholeFile("home_b/out.csv"), "frames");
  EXPECT_EQ(ReadWholeFile("home_b/thesis.txt"), "B's thesis");
}

TEST_P(AtomicWrite, RefusesNamesItCannotCreate) {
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
      {"Distable", tk::kIoAccessDenied, "is a folder"},
      {long_name + ".dat", tk::kIoInvalidFilename, "Invalid filename"},
      {"no_such_dir/rec.dat", tk::kIoFileNotFound, "File not found"},
      {"", tk::kIoFileNotFound, "File not found"},
      {"Distable/inside/x", tk::kIoFileNotFound, "File not found"},  // ENOTDIR
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const IoFailure f = CatchIo([&] { Write(c.path, "abc"); });
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.message, "Cannot write " + c.path + ": " + c.message);
  }
  EXPECT_THAT(ListDir("."), ElementsAre("Distable"));
  EXPECT_THAT(ListDir("Distable"), ElementsAre("inside"));
  EXPECT_EQ(ReadWholeFile("Distable/inside"), "x");

  // A long name the file system does accept still gets its temporary file.
  const std::string longest(255, 'k');
  Write(longest, "abc");
  EXPECT_EQ(ReadWholeFile(longest), "abc");
  EXPECT_THAT(ListDir("."), ElementsAre("Distable", longest));
}

// A streamed write that fails after some chunks have gone to the temporary
// file, or whose writer throws, leaves the earlier file and nothing else;
// what the writer threw reaches the caller as it was.
TEST(StreamedWrite, AFailurePartWayKeepsTheEarlierFile) {
  ScopedTempCwd cwd;
  const std::string earlier = "earlier contents\r\n";
  ASSERT_TRUE(WriteWholeFile("rec.dat", earlier));
  const std::string line(99, 'x');
  struct Case {
    const char* what;
    off_t limit;         // 0: none
    size_t throw_after;  // lines; 0: never
    const char* message;
  };
  for (const Case c : {Case{"size limit past the first chunk", 100000, 0, "Cannot write rec.dat: Disk full"},
                       Case{"size limit a byte short of the end", 299999, 0, "Cannot write rec.dat: Disk full"},
                       Case{"the writer throws before a byte", 0, 1, "made no more"},
                       Case{"the writer throws after two chunks", 0, 2000, "made no more"}}) {
    SCOPED_TRACE(c.what);
    const auto writer = [&](tk::WriteSink& sink) {
      for (size_t i = 1; i <= 3000; ++i) {  // 300000 bytes
        if (i == c.throw_after) throw std::runtime_error("made no more");
        sink.Write(line);
        sink.Write("\n");
      }
    };
    const std::string message = testutil::detail::ErrorInChild(
        [&] { return c.limit == 0 || testutil::detail::LimitFileSize(c.limit); },
        [&] { tk::WriteFileAtomic("rec.dat", writer); });
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(ReadWholeFile("rec.dat"), earlier);
    EXPECT_THAT(ListDir("."), ElementsAre("rec.dat"));
  }
}

// Where the file cannot be replaced and is rewritten in place, the streamed
// bytes are made once: into memory when no temporary file can be made, read
// back from it when it cannot be renamed over the file.
TEST(StreamedWrite, AnInPlaceRewriteRunsTheWriterOnce) {
  SKIP_UNLESS_ROOT();
  ScopedTempCwd cwd;
  ASSERT_EQ(::mkdir("closed", 0755), 0);  // nobody may not create files here
  ASSERT_EQ(::mkdir("lab", 0755), 0);
  ASSERT_EQ(::chmod("lab", 01777), 0);  // nor replace another user's file here
  const std::string fresh(150000, 'n');
  for (const char* path : {"closed/rec.dat", "lab/rec.dat"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(WriteWholeFile(path, "earlier"));
    ASSERT_EQ(::chown(path, 4242, 4242), 0);
    ASSERT_EQ(::chmod(path, 0666), 0);
    EXPECT_EQ(testutil::ErrorAsNobody([&] {
                int calls = 0;
                tk::WriteFileAtomic(path, [&](tk::WriteSink& sink) {
                  ++calls;
                  sink.Write(fresh);
                });
                if (calls != 1) throw std::runtime_error("the writer ran " + std::to_string(calls) + " times");
              }),
              "");
    EXPECT_TRUE(ReadWholeFile(path) == fresh);
  }
  EXPECT_THAT(ListDir("closed"), ElementsAre("rec.dat"));
  EXPECT_THAT(ListDir("lab"), ElementsAre("rec.dat"));
}

// A run killed in the middle of a write leaves its hidden temporary file;
// the next start in that folder removes it, and nothing else.
TEST(RemoveStaleTemporaries, RemovesOnlyOurOwnLeftoversOfAGoneWriterOrOlderThanAMinute) {
  SKIP_UNLESS_ROOT();
  ScopedTempCwd cwd;
  // A writer that is gone: a child that has ended and been reaped.
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string dead = std::to_string(gone), live = std::to_string(::getpid());
  const time_t two_minutes_ago = ::time(nullptr) - 120;
  struct Case {
    std::string name;
    bool old;
    bool removed;
  };
  const std::vector<Case> cases = {
      {".JUNK.dat.tmp-" + dead + "-aB3xYz", false, true},    // its writer is gone
      {".JUNK.frames.csv.tmp-" + live + "-q1W2e3", false, false},  // being written now
      {".JUNK.frames.csv.tmp-" + live + "-r4T5y6", true, true},    // older than any write
      {".fits.csv.tmp-u7I8o9", true, true},                  // the pattern without a process ID
      {".fits.csv.tmp-p0A1s2", false, false},
      {"JUNK.dat.tmp-" + dead + "-aB3xYz", true, false},     // not hidden: not ours
      {".JUNK.dat.tmp-" + dead + "-aB3x", true, false},      // too short
      {".JUNK.dat.tmp-" + dead + "-aB3x.z", true, false},
      {".JUNK.dat.tmp-x" + dead + "-aB3xYz", true, false},
      {".profile", true, false},
      {".tmp-" + dead + "-aB3xYz", true, false},              // no name before the mark
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteWholeFile(c.name, "part"));
    if (c.old) {
      const struct timespec times[2] = {{two_minutes_ago, 0}, {two_minutes_ago, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, c.name.c_str(), times, 0), 0);
    }
  }
  // Named like ours, but another user's file, a link, a folder: left alone.
  const struct timespec old_times[2] = {{two_minutes_ago, 0}, {two_minutes_ago, 0}};
  const std::string theirs = ".rec.dat.tmp-" + dead + "-zZ9yY8";
  ASSERT_TRUE(WriteWholeFile(theirs, "theirs"));
  ASSERT_EQ(::chown(theirs.c_str(), testutil::kNobodyUid, testutil::kNobodyGid), 0);
  ASSERT_EQ(::symlink(".profile", ".link.dat.tmp-zZ9yY8"), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, ".link.dat.tmp-zZ9yY8", old_times, AT_SYMLINK_NOFOLLOW), 0);
  ASSERT_EQ(::mkdir(".dir.dat.tmp-zZ9yY8", 0755), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, ".dir.dat.tmp-zZ9yY8", old_times, 0), 0);

  std::vector<std::string> left = {theirs, ".link.dat.tmp-zZ9yY8", ".dir.dat.tmp-zZ9yY8"};
  int removed = 0;
  for (const Case& c : cases) {
    if (c.removed) ++removed;
    else left.push_back(c.name);
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(tk::RemoveStaleTemporaries("."), removed);
  EXPECT_EQ(ListDir("."), left);
  EXPECT_EQ(ReadWholeFile(".profile"), "part");
  EXPECT_EQ(tk::RemoveStaleTemporaries("no-such-folder"), 0);
}

// A signal that would end the program in the middle of a save waits for the
// save, then ends it as it would have: by the signal, at its own disposition.
// flock belongs to an open of the file, so a second open in this process
// competes with the first as another process would.
TEST(LockExclusive, TheFirstOpenHoldsItUntilClosedAndTheFileStays) {
  ScopedTempCwd cwd;
  const mode_t old = ::umask(027);
  const tk::LockResult first = tk::LockExclusive("held.lock", O_RDONLY | O_NONBLOCK, true);
  ::umask(old);
  ASSERT_EQ(first.outcome, tk::LockOutcome::kHeld);
  struct stat st;
  ASSERT_EQ(::stat("held.lock", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  ASSERT_TRUE(WriteWholeFile("held.lock", "1234 lab3\n"));
  const tk::LockResult second = tk::LockExclusive("held.lock", O_RDWR, false);
  ASSERT_EQ(second.outcome, tk::LockOutcome::kInUse);
  char text[16] = {};
  EXPECT_EQ(::pread(second.fd, text, sizeof text - 1, 0), 10) << "open for reading what the holder wrote";
  EXPECT_STREQ(text, "1234 lab3\n");
  ::close(second.fd);

  ::close(first.fd);
  const tk::LockResult third = tk::LockExclusive("held.lock", O_RDONLY, true);
  EXPECT_EQ(third.outcome, tk::LockOutcome::kHeld);
  ::close(third.fd);
  EXPECT_EQ(ReadWholeFile("held.lock"), "1234 lab3\n");
}

TEST(LockExclusive, NeverFollowsALinkAndWithRegularOnlyLocksNothingElse) {
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* path;
    int access;
    tk::LockOutcome outcome;
    int error;
  } cases[] = {
      {"a link to a file", [] { ASSERT_EQ(::symlink("target", "x.lock"), 0); }, "x.lock", O_RDWR,
       tk::LockOutcome::kFailed, ELOOP},
      {"a link leading nowhere", [] { ASSERT_EQ(::symlink("made", "x.lock"), 0); }, "x.lock", O_RDWR,
       tk::LockOutcome::kFailed, ELOOP},
      {"a folder", [] { ASSERT_EQ(::mkdir("x.lock", 0755), 0); }, "x.lock", O_RDONLY, tk::LockOutcome::kFailed,
       EISDIR},
      // Without O_NONBLOCK this open would wait for a writer.
      {"a FIFO", [] { ASSERT_EQ(::mkfifo("x.lock", 0644), 0); }, "x.lock", O_RDONLY | O_NONBLOCK,
       tk::LockOutcome::kNotRegular, 0},
      {"a device", [] {}, "/dev/null", O_RDONLY | O_NONBLOCK, tk::LockOutcome::kNotRegular, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempCwd cwd;
    ASSERT_TRUE(WriteWholeFile("target", "kept\n"));
    c.make();
    const tk::LockResult r = tk::LockExclusive(c.path, c.access, true);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.fd, -1) << "nothing left open";
    EXPECT_EQ(ReadWholeFile("target"), "kept\n");
    EXPECT_FALSE(std::filesystem::exists("made"));
  }
}

TEST(DeferTermination, ASignalDuringTheScopeEndsTheProgramAfterIt) {
  ScopedTempCwd cwd;
  for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(signal);
    ::unlink("saved");
    const int status = testutil::RunInChild([signal] {
      ::signal(signal, SIG_DFL);
      {
        const tk::DeferTermination defer;
        ::kill(::getpid(), signal);
        tk::WriteFileAtomic("saved", "whole", 5);
      }
      return 0;  // not reached: the signal ends the child here
    });
    EXPECT_EQ(status, 128 + signal);
    EXPECT_EQ(ReadWholeFile("saved"), "whole");
  }
  // One the process ignores (nohup) stays ignored; the save ends normally.
  const int status = testutil::RunInChild([] {
    ::signal(SIGHUP, SIG_IGN);
    {
      const tk::DeferTermination defer;
      ::kill(::getpid(), SIGHUP);
    }
    ::kill(::getpid(), SIGHUP);
    return 7;
  });
  EXPECT_EQ(status, 7);
}

}  // namespace
