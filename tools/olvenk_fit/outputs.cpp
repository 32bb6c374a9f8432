// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/olvenk_fit/outputs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string_view>

#include "analysis/record_format.h"
#include "toolkit/errors.h"
#include "tools/olvenk_fit/options.h"

namespace fit {

namespace {

struct Identity {
  dev_t dev;
  ino_t ino;
  bool operator==(const Identity&) const = default;
};

bool IdentityOf(const std::string& path, bool follow, Identity& id, struct stat& st) {
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return false;
  id = {st.st_dev, st.st_ino};
  return true;
}

bool HasHandleLine(std::string_view bytes) {
  const std::string_view header = record::kHandleSection;
  for (size_t at = bytes.find(header); at != std::string_view::npos; at = bytes.find(header, at + 1)) {
    if (at > 0 && bytes[at - 1] != '\n') continue;
    const size_t end = at + header.size();
    // The line ends there: at the end of the file, LF, or CR LF.
    if (end == bytes.size() || bytes[end] == '\n' || (bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n'))
      return true;
  }
  return false;
}

std::atomic<int> g_stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "stored from a signal handler");

}  // namespace

bool ReadsAsRunRecord(const std::string& path) {
  // Non-blocking, so that a FIFO in the way cannot hang the check.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  std::string bytes;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // As far as the reader would go: it refuses anything larger unread.
    const auto limit = static_cast<size_t>(record::kMaxRecordBytes);
    bytes.resize(std::min(limit, static_cast<size_t>(st.st_size)));
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
  }
  ::close(fd);
  return HasHandleLine(bytes);
}

void CheckOutputs(const std::vector<Output>& outputs, const std::vector<std::string>& records) {
  // A record is the file its name leads to, and the name itself when that
  // is a link: replacing either loses what the user gave.
  std::vector<std::pair<Identity, const std::string*>> inputs;
  for (const std::string& r : records) {
    Identity id;
    struct stat st;
    if (IdentityOf(r, true, id, st)) inputs.push_back({id, &r});
    if (IdentityOf(r, false, id, st)) inputs.push_back({id, &r});
  }
  for (const Output& o : outputs) {
    Identity id;
    struct stat st;
    // What writing the output replaces; nothing there, nothing to lose.
    if (!IdentityOf(o.path, o.follows_links, id, st)) continue;
    for (const auto& [input, name] : inputs)
      if (input == id) throw UsageError(o.what + " would replace the record " + *name + " given on the command line");
    if (S_ISREG(st.st_mode) && ReadsAsRunRecord(o.path))
      throw UsageError(o.what + " would replace " + o.path + ", which holds a run record");
  }
}

FolderLock::FolderLock(const std::string& dir) : fd_(-1) {
  const std::string file = (std::filesystem::path(dir) / kLockFile).string();
  // Never through a link: the lock file is the folder's own.
  do {
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) tk::RaiseErrno(errno, "Cannot lock report folder " + dir + " with " + file + ": ");
  int r;
  do {
    r = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    const int err = errno;
    ::close(fd_);
    if (err == EWOULDBLOCK) throw tk::Error("Report folder " + dir + " is in use by another olvenk-fit run");
    tk::RaiseErrno(err, "Cannot lock report folder " + dir + " with " + file + ": ");
  }
}

// The file stays: were it removed, a run that opened it just before could
// lock the removed file while another creates and locks a new one.
FolderLock::~FolderLock() { ::close(fd_); }

void RequestStop(int signal) {
  int none = 0;
  g_stop_signal.compare_exchange_strong(none, signal);
}

int StopSignal() { return g_stop_signal.load(); }

}  // namespace fit
