// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The fast model loop against the model as it was written before (kept in
// tests/reference): every array entry, the state it leaves and the fit error
// must be the same bits, for every kind of record and a wide spread of
// parameters, the search's extremes included.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "analysis/analyze.h"
#include "analysis/fit_error.h"
#include "analysis/model.h"
#include "analysis/model_kernel.h"
#include "tests/fixtures/records.h"
#include "tests/reference/reference_model.h"
#include "toolkit/errors.h"

namespace {

using analysis::Analyze;
using analysis::Params;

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

// What a run ends with: its error message, if it raised one, else nothing.
template <class Run>
std::string ErrorOf(Run run) {
  try {
    run();
  } catch (const tk::EMathError& e) {
    return e.what();
  }
  return {};
}

// Runs the model on a copy of `start` both ways and in the fused form, and
// expects the same bits everywhere and the same error, if any.
void ExpectRunsAsWrittenPlainly(const Analyze& start, const std::string& what) {
  auto fast = std::make_unique<Analyze>(start);
  auto plain = std::make_unique<Analyze>(start);
  auto fused = std::make_unique<Analyze>(start);
  const std::string error = ErrorOf([&] { analysis::RunModel(*fast); });
  ASSERT_EQ(error, ErrorOf([&] { reference::RunModel(*plain); })) << what;
  ExpectSameBits(fast->ModelTrace, plain->ModelTrace, what + " ModelTrace");
  ExpectSameBits(fast->ModelMinusPerson, plain->ModelMinusPerson, what + " ModelMinusPerson");
  for (int k = 0; k < analysis::kDelayRingSize; ++k)
    ASSERT_EQ(std::bit_cast<uint64_t>(fast->DelayRing[k]), std::bit_cast<uint64_t>(plain->DelayRing[k])) << what;
  ASSERT_EQ(fast->DelayWriteIndex, plain->DelayWriteIndex) << what;
  for (auto [x, y] : {std::pair{fast->ModelOutput, plain->ModelOutput}, {fast->Perception, plain->Perception},
                      {fast->DelayedPerception, plain->DelayedPerception}, {fast->ModelError, plain->ModelError},
                      {fast->GainFactor, plain->GainFactor}, {fast->LeakFactor, plain->LeakFactor}})
    ASSERT_EQ(std::bit_cast<uint64_t>(x), std::bit_cast<uint64_t>(y)) << what;
  if (!error.empty()) return;

  double fused_error = 0;
  const std::string fused_message = ErrorOf([&] { fused_error = analysis::RunModelAndFitError(*fused); });
  ASSERT_EQ(fused_message, ErrorOf([&] { analysis::ComputeFitErrorPercent(*plain); })) << what;
  if (!fused_message.empty()) return;
  ASSERT_EQ(std::bit_cast<uint64_t>(fused_error), std::bit_cast<uint64_t>(analysis::ComputeFitErrorPercent(*plain)))
      << what;
  ASSERT_EQ(std::bit_cast<uint64_t>(fused_error), std::bit_cast<uint64_t>(analysis::ComputeFitErrorPercent(*fused)))
      << what;
  ExpectSameBits(fused->ModelTrace, plain->ModelTrace, what + " fused ModelTrace");
  ExpectSameBits(fused->ModelMinusPerson, plain->ModelMinusPerson, what + " fused ModelMinusPerson");
  for (int k = 0; k < analysis::kDelayRingSize; ++k)
    ASSERT_EQ(std::bit_cast<uint64_t>(fused->DelayRing[k]), std::bit_cast<uint64_t>(plain->DelayRing[k]))
        << what << " fused ring slot " << k;
  ASSERT_EQ(fused->DelayWriteIndex, plain->DelayWriteIndex) << what << " fused";
  for (auto [x, y] : {std::pair{fused->ModelOutput, plain->ModelOutput}, {fused->Perception, plain->Perception},
                      {fused->DelayedPerception, plain->DelayedPerception}, {fused->ModelError, plain->ModelError}})
    ASSERT_EQ(std::bit_cast<uint64_t>(x), std::bit_cast<uint64_t>(y)) << what << " fused state";
}

// 2^-20 b30 (1 + b29), b30 and b29 bits 30 and 29 of i times 2654435761
// modulo 2^32: a target of three levels in no simple order.
double HashedTarget(int i) {
  const uint32_t h = static_cast<uint32_t>(i) * 2654435761u;
  return 0x1p-20 * (h >> 30 & 1) * (1 + (h >> 29 & 1));
}

std::string Describe(const std::string& name, const Params& p) {
  return name + " gain " + std::to_string(p.gain) + " delay " + std::to_string(p.delay) + " leak " +
         std::to_string(p.leak) + " ref " + std::to_string(p.reference);
}

// Each test runs with either kernel: the AVX2 one (the portable one where
// the processor lacks AVX2) and the portable one.
class ExactModel : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override { analysis::kernel::UsePortableKernel(GetParam()); }
  void TearDown() override { analysis::kernel::UsePortableKernel(false); }
};

