// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// olvenk-fit on one 3600-sample record: the plain row, Auto and the fit of
// all four parameters, the last with one thread and with every core.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <vector>
#include <filesystem>
#include <memory>
#include <fstream>
#include <string>
#include <thread>

#include "analysis/analyze.h"
#include "analysis/fit_engine.h"
#include "analysis/fit_error.h"
#include "analysis/model.h"
#include "tests/fixtures/record_files.h"
#include "tests/fixtures/records.h"
#include "tests/reference/reference_search.h"
#include "tools/olvenk_fit/fit_tool.h"

namespace {

// A record of a person following a smooth target with a lag and jitter,
// written once for all benchmarks.
const std::string& RecordPath() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/olvenk-fit-bench-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    const std::string name = std::string(tmpl) + "/bench.dat";
    const std::vector<int> target = fixtures::Disturbance();
    fixtures::WriteRecord(name, fixtures::Follower(target, 12, 7), target, "1", "4", "C:\\data\\bench.dat");
    return name;
  }();
  return path;
}

void Analyse(benchmark::State& state, fit::Options options, unsigned fit_threads) {
  const std::string& path = RecordPath();
  for (auto _ : state) {
    analysis::Analyze a;
    benchmark::DoNotOptimize(fit::AnalyseRecord(a, options, path, fit_threads));
  }
}

void BM_PlainRow(benchmark::State& state) { Analyse(state, {}, 1); }
BENCHMARK(BM_PlainRow)->Unit(benchmark::kMicrosecond);

void BM_Auto(benchmark::State& state) {
  fit::Options o;
  o.auto_gain = true;
  Analyse(state, o, 1);
}
BENCHMARK(BM_Auto)->Unit(benchmark::kMillisecond);

// --fit-all per record: the whole row (load, first model, Auto, the fit, the
// model at the result) with the fit engine, and the same with the search it
// replaced, side by side. Arg: threads for the fit.
void BM_FitAll(benchmark::State& state) {
  fit::Options o;
  o.fit_all = true;
  Analyse(state, o, static_cast<unsigned>(state.range(0)));
  state.SetLabel("fit engine");
}
BENCHMARK(BM_FitAll)
    ->Arg(1)
    ->Arg(std::max(1u, std::thread::hardware_concurrency()))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);

void BM_FitAllBefore(benchmark::State& state) {
  const std::string& path = RecordPath();
  const unsigned threads = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    auto a = std::make_unique<analysis::Analyze>();
    analysis::PrepareAnalysis(*a, path, fit::kCanvasHeight, {});
    a->PercentBase = fit::kPercentBase;
    analysis::RunModel(*a);
    analysis::UpdateFitError(*a);
    const analysis::FitPoint seed = analysis::AutoPoint(*a, {});
    const analysis::FitPoint best = reference::FitAll(*a, seed, threads);
    benchmark::DoNotOptimize(
        analysis::EvaluateFit(*a, best.params.gain, best.params.delay, best.params.leak, best.params.reference));
  }
  state.SetLabel("the search it replaced");
}
BENCHMARK(BM_FitAllBefore)
    ->Arg(1)
    ->Arg(std::max(1u, std::thread::hardware_concurrency()))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

