// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The four-parameter search as it was before the fit engine: a 9 x 3 grid and
// a bounded Nelder-Mead run for each of the 357 (delay, reference) pairs on
// the extended-precision model, the best four polished further. Kept as the
// reference the engine is compared with; it runs the reference model, so it
// costs what it did.
#include "tests/reference/reference_search.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "analysis/fit_error.h"
#include "analysis/model.h"
#include "tests/reference/reference_model.h"

namespace reference {

using analysis::FitPoint;
constexpr int32_t kMaxDelay = analysis::kFitMaxDelay;
constexpr int32_t kRefStep = analysis::kFitRefStep;
constexpr int32_t kMaxRef = analysis::kFitMaxRef;
constexpr double kMaxGain = analysis::kFitMaxGain;
constexpr double kMaxLeak = analysis::kFitMaxLeak;

namespace {

double OldEvaluateFit(analysis::Analyze& a, double gain, int32_t delay, double leak, int32_t reference) {
  a.Gain = gain;
  a.Delay = delay;
  a.Leak = leak;
  a.Reference = reference;
  reference::RunModel(a);
  return analysis::ComputeFitErrorPercent(a);
}

}  // namespace

namespace {

struct Vertex {
  double g = 0, l = 0, f = 0;
};

// One (delay, reference) pair's objective; remembers the best point it ever
// evaluated, which is what makes a seed a guaranteed upper bound.
class Objective {
 public:
  Objective(analysis::Analyze& a, int32_t delay, int32_t reference) : a_(a) {
    best_.params.delay = delay;
    best_.params.reference = reference;
  }

  double Evaluate(double g, double l) {
    const double f = OldEvaluateFit(a_, g, best_.params.delay, l, best_.params.reference);
    if (evaluations_ == 0 || f < best_.error) {
      best_.params.gain = g;
      best_.params.leak = l;
      best_.error = f;
    }
    ++evaluations_;
    return f;
  }

  Vertex At(double g, double l) {
    g = std::clamp(g, 0.0, kMaxGain);
    l = std::clamp(l, 0.0, kMaxLeak);
    return {g, l, Evaluate(g, l)};
  }

  const FitPoint& Best() const { return best_; }

