// The fast model loop against the model as it was written before (kept in
// tests/reference): every array entry, the state it leaves and the fit error
// must be the same bits, for every kind of record and a wide spread of
// parameters, the search's extremes included.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>
#include <string>

#include "analysis/analyze.h"
#include "tests/reference/records.h"
#include "tests/reference/reference_model.h"
#include "toolkit/errors.h"

namespace {

using analysis::Analyze;

struct Params {
  double gain;
  int32_t delay;
  double leak;
  int32_t reference;
};

// Edges first: no delay, the longest and a wrapping delay, no leak, full
// leak, gains the Auto search can leave (negative, beyond the spin range),
// then a spread of real values as the four-parameter fit tries them.
std::vector<Params> ParameterTable() {
  std::vector<Params> p = {
      {20, 8, 20, 0},      {0, 0, 0, 0},         {200, 0, 100, 100},  {200, 16, 0, -100}, {57.3, 0, 13.7, 30},
      {-33.3, 5, 20, 50},  {6733.3, 8, 20, 0},   {1, 255, 0, 0},      {45, 256, 10, 0},   {0.13, 16, 99.99, -95},
      {199.999, 1, 1e-9, 9}, {1e-7, 3, 50, -15},
  };
  uint32_t s = 12345;
  auto next = [&] {
    s = s * 1664525u + 1013904223u;
    return (s >> 8) / 16777216.0;
  };
  for (int k = 0; k < 28; ++k)
    p.push_back({next() * 200, static_cast<int32_t>(next() * 17), next() * 100, static_cast<int32_t>(next() * 201) - 100});
  return p;
}

void ExpectSameBits(const analysis::Trace& got, const analysis::Trace& want, const std::string& what) {
  for (int i = 0; i < analysis::kSamples; ++i)
    ASSERT_EQ(std::bit_cast<uint64_t>(got[i]), std::bit_cast<uint64_t>(want[i])) << what << " entry " << i;
}

TEST(ExactModel, SameBitsAsTheModelWrittenPlainly) {
  const auto records = reference::RecordSet();
  const auto table = ParameterTable();
  int runs = 0;
  for (const auto& r : records) {
    for (const Params& p : table) {
      auto fast = std::make_unique<Analyze>(*r.analysis);
      fast->Gain = p.gain;
      fast->Delay = p.delay;
      fast->Leak = p.leak;
      fast->Reference = p.reference;
      fast->DelayWriteIndex = runs % 256;  // wherever an earlier run left it
      auto plain = std::make_unique<Analyze>(*fast);
      auto fused = std::make_unique<Analyze>(*fast);

      analysis::RunModel(*fast);
      reference::RunModel(*plain);
      const std::string what = r.name + " gain " + std::to_string(p.gain) + " delay " + std::to_string(p.delay) +
                               " leak " + std::to_string(p.leak) + " ref " + std::to_string(p.reference);
      ExpectSameBits(fast->ModelTrace, plain->ModelTrace, what + " ModelTrace");
      ExpectSameBits(fast->ModelMinusPerson, plain->ModelMinusPerson, what + " ModelMinusPerson");
      for (int k = 0; k < analysis::kDelayRingSize; ++k)
        ASSERT_EQ(std::bit_cast<uint64_t>(fast->DelayRing[k]), std::bit_cast<uint64_t>(plain->DelayRing[k])) << what;
      ASSERT_EQ(fast->DelayWriteIndex, plain->DelayWriteIndex) << what;
      for (auto [x, y] : {std::pair{fast->ModelOutput, plain->ModelOutput}, {fast->Perception, plain->Perception},
                          {fast->DelayedPerception, plain->DelayedPerception}, {fast->ModelError, plain->ModelError},
                          {fast->GainFactor, plain->GainFactor}, {fast->LeakFactor, plain->LeakFactor}})
        ASSERT_EQ(std::bit_cast<uint64_t>(x), std::bit_cast<uint64_t>(y)) << what;

      const double error = analysis::RunModelAndFitError(*fused);
      ASSERT_EQ(std::bit_cast<uint64_t>(error), std::bit_cast<uint64_t>(reference::ComputeFitErrorPercent(*plain)))
          << what;
      ASSERT_EQ(std::bit_cast<uint64_t>(error), std::bit_cast<uint64_t>(analysis::ComputeFitErrorPercent(*fused)))
          << what;
      ExpectSameBits(fused->ModelTrace, plain->ModelTrace, what + " fused ModelTrace");
      ++runs;
    }
  }
  EXPECT_EQ(runs, static_cast<int>(records.size() * table.size()));
}

TEST(ExactModel, FusedErrorRaisesAsTheSeparateOne) {
  // No samples: the mean divides by zero; a zero base: the percentage does.
  auto a = reference::PeoplesRecord(3);
  a->SampleCount = 0;
  EXPECT_THROW(analysis::RunModelAndFitError(*a), tk::EMathError);
  a = reference::PeoplesRecord(3);
  a->PercentBase = 0;
  try {
    analysis::RunModelAndFitError(*a);
    FAIL() << "no error for a zero base";
  } catch (const tk::EMathError& e) {
    EXPECT_STREQ(e.what(), "Floating point division by zero");
  }
  // An overflowing model raises the overflow, as RunModel does.
  a = reference::PeoplesRecord(3);
  a->SampleCount = 2;
  a->Gain = 1.5e308;
  a->Delay = 0;
  a->TargetTrace.fill(1e6);
  try {
    analysis::RunModelAndFitError(*a);
    FAIL() << "no error for an overflowing model";
  } catch (const tk::EMathError& e) {
    EXPECT_STREQ(e.what(), "Floating point overflow");
  }
}

}  // namespace
