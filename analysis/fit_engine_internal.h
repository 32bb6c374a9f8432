// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// What the parts of the four-parameter search share (fit_engine.cpp holds
// the search's steps and their order, fit_grid.cpp the grid, fit_descent.cpp
// the descents, fit_walk.cpp the continuation and the walk, fit_polish.cpp
// the exact polish): its constants, its lanes and the work shared out over
// threads. Private to those files.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "analysis/analyze.h"
#include "analysis/batch_model.h"
#include "analysis/fit_engine.h"

namespace analysis::search {

// The grid, the pairs and the descents' runs (the comment at the top of
// the search in fit_engine.cpp says how each is used).
constexpr int kGridGains = 9;
constexpr int kGridLeaks = 3;
constexpr int kRefLevels = 2 * kFitMaxRef / kFitRefStep + 1;  // -10..10
constexpr int kPairs = (kFitMaxDelay + 1) * kRefLevels;
constexpr int kMaxIterations = 60;
// A step this small in both units ends a run: far below anything the exact
// model's error can tell apart at the minimum.
constexpr double kStepTolerance = 1e-7;
// Pairs re-evaluated exactly: the best by the double model and any pair
// within a hair of the best, where the two models could rank differently.
constexpr int kExactPairs = 6;
constexpr double kNearTie = 1e-9;
// Where many pairs tie (a flat record fits equally well everywhere), only
// this many are evaluated exactly and polished.
constexpr int kMostExactPairs = 16;
constexpr size_t kMostPolished = 4;
// The continuation's first stretch, in model steps, the pairs it carries
// on, and how much longer each stretch is than the last.
constexpr int32_t kShortHorizon = 400;
constexpr int kContinuedPairs = 6;
constexpr int kShortDescents = 32;
constexpr int32_t kHorizonGrowth = 3;
// The walk runs where one of the kContinuedPairs best ends over the first
// stretch has a loop gain of at least this share of the one at which the
// model, without leak, starts to oscillate; the models fitted to people's-like
// records stay below about half of it. Its rounds are few (each moves the
// best ends a pair on; 14 at most over 700 oscillating records); the
// cap only bounds a landscape that keeps improving.
constexpr double kNearOscillation = 0.8;
constexpr int kMostWalkRounds = 40;
// Past the kContinuedPairs best ends, an end among this many walks on where
// it is lower than its delay's neighbouring levels: along a delay the sums
// can fall for several levels towards the record's own pair from a row
// whose best is not among the few.
constexpr int kWalkRowMinima = 16;
// Steps between two looks at the grid's running sums.
constexpr int32_t kGridChunk = 64;

inline int32_t DelayOf(int pair) { return pair / kRefLevels; }
inline int32_t ReferenceOf(int pair) { return (pair % kRefLevels - kFitMaxRef / kFitRefStep) * kFitRefStep; }

// One parameter set of the search in a lane.
struct Lane {
  int pair = 0;
  double gain = 0, leak = 0;
};

// Whether the model at a lane's point is close to oscillating or beyond.
bool NearOscillation(const Lane& lane, double step_time);

// Runs fn(i) for i in 0..n-1 on `threads` workers, the caller one of them,
// and reports progress on the caller's thread; rethrows the first failure.
template <typename Fn>
void ForEach(size_t n, unsigned threads, const Fn& fn, const std::function<void(size_t done)>& progress) {
  std::atomic<size_t> next{0}, done{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::mutex mutex;
  std::condition_variable finished;
  auto work = [&](bool caller) {
    try {
      for (size_t i; !failed && (i = next++) < n;) {
        fn(i);
        ++done;
        if (caller && progress) progress(done);
      }
    } catch (...) {
      if (!failed.exchange(true)) error = std::current_exception();
    }
    std::lock_guard lock(mutex);
    finished.notify_all();
  };
  threads = std::clamp<unsigned>(threads, 1, static_cast<unsigned>(std::max<size_t>(n, 1)));
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work, false);
  work(true);
  // The caller's share is done; keep reporting while the others finish.
  {
    std::unique_lock lock(mutex);
    while (done < n && !failed) {
      finished.wait_for(lock, std::chrono::milliseconds(20));
      if (progress) {
        lock.unlock();
        progress(done);
        lock.lock();
      }
    }
  }
  for (auto& t : pool) t.join();
  if (error) std::rethrow_exception(error);
}

// Lanes packed for the batched model: groups of kBatchGroup lanes with one
// delay, kBatchGroups groups a pass.
struct Pass {
  int groups = 0;
  int32_t delay[kBatchGroups] = {};
  int lanes[kBatchLanes];  // indices into the lane list; -1 for none
};
std::vector<Pass> PassesOf(const std::vector<Lane>& lanes, const std::vector<bool>* skip = nullptr);
// The batched model's parameters of a pass: each lane's gain, leak and
// reference level, each group's delay.
void FillParams(const std::vector<Lane>& lanes, const Pass& pass, BatchParams& params);

// Levenberg-Marquardt state of one lane.
struct Descent {
  double gain = 0, leak = 0, sum = 0;
  double grad_g = 0, grad_l = 0, h_gg = 0, h_gl = 0, h_ll = 0;
  double lambda = 1e-3;
  double trial_gain = 0, trial_leak = 0;
  bool done = false;
};

// The indices of descents' ends from the smallest sum up, ties in order.
std::vector<size_t> BySum(const std::vector<Descent>& states);

// The lanes' descents in tasks of consecutive lanes (ordered by delay, as
// the lanes are), one a thread and each at least a pass full.
std::vector<std::vector<int>> DescentTasks(const std::vector<Lane>& lanes, unsigned threads);

// Runs the descents of the tasks' lanes to their ends, a task a thread;
// each lane's end goes into its place in `lanes` and `states`.
void DescendAll(const BatchRecord& record, const std::vector<std::vector<int>>& tasks, std::vector<Lane>& lanes,
                std::vector<Descent>& states, unsigned threads, const std::function<void(size_t done)>& progress);

// The compass search of the second look (fit_descent.cpp) from each listed
// lane's end over `record`, in tasks of consecutive lanes; a lane's search
// is its own whatever its task, and where its end improves, `lanes` and
// `states` take it.
void CompassAll(const BatchRecord& record, const std::vector<int>& which, std::vector<Lane>& lanes,
                std::vector<Descent>& states, unsigned threads);

// The walk over neighbouring pairs (see the top of the search): lanes and
// states hold the ends of the stretch's descents, one a pair, and gain the
// pairs the walk reaches; an end the walk improves is replaced in place.
// Each round starts, from each of the best ends (and the row minima among
// the next ones), a descent in every neighbouring pair not yet tried from an
// end as good; those of a round run side by side. A pair is queued once a
// round, from the best end that reaches it, so the rounds do not depend on
// how the lanes are shared out.
void WalkNeighbours(const BatchRecord& stretch, unsigned threads, std::vector<Lane>& lanes,
                    std::vector<Descent>& states);

// The continuation over the record's length (step 2b of the search), from
// `short_sum`, every grid point's sum over the first of the `horizons`: the
// short_count pairs best there descend over that stretch, walk where one of
// the best ends is close to oscillating, and the `continued` best ends go on
// over each longer stretch to the whole record. An end over the whole record
// that is clearly better than its pair's joins `starts` and `states`.
// `report` takes the tasks done beyond `finished`, which grows by
// short_tasks and continued_tasks as they are done.
void Continue(const BatchRecord& record, const std::vector<int32_t>& horizons, const std::vector<Lane>& grid,
              const std::vector<double>& short_sum, size_t short_count, size_t short_tasks, size_t continued_tasks,
              unsigned threads, const std::function<void(size_t done)>& report, size_t& finished,
              std::vector<Lane>& continued, std::vector<Lane>& starts, std::vector<Descent>& states);

// The last stretch on the exact model itself. Near the bottom its error and
// the double model's can differ in their last digits (most where the model
// is close to oscillating), so a short bounded Nelder-Mead run on the exact
// model, from a small simplex at the double model's minimum, settles the
// point; it keeps the best point it ever evaluated. The simplex's edge is
// `first_edge` in both units.
constexpr double kPolishEdge = 1e-3;
void Polish(Analyze& local, FitPoint& point, double first_edge = kPolishEdge);

// Every pair's grid points, pair by pair. Without gain the model only decays
// by its leak: delay and reference do not matter, so the gain-0 points are
// run for the first pair only, and `shared` marks the others.
void MakeGrid(std::vector<Lane>& grid, std::vector<bool>& shared);

// Each pair's best grid point over the whole record, into `best` (grid order:
// the first of equal sums), and with a `prefix`, every point's sum over the
// first `prefix` steps too, into `prefix_sum`. Without a prefix every point
// runs to the end, and `all_sums` can take their sums.
//
// A point counts only as its pair's best, and a running sum only grows, so
// once a point's running sum is above a finished sum of its pair it can
// neither be nor tie the best: it is given up. Every pair needs a finished
// sum early: over the prefix every point runs (the continuation needs those
// sums anyway), and the point best there in each pair, with the gain-0
// points that every pair shares, runs on to the end first. The others then
// go on side by side in a BatchRunner, each group of lanes leaving once all
// of them are given up or done, and the next taking its place; a lane that
// finishes below its pair's bound lowers it. Which points are given up,
// when, and on which thread changes no sum that is kept, so the result is
// the full grid's.
void GridBest(const BatchRecord& record, const std::vector<Lane>& grid, const std::vector<bool>& shared,
              const std::vector<Pass>& passes, int32_t prefix, unsigned threads,
              const std::function<void(size_t done)>& progress, std::vector<size_t>& best,
              std::vector<double>& prefix_sum, std::vector<double>* best_sum = nullptr,
              std::vector<double>* all_sums = nullptr);

}  // namespace analysis::search
