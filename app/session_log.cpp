// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/session_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "toolkit/errors.h"
#include "toolkit/fileio.h"

namespace olvenk {
namespace {

// Builds each log row as CSV text and puts it on disk. Open and Append both look at the path first
// to decide whether the header is due, then go through AppendAndSync, which opens and closes the
// file on each call, so no descriptor stays open between rows. Its errno result is raised as an
// error naming the path.
constexpr const char* kHeader =
    "run,block,record,difficulty,disturbance,outcome,start,end,frames_late,longest_period_ms,scheduling,"
    "screen_width,screen_height,fit_error_percent\n";

// Opens the log to append to it, raising why it cannot. Never through a
// link (in a shared folder another user may have planted one under the
// name), never waiting on a FIFO, and only a regular file of the user's own.
int OpenToAppend(const std::string& path) {
  const std::string prefix = "Cannot write " + path + ": ";
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  struct stat st;
  if (fd < 0) {
    const int err = errno;
    // ELOOP for a link; ENXIO for a FIFO no one reads (or a device with none behind it).
    if (::lstat(path.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode))
        throw tk::EInOutError(tk::kIoAccessDenied,
                              prefix + "is a symbolic link; a session log is never written through one");
      if (!S_ISREG(st.st_mode)) tk::RaiseNotRegular(st.st_mode, prefix);
    }
    tk::RaiseErrno(err, prefix);
  }
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    tk::RaiseErrno(err, prefix);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    tk::RaiseNotRegular(st.st_mode, prefix);
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    throw tk::EInOutError(tk::kIoAccessDenied, prefix + "belongs to another user (uid " + std::to_string(st.st_uid) +
                                                   "); a session log is only appended to when it is the user's own");
  }
  // Blocking again for the writes, which a full disk may hold up.
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Appends text to the log in one write, after the header row when the log is
// new or empty, and flushes it; returns 0 or errno. Text is appended whole or
// not at all: what a short or failed write left of it is cut off again, so
// that the next row never runs on from half a row.
int AppendAndSync(int fd, std::string text, const std::string& header) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  if (st.st_size == 0) text.insert(0, header);
  int err = 0;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      err = w < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<size_t>(w);
  }
  if (err != 0 && done > 0) {
    int r;
    do {
      r = ::ftruncate(fd, st.st_size);
    } while (r != 0 && errno == EINTR);
  }
  if (err == 0 && ::fdatasync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  return err;
}

// Raises when the log's first line is not `header` (which ends in LF). A log
// of the 14 columns (plain) refuses only a log of further columns, and takes
// what it always took.
void CheckHeader(const std::string& path, const std::string& header, bool plain) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) tk::RaiseErrno(errno, "Cannot read " + path + ": ");
  std::string first;
  char buf[4096];
  while (first.find('\n') == std::string::npos && first.size() < 65536) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    first.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  first = first.substr(0, first.find('\n'));
  if (!first.empty() && first.back() == '\r') first.pop_back();
  const std::string want = header.substr(0, header.size() - 1);
  if (plain ? first.compare(0, want.size() + 1, want + ",") == 0 : first != want)
    throw tk::Error(path + " was begun with the columns\n  " + first + "\nand this session writes\n  " + want +
                    "\nFinish it with the conditions file and order it was begun with, or move it away.");
}

}  // namespace

std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string IsoTime(std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  char text[40];
  // Yields 24 characters for a four-digit year, such as 2026-12-24T21:03:07+0100; the colon then
  // goes in before the last two.
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
  std::string s(text, n);
  // %z gives +0100; ISO 8601's extended form wants +01:00.
  if (s.size() >= 5) s.insert(s.size() - 2, ":");
  return s;
}

std::string SessionLog::Header() const {
  std::string header = kHeader;
  for (const std::string& name : more_) header.insert(header.size() - 1, "," + CsvField(name));
  return header;
}

void SessionLog::Open() {
  const int fd = OpenToAppend(path_);
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    try {
      CheckHeader(path_, Header(), more_.empty());
    } catch (...) {
      ::close(fd);
      throw;
    }
  }
  const int err = AppendAndSync(fd, std::string(), Header());
  if (err != 0) tk::RaiseErrno(err, "Cannot write " + path_ + ": ");
}

void SessionLog::Append(const SessionRow& r) {
  std::string line;
  for (const std::string& field :
       {std::to_string(r.run), r.block, r.record, std::to_string(r.difficulty), std::to_string(r.disturbance),
        r.outcome, r.start, r.end, r.frames_late, r.longest_period_ms, r.scheduling, r.screen_width,
        r.screen_height, r.fit_error_percent}) {
    if (!line.empty()) line += ',';
    line += CsvField(field);
  }
  for (size_t k = 0; k < more_.size(); ++k) line += "," + (k < r.more.size() ? CsvField(r.more[k]) : "");
  line += '\n';
  // The file may have been removed since Open: a new one gets the header again.
  const int err = AppendAndSync(OpenToAppend(path_), line, Header());
  if (err != 0) tk::RaiseErrno(err, "Cannot write " + path_ + ": ");
}

}  // namespace olvenk
