// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolkit/fileio.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>
#include <vector>

#include "toolkit/errors.h"

namespace tk {

int OpenToRead(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::string FileKind(mode_t mode) {
  if (S_ISREG(mode)) return "a file";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "a special file";
}

void RaiseNotRegular(mode_t mode, const std::string& prefix) {
  throw EInOutError(IoCodeFromErrno(S_ISDIR(mode) ? EISDIR : EINVAL), prefix + "is " + FileKind(mode));
}

namespace {

constexpr const char* kTempMark = ".tmp-";

std::string ReadPrefix(const std::string& path) { return "Cannot read " + path + ": "; }
std::string WritePrefix(const std::string& path) { return "Cannot write " + path + ": "; }

// Opens path read-only; returns -1 with errno set on failure.
int OpenForReading(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The file at path opened to be read, or -1 with errno for a failed open.
// Anything but a regular file is refused with what it is.
int OpenRegular(const std::string& path, const std::string& prefix) {
  const int fd = OpenToRead(path);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    RaiseErrno(err, prefix);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    RaiseNotRegular(st.st_mode, prefix);
  }
  return fd;
}

void ReadOpened(int fd, const std::string& path, void* buf, std::size_t n) {
  auto* out = static_cast<unsigned char*>(buf);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      RaiseErrno(err, ReadPrefix(path));
    }
    if (r == 0) {
      ::close(fd);
      RaiseInOutError(kIoReadBeyondEnd, ReadPrefix(path));
    }
    got += static_cast<std::size_t>(r);
  }
  if (::close(fd) != 0 && errno != EINTR) RaiseErrno(errno, ReadPrefix(path));
}

// umask(2) reads the mask only by setting it: taken once here, at static
// initialisation, before any thread can be creating files under the 0 it
// holds for a moment.
const mode_t g_umask_at_start = [] {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}();

// The process's umask as it is now, read from /proc/self/status, which
// leaves it alone; the mask at start where /proc cannot tell.
mode_t CurrentUmask() {
  const int fd = OpenForReading("/proc/self/status");
  if (fd < 0) return g_umask_at_start;
  char text[4096];
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd, text + got, sizeof text - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got == sizeof text - 1) break;
  }
  ::close(fd);
  text[got] = '\0';
  const char* line = std::strstr(text, "\nUmask:");
  if (line == nullptr) return g_umask_at_start;  // a kernel before 4.7
  char* end = nullptr;
  const long mask = std::strtol(line + 7, &end, 8);
  if (end == line + 7 || mask < 0 || mask > 0777) return g_umask_at_start;
  return static_cast<mode_t>(mask);
}

// The permission bits a newly created file gets under the process's umask.
mode_t DefaultFileMode() { return 0666 & ~CurrentUmask(); }

// Removes the temporary file and raises err; keeps err intact across unlink.
[[noreturn]] void FailAndRemove(int fd, const std::string& temp, int err, const std::string& path) {
  if (fd >= 0) ::close(fd);
  ::unlink(temp.c_str());
  RaiseErrno(err, WritePrefix(path));
}

// The last component of a path ("" for a path that ends in '/').
std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symbolic links in the last component until it names no link: an
// existing file, a directory, or a name still to be created. A link's
// relative target counts from the link's own directory.
std::string ResolveLinks(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {  // the kernel's own limit on links
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::vector<char> buf(PATH_MAX + 1);
    const ssize_t n = ::readlink(current.c_str(), buf.data(), buf.size());
    if (n < 0) RaiseErrno(errno, WritePrefix(path));
    if (static_cast<std::size_t>(n) >= buf.size()) RaiseErrno(ENAMETOOLONG, WritePrefix(path));
    const std::string link(buf.data(), static_cast<std::size_t>(n));
    const std::size_t slash = current.rfind('/');
    current = (!link.empty() && link.front() == '/') || slash == std::string::npos ? link : current.substr(0, slash + 1) + link;
  }
  RaiseErrno(ELOOP, WritePrefix(path));
}

WriteFault g_write_fault = nullptr;

// Where WriteAll puts the bytes.
enum class At {
  kPosition,  // at the file's offset, which moves on
  kStart,     // from offset 0 on, with pwrite; the in-place rewrite, which the test fault may fail
};

