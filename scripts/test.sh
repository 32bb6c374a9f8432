#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what is missing (the test tools too), builds everything in build/
# and runs every test: the other option combinations and the default
# generator build (scripts/build-combinations.sh), the unit and widget tests
# again under AddressSanitizer and UndefinedBehaviorSanitizer, a bounded
# fuzzing run of the record reader, the package test, then the unit, widget
# and end-to-end tests (the real program under Xvfb) of the normal build.
#
# It takes about 20 minutes on a 15-core machine from a fresh clone. The
# end-to-end tests run side by side, a few at a time; one of them, busy_run,
# loads every core for two minutes and runs alone (skip it with
# ctest -E busy_run when running ctest by hand).
# JOBS=N sets the parallel build and test jobs here and in the scripts it runs (default: all cores).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${JOBS:-$(nproc)}"
# shellcheck source=configure.sh
source "$root/scripts/configure.sh"
bash "$root/scripts/install-deps.sh" --tests

olvenk_configure "$root" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j "$jobs"
bash "$root/scripts/build-combinations.sh"

# The sanitizer build and the fuzzer first, so that the last lines printed
# are the summary of the full test run.
bash "$root/scripts/test-sanitize.sh"
bash "$root/scripts/fuzz.sh"
bash "$root/scripts/package-test.sh"
ctest --test-dir "$root/build" --output-on-failure -j "$jobs"
