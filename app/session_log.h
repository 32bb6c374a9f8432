// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The session log of a study, ID.session.csv: one row per protocol row once
// its outcome is known, appended and flushed at once so that a crash loses at
// most the run in progress.
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace olvenk {

struct SessionRow {
  int run = 0;
  std::string block;
  std::string record;
  int difficulty = 0;
  int disturbance = 0;
  std::string outcome;  // "saved", "skipped: already done", "window closed", or the error
  std::string start;    // ISO 8601 with the zone; empty when the run never began
  std::string end;
  std::string frames_late;  // the rest is empty unless the run was tracked
  std::string longest_period_ms;
  std::string scheduling;
  std::string screen_width;
  std::string screen_height;
  std::string fit_error_percent;
  std::vector<std::string> more;  // the log's further columns, in its order
};

class SessionLog {
 public:
  explicit SessionLog(std::string path) : path_(std::move(path)) {}
  // A log with further columns after the first 14.
  SessionLog(std::string path, std::vector<std::string> more_columns)
      : path_(std::move(path)), more_(std::move(more_columns)) {}
  const std::string& Path() const { return path_; }
  const std::vector<std::string>& MoreColumns() const { return more_; }
  // Creates the log if it is missing and gives a new or empty one its header
  // row; raises the input/output error when it cannot be written. A log with
  // further columns raises, naming both headers, when the file holds rows
  // under another header: its rows would not line up.
  void Open();
  // Appends one row in a single write and flushes it to disk. A row that
  // cannot be written whole (a full disk) raises, and leaves nothing of it.
  void Append(const SessionRow& row);

 private:
  std::string Header() const;
  std::string path_;
  std::vector<std::string> more_;
};

// "2026-12-24T21:03:07+01:00", local time.
std::string IsoTime(std::time_t when);
// A CSV field, quoted as RFC 4180 asks when it holds a comma, a quote or a
// line break.
std::string CsvField(const std::string& text);

}  // namespace olvenk
