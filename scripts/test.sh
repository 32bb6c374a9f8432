#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the other
# option combinations and the default generator build, the unit and widget
# tests under AddressSanitizer and UndefinedBehaviorSanitizer, a bounded
# fuzzing run of the record reader, the package test, then the unit, widget
# and end-to-end tests (the real program under Xvfb) of the normal build.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"
bash "$root/scripts/install-deps.sh"

cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j "$jobs"
bash "$root/scripts/build-combinations.sh"

# The sanitizer build and the fuzzer first, so that the last lines printed
# are the summary of the full test run.
bash "$root/scripts/test-sanitize.sh"
bash "$root/scripts/fuzz.sh"
bash "$root/scripts/package-test.sh"
ctest --test-dir "$root/build" --output-on-failure -j "$jobs"
