// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// Run record speed: the reader over a full 3600-sample record, from memory and
// from disk, and the writer that produces it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "analysis/analyze.h"
#include "analysis/record_reader.h"
#include "app/record_writer.h"

namespace {

// A scratch working directory holding one full record written by SaveRun,
// removed at exit.
struct RecordDir {
  // Members are initialised before the constructor body runs, so this holds the directory the
  // program started in, not the scratch one.
  std::filesystem::path old_cwd = std::filesystem::current_path();
  std::filesystem::path dir;
  std::unique_ptr<olvenk::Olvenk2> run = std::make_unique<olvenk::Olvenk2>();
  std::string bytes;

  RecordDir() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/olvenk-bench-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    // The record's name is relative, so this must come before SaveRun and stay in force while the
    // benchmarks run.
    std::filesystem::current_path(dir);
    run->DataFileName = "BENCH.dat";
    run->DifficultyIndex = 2;
    run->DisturbanceIndex = 9;
    for (int i = 0; i < olvenk::kSamples; ++i) {
      // Scattered but repeatable values from -300 to 300: i = 1 gives 7919 % 601 - 300 = 106 - 300
      // = -194.
      run->HandleRecord[i] = (i * 7919) % 601 - 300;
      // The subscripts 2 and 9 match the two indices set above; values run from -400 to 400.
      run->DisturbanceTable[2][9][i] = (i * 104729) % 801 - 400;
    }
    analysis::Analyze a;
    olvenk::SaveRun(*run, a);
    std::ifstream in(run->DataFileName, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ~RecordDir() {
    // Leaves the scratch directory before deleting it.
    std::filesystem::current_path(old_cwd);
    std::filesystem::remove_all(dir);
  }
};

RecordDir& Dir() {
  // Built on the first call and shared by the benchmarks here, so set-up falls outside their timed
  // loops.
  static RecordDir d;
  return d;
}

void BM_LoadRunFromBytes(benchmark::State& state) {
  RecordDir& d = Dir();
  auto a = std::make_unique<analysis::Analyze>();
  for (auto _ : state) {
    analysis::LoadRunFromBytes(*a, d.bytes, d.run->DataFileName);
    benchmark::DoNotOptimize(a->SampleCount);
  }
  // Checked once after the loop, so it judges the last load and adds nothing to the timing.
  if (a->SampleCount != analysis::kSamples) state.SkipWithError("record did not load whole");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.bytes.size()));
}
BENCHMARK(BM_LoadRunFromBytes)->Unit(benchmark::kMicrosecond);

void BM_LoadRunFromDisk(benchmark::State& state) {
  RecordDir& d = Dir();
  auto a = std::make_unique<analysis::Analyze>();
  for (auto _ : state) {
    // The same file is read on each pass, so the system's file cache will normally serve it.
    analysis::LoadRun(*a, d.run->DataFileName);
    benchmark::DoNotOptimize(a->SampleCount);
  }
  if (a->SampleCount != analysis::kSamples) state.SkipWithError("record did not load whole");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.bytes.size()));
}
BENCHMARK(BM_LoadRunFromDisk)->Unit(benchmark::kMicrosecond);

void BM_SaveRun(benchmark::State& state) {
  RecordDir& d = Dir();
  auto a = std::make_unique<analysis::Analyze>();
  for (auto _ : state) olvenk::SaveRun(*d.run, *a);
  // Counts the size read back at set-up for each save.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.bytes.size()));
}
BENCHMARK(BM_SaveRun)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
