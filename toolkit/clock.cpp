// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolkit/clock.h"

#include <time.h>

#include <cerrno>
#include <chrono>
#include <ratio>
#include <type_traits>

namespace tk {

// The sleep below takes the counter's readings as CLOCK_MONOTONIC nanoseconds.
static_assert(std::is_same_v<std::chrono::steady_clock::period, std::nano>);

int64_t SteadyCounter::Frequency() {
  using Period = std::chrono::steady_clock::period;
  return Period::den / Period::num;
}

int64_t SteadyCounter::Reading() {
  return std::chrono::steady_clock::now().time_since_epoch().count();
}

void SteadyCounter::SleepUntil(int64_t reading) {
  if (reading <= 0) return;
  timespec deadline{};
  deadline.tv_sec = static_cast<time_t>(reading / 1000000000);
  deadline.tv_nsec = static_cast<long>(reading % 1000000000);
  // An absolute deadline: a signal that interrupts the sleep costs nothing
  // but the restart.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

}  // namespace tk
