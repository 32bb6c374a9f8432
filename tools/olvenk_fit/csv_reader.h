// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// CSV read one record at a time, as olvenk-fit, the session log and a
// spreadsheet write it, so that what is kept grows with the rows, not with
// the lines of the file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fit {

class CsvReader {
 public:
  // A leading UTF-8 byte-order mark (as spreadsheets write) is dropped.
  explicit CsvReader(std::string_view text);

  // The next record into `fields`, undoing the quoting (a quoted field may
  // hold commas, quotes and line ends); `line` is where it begins, from 1.
  // Both CR LF and LF end a record; a blank line is no record. False at the
  // end. Throws std::invalid_argument for a quote left open, naming the line
  // where its field began.
  bool Next(std::vector<std::string>& fields, int& line);

 private:
  std::string_view text_;
  size_t at_ = 0;
  int line_ = 1;
};

}  // namespace fit
