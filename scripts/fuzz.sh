#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the record reader's libFuzzer target with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer, linking the core library) into build-fuzz/ and runs it for a bounded time
# over a scratch copy of tests/fuzz_corpus, so the repository's seeds never
# change. FUZZ_SECONDS sets the time (default 60). Exits non-zero on a crash.
# JOBS=N sets the parallel build jobs (default: all cores).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${FUZZ_SECONDS:-60}"
jobs="${JOBS:-$(nproc)}"
out="$root/build-fuzz"
target="$out/record_reader_fuzz"

if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: clang++ is missing (scripts/install-deps.sh installs clang and libclang-rt-dev)" >&2
  exit 1
fi

# The target links the core library itself, built here with clang under the
# fuzzer's instrumentation, AddressSanitizer and UndefinedBehaviorSanitizer;
# _GLIBCXX_ASSERTIONS checks std::array subscripts, so a store past the last
# sample aborts even where it would land inside the Analyze object. No Qt.
cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DOLVENK_GUI=OFF -DOLVENK_FUZZ=ON -DOLVENK_TESTS=OFF >/dev/null
cmake --build "$out" -j "$jobs" --target record_reader_fuzz

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus"
cp "$root"/tests/fuzz_corpus/* "$work/corpus/"

# One full-size record as an extra seed, so that mutations reach the
# 3600-value limit of a section. Made here to keep the stored seeds small.
awk 'BEGIN {
  split("Real Handle|Target|Real Qc", names, "|");
  for (s = 1; s <= 3; s++) {
    printf "%s\r\n", names[s];
    for (i = 0; i < 3600; i++) {
      m = i * 16667;
      printf "%8s%8d\r\n", sprintf("%d.%06d", int(m / 1000000), m % 1000000), (i * 7 + s * 13) % 301 - 150;
    }
  }
  printf "End\r\n0\r\n0\r\nC:\\fuzz\\FULL.dat\r\n";
}' > "$work/corpus/full_record"

cat > "$work/record.dict" <<'DICT'
"Real Handle"
"Target"
"Real Qc"
"End"
"\x0d\x0a"
"\x0a"
"\x0d"
"0.016667"
"10.000200"
"        "
"-2147483648"
"2147483647"
DICT

echo "fuzz.sh: running the record reader target for ${seconds}s" >&2
( cd "$work" && "$target" -max_total_time="$seconds" -max_len=262144 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -dict="$work/record.dict" \
    -artifact_prefix="$out/" "$work/corpus" )
