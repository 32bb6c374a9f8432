// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The high-resolution counter behind the frame clock.
#pragma once

#include <cstdint>

namespace tk {

// A monotonic counter read as signed 64-bit ticks. Abstract so that tests can
// drive the frame clock with a counter whose readings they choose.
class Counter {
 public:
  virtual ~Counter() = default;
  virtual int64_t Frequency() = 0;  // ticks per second
  virtual int64_t Reading() = 0;    // current tick count
  // Sleeps until the counter reads at least `reading` (at once if it already
  // does). It may wake late, never early.
  virtual void SleepUntil(int64_t reading) = 0;
};

// std::chrono::steady_clock in nanoseconds, which is CLOCK_MONOTONIC; the
// sleep is clock_nanosleep on that same clock with an absolute deadline.
class SteadyCounter : public Counter {
 public:
  int64_t Frequency() override;
  int64_t Reading() override;
  void SleepUntil(int64_t reading) override;
};

}  // namespace tk
