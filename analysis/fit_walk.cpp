// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "analysis/fit_engine_internal.h"

namespace analysis::search {

// Whether the model at a lane's point is close to oscillating or beyond.
// Without leak a step is o' = o - k o(d steps ago) + ..., k = GainFactor x
// StepTime, whose roots stay inside the unit circle while
// k < 2 sin(pi / (2 (2d + 1))); the leak only damps it.
bool NearOscillation(const Lane& lane, double step_time) {
  const int32_t d = DelayOf(lane.pair);
  const double k = lane.gain * 0.1 * step_time;
  return k >= kNearOscillation * 2 * std::sin(std::numbers::pi / (2 * (2 * d + 1)));
}

void WalkNeighbours(const BatchRecord& stretch, unsigned threads, std::vector<Lane>& lanes,
                    std::vector<Descent>& states) {
  std::vector<int> end_of(kPairs, -1);
  for (size_t k = 0; k < lanes.size(); ++k) end_of[lanes[k].pair] = static_cast<int>(k);
  // The best sum a pair's descents started from; a grid start counts as none.
  std::vector<double> started_from(kPairs, HUGE_VAL);
  std::vector<bool> queued(kPairs);
  for (int round = 0; round < kMostWalkRounds; ++round) {
    const std::vector<size_t> order = BySum(states);
    std::vector<Lane> fresh;
    std::fill(queued.begin(), queued.end(), false);
    for (size_t t = 0; t < order.size() && t < static_cast<size_t>(kWalkRowMinima); ++t) {
      const Lane& from = lanes[order[t]];
      const double sum = states[order[t]].sum;
      const int32_t d = DelayOf(from.pair);
      const int level = from.pair % kRefLevels;
      const int neighbours[4][2] = {{d, level - 1}, {d, level + 1}, {d - 1, level}, {d + 1, level}};
      if (t >= static_cast<size_t>(kContinuedPairs)) {
        // Past the best few, only the lowest of its delay's row around it.
        bool row_minimum = true;
        for (int k = 0; k < 2; ++k) {
          const int nl = neighbours[k][1];
          const int end = nl < 0 || nl >= kRefLevels ? -1 : end_of[d * kRefLevels + nl];
          if (end >= 0 && states[end].sum < sum) row_minimum = false;
        }
        if (!row_minimum) continue;
      }
      for (const auto& [nd, nl] : neighbours) {
        if (nd < 0 || nd > kFitMaxDelay || nl < 0 || nl >= kRefLevels) continue;
        const int pair = nd * kRefLevels + nl;
        if (queued[pair]) continue;
        const int end = end_of[pair];
        if (end >= 0 && !(sum < states[end].sum && sum < started_from[pair])) continue;
        queued[pair] = true;
        started_from[pair] = sum;
        fresh.push_back({pair, from.gain, from.leak});
      }
    }
    if (fresh.empty()) return;
    std::vector<Descent> ends(fresh.size());
    DescendAll(stretch, DescentTasks(fresh, threads), fresh, ends, threads, {});
    for (size_t k = 0; k < fresh.size(); ++k) {
      const int end = end_of[fresh[k].pair];
      if (end < 0) {
        end_of[fresh[k].pair] = static_cast<int>(lanes.size());
        lanes.push_back(fresh[k]);
        states.push_back(ends[k]);
      } else if (ends[k].sum < states[end].sum) {
        lanes[end] = fresh[k];
        states[end] = ends[k];
      }
    }
  }
}

void Continue(const BatchRecord& record, const std::vector<int32_t>& horizons, const std::vector<Lane>& grid,
              const std::vector<double>& short_sum, size_t short_count, size_t short_tasks, size_t continued_tasks,
              unsigned threads, const std::function<void(size_t done)>& report, size_t& finished,
              std::vector<Lane>& continued, std::vector<Lane>& starts, std::vector<Descent>& states) {
  BatchRecord stretch = record;
  stretch.steps = horizons.front();
  stretch.fixed_square = 0;
  std::vector<Lane> short_starts(kPairs);
  std::vector<double> short_grid_best(kPairs);
  for (int pair = 0; pair < kPairs; ++pair) {
    const size_t first = static_cast<size_t>(pair) * kGridGains * kGridLeaks;
    size_t best = first;
    for (size_t g = first; g < first + kGridGains * kGridLeaks; ++g)
      if (short_sum[g] < short_sum[best]) best = g;
    short_starts[pair] = grid[best];
    short_grid_best[pair] = short_sum[best];
  }
  // The pairs best on the stretch's grid, ties to the earlier pair, go
  // down to their minima there; the best of those are carried on.
  std::vector<int> by_grid(kPairs);
  for (int p = 0; p < kPairs; ++p) by_grid[p] = p;
  std::stable_sort(by_grid.begin(), by_grid.end(),
                   [&](int p, int q) { return short_grid_best[p] < short_grid_best[q]; });
  std::vector<Lane> short_lanes(short_count);
  for (size_t k = 0; k < short_count; ++k) short_lanes[k] = short_starts[by_grid[k]];
  std::vector<Descent> short_states(short_count);
  DescendAll(stretch, DescentTasks(short_lanes, threads), short_lanes, short_states, threads, report);
  finished += short_tasks;
  std::vector<size_t> by_descent = BySum(short_states);
  // Where the best ends include a model close to oscillating, the walk
  // over neighbouring pairs, and the best ends after it are carried on.
  bool oscillating = false;
  for (size_t k = 0; k < continued.size(); ++k)
    oscillating = oscillating || NearOscillation(short_lanes[by_descent[k]], record.step_time);
  if (oscillating) {
    WalkNeighbours(stretch, threads, short_lanes, short_states);
    by_descent = BySum(short_states);
  }
  for (size_t k = 0; k < continued.size(); ++k) continued[k] = short_lanes[by_descent[k]];
  std::vector<Descent> continued_states(continued.size());
  size_t tasks_run = 0;
  for (size_t h = 1; h < horizons.size(); ++h) {
    stretch.steps = horizons[h];
    if (horizons[h] == record.steps) stretch.fixed_square = record.fixed_square;
    const auto tasks = DescentTasks(continued, threads);
    std::fill(continued_states.begin(), continued_states.end(), Descent{});
    DescendAll(stretch, tasks, continued, continued_states, threads, [&](size_t done) { report(tasks_run + done); });
    tasks_run += tasks.size();
  }
  finished += continued_tasks;
  // An end over the whole record joins the descents' ends where it is in
  // another basin, clearly better than its pair's; within a hair it is the
  // same minimum, and the descents' end stays, as without the continuation.
  std::vector<double> pair_best(kPairs, HUGE_VAL);
  for (size_t i = 0; i < starts.size(); ++i)
    pair_best[starts[i].pair] = std::min(pair_best[starts[i].pair], states[i].sum);
  for (size_t k = 0; k < continued.size(); ++k) {
    if (!(continued_states[k].sum < pair_best[continued[k].pair] * (1 - kNearTie))) continue;
    starts.push_back(continued[k]);
    states.push_back(continued_states[k]);
  }
}

}  // namespace analysis::search