// Writes all size bytes; returns 0 or the errno of the failure (ENOSPC for a
// write that stores nothing).
int WriteAll(int fd, const void* data, std::size_t size, At at) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  while (done < size) {
    std::size_t length = size - done;
    if (at == At::kStart && g_write_fault != nullptr) {
      if (const int err = g_write_fault(done, length); err != 0) return err;
    }
    const ssize_t w = at == At::kStart ? ::pwrite(fd, bytes + done, length, static_cast<off_t>(done))
                                       : ::write(fd, bytes + done, length);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (w == 0) return ENOSPC;
    done += static_cast<std::size_t>(w);
  }
  return 0;
}

// 0 when the file open on fd can grow to size bytes, else the errno that a
// write would meet: EFBIG past the process's file-size limit, ENOSPC or
// EDQUOT for blocks the disk cannot give. Nothing of the file changes.
int CheckRoom(int fd, const struct stat& st, std::size_t size) {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur) return EFBIG;
  if (size == 0) return 0;
  // Reserving the blocks beyond the end without moving the end: a later
  // write into them cannot run out of space.
  int r;
  do {
    r = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
  } while (r != 0 && errno == EINTR);
  if (r == 0) return 0;
  if (errno != EOPNOTSUPP && errno != ENOSYS) return errno;
  // A file system that cannot reserve: count the free blocks instead.
  const auto held = static_cast<unsigned long long>(st.st_blocks) * 512;
  if (size <= held) return 0;
  struct statvfs vfs;
  if (::fstatvfs(fd, &vfs) != 0) return 0;  // nothing to go by; the write will tell
  const unsigned long long free_blocks = ::geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail;
  return size - held > free_blocks * vfs.f_frsize ? ENOSPC : 0;
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Rewrites the existing file target in place, for when it cannot be
// replaced. Under an exclusive flock, so that two writers never mix their
// bytes; room for the new contents is made sure of before the first byte
// changes, and the old bytes are kept and put back when the write fails all
// the same. Not crash-safe, which is why it is only the fallback.
void RewriteInPlace(const std::string& target, const std::string& path, const void* data, std::size_t size,
                    bool follow_links) {
  // Never waiting in the open, should a FIFO have taken the name meanwhile.
  const int nofollow = (follow_links ? 0 : O_NOFOLLOW) | O_NONBLOCK;
  Fd f{-1};
  bool readable = true;
  do {
    f.fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC | nofollow);
  } while (f.fd < 0 && errno == EINTR);
  if (f.fd < 0 && errno == EACCES) {
    // Writable but not readable: the old bytes cannot be kept, the room
    // can still be made sure of.
    readable = false;
    do {
      f.fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | nofollow);
    } while (f.fd < 0 && errno == EINTR);
  }
  if (f.fd < 0) RaiseErrno(errno, WritePrefix(path));
  int r;
  do {
    r = ::flock(f.fd, LOCK_EX);
  } while (r != 0 && errno == EINTR);
  if (r != 0) RaiseErrno(errno, WritePrefix(path));

  struct stat st;
  if (::fstat(f.fd, &st) != 0) RaiseErrno(errno, WritePrefix(path));
  if (!S_ISREG(st.st_mode)) RaiseErrno(EACCES, WritePrefix(path));
  std::string old;
  if (readable) {
    old.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < old.size()) {
      const ssize_t n = ::pread(f.fd, old.data() + got, old.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) RaiseErrno(errno, WritePrefix(path));
      if (n == 0) break;  // shrunk under us by a writer that takes no lock
      got += static_cast<std::size_t>(n);
    }
    old.resize(got);
  }
  if (const int err = CheckRoom(f.fd, st, size); err != 0) RaiseErrno(err, WritePrefix(path));

  // The new bytes over the old, then the end cut where they end.
  int err = WriteAll(f.fd, data, size, At::kStart);
  if (err == 0 && size < static_cast<std::size_t>(st.st_size) && ::ftruncate(f.fd, static_cast<off_t>(size)) != 0)
    err = errno;
  if (err == 0 && ::fsync(f.fd) != 0) err = errno;
  if (err != 0) {
    bool restored = false;
    if (readable) {
      WriteFault fault = g_write_fault;
      g_write_fault = nullptr;  // the fault is the write's, not the repair's
      restored = WriteAll(f.fd, old.data(), old.size(), At::kStart) == 0 && ::ftruncate(f.fd, static_cast<off_t>(old.size())) == 0 &&
                 ::fsync(f.fd) == 0;
      g_write_fault = fault;
    }
    RaiseErrno(err, WritePrefix(path), restored ? "" : " (the earlier contents could not be put back)");
  }
  // Never a set-user-ID or set-group-ID file that someone else's bytes now
  // fill; the owner's attempt is enough, the kernel clears them for others.
  if ((st.st_mode & (S_ISUID | S_ISGID)) != 0) ::fchmod(f.fd, st.st_mode & 0777);
  const int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0 && errno != EINTR) RaiseErrno(errno, WritePrefix(path));
}

