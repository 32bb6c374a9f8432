#include "tools/olvenk_fit/fit_search.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

namespace fit {

HeadlessGainHost::HeadlessGainHost(analysis::Analyze& a, int32_t shown_value)
    : a_(a), shown_(std::clamp(shown_value, kMin, kMax)) {}

void HeadlessGainHost::SetGainValue(int64_t value) {
  const auto clamped = static_cast<int32_t>(std::clamp<int64_t>(value, kMin, kMax));
  // The spin edit's change handler runs only when the shown text changes.
  if (clamped == shown_) return;
  shown_ = clamped;
  a_.Gain = clamped;
  analysis::RunModel(a_);
  Redraw();
}

void HeadlessGainHost::Redraw() { analysis::UpdateFitError(a_); }

void RunAuto(analysis::Analyze& a, int32_t shown_gain) {
  HeadlessGainHost host(a, shown_gain);
  analysis::FitGain(a, host);
  analysis::UpdateFitError(a);  // autoClick redraws once more after the search
}

double EvaluateFit(analysis::Analyze& a, double gain, int32_t delay, double leak, int32_t reference) {
  a.Gain = gain;
  a.Delay = delay;
  a.Leak = leak;
  a.Reference = reference;
  analysis::RunModel(a);
  return analysis::ComputeFitErrorPercent(a);
}

namespace {

struct Vertex {
  double g = 0, l = 0, f = 0;
};

// One (delay, reference) pair's objective; remembers the best point it ever
// evaluated, which is what makes a seed a guaranteed upper bound.
class Objective {
 public:
  Objective(analysis::Analyze& a, int32_t delay, int32_t reference) : a_(a) {
    best_.delay = delay;
    best_.reference = reference;
  }

  double Evaluate(double g, double l) {
    const double f = EvaluateFit(a_, g, best_.delay, l, best_.reference);
    if (evaluations_ == 0 || f < best_.error) {
      best_.gain = g;
      best_.leak = l;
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
constexpr int kGridGains = 11;   // 0, 20, ..., 200
constexpr int kGridLeaks = 5;    // 0, 25, ..., 100
constexpr int kGridStarts = 2;   // Nelder-Mead runs from the best grid points
constexpr int kMaxEvaluationsPerStart = 200;
// Simplex edge below which a run stops: far below any difference a fit of
// whole-pixel data can resolve.
constexpr double kTolerance = 1e-6;

// A simplex edge pointing into the box, so that clamping never flattens it.
double Edge(double x, double step, double upper) { return x + step <= upper ? step : -step; }

void SortSimplex(std::array<Vertex, 3>& s) {
  std::sort(s.begin(), s.end(), [](const Vertex& p, const Vertex& q) { return p.f < q.f; });
}

// Nelder-Mead in (gain, leak) with every trial point clamped into the box.
void NelderMead(Objective& obj, double g0, double l0, double dg, double dl) {
  int budget = kMaxEvaluationsPerStart;
  for (int restart = 0; restart < 2 && budget > 0; ++restart) {
    std::array<Vertex, 3> s = {obj.At(g0, l0), obj.At(g0 + Edge(g0, dg, kMaxGain), l0),
                               obj.At(g0, l0 + Edge(l0, dl, kMaxLeak))};
    budget -= 3;
    while (budget > 0) {
      SortSimplex(s);
      const double size = std::max({std::fabs(s[1].g - s[0].g), std::fabs(s[2].g - s[0].g),
                                    std::fabs(s[1].l - s[0].l), std::fabs(s[2].l - s[0].l)});
      if (size < kTolerance) break;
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
    // A collapsed simplex can stall off the minimum; one fresh, smaller
    // simplex at the best point catches that.
    g0 = obj.Best().gain;
    l0 = obj.Best().leak;
    dg /= 10;
    dl /= 10;
    if (g0 < 0 || g0 > kMaxGain) break;  // an unclamped seed that stayed best
  }
}

}  // namespace

FitPoint FitGainAndLeak(analysis::Analyze& a, int32_t delay, int32_t reference, const FitPoint* seed) {
  Objective obj(a, delay, reference);
  constexpr double kGainStep = kMaxGain / (kGridGains - 1);
  constexpr double kLeakStep = kMaxLeak / (kGridLeaks - 1);

  std::vector<Vertex> grid;
  grid.reserve(kGridGains * kGridLeaks);
  for (int i = 0; i < kGridGains; ++i)
    for (int j = 0; j < kGridLeaks; ++j) grid.push_back(obj.At(i * kGainStep, j * kLeakStep));
  std::stable_sort(grid.begin(), grid.end(), [](const Vertex& p, const Vertex& q) { return p.f < q.f; });

  for (int k = 0; k < kGridStarts; ++k) NelderMead(obj, grid[k].g, grid[k].l, kGainStep / 2, kLeakStep / 2);

  if (seed) {
    // Evaluated as it stands (Auto may leave a gain below 0), then refined
    // inside the box.
    obj.Evaluate(seed->gain, seed->leak);
    NelderMead(obj, std::clamp(seed->gain, 0.0, kMaxGain), std::clamp(seed->leak, 0.0, kMaxLeak), kGainStep / 4,
               kLeakStep / 4);
  }
  return obj.Best();
}

FitPoint FitAll(const analysis::Analyze& a, const FitPoint& auto_point, unsigned threads) {
  struct Pair {
    int32_t delay, reference;
  };
  std::vector<Pair> pairs;
  for (int32_t d = 0; d <= kMaxDelay; ++d)
    for (int32_t r = -kMaxRef; r <= kMaxRef; r += kRefStep) pairs.push_back({d, r});

  // The Auto point belongs to the pair with its delay and reference level.
  const int32_t seed_ref = auto_point.reference / kRefStep * kRefStep;

  std::vector<FitPoint> results(pairs.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  auto work = [&] {
    try {
      auto local = std::make_unique<analysis::Analyze>(a);
      for (size_t i; !failed && (i = next++) < pairs.size();) {
        const bool seeded = pairs[i].delay == auto_point.delay && pairs[i].reference == seed_ref;
        results[i] = FitGainAndLeak(*local, pairs[i].delay, pairs[i].reference, seeded ? &auto_point : nullptr);
      }
    } catch (...) {
      if (!failed.exchange(true)) error = std::current_exception();
    }
  };

  threads = std::clamp<unsigned>(threads, 1, static_cast<unsigned>(pairs.size()));
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  if (error) std::rethrow_exception(error);

  FitPoint best = results[0];
  for (const FitPoint& p : results)
    if (p.error < best.error) best = p;
  return best;
}

}  // namespace fit