 private:
  analysis::Analyze& a_;
  FitPoint best_;
  int evaluations_ = 0;
};

// Coarse grid: wide enough apart to be cheap, close enough that the basin of
// the best fit holds at least one grid point.
constexpr int kGridGains = 9;   // 0, 25, ..., 200
constexpr int kGridLeaks = 3;   // 0, 50, 100
constexpr double kGainStep = kMaxGain / (kGridGains - 1);
constexpr double kLeakStep = kMaxLeak / (kGridLeaks - 1);

// Screening finds each pair's minimum to a hundredth of a unit; polishing
// takes the best pairs on to far below anything whole-pixel data resolves.
struct Precision {
  double tolerance;
  int budget;  // evaluations per Nelder-Mead run
};
constexpr Precision kScreen{1e-2, 80};
constexpr Precision kPolish{1e-7, 200};
// Pairs polished after screening: their screened errors differ from the best
// by less than polishing could possibly gain, in all records tried, beyond
// the first two or three.
constexpr size_t kPolishedPairs = 4;

// A simplex edge pointing into the box, so that clamping never flattens it.
double Edge(double x, double step, double upper) { return x + step <= upper ? step : -step; }

void SortSimplex(std::array<Vertex, 3>& s) {
  std::sort(s.begin(), s.end(), [](const Vertex& p, const Vertex& q) { return p.f < q.f; });
}

// Nelder-Mead in (gain, leak) with every trial point clamped into the box;
// stops when the simplex is smaller than the tolerance in both units.
void NelderMead(Objective& obj, double g0, double l0, double dg, double dl, const Precision& precision) {
  int budget = precision.budget;
  std::array<Vertex, 3> s = {obj.At(g0, l0), obj.At(g0 + Edge(g0, dg, kMaxGain), l0),
                             obj.At(g0, l0 + Edge(l0, dl, kMaxLeak))};
  budget -= 3;
  while (budget > 0) {
    SortSimplex(s);
    const double size = std::max({std::fabs(s[1].g - s[0].g), std::fabs(s[2].g - s[0].g),
                                  std::fabs(s[1].l - s[0].l), std::fabs(s[2].l - s[0].l)});
    if (size < precision.tolerance) break;
    const double cg = (s[0].g + s[1].g) / 2, cl = (s[0].l + s[1].l) / 2;
    const Vertex r = obj.At(cg + (cg - s[2].g), cl + (cl - s[2].l));
    --budget;
    if (r.f < s[0].f) {
      const Vertex e = obj.At(cg + 2 * (r.g - cg), cl + 2 * (r.l - cl));
      --budget;
      s[2] = e.f < r.f ? e : r;
      continue;
    }
    if (r.f < s[1].f) {
      s[2] = r;
      continue;
    }
    const bool outside = r.f < s[2].f;
    const Vertex& from = outside ? r : s[2];
    const Vertex c = obj.At(cg + (from.g - cg) / 2, cl + (from.l - cl) / 2);
    --budget;
    if (c.f < from.f || (outside && c.f == from.f)) {
      s[2] = c;
      continue;
    }
    for (int i = 1; i < 3; ++i) {
      s[i] = obj.At(s[0].g + (s[i].g - s[0].g) / 2, s[0].l + (s[i].l - s[0].l) / 2);
      --budget;
    }
  }
}

// Grid, then a coarse Nelder-Mead run from the best grid point. The seed, if
// any, is evaluated as it stands (Auto may leave a gain below 0).
FitPoint Screen(analysis::Analyze& a, int32_t delay, int32_t reference, const FitPoint* seed) {
  Objective obj(a, delay, reference);
  Vertex best_grid;
  for (int i = 0; i < kGridGains; ++i)
    for (int j = 0; j < kGridLeaks; ++j) {
      const Vertex v = obj.At(i * kGainStep, j * kLeakStep);
      if ((i == 0 && j == 0) || v.f < best_grid.f) best_grid = v;
    }
  NelderMead(obj, best_grid.g, best_grid.l, kGainStep / 2, kLeakStep / 4, kScreen);
  if (seed) obj.Evaluate(seed->params.gain, seed->params.leak);
  return obj.Best();
}

// Fresh, smaller simplexes at the screened minimum (and at the seed) until
// one brings no improvement: a collapsed simplex can stall off the minimum.
FitPoint Polish(analysis::Analyze& a, const FitPoint& from, const FitPoint* seed) {
  Objective obj(a, from.params.delay, from.params.reference);
  obj.Evaluate(from.params.gain, from.params.leak);
  if (seed) {
    obj.Evaluate(seed->params.gain, seed->params.leak);
    NelderMead(obj, std::clamp(seed->params.gain, 0.0, kMaxGain), std::clamp(seed->params.leak, 0.0, kMaxLeak), 1, 1,
               kPolish);
  }
  double dg = 1, dl = 1;
  for (int round = 0; round < 4; ++round, dg /= 10, dl /= 10) {
    const double before = obj.Best().error;
    const double g = obj.Best().params.gain, l = obj.Best().params.leak;
    if (g < 0 || g > kMaxGain) break;  // the unclamped seed stayed best
    NelderMead(obj, g, l, dg, dl, kPolish);
    if (round > 0 && !(obj.Best().error < before)) break;
  }
  return obj.Best();
}

// Runs job(i) for i in 0..n-1 on `threads` workers, each with its own copy of
// the record; rethrows the first failure.
template <typename Job>
void ForEachParallel(const analysis::Analyze& a, size_t n, unsigned threads, const Job& job) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  auto work = [&] {
    try {
      auto local = std::make_unique<analysis::Analyze>(a);
      for (size_t i; !failed && (i = next++) < n;) job(*local, i);
    } catch (...) {
      if (!failed.exchange(true)) error = std::current_exception();
    }
  };
  threads = std::clamp<unsigned>(threads, 1, static_cast<unsigned>(std::max<size_t>(n, 1)));
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace

FitPoint FitAll(const analysis::Analyze& a, const FitPoint& auto_point, unsigned threads) {
  struct Pair {
    int32_t delay, reference;
  };
  std::vector<Pair> pairs;
  for (int32_t d = 0; d <= kMaxDelay; ++d)
    for (int32_t r = -kMaxRef; r <= kMaxRef; r += kRefStep) pairs.push_back({d, r});

  // The Auto point belongs to the pair with its delay and reference level.
  const int32_t seed_ref = auto_point.params.reference / kRefStep * kRefStep;
  auto seed_of = [&](int32_t delay, int32_t reference) {
    return delay == auto_point.params.delay && reference == seed_ref ? &auto_point : nullptr;
  };

  std::vector<FitPoint> screened(pairs.size());
  ForEachParallel(a, pairs.size(), threads, [&](analysis::Analyze& local, size_t i) {
    screened[i] = Screen(local, pairs[i].delay, pairs[i].reference, seed_of(pairs[i].delay, pairs[i].reference));
  });

  // The best pairs by screened error, and always the Auto pair, polished.
  std::vector<size_t> order(pairs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t p, size_t q) { return screened[p].error < screened[q].error; });
  std::vector<size_t> chosen(order.begin(), order.begin() + std::min(kPolishedPairs, order.size()));
  for (size_t i = 0; i < pairs.size(); ++i)
    if (seed_of(pairs[i].delay, pairs[i].reference) && std::find(chosen.begin(), chosen.end(), i) == chosen.end()) chosen.push_back(i);

  std::vector<FitPoint> polished(chosen.size());
  ForEachParallel(a, chosen.size(), threads, [&](analysis::Analyze& local, size_t k) {
    const FitPoint& s = screened[chosen[k]];
    polished[k] = Polish(local, s, seed_of(s.params.delay, s.params.reference));
  });

  // Ties go to the smaller delay, then the smaller reference.
  std::sort(polished.begin(), polished.end(), [](const FitPoint& p, const FitPoint& q) {
    return p.params.delay != q.params.delay ? p.params.delay < q.params.delay : p.params.reference < q.params.reference;
  });
  FitPoint best = polished[0];
  for (const FitPoint& p : polished)
    if (p.error < best.error) best = p;
  return best;
}

}  // namespace reference
