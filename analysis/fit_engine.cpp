// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "analysis/fit_engine.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "analysis/batch_model.h"
#include "analysis/fit_engine_internal.h"
#include "analysis/fit_error.h"
#include "analysis/gain_fit.h"
#include "analysis/model.h"

namespace analysis {

HeadlessGainHost::HeadlessGainHost(Analyze& a, int32_t shown_value)
    : a_(a), shown_(std::clamp(shown_value, kMin, kMax)) {}

void HeadlessGainHost::SetGainValue(int64_t value) {
  const auto clamped = static_cast<int32_t>(std::clamp<int64_t>(value, kMin, kMax));
  // The spin edit's change handler runs only when the shown text changes.
  if (clamped == shown_) return;
  shown_ = clamped;
  a_.Gain = clamped;
  RunModel(a_);
  Redraw();
}

void HeadlessGainHost::Redraw() { UpdateFitError(a_); }

void RunAuto(Analyze& a, int32_t shown_gain) {
  HeadlessGainHost host(a, shown_gain);
  FitGain(a, host);
  UpdateFitError(a);  // autoClick redraws once more after the search
}

void ApplyFit(Analyze& a, const FitPoint& point) { SetParams(a, point.params); }

double EvaluateFit(Analyze& a, double gain, int32_t delay, double leak, int32_t reference) {
  SetParams(a, {gain, delay, leak, reference});
  return RunModelAndFitError(a);
}

FitPoint AutoPoint(const Analyze& a, const Params& spins) {
  auto pressed = std::make_unique<Analyze>(a);
  SetParams(*pressed, spins);
  RunModel(*pressed);
  UpdateFitError(*pressed);
  RunAuto(*pressed, static_cast<int32_t>(spins.gain));  // the spin edit shows a whole number
  return {ParamsOf(*pressed), pressed->FitErrorPercent};
}

FitPoint FitFromSpins(const Analyze& a, const Params& spins, unsigned threads, const FitProgress& progress) {
  return FitAll(a, AutoPoint(a, spins), threads, progress);
}

GaussNewton GaussNewtonAt(const Analyze& a, const FitPoint& point) {
  BatchParams params{};
  params.delay[0] = std::clamp(point.params.delay, 0, kBatchMaxDelay);
  for (int k = 0; k < kBatchGroup; ++k) {
    params.gain[k] = point.params.gain;
    params.leak[k] = point.params.leak;
    params.ref_level[k] = point.params.reference / kFitRefStep;  // RefLevel, truncated as the model takes it
  }
  BatchResult result;
  RunBatch(BatchRecordOf(a), params, 1, true, result);
  return {result.sum[0], result.grad_gain[0], result.grad_leak[0], result.gn_gg[0], result.gn_gl[0], result.gn_ll[0]};
}

namespace {

// The second look's points come from a compass search that ended at steps
// of 1e-6, so its polish starts from a smaller simplex than the first's and
// spends fewer runs of the exact model getting down to its scale.
constexpr double kSecondPolishEdge = 1e-5;

// The edge look (step 5 of the search): where a short record's best end is
// at one of the box's last kEdgeDelays delays, the kEdgePairs best pairs
// there descend from their kEdgeStarts best grid points after the one they
// started from. Over two sets of 40 records made at delays 17-46 (300
// samples) this took the misses against the exhaustive search from 10 to 6
// and 12 to 7, the largest from 4.03 to 0.04 and 7.74 to 0.59 points, for
// about 3 ms a record that triggers it (a look over the last three delays,
// or over every delay, left a larger miss).
constexpr int kEdgeDelays = 5;
constexpr int kEdgePairs = 64;
constexpr int kEdgeStarts = 6;
// Then a small scan about the best end and each end the edge look improved,
// in their own pairs: there the sum is rough at small scales (an error held
// at its limit much of the record), and the descents and compass searches
// stall in a dent a few tenths of a leak unit or a tenth of a gain unit from
// a lower one. The best scan point below its centre, where there is one,
// starts a compass search. Over the two sets of 40 records this took the
// misses from 7 and 7 to 4 and 4 (the largest, another pair's, unchanged),
// for about 0.4 ms a record that triggers it.
constexpr int kScanGains = 3;     // each side of the centre
constexpr int kScanLeaks = 4;
constexpr double kScanGainStep = 0.1;
constexpr double kScanLeakStep = 0.5;

// A lane's point, its error not yet known.
FitPoint PointOf(const search::Lane& lane) {
  FitPoint p;
  p.params = {lane.gain, search::DelayOf(lane.pair), lane.leak, search::ReferenceOf(lane.pair)};
  return p;
}

// The exact error of each point, then the exact polish for those that could
// still win: the best and any within a hair of it, in the order the tie rule
// takes them, a few at the most (a flat record ties everywhere), each from a
// simplex of `first_edge` about it.
void EvaluateAndPolish(const Analyze& a, std::vector<FitPoint>& points, unsigned threads,
                       double first_edge = search::kPolishEdge) {
  using namespace search;
  ForEach(
      points.size(), threads,
      [&](size_t k) {
        auto local = std::make_unique<Analyze>(a);
        FitPoint& c = points[k];
        c.error = EvaluateFit(*local, c.params.gain, c.params.delay, c.params.leak, c.params.reference);
      },
      {});
  std::vector<size_t> by_error(points.size());
  for (size_t k = 0; k < by_error.size(); ++k) by_error[k] = k;
  std::stable_sort(by_error.begin(), by_error.end(), [&](size_t p, size_t q) {
    const FitPoint &x = points[p], &y = points[q];
    if (x.error != y.error) return x.error < y.error;
    return x.params.delay != y.params.delay ? x.params.delay < y.params.delay : x.params.reference < y.params.reference;
  });
  const double best_exact = points[by_error[0]].error;
  std::vector<size_t> polished;
  for (size_t k : by_error)
    if (points[k].error <= best_exact * (1 + kNearTie) && polished.size() < kMostPolished) polished.push_back(k);
  ForEach(
      polished.size(), threads,
      [&](size_t k) {
        auto local = std::make_unique<Analyze>(a);
        Polish(*local, points[polished[k]], first_edge);
      },
      {});
}

// The double model's sum at each lane, values only.
std::vector<double> SumsAt(const BatchRecord& record, const std::vector<search::Lane>& lanes) {
  using namespace search;
  std::vector<double> sums(lanes.size());
  for (const Pass& pass : PassesOf(lanes)) {
    BatchParams params;
    BatchResult result;
    FillParams(lanes, pass, params);
    RunBatch(record, params, pass.groups, false, result);
    for (int k = 0; k < pass.groups * kBatchGroup; ++k)
      if (pass.lanes[k] >= 0) sums[pass.lanes[k]] = result.sum[k];
  }
  return sums;
}

// The point of the smallest error; ties go to the smaller delay, then the
// smaller reference.
FitPoint FirstByTieRule(std::vector<FitPoint> points) {
  std::stable_sort(points.begin(), points.end(), [](const FitPoint& p, const FitPoint& q) {
    return p.params.delay != q.params.delay ? p.params.delay < q.params.delay : p.params.reference < q.params.reference;
  });
  FitPoint best = points[0];
  for (const FitPoint& c : points)
    if (c.error < best.error) best = c;
  return best;
}

}  // namespace

// How the search runs. Every (delay, reference level) pair is searched over
// gain and leak with the batched double model:
//  1. a 9 x 3 grid (gain 0, 25, ..., 200; leak 0, 50, 100) finds the basin:
//     only each pair's best point matters, so a point whose running sum
//     passes a finished sum of its pair is given up part way (GridBest);
//  2. a bounded Levenberg-Marquardt run from the best grid point (and, in its
//     own pair, from the Auto point) goes to the bottom of it, with the
//     gradient and the Gauss-Newton matrix that the model's forward
//     sensitivities give in the same pass;
//  3. the pairs whose minima are best by the double model, and the Auto
//     point, are evaluated by the exact model, which alone decides.
// Between 2 and 3, a continuation over the record's length: where the best
// model is unstable (high gain, long delay) and held at its error's limit,
// a mismatch of its parameters grows along the record, and over the whole
// record the basin of the minimum is too narrow for a grid to land in. Over
// its first kShortHorizon samples the basin is wide: the grid and descents
// there find it, and the pairs best there are carried over ever longer
// stretches, each descent from the minimum of the last, to the whole record.
// The grid over that first stretch runs once: the whole-record grid takes
// the points it goes on with, and their order, from it.
// Which pairs descend over the first stretch is decided by its grid, and
// where the model oscillates a coarse grid point is out of phase with the
// record: the grid's ranking then follows the reference across one or two
// delays (a wrong gain and leak are partly made up by another reference),
// and the record's own pair can rank just outside the descents, or its whole
// delay can. So where one of the best ends there is a model close to
// oscillating, a walk over neighbouring pairs follows: each of the best ends,
// and each end not far behind them that is the lowest of its delay's
// neighbouring levels, starts a descent in the pairs a reference level or a
// delay step away, and a pair that has descended already is tried again
// from a neighbour's end better than any it started from, until those ends
// have no neighbour left to try.
// After 3, a second look, which replaces the result only where the exact
// model finds it strictly better, so that no fit gets worse for it. Over the
// whole record an oscillating model's sums along a delay can fall level by
// level towards the record's own pair while the descents from the grid in
// the levels between land in another basin (a slow target tells the pairs
// apart only late in the record, after the first stretch's walk): where one
// of the best ends is close to oscillating, the walk runs again over the
// whole record from every pair's end. And where the sum is rough at small
// scales (an error that moves in and out of its limit) the Gauss-Newton
// steps can stall short of the bottom: a compass search on the double model
// goes on from the best end and from each end the walk improved.
// Last, the edge look, which also only ever improves the fit: on a short
// record whose best end is at the box's longest delays (a person slower than
// the box allows), the best fit is often in another basin of a pair whose
// descent from its best grid point lands elsewhere, so the best pairs there
// descend from more of their grid points too; and a small scan about the
// best ends there finds the lower dents near them that a rough sum hides
// from the descents.
FitPoint FitAll(const Analyze& a, const FitPoint& auto_point, unsigned threads, const FitProgress& progress) {
  using namespace search;
  const BatchRecord record = BatchRecordOf(a);

  // The Auto point belongs to the pair with its delay and reference level.
  const int32_t seed_ref = auto_point.params.reference / kFitRefStep * kFitRefStep;
  const int seed_pair = std::clamp(auto_point.params.delay, 0, kFitMaxDelay) * kRefLevels +
                        (std::clamp(seed_ref, -kFitMaxRef, kFitMaxRef) / kFitRefStep + kFitMaxRef / kFitRefStep);
  const bool seeded = auto_point.params.delay >= 0 && auto_point.params.delay <= kFitMaxDelay;

  // 1. The grid, every pair.
  std::vector<Lane> grid;
  std::vector<bool> shared;
  MakeGrid(grid, shared);
  const std::vector<Pass> grid_passes = PassesOf(grid, &shared);

  // 2. Descents from each pair's best grid point, and from the Auto point;
  // how they pack into passes depends only on their pairs.
  std::vector<Lane> starts(kPairs);
  for (int pair = 0; pair < kPairs; ++pair) starts[pair].pair = pair;
  if (seeded)
    starts.push_back({seed_pair, std::clamp(auto_point.params.gain, 0.0, kFitMaxGain),
                      std::clamp(auto_point.params.leak, 0.0, kFitMaxLeak)});
  const std::vector<std::vector<int>> descent_tasks = DescentTasks(starts, threads);
  std::vector<Descent> states(starts.size());

  // The continuation's stretches: kShortHorizon steps, then growing to the
  // whole record; none where the record is short enough for the grid.
  std::vector<int32_t> horizons;
  for (int32_t h = kShortHorizon; h < record.steps; h *= kHorizonGrowth) horizons.push_back(h);
  if (!horizons.empty()) horizons.push_back(record.steps);
  // The grid over the first stretch runs the whole grid's passes once more.
  const size_t grid_short_passes = horizons.empty() ? 0 : grid_passes.size();
  // Descents over the first stretch for the pairs best on its grid; how
  // they pack is known only then: at most a group each.
  const size_t short_count = horizons.empty() ? 0 : std::min<size_t>(kShortDescents, kPairs);
  const size_t short_tasks = DescentTasks(std::vector<Lane>(short_count), threads).size();
  std::vector<Lane> continued(horizons.empty() ? 0 : std::min(kContinuedPairs, kPairs));
  for (size_t k = 0; k < continued.size(); ++k) continued[k].pair = static_cast<int>(k);
  const size_t continued_tasks =
      horizons.empty() ? 0 : (horizons.size() - 1) * DescentTasks(continued, threads).size();

  const size_t total = grid_passes.size() + descent_tasks.size() + grid_short_passes + short_tasks +
                       continued_tasks + 1;
  size_t finished = 0;
  auto report = [&](size_t done) {
    if (progress) progress(std::min(1.0, static_cast<double>(finished + done) / static_cast<double>(total)));
  };

  std::vector<size_t> grid_best;
  std::vector<double> short_sum, grid_sum;
  GridBest(record, grid, shared, grid_passes, horizons.empty() ? 0 : horizons.front(), threads, report, grid_best,
           short_sum, nullptr, horizons.empty() ? &grid_sum : nullptr);
  finished += grid_passes.size() + grid_short_passes;
  for (int pair = 0; pair < kPairs; ++pair) starts[pair] = grid[grid_best[pair]];
  DescendAll(record, descent_tasks, starts, states, threads, report);
  finished += descent_tasks.size();

  // 2b. The continuation over the record's length.
  if (!horizons.empty())
    Continue(record, horizons, grid, short_sum, short_count, short_tasks, continued_tasks, threads, report, finished,
             continued, starts, states);

  // 3. Each pair's best end point by the double model; the best pairs and the
  // Auto point by the exact model.
  std::vector<int> best_lane(kPairs, -1);
  for (int i = 0; i < static_cast<int>(starts.size()); ++i) {
    int& b = best_lane[starts[i].pair];
    if (b < 0 || states[i].sum < states[b].sum) b = i;
  }
  std::vector<int> order(kPairs);
  for (int p = 0; p < kPairs; ++p) order[p] = p;
  std::stable_sort(order.begin(), order.end(),
                   [&](int p, int q) { return states[best_lane[p]].sum < states[best_lane[q]].sum; });
  const double best_sum = states[best_lane[order[0]]].sum;
  std::vector<int> chosen;
  for (int k = 0; k < kPairs && k < kMostExactPairs; ++k) {
    const double s = states[best_lane[order[k]]].sum;
    if (k < kExactPairs || s <= best_sum * (1 + kNearTie)) chosen.push_back(order[k]);
  }
  if (seeded && std::find(chosen.begin(), chosen.end(), seed_pair) == chosen.end()) chosen.push_back(seed_pair);

  std::vector<FitPoint> candidates(chosen.size());
  for (size_t k = 0; k < chosen.size(); ++k) candidates[k] = PointOf(starts[best_lane[chosen[k]]]);
  EvaluateAndPolish(a, candidates, threads);
  if (seeded)
    candidates.push_back(
        {{auto_point.params.gain, auto_point.params.delay, auto_point.params.leak, seed_ref}, auto_point.error});
  FitPoint best = FirstByTieRule(candidates);

  // 4. The second look: the walk over the whole record where one of the best
  // ends is close to oscillating, then the compass search from the best end
  // and from every end the walk improved. An end counts only where its double
  // sum is below its pair's end above, and its exact error only where it is
  // below the first look's result.
  std::vector<Lane> ends(kPairs);
  std::vector<Descent> end_states(kPairs);
  for (int pair = 0; pair < kPairs; ++pair) {
    ends[pair] = starts[best_lane[pair]];
    end_states[pair] = states[best_lane[pair]];
  }
  std::vector<Lane> looked = {ends[order[0]]};
  std::vector<Descent> looked_states = {end_states[order[0]]};
  bool oscillating = false;
  for (int k = 0; k < kContinuedPairs; ++k)
    oscillating = oscillating || NearOscillation(ends[order[k]], record.step_time);
  if (oscillating) {
    WalkNeighbours(record, threads, ends, end_states);
    for (int pair = 0; pair < kPairs; ++pair)
      if (end_states[pair].sum < states[best_lane[pair]].sum) {
        looked.push_back(ends[pair]);
        looked_states.push_back(end_states[pair]);
      }
  }
  std::vector<int> all(looked.size());
  for (size_t k = 0; k < all.size(); ++k) all[k] = static_cast<int>(k);
  CompassAll(record, all, looked, looked_states, threads);
  std::vector<FitPoint> second;
  for (size_t k = 0; k < looked.size(); ++k)
    if (looked_states[k].sum < states[best_lane[looked[k].pair]].sum) second.push_back(PointOf(looked[k]));
  if (!second.empty()) {
    EvaluateAndPolish(a, second, threads, kSecondPolishEdge);
    const FitPoint better = FirstByTieRule(second);
    if (better.error < best.error) best = better;
  }

  // 5. The edge look, on a short record whose best end is at the box's
  // longest delays (or has no gain, which fits every pair alike).
  const Lane& top = ends[order[0]];
  if (horizons.empty() && (DelayOf(top.pair) > kFitMaxDelay - kEdgeDelays || top.gain == 0)) {
    constexpr size_t kPerPair = kGridGains * kGridLeaks;
    std::vector<Lane> edge;
    for (int k = 0, taken = 0; k < kPairs && taken < kEdgePairs; ++k) {
      const int pair = order[k];
      if (DelayOf(pair) <= kFitMaxDelay - kEdgeDelays) continue;
      ++taken;
      std::vector<size_t> points;
      for (size_t g = static_cast<size_t>(pair) * kPerPair; g < static_cast<size_t>(pair + 1) * kPerPair; ++g)
        if (g != grid_best[pair]) points.push_back(g);
      std::stable_sort(points.begin(), points.end(), [&](size_t p, size_t q) { return grid_sum[p] < grid_sum[q]; });
      for (size_t k2 = 0; k2 < points.size() && k2 < static_cast<size_t>(kEdgeStarts); ++k2)
        edge.push_back(grid[points[k2]]);
    }
    std::vector<Descent> edge_states(edge.size());
    DescendAll(record, DescentTasks(edge, threads), edge, edge_states, threads, {});
    // Each pair's best new end below its end so far, the few best of them.
    std::vector<int> best_new(kPairs, -1);
    for (int k = 0; k < static_cast<int>(edge.size()); ++k) {
      int& b = best_new[edge[k].pair];
      if (edge_states[k].sum < end_states[edge[k].pair].sum && (b < 0 || edge_states[k].sum < edge_states[b].sum))
        b = k;
    }
    std::vector<int> lower;
    for (int b : best_new)
      if (b >= 0) lower.push_back(b);
    std::stable_sort(lower.begin(), lower.end(),
                     [&](int p, int q) { return edge_states[p].sum < edge_states[q].sum; });
    if (lower.size() > static_cast<size_t>(kExactPairs)) lower.resize(kExactPairs);
    CompassAll(record, lower, edge, edge_states, threads);
    std::vector<FitPoint> third;
    for (int k : lower) third.push_back(PointOf(edge[k]));
    if (!third.empty()) {
      EvaluateAndPolish(a, third, threads, kSecondPolishEdge);
      const FitPoint better = FirstByTieRule(third);
      if (better.error < best.error) best = better;
    }

    // The scan about the best end and the ends the edge look improved.
    std::vector<Lane> centre = {ends[order[0]]};
    std::vector<double> centre_sum = {end_states[order[0]].sum};
    for (int k : lower) {
      centre.push_back(edge[k]);
      centre_sum.push_back(edge_states[k].sum);
    }
    std::vector<Lane> scan;
    std::vector<size_t> scan_centre;
    for (size_t c = 0; c < centre.size(); ++c)
      for (int i = -kScanGains; i <= kScanGains; ++i)
        for (int j = -kScanLeaks; j <= kScanLeaks; ++j) {
          if (i == 0 && j == 0) continue;
          scan.push_back({centre[c].pair, std::clamp(centre[c].gain + i * kScanGainStep, 0.0, kFitMaxGain),
                          std::clamp(centre[c].leak + j * kScanLeakStep, 0.0, kFitMaxLeak)});
          scan_centre.push_back(c);
        }
    const std::vector<double> scan_sum = SumsAt(record, scan);
    std::vector<int> lowest(centre.size(), -1);
    for (size_t k = 0; k < scan.size(); ++k) {
      int& b = lowest[scan_centre[k]];
      if (scan_sum[k] < centre_sum[scan_centre[k]] && (b < 0 || scan_sum[k] < scan_sum[b])) b = static_cast<int>(k);
    }
    std::vector<Lane> scanned;
    std::vector<Descent> scanned_states;
    for (int b : lowest) {
      if (b < 0) continue;
      scanned.push_back(scan[b]);
      Descent s;
      s.gain = scan[b].gain;
      s.leak = scan[b].leak;
      s.sum = scan_sum[b];
      scanned_states.push_back(s);
    }
    std::vector<int> every(scanned.size());
    for (size_t k = 0; k < every.size(); ++k) every[k] = static_cast<int>(k);
    CompassAll(record, every, scanned, scanned_states, threads);
    std::vector<FitPoint> fourth;
    for (const Lane& lane : scanned) fourth.push_back(PointOf(lane));
    if (!fourth.empty()) {
      EvaluateAndPolish(a, fourth, threads, kSecondPolishEdge);
      const FitPoint better = FirstByTieRule(fourth);
      if (better.error < best.error) best = better;
    }
  }
  if (progress) progress(1.0);
  return best;
}

}  // namespace analysis
