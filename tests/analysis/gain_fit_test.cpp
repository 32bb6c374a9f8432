// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The gain search: its worked example and edge cases against a stand-in error
// measure, and once through the real model and results screen.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "analysis/analyze.h"
#include "analysis/fit_error.h"
#include "analysis/gain_fit.h"
#include "analysis/model.h"
#include "analysis/record_format.h"
#include "analysis/results.h"
#include "test_util.h"
#include "toolkit/canvas.h"
#include "toolkit/errors.h"

namespace analysis {
namespace {

// The window's gain spin edit (0 .. 200, clamping, change handler only when
// the shown value changes) and a redraw that maintains the error pair.
class SpinHost : public FitGainHost {
 public:
  SpinHost(Analyze& a, int32_t shown) : a_(a), shown_(shown) {}

  int32_t GainMin() override { return 0; }
  int32_t GainMax() override { return 200; }
  void SetGainValue(int64_t value) override {
    const int32_t clamped = static_cast<int32_t>(std::clamp<int64_t>(value, GainMin(), GainMax()));
    if (clamped == shown_) return;
    shown_ = clamped;
    ++handler_runs_;
    a_.Gain = clamped;  // EditGainChange
    RunModel(a_);
    Redraw();
  }
  void SetCaption(const std::string& caption) override {
    captions_.push_back(caption);
    pass_gains_.push_back(a_.Gain);
  }

  int32_t shown() const { return shown_; }
  int handler_runs() const { return handler_runs_; }
  int redraws() const { return redraws_; }
  const std::vector<std::string>& captions() const { return captions_; }
  // The gain of each pass, in order; pass k is element k - 1.
  const std::vector<double>& pass_gains() const { return pass_gains_; }

 protected:
  Analyze& a_;
  int redraws_ = 0;

 private:
  int32_t shown_;
  int handler_runs_ = 0;
  std::vector<std::string> captions_;
  std::vector<double> pass_gains_;
};

// A stand-in error measure computed from the gain alone.
class MeasureHost : public SpinHost {
 public:
  MeasureHost(Analyze& a, int32_t shown, std::function<double(double)> error)
      : SpinHost(a, shown), error_(std::move(error)) {}
  void Redraw() override {
    ++redraws_;
    a_.PreviousFitErrorPercent = a_.FitErrorPercent;
    a_.FitErrorPercent = error_(a_.Gain);
  }

 private:
  std::function<double(double)> error_;
};

// The passes that reversed the step: they redraw the gain of the pass before
// (pass 1, which follows the redraws at gain 0, is checked by the callers).
std::vector<int> Reversals(const std::vector<double>& pass_gains) {
  std::vector<int> passes;
  for (size_t k = 1; k < pass_gains.size(); ++k) {
    if (pass_gains[k] == pass_gains[k - 1]) passes.push_back(int(k) + 1);
  }
  return passes;
}

std::unique_ptr<Analyze> EmptyRun() {
  auto a = std::make_unique<Analyze>();
  a->SampleCount = 0;  // the stand-in measure needs no model
  return a;
}

TEST(FitGain, WorkedExample) {
  auto a = EmptyRun();
  a->Gain = 20;
  MeasureHost host(*a, 20, [](double g) { return std::fabs(g - 45); });
  FitGain(*a, host);

  ASSERT_EQ(host.captions().size(), 39u);
  EXPECT_EQ(Reversals(host.pass_gains()), (std::vector<int>{3, 8, 13, 18, 23, 27, 30, 34, 39}));
  EXPECT_NEAR(host.pass_gains()[0], 200.0 / 3, 1e-12);
  EXPECT_EQ(host.captions()[0], "67");
  EXPECT_EQ(host.captions()[1], "133");
  EXPECT_EQ(host.captions()[6], "0");
  EXPECT_NEAR(host.pass_gains()[37], 45.3125, 1e-12);
  EXPECT_NEAR(host.pass_gains()[38], 45.3125, 1e-12);
  EXPECT_EQ(host.captions().back(), "45");
  // Step 3 (20 -> 0) and step 6 (0 -> 45) ran the change handler.
  EXPECT_EQ(host.handler_runs(), 2);
  EXPECT_EQ(host.redraws(), 1 + 1 + 39 + 1);
  EXPECT_EQ(host.shown(), 45);
  EXPECT_EQ(a->Gain, 45.0);
}

TEST(FitGain, ShownZeroComparesWithTheScreenBefore) {
  // The screen before Auto showed gain 20 with error 25; gain 0 is worse, so
  // pass 1 reverses without moving and the search heads for negative gains.
  auto a = EmptyRun();
  a->Gain = 20;
  a->FitErrorPercent = 25;
  MeasureHost host(*a, 0, [](double g) { return std::fabs(g - 45); });
  FitGain(*a, host);
  ASSERT_GE(host.captions().size(), 2u);
  EXPECT_EQ(host.pass_gains()[0], 0.0);
  EXPECT_EQ(host.captions()[0], "0");
  EXPECT_NEAR(host.pass_gains()[1], -100.0 / 3, 1e-12);
  EXPECT_EQ(host.captions()[1], "-33");
  EXPECT_EQ(host.handler_runs(), 1);  // only step 6 changed the shown value
  EXPECT_EQ(host.shown(), 45);
}

TEST(FitGain, EverFallingErrorHitsThePassLimit) {
  auto a = EmptyRun();
  MeasureHost host(*a, 20, [](double g) { return 1e6 - g; });
  FitGain(*a, host);
  ASSERT_EQ(host.captions().size(), 101u);
  EXPECT_TRUE(Reversals(host.pass_gains()).empty());
  EXPECT_NEAR(host.pass_gains().back(), 101 * 200.0 / 3, 1e-9);
  EXPECT_EQ(host.captions().back(), "6733");
  EXPECT_EQ(host.shown(), 200);
  EXPECT_EQ(a->Gain, 200.0);
}

TEST(FitGain, BestGainAtOrBelowZeroKeepsTheUnroundedGain) {
  for (double best : {-10.0, -0.3}) {
    SCOPED_TRACE(best);
    auto a = EmptyRun();
    MeasureHost host(*a, 20, [best](double g) { return std::fabs(g - best); });
    FitGain(*a, host);
    EXPECT_EQ(host.shown(), 0);
    EXPECT_EQ(host.handler_runs(), 1);  // step 3 only: step 6 left the shown 0 as it was
    EXPECT_EQ(a->Gain, host.pass_gains().back());
    EXPECT_NE(a->Gain, std::round(a->Gain));
    // The search ends at the last, worse trial, within two final steps (0.26) of the best.
    EXPECT_NEAR(a->Gain, best, 0.5);
  }
}

// ---- Through the real model and results screen ----

// Runs in a fresh working directory holding the fixture record.
class FitGainRecordTest : public ::testing::Test {
 protected:
  testutil::ScopedTempCwd cwd_;
};

// The screen a real window would show: DrawResults on a canvas.
class ScreenHost : public SpinHost {
 public:
  ScreenHost(Analyze& a, int32_t shown, tk::Canvas& canvas) : SpinHost(a, shown), canvas_(canvas) {}
  void Redraw() override {
    ++redraws_;
    DrawResults(a_, canvas_);
  }

