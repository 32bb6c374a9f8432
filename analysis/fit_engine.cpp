// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "analysis/fit_engine.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "analysis/batch_model.h"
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

namespace {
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

int32_t DelayOf(int pair) { return pair / kRefLevels; }
int32_t ReferenceOf(int pair) { return (pair % kRefLevels - kFitMaxRef / kFitRefStep) * kFitRefStep; }

// One parameter set of the search in a lane.
struct Lane {
  int pair = 0;
  double gain = 0, leak = 0;
};

// Whether the model at a lane's point is close to oscillating or beyond.
// Without leak a step is o' = o - k o(d steps ago) + ..., k = GainFactor x
// StepTime, whose roots stay inside the unit circle while
// k < 2 sin(pi / (2 (2d + 1))); the leak only damps it.
bool NearOscillation(const Lane& lane, double step_time) {
  const int32_t d = DelayOf(lane.pair);
  const double k = lane.gain * 0.1 * step_time;
  return k >= kNearOscillation * 2 * std::sin(std::numbers::pi / (2 * (2 * d + 1)));
}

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

std::vector<Pass> PassesOf(const std::vector<Lane>& lanes, const std::vector<bool>* skip = nullptr) {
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

// Levenberg-Marquardt state of one lane.
struct Descent {
  double gain = 0, leak = 0, sum = 0;
  double grad_g = 0, grad_l = 0, h_gg = 0, h_gl = 0, h_ll = 0;
  double lambda = 1e-3;
  double trial_gain = 0, trial_leak = 0;
  bool done = false;
};

// The next trial point from the last accepted one: the damped Gauss-Newton
// step, with a parameter held at a bound when the descent points out of the
// box. Returns false when no step is left to take.
//
// Where the matrix is singular the output does not respond to one parameter
// there (no gain and the model resting at 0 make it deaf to the leak), and
// the step along the other, which the matrix still supports, is taken: of
// the parameters with curvature, the one whose step promises the larger
// decrease, grad^2 / curvature. Without any curvature the gradient is zero
// too, and no step is left.
bool NextTrial(Descent& s) {
  const double x[2] = {s.gain, s.leak};
  const double hi[2] = {kFitMaxGain, kFitMaxLeak};
  const double grad[2] = {s.grad_g, s.grad_l};
  bool free[2];
  for (int k = 0; k < 2; ++k) free[k] = !((x[k] <= 0 && grad[k] > 0) || (x[k] >= hi[k] && grad[k] < 0));
  const double a = s.h_gg * (1 + s.lambda), b = s.h_gl, c = s.h_ll * (1 + s.lambda);
  const double diagonal[2] = {a, c};
  double step[2] = {0, 0};
  const double det = a * c - b * b;
  if (free[0] && free[1] && det > 0) {
    step[0] = -(c * grad[0] - b * grad[1]) / det;
    step[1] = -(a * grad[1] - b * grad[0]) / det;
  } else {
    int best = -1;
    double promise = 0;
    for (int k = 0; k < 2; ++k) {
      if (!free[k] || !(diagonal[k] > 0)) continue;
      const double p = grad[k] * grad[k] / diagonal[k];
      if (best < 0 || p > promise) best = k, promise = p;
    }
    if (best >= 0) step[best] = -grad[best] / diagonal[best];
  }
  const double g = std::clamp(x[0] + step[0], 0.0, hi[0]);
  const double l = std::clamp(x[1] + step[1], 0.0, hi[1]);
  if (std::fabs(g - x[0]) <= kStepTolerance * (1 + std::fabs(x[0])) &&
      std::fabs(l - x[1]) <= kStepTolerance * (1 + std::fabs(x[1])))
    return false;
  s.trial_gain = g;
  s.trial_leak = l;
  return true;
}

// Lane k of the pass's result becomes the descent's point.
void Accept(Descent& s, double gain, double leak, const BatchResult& result, int k) {
  s.gain = gain;
  s.leak = leak;
  s.sum = result.sum[k];
  s.grad_g = result.grad_gain[k];
  s.grad_l = result.grad_leak[k];
  s.h_gg = result.gn_gg[k];
  s.h_gl = result.gn_gl[k];
  s.h_ll = result.gn_ll[k];
}

// The indices of descents' ends from the smallest sum up, ties in order.
std::vector<size_t> BySum(const std::vector<Descent>& states) {
  std::vector<size_t> order(states.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](size_t p, size_t q) { return states[p].sum < states[q].sum; });
  return order;
}

// Runs the descents of a list of lanes to their ends, side by side: up to
// kBatchLanes at a time, in groups of one delay, each finished lane's place
// taken by the next waiting one where its delay fits (a group of its delay
// with room, or a free group). A lane's arithmetic is its own whatever its
// slot and its neighbours (the batched model's lanes are independent), so
// where and with whom it runs changes no bit of its end; the lanes only keep
// the passes full.
void DescendTogether(const BatchRecord& record, const std::vector<int>& waiting, std::vector<Lane>& lanes,
                     std::vector<Descent>& states) {
  struct Running {
    int lane;
    int rounds;  // trial points evaluated
    bool fresh;  // its start point not evaluated yet
  };
  std::vector<Running> running, kept;
  size_t queued = 0;
  BatchParams params;
  BatchResult result;
  std::array<int, kFitMaxDelay + 1> count{};
  std::vector<Running> slots(kBatchLanes);
  for (;;) {
    kept.clear();
    for (const Running& r : running) {
      Descent& s = states[r.lane];
      if (s.done || r.rounds >= kMaxIterations || !NextTrial(s)) {
        s.done = true;
        lanes[r.lane].gain = s.gain;
        lanes[r.lane].leak = s.leak;
        continue;
      }
      kept.push_back(r);
    }
    count.fill(0);
    int groups = 0;
    for (const Running& r : kept)
      if (count[DelayOf(lanes[r.lane].pair)]++ % kBatchGroup == 0) ++groups;
    while (queued < waiting.size()) {
      const int d = DelayOf(lanes[waiting[queued]].pair);
      if (count[d] % kBatchGroup == 0) {
        if (groups == kBatchGroups) break;
        ++groups;
      }
      ++count[d];
      kept.push_back({waiting[queued++], 0, true});
    }
    running.swap(kept);
    if (running.empty()) return;
    // Lay the lanes out group by group, delay by delay; an empty slot
    // repeats its group's first lane, whose results are not read.
    std::array<int, kFitMaxDelay + 1> first_group{};
    int g = 0;
    for (int d = 0; d <= kFitMaxDelay; ++d) {
      first_group[d] = g;
      g += (count[d] + kBatchGroup - 1) / kBatchGroup;
    }
    std::vector<int> slot_of(running.size());
    std::array<int, kFitMaxDelay + 1> placed{};
    for (size_t i = 0; i < running.size(); ++i) {
      const int d = DelayOf(lanes[running[i].lane].pair);
      slot_of[i] = first_group[d] * kBatchGroup + placed[d]++;
    }
    for (int k = 0; k < groups * kBatchGroup; ++k) params.gain[k] = -1;  // marks an empty slot
    for (size_t i = 0; i < running.size(); ++i) {
      const Running& r = running[i];
      const Lane& lane = lanes[r.lane];
      const Descent& s = states[r.lane];
      const int k = slot_of[i];
      params.delay[k / kBatchGroup] = DelayOf(lane.pair);
      params.gain[k] = r.fresh ? lane.gain : s.trial_gain;
      params.leak[k] = r.fresh ? lane.leak : s.trial_leak;
      params.ref_level[k] = ReferenceOf(lane.pair) / kFitRefStep;
    }
    for (int k = 0; k < groups * kBatchGroup; ++k) {
      if (params.gain[k] >= 0) continue;
      const int first = k / kBatchGroup * kBatchGroup;
      params.gain[k] = params.gain[first];
      params.leak[k] = params.leak[first];
      params.ref_level[k] = params.ref_level[first];
    }
    RunBatch(record, params, groups, true, result);
    for (size_t i = 0; i < running.size(); ++i) {
      Running& r = running[i];
      Descent& s = states[r.lane];
      const int k = slot_of[i];
      if (r.fresh) {
        Accept(s, params.gain[k], params.leak[k], result, k);
        r.fresh = false;
        continue;
      }
      ++r.rounds;
      if (result.sum[k] < s.sum) {
        Accept(s, s.trial_gain, s.trial_leak, result, k);
        s.lambda = std::max(s.lambda * 0.2, 1e-12);
      } else {
        s.lambda *= 8;
        if (s.lambda > 1e12) s.done = true;
      }
    }
  }
}

// The lanes' descents in tasks of consecutive lanes (ordered by delay, as
// the lanes are), one a thread and each at least a pass full.
std::vector<std::vector<int>> DescentTasks(const std::vector<Lane>& lanes, unsigned threads) {
  std::vector<int> order(lanes.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](int p, int q) { return DelayOf(lanes[p].pair) < DelayOf(lanes[q].pair); });
  const size_t count =
      std::clamp<size_t>(threads, 1, std::max<size_t>(1, lanes.size() / static_cast<size_t>(kBatchLanes)));
  std::vector<std::vector<int>> tasks(count);
  for (size_t t = 0; t < count; ++t)
    tasks[t].assign(order.begin() + static_cast<std::ptrdiff_t>(order.size() * t / count),
                    order.begin() + static_cast<std::ptrdiff_t>(order.size() * (t + 1) / count));
  return tasks;
}

