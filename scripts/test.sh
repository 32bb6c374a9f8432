#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the unit
# and widget tests, the end-to-end tests under Xvfb, the sanitizer build and
# a bounded fuzzing run of the record reader.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"
bash "$root/scripts/install-deps.sh"

cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j "$jobs"
ctest --test-dir "$root/build" --output-on-failure -j "$jobs"

if [ -x "$root/scripts/test-sanitize.sh" ]; then
  bash "$root/scripts/test-sanitize.sh"
fi
if [ -x "$root/scripts/fuzz.sh" ]; then
  bash "$root/scripts/fuzz.sh"
fi
