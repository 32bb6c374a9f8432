// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// One press of the Fit button on the real main window at 1920 x 1080: Auto
// from the spin values, the four-parameter fit on all cores, the model at the
// result and the redraw, presented (offscreen platform).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <cstdlib>
#include <memory>

#include "analysis/analyze.h"
#include "analysis/model.h"
#include "app/olvenk_form.h"
#include "bench/qt_main.h"
#include "tests/fixtures/records.h"
#include "toolkit/clock.h"

namespace {

void BM_FitPress1920x1080(benchmark::State& state) {
  auto s = std::make_unique<olvenk::Olvenk2>();
  auto a = fixtures::PeoplesRecord(7919);
  tk::SteadyCounter counter;
  olvenk::TOlvenkForm form(*s, *a, counter);
  form.resize(1920, 1080);
  form.Canvas().Resize(1920, 1080);
  form.show();
  const auto start = std::make_unique<analysis::Analyze>(*a);
  for (auto _ : state) {
    state.PauseTiming();
    *a = *start;
    form.EditGain->SetValueQuietly(20);
    form.EditDelay->SetValueQuietly(8);
    form.EditLeak->SetValueQuietly(20);
    form.EditRef->SetValueQuietly(0);
    analysis::RunModel(*a);
    form.Redraw();
    state.ResumeTiming();
    form.FitClick();
  }
  state.SetLabel(form.windowTitle().toStdString());
}
BENCHMARK(BM_FitPress1920x1080)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

int main(int argc, char** argv) { return bench::RunUnderQt(argc, argv, bench::UnknownArguments::kRefuse); }
