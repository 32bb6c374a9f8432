#include "tools/olvenk_fit/measures.h"

#include <algorithm>
#include <cmath>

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

std::optional<int> BestLag(const double* target, const double* handle, size_t n, int max_lag) {
  std::optional<int> best;
  double best_r = 0;
  for (int lag = 0; lag <= max_lag && static_cast<size_t>(lag) + 2 <= n; ++lag) {
    const std::optional<double> r = PearsonR(target, handle + lag, n - static_cast<size_t>(lag));
    if (r && (!best || *r > best_r)) {
      best = lag;
      best_r = *r;
    }
  }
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
