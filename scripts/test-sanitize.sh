#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
# The unit and widget tests again, built with AddressSanitizer and
# UndefinedBehaviorSanitizer. (The fuzz target is built with both by fuzz.sh.)
# JOBS=N sets the parallel build and test jobs (default: all cores).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${JOBS:-$(nproc)}"
cmake -S "$root" -B "$root/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DOLVENK_SANITIZE=ON -DOLVENK_BENCH=OFF >/dev/null
cmake --build "$root/build-asan" -j "$jobs"
# Qt and fontconfig keep caches for the life of the process; leak reports
# would be theirs, not ours.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$root/build-asan" --output-on-failure -j "$jobs" -LE e2e