INSTANTIATE_TEST_SUITE_P(Kernels, ExactModel, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Portable" : "Avx2"; });

TEST_P(ExactModel, SameBitsAsTheModelWrittenPlainly) {
  const auto records = fixtures::RecordSet();
  const auto table = ParameterTable();
  int runs = 0;
  for (const auto& r : records) {
    for (const Params& p : table) {
      auto start = std::make_unique<Analyze>(*r.analysis);
      start->Gain = p.gain;
      start->Delay = p.delay;
      start->Leak = p.leak;
      start->Reference = p.reference;
      start->DelayWriteIndex = runs % 256;  // wherever an earlier run left it
      ExpectRunsAsWrittenPlainly(*start, Describe(r.name, p));
      if (HasFatalFailure()) return;
      ++runs;
    }
  }
  EXPECT_EQ(runs, static_cast<int>(records.size() * table.size()));
}

// Records at the edges of what the fast kernel proves in double precision:
// outputs and targets near zero, so that a difference is not exact in
// double; values so small (below 2^-968) or so large that nothing is proven
// and the x87 takes every step; outputs on powers of two, where the gap
// below is half the gap above; errors held at the limit; a reference whose
// difference with a tiny perception is not exact; values that overflow.
TEST_P(ExactModel, EdgeRecordsHaveTheSameBits) {
  struct Edge {
    std::string name;
    std::function<double(int)> target, person;
    std::vector<Params> params;
    int32_t samples = analysis::kSamples;
  };
  const double pi = std::acos(-1.0);
  auto wave = [pi](double scale) { return [=](int i) { return scale * std::sin(2 * pi * i / 700.0); }; };
  const std::vector<Params> usual = {{37.5, 8, 12.25, 20}, {37.5, 0, 12.25, 20}, {120, 1, 0, 0}, {5, 3, 80, -50}};
  const std::vector<Edge> edges = {
      // The target passes zero now and then by a hair, far from the model.
      {"near-zero target", [](int i) { return i % 37 == 0 ? 1e-30 * (i % 2 ? 1 : -1) : (i % 53 == 0 ? 0.0 : 100 + i % 7); },
       [](int i) { return 90.0 + (i % 11); }, usual},
      // The model's output swings through zero, where any error of the guess
      // is large against the output's ulp.
      {"through zero", wave(250), [&](int i) { return 240 * std::sin(2 * pi * (i - 12) / 700.0); }, usual},
      {"tiny", wave(1e-300), [&](int i) { return 1e-300 * std::cos(2 * pi * i / 700.0); }, usual},
      {"huge", wave(1e300), [&](int i) { return 0.9e300 * std::sin(2 * pi * i / 650.0); },
       {{0.5, 8, 0.25, 0}, {0.5, 0, 0.25, 0}}},
      // Gain and leak zero: the output stays on the person's first sample,
      // a power of two.
      {"power of two", [](int) { return 100.0; }, [](int) { return 64.0; }, {{0, 8, 0, 0}, {0, 0, 0, 0}, {1e-9, 0, 0, 0}}},
      {"at the limit", [](int i) { return (i / 200) % 2 ? 4000.0 : -4000.0; }, [](int) { return 0.0; },
       {{200, 0, 5, 0}, {200, 1, 5, 0}, {200, 2, 5, 0}, {200, 3, 5, 0}, {200, 8, 5, 0}, {50, 2, 0, 100}}},
      // With a reference, a tiny delayed perception makes ref - perception
      // inexact in double.
      {"tiny perception", [](int i) { return 50.0 + 1e-25 * (i % 5); }, [](int) { return 50.0; },
       {{0, 4, 0, 70}, {0, 0, 0, 70}, {1e-6, 4, 0, 70}}},
      // The model held at 0 perceives 2^-51 + 2^-63: 7 minus it is a hair
      // past the midpoint below 7 and rounds down in double, while the x87
      // rounds to the midpoint and then to 7, the even neighbour. With
      // gain 0 only the model's last error shows it; at gains 0.1 and 10 the
      // first step's output does, and with a delay the output of the step
      // that reads the first perception, in each way the kernel guesses
      // (there the guess's own rounding hides the error's last bit, so the
      // x87 takes those steps anyway: the rows hold the bits, not one check).
      {"reference minus a tiny perception", [](int i) { return i % 3 == 2 ? 0.0 : -(0x1p-51 + 0x1p-63); },
       [](int) { return 0.0; },
       {{0, 4, 0, 70}, {0, 0, 0, 70}, {0.1, 0, 0, 70}, {10, 0, 0, 70}, {10, 0, 50, 70}, {10, 1, 0, 70},
        {10, 2, 0, 70}, {10, 3, 0, 70}, {10, 5, 0, 70}, {10, 8, 0, 70}}},
      // 1.5 + 2049 2^-52 against 5000: a difference that spans 65 bits and
      // rounds twice to another double; first as the model's perception,
      // then as model minus person (the model held on the person's first
      // sample, 5000).
      {"65-bit perception", [](int) { return 5000.0; }, [](int) { return 1.5 + 2049 * 0x1p-52; },
       {{0, 0, 0, 0}, {0, 3, 0, 0}, {1e-9, 0, 0, 0}, {1e-9, 1, 0, 0}, {1e-9, 9, 0, 0}}},
      {"65-bit model minus person", [](int) { return 5000.0; },
       [](int i) { return i == 0 ? 5000.0 : 1.5 + 2049 * 0x1p-52; }, {{0, 0, 0, 0}, {0, 8, 0, 0}}},
      // Nothing moves: the model comes to rest on a fixed point, which with
      // these parameters is a hair from where the closed-form guess rounds
      // the other way, so that it would miss at every step.
      {"resting", [](int) { return 0.0; }, [](int) { return 0.0; },
       {{37.5, 0, 12.25, 20}, {37.5, 1, 12.25, 20}, {37.5, 8, 12.25, 20}}},
      {"overflow", wave(1e306), [](int) { return 1.7e308; }, {{6733.3, 0, 20, 0}, {6733.3, 8, 20, 0}}},
      // Not a number in the person's handle within the run: the plain model
      // carries it into the differences and raises nothing; as the first
      // sample it is the model's output, and the error's limit test raises.
      {"not a number in the handle", wave(100), [](int i) { return i == 40 || i == 2001 ? NAN : 10.0; },
       {{20, 0, 20, 0}, {20, 1, 20, 0}, {20, 8, 20, 0}, {0, 0, 0, 0}}},
      {"not a number first", wave(100), [](int i) { return i == 0 ? NAN : 10.0; }, {{20, 0, 20, 0}, {20, 8, 20, 0}}},
      // In the target: the error takes it, unless the delay puts it past the
      // run's end (sample 3597 with a delay of 3 is never read).
      {"not a number in the target", [](int i) { return i == 40 || i == 3597 ? NAN : 10.0; }, wave(100),
       {{20, 0, 20, 0}, {20, 3, 20, 0}}},
      {"not a number at the end", [](int i) { return i == 3597 ? NAN : 10.0; }, wave(100),
       {{20, 3, 20, 0}, {20, 16, 20, 0}}},
      // The model's step from -1.5e308 with the error at its limit lands at
      // 1.33e308; gain dt times the error alone is 2.8e308, beyond double,
      // which a guess of the step in double overflows on.
      {"a step beyond double", [](int i) { return i == 0 ? -1.5e308 : -1.4e308; },
       [](int i) { return i == 0 ? -1.5e308 : 1.3e308; }, {{1.7e308, 0, 0, 0}}, 3},
      // An infinite target holds the error at its limit and raises nothing.
      {"infinite target", [](int i) { return i % 50 == 7 ? (i % 100 == 7 ? INFINITY : -INFINITY) : 10.0; }, wave(100),
       {{20, 0, 20, 0}, {20, 1, 20, 0}, {20, 8, 20, 0}}},
      // 64 (1 + 2^-51) - 64 (2^-53 + 2^-80) is a hair below the midpoint
      // of two doubles, and in double rounds down; the x87's 64 bits round
      // it to the midpoint, and then up to the even neighbour.
      {"double rounding", [](int i) { return i % 97 == 50 ? 0x1p-47 + 0x1p-74 : 0.0; },
       [](int) { return 64 + 0x1p-45; },
       {{0, 8, 0, 0}, {1e-6, 0, 0, 0}, {1e-6, 1, 0, 30}, {1e-6, 4, 0, 30}, {30, 3, 10, 0}}},
      // The same rounding at samples 1 and 8 of a short run: the check
      // after the model sends the run back to sample 1, and the second pass
      // guesses again over the steps the x87 took at the end of the first.
      {"second pass over x87 steps", [](int i) { return i == 1 || i == 8 ? 0x1p-47 + 0x1p-74 : 0.0; },
       [](int) { return 64 + 0x1p-45; }, {{0, 0, 0, 0}, {0, 1, 0, 0}, {0, 2, 0, 0}}, 12},
      // A person at 2^-20 for one sample, then at 0, and a target of 0,
      // 2^-20 or 2^-19 by two bits of a hashed index: with a delay the
      // error reference - perception is inexact in double now and then, and
      // at sample 57 the guess from the double error, not the x87's,
      // rounds to the other neighbour (the last digit 7 for 9).
      {"inexact delayed error", HashedTarget, [](int i) { return i == 0 ? 0x1p-20 : 0.0; }, {{2e-6, 3, 0, -50}}, 62},
      // The same tiny perceptions at even samples, and 5000 at odd ones,
      // where the error is held at its limit, so that its check passes: a
      // delay of 8 or more reads the errors ahead, and a check of the wrong
      // step's error lets the inexact one through (sample 10 at delay 8).
      {"inexact delayed error beside a limited one",
       [](int i) { return i % 2 ? 5000.0 : HashedTarget(i); }, [](int i) { return i == 0 ? 0x1p-20 : 0.0; },
       {{0.0010488, 8, 0, 30}, {0.0010488, 16, 0, 30}}, 62},
      // The proof's bound on the x87's roundings, term by term. An output
      // tiny against gain dt times the error: the roundings of the error's
      // term are then the x87's largest, and only the bound's term in |e|
      // covers them (sample 0 rounds the other way without it).
      {"output tiny against the push", [](int) { return 0.0; }, [](int) { return -2255 / 3.0 * 0x1p-20; },
       {{183, 5, 50, -70}}, 5},
      // Leak dt near 1: the roundings of leak times the output are then as
      // large as the output's own, and only the bound's term in |leak dt|
      // covers them (sample 2).
      {"leak near one a step", [](int) { return 0.0; }, [](int) { return 1.0; }, {{0, 4, 5900, 0}}, 5},
      // A still person at 0 and three blips of the target: a later inexact
      // difference reruns the model from there, and the rerun's groups fall
      // across steps the x87 took before.
      {"rerun across earlier x87 steps",
       [](int i) { return i == 10 ? 1.0 : i == 245 ? -2.0 : i == 480 ? 5.0 : 0.0; }, [](int) { return 0.0; },
       {{67, 0, 29, 0}, {67, 1, 29, 0}, {67, 5, 29, 0}}, 482},
  };
  for (const Edge& edge : edges) {
    auto start = fixtures::PeoplesRecord(5);
    start->SampleCount = edge.samples;
    for (int i = 0; i < analysis::kSamples; ++i) {
      start->TargetTrace[i] = i < edge.samples ? edge.target(i) : 0.0;
      start->PersonHandle[i] = i < edge.samples ? edge.person(i) : 0.0;
    }
    for (const Params& p : edge.params) {
      start->Gain = p.gain;
      start->Delay = p.delay;
      start->Leak = p.leak;
      start->Reference = p.reference;
      ExpectRunsAsWrittenPlainly(*start, Describe(edge.name, p));
      if (HasFatalFailure()) return;
    }
  }
}

// The "inexact delayed error" row's sample 57, pinned: the plain model
// ends in 9, a kernel that took the error in double without the check ends
// in 7, so the row is known to hold the bit it is there for.
TEST_P(ExactModel, InexactDelayedErrorKeepsTheX87sLastBit) {
  auto start = fixtures::PeoplesRecord(5);
  start->SampleCount = 62;
  for (int i = 0; i < analysis::kSamples; ++i) {
    start->TargetTrace[i] = i < 62 ? HashedTarget(i) : 0.0;
    start->PersonHandle[i] = i == 0 ? 0x1p-20 : 0.0;
  }
  start->Gain = 2e-6;
  start->Delay = 3;
  start->Leak = 0;
  start->Reference = -50;
  auto fast = std::make_unique<Analyze>(*start);
  analysis::RunModel(*fast);
  reference::RunModel(*start);
  EXPECT_EQ(std::bit_cast<uint64_t>(start->ModelTrace[57]), std::bit_cast<uint64_t>(-0x1.c6ade2c0e7699p-27))
      << std::hexfloat << start->ModelTrace[57];
  EXPECT_EQ(std::bit_cast<uint64_t>(fast->ModelTrace[57]), std::bit_cast<uint64_t>(-0x1.c6ade2c0e7699p-27))
      << std::hexfloat << fast->ModelTrace[57];
}

// Records made at random in kinds that reach the kernel's hard cases: whole
// pixels, slow walks, values a few ulps about a power of two, tiny values,
// sparse blips, values far beyond the error's limit, 64 + 2^-45 against
// 2^-47 + 2^-74 (a difference that rounds twice), 1.5 + k 2^-52 against
// thousands (differences of 65 bits), and people's sines.
// Mostly short runs, so that many of them fit in a second; the parameters
// spread over and beyond the search's box. The generator is seeded, so a
// failure names a case that can be run again.
TEST_P(ExactModel, RandomCraftedRecordsHaveTheSameBits) {
  uint64_t state = 0x9e3779b97f4a7c15u;
  auto next = [&] {  // splitmix64
    uint64_t z = (state += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
  };
  auto uniform = [&](double lo, double hi) { return lo + (hi - lo) * static_cast<double>(next() >> 11) * 0x1p-53; };
  auto whole = [&](int lo, int hi) { return lo + static_cast<int>(next() % static_cast<uint64_t>(hi - lo + 1)); };
  auto start = fixtures::PeoplesRecord(5);
  for (int c = 0; c < 6000; ++c) {
    const int kind = c % 9;
    const int32_t n = c % 500 == 499 ? analysis::kSamples : (c % 10 < 7 ? whole(1, 40) : whole(200, 900));
    const double base = std::ldexp(1.0, whole(-60, 12));
    double walk_h = whole(-300, 300), walk_t = whole(-300, 300);
    const double period = uniform(20, 200);
    start->SampleCount = n;
    for (int i = 0; i < analysis::kSamples; ++i) {
      double h = 0, t = 0;
      if (i < n) {
        switch (kind) {
          case 0: h = whole(-400, 400); t = whole(-400, 400); break;
          case 1: h = walk_h += whole(-3, 3); t = walk_t += whole(-2, 2); break;
          case 2:
            h = base * (1 + std::ldexp(whole(-4, 4), -52));
            t = whole(0, 5) == 0 ? base * whole(-3, 3) : 0;
            break;
          case 3: h = std::ldexp(uniform(-1, 1), whole(-70, -20)); t = std::ldexp(uniform(-1, 1), whole(-70, -20)); break;
          case 4: h = whole(0, 3) ? 0 : whole(-5, 5); t = whole(0, 20) ? 0 : whole(-1000, 1000); break;
          case 5: h = whole(-10000, 10000); t = whole(-5000, 5000); break;
          case 6: h = 64 + std::ldexp(whole(-8, 8), -45); t = whole(0, 4) ? 0 : 0x1p-47 + 0x1p-74; break;
          case 7: h = 1.5 + whole(1, 4096) * 0x1p-52; t = whole(0, 1) ? 5000 + whole(-3, 3) : whole(-3, 3); break;
          default: h = std::round(150 * std::sin(i / period)) + whole(-2, 2); t = std::round(200 * std::sin(i / 300.0)); break;
        }
      }
      start->PersonHandle[i] = h;
      start->TargetTrace[i] = t;
    }
    const int spread = whole(0, 6);
    start->Gain = spread == 6 ? whole(0, 1) * 1e-9 : spread == 0 ? whole(0, 200) : spread == 1 ? uniform(150, 200) : spread == 2 ? uniform(0, 1e-3) : uniform(0, 200);
    start->Delay = whole(0, 9) ? whole(0, 16) : whole(17, 40);
    start->Leak = whole(0, 4) ? uniform(0, 100) : whole(0, 1) * 100;
    start->Reference = whole(0, 3) ? whole(-10, 10) * 10 : whole(-100, 100);
    start->DelayWriteIndex = whole(0, 255);
    ExpectRunsAsWrittenPlainly(*start, "case " + std::to_string(c) + " kind " + std::to_string(kind) + " samples " +
                                           std::to_string(n) + Describe("", {start->Gain, start->Delay, start->Leak,
                                                                             start->Reference}));
    if (HasFatalFailure()) return;
  }
}

TEST_P(ExactModel, FusedErrorRaisesAsTheSeparateOne) {
  // No samples: the mean divides by zero; a zero base: the percentage does.
  auto a = fixtures::PeoplesRecord(3);
  a->SampleCount = 0;
  EXPECT_THROW(analysis::RunModelAndFitError(*a), tk::EMathError);
  a = fixtures::PeoplesRecord(3);
  a->PercentBase = 0;
  try {
    analysis::RunModelAndFitError(*a);
    FAIL() << "no error for a zero base";
  } catch (const tk::EMathError& e) {
    EXPECT_STREQ(e.what(), "Floating point division by zero");
  }
  // An overflowing model raises the overflow, as RunModel does.
  a = fixtures::PeoplesRecord(3);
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

// The AVX2 kernel's proofs accept a guess only within half the gap about it
// to its nearer neighbour; too wide a gap would accept wrong guesses, and a
// guess on a power of two has a gap below it half as wide as above.
TEST(ExactModelProof, HalfGapIsHalfTheGapToTheNearerNeighbour) {
  if (!analysis::kernel::HasAvx2Kernel()) GTEST_SKIP() << "no AVX2 kernel on this processor";
  const auto half_gap = [](double g) {
    if (!std::isfinite(g) || std::fabs(g) < 0x1p-968) return 0.0;
    return std::min(std::nextafter(g, INFINITY) - g, g - std::nextafter(g, -INFINITY)) / 2;
  };
  std::vector<double> values = {0.0,     -0.0,    1.0,       1.5,        std::nextafter(2.0, 0.0), 2.0,
                                3.0,     -4.0,    -5.5,      64 + 0x1p-45, 1e300,                  DBL_MAX,
                                -DBL_MAX, 0x1p-968, 0x1.8p-968, std::nextafter(0x1p-968, 0.0), 0x1p-1000, 0x1p-1074,
                                INFINITY, -INFINITY, NAN};
  for (int k = -968; k <= 1023; k += 5) {
    const double p = std::ldexp(1.0, k);
    values.insert(values.end(), {p, -p, std::nextafter(p, INFINITY), std::nextafter(p, 0.0), 1.7 * p});
  }
  for (double g : values) {
    EXPECT_EQ(std::bit_cast<uint64_t>(analysis::kernel::HalfGapOf(g)), std::bit_cast<uint64_t>(half_gap(g)))
        << "g = " << std::hexfloat << g;
  }
}

}  // namespace
