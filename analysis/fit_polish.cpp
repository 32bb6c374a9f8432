// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include <algorithm>
#include <array>
#include <cmath>

#include "analysis/fit_engine_internal.h"

namespace analysis::search {

namespace {

// Refines one fit point by a downhill simplex search over gain and leak, with delay and reference
// held fixed. Each pass sorts a triangle of vertices by error and replaces the worst, or shrinks
// the triangle towards the best. Every trial goes through one lambda that also stores improvements
// in the caller's point, so its error never grows.
constexpr double kPolishTolerance = 1e-8;
constexpr int kPolishBudget = 60;

struct Vertex {
  double g = 0, l = 0, f = 0;
};

}  // namespace

// point.error must already belong to point.params: it seeds the first vertex without a new
// evaluation.
void Polish(Analyze& local, FitPoint& point, double first_edge) {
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
  // Steps down where stepping up would pass the limit; clamping there would flatten the triangle.
  auto edge = [](double x, double step, double upper) { return x + step <= upper ? step : -step; };
  const double g0 = point.params.gain, l0 = point.params.leak;
  std::array<Vertex, 3> s = {Vertex{g0, l0, point.error}, at(g0 + edge(g0, first_edge, kFitMaxGain), l0),
                             at(g0, l0 + edge(l0, first_edge, kFitMaxLeak))};
  auto by_error = [](const Vertex& p, const Vertex& q) { return p.f < q.f; };
  // The budget is tested only between passes, so a last pass of four evaluations can bring the
  // total to 63.
  for (int budget = kPolishBudget - 2; budget > 0;) {
    std::sort(s.begin(), s.end(), by_error);
    const double size = std::max({std::fabs(s[1].g - s[0].g), std::fabs(s[2].g - s[0].g),
                                  std::fabs(s[1].l - s[0].l), std::fabs(s[2].l - s[0].l)});
    if (size < kPolishTolerance) break;
    const double cg = (s[0].g + s[1].g) / 2, cl = (s[0].l + s[1].l) / 2;
    // Before clamping, (10,2), (12,2) and worst (10,3) give centre (11,2) and reflection (12,1);
    // expansion would try (13,0).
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

}  // namespace analysis::search
