// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/olvenk_fit/measures.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace fit {

namespace {

using Ext = long double;

Ext Mean(const double* x, size_t n) {
  Ext sum = 0;
  for (size_t i = 0; i < n; ++i) sum += x[i];
  return sum / static_cast<Ext>(n);
}

}  // namespace

std::optional<double> PearsonR(const double* x, const double* y, size_t n) {
  if (n < 2) return std::nullopt;
  // Two passes: the deviations from the mean keep the sums exact enough
  // that a constant trace gives a variance of exactly zero.
  const Ext mx = Mean(x, n);
  const Ext my = Mean(y, n);
  Ext sxy = 0, sxx = 0, syy = 0;
  for (size_t i = 0; i < n; ++i) {
    const Ext dx = x[i] - mx;
    const Ext dy = y[i] - my;
    sxy += dx * dy;
    sxx += dx * dx;
    syy += dy * dy;
  }
  if (sxx == 0 || syy == 0) return std::nullopt;
  const Ext r = sxy / std::sqrt(sxx * syy);
  return static_cast<double>(std::clamp<Ext>(r, -1, 1));
}

std::vector<std::optional<double>> LagCorrelations(const double* target, const double* handle, size_t n,
                                                   int max_lag) {
  if (n < 2 || max_lag < 0) return {};
  const size_t last = std::min(static_cast<size_t>(max_lag), n - 2);
  // At lag L the target's window is its first n - L samples and the
  // handle's its last n - L: sums over prefixes of the one and suffixes of
  // the other give every window's sums at once, leaving only the cross sum
  // to add up per lag. Multiplied through by the window's length, the sums
  // stay exact for the whole-pixel values of a record; for other values a
  // flat window's variance can round to just above zero, so flat windows
  // are told apart by their values instead.
  std::vector<Ext> sx(n + 1, 0), sxx(n + 1, 0), sy(n + 1, 0), syy(n + 1, 0);
  std::vector<bool> x_varies(n + 1, false), y_varies(n + 1, false);
  for (size_t i = 0; i < n; ++i) {
    sx[i + 1] = sx[i] + target[i];
    sxx[i + 1] = sxx[i] + static_cast<Ext>(target[i]) * target[i];
    x_varies[i + 1] = x_varies[i] || (i > 0 && target[i] != target[0]);
    const size_t j = n - 1 - i;  // suffix sums of the handle, indexed by start
    sy[j] = sy[j + 1] + handle[j];
    syy[j] = syy[j + 1] + static_cast<Ext>(handle[j]) * handle[j];
    y_varies[j] = y_varies[j + 1] || (j + 1 < n && handle[j] != handle[n - 1]);
  }

  std::vector<std::optional<double>> r(last + 1);
  for (size_t lag = 0; lag <= last; ++lag) {
    const size_t m = n - lag;
    if (!x_varies[m] || !y_varies[lag]) continue;
    Ext sxy = 0;
    for (size_t i = 0; i < m; ++i) sxy += static_cast<Ext>(target[i]) * handle[i + lag];
    const Ext len = static_cast<Ext>(m);
    const Ext cov = len * sxy - sx[m] * sy[lag];
    const Ext vx = len * sxx[m] - sx[m] * sx[m];
    const Ext vy = len * syy[lag] - sy[lag] * sy[lag];
    if (vx <= 0 || vy <= 0) continue;
    r[lag] = static_cast<double>(std::clamp<Ext>(cov / std::sqrt(vx * vy), -1, 1));
  }
  return r;
}

std::optional<int> BestLag(const double* target, const double* handle, size_t n, int max_lag) {
  const std::vector<std::optional<double>> r = LagCorrelations(target, handle, n, max_lag);
  std::optional<int> best;
  for (size_t lag = 0; lag < r.size(); ++lag)
    if (r[lag] && (!best || *r[lag] > *r[static_cast<size_t>(*best)])) best = static_cast<int>(lag);
  return best;
}

Measures ComputeMeasures(const analysis::Analyze& a) {
  Measures m;
  const size_t n = static_cast<size_t>(std::clamp(a.SampleCount, 0, analysis::kSamples));
  if (n == 0) return m;
  const double* person = a.PersonHandle.data();
  const double* target = a.TargetTrace.data();

  Ext sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const Ext d = static_cast<Ext>(target[i]) - person[i];
    sum += d * d;
  }
  const Ext rms = std::sqrt(sum / static_cast<Ext>(n));
  m.tracking_rms_px = static_cast<double>(rms);
  const auto [lo, hi] = std::minmax_element(target, target + n);
  if (*hi > *lo) m.tracking_rms_percent = static_cast<double>(rms * 100 / (static_cast<Ext>(*hi) - *lo));

  // The model never computes the last sample (its difference is held at 0),
  // so the comparison stops one sample short of the fit error's range.
  m.model_person_r = PearsonR(a.ModelTrace.data(), person, n - 1);

  if (const std::optional<int> lag = BestLag(target, person, n, kMaxLagSamples))
    m.lag_ms = static_cast<double>(static_cast<Ext>(*lag) * kSampleMicros / 1000);
  return m;
}

}  // namespace fit
