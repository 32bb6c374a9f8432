// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// A one-line progress bar for long runs over many records, drawn on a
// terminal: records done of the total, elapsed time, estimated time left.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace fit {

class ProgressBar {
 public:
  // write sends text to the terminal; now gives seconds on a steady clock;
  // columns is the terminal's width.
  ProgressBar(std::function<void(std::string_view)> write, std::function<double()> now, size_t total,
              int columns);

  // Redraws with `done` records finished, unless the last draw was less than
  // a tenth of a second ago or the line would not change.
  void Update(size_t done);
  // Clears the line if the bar is shown: before other output to the
  // terminal, and at the end. The next Update draws it again.
  void Erase();

  // The bar's text, at most columns - 1 characters so that it never wraps.
  static std::string Line(size_t done, size_t total, double elapsed, int columns);

  static constexpr double kMinInterval = 0.1;

 private:
  std::function<void(std::string_view)> write_;
  std::function<double()> now_;
  size_t total_;
  int columns_;
  double start_;
  double last_draw_ = 0;
  bool drawn_once_ = false;
  bool shown_ = false;
  std::string last_line_;
};

// "m:ss", or "h:mm:ss" from an hour on; whole seconds, rounded down.
std::string FormatDuration(double seconds);

// The width of the terminal on file descriptor fd, or 80 when it cannot be read.
int TerminalColumns(int fd);

}  // namespace fit
