// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/frame_clock.h"

#include <time.h>

#include <algorithm>
#include <cstdio>

namespace olvenk {

int64_t WaitFrame(tk::Counter& counter, int64_t frequency, int64_t rate, int64_t last_tick, bool frame_on_screen) {
  // Sleep through most of the period, then busy-wait on the counter: a sleep
  // alone wakes up late, a spin alone keeps a processor busy. Where no frame
  // is on screen nothing can be late, so the sleep takes the whole period.
  // The period is the real quotient frequency / rate, never rounded down, and
  // the clock never catches up after a stall (a sleep whose end has passed
  // returns at once). Short periods (rate 10000) are all spin.
  const long double period = static_cast<long double>(frequency) / static_cast<long double>(rate);
  const long double margin = static_cast<long double>(frequency) * kSpinMarginMicroseconds / 1000000.0L;
  if (period > margin) {
    const long double sleep_ticks = frame_on_screen ? period - margin : period;
    counter.SleepUntil(last_tick + static_cast<int64_t>(sleep_ticks));
  }
  int64_t now = 0;
  do {
    now = counter.Reading();
  } while (static_cast<long double>(now - last_tick) < period);
  return now;
}

int64_t ThreadCpuNanoseconds() {
  timespec t{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0) return 0;
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::string FormatTimingReport(const std::vector<int64_t>& ticks, int64_t frequency,
                               const std::string& scheduling, double cpu_seconds) {
  const std::string tail = "; scheduling " + scheduling;
  const size_t frames = ticks.size() < 2 ? 0 : ticks.size() - 1;
  if (frames == 0 || frequency <= 0) return "tracking: 0 frames" + tail;
  const long double ms_per_tick = 1000.0L / static_cast<long double>(frequency);
  const long double nominal_ms = 1000.0L / 60.0L;
  int64_t min_p = INT64_MAX, max_p = 0;
  size_t late = 0;
  for (size_t i = 1; i < ticks.size(); ++i) {
    const int64_t p = ticks[i] - ticks[i - 1];
    min_p = std::min(min_p, p);
    max_p = std::max(max_p, p);
    if (static_cast<long double>(p) * ms_per_tick > nominal_ms + 1.0L) ++late;
  }
  const long double total_s = static_cast<long double>(ticks.back() - ticks.front()) / frequency;
  const long double cpu_percent = total_s > 0 ? 100.0L * cpu_seconds / total_s : 0.0L;
  char line[256];
  std::snprintf(line, sizeof line,
                "tracking: %zu frames in %.3Lf s; period mean %.3Lf ms, min %.3Lf ms, max %.3Lf ms; "
                "%zu frames late by more than 1 ms; cpu %.1f s (%.0Lf%% of one core)",
                frames, total_s, total_s * 1000.0L / frames, min_p * ms_per_tick, max_p * ms_per_tick, late,
                cpu_seconds, cpu_percent);
  return line + tail;
}

}  // namespace olvenk
