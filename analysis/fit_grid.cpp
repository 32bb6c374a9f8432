// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "analysis/fit_engine_internal.h"

namespace analysis::search {

std::vector<Pass> PassesOf(const std::vector<Lane>& lanes, const std::vector<bool>* skip) {
  std::vector<Pass> passes;
  Pass p;
  auto close_group = [&](int32_t delay, const int (&group)[kBatchGroup]) {
    if (p.groups == kBatchGroups) {
      passes.push_back(p);
      p = Pass{};
    }
    p.delay[p.groups] = delay;
    for (int j = 0; j < kBatchGroup; ++j) p.lanes[p.groups * kBatchGroup + j] = group[j];
    ++p.groups;
  };
  std::array<std::vector<int>, kFitMaxDelay + 1> by_delay;
  for (int i = 0; i < static_cast<int>(lanes.size()); ++i)
    if (!(skip && (*skip)[i])) by_delay[DelayOf(lanes[i].pair)].push_back(i);
  for (int32_t d = 0; d <= kFitMaxDelay; ++d) {
    int group[kBatchGroup];
    int filled = 0;
    for (int i : by_delay[d]) {
      group[filled++] = i;
      if (filled == kBatchGroup) {
        close_group(d, group);
        filled = 0;
      }
    }
    if (filled > 0) {
      for (int j = filled; j < kBatchGroup; ++j) group[j] = -1;
      close_group(d, group);
    }
  }
  if (p.groups > 0) passes.push_back(p);
  return passes;
}

void FillParams(const std::vector<Lane>& lanes, const Pass& pass, BatchParams& params) {
  for (int g = 0; g < pass.groups; ++g) {
    params.delay[g] = pass.delay[g];
    for (int j = 0; j < kBatchGroup; ++j) {
      const int k = g * kBatchGroup + j;
      // An empty lane repeats the group's first; its results are not read.
      const Lane& lane = lanes[pass.lanes[k] >= 0 ? pass.lanes[k] : pass.lanes[g * kBatchGroup]];
      params.gain[k] = lane.gain;
      params.leak[k] = lane.leak;
      params.ref_level[k] = ReferenceOf(lane.pair) / kFitRefStep;
    }
  }
}

namespace {

// Runs the passes of grid points over `record`, side by side, and hands
// each point's sum to store(point, sum).
template <typename Store>
void RunGridPasses(const BatchRecord& record, const std::vector<Lane>& grid, const std::vector<Pass>& passes,
                   unsigned threads, const std::function<void(size_t done)>& progress, const Store& store) {
  ForEach(
      passes.size(), threads,
      [&](size_t p) {
        const Pass& pass = passes[p];
        BatchParams params;
        BatchResult result;
        FillParams(grid, pass, params);
        RunBatch(record, params, pass.groups, false, result);
        for (int k = 0; k < pass.groups * kBatchGroup; ++k)
          if (pass.lanes[k] >= 0) store(pass.lanes[k], result.sum[k]);
      },
      progress);
}

// The grid's sums over `record`, every point: the passes of the points not
// shared, then the shared ones (gain 0, run for the first pair only) copied
// to every pair.
void GridSums(const BatchRecord& record, const std::vector<Lane>& grid, const std::vector<bool>& shared,
              const std::vector<Pass>& passes, unsigned threads, const std::function<void(size_t done)>& progress,
              std::vector<double>& sums) {
  RunGridPasses(record, grid, passes, threads, progress, [&](int lane, double sum) { sums[lane] = sum; });
  for (size_t i = 0; i < grid.size(); ++i)
    if (shared[i]) sums[i] = sums[i % (kGridGains * kGridLeaks)];
}

}  // namespace

// Every pair's grid points, pair by pair. Without gain the model only decays
// by its leak: delay and reference do not matter, so the gain-0 points are
// run for the first pair only, and `shared` marks the others.
void MakeGrid(std::vector<Lane>& grid, std::vector<bool>& shared) {
  grid.clear();
  grid.reserve(kPairs * kGridGains * kGridLeaks);
  for (int pair = 0; pair < kPairs; ++pair)
    for (int i = 0; i < kGridGains; ++i)
      for (int j = 0; j < kGridLeaks; ++j)
        grid.push_back({pair, i * kFitMaxGain / (kGridGains - 1), j * kFitMaxLeak / (kGridLeaks - 1)});
  shared.assign(grid.size(), false);
  for (size_t i = kGridGains * kGridLeaks; i < grid.size(); ++i) shared[i] = grid[i].gain == 0;
}

// Each pair's best grid point over the whole record, into `best` (grid order:
// the first of equal sums), and with a `prefix`, every point's sum over the
// first `prefix` steps too, into `prefix_sum`.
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
              std::vector<double>& prefix_sum, std::vector<double>* best_sum, std::vector<double>* all_sums) {
  constexpr size_t kPerPair = kGridGains * kGridLeaks;
  std::vector<double> sums(grid.size(), HUGE_VAL);
  // Bytes, not std::vector<bool>: the workers mark lanes side by side.
  std::vector<uint8_t> finished(grid.size(), 0);
  if (prefix <= 0 || prefix >= record.steps) {
    GridSums(record, grid, shared, passes, threads, progress, sums);
    finished.assign(grid.size(), 1);
    if (all_sums) *all_sums = sums;
  } else {
    BatchRecord stretch = record;
    stretch.steps = prefix;
    stretch.fixed_square = 0;
    prefix_sum.resize(grid.size());
    GridSums(stretch, grid, shared, passes, threads, progress, prefix_sum);

    // The first run to the end: the gain-0 points and each pair's best over
    // the prefix.
    std::vector<bool> later(grid.size(), true);
    for (size_t i = 0; i < kPerPair; ++i)
      if (grid[i].gain == 0) later[i] = false;
    for (int pair = 0; pair < kPairs; ++pair) {
      const size_t first = static_cast<size_t>(pair) * kPerPair;
      size_t probe = grid.size();
      for (size_t g = first; g < first + kPerPair; ++g)
        if (!shared[g] && (probe == grid.size() || prefix_sum[g] < prefix_sum[probe])) probe = g;
      later[probe] = false;
    }
    const std::vector<Pass> probes = PassesOf(grid, &later);
    RunGridPasses(record, grid, probes, threads, {}, [&](int lane, double sum) {
      sums[lane] = sum;
      finished[lane] = 1;
    });
    // Every pair's bound: its finished points and the shared ones.
    double unforced = HUGE_VAL;
    for (size_t i = 0; i < kPerPair; ++i)
      if (grid[i].gain == 0) unforced = std::min(unforced, sums[i]);
    std::vector<double> bound(kPairs, unforced);
    for (size_t i = 0; i < grid.size(); ++i)
      if (finished[i]) bound[grid[i].pair] = std::min(bound[grid[i].pair], sums[i]);

    // The rest, in groups of one delay, the hopeless over the prefix left out.
    struct Group {
      int32_t delay = 0;
      int lanes[kBatchGroup];
    };
    // Each pair's points best over the prefix come first: the likeliest to
    // lower its bound before the rest run.
    std::vector<std::vector<int>> ranked(kPairs);
    size_t rounds = 0;
    for (int pair = 0; pair < kPairs; ++pair) {
      std::vector<int>& r = ranked[pair];
      for (size_t g = static_cast<size_t>(pair) * kPerPair; g < static_cast<size_t>(pair + 1) * kPerPair; ++g)
        if (!shared[g] && !finished[g] && !(prefix_sum[g] > bound[pair])) r.push_back(static_cast<int>(g));
      std::stable_sort(r.begin(), r.end(), [&](int p, int q) { return prefix_sum[p] < prefix_sum[q]; });
      rounds = std::max(rounds, (r.size() + kBatchGroup - 1) / kBatchGroup);
    }
    std::vector<Group> queue;
    for (size_t round = 0; round < rounds; ++round)
      for (int32_t d = 0; d <= kFitMaxDelay; ++d) {
        std::vector<int> lanes;
        for (int pair = d * kRefLevels; pair < (d + 1) * kRefLevels; ++pair) {
          const std::vector<int>& r = ranked[pair];
          for (size_t k = round * kBatchGroup; k < std::min(r.size(), (round + 1) * kBatchGroup); ++k)
            lanes.push_back(r[k]);
        }
        // A group leaves only once all its lanes are given up or done: lanes
        // that are likely to last alike go together. A running sum grows
        // about in step with the steps, so a lane's sum over the prefix
        // against its pair's bound tells roughly how far it gets.
        auto reach = [&](int g) {
          return prefix_sum[g] > 0 ? bound[grid[g].pair] / prefix_sum[g] : HUGE_VAL;
        };
        std::stable_sort(lanes.begin(), lanes.end(), [&](int p, int q) { return reach(p) < reach(q); });
        for (size_t k = 0; k < lanes.size(); k += kBatchGroup) {
          Group group{d, {-1, -1, -1, -1}};
          for (size_t j = k; j < std::min(lanes.size(), k + kBatchGroup); ++j) group.lanes[j - k] = lanes[j];
          queue.push_back(group);
        }
      }
    const size_t tasks = std::clamp<size_t>(threads, 1, std::max<size_t>(1, queue.size() / (4 * kBatchGroups)));
    ForEach(
        tasks, threads,
        [&](size_t t) {
          // A task's own bounds: the pairs it shares with other tasks
          // are bounded by what it has seen itself.
          std::vector<double> seen = bound;
          size_t next = queue.size() * t / tasks;
          const size_t last = queue.size() * (t + 1) / tasks;
          BatchRunner runner(record);
          int slot_lanes[kBatchGroups][kBatchGroup];
          bool open[kBatchGroups][kBatchGroup];
          auto fill = [&](int s) {
            if (next == last) {
              runner.Stop(s);
              return;
            }
            const Group& group = queue[next++];
            double gain[kBatchGroup], leak[kBatchGroup], ref[kBatchGroup];
            for (int j = 0; j < kBatchGroup; ++j) {
              // An empty lane repeats the group's first; it is never read.
              const Lane& lane = grid[group.lanes[j] >= 0 ? group.lanes[j] : group.lanes[0]];
              gain[j] = lane.gain;
              leak[j] = lane.leak;
              ref[j] = ReferenceOf(lane.pair) / kFitRefStep;
              slot_lanes[s][j] = group.lanes[j];
              open[s][j] = group.lanes[j] >= 0;
            }
            runner.Start(s, group.delay, gain, leak, ref);
          };
          for (int s = 0; s < kBatchGroups; ++s) fill(s);
          for (;;) {
            int32_t chunk = kGridChunk;
            bool any = false;
            for (int s = 0; s < kBatchGroups; ++s)
              if (runner.Running(s)) {
                any = true;
                chunk = std::min(chunk, runner.Left(s));
              }
            if (!any) break;
            runner.Run(chunk);
            for (int s = 0; s < kBatchGroups; ++s) {
              if (!runner.Running(s)) continue;
              const bool end = runner.Left(s) == 0;
              bool needed = false;
              for (int j = 0; j < kBatchGroup; ++j) {
                if (!open[s][j]) continue;
                const int lane = slot_lanes[s][j];
                double& b = seen[grid[lane].pair];
                const double sum = runner.Sum(s, j);
                if (end) {
                  sums[lane] = sum + record.fixed_square;
                  finished[lane] = 1;
                  b = std::min(b, sums[lane]);
                  open[s][j] = false;
                } else if (sum > b) {
                  open[s][j] = false;
                } else {
                  needed = true;
                }
              }
              if (!needed) fill(s);
            }
          }
        },
        {});
  }
  best.resize(kPairs);
  for (int pair = 0; pair < kPairs; ++pair) {
    // Grid order: gain outer, leak inner; the first of equal sums stays.
    // A shared point's sum is the first pair's.
    const size_t first = static_cast<size_t>(pair) * kPerPair;
    size_t b = grid.size();
    double b_sum = 0;
    for (size_t g = first; g < first + kPerPair; ++g) {
      const size_t own = shared[g] ? g % kPerPair : g;
      if (finished[own] && (b == grid.size() || sums[own] < b_sum)) {
        b = g;
        b_sum = sums[own];
      }
    }
    best[pair] = b;
    if (best_sum) best_sum->push_back(b_sum);
  }
}

}  // namespace analysis::search

namespace analysis {

std::vector<FitPoint> GridChoice(const Analyze& a, unsigned threads) {
  using namespace search;
  const BatchRecord record = BatchRecordOf(a);
  std::vector<Lane> grid;
  std::vector<bool> shared;
  MakeGrid(grid, shared);
  std::vector<size_t> best;
  std::vector<double> prefix_sum, best_sum;
  GridBest(record, grid, shared, PassesOf(grid, &shared), record.steps > kShortHorizon ? kShortHorizon : 0, threads,
           {}, best, prefix_sum, &best_sum);
  std::vector<FitPoint> points;
  for (int pair = 0; pair < kPairs; ++pair)
    points.push_back(
        {{grid[best[pair]].gain, DelayOf(pair), grid[best[pair]].leak, ReferenceOf(pair)}, best_sum[pair]});
  return points;
}

}  // namespace analysis