// The temporary file's sink: pieces gathered into chunks, so that a writer
// of many short lines makes few system calls; a piece larger than a chunk
// goes straight through.
class FdSink final : public WriteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}

  void Write(std::string_view bytes) override {
    if (buffer_.size() + bytes.size() > kChunk) Flush();
    if (bytes.size() >= kChunk) {
      Put(bytes);
      return;
    }
    if (buffer_.capacity() < kChunk) buffer_.reserve(kChunk);
    buffer_.append(bytes);
  }
  void Flush() {
    Put(buffer_);
    buffer_.clear();
  }

  // Thrown by Write for a failed write, with its errno: the body removes the
  // temporary file and raises the message.
  struct Failed {
    int err;
  };

 private:
  static constexpr std::size_t kChunk = 1 << 16;
  void Put(std::string_view bytes) {
    if (const int err = WriteAll(fd_, bytes.data(), bytes.size(), At::kPosition); err != 0) throw Failed{err};
  }
  int fd_;
  std::string buffer_;
};

class StringSink final : public WriteSink {
 public:
  explicit StringSink(std::string& s) : s_(s) {}
  void Write(std::string_view bytes) override { s_.append(bytes); }

 private:
  std::string& s_;
};

// What both WriteFileAtomic write: the writer's bytes, and, when the caller
// holds them whole, those bytes for the in-place rewrite (otherwise made
// again into memory, or read back from the temporary file written).
void WriteAtomic(const std::string& path, const StreamWriter& writer, const std::string_view* whole, Links links);

}  // namespace

void ReadExact(const std::string& path, void* buf, std::size_t n) {
  const int fd = OpenRegular(path, ReadPrefix(path));
  if (fd < 0) RaiseErrno(errno, ReadPrefix(path));
  ReadOpened(fd, path, buf, n);
}

bool ReadExactIfPresent(const std::string& path, void* buf, std::size_t n) {
  const int fd = OpenRegular(path, ReadPrefix(path));
  if (fd < 0) {
    if (errno == ENOENT) return false;
    RaiseErrno(errno, ReadPrefix(path));
  }
  ReadOpened(fd, path, buf, n);
  return true;
}

std::string ReadWholeFile(const std::string& path, std::size_t max_bytes, const TooLargeHandler& too_large) {
  const std::string open_prefix = "Cannot open " + path + ": ";
  // Never blocking in the open: a FIFO with no writer would hold the
  // program where no signal's handler can free it.
  const int fd = OpenToRead(path);
  if (fd < 0) RaiseErrno(errno, open_prefix);
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};

  // A folder, a FIFO or a device is refused as what it is before a byte is
  // read: a FIFO or a terminal could keep the read waiting for ever.
  struct stat st {};
  if (::fstat(fd, &st) != 0) RaiseErrno(errno, open_prefix);
  if (!S_ISREG(st.st_mode)) RaiseNotRegular(st.st_mode, open_prefix);
  auto refuse = [&](const std::string& size) {
    too_large(size);
    throw Error("Cannot read " + path + ": more than " + std::to_string(max_bytes) + " bytes");
  };
  if (S_ISREG(st.st_mode) && static_cast<unsigned long long>(st.st_size) > max_bytes)
    refuse(std::to_string(st.st_size) + " bytes");

  std::string bytes;
  if (S_ISREG(st.st_mode) && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseErrno(errno, ReadPrefix(path));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // A file that grows while it is read, or one of /proc's that tells no size.
    if (bytes.size() > max_bytes) refuse("it goes on past " + std::to_string(max_bytes) + " bytes");
  }
  return bytes;
}

void WriteFileAtomic(const std::string& path, const void* data, std::size_t size, Links links) {
  const std::string_view whole(static_cast<const char*>(data), size);
  WriteAtomic(path, [&](WriteSink& sink) { sink.Write(whole); }, &whole, links);
}

