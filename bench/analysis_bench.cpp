// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// Costs of the analysis side: one model run, one redraw of the results screen
// at full-HD size, and a whole Auto press (model runs and redraws).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPainter>
#include <QPaintEvent>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "analysis/analyze.h"
#include "analysis/gain_fit.h"
#include "analysis/model.h"
#include "analysis/parameters.h"
#include "analysis/results.h"
#include "bench/qt_main.h"
#include "toolkit/canvas.h"

namespace {

using analysis::Analyze;

// A run like a person's: a smooth target and a handle that lags it.
std::unique_ptr<Analyze> MakeRun(int center_y) {
  auto a = std::make_unique<Analyze>();
  a->SampleCount = analysis::kSamples;
  for (int i = 0; i < analysis::kSamples; ++i) {
    a->TargetTrace[i] = std::round(200 * std::sin(i * 0.011) + 80 * std::sin(i * 0.041 + 1));
    a->PersonHandle[i] = std::round(190 * std::sin((i - 14) * 0.011) + 70 * std::sin((i - 14) * 0.041 + 1));
  }
  analysis::SetUpModel(*a, 2 * center_y, analysis::Params{});
  a->PercentBase = 400;
  a->DifficultyText = "1";
  a->DisturbanceText = "3";
  a->DataFilePath = "C:\\runs\\JUNK.dat";
  return a;
}

void BM_RunModel(benchmark::State& state) {
  auto a = MakeRun(540);
  for (auto _ : state) {
    analysis::RunModel(*a);
    benchmark::DoNotOptimize(a->ModelTrace.data());
  }
  state.SetItemsProcessed(state.iterations() * (analysis::kSamples - 1));
}
BENCHMARK(BM_RunModel);

void BM_DrawResults1920x1080(benchmark::State& state) {
  auto a = MakeRun(540);
  analysis::RunModel(*a);
  tk::Canvas canvas(1920, 1080);
  for (auto _ : state) {
    analysis::DrawResults(*a, canvas);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DrawResults1920x1080)->Unit(benchmark::kMillisecond);

// Where a redraw's time goes: each step of DrawResults alone on the same
// canvas (0 the clear, 1 one trace, 2 the five record texts, 3 the fit error
// computed and printed).
void BM_DrawResultsStep(benchmark::State& state) {
  auto a = MakeRun(540);
  analysis::RunModel(*a);
  tk::Canvas canvas(1920, 1080);
  analysis::DrawResults(*a, canvas);
  const auto step = state.range(0);
  for (auto _ : state) {
    switch (step) {
      case 0:
        canvas.SetBrushColor(tk::kBlack);
        canvas.FillRect(0, 0, canvas.Width(), canvas.Height());
        break;
      case 1:
        analysis::PlotTrace(*a, canvas, a->PersonHandle);
        break;
      case 2:
        for (int y = 0; y <= 60; y += 15) canvas.TextOut(10, y, QStringLiteral("Disturbance 3"));
        break;
      default:
        analysis::ShowFitError(*a, canvas);
    }
    benchmark::ClobberMemory();
  }
  static const char* const kNames[] = {"clear", "one trace", "five texts", "fit error"};
  state.SetLabel(kNames[std::min<int64_t>(step, 3)]);
}
BENCHMARK(BM_DrawResultsStep)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// Shows a canvas the way the main window does: paintEvent copies the image.
class Surface : public QWidget {
 public:
  explicit Surface(tk::Canvas*& canvas) : canvas_(canvas) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    resize(1920, 1080);
  }

 protected:
  void paintEvent(QPaintEvent* e) override {
    QPainter p(this);
    if (canvas_) canvas_->PaintTo(p, e->rect());
  }

 private:
  tk::Canvas*& canvas_;
};

class BenchHost : public analysis::FitGainHost {
 public:
  BenchHost(Analyze& a, tk::Canvas& canvas, bool present) : a_(a), canvas_(canvas), present_(present) {}
  int32_t GainMin() override { return analysis::param::kGain.min; }
  int32_t GainMax() override { return analysis::param::kGain.max; }
  void SetGainValue(int64_t value) override {
    const int32_t v = static_cast<int32_t>(std::clamp<int64_t>(value, GainMin(), GainMax()));
    if (v == shown_) return;
    shown_ = v;
    a_.Gain = v;
    analysis::RunModel(a_);
    Redraw();
  }
  void Redraw() override {
    analysis::DrawResults(a_, canvas_);
    if (present_) canvas_.Present();
  }
  void SetCaption(const std::string& caption) override { benchmark::DoNotOptimize(caption.data()); }
  void Reset() { shown_ = analysis::param::kGain.initial; }

 private:
  Analyze& a_;
  tk::Canvas& canvas_;
  bool present_;
  int32_t shown_ = 20;
};

// One Auto press: FitGain, then the final redraw of the button's handler.
void BM_AutoPress1920x1080(benchmark::State& state) {
  const bool present = state.range(0) != 0;
  auto start = MakeRun(540);
  tk::Canvas* shown_canvas = nullptr;
  Surface surface(shown_canvas);
  if (present) surface.show();
  tk::Canvas canvas(1920, 1080, present ? &surface : nullptr);
  shown_canvas = &canvas;
  auto a = std::make_unique<Analyze>();
  double final_gain = 0;
  for (auto _ : state) {
    state.PauseTiming();
    *a = *start;
    a->Gain = 20;
    analysis::RunModel(*a);
    analysis::DrawResults(*a, canvas);
    BenchHost host(*a, canvas, present);
    state.ResumeTiming();
    analysis::FitGain(*a, host);
    host.Redraw();
    final_gain = a->Gain;
  }
  state.counters["final_gain"] = final_gain;
  state.SetLabel(present ? "presented (offscreen platform)" : "offscreen canvas");
}
BENCHMARK(BM_AutoPress1920x1080)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Text needs a GUI application for its fonts; no display is used.
int main(int argc, char** argv) { return bench::RunUnderQt(argc, argv, bench::UnknownArguments::kRefuse); }
