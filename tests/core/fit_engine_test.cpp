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
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "analysis/analyze.h"
#include "analysis/batch_model.h"
#include "analysis/fit_engine.h"
#include "analysis/fit_engine_internal.h"
#include "analysis/model.h"
#include "tests/fixtures/record_files.h"
#include "tests/fixtures/records.h"
#include "tests/reference/exhaustive_search.h"
#include "tests/reference/reference_search.h"

namespace {

using analysis::FitPoint;

unsigned Cores() { return std::max(1u, std::thread::hardware_concurrency()); }

std::string Describe(const FitPoint& p) {
  char text[160];
  std::snprintf(text, sizeof text, "delay %2d ref %4d gain %.9g leak %.9g error %.17g", p.params.delay,
                p.params.reference, p.params.gain, p.params.leak, p.error);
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
        const FitPoint seed = analysis::AutoPoint(a, analysis::Params{});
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
    if (o.now.params.delay != o.before.params.delay || o.now.params.reference != o.before.params.reference) {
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
// whole passes, so the thread count cannot change a bit of the result. The
// model-made record at gain 200, delay 5 oscillates: its fit walks over
// neighbouring pairs; the short one made at delay 43 takes the edge look.
TEST(FitEngine, SameResultWhateverTheNumberOfThreads) {
  auto records = fixtures::RecordSet();
  records.push_back({"far-delay-43", fixtures::ModelMadeRecord({79.5, 43, 10.6, 10}, 610, 300, 20, 200, 0)});
  for (const char* name : {"people-3", "made-120-3-45-40", "made-200-5-100--30", "clamped-1", "flat-target",
                           "short-60", "far-delay-43"}) {
    const auto it = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.name == name; });
    ASSERT_NE(it, records.end()) << name;
    const analysis::Analyze& a = *it->analysis;
    const FitPoint seed = analysis::AutoPoint(a, analysis::Params{});
    const FitPoint one = analysis::FitAll(a, seed, 1);
    for (unsigned threads : {2u, 3u, 7u, Cores(), 64u}) {
      const FitPoint many = analysis::FitAll(a, seed, threads);
      EXPECT_EQ(std::bit_cast<uint64_t>(many.params.gain), std::bit_cast<uint64_t>(one.params.gain))
          << name << " " << threads;
      EXPECT_EQ(std::bit_cast<uint64_t>(many.params.leak), std::bit_cast<uint64_t>(one.params.leak))
          << name << " " << threads;
      EXPECT_EQ(std::bit_cast<uint64_t>(many.error), std::bit_cast<uint64_t>(one.error)) << name << " " << threads;
      EXPECT_EQ(many.params.delay, one.params.delay) << name << " " << threads;
      EXPECT_EQ(many.params.reference, one.params.reference) << name << " " << threads;
    }
  }
}

// The reported error is the exact model's at the reported parameters, and
// the Auto point is never beaten by the fit's own candidates for nothing: a
// gain below 0 that Auto found and that fits better than the box stays.
TEST(FitEngine, ReportsTheExactErrorAndKeepsABetterAutoPoint) {
  auto a = fixtures::PeoplesRecord(4242);
  const FitPoint seed = analysis::AutoPoint(*a, analysis::Params{});
  const FitPoint best = analysis::FitAll(*a, seed, Cores());
  auto copy = std::make_unique<analysis::Analyze>(*a);
  EXPECT_EQ(analysis::EvaluateFit(*copy, best.params.gain, best.params.delay, best.params.leak, best.params.reference),
            best.error);
  EXPECT_LE(best.error, seed.error);
  EXPECT_EQ(best.params.reference % 10, 0);

  FitPoint outside = seed;
  outside.params.gain = -5;
  outside.error = 1e-3;  // better than anything inside the box
  const FitPoint kept = analysis::FitAll(*a, outside, Cores());
  EXPECT_EQ(kept.params.gain, -5);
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
  seed.error = analysis::EvaluateFit(*a, seed.params.gain, seed.params.delay, seed.params.leak, seed.params.reference);
  const analysis::FitPoint in_box = analysis::FitAll(*a, {20, 8, 20, 0, 1e300}, 4);
  ASSERT_LT(seed.error, in_box.error) << "the fixture no longer puts the best fit outside the box";
  EXPECT_GE(in_box.params.gain, 0);

  const analysis::FitPoint best = analysis::FitAll(*a, seed, 4);
  EXPECT_LE(best.error, seed.error);
  EXPECT_EQ(best.params.delay, 0);
  EXPECT_LT(best.params.gain, 0);
}

// Progress comes on the calling thread, never goes back, and ends at 1; on
// one thread it comes after every pass.
TEST(FitEngine, ProgressOnTheCallersThreadUpToTheEnd) {
  auto a = fixtures::PeoplesRecord(77);
  const FitPoint seed = analysis::AutoPoint(*a, analysis::Params{});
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

namespace {

// Where the model's output does not respond to the leak at the start (no
// gain, the person's first sample at 0: the model stays at 0 whatever the
// leak), the Gauss-Newton matrix is singular there; the descent must still
// move along the gain. The fit then does not depend on the delay the user
// started from, which only seeds the Auto point.
TEST(FitEngine, SingularStartStillDescends) {
  struct Case {
    std::string name;
    std::unique_ptr<analysis::Analyze> record;
    double at_most;  // the error reachable, in percentage points
  };
  std::vector<Case> cases;
  // Handle 0, 2, 5 and target 17: at delay 1, reference 0 and gain
  // 2 / (17 dt) / 0.1 the model meets the person's first two samples.
  cases.push_back({"three samples",
                   fixtures::RecordOf(
                       3, [](int i) { return i == 0 ? 0.0 : i == 1 ? 2.0 : 5.0; }, [](int) { return 17.0; }),
                   1e-12});
  for (const fixtures::Made made : {fixtures::Made{0.5, 0, 20, 0}, {5, 0, 20, 0}, {0, 0, 20, 0}, {1, 3, 0, 0},
                                     {2, 8, 60, -40}})
    cases.push_back({"made at gain " + std::to_string(made.gain) + " delay " + std::to_string(made.delay),
                     fixtures::ModelMadeRecord(made, 300u + static_cast<unsigned>(made.gain), 600, 0), 1.0});
  for (const Case& c : cases) {
    std::vector<FitPoint> fits;
    for (int32_t start_delay : {0, 8, 16}) {
      analysis::Params spins;
      spins.delay = start_delay;
      fits.push_back(analysis::FitAll(*c.record, analysis::AutoPoint(*c.record, spins), 1));
      SCOPED_TRACE(c.name + " from delay " + std::to_string(start_delay) + ": " + Describe(fits.back()));
      EXPECT_LE(fits.back().error, c.at_most);
      EXPECT_EQ(fits.back().params.delay, fits.front().params.delay);
      EXPECT_EQ(fits.back().params.reference, fits.front().params.reference);
      EXPECT_EQ(std::bit_cast<uint64_t>(fits.back().params.gain), std::bit_cast<uint64_t>(fits.front().params.gain));
      EXPECT_EQ(std::bit_cast<uint64_t>(fits.back().params.leak), std::bit_cast<uint64_t>(fits.front().params.leak));
      EXPECT_EQ(std::bit_cast<uint64_t>(fits.back().error), std::bit_cast<uint64_t>(fits.front().error));
    }
  }
}

}  // namespace

namespace {

// The grid gives up points part way through the record; its choice must be
// the full grid's: each pair's first point of the smallest sum, with that
// sum, bit for bit. The full grid here is every point of every pair run to
// the end through RunBatch, the gain-0 points too. Records where most
// points finish within a hair of their pair's best (an unstable model-made
// one), where many tie (still ones), longer and shorter than the first
// stretch the grid looks at, and of 1 to 3 samples; one thread and several.
TEST(FitEngine, GridChoosesWhatTheFullGridChooses) {
  std::vector<std::pair<std::string, std::unique_ptr<analysis::Analyze>>> records;
  records.emplace_back("people", fixtures::PeoplesRecord(17));
  records.emplace_back("made unstable", fixtures::ModelMadeRecord({170, 8, 2, 0}, 41, analysis::kSamples, 20, 200, 4));
  records.emplace_back("made", fixtures::ModelMadeRecord({60, 5, 30, -40}, 43, 1500, 0, 200, 4));
  records.emplace_back("clamped", fixtures::ClampedRecord(8, 2000, 130, 2500));
  records.emplace_back("still", fixtures::RecordOf(
                                    analysis::kSamples, [](int) { return 20.0; },
                                    [](int i) { return std::round(150 * std::sin(i / 80.0)); }));
  records.emplace_back("nothing moves", fixtures::RecordOf(900, [](int) { return 0.0; }, [](int) { return 0.0; }));
  records.emplace_back("short", fixtures::PeoplesRecord(19, 300));
  for (int32_t samples : {1, 2, 3}) records.emplace_back(std::to_string(samples), fixtures::PeoplesRecord(23, samples));
  constexpr int kGains = 9, kLeaks = 3;
  for (const auto& [name, a] : records) {
    const analysis::BatchRecord r = analysis::BatchRecordOf(*a);
    std::vector<FitPoint> full;
    for (int32_t delay = 0; delay <= analysis::kFitMaxDelay; ++delay)
      for (int level = -10; level <= 10; ++level) {
        double sums[kGains * kLeaks];
        for (int first = 0; first < kGains * kLeaks; first += analysis::kBatchLanes) {
          analysis::BatchParams p;
          for (int k = 0; k < analysis::kBatchLanes; ++k) {
            const int point = std::min(first + k, kGains * kLeaks - 1);
            p.gain[k] = point / kLeaks * 25.0;
            p.leak[k] = point % kLeaks * 50.0;
            p.ref_level[k] = level;
          }
          for (int g = 0; g < analysis::kBatchGroups; ++g) p.delay[g] = delay;
          analysis::BatchResult out;
          analysis::RunBatch(r, p, analysis::kBatchGroups, false, out);
          for (int k = 0; k < analysis::kBatchLanes && first + k < kGains * kLeaks; ++k) sums[first + k] = out.sum[k];
        }
        int best = 0;
        for (int point = 1; point < kGains * kLeaks; ++point)
          if (sums[point] < sums[best]) best = point;
        full.push_back({best / kLeaks * 25.0, delay, best % kLeaks * 50.0, level * 10, sums[best]});
      }
    for (unsigned threads : {1u, 3u, Cores()}) {
      const std::vector<FitPoint> grid = analysis::GridChoice(*a, threads);
      ASSERT_EQ(grid.size(), full.size()) << name;
      int differ = 0;
      for (size_t pair = 0; pair < full.size() && differ < 5; ++pair) {
        const FitPoint &g = grid[pair], &f = full[pair];
        const bool same = g.params.delay == f.params.delay && g.params.reference == f.params.reference &&
                          std::bit_cast<uint64_t>(g.params.gain) == std::bit_cast<uint64_t>(f.params.gain) &&
                          std::bit_cast<uint64_t>(g.params.leak) == std::bit_cast<uint64_t>(f.params.leak) &&
                          std::bit_cast<uint64_t>(g.error) == std::bit_cast<uint64_t>(f.error);
        if (same) continue;
        ++differ;
        ADD_FAILURE() << name << ", " << threads << " threads, pair " << pair << ": grid " << Describe(g)
                      << "\n  full grid " << Describe(f);
      }
    }
  }
}

// A descent ends on the same bits whoever runs beside it: alone, its
// group's free places carry the trials after a rejection that it then takes
// instead of running them; among many lanes of a few delays, different
// references sharing a group, it has few such places or none. Records where
// the descents stall in rough sums and where they run cleanly.
TEST(FitEngine, ADescentEndsAlikeAloneAndAmongOthers) {
  using analysis::search::Descent;
  using analysis::search::Lane;
  std::vector<std::pair<std::string, std::unique_ptr<analysis::Analyze>>> records;
  records.emplace_back("people", fixtures::PeoplesRecord(29, 600));
  records.emplace_back("held at the limit", fixtures::ModelMadeRecord({150, 12, 5, 0}, 31, 300, 20, 2500, 2));
  for (const auto& [name, a] : records) {
    const analysis::BatchRecord record = analysis::BatchRecordOf(*a);
    std::vector<Lane> lanes;
    for (int k = 0; k < 40; ++k) {
      const int delay = k % 3 * 5;  // 0, 5 and 10
      const int level = (k * 5) % analysis::search::kRefLevels;
      lanes.push_back({delay * analysis::search::kRefLevels + level, 10.0 + 4.7 * k, (k * 13) % 100 * 1.0});
    }
    std::vector<Lane> together = lanes;
    std::vector<Descent> together_states(lanes.size());
    analysis::search::DescendAll(record, {[&] {
                                   std::vector<int> all(lanes.size());
                                   for (size_t k = 0; k < all.size(); ++k) all[k] = static_cast<int>(k);
                                   return all;
                                 }()},
                                 together, together_states, 1, {});
    for (size_t k = 0; k < lanes.size(); ++k) {
      std::vector<Lane> alone = {lanes[k]};
      std::vector<Descent> alone_state(1);
      analysis::search::DescendAll(record, {{0}}, alone, alone_state, 1, {});
      EXPECT_EQ(std::bit_cast<uint64_t>(alone[0].gain), std::bit_cast<uint64_t>(together[k].gain)) << name << " " << k;
      EXPECT_EQ(std::bit_cast<uint64_t>(alone[0].leak), std::bit_cast<uint64_t>(together[k].leak)) << name << " " << k;
      EXPECT_EQ(std::bit_cast<uint64_t>(alone_state[0].sum), std::bit_cast<uint64_t>(together_states[k].sum))
          << name << " " << k;
    }
  }
}

// Never worse than an exhaustive search: on records of every kind, small
// ones but for a few long runs of unstable models, the brute-force search
// (tests/reference) finds the minimum over the whole box with a double model
// of its own, and the engine must come within 1e-9 percentage points of the
// exact model's error there. On a long oscillating record that search can
// miss the minimum too, so for a model-made record the exact error at the
// parameters that made it bounds the minimum as well.
TEST(FitEngine, NeverWorseThanAnExhaustiveSearch) {
  struct Case {
    std::string name;
    std::unique_ptr<analysis::Analyze> record;
    std::optional<fixtures::Made> made = std::nullopt;
  };
  std::vector<Case> cases;
  auto made = [&](fixtures::Made p, int32_t samples, double noise, double amplitude = 200, double first = 30,
                  unsigned seed = 0) {
    cases.push_back({"made gain " + std::to_string(p.gain) + " delay " + std::to_string(p.delay) + " leak " +
                         std::to_string(p.leak) + " ref " + std::to_string(p.reference) + " noise " +
                         std::to_string(static_cast<int>(noise)) + " samples " + std::to_string(samples),
                     fixtures::ModelMadeRecord(p, seed ? seed : 700u + static_cast<unsigned>(cases.size()), samples,
                                               first, amplitude, noise),
                     p});
  };
  for (auto [seed, samples] : {std::pair{11u, 300}, {12u, 180}, {13u, 60}})
    cases.push_back({"people " + std::to_string(seed) + " samples " + std::to_string(samples),
                     fixtures::PeoplesRecord(seed, samples)});
  made({0, 5, 20, 0}, 240, 0);       // no gain: the model only decays
  made({200, 2, 50, 0}, 240, 4);     // the largest gain
  made({60, 4, 0, 30}, 300, 0);      // no leak
  made({40, 6, 100, -50}, 300, 3);   // full leak
  made({30, 16, 20, 0}, 300, 0);     // the longest delay
  made({50, 3, 20, 100}, 200, 2);    // references at both ends
  made({50, 3, 20, -100}, 200, 0);
  made({200, 16, 0, 0}, 300, 0, 2500);  // unstable, held at the error's limit
  made({150, 12, 5, 0}, 300, 2, 2500);
  // Gain near 0 from a handle at 0: the model is deaf to the leak at the
  // start of the search.
  made({0.5, 0, 20, 0}, 300, 0, 200, 0);
  // Unstable models over a whole run: a mismatch of the parameters grows
  // along the record until the error sits at its limit, and the minimum's
  // basin is far narrower than the search's grid.
  made({170, 8, 0, 70}, 3600, 0, 200, 0, 5007);
  made({167, 10, 8, -70}, 3600, 0, 200, 20, 5008);
  made({121, 13, 6, 10}, 3600, 0, 200, 20, 5009);
  // Oscillating models with some leak and a reference a level or two below
  // 0: over the first 400 steps the grid ranks the record's own pair, or its
  // whole delay, just outside the descents there (the last one twice: its
  // first walk into delay 9 lands in another basin, and the pair must be
  // tried again from a better neighbour).
  made({140, 12, 10, -10}, 3600, 0, 200, 0, 1);
  made({120, 13, 10, -10}, 1800, 0, 200, 0, 5);
  made({115, 9, 7.7, -20}, 3600, 0, 200, 19, 311);
  // A reference far from 0: the best few ends over the first stretch are of
  // delay 16 (another basin), and delay 15's sums fall level by level from a
  // row whose best is not among them down to the record's own pair.
  made({171, 15, 21, -90}, 3600, 0, 200, 0, 241);
  cases.push_back({"clamped 50", fixtures::ClampedRecord(5, 300, 50, 3000)});
  cases.push_back({"clamped 37", fixtures::ClampedRecord(6, 200, 37, 1500)});
  // Whole runs of a noisy oscillating person between the model's reference
  // levels. Over the whole record the sums along the delay fall level by
  // level to the minimum while the descents from the grid in the levels
  // between land in another basin: before the walk over the whole record
  // the first found 75.3 % (reference -10) where 1.53 % (-80) exists, the
  // second 14.9 % (30) where 5.77 % (-10) does.
  for (const auto& [p, noise, seed, target] :
       {std::tuple{fixtures::Made{110.65, 10, 7.79, -64}, 1.5, 1006u, fixtures::TwoSines{100, 242, 73, 174, 3}},
        {fixtures::Made{127.8161, 8, 8.7831, 69}, 3.0, 1129u, fixtures::TwoSines{90, 185, 49, 83, 3}}})
    cases.push_back({"between levels gain " + std::to_string(p.gain) + " delay " + std::to_string(p.delay) +
                         " ref " + std::to_string(p.reference) + " noise " + std::to_string(noise),
                     fixtures::PersonBetweenLevels(p, noise, seed, target), p});
  // Held at the error's limit by a target far off the screen, the making
  // pair at the box's longest delay and no leak: the best ends over the
  // record are of delay 14 (133 %), and the walk over the whole record
  // reaches the record's own pair (0.071 %).
  made({87, 16, 0, 80}, 300, 0, 3950, 20, 908);
  // Made at delays outside the box. The first's descent stalls short of the
  // bottom of its pair's basin (483.1084 % where 483.1072 % is), where the
  // sum is rough at small scales; the second's best pair is at the far end
  // of its delay's row from the first look's (1247.5795 % at reference -100,
  // 1247.5328 % at 100).
  made({116, 24, 83, 80}, 300, 0, 798, 20, 3134);
  made({167, 39, 24, -80}, 300, 0, 778, 20, 3102);
  // Made at delays outside the box, where no pair's first descent reaches
  // the best fit: another basin of the first look's own pair (400.1353 %
  // where 400.0567 % is), another pair at the box's edge behind a best end
  // without gain (504.33 % at gain 0, 500.29 % at delay 15), and the same
  // with noise (723.3243 % where 723.2942 % is). The edge look's descents
  // from more of the grid's points at delays 14 to 16 reach them.
  made({125.6, 18, 10.6, 10}, 300, 0, 200, 20, 600);
  made({79.5, 43, 10.6, 10}, 300, 0, 200, 20, 610);
  made({123.9, 34, 29.6, -20}, 300, 1, 200, 20, 629);
  // Made at delays outside the box, where the search's ends stall in a dent
  // of their own pair's rough sum a few tenths of a leak unit from a lower
  // one (604.9532 % where 604.9485 % is, 735.8032 % where 735.8022 % is):
  // the scan about the best ends reaches it.
  made({97.429029941558838, 34, 2.879599928855896, 0}, 300, 0, 200, 20, 620);
  made({123.75069856643677, 33, 22.523782253265381, 10}, 300, 0, 200, 20, 1608);
  for (const Case& c : cases) {
    const analysis::Analyze& a = *c.record;
    const reference::ExhaustiveMinimum best = reference::ExhaustiveFit(a, Cores());
    FitPoint bound = best.point;
    // A making delay outside the box bounds nothing the fit can reach.
    if (c.made && c.made->delay <= analysis::kFitMaxDelay) {
      auto copy = std::make_unique<analysis::Analyze>(a);
      const FitPoint at{c.made->gain, c.made->delay, c.made->leak, c.made->reference,
                        analysis::EvaluateFit(*copy, c.made->gain, c.made->delay, c.made->leak, c.made->reference)};
      if (at.error < bound.error) bound = at;
    }
    const FitPoint fit = analysis::FitAll(a, analysis::AutoPoint(a, analysis::Params{}), Cores());
    std::printf("%-50s exhaustive: %s (double %.17g)\n%-50s engine:     %s\n", c.name.c_str(),
                Describe(best.point).c_str(), best.double_error, "", Describe(fit).c_str());
    EXPECT_LE(fit.error, bound.error + 1e-9) << c.name << "\n bound      " << Describe(bound) << "\n engine     "
                                              << Describe(fit);
  }
}

}  // namespace

namespace {

// The Gauss-Newton helper in the units of the fit: its sum is the exact
// model's within rounding, and its gradient the slope of the exact sums.
TEST(FitEngine, GaussNewtonAtAPointIsTheExactModelsSlope) {
  auto a = fixtures::ModelMadeRecord({57, 6, 30, -40}, 17, 3600, 20, 200, 4);
  const auto sum_at = [&](double gain, double leak) {
    auto copy = std::make_unique<analysis::Analyze>(*a);
    const double percent = analysis::EvaluateFit(*copy, gain, 6, leak, -47);  // -47 is level -4, as -40
    const double rms = percent * a->PercentBase / 100;
    return rms * rms * a->SampleCount;
  };
  const FitPoint at{52, 6, 36, -47, 0};
  const analysis::GaussNewton gn = analysis::GaussNewtonAt(*a, at);
  EXPECT_NEAR(gn.sum, sum_at(52, 36), 1e-9 * gn.sum);
  const double h = 1e-3;
  // d(sum)/dp = 2 sum x dx/dp: the gradient is half the sums' slope.
  EXPECT_NEAR(gn.grad_gain, (sum_at(52 + h, 36) - sum_at(52 - h, 36)) / (4 * h), 1e-5 * std::fabs(gn.grad_gain));
  EXPECT_NEAR(gn.grad_leak, (sum_at(52, 36 + h) - sum_at(52, 36 - h)) / (4 * h), 1e-5 * std::fabs(gn.grad_leak));
  EXPECT_GT(gn.gain_gain, 0);
  EXPECT_GT(gn.leak_leak, 0);
  EXPECT_LE(gn.gain_leak * gn.gain_leak, gn.gain_gain * gn.leak_leak);
}

}  // namespace
