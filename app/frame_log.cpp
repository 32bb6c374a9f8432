// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The frame log beside a new record: when each frame began, how long it
// lasted, and what it showed, so a run's pacing can be checked afterwards.
#include "app/frame_log.h"

#include <cstdio>
#include <string>

#include "toolkit/fileio.h"

namespace olvenk {

std::string FrameLogName(const std::string& data_file_name) {
  std::string base = data_file_name;
  if (base.size() >= 4 && base.compare(base.size() - 4, 4, ".dat") == 0) base.resize(base.size() - 4);
  return base + ".frames.csv";
}

std::string FormatFrameLog(const Olvenk2& s) {
  std::string out;
  if (!s.TimingLine.empty()) out += "# " + s.TimingLine + "\n";
  out += "frame,start_us,period_us,target,cursor,pointer_y,pointer_us\n";
  if (s.TrackingTicks.empty() || s.TickFrequency <= 0) return out;
  const int64_t origin = s.TrackingTicks.front();
  // Ticks to microseconds in extended precision, printed to the nanosecond,
  // so the periods give back the timing line's figures exactly.
  const long double us_per_tick = 1e6L / static_cast<long double>(s.TickFrequency);
  const auto us = [&](int64_t ticks) { return static_cast<long double>(ticks) * us_per_tick; };
  out.reserve(out.size() + s.ShownFrames.size() * 64);
  for (size_t k = 0; k < s.ShownFrames.size() && k + 1 < s.TrackingTicks.size(); ++k) {
    const Olvenk2::ShownFrame& f = s.ShownFrames[k];
    char line[160];
    int n = std::snprintf(line, sizeof line, "%d,%.3Lf,%.3Lf,%d,%d,", f.frame, us(s.TrackingTicks[k] - origin),
                          us(s.TrackingTicks[k + 1] - s.TrackingTicks[k]), f.target, f.cursor);
    out.append(line, static_cast<size_t>(n));
    if (f.pointer_seen) {
      n = std::snprintf(line, sizeof line, "%d,%.3Lf", f.pointer_y, us(f.pointer_tick - origin));
      out.append(line, static_cast<size_t>(n));
    } else {
      out += ",";  // no pointer movement reached the window yet
    }
    out += "\n";
  }
  return out;
}

void SaveFrameLog(const Olvenk2& s) {
  const std::string text = FormatFrameLog(s);
  tk::WriteFileAtomic(FrameLogName(s.DataFileName), text.data(), text.size());
}

}  // namespace olvenk
