#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
# Configures and builds the option combinations a user may choose, each in
# its own folder under build-*/, so that none of them breaks unseen:
# OLVENK_GUI, OLVENK_TESTS and OLVENK_BENCH on and off, and the default
# CMake generator (make) once. The combination with everything on is the
# main build (build/). A combination whose targets are all part of another
# one built here is only configured, which keeps the step quick.
# JOBS=N sets the parallel build jobs (default: all cores).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${JOBS:-$(nproc)}"

combo() {  # combo NAME BUILD(yes|no) CMAKE-ARGS...
  local name="$1" build="$2"
  shift 2
  echo "== build-$name: $*" >&2
  cmake -S "$root" -B "$root/build-$name" "$@" >/dev/null
  if [ "$build" = yes ]; then
    cmake --build "$root/build-$name" -j "$jobs" >/dev/null
  fi
}

ninja=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
combo core-tests-bench yes "${ninja[@]}" -DOLVENK_GUI=OFF -DOLVENK_TESTS=ON -DOLVENK_BENCH=ON
combo core-tests yes "${ninja[@]}" -DOLVENK_GUI=OFF -DOLVENK_TESTS=ON -DOLVENK_BENCH=OFF
combo core-bench yes "${ninja[@]}" -DOLVENK_GUI=OFF -DOLVENK_TESTS=OFF -DOLVENK_BENCH=ON
combo core yes "${ninja[@]}" -DOLVENK_GUI=OFF -DOLVENK_TESTS=OFF -DOLVENK_BENCH=OFF
# The benchmarks without the tests: they still need the reference library.
combo gui-bench yes "${ninja[@]}" -DOLVENK_GUI=ON -DOLVENK_TESTS=OFF -DOLVENK_BENCH=ON
# Subsets of gui-bench and of the main build.
combo gui no "${ninja[@]}" -DOLVENK_GUI=ON -DOLVENK_TESTS=OFF -DOLVENK_BENCH=OFF
combo gui-tests no "${ninja[@]}" -DOLVENK_GUI=ON -DOLVENK_TESTS=ON -DOLVENK_BENCH=OFF
# The default generator (no -G), with the programs, the manual pages and the
# changelog, which it must find folders for.
combo make yes -DOLVENK_TESTS=OFF -DOLVENK_BENCH=OFF
