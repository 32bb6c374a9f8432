// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The four-parameter fit against the search it replaced (kept in
// tests/reference), over records of every kind; and the properties the
// window and the batch tool rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "analysis/analyze.h"
#include "analysis/fit_engine.h"
#include "analysis/model.h"
#include "tests/fixtures/record_files.h"
#include "tests/fixtures/records.h"
#include "tests/reference/reference_search.h"

namespace {

using analysis::FitPoint;

unsigned Cores() { return std::max(1u, std::thread::hardware_concurrency()); }

std::string Describe(const FitPoint& p) {
  char text[160];
  std::snprintf(text, sizeof text, "delay %2d ref %4d gain %.9g leak %.9g error %.17g", p.delay, p.reference, p.gain,
                p.leak, p.error);
  return text;
}

// Never worse than the search it replaced: the same delay and reference,
// and an error no larger than that search's plus 1e-12 percentage points.
TEST(FitEngine, NeverWorseThanTheSearchItReplaced) {
  const auto records = fixtures::RecordSet();
  ASSERT_GE(records.size(), 30u);
  struct Outcome {
    FitPoint before, now;
    double now_ms = 0;
  };
  std::vector<Outcome> outcomes(records.size());
  // The old search is slow: one record per core, each on one thread.
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < Cores(); ++t)
    pool.emplace_back([&] {
      for (size_t i; (i = next++) < records.size();) {
        const analysis::Analyze& a = *records[i].analysis;
        const FitPoint seed = analysis::AutoPoint(a, analysis::SpinValues{});
        outcomes[i].before = reference::FitAll(a, seed, 1);
        const auto t0 = std::chrono::steady_clock::now();
        outcomes[i].now = analysis::FitAll(a, seed, 1);
        outcomes[i].now_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      }
    });
  for (auto& t : pool) t.join();

  int better_elsewhere = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const Outcome& o = outcomes[i];
    std::printf("%-18s before: %s\n%-18s now:    %s (%.1f ms)\n", records[i].name.c_str(), Describe(o.before).c_str(),
                "", Describe(o.now).c_str(), o.now_ms);
    EXPECT_LE(o.now.error, o.before.error + 1e-12) << records[i].name;
    // Another pair only where it fits strictly better: the old search can
    // miss the best pair, never the other way round.
    if (o.now.delay != o.before.delay || o.now.reference != o.before.reference) {
      EXPECT_LT(o.now.error, o.before.error - 1e-12) << records[i].name;
      ++better_elsewhere;
    }
  }
  std::printf("%d of %zu records fit better in another pair than the old search found\n", better_elsewhere,
              records.size());
}

}  // namespace

namespace {

// Each lane of a pass computes on its own, and the work is shared out in
// whole passes, so the thread count cannot change a bit of the result.
TEST(FitEngine, SameResultWhateverTheNumberOfThreads) {
  const auto records = fixtures::RecordSet();
  for (const char* name : {"people-3", "made-120-3-45-40", "clamped-1", "flat-target", "short-60"}) {
    const auto it = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.name == name; });
    ASSERT_NE(it, records.end()) << name;
    const analysis::Analyze& a = *it->analysis;
    const FitPoint seed = analysis::AutoPoint(a, analysis::SpinValues{});
    const FitPoint one = analysis::FitAll(a, seed, 1);
    for (unsigned threads : {2u, 3u, 7u, Cores(), 64u}) {
      const FitPoint many = analysis::FitAll(a, seed, threads);
      EXPECT_EQ(std::bit_cast<uint64_t>(many.gain), std::bit_cast<uint64_t>(one.gain)) << name << " " << threads;
      EXPECT_EQ(std::bit_cast<uint64_t>(many.leak), std::bit_cast<uint64_t>(one.leak)) << name << " " << threads;
      EXPECT_EQ(std::bit_cast<uint64_t>(many.error), std::bit_cast<uint64_t>(one.error)) << name << " " << threads;
      EXPECT_EQ(many.delay, one.delay) << name << " " << threads;
      EXPECT_EQ(many.reference, one.reference) << name << " " << threads;
    }
  }
}

// The reported error is the exact model's at the reported parameters, and
// the Auto point is never beaten by the fit's own candidates for nothing: a
// gain below 0 that Auto found and that fits better than the box stays.
TEST(FitEngine, ReportsTheExactErrorAndKeepsABetterAutoPoint) {
  auto a = fixtures::PeoplesRecord(4242);
  const FitPoint seed = analysis::AutoPoint(*a, analysis::SpinValues{});
  const FitPoint best = analysis::FitAll(*a, seed, Cores());
  auto copy = std::make_unique<analysis::Analyze>(*a);
  EXPECT_EQ(analysis::EvaluateFit(*copy, best.gain, best.delay, best.leak, best.reference), best.error);
  EXPECT_LE(best.error, seed.error);
  EXPECT_EQ(best.reference % 10, 0);

  FitPoint outside = seed;
  outside.gain = -5;
  outside.error = 1e-3;  // better than anything inside the box
  const FitPoint kept = analysis::FitAll(*a, outside, Cores());
  EXPECT_EQ(kept.gain, -5);
  EXPECT_EQ(kept.error, 1e-3);
}

// The fit's bound by the Auto result holds even where Auto ends outside the
// box the minimiser searches: a person who mirrors the target a tenth as far
// is fitted best by a small negative gain with a strong leak.
TEST(FitEngine, KeepsAnAutoPointBetterThanTheWholeBox) {
  const auto target = fixtures::Disturbance();
  auto a = std::make_unique<analysis::Analyze>();
  a->SampleCount = analysis::kSamples;
  for (int i = 0; i < analysis::kSamples; ++i) {
    a->TargetTrace[i] = target[i];
    a->PersonHandle[i] = static_cast<int>(std::lround(-0.1 * target[i]));
  }
  analysis::SetUpModel(*a, 720, {});
  a->PercentBase = 400.0;
  analysis::FitPoint seed{-1, 0, 100, 0, 0};
  seed.error = analysis::EvaluateFit(*a, seed.gain, seed.delay, seed.leak, seed.reference);
  const analysis::FitPoint in_box = analysis::FitAll(*a, {20, 8, 20, 0, 1e300}, 4);
  ASSERT_LT(seed.error, in_box.error) << "the fixture no longer puts the best fit outside the box";
  EXPECT_GE(in_box.gain, 0);

  const analysis::FitPoint best = analysis::FitAll(*a, seed, 4);
  EXPECT_LE(best.error, seed.error);
  EXPECT_EQ(best.delay, 0);
  EXPECT_LT(best.gain, 0);
}

// Progress comes on the calling thread, never goes back, and ends at 1; on
// one thread it comes after every pass.
TEST(FitEngine, ProgressOnTheCallersThreadUpToTheEnd) {
  auto a = fixtures::PeoplesRecord(77);
  const FitPoint seed = analysis::AutoPoint(*a, analysis::SpinValues{});
  const auto caller = std::this_thread::get_id();
  for (unsigned threads : {1u, Cores()}) {
    std::vector<double> seen;
    bool other_thread = false;
    analysis::FitAll(*a, seed, threads, [&](double done) {
      other_thread = other_thread || std::this_thread::get_id() != caller;
      seen.push_back(done);
    });
    EXPECT_FALSE(other_thread) << threads;
    ASSERT_FALSE(seen.empty()) << threads;
    if (threads == 1) {
      EXPECT_GT(seen.size(), 500u);
    }
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << threads;
    EXPECT_GE(seen.front(), 0.0) << threads;
    EXPECT_EQ(seen.back(), 1.0) << threads;
  }
}

}  // namespace