void DescendAll(const BatchRecord& record, const std::vector<std::vector<int>>& tasks, std::vector<Lane>& lanes,
                std::vector<Descent>& states, unsigned threads, const std::function<void(size_t done)>& progress) {
  ForEach(
      tasks.size(), threads, [&](size_t t) { DescendTogether(record, tasks[t], lanes, states); }, progress);
}

// The walk over neighbouring pairs (see the top of the search): lanes and
// states hold the ends of the stretch's descents, one a pair, and gain the
// pairs the walk reaches; an end the walk improves is replaced in place.
// Each round starts, from each of the best ends (and the row minima among
// the next ones), a descent in every neighbouring pair not yet tried from an
// end as good; those of a round run side by side. A pair is queued once a
// round, from the best end that reaches it, so the rounds do not depend on
// how the lanes are shared out.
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

// The last stretch on the exact model itself. Near the bottom its error and
// the double model's can differ in their last digits (most where the model
// is close to oscillating), so a short bounded Nelder-Mead run on the exact
// model, from a small simplex at the double model's minimum, settles the
// point; it keeps the best point it ever evaluated.
constexpr double kPolishEdge = 1e-3;
constexpr double kPolishTolerance = 1e-8;
constexpr int kPolishBudget = 60;

struct Vertex {
  double g = 0, l = 0, f = 0;
};

