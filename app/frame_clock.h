// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The frame clock: the wait that paces the sequencer on the high-resolution
// counter, and the timing line printed after a tracking run. No window here,
// so that tests drive it with a counter whose readings they choose.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "toolkit/clock.h"

namespace olvenk {

// The wait after a frame drawn on screen sleeps until this long before its
// deadline and busy-waits the rest, so that a late wake-up of the sleep costs
// nothing. Other waits longer than this (the setup screen's) sleep to the
// deadline; the review screen does not wait at all but lets the loop block.
inline constexpr int64_t kSpinMarginMicroseconds = 2000;

// Waits until one period, frequency / rate ticks (the real quotient, never
// rounded down), has passed since `last_tick`, and returns the reading that
// ended the wait: the start of the next period. The clock never catches up
// after a stall; a period shorter than the margin is all spin. With
// `frame_on_screen` false nothing can be late, and the sleep takes the whole
// period.
int64_t WaitFrame(tk::Counter& counter, int64_t frequency, int64_t rate, int64_t last_tick, bool frame_on_screen);

// CPU time the calling thread has used, in nanoseconds (0 where unknown).
int64_t ThreadCpuNanoseconds();

// The frame-timing line printed after a tracking run, from the counter
// readings at the end of each frame wait (the first is the reading that began
// the first frame), the scheduling the run got (RunPriority::Description) and
// the CPU time the main thread used during the run.
std::string FormatTimingReport(const std::vector<int64_t>& ticks, int64_t frequency,
                               const std::string& scheduling, double cpu_seconds);

}  // namespace olvenk
