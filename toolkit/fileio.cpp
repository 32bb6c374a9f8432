// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolkit/fileio.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "toolkit/errors.h"

namespace tk {

namespace {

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

void ReadOpened(int fd, const std::string& path, void* buf, std::size_t n) {
  auto* out = static_cast<unsigned char*>(buf);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      const int err = errno;  // a directory fails here, with EISDIR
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

// The permission bits a newly created file gets under the process's umask.
mode_t DefaultFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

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

// Writes all size bytes; returns 0 or the errno of the failure (ENOSPC for a
// write that stores nothing).
int WriteAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t w = ::write(fd, bytes + done, size - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (w == 0) return ENOSPC;
    done += static_cast<std::size_t>(w);
  }
  return 0;
}

// Truncates the existing file target and writes it again, flushed to disk.
// Not crash-safe, which is why it is only the fallback.
void RewriteInPlace(const std::string& target, const std::string& path, const void* data, std::size_t size) {
  int fd;
  do {
    fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) RaiseErrno(errno, WritePrefix(path));
  int err = WriteAll(fd, data, size);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err != 0) RaiseErrno(err, WritePrefix(path));
}

}  // namespace

void ReadExact(const std::string& path, void* buf, std::size_t n) {
  const int fd = OpenForReading(path);
  if (fd < 0) RaiseErrno(errno, ReadPrefix(path));
  ReadOpened(fd, path, buf, n);
}

bool ReadExactIfPresent(const std::string& path, void* buf, std::size_t n) {
  const int fd = OpenForReading(path);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    RaiseErrno(errno, ReadPrefix(path));
  }
  ReadOpened(fd, path, buf, n);
  return true;
}

std::string ReadWholeFile(const std::string& path, std::size_t max_bytes, const TooLargeHandler& too_large) {
  const std::string open_prefix = "Cannot open " + path + ": ";
  const int fd = OpenForReading(path);
  if (fd < 0) RaiseErrno(errno, open_prefix);
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};

  // Linux opens a directory for reading; refuse it here so that it reads as
  // the failed open it is rather than as a read error.
  struct stat st {};
  if (::fstat(fd, &st) != 0) RaiseErrno(errno, open_prefix);
  if (S_ISDIR(st.st_mode)) RaiseErrno(EISDIR, open_prefix);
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
    // A pipe or a device has no size to look at first.
    if (bytes.size() > max_bytes) refuse("it goes on past " + std::to_string(max_bytes) + " bytes");
  }
  return bytes;
}

void WriteFileAtomic(const std::string& path, const void* data, std::size_t size) {
  if (path.empty()) RaiseErrno(ENOENT, WritePrefix(path));
  // Refuse a name the file system cannot hold before anything is created.
  if (path.size() >= PATH_MAX || BaseName(path).size() > NAME_MAX) RaiseErrno(ENAMETOOLONG, WritePrefix(path));
  // Through a symbolic link the user means the file it leads to: that file
  // is replaced, beside itself, and the link stays.
  const std::string target = ResolveLinks(path);
  const std::size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : target.substr(0, slash + 1);
  const std::string base = BaseName(target);
  if (base.empty()) RaiseErrno(EISDIR, WritePrefix(path));
  if (target.size() >= PATH_MAX || base.size() > NAME_MAX) RaiseErrno(ENAMETOOLONG, WritePrefix(path));

  mode_t mode = DefaultFileMode();
  bool exists_as_file = false;
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) RaiseErrno(EISDIR, WritePrefix(path));
    // Creating over a file has always needed the right to write it; a
    // read-only record or table is not silently replaced.
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) RaiseErrno(errno, WritePrefix(path));
    mode = st.st_mode & 07777;
    exists_as_file = S_ISREG(st.st_mode);
  }

  // The temporary name starts with a dot and the target's name, cut short so
  // that a long but valid target name still leaves room for the suffix.
  std::string temp = (slash == std::string::npos ? std::string() : dir) + "." + base.substr(0, 200) + ".tmp-XXXXXX";
  std::vector<char> tmpl(temp.begin(), temp.end());
  tmpl.push_back('\0');
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // A writable file in a folder the user may not write: writing in place
    // is what has always worked there, so do that instead.
    if (exists_as_file && (err == EACCES || err == EPERM)) {
      RewriteInPlace(target, path, data, size);
      return;
    }
    RaiseErrno(err, WritePrefix(path));
  }
  temp.assign(tmpl.data());

  if (::fchmod(fd, mode) != 0) FailAndRemove(fd, temp, errno, path);
  // EFBIG past a size limit gives "Disk full".
  const int written = WriteAll(fd, data, size);
  if (written != 0) FailAndRemove(fd, temp, written, path);
  if (::fsync(fd) != 0) FailAndRemove(fd, temp, errno, path);
  const int closed = ::close(fd);
  if (closed != 0 && errno != EINTR) FailAndRemove(-1, temp, errno, path);
  if (::rename(temp.c_str(), target.c_str()) != 0) FailAndRemove(-1, temp, errno, path);

  // Make the rename itself durable; the file is complete in place either way,
  // so a directory that cannot be synced is no reason to report a failure.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace tk
