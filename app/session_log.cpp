// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/session_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "toolkit/errors.h"

namespace olvenk {
namespace {

constexpr const char* kHeader =
    "run,block,record,difficulty,disturbance,outcome,start,end,frames_late,longest_period_ms,scheduling,"
    "screen_width,screen_height,fit_error_percent\n";

// Appends text to the file in one write and flushes it; returns 0 or errno.
// Text is appended whole or not at all: what a short or failed write left of
// it is cut off again, so that the next row never runs on from half a row.
int AppendAndSync(const std::string& path, const std::string& text) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return err;
  }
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
  std::string first;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) tk::RaiseErrno(errno, "Cannot read " + path + ": ");
    std::getline(in, first);
  }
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
  struct stat st;
  const bool fresh = ::stat(path_.c_str(), &st) != 0 || st.st_size == 0;
  if (!fresh) CheckHeader(path_, Header(), more_.empty());
  const int err = AppendAndSync(path_, fresh ? Header() : std::string());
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
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0 || st.st_size == 0) line.insert(0, Header());
  const int err = AppendAndSync(path_, line);
  if (err != 0) tk::RaiseErrno(err, "Cannot write " + path_ + ": ");
}

}  // namespace olvenk