void Polish(Analyze& local, FitPoint& point) {
  if (point.params.gain < 0 || point.params.gain > kFitMaxGain || point.params.leak < 0 ||
      point.params.leak > kFitMaxLeak)
    return;
  // Only a smaller error replaces the point, and none is smaller than 0.
  if (point.error == 0) return;
  auto at = [&](double g, double l) {
    g = std::clamp(g, 0.0, kFitMaxGain);
    l = std::clamp(l, 0.0, kFitMaxLeak);
    const Vertex v{g, l, EvaluateFit(local, g, point.params.delay, l, point.params.reference)};
    if (v.f < point.error) {
      point.params.gain = v.g;
      point.params.leak = v.l;
      point.error = v.f;
    }
    return v;
  };
  auto edge = [](double x, double step, double upper) { return x + step <= upper ? step : -step; };
  const double g0 = point.params.gain, l0 = point.params.leak;
  std::array<Vertex, 3> s = {Vertex{g0, l0, point.error}, at(g0 + edge(g0, kPolishEdge, kFitMaxGain), l0),
                             at(g0, l0 + edge(l0, kPolishEdge, kFitMaxLeak))};
  auto by_error = [](const Vertex& p, const Vertex& q) { return p.f < q.f; };
  for (int budget = kPolishBudget - 2; budget > 0;) {
    std::sort(s.begin(), s.end(), by_error);
    const double size = std::max({std::fabs(s[1].g - s[0].g), std::fabs(s[2].g - s[0].g),
                                  std::fabs(s[1].l - s[0].l), std::fabs(s[2].l - s[0].l)});
    if (size < kPolishTolerance) break;
    const double cg = (s[0].g + s[1].g) / 2, cl = (s[0].l + s[1].l) / 2;
    const Vertex r = at(cg + (cg - s[2].g), cl + (cl - s[2].l));
    --budget;
    if (r.f < s[0].f) {
      const Vertex e = at(cg + 2 * (r.g - cg), cl + 2 * (r.l - cl));
      --budget;
      s[2] = e.f < r.f ? e : r;
    } else if (r.f < s[1].f) {
      s[2] = r;
    } else {
      const bool outside = r.f < s[2].f;
      const Vertex& from = outside ? r : s[2];
      const Vertex c = at(cg + (from.g - cg) / 2, cl + (from.l - cl) / 2);
      --budget;
      if (c.f < from.f || (outside && c.f == from.f)) {
        s[2] = c;
      } else {
        for (int i = 1; i < 3; ++i) s[i] = at(s[0].g + (s[i].g - s[0].g) / 2, s[0].l + (s[i].l - s[0].l) / 2);
        budget -= 2;
      }
    }
  }
}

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
              std::vector<double>& prefix_sum, std::vector<double>* best_sum = nullptr) {
  constexpr size_t kPerPair = kGridGains * kGridLeaks;
  std::vector<double> sums(grid.size(), HUGE_VAL);
  // Bytes, not std::vector<bool>: the workers mark lanes side by side.
  std::vector<uint8_t> finished(grid.size(), 0);
  if (prefix <= 0 || prefix >= record.steps) {
    GridSums(record, grid, shared, passes, threads, progress, sums);
    finished.assign(grid.size(), 1);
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
        Group group{d, {-1, -1, -1, -1}};
        int filled = 0;
        for (int pair = d * kRefLevels; pair < (d + 1) * kRefLevels; ++pair) {
          const std::vector<int>& r = ranked[pair];
          for (size_t k = round * kBatchGroup; k < std::min(r.size(), (round + 1) * kBatchGroup); ++k) {
            group.lanes[filled++] = r[k];
            if (filled == kBatchGroup) {
              queue.push_back(group);
              group = Group{d, {-1, -1, -1, -1}};
              filled = 0;
            }
          }
        }
        if (filled > 0) queue.push_back(group);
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

}  // namespace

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

std::vector<FitPoint> GridChoice(const Analyze& a, unsigned threads) {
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

FitPoint FitAll(const Analyze& a, const FitPoint& auto_point, unsigned threads, const FitProgress& progress) {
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
  std::vector<double> short_sum;
  GridBest(record, grid, shared, grid_passes, horizons.empty() ? 0 : horizons.front(), threads, report, grid_best,
           short_sum);
  finished += grid_passes.size() + grid_short_passes;
  for (int pair = 0; pair < kPairs; ++pair) starts[pair] = grid[grid_best[pair]];
  DescendAll(record, descent_tasks, starts, states, threads, report);
  finished += descent_tasks.size();

  // 2b. The continuation over the record's length.
  if (!horizons.empty()) {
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
  ForEach(
      chosen.size(), threads,
      [&](size_t k) {
        auto local = std::make_unique<Analyze>(a);
        const Lane& lane = starts[best_lane[chosen[k]]];
        FitPoint& c = candidates[k];
        c.params.gain = lane.gain;
        c.params.leak = lane.leak;
        c.params.delay = DelayOf(lane.pair);
        c.params.reference = ReferenceOf(lane.pair);
        c.error = EvaluateFit(*local, c.params.gain, c.params.delay, c.params.leak, c.params.reference);
      },
      {});
  // The exact polish for the pairs that could still win.
  // The best and any within a hair of it, in the order the tie rule takes
  // them, a few at the most (a flat record ties everywhere).
  std::vector<size_t> by_error(candidates.size());
  for (size_t k = 0; k < by_error.size(); ++k) by_error[k] = k;
  std::stable_sort(by_error.begin(), by_error.end(), [&](size_t p, size_t q) {
    const FitPoint &x = candidates[p], &y = candidates[q];
    if (x.error != y.error) return x.error < y.error;
    return x.params.delay != y.params.delay ? x.params.delay < y.params.delay : x.params.reference < y.params.reference;
  });
  const double best_exact = candidates[by_error[0]].error;
  std::vector<size_t> polished;
  for (size_t k : by_error)
    if (candidates[k].error <= best_exact * (1 + kNearTie) && polished.size() < kMostPolished) polished.push_back(k);
  ForEach(
      polished.size(), threads,
      [&](size_t k) {
        auto local = std::make_unique<Analyze>(a);
        Polish(*local, candidates[polished[k]]);
      },
      {});
  if (seeded)
    candidates.push_back(
        {{auto_point.params.gain, auto_point.params.delay, auto_point.params.leak, seed_ref}, auto_point.error});
  if (progress) progress(1.0);

  // Ties go to the smaller delay, then the smaller reference.
  std::stable_sort(candidates.begin(), candidates.end(), [](const FitPoint& p, const FitPoint& q) {
    return p.params.delay != q.params.delay ? p.params.delay < q.params.delay : p.params.reference < q.params.reference;
  });
  FitPoint best = candidates[0];
  for (const FitPoint& c : candidates)
    if (c.error < best.error) best = c;
  return best;
}

}  // namespace analysis
