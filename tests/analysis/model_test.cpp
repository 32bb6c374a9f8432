// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The control model against its worked values, its limits and an independent
// extended-precision reference.
#include <unistd.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "analysis/analyze.h"
#include "analysis/model.h"
#include "analysis/record_format.h"
#include "test_util.h"
#include "toolkit/errors.h"

namespace analysis {
namespace {

std::unique_ptr<Analyze> MakeModel(int32_t samples, const Params& spins) {
  auto a = std::make_unique<Analyze>();
  a->SampleCount = samples;
  SetUpModel(*a, 720, spins);
  return a;
}

// A smooth target the model has to follow, in whole pixels as a record holds it.
double TargetAt(int i) {
  return std::round(180 * std::sin(i * 0.011) + 70 * std::sin(i * 0.037 + 1) + 25 * std::sin(i * 0.13));
}

TEST(ModelSetUp, TakesTheSpinEditValuesAndFixedStep) {
  auto a = std::make_unique<Analyze>();
  a->SampleCount = 3600;
  a->ModelTrace[0] = 42;
  SetUpModel(*a, 1081, Params{33, 5, 70, -40});
  EXPECT_EQ(a->CenterY, 540);
  EXPECT_EQ(a->Gain, 33.0);
  EXPECT_EQ(a->Delay, 5);
  EXPECT_EQ(a->Leak, 70.0);
  EXPECT_EQ(a->Reference, -40);
  EXPECT_EQ(std::bit_cast<uint64_t>(a->StepTime), 0x3F9112276FB09204u);
  EXPECT_EQ(a->StepTime, 0.016670814697265626);
  EXPECT_EQ(a->ModelTrace[0], 0.0);
}

TEST(ModelSetUp, RefusesARecordWithoutSamples) {
  auto a = std::make_unique<Analyze>();
  try {
    SetUpModel(*a, 720, Params{});
    FAIL() << "no error for zero samples";
  } catch (const tk::Error& e) {
    EXPECT_NE(std::string(e.what()).find("no samples"), std::string::npos) << e.what();
  }
}

// Runs in a fresh working directory so the record files stay out of the tree.
class ModelRecordTest : public ::testing::Test {
 protected:
  testutil::ScopedTempCwd cwd_;
};

TEST_F(ModelRecordTest, PrepareAnalysisNamesAnEmptyRecord) {
  std::ofstream("EMPTY.dat", std::ios::binary) << record::FormatRecord({}, {}, {}, {"d", "e", "f"});
  auto a = std::make_unique<Analyze>();
  try {
    PrepareAnalysis(*a, "EMPTY.dat", 720, Params{});
    FAIL() << "no error for a record without samples";
  } catch (const tk::Error& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("EMPTY.dat"), std::string::npos) << message;
    EXPECT_NE(message.find("no samples"), std::string::npos) << message;
  }
}

TEST_F(ModelRecordTest, PrepareAnalysisLoadsThenSetsUp) {
  const int32_t handle[] = {10, 12}, target[] = {0, 3}, difference[] = {-10, -9};
  std::ofstream("ONE.dat", std::ios::binary) << record::FormatRecord(handle, target, difference, {"1", "2", "C:\\x"});
  auto a = std::make_unique<Analyze>();
  a->ModelTrace[0] = 5;
  PrepareAnalysis(*a, "ONE.dat", 1000, Params{20, 0, 20, 0});
  ASSERT_EQ(a->SampleCount, 2);
  EXPECT_EQ(a->CenterY, 500);
  EXPECT_EQ(a->ModelTrace[0], 0.0);
  RunModel(*a);
  EXPECT_EQ(a->ModelTrace[0], 9.633242076660157);
}

TEST(RunModel, WorkedFirstSteps) {
  struct Case {
    int32_t delay;
    double first;  // ModelTrace[0]: 10 - 22 * StepTime without delay, 10 - 2 * StepTime with
  };
  for (const Case c : {Case{0, 9.633242076660157}, Case{8, 9.966658370605469}}) {
    auto a = MakeModel(3600, Params{20, c.delay, 20, 0});
    a->PersonHandle[0] = 10;
    RunModel(*a);
    EXPECT_EQ(a->ModelTrace[0], c.first) << "delay " << c.delay;
    EXPECT_EQ(a->ModelMinusPerson[0], c.first - 10) << "delay " << c.delay;
  }
}

TEST(RunModel, ErrorIsLimitedToPlusMinus1000) {
  // Delay 0 and a person starting at 0: the first error is RefLevel + target.
  struct Case {
    int32_t reference;
    double target;
    double error;
  };
  const Case cases[] = {
      {0, 1000.0, 1000.0},  {0, 1000.5, 1000.0},   {0, -1000.0, -1000.0}, {0, -1000.5, -1000.0},
      {0, 999.75, 999.75},  {100, 990.5, 1000.0},  {-100, -990.0, -1000.0}, {-100, -985.0, -995.0},
  };
  for (const Case& c : cases) {
    auto a = MakeModel(2, Params{20, 0, 20, c.reference});
    a->TargetTrace[0] = c.target;
    RunModel(*a);
    EXPECT_EQ(a->ModelError, c.error) << "reference " << c.reference << " target " << c.target;
    // The output moved by the limited error, leak acting on 0.
    EXPECT_EQ(a->ModelTrace[0], static_cast<double>(2.0L * c.error * static_cast<long double>(a->StepTime)));
  }
}

TEST(RunModel, RefLevelTruncatesTowardZero) {
  std::vector<std::pair<int32_t, int32_t>> cases = {{5, 0}, {15, 1}, {-15, -1}, {-100, -10}, {100, 10}, {19, 1}, {-19, -1}};
  for (int32_t r = -9; r <= 9; ++r) cases.emplace_back(r, 0);
  for (const auto& [reference, level] : cases) {
    // With delay 8 nothing has been perceived yet, so the first error is RefLevel itself.
    auto a = MakeModel(2, Params{20, 8, 20, reference});
    RunModel(*a);
    EXPECT_EQ(a->RefLevel, level) << "reference " << reference;
    EXPECT_EQ(a->ModelError, static_cast<double>(level)) << "reference " << reference;
  }
}

TEST(DelayLine, ReturnsTheValueOfDelayCallsEarlier) {
  for (int32_t delay : {0, 1, 3, 16, 255}) {
    Analyze a;
    a.DelayWriteIndex = 250;  // the reads must wrap around the ring's end
    std::vector<double> got;
    for (int k = 0; k < 300; ++k) got.push_back(DelayLine(a, delay, 100.0 + k));
    for (int k = 0; k < 300; ++k) {
      const double expected = k >= delay ? 100.0 + (k - delay) : 0.0;
      ASSERT_EQ(got[k], expected) << "delay " << delay << " call " << k;
    }
  }
}

TEST(RunModel, NoStepForZeroOrOneSample) {
  for (int32_t samples : {0, 1}) {
    auto a = MakeModel(3600, Params{});
    a->SampleCount = samples;
    a->PersonHandle[0] = 10;
    a->TargetTrace[0] = -50;
    RunModel(*a);
    EXPECT_EQ(a->ModelTrace[0], 0.0) << samples;
    EXPECT_EQ(a->ModelMinusPerson[0], 0.0) << samples;
  }
}

TEST(RunModel, LastSampleIsNeverComputed) {
  auto a = MakeModel(3600, Params{});
  for (int i = 0; i < kSamples; ++i) {
    a->TargetTrace[i] = TargetAt(i);
    a->PersonHandle[i] = TargetAt(i) + 3;
  }
  RunModel(*a);
  EXPECT_NE(a->ModelTrace[3598], 0.0);
  EXPECT_NE(a->ModelMinusPerson[3598], 0.0);
  EXPECT_EQ(a->ModelTrace[3599], 0.0);
  EXPECT_EQ(a->ModelMinusPerson[3599], 0.0);
}

TEST(RunModel, RerunIsBitIdenticalAndStartsAfresh) {
  auto a = MakeModel(3600, Params{37, 11, 13, 30});
  for (int i = 0; i < kSamples; ++i) {
    a->TargetTrace[i] = TargetAt(i);
    a->PersonHandle[i] = std::round(TargetAt(i - 10) * 0.9);
  }
  RunModel(*a);
  const Trace first_trace = a->ModelTrace;
  const Trace first_diff = a->ModelMinusPerson;
  const int32_t first_index = a->DelayWriteIndex;

  RunModel(*a);
  EXPECT_NE(a->DelayWriteIndex, first_index);
  EXPECT_EQ(std::memcmp(first_trace.data(), a->ModelTrace.data(), sizeof(Trace)), 0);
  EXPECT_EQ(std::memcmp(first_diff.data(), a->ModelMinusPerson.data(), sizeof(Trace)), 0);

  // A changed parameter recomputes the whole trace: the result equals that of
  // a model that only ever ran with the new value.
  a->Gain = 80;
  RunModel(*a);
  auto fresh = std::make_unique<Analyze>(*a);
  fresh->ModelTrace = {};
  fresh->ModelMinusPerson = {};
  fresh->DelayWriteIndex = 0;
  RunModel(*fresh);
  EXPECT_NE(a->ModelTrace[0], first_trace[0]);
  EXPECT_EQ(std::memcmp(fresh->ModelTrace.data(), a->ModelTrace.data(), sizeof(Trace)), 0);
  EXPECT_EQ(std::memcmp(fresh->ModelMinusPerson.data(), a->ModelMinusPerson.data(), sizeof(Trace)), 0);
}

// The model written out plainly, with its own history in place of the ring,
// in one arithmetic type T for every right-hand side.
template <typename T>
std::vector<double> ReferenceModel(const Analyze& a) {
  const double gain_factor = static_cast<double>(static_cast<T>(a.Gain) * static_cast<T>(0.1L));
  const double leak_factor = static_cast<double>(static_cast<T>(a.Leak) * static_cast<T>(0.01L));
  const int32_t ref = a.Reference / 10;
  std::vector<double> perceptions, trace;
  double output = a.PersonHandle[0];
  for (int i = 0; i + 1 < a.SampleCount; ++i) {
    perceptions.push_back(static_cast<double>(static_cast<T>(output) - static_cast<T>(a.TargetTrace[i])));
    const double delayed = i >= a.Delay ? perceptions[i - a.Delay] : 0.0;
    double error = static_cast<double>(static_cast<T>(ref) - static_cast<T>(delayed));
    error = std::clamp(error, -1000.0, 1000.0);
    output = static_cast<double>(static_cast<T>(output) + (static_cast<T>(gain_factor) * static_cast<T>(error) -
                                                           static_cast<T>(leak_factor) * static_cast<T>(output)) *
                                                              static_cast<T>(a.StepTime));
    trace.push_back(output);
  }
  return trace;
}

TEST(RunModel, MatchesAnExtendedPrecisionReferenceBitForBit) {
  const Params params[] = {{20, 8, 20, 0}, {57, 0, 13, 30}, {200, 16, 100, -100}, {1, 3, 0, 55}};
  for (const Params& p : params) {
    auto a = MakeModel(3600, p);
    for (int i = 0; i < kSamples; ++i) {
      a->TargetTrace[i] = TargetAt(i);
      a->PersonHandle[i] = std::round(TargetAt(i - 12) * 1.1) - 4;
    }
    RunModel(*a);
    const std::vector<double> ext = ReferenceModel<long double>(*a);
    const std::vector<double> dbl = ReferenceModel<double>(*a);
    ASSERT_EQ(ext.size(), 3599u);
    int double_differs = 0;
    for (int i = 0; i < 3599; ++i) {
      ASSERT_EQ(std::bit_cast<uint64_t>(a->ModelTrace[i]), std::bit_cast<uint64_t>(ext[i]))
          << "gain " << p.gain << " step " << i;
      ASSERT_EQ(a->ModelMinusPerson[i], static_cast<double>(static_cast<long double>(ext[i]) - a->PersonHandle[i]));
      double_differs += dbl[i] != ext[i];
    }
    // Plain double arithmetic drifts from these: the comparison above can tell the two apart.
    EXPECT_GT(double_differs, 0) << "gain " << p.gain;
  }
}

// The factors are Gain * 0.1 and Leak * 0.01 with the constants in extended
// precision. Plain double constants give other bits for 69 of the 201 gains
// and 10 of the 101 leaks of the spin edits, so every spin value is checked,
// the factor and the trace it drives.
TEST(RunModel, ExtendedConstantsForEverySpinValue) {
  struct Axis {
    const char* name;
    int32_t top;
    int expected_plain_differs;
  };
  for (const Axis axis : {Axis{"gain", 200, 69}, Axis{"leak", 100, 10}}) {
    const bool gain_axis = axis.name[0] == 'g';
    int plain_differs = 0;
    for (int32_t v = 0; v <= axis.top; ++v) {
      SCOPED_TRACE(std::string(axis.name) + " " + std::to_string(v));
      const double d = v;
      auto a = MakeModel(60, gain_axis ? Params{d, 2, 20, 0} : Params{20, 2, d, 0});
      for (int i = 0; i < 60; ++i) {
        a->TargetTrace[i] = TargetAt(i);
        a->PersonHandle[i] = 250 - i;  // far from the target, so the leak matters
      }
      RunModel(*a);
      const double factor = gain_axis ? a->GainFactor : a->LeakFactor;
      const double extended = static_cast<double>(static_cast<long double>(v) * (gain_axis ? 0.1L : 0.01L));
      ASSERT_EQ(std::bit_cast<uint64_t>(factor), std::bit_cast<uint64_t>(extended));
      plain_differs += extended != v * (gain_axis ? 0.1 : 0.01);
      const std::vector<double> ext = ReferenceModel<long double>(*a);
      for (int i = 0; i < 59; ++i) ASSERT_EQ(std::bit_cast<uint64_t>(a->ModelTrace[i]), std::bit_cast<uint64_t>(ext[i])) << i;
    }
    EXPECT_EQ(plain_differs, axis.expected_plain_differs) << axis.name;
  }
}

TEST(RunModel, OverflowRaisesTheFloatingPointError) {
  // Far outside the spin edits' range: the first step leaves the double range.
  // One step only, so that no later step turns the infinity into a NaN.
  auto a = MakeModel(2, Params{0, 0, 0, 0});
  a->Gain = 1.5e308;
  a->TargetTrace.fill(1e6);
  try {
    RunModel(*a);
    FAIL() << "no error for an overflowing model";
  } catch (const tk::EMathError& e) {
    EXPECT_STREQ(e.what(), "Floating point overflow");
  }
}

}  // namespace
}  // namespace analysis