// The fit of all four parameters on one thread, record by record, over 110
// records of 3600 samples of four kinds: people's-like, model-made across
// the box (gain 0 and 200, leak 0 and 100, every delay, references at both
// ends, unstable ones held at the limit), clamped and still ones. Reports the
// median, 90th percentile and largest time a record by kind, in ms (the
// Auto point, made first for each record, is not timed).
void BM_FitAllByKind(benchmark::State& state) {
  struct Record {
    std::string kind;
    std::unique_ptr<analysis::Analyze> a;
  };
  std::vector<Record> records;
  for (unsigned k = 0; k < 40; ++k) records.push_back({"people", fixtures::PeoplesRecord(31 * k + 5)});
  uint32_t s = 99;
  auto next = [&] {
    s = s * 1664525u + 1013904223u;
    return (s >> 8) / 16777216.0;
  };
  for (unsigned k = 0; k < 40; ++k) {
    fixtures::Made m{next() * 200, static_cast<int32_t>(next() * 17), next() * 100,
                      static_cast<int32_t>(next() * 21) * 10 - 100};
    if (k % 5 == 0) m.gain = k % 10 ? 200 : 0;
    if (k % 7 == 0) m.leak = k % 14 ? 100 : 0;
    if (k % 8 == 3) m = {120 + next() * 80, 8 + static_cast<int32_t>(next() * 9), next() * 10, 0};
    records.push_back({"made", fixtures::ModelMadeRecord(m, 900 + k, analysis::kSamples, k % 3 ? 20.0 : 0.0, 200,
                                                         k % 2 ? 4.0 : 0.0)});
  }
  for (unsigned k = 0; k < 20; ++k)
    records.push_back({"clamped", fixtures::ClampedRecord(400 + k, analysis::kSamples, 100 + 15 * static_cast<int>(k),
                                                           1500 + 200 * k)});
  for (unsigned k = 0; k < 10; ++k) {
    auto a = fixtures::RecordOf(analysis::kSamples, [](int) { return 37.0; },
                                 [](int i) { return std::round(150 * std::sin(i / 80.0)); });
    if (k % 2) a->TargetTrace.fill(0);
    a->PersonHandle.fill(k * 10.0);
    records.push_back({"still", std::move(a)});
  }
  std::vector<analysis::FitPoint> seeds;
  for (const Record& r : records) seeds.push_back(analysis::AutoPoint(*r.a, {}));
  std::map<std::string, std::vector<double>> ms;
  for (auto _ : state) {
    ms.clear();
    for (size_t i = 0; i < records.size(); ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(analysis::FitAll(*records[i].a, seeds[i], 1));
      ms[records[i].kind].push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      ms["all"].push_back(ms[records[i].kind].back());
    }
  }
  for (auto& [kind, v] : ms) {
    std::sort(v.begin(), v.end());
    state.counters[kind + "_median"] = v[v.size() / 2];
    state.counters[kind + "_p90"] = v[(v.size() - 1) * 9 / 10];
    state.counters[kind + "_max"] = v.back();
  }
  state.SetLabel(std::to_string(records.size()) + " records, ms a record");
}
BENCHMARK(BM_FitAllByKind)->Unit(benchmark::kSecond)->Iterations(1);

