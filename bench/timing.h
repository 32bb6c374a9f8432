// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// What the benchmarks time besides the wall clock.
#pragma once

#include <time.h>

// CPU time the calling thread has used, in seconds: beside the wall time it
// gives the share of a core that a waiting loop keeps busy.
inline double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
