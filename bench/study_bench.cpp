// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// What --study costs beside the fits it follows: 300 model-made records of
// 3600 samples (20 participants x 15 runs) with --fit-all alone, with
// --report, and with --study --report, all cores; and the study's own work
// (its simulations, study.csv and the page) on records already fitted.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QGuiApplication>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "analysis/analyze.h"
#include "analysis/model.h"
#include "analysis/record_format.h"
#include "tools/olvenk_fit/fit_tool.h"
#include "tools/olvenk_fit/participants.h"
#include "tools/olvenk_fit/study.h"
#include "tools/olvenk_fit/study_report.h"

namespace {

constexpr int kParticipants = 20;
constexpr int kRuns = 15;

// Writes one record into the current directory. The path inside the record is only text in its
// header data and is not where the file goes. Both vectors must have the same length, as target is
// indexed by person's size.
void WriteRecord(const std::string& name, const std::vector<int>& person, const std::vector<int>& target) {
  std::vector<int32_t> difference(person.size());
  for (size_t i = 0; i < person.size(); ++i) difference[i] = target[i] - person[i];
  const std::string path = "C:\\data\\" + name;
  // The stream is a temporary, so the file is flushed and closed by the end of this statement.
  std::ofstream(name, std::ios::binary) << record::FormatRecord(person, target, difference, {"1", "4", path});
}

// The folder of records, made once: each participant a model of its own,
// each run its own disturbance and noise of 2 px.
struct Study {
  std::filesystem::path dir;
  std::vector<std::string> records;
  Study() {
    char tmpl[] = "/tmp/olvenk-study-bench-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    std::filesystem::current_path(dir);
    std::mt19937 pick(23);
    for (int p = 1; p <= kParticipants; ++p) {
      // Drawn one by one, in the order the records have always been made with.
      const double gain = std::uniform_int_distribution<int>(30, 110)(pick);
      const int32_t delay = std::uniform_int_distribution<int>(3, 10)(pick);
      const double leak = std::uniform_int_distribution<int>(5, 60)(pick);
      const analysis::Params params{gain, delay, leak, 10 * std::uniform_int_distribution<int>(-5, 5)(pick)};
      for (int run = 1; run <= kRuns; ++run) {
        const double phase = std::uniform_real_distribution<double>(0, 6.283)(pick);
        std::vector<int> target(analysis::kSamples), person(analysis::kSamples, 0);
        auto a = std::make_unique<analysis::Analyze>();
        a->SampleCount = analysis::kSamples;
        for (int i = 0; i < analysis::kSamples; ++i) {
          target[i] = static_cast<int>(std::lround(130 * std::sin(i / 97.0 + phase) + 55 * std::sin(i / 23.0 + 1 + phase)));
          a->TargetTrace[i] = target[i];
        }
        analysis::SetUpModel(*a, fit::kCanvasHeight, params);
        analysis::RunModel(*a);
        std::normal_distribution<double> noise(0, 2);
        for (int i = 1; i + 1 < analysis::kSamples; ++i)
          person[i] = static_cast<int>(std::lround(a->ModelTrace[i] + noise(pick)));
        person[analysis::kSamples - 1] = person[analysis::kSamples - 2];
        char name[32];
        std::snprintf(name, sizeof name, "P%02d_%02d.dat", p, run);
        WriteRecord(name, person, target);
        records.push_back(name);
      }
    }
  }
};

const Study& Records() {
  static const Study study;
  return study;
}

void RunTool(benchmark::State& state, std::vector<std::string> args) {
  const Study& s = Records();
  // The arguments came by value, so each benchmark's own options go first and all 300 records
  // follow.
  args.insert(args.end(), s.records.begin(), s.records.end());
  for (auto _ : state) {
    // New streams each time, so that output does not pile up over the iterations and an error
    // message holds only its own run.
    std::ostringstream out, err;
    if (fit::RunFitTool(args, out, err) != 0) state.SkipWithError(err.str().c_str());
  }
}

void BM_FitAll(benchmark::State& state) { RunTool(state, {"--fit-all"}); }
void BM_FitAllReport(benchmark::State& state) { RunTool(state, {"--fit-all", "--report", "report"}); }
void BM_FitAllStudyReport(benchmark::State& state) { RunTool(state, {"--fit-all", "--study", "--report", "report"}); }
// Taken in turn, so that the machine's load falls on all three alike.
BENCHMARK(BM_FitAll)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();
// Wall time, because the fits run on several threads, whose work the main thread's CPU time would
// not show.
BENCHMARK(BM_FitAllReport)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_FitAllStudyReport)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

// The study alone on the fitted records: every simulation, study.csv and
// the page.
void BM_StudyOnly(benchmark::State& state) {
  const Study& s = Records();
  fit::Options options;
  options.fit_all = true;
  const fit::ParticipantRule rule;
  std::vector<fit::StudyRecord> fitted;
  for (const std::string& r : s.records) {
    auto a = std::make_shared<analysis::Analyze>();
    // Fitted before the timed loop, so the fits do not count towards the study's time.
    fit::AnalyseRecord(*a, options, r, std::thread::hardware_concurrency());
    // The shared pointer goes into the list with the name, keeping each analysis alive for every
    // pass of the loop.
    fitted.push_back({r, *rule.Of(r), a});
  }
  size_t bytes = 0;
  for (auto _ : state) {
    const fit::Study study = fit::RunStudy(fitted, std::thread::hardware_concurrency());
    // Both texts are built in memory and only their lengths are kept, so no writing to disk is in
    // this time.
    bytes = fit::StudyCsv(study).size() + fit::StudyHtml({"now", "--fit-all", {}, {}}, study).size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StudyOnly)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  // Makes the records before the first benchmark starts, so that none of them pays for it. It also
  // changes the working directory.
  Records();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Leave the scratch folder before deleting it. The Study object is static, so its path is still
  // valid here.
  std::filesystem::current_path("/");
  std::filesystem::remove_all(Records().dir);
  return 0;
}