// The --fit-all row with one thread (olvenk-fit --fit-all --jobs 1), record
// by record, over 110 record files of 3600 samples: people's-like,
// model-made across the box, noisy oscillating people between the model's
// reference levels (1.5 and 3 px), clamped ones and model-made ones held at
// the error's limit by a target far off the screen. Each record's fastest of
// three rows; the median, 90th percentile and largest by kind, in ms.
void BM_FitAllRowsByKind(benchmark::State& state) {
  struct File {
    std::string kind, path;
  };
  static const std::vector<File> files = [] {
    char tmpl[] = "/tmp/olvenk-fit-rows-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    std::vector<File> written;
    auto write = [&](const std::string& kind, const analysis::Analyze& a) {
      std::vector<int> person(a.SampleCount), target(a.SampleCount);
      for (int i = 0; i < a.SampleCount; ++i) {
        person[i] = static_cast<int>(a.PersonHandle[i]);
        target[i] = static_cast<int>(a.TargetTrace[i]);
      }
      const std::string path = std::string(tmpl) + "/" + kind + std::to_string(written.size()) + ".dat";
      fixtures::WriteRecord(path, person, target);
      written.push_back({kind, path});
    };
    uint32_t s = 7;
    auto next = [&] {
      s = s * 1664525u + 1013904223u;
      return (s >> 8) / 16777216.0;
    };
    for (unsigned k = 0; k < 30; ++k) write("people", *fixtures::PeoplesRecord(53 * k + 11));
    for (unsigned k = 0; k < 30; ++k) {
      fixtures::Made m{next() * 200, static_cast<int32_t>(next() * 17), next() * 100,
                       static_cast<int32_t>(next() * 21) * 10 - 100};
      if (k % 5 == 0) m.gain = k % 10 ? 200 : 0;
      if (k % 7 == 0) m.leak = k % 14 ? 100 : 0;
      if (k % 8 == 3) m = {120 + next() * 80, 8 + static_cast<int32_t>(next() * 9), next() * 10, 0};
      write("made", *fixtures::ModelMadeRecord(m, 1300 + k, analysis::kSamples, k % 3 ? 20.0 : 0.0, 200,
                                              k % 2 ? 4.0 : 0.0));
    }
    for (unsigned k = 0; k < 30; ++k) {
      // Loop gains from a little below to well above where the model starts
      // to oscillate at its delay.
      const int32_t d = 6 + static_cast<int32_t>(next() * 11);
      const double onset = 2 * std::sin(3.14159265358979 / (2 * (2 * d + 1))) / analysis::ModelStepTime() / 0.1;
      const fixtures::Made m{std::min(200.0, (0.85 + 0.5 * next()) * onset), d, 12 * next(),
                             static_cast<int32_t>(next() * 201) - 100};
      const fixtures::TwoSines target{std::round(80 + 100 * next()), std::round(150 + 400 * next()),
                                      std::round(30 + 80 * next()), std::round(60 + 120 * next()),
                                      std::round(next() * 60) / 10};
      write("oscillating", *fixtures::PersonBetweenLevels(m, k % 2 ? 3.0 : 1.5, 2000 + k, target));
    }
    for (unsigned k = 0; k < 10; ++k)
      write("clamped", *fixtures::ClampedRecord(700 + k, analysis::kSamples, 90 + 25 * static_cast<int>(k),
                                                1500 + 300 * k));
    for (unsigned k = 0; k < 10; ++k) {
      const fixtures::Made m{next() * 200, static_cast<int32_t>(next() * 17), next() * 100,
                             static_cast<int32_t>(next() * 21) * 10 - 100};
      write("at_limit", *fixtures::ModelMadeRecord(m, 1400 + k, analysis::kSamples, 20, 1500 + 2500 * next(),
                                                  k % 2 ? 3.0 : 0.0));
    }
    return written;
  }();
  fit::Options o;
  o.fit_all = true;
  std::vector<double> fastest(files.size(), HUGE_VAL);
  for (auto _ : state)
    for (int round = 0; round < 3; ++round)
      for (size_t i = 0; i < files.size(); ++i) {
        auto a = std::make_unique<analysis::Analyze>();
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(fit::AnalyseRecord(*a, o, files[i].path, 1));
        fastest[i] = std::min(
            fastest[i], std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      }
  std::map<std::string, std::vector<double>> ms;
  for (size_t i = 0; i < files.size(); ++i) {
    ms[files[i].kind].push_back(fastest[i]);
    ms["all"].push_back(fastest[i]);
  }
  for (auto& [kind, v] : ms) {
    std::sort(v.begin(), v.end());
    state.counters[kind + "_median"] = v[v.size() / 2];
    state.counters[kind + "_p90"] = v[(v.size() - 1) * 9 / 10];
    state.counters[kind + "_max"] = v.back();
  }
  state.SetLabel(std::to_string(files.size()) + " records, ms a row");
}
BENCHMARK(BM_FitAllRowsByKind)->Unit(benchmark::kSecond)->Iterations(1);

// The fit of all four parameters on one thread over short records (300
// samples, no continuation): 20 people's-like ones and 20 made at delays
// outside the box (17-46), where the best ends sit at the box's longest
// delays and the edge look runs. Each record's fastest of three; the median,
// 90th percentile and largest by kind, in ms (the Auto point is not timed).
void BM_FitAllShortByKind(benchmark::State& state) {
  struct Record {
    std::string kind;
    std::unique_ptr<analysis::Analyze> a;
  };
  std::vector<Record> records;
  for (unsigned k = 0; k < 20; ++k) records.push_back({"people", fixtures::PeoplesRecord(71 * k + 2, 300)});
  uint32_t s = 4242;
  auto next = [&] {
    s = s * 1664525u + 1013904223u;
    return (s >> 8) / 16777216.0;
  };
  for (unsigned k = 0; k < 20; ++k) {
    const fixtures::Made m{20 + next() * 120, 17 + static_cast<int32_t>(next() * 30), next() * 30,
                           static_cast<int32_t>(next() * 5) * 10 - 20};
    records.push_back({"far_delay", fixtures::ModelMadeRecord(m, 600 + k, 300, 20, 200, k % 2)});
  }
  std::vector<analysis::FitPoint> seeds;
  for (const Record& r : records) seeds.push_back(analysis::AutoPoint(*r.a, {}));
  std::vector<double> fastest(records.size(), HUGE_VAL);
  for (auto _ : state)
    for (int round = 0; round < 3; ++round)
      for (size_t i = 0; i < records.size(); ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(analysis::FitAll(*records[i].a, seeds[i], 1));
        fastest[i] = std::min(
            fastest[i], std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      }
  std::map<std::string, std::vector<double>> ms;
  for (size_t i = 0; i < records.size(); ++i) {
    ms[records[i].kind].push_back(fastest[i]);
    ms["all"].push_back(fastest[i]);
  }
  for (auto& [kind, v] : ms) {
    std::sort(v.begin(), v.end());
    state.counters[kind + "_median"] = v[v.size() / 2];
    state.counters[kind + "_p90"] = v[(v.size() - 1) * 9 / 10];
    state.counters[kind + "_max"] = v.back();
  }
  state.SetLabel(std::to_string(records.size()) + " records of 300 samples, ms a record");
}
BENCHMARK(BM_FitAllShortByKind)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
