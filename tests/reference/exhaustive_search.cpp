// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/reference/exhaustive_search.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

namespace reference {

namespace {

using analysis::FitPoint;

constexpr int32_t kMaxDelay = analysis::kFitMaxDelay;
constexpr int kRefLevels = 2 * analysis::kFitMaxRef / analysis::kFitRefStep + 1;
constexpr double kMaxGain = analysis::kFitMaxGain;
constexpr double kMaxLeak = analysis::kFitMaxLeak;

// The whole-box grid: a step of 2 in leak, and in gain 1, but 0.05 below 2,
// where the model's output is nearly proportional to the gain and a step of
// 1 is a factor.
constexpr int kFineGains = 40;
constexpr double kFineGainStep = 0.05;
constexpr int kGains = kFineGains + 199;
constexpr int kLeaks = 51;
double GridGain(int i) { return i < kFineGains ? i * kFineGainStep : i - kFineGains + kFineGains * kFineGainStep; }
double GainCell(int i) { return i < kFineGains ? kFineGainStep : 1.0; }
// Grid points refined per pair: its best local minima of the grid.
constexpr int kRefinedPerPair = 4;
// Each refinement round searches a 9 x 9 grid about the best point so far,
// two cells either way in both units at half a cell apart, then shrinks the
// cell to a quarter: from the whole grid's cell down to 1e-12 of it.
constexpr int kRefineSide = 9;
constexpr int kRefineRounds = 20;

constexpr int kLanes = 8;
using V = double __attribute__((vector_size(kLanes * sizeof(double))));

// The model in double precision for kLanes (gain, leak) sets of one pair,
// written out plainly: the sum of squares of model minus person, the entry
// the model never computes included as the arrays hold it.
struct DoubleModel {
  const analysis::Analyze& a;
  int32_t steps;
  std::vector<V> perception;

  explicit DoubleModel(const analysis::Analyze& record)
      : a(record), steps(std::max(std::min(record.SampleCount, analysis::kSamples) - 1, 0)),
        perception(static_cast<size_t>(steps)) {}

  // Into `sums`, not returned: a vector this wide returned by value would
  // take an ABI that depends on AVX-512.
  void Sums(int32_t delay, double ref, const double* gain, const double* leak, double (&sums)[kLanes]) {
    V gf, lf;
    for (int k = 0; k < kLanes; ++k) {
      gf[k] = gain[k] * 0.1;
      lf[k] = leak[k] * 0.01;
    }
    const double dt = a.StepTime;
    V o = V{} + a.PersonHandle[0];
    V sum = V{};
    const V upper = V{} + 1000.0, lower = V{} - 1000.0;
    for (int32_t i = 0; i < steps; ++i) {
      perception[static_cast<size_t>(i)] = o - a.TargetTrace[i];
      const V delayed = i >= delay ? perception[static_cast<size_t>(i - delay)] : V{};
      V e = ref - delayed;
      e = e > upper ? upper : e;
      e = e < lower ? lower : e;
      o = o + (gf * e - lf * o) * dt;
      const V x = o - a.PersonHandle[i];
      sum += x * x;
    }
    const int32_t count = std::min(a.SampleCount, analysis::kSamples);
    if (count > 0) sum += a.ModelMinusPerson[count - 1] * a.ModelMinusPerson[count - 1];
    for (int k = 0; k < kLanes; ++k) sums[k] = sum[k];
  }