void WriteFileAtomic(const std::string& path, const StreamWriter& writer, Links links) {
  WriteAtomic(path, writer, nullptr, links);
}

namespace {

void WriteAtomic(const std::string& path, const StreamWriter& writer, const std::string_view* whole, Links links) {
  if (path.empty()) RaiseErrno(ENOENT, WritePrefix(path));
  // Refuse a name the file system cannot hold before anything is created.
  if (path.size() >= PATH_MAX || BaseName(path).size() > NAME_MAX) RaiseErrno(ENAMETOOLONG, WritePrefix(path));
  const bool follow = links == Links::kFollow;
  // Through a symbolic link the user means the file it leads to: that file
  // is replaced, beside itself, and the link stays.
  const std::string target = follow ? ResolveLinks(path) : path;
  const std::size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : target.substr(0, slash + 1);
  const std::string base = BaseName(target);
  if (base.empty()) RaiseErrno(EISDIR, WritePrefix(path));
  if (target.size() >= PATH_MAX || base.size() > NAME_MAX) RaiseErrno(ENAMETOOLONG, WritePrefix(path));

  mode_t mode = DefaultFileMode();
  bool exists_as_file = false;
  bool is_link = false;
  struct stat st;
  // Without following, a link in the way is replaced like any name: nothing
  // of the file it leads to is looked at or kept.
  const bool exists = (follow ? ::stat(target.c_str(), &st) : ::lstat(target.c_str(), &st)) == 0;
  if (exists && S_ISLNK(st.st_mode)) is_link = true;
  if (exists && !S_ISLNK(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) RaiseErrno(EISDIR, WritePrefix(path));
    // Creating over a file has always needed the right to write it; a
    // read-only record or table is not silently replaced.
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) RaiseErrno(errno, WritePrefix(path));
    // Never the set-user-ID or set-group-ID bit: the new contents are not
    // the program they were given to.
    mode = st.st_mode & 0777;
    exists_as_file = S_ISREG(st.st_mode);
  }

  // The temporary name starts with a dot and the target's name, cut short so
  // that a long but valid target name still leaves room for the suffix.
  // The writer's process ID in it tells a later start which ones a killed
  // run left (RemoveStaleTemporaries).
  std::string temp = (slash == std::string::npos ? std::string() : dir) + "." + base.substr(0, 200) + kTempMark +
                     std::to_string(::getpid()) + "-XXXXXX";
  std::vector<char> tmpl(temp.begin(), temp.end());
  tmpl.push_back('\0');
  // Created exclusively, so never through a link planted under its name.
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    const int err = errno;
    // A writable file in a folder the user may not write: writing in place
    // is what has always worked there, so do that instead.
    if (exists_as_file && (err == EACCES || err == EPERM)) {
      std::string made;
      if (whole == nullptr) {
        StringSink sink(made);
        writer(sink);
      }
      const std::string_view bytes = whole != nullptr ? *whole : std::string_view(made);
      RewriteInPlace(target, path, bytes.data(), bytes.size(), follow);
      return;
    }
    RaiseErrno(err, WritePrefix(path));
  }
  temp.assign(tmpl.data());

  // The replaced file's owner and group where this process may give them
  // (root always; an owner its own groups); otherwise the file becomes the
  // writer's, as any new file does.
  if (exists_as_file && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    if (::fchown(fd, st.st_uid, st.st_gid) != 0 && ::fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) {
      // Neither is permitted: the writer's own owner and group stay.
    }
  }
  // After the owner, since a change of owner clears bits of the mode.
  if (::fchmod(fd, mode) != 0) FailAndRemove(fd, temp, errno, path);
  // EFBIG past a size limit gives "Disk full".
  try {
    FdSink sink(fd);
    writer(sink);
    sink.Flush();
  } catch (const FdSink::Failed& f) {
    FailAndRemove(fd, temp, f.err, path);
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  if (::fsync(fd) != 0) FailAndRemove(fd, temp, errno, path);
  const int closed = ::close(fd);
  if (closed != 0 && errno != EINTR) FailAndRemove(-1, temp, errno, path);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    // A folder with the sticky bit (mode 1777) refuses to replace another
    // user's file, who may still let us write it: rewrite it in place.
    if (exists_as_file && (err == EPERM || err == EACCES)) {
      // Streamed bytes are read back from the temporary file: the writer
      // runs once.
      std::string made;
      if (whole == nullptr) {
        try {
          made = ReadWholeFile(temp, std::string::npos, [](const std::string&) {});
        } catch (...) {
          ::unlink(temp.c_str());
          throw;
        }
      }
      ::unlink(temp.c_str());
      const std::string_view bytes = whole != nullptr ? *whole : std::string_view(made);
      RewriteInPlace(target, path, bytes.data(), bytes.size(), follow);
      return;
    }
    // Another user's link in a shared folder: it stays, and nothing is
    // written where it leads.
    if (is_link && (err == EPERM || err == EACCES)) {
      ::unlink(temp.c_str());
      throw EInOutError(IoCodeFromErrno(err),
                        WritePrefix(path) + "is a symbolic link of another user; not written through it");
    }
    FailAndRemove(-1, temp, err, path);
  }

  // Make the rename itself durable; the file is complete in place either way,
  // so a directory that cannot be synced is no reason to report a failure.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// The writer's process ID in a temporary file's name, 0 for a name of the
