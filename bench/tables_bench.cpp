// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// Disturbance tables and the record writer: the build of the 30 tables, the
// load of "Distable", a first start that builds and stores it, and SaveRun.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>

#include "analysis/analyze.h"
#include "app/disturbances.h"
#include "app/record_writer.h"

namespace {

// A scratch working directory for the whole benchmark binary.
struct ScratchDir {
  std::filesystem::path old_cwd = std::filesystem::current_path();
  std::filesystem::path dir;
  ScratchDir() {
    char tmpl[] = "/tmp/olvenk-tables-bench-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    std::filesystem::current_path(dir);
  }
  ~ScratchDir() {
    std::filesystem::current_path(old_cwd);
    std::filesystem::remove_all(dir);
  }
};

ScratchDir& Scratch() {
  static ScratchDir d;
  return d;
}

struct State {
  std::unique_ptr<olvenk::Olvenk2> s = std::make_unique<olvenk::Olvenk2>();
  std::unique_ptr<analysis::Analyze> a = std::make_unique<analysis::Analyze>();
  State() { s->HalfHeight = 540; }
};

void BM_BuildDisturbances(benchmark::State& state) {
  State st;
  std::mt19937_64 gen(42);
  auto random = [&gen] { return static_cast<double>(gen() >> 11) * 0x1.0p-53; };
  for (auto _ : state) {
    olvenk::BuildDisturbances(*st.s, *st.a, random);
    benchmark::DoNotOptimize(st.s->DisturbanceTable[2][9][3599]);
  }
}
BENCHMARK(BM_BuildDisturbances)->Unit(benchmark::kMillisecond);

// First start in a directory: build, then the atomic store with its fsync.
void BM_MakeDisturbancesBuildAndStore(benchmark::State& state) {
  Scratch();
  State st;
  for (auto _ : state) {
    state.PauseTiming();
    ::unlink(olvenk::kTableFileName);
    state.ResumeTiming();
    olvenk::MakeDisturbances(*st.s, *st.a);
  }
}
BENCHMARK(BM_MakeDisturbancesBuildAndStore)->Unit(benchmark::kMillisecond);

// Every later start: one read of 432000 bytes and the little-endian decode.
void BM_MakeDisturbancesLoad(benchmark::State& state) {
  Scratch();
  State st;
  olvenk::MakeDisturbances(*st.s, *st.a);
  for (auto _ : state) {
    olvenk::MakeDisturbances(*st.s, *st.a);
    benchmark::DoNotOptimize(st.s->DisturbanceTable[1][5][100]);
  }
}
BENCHMARK(BM_MakeDisturbancesLoad)->Unit(benchmark::kMicrosecond);

void BM_SaveRun(benchmark::State& state) {
  Scratch();
  State st;
  st.s->DataFileName = "BENCH.dat";
  st.s->DifficultyIndex = 1;
  st.s->DisturbanceIndex = 4;
  for (int i = 0; i < olvenk::kSamples; ++i) {
    st.s->HandleRecord[i] = (i * 7919) % 601 - 300;
    st.s->DisturbanceTable[1][4][i] = (i * 104729) % 801 - 400;
  }
  for (auto _ : state) olvenk::SaveRun(*st.s, *st.a);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 203443);
}
BENCHMARK(BM_SaveRun)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
