// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/session_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <thread>

#include "app/session_log.h"
#include "toolkit/fileio.h"

namespace olvenk {
namespace {

// The folder as the message shows it: absolute, without "." parts.
std::string ShownFolder(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(dir, ec);
  if (ec) return dir;
  p = p.lexically_normal();
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// "process 1234 on host lab3 since 2027-01-04T21:03:07+01:00", from the
// holder's line "1234 lab3 2027-01-04T21:03:07+01:00"; empty when the line
// is not (yet) there.
std::string Holder(int fd) {
  // The holder writes its line right after it takes the lock; a file just
  // made may still be empty for a moment.
  for (int attempt = 0; attempt < 20; ++attempt) {
    char text[512];
    ssize_t n;
    do {
      n = ::pread(fd, text, sizeof text - 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      std::string line(text, static_cast<size_t>(n));
      const size_t end = line.find('\n');
      if (end != std::string::npos) {
        std::istringstream in(line.substr(0, end));
        long pid = 0;
        std::string host, since;
        if (in >> pid >> host >> since && pid > 0)
          return "process " + std::to_string(pid) + " on host " + host + " since " + since;
        return {};
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

void WriteHolder(const std::string& file, const struct stat& locked) {
  // Through a descriptor of its own, closed at once: the lock is held on a
  // read-only one, so that the session keeps no file of the folder open for
  // writing (a disk remounted read-only after an error would refuse that).
  int fd;
  do {
    fd = ::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_dev != locked.st_dev || st.st_ino != locked.st_ino) {
    ::close(fd);
    return;
  }
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::snprintf(host, sizeof host, "unknown");
  const std::string line =
      std::to_string(::getpid()) + " " + host + " " + IsoTime(std::time(nullptr)) + "\n";
  // One write over the old holder's line, then the rest cut: a reader sees
  // one whole line or the old one. The note only serves the message, so a
  // full disk costs the message its details, not the lock.
  if (::pwrite(fd, line.data(), line.size(), 0) == static_cast<ssize_t>(line.size()))
    (void)::ftruncate(fd, static_cast<off_t>(line.size()));
  ::close(fd);
}

}  // namespace

std::string SessionLockFile(const std::string& participant) { return "." + participant + ".session.lock"; }

SessionLock::SessionLock(const std::string& dir, const std::string& participant) : fd_(-1) {
  const std::string file =
      dir == "." ? SessionLockFile(participant) : (std::filesystem::path(dir) / SessionLockFile(participant)).string();
  const std::string cannot = "Cannot lock participant " + participant + "'s session with " + file + ": ";
  // Never through a link: the lock file is the folder's own. O_NONBLOCK so
  // that a FIFO in its place does not hang the start.
  const tk::LockResult lock = tk::LockExclusive(file, O_RDONLY | O_NONBLOCK, true);
  switch (lock.outcome) {
    case tk::LockOutcome::kHeld:
      fd_ = lock.fd;
      break;
    case tk::LockOutcome::kNotRegular:
      throw tk::Error(cannot + "it is not a plain file");
    case tk::LockOutcome::kInUse: {
      const std::string holder = Holder(lock.fd);
      ::close(lock.fd);
      throw SessionInUse("participant " + participant + "'s session in " + ShownFolder(dir) + " is in use by " +
                         (holder.empty() ? std::string("another olvenk") : holder));
    }
    case tk::LockOutcome::kFailed:
      if (lock.error == ELOOP) throw tk::Error(cannot + "it is a symbolic link");
      if (lock.error == EISDIR) throw tk::Error(cannot + "it is not a plain file");
      tk::RaiseErrno(lock.error, cannot);
  }
  struct stat st;
  if (::fstat(fd_, &st) != 0) return;  // the holder's line only serves the message
  WriteHolder(file, st);
}

// The file stays: were it removed, a session that opened it just before could
// lock the removed file while another creates and locks a new one.
SessionLock::~SessionLock() { ::close(fd_); }

std::unique_ptr<SessionLock> LockSession(const std::string& participant, std::ostream& err) {
  try {
    return std::make_unique<SessionLock>(".", participant);
  } catch (const SessionInUse& e) {
    err << "olvenk: " << e.what() << std::endl;
    return nullptr;
  }
}

}  // namespace olvenk