  // Sums at n points, kLanes at a time.
  void Many(int32_t delay, double ref, const std::vector<double>& gain, const std::vector<double>& leak,
            std::vector<double>& out) {
    const size_t n = gain.size();
    out.resize(n);
    double g[kLanes], l[kLanes];
    for (size_t first = 0; first < n; first += kLanes) {
      for (int k = 0; k < kLanes; ++k) {
        const size_t j = std::min(first + k, n - 1);
        g[k] = gain[j];
        l[k] = leak[j];
      }
      double s[kLanes];
      Sums(delay, ref, g, l, s);
      for (int k = 0; k < kLanes && first + k < n; ++k) out[first + k] = s[k];
    }
  }
};

struct Candidate {
  double gain = 0, leak = 0, sum = 0;
  double gain_cell = 0;  // the grid's gain step where it was found
};

// One pair: the whole grid, then its best local minima refined.
Candidate SearchPair(DoubleModel& model, int32_t delay, double ref) {
  std::vector<double> gain, leak, sum;
  for (int i = 0; i < kGains; ++i)
    for (int j = 0; j < kLeaks; ++j) {
      gain.push_back(GridGain(i));
      leak.push_back(j * kMaxLeak / (kLeaks - 1));
    }
  model.Many(delay, ref, gain, leak, sum);
  auto at = [&](int i, int j) { return sum[static_cast<size_t>(i) * kLeaks + j]; };
  std::vector<Candidate> minima;
  for (int i = 0; i < kGains; ++i)
    for (int j = 0; j < kLeaks; ++j) {
      bool lowest = true;
      for (int di = -1; di <= 1 && lowest; ++di)
        for (int dj = -1; dj <= 1 && lowest; ++dj) {
          const int ni = i + di, nj = j + dj;
          if ((di || dj) && ni >= 0 && ni < kGains && nj >= 0 && nj < kLeaks && at(ni, nj) < at(i, j)) lowest = false;
        }
      if (lowest) minima.push_back({GridGain(i), leak[static_cast<size_t>(i) * kLeaks + j], at(i, j), GainCell(i)});
    }
  std::sort(minima.begin(), minima.end(), [](const Candidate& p, const Candidate& q) { return p.sum < q.sum; });
  minima.resize(std::min<size_t>(minima.size(), kRefinedPerPair));

  Candidate best = minima.front();
  for (Candidate c : minima) {
    double cell_g = c.gain_cell, cell_l = kMaxLeak / (kLeaks - 1);
    for (int round = 0; round < kRefineRounds; ++round) {
      gain.clear();
      leak.clear();
      constexpr int kHalf = (kRefineSide - 1) / 2;
      for (int i = -kHalf; i <= kHalf; ++i)
        for (int j = -kHalf; j <= kHalf; ++j) {
          gain.push_back(std::clamp(c.gain + i * cell_g / 2, 0.0, kMaxGain));
          leak.push_back(std::clamp(c.leak + j * cell_l / 2, 0.0, kMaxLeak));
        }
      model.Many(delay, ref, gain, leak, sum);
      for (size_t k = 0; k < sum.size(); ++k)
        if (sum[k] < c.sum) c = {gain[k], leak[k], sum[k], c.gain_cell};
      cell_g /= 4;
      cell_l /= 4;
    }
    if (c.sum < best.sum) best = c;
  }
  return best;
}

}  // namespace

ExhaustiveMinimum ExhaustiveFit(const analysis::Analyze& a, unsigned threads) {
  constexpr int kPairs = (kMaxDelay + 1) * kRefLevels;
  std::vector<Candidate> found(kPairs);
  std::atomic<int> next{0};
  auto work = [&] {
    DoubleModel model(a);
    for (int p; (p = next++) < kPairs;)
      found[static_cast<size_t>(p)] = SearchPair(model, p / kRefLevels, p % kRefLevels - kRefLevels / 2);
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < std::max(threads, 1u); ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();

  // The best pair by the double model; ties to the smaller delay, then the
  // smaller reference, as the fit reports them.
  int best = 0;
  for (int p = 1; p < kPairs; ++p)
    if (found[static_cast<size_t>(p)].sum < found[static_cast<size_t>(best)].sum) best = p;
  const Candidate& c = found[static_cast<size_t>(best)];
  ExhaustiveMinimum m;
  m.point.params.gain = c.gain;
  m.point.params.leak = c.leak;
  m.point.params.delay = best / kRefLevels;
  m.point.params.reference = (best % kRefLevels - kRefLevels / 2) * analysis::kFitRefStep;
  m.double_error = std::sqrt(c.sum / a.SampleCount) * 100 / a.PercentBase;
  auto local = std::make_unique<analysis::Analyze>(a);
  m.point.error = analysis::EvaluateFit(*local, c.gain, m.point.params.delay, c.leak, m.point.params.reference);
  return m;
}

}  // namespace reference