 private:
  tk::Canvas& canvas_;
};

// A person made by the model itself at a known gain, in whole pixels as a
// record stores them, written in the record layout.
void WriteModelPerson(const std::string& name, const Params& truth) {
  auto gen = std::make_unique<Analyze>();
  gen->SampleCount = kSamples;
  for (int i = 0; i < kSamples; ++i) {
    gen->TargetTrace[i] = std::round(160 * std::sin(i * 0.013) + 60 * std::sin(i * 0.047 + 2) + 20 * std::sin(i * 0.11));
  }
  SetUpModel(*gen, 720, truth);
  RunModel(*gen);
  std::vector<int32_t> person(kSamples), target(kSamples), difference(kSamples);
  for (int i = 0; i < kSamples; ++i) {
    // ModelTrace[i] is the position one step after sample i, set against sample i.
    person[i] = static_cast<int32_t>(std::lrint(gen->ModelTrace[std::min(i, kSamples - 2)]));
    target[i] = static_cast<int32_t>(std::lrint(gen->TargetTrace[i]));
    difference[i] = target[i] - person[i];
  }
  std::ofstream(name, std::ios::binary) << record::FormatRecord(person, target, difference,
                                                                {"1", "4", "C:\\runs\\" + name});
}

TEST_F(FitGainRecordTest, FindsTheGainThatMadeTheRecord) {
  WriteModelPerson("MODEL57.dat", Params{57, 8, 20, 0});
  auto a = std::make_unique<Analyze>();
  a->PercentBase = 400;
  PrepareAnalysis(*a, "MODEL57.dat", 720, Params{});
  ASSERT_EQ(a->SampleCount, kSamples);
  tk::Canvas canvas(1280, 720);
  RunModel(*a);
  DrawResults(*a, canvas);
  const double error_at_20 = a->FitErrorPercent;

  ScreenHost host(*a, 20, canvas);
  FitGain(*a, host);
  DrawResults(*a, canvas);  // as the Auto button does

  EXPECT_EQ(host.shown(), 57);
  EXPECT_EQ(a->Gain, double(host.shown()));
  EXPECT_LT(host.captions().size(), 101u) << "the search should end on a small step";
  EXPECT_EQ(a->PreviousFitErrorPercent, a->FitErrorPercent);
  EXPECT_LT(a->FitErrorPercent, error_at_20 / 10);

  // Its neighbours on the spin edit fit no better.
  for (double g : {host.shown() - 1.0, host.shown() + 1.0}) {
    auto probe = std::make_unique<Analyze>(*a);
    probe->Gain = g;
    RunModel(*probe);
    EXPECT_GE(ComputeFitErrorPercent(*probe), a->FitErrorPercent) << g;
  }
  // The screen left behind is that of the model at the fitted gain.
  auto check = std::make_unique<Analyze>(*a);
  RunModel(*check);
  tk::Canvas expected(1280, 720);
  DrawResults(*check, expected);
  EXPECT_TRUE(canvas.Image() == expected.Image());
}

}  // namespace
}  // namespace analysis
