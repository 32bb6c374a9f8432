// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// What the study and its page add to the fits, on 300 model-made records of
// 3600 samples (10 participants x 30 runs, in several conditions) with six
// jobs, as a shared machine allows: --fit-all, then --fit-all --study
// --report, and the study's parts alone on the fitted records (its
// simulations, study.csv made whole and written as it is made, the page).
// Then one participant with many short
// runs, where the page switches its heat map to a picture: the study and
// the page's time and size.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QGuiApplication>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <chrono>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/analyze.h"
#include "analysis/model.h"
#include "analysis/record_format.h"
#include "toolkit/fileio.h"
#include "tools/olvenk_fit/fit_tool.h"
#include "tools/olvenk_fit/participants.h"
#include "tools/olvenk_fit/study.h"
#include "tools/olvenk_fit/study_report.h"

namespace {

constexpr unsigned kJobs = 6;

void WriteRecord(const std::string& name, const std::vector<int>& person, const std::vector<int>& target,
                 int difficulty, int disturbance) {
  std::vector<int32_t> difference(person.size());
  for (size_t i = 0; i < person.size(); ++i) difference[i] = target[i] - person[i];
  const std::string path = "C:\\data\\" + name;
  std::ofstream(name, std::ios::binary) << record::FormatRecord(
      person, target, difference, {std::to_string(difficulty), std::to_string(disturbance), path});
}

// A folder of records: each participant a model of its own, each run its
// own disturbance, condition and noise of 2 px.
struct Folder {
  std::filesystem::path dir;
  std::vector<std::string> records;
  Folder(const char* tag, int participants, int runs, int samples) {
    std::string tmpl = std::string("/tmp/olvenk-") + tag + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    std::mt19937 pick(29);
    for (int p = 1; p <= participants; ++p) {
      const double gain = std::uniform_int_distribution<int>(30, 110)(pick);
      const int32_t delay = std::uniform_int_distribution<int>(3, 10)(pick);
      const double leak = std::uniform_int_distribution<int>(5, 60)(pick);
      const analysis::Params params{gain, delay, leak, 10 * std::uniform_int_distribution<int>(-5, 5)(pick)};
      for (int run = 1; run <= runs; ++run) {
        const double phase = std::uniform_real_distribution<double>(0, 6.283)(pick);
        std::vector<int> target(samples), person(samples, 0);
        auto a = std::make_unique<analysis::Analyze>();
        a->SampleCount = samples;
        for (int i = 0; i < samples; ++i) {
          target[i] = static_cast<int>(std::lround(130 * std::sin(i / 97.0 + phase) + 55 * std::sin(i / 23.0 + 1 + phase)));
          a->TargetTrace[i] = target[i];
        }
        analysis::SetUpModel(*a, fit::kCanvasHeight, params);
        analysis::RunModel(*a);
        std::normal_distribution<double> noise(0, 2);
        for (int i = 1; i + 1 < samples; ++i) person[i] = static_cast<int>(std::lround(a->ModelTrace[i] + noise(pick)));
        person[samples - 1] = person[samples - 2];
        char name[48];
        std::snprintf(name, sizeof name, "P%02d_%04d.dat", p, run);
        const std::string path = (dir / name).string();
        WriteRecord(path, person, target, run % 3, (run / 3) % 4);
        records.push_back(path);
      }
    }
  }
  ~Folder() { std::filesystem::remove_all(dir); }
};

const Folder& Study300() {
  static const Folder folder("study-scale", 10, 30, analysis::kSamples);
  return folder;
}

void RunTool(benchmark::State& state, std::vector<std::string> args) {
  const Folder& f = Study300();
  args.insert(args.end(), {"--jobs", std::to_string(kJobs)});
  args.insert(args.end(), f.records.begin(), f.records.end());
  const std::filesystem::path report = f.dir / "report";
  for (auto _ : state) {
    std::filesystem::remove_all(report);
    std::ostringstream out, err;
    if (fit::RunFitTool(args, out, err) != 0) state.SkipWithError(err.str().c_str());
  }
}

void BM_Fits300(benchmark::State& state) { RunTool(state, {"--fit-all"}); }
void BM_Fits300StudyReport(benchmark::State& state) {
  RunTool(state, {"--fit-all", "--study", "--report", (Study300().dir / "report").string()});
}
void BM_Fits300Report(benchmark::State& state) {
  RunTool(state, {"--fit-all", "--report", (Study300().dir / "report").string()});
}
// Taken in turn, so that the machine's load falls on all alike.
BENCHMARK(BM_Fits300)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Fits300Report)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Fits300StudyReport)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Fits300)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Fits300Report)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Fits300StudyReport)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

std::vector<fit::StudyRecord> Fitted(const Folder& f) {
  fit::Options options;
  options.fit_all = true;
  const fit::ParticipantRule rule;
  std::vector<fit::StudyRecord> fitted;
  for (const std::string& r : f.records) {
    auto a = std::make_shared<analysis::Analyze>();
    fit::AnalyseRecord(*a, options, r, kJobs);
    fitted.push_back({r, *rule.Of(r), a});
  }
  return fitted;
}

// The study's parts on fitted records, each timed on its own: the
// simulations, study.csv made whole, study.csv written to a file as it is
// made (as the tool writes it), the page.
void StudyParts(benchmark::State& state, const std::vector<fit::StudyRecord>& fitted, const std::filesystem::path& dir) {
  double simulate = 0, csv = 0, write = 0, page = 0;
  size_t csv_bytes = 0, page_bytes = 0;
  using Clock = std::chrono::steady_clock;
  auto seconds = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const fit::Study study = fit::RunStudy(fitted, kJobs);
    const auto t1 = Clock::now();
    csv_bytes = fit::StudyCsv(study).size();
    const auto t2 = Clock::now();
    tk::WriteFileAtomic((dir / "study.csv").string(), [&](tk::WriteSink& sink) { fit::WriteStudyCsv(study, sink); });
    const auto t3 = Clock::now();
    page_bytes = fit::StudyHtml({"now", "--fit-all", {}, {}}, study).size();
    const auto t4 = Clock::now();
    simulate += seconds(t0, t1);
    csv += seconds(t1, t2);
    write += seconds(t2, t3);
    page += seconds(t3, t4);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["simulate_ms"] = 1e3 * simulate / n;
  state.counters["csv_ms"] = 1e3 * csv / n;
  state.counters["csv_write_ms"] = 1e3 * write / n;
  state.counters["page_ms"] = 1e3 * page / n;
  state.counters["csv_bytes"] = static_cast<double>(csv_bytes);
  state.counters["page_bytes"] = static_cast<double>(page_bytes);
}

void BM_Study300Parts(benchmark::State& state) {
  static const std::vector<fit::StudyRecord> fitted = Fitted(Study300());
  StudyParts(state, fitted, Study300().dir);
}
BENCHMARK(BM_Study300Parts)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// One participant, many runs of 300 samples: the matrix is the square of the
// runs, the page stays bounded.
void BM_OneParticipantParts(benchmark::State& state) {
  const Folder folder("study-one", 1, static_cast<int>(state.range(0)), 300);
  const std::vector<fit::StudyRecord> fitted = Fitted(folder);
  StudyParts(state, fitted, folder.dir);
}
BENCHMARK(BM_OneParticipantParts)->Arg(40)->Arg(41)->Arg(1000)->Arg(2500)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