// earlier pattern without one, -1 for a name that is not one of ours.
long TemporaryWriter(const std::string& name) {
  if (name.size() < 2 || name[0] != '.') return -1;
  const std::size_t mark = name.rfind(kTempMark);
  if (mark == std::string::npos || mark == 0) return -1;
  const std::string tail = name.substr(mark + std::strlen(kTempMark));
  if (tail.size() < 6) return -1;
  const std::string random = tail.substr(tail.size() - 6);
  const auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  for (const char c : random)
    if (!alnum(c)) return -1;
  if (tail.size() == 6) return 0;
  const std::string pid = tail.substr(0, tail.size() - 6);
  if (pid.size() < 2 || pid.back() != '-' || pid.size() > 11) return -1;
  long value = 0;
  for (std::size_t i = 0; i + 1 < pid.size(); ++i) {
    if (pid[i] < '0' || pid[i] > '9') return -1;
    value = value * 10 + (pid[i] - '0');
  }
  return value > 0 ? value : -1;
}

}  // namespace

LockResult LockExclusive(const std::string& path, int access, bool regular_only) {
  int fd;
  do {
    fd = ::open(path.c_str(), access | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {LockOutcome::kFailed, -1, errno};
  struct stat st;
  if (regular_only && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    return {LockOutcome::kNotRegular};
  }
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return {LockOutcome::kHeld, fd};
  const int err = errno;
  if (err == EWOULDBLOCK) return {LockOutcome::kInUse, fd};
  ::close(fd);
  return {LockOutcome::kFailed, -1, err};
}

int RemoveStaleTemporaries(const std::string& dir) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return 0;
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    return 0;
  }
  const time_t now = ::time(nullptr);
  int removed = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    const long writer = TemporaryWriter(name);
    if (writer < 0) continue;
    struct stat st;
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // A minute is far longer than any write takes; a writer that is gone
    // finishes nothing.
    const bool old = now - st.st_mtime > 60;
    const bool orphan = writer > 0 && ::kill(static_cast<pid_t>(writer), 0) != 0 && errno == ESRCH;
    if ((old || orphan) && ::unlinkat(dfd, name.c_str(), 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

namespace {

constexpr int kDeferred[] = {SIGTERM, SIGHUP, SIGINT};
std::atomic<int> g_deferred_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "stored from a signal handler");

void NoteSignal(int signal) {
  int none = 0;
  g_deferred_signal.compare_exchange_strong(none, signal);
}

}  // namespace

static_assert(std::size(kDeferred) == 3, "one saved disposition each");

DeferTermination::DeferTermination() {
  g_deferred_signal = 0;
  struct sigaction note {};
  note.sa_handler = NoteSignal;
  sigemptyset(&note.sa_mask);
  note.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kDeferred); ++i) {
    ::sigaction(kDeferred[i], nullptr, &saved_[i]);
    if (saved_[i].sa_handler != SIG_IGN) ::sigaction(kDeferred[i], &note, nullptr);
  }
}

DeferTermination::~DeferTermination() {
  for (std::size_t i = 0; i < std::size(kDeferred); ++i) ::sigaction(kDeferred[i], &saved_[i], nullptr);
  // At its own disposition again, the default ends the program here.
  if (const int signal = g_deferred_signal.exchange(0); signal != 0) ::raise(signal);
}

void SetWriteFaultForTesting(WriteFault fault) { g_write_fault = fault; }

}  // namespace tk
