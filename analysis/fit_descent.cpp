// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "analysis/fit_engine_internal.h"

namespace analysis::search {

namespace {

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

// A trial's outcome, the six values of its lane in a pass.
struct Outcome {
  double gain = 0, leak = 0;
  double sum = 0, grad_g = 0, grad_l = 0, h_gg = 0, h_gl = 0, h_ll = 0;
};

Outcome OutcomeOf(double gain, double leak, const BatchResult& result, int k) {
  return {gain,
          leak,
          result.sum[k],
          result.grad_gain[k],
          result.grad_leak[k],
          result.gn_gg[k],
          result.gn_gl[k],
          result.gn_ll[k]};
}

// The outcome becomes the descent's point.
void Accept(Descent& s, const Outcome& o) {
  s.gain = o.gain;
  s.leak = o.leak;
  s.sum = o.sum;
  s.grad_g = o.grad_g;
  s.grad_l = o.grad_l;
  s.h_gg = o.h_gg;
  s.h_gl = o.h_gl;
  s.h_ll = o.h_ll;
}

// One Levenberg-Marquardt round from the outcome of the trial point.
void Judge(Descent& s, const Outcome& o) {
  if (o.sum < s.sum) {
    Accept(s, o);
    s.lambda = std::max(s.lambda * 0.2, 1e-12);
  } else {
    s.lambda *= 8;
    if (s.lambda > 1e12) s.done = true;
  }
}

// Runs the descents of a list of lanes to their ends, side by side: up to
// kBatchLanes at a time, in groups of one delay, each finished lane's place
// taken by the next waiting one where its delay fits (a group of its delay
// with room, or a free group). A lane's arithmetic is its own whatever its
// slot and its neighbours (the batched model's lanes are independent), so
// where and with whom it runs changes no bit of its end; the lanes only keep
// the passes full.
//
// A group's places that no lane takes carry guesses: a trial that is
// rejected leaves the point as it was and only raises the damping, so the
// trial after it is known before the pass, and the next after that. Those
// run in the free places of their lane's group; where the trial is then
// rejected, the lane's next trials are taken from them, bit for bit what
// running them later would give, and the lane needs no place of its own
// until its guesses run out.
void DescendTogether(const BatchRecord& record, const std::vector<int>& waiting, std::vector<Lane>& lanes,
                     std::vector<Descent>& states) {
  struct Running {
    int lane;
    int rounds;  // trial points evaluated
    bool fresh;  // its start point not evaluated yet
    std::vector<Outcome> guesses;  // the trials after a rejection, in turn
  };
  std::vector<Running> running, kept;
  size_t queued = 0;
  BatchParams params;
  BatchResult result;
  std::array<int, kFitMaxDelay + 1> count{};
  for (;;) {
    kept.clear();
    for (Running& r : running) {
      Descent& s = states[r.lane];
      bool ended = false;
      size_t used = 0;
      for (;;) {
        if (s.done || r.rounds >= kMaxIterations || !NextTrial(s)) {
          ended = true;
          break;
        }
        if (used == r.guesses.size() || r.guesses[used].gain != s.trial_gain ||
            r.guesses[used].leak != s.trial_leak)
          break;
        ++r.rounds;
        Judge(s, r.guesses[used++]);
      }
      r.guesses.clear();
      if (ended) {
        s.done = true;
        lanes[r.lane].gain = s.gain;
        lanes[r.lane].leak = s.leak;
        continue;
      }
      kept.push_back(std::move(r));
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
      kept.push_back({waiting[queued++], 0, true, {}});
    }
    running.swap(kept);
    if (running.empty()) return;
    // Lay the lanes out group by group, delay by delay.
    std::array<int, kFitMaxDelay + 1> first_group{};
    int g = 0;
    for (int d = 0; d <= kFitMaxDelay; ++d) {
      first_group[d] = g;
      g += (count[d] + kBatchGroup - 1) / kBatchGroup;
    }
    std::vector<int> slot_of(running.size());
    std::array<int, kFitMaxDelay + 1> placed{};
    std::vector<int> lane_in(groups * kBatchGroup, -1);  // the running lane of a slot, or -1
    for (size_t i = 0; i < running.size(); ++i) {
      const int d = DelayOf(lanes[running[i].lane].pair);
      slot_of[i] = first_group[d] * kBatchGroup + placed[d]++;
      lane_in[slot_of[i]] = static_cast<int>(i);
    }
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
    // The free places of each group: the guesses of its lanes that have a
    // trial (not a start) in turn, a first guess each before any second;
    // a place left over repeats the group's first lane, whose results are
    // not read.
    std::vector<int> guess_of(groups * kBatchGroup, -1);  // whose guess a slot holds
    for (int group = 0; group < groups; ++group) {
      const int first = group * kBatchGroup;
      std::vector<int> owners;
      std::vector<Descent> ahead;  // each owner's state as if its last guess were rejected
      std::vector<int> ahead_rounds;
      for (int k = first; k < first + kBatchGroup; ++k)
        if (lane_in[k] >= 0 && !running[lane_in[k]].fresh) {
          owners.push_back(lane_in[k]);
          ahead.push_back(states[running[lane_in[k]].lane]);
          ahead_rounds.push_back(running[lane_in[k]].rounds);
        }
      int free_slot = first;
      auto next_free = [&] {
        while (free_slot < first + kBatchGroup && lane_in[free_slot] != -1) ++free_slot;
        return free_slot < first + kBatchGroup;
      };
      for (bool any = true; any;) {
        any = false;
        for (size_t o = 0; o < owners.size() && next_free(); ++o) {
          Descent& s = ahead[o];
          if (s.done) continue;
          // The rejection of the trial before: the round it costs, and the
          // damping it raises.
          ++ahead_rounds[o];
          s.lambda *= 8;
          if (s.lambda > 1e12 || ahead_rounds[o] >= kMaxIterations || !NextTrial(s)) {
            s.done = true;
            continue;
          }
          const int k = free_slot;
          lane_in[k] = -2;  // a guess's
          guess_of[k] = owners[o];
          params.gain[k] = s.trial_gain;
          params.leak[k] = s.trial_leak;
          params.ref_level[k] = params.ref_level[slot_of[owners[o]]];
          any = true;
        }
      }
      for (int k = first; k < first + kBatchGroup; ++k) {
        if (lane_in[k] != -1) continue;
        params.gain[k] = params.gain[first];
        params.leak[k] = params.leak[first];
        params.ref_level[k] = params.ref_level[first];
      }
    }
    RunBatch(record, params, groups, true, result);
    for (int k = 0; k < groups * kBatchGroup; ++k)
      if (guess_of[k] >= 0)
        running[guess_of[k]].guesses.push_back(OutcomeOf(params.gain[k], params.leak[k], result, k));
    for (size_t i = 0; i < running.size(); ++i) {
      Running& r = running[i];
      Descent& s = states[r.lane];
      const int k = slot_of[i];
      const Outcome o = OutcomeOf(params.gain[k], params.leak[k], result, k);
      if (r.fresh) {
        Accept(s, o);
        r.fresh = false;
        continue;
      }
      ++r.rounds;
      const bool rejected = !(o.sum < s.sum);
      Judge(s, o);
      if (!rejected) r.guesses.clear();
    }
  }
}

// The compass search of the second look: from a lane's end, the four points
// a step away along gain and along leak (one group of the batched model a
// lane); the best of them below the end becomes the end and the step grows,
// else the step shrinks. It starts at an eighth of a unit, about as far as
// the stalled descents seen were from the bottom, and ends far below what
// the exact model's error tells apart; the cap on the rounds only bounds a
// landscape that keeps improving.
constexpr double kCompassFirstStep = 0.125;
constexpr double kCompassLastStep = 1e-6;
constexpr int kMostCompassRounds = 200;

void CompassTogether(const BatchRecord& record, const std::vector<int>& which, std::vector<Lane>& lanes,
                     std::vector<Descent>& states) {
  std::vector<double> step(which.size(), kCompassFirstStep);
  std::vector<int> rounds(which.size(), 0);
  BatchParams params;
  BatchResult result;
  for (;;) {
    std::vector<size_t> active;
    for (size_t k = 0; k < which.size(); ++k)
      if (step[k] >= kCompassLastStep && rounds[k] < kMostCompassRounds) active.push_back(k);
    if (active.empty()) return;
    for (size_t first = 0; first < active.size(); first += kBatchGroups) {
      const int groups = static_cast<int>(std::min<size_t>(kBatchGroups, active.size() - first));
      for (int g = 0; g < groups; ++g) {
        const Lane& lane = lanes[which[active[first + g]]];
        const double h = step[active[first + g]];
        const double trial[kBatchGroup][2] = {{lane.gain + h, lane.leak},
                                              {lane.gain - h, lane.leak},
                                              {lane.gain, lane.leak + h},
                                              {lane.gain, lane.leak - h}};
        params.delay[g] = DelayOf(lane.pair);
        for (int j = 0; j < kBatchGroup; ++j) {
          const int k = g * kBatchGroup + j;
          params.gain[k] = std::clamp(trial[j][0], 0.0, kFitMaxGain);
          params.leak[k] = std::clamp(trial[j][1], 0.0, kFitMaxLeak);
          params.ref_level[k] = ReferenceOf(lane.pair) / kFitRefStep;
        }
      }
      RunBatch(record, params, groups, false, result);
      for (int g = 0; g < groups; ++g) {
        const size_t k = active[first + g];
        Lane& lane = lanes[which[k]];
        Descent& s = states[which[k]];
        ++rounds[k];
        int best = -1;
        for (int j = 0; j < kBatchGroup; ++j)
          if (result.sum[g * kBatchGroup + j] < (best < 0 ? s.sum : result.sum[g * kBatchGroup + best])) best = j;
        if (best < 0) {
          step[k] /= 2;
          continue;
        }
        lane.gain = s.gain = params.gain[g * kBatchGroup + best];
        lane.leak = s.leak = params.leak[g * kBatchGroup + best];
        s.sum = result.sum[g * kBatchGroup + best];
        step[k] *= 2;
      }
    }
  }
}

}  // namespace

std::vector<size_t> BySum(const std::vector<Descent>& states) {
  std::vector<size_t> order(states.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](size_t p, size_t q) { return states[p].sum < states[q].sum; });
  return order;
}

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

void CompassAll(const BatchRecord& record, const std::vector<int>& which, std::vector<Lane>& lanes,
                std::vector<Descent>& states, unsigned threads) {
  const size_t count = std::clamp<size_t>(threads, 1, std::max<size_t>(1, which.size() / kBatchGroups));
  ForEach(
      count, threads,
      [&](size_t t) {
        const std::vector<int> part(which.begin() + static_cast<std::ptrdiff_t>(which.size() * t / count),
                                    which.begin() + static_cast<std::ptrdiff_t>(which.size() * (t + 1) / count));
        CompassTogether(record, part, lanes, states);
      },
      {});
}

}  // namespace analysis::search
