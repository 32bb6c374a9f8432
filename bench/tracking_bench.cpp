// One tracking frame drawn and presented on a real window, and the frame
// clock's period error over a few hundred frames at 60 per second.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "app/olvenk2.h"
#include "app/olvenk_form.h"
#include "toolkit/application.h"
#include "toolkit/clock.h"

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

// Runs the window's real frame clock (AppIdle on the steady counter) in the
// tracking phase with a new run, and reports how far each period was from
// 1/60 s.
void BM_FrameClockPeriodError(benchmark::State& st) {
  tk::SteadyCounter counter;
  auto s = std::make_unique<olvenk::Olvenk2>();
  auto a = std::make_unique<analysis::Analyze>();
  olvenk::TOlvenkForm form(*s, *a, counter);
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
  for (auto _ : st) {
    s->LastTick = counter.Reading();
    s->TrackingTicks.clear();
    for (int i = 0; i < frames; ++i) {
      bool done = true;
      form.AppIdle(done);
      QCoreApplication::processEvents();  // the events a real loop handles in between
    }
  }
  const double nominal_us = 1e6 / 60.0;
  double max_err = 0, sum_err = 0;
  const auto& t = s->TrackingTicks;
  for (size_t i = 1; i < t.size(); ++i) {
    const double us = (t[i] - t[i - 1]) * 1e6 / s->TickFrequency;
    max_err = std::max(max_err, std::fabs(us - nominal_us));
    sum_err += std::fabs(us - nominal_us);
  }
  st.counters["frames"] = static_cast<double>(t.size() - 1);
  st.counters["mean_abs_error_us"] = sum_err / (t.size() - 1);
  st.counters["max_abs_error_us"] = max_err;
}
BENCHMARK(BM_FrameClockPeriodError)->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
