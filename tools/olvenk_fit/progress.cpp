// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/olvenk_fit/progress.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace fit {

namespace {
// Moves to the start of the line and clears it.
constexpr std::string_view kClearLine = "\r\x1b[K";
}  // namespace

// The clock is read through the member now_, because the parameter has been moved from by then;
// now_ must stay declared before start_ in the class.
ProgressBar::ProgressBar(std::function<void(std::string_view)> write, std::function<double()> now, size_t total,
                         int columns)
    : write_(std::move(write)), now_(std::move(now)), total_(total), columns_(columns), start_(now_()) {}

void ProgressBar::Update(size_t done) {
  const double t = now_();
  // drawn_once_ lets the first draw through whatever the clock says. Erase leaves it set, so a
  // redraw after Erase also waits out the interval.
  if (drawn_once_ && t - last_draw_ < kMinInterval) return;
  std::string line = Line(done, total_, t - start_, columns_);
  if (shown_ && line == last_line_) return;  // nothing new to show
  drawn_once_ = true;
  last_draw_ = t;
  write_(std::string(kClearLine) + line);
  last_line_ = std::move(line);
  shown_ = true;
}

void ProgressBar::Erase() {
  if (!shown_) return;
  write_(kClearLine);
  shown_ = false;
}

// Zero, negative and NaN input all give "0:00"; 3725 gives "1:02:05".
std::string FormatDuration(double seconds) {
  const long s = seconds > 0 ? static_cast<long>(seconds) : 0;
  char buf[32];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  return buf;
}

std::string ProgressBar::Line(size_t done, size_t total, double elapsed, int columns) {
  std::string left = "--:--";
  // Assumes the remaining records take the average time so far: 5 of 10 done in 10 s leaves 10 s.
  // done must not exceed total, as the subtraction is unsigned.
  if (done > 0) left = FormatDuration(std::ceil(elapsed / static_cast<double>(done) * static_cast<double>(total - done)));
  const std::string parts[] = {std::to_string(done) + "/" + std::to_string(total) + " records",
                               FormatDuration(elapsed) + " elapsed", left + " left"};
  const std::string tail = parts[0] + "  " + parts[1] + "  " + parts[2];
  const int room = columns - 1;
  // The 3 is for the brackets and the space. At 80 columns a 37-character tail leaves 39, capped
  // to 30.
  const int bar = std::min(30, room - static_cast<int>(tail.size()) - 3);
  if (bar < 10) {
    // Too narrow for a bar: as many whole parts as fit.
    std::string s;
    for (const std::string& p : parts) {
      const std::string next = s.empty() ? p : s + "  " + p;
      if (static_cast<int>(next.size()) > room) break;
      s = next;
    }
    return s;
  }
  // Truncated, so 99 of 100 fills 29 of 30 cells.
  const int filled = total > 0 ? static_cast<int>(static_cast<double>(bar) * static_cast<double>(done) /
                                                  static_cast<double>(total))
                               : 0;
  return "[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(bar - filled), '.') +
         "] " + tail;
}

int TerminalColumns(int fd) {
  struct winsize ws {};
  // A width of 0 counts as unknown.
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

}  // namespace fit
