// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// One tracking frame drawn and presented on a real window, and the frame
// clock's period error and CPU share over a few hundred frames at 60 per
// second, with the plain busy-wait and with the sleep before it.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "app/frame_clock.h"
#include "app/olvenk_form.h"
#include "app/tracking.h"
#include "bench/qt_main.h"
#include "bench/timing.h"
#include "toolkit/application.h"
#include "toolkit/clock.h"
#include "toolkit/scheduling.h"

namespace {

std::unique_ptr<olvenk::Olvenk2> state = std::make_unique<olvenk::Olvenk2>();
std::unique_ptr<analysis::Analyze> analysis_state = std::make_unique<analysis::Analyze>();

void BM_TrackFrameDrawAndPresent(benchmark::State& st) {
  tk::SteadyCounter counter;
  olvenk::TOlvenkForm form(*state, *analysis_state, counter);
  form.resize(1920, 1080);
  form.show();
  QCoreApplication::processEvents();
  state->HalfWidth = 960;
  state->HalfHeight = 540;
  for (int k = 0; k < olvenk::kSamples; ++k) state->DisturbanceTable[1][5][k] = (k * 13) % 800 - 400;
  state->DifficultyIndex = 1;
  state->DisturbanceIndex = 5;
  int n = 0;
  for (auto _ : st) {
    if (state->FrameIndex >= olvenk::kSamples) state->FrameIndex = -olvenk::kLeadInFrames;
    state->HandlePos = n++ % 600 - 300;
    benchmark::DoNotOptimize(olvenk::TrackFrame(*state, form.Canvas()));
  }
}
BENCHMARK(BM_TrackFrameDrawAndPresent);

// The steady counter with its sleep moved: by `shift` nanoseconds later (a
// smaller spin margin) or earlier (a larger one); without a sleep at all, the
// frame wait is the plain busy-wait the clock used before it slept.
class MarginCounter : public tk::SteadyCounter {
 public:
  explicit MarginCounter(int64_t margin_us) : margin_us_(margin_us) {}
  void SleepUntil(int64_t reading) override {
    if (margin_us_ < 0) return;
    tk::SteadyCounter::SleepUntil(reading + (olvenk::kSpinMarginMicroseconds - margin_us_) * 1000);
  }

 private:
  int64_t margin_us_;
};

// Scheduling calls that refuse every change, as for a user without the right:
// the run keeps the normal scheduling.
class RefusingScheduling : public tk::SchedulingCalls {
 public:
  int GetScheduler(int& policy, int& priority) override { return tk::SystemScheduling().GetScheduler(policy, priority); }
  int SetScheduler(int, int) override { return EPERM; }
  int GetRealTimeLimit(int& limit) override {
    limit = 0;
    return 0;
  }
  int GetNice(int& nice) override { return tk::SystemScheduling().GetNice(nice); }
  int SetNice(int) override { return EPERM; }
  int LockMemory() override { return EPERM; }
  int UnlockMemory() override { return 0; }
};

// Runs the window's real frame clock (AppIdle on the steady counter) in the
// tracking phase with a new run, and reports how far each period was from
// 1/60 s and the share of one core the main thread used. The arguments: the
// spin margin in microseconds (-1: the plain busy-wait, for comparison), and
// whether the run may raise its priority (1) or keeps the normal one (0).
void BM_FrameClockPeriodError(benchmark::State& st) {
  MarginCounter counter(st.range(1));
  auto s = std::make_unique<olvenk::Olvenk2>();
  auto a = std::make_unique<analysis::Analyze>();
  olvenk::TOlvenkForm form(*s, *a, counter);
  RefusingScheduling refusing;
  if (st.range(2) == 0) form.Priority().SetCalls(refusing);
  form.resize(1280, 720);
  form.show();
  QCoreApplication::processEvents();
  s->HalfWidth = 640;
  s->HalfHeight = 360;
  s->TickFrequency = counter.Frequency();
  s->FrameRate = 60;
  s->NewRun = true;
  s->RunPhase = olvenk::rpTracking;
  s->FrameIndex = -olvenk::kLeadInFrames;
  const int frames = static_cast<int>(st.range(0));
  double cpu_s = 0, wall_s = 0;
  for (auto _ : st) {
    s->LastTick = counter.Reading();
    s->TrackingTicks.clear();
    const double cpu0 = ThreadCpuSeconds();
    const int64_t wall0 = counter.Reading();
    for (int i = 0; i < frames; ++i) {
      bool done = true;
      form.AppIdle(done);
      QCoreApplication::processEvents();  // the events a real loop handles in between
    }
    cpu_s += ThreadCpuSeconds() - cpu0;
    wall_s += static_cast<double>(counter.Reading() - wall0) / 1e9;
  }
  form.Priority().Restore();
  const double nominal_us = 1e6 / 60.0;
  double max_err = 0, sum_err = 0;
  size_t late = 0;
  const auto& t = s->TrackingTicks;
  for (size_t i = 1; i < t.size(); ++i) {
    const double us = (t[i] - t[i - 1]) * 1e6 / s->TickFrequency;
    max_err = std::max(max_err, std::fabs(us - nominal_us));
    sum_err += std::fabs(us - nominal_us);
    late += us > nominal_us + 1000;
  }
  st.counters["frames"] = static_cast<double>(t.size() - 1);
  st.counters["mean_abs_error_us"] = sum_err / (t.size() - 1);
  st.counters["max_abs_error_us"] = max_err;
  st.counters["late_over_1ms"] = static_cast<double>(late);
  st.counters["cpu_share_pct"] = 100.0 * cpu_s / wall_s;
  st.SetLabel(form.Priority().Description());
}
// The plain spin at normal priority first (the clock as it was), then the
// sleep with several margins (2000 is the program's), normal and raised.
BENCHMARK(BM_FrameClockPeriodError)
    ->ArgNames({"frames", "margin_us", "raise"})
    ->Args({300, -1, 0})
    ->Args({300, 2000, 0})
    ->Args({300, 1000, 0})
    ->Args({300, 2000, 1})
    ->Args({300, 1000, 1})
    ->Args({300, 500, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench::RunUnderQt(argc, argv, bench::UnknownArguments::kPassOver); }
