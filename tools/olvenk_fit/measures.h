// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// Tracking measures of one analysed record, reported beside the model fit:
// how far the person stayed from the target, how closely model and person
// agree, and how far the person lags the target.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "analysis/analyze.h"
#include "analysis/record_format.h"

namespace fit {

// An empty value means the measure is undefined for the record (a flat
// trace, too few samples); the CSV field is then left empty.
struct Measures {
  std::optional<double> tracking_rms_px;
  std::optional<double> tracking_rms_percent;
  std::optional<double> model_person_r;
  std::optional<double> lag_ms;
};

// The record's sample time, 16.667 ms, as the record's time column has it.
constexpr int kSampleMicros = record::kTimeMicrosPerSample;
// Lags searched: whole samples from 0 up to the last one within 1000 ms.
constexpr int kMaxLagSamples = 1000 * 1000 / kSampleMicros;  // 59

// The four measures of the loaded record and the model run left in `a`
// (the row's parameters). See the README for the sample ranges used.
Measures ComputeMeasures(const analysis::Analyze& a);

// Pearson's correlation of x[0..n) and y[0..n); empty when n < 2 or either
// is flat. Clamped to [-1, 1] against rounding.
std::optional<double> PearsonR(const double* x, const double* y, size_t n);

// Pearson's correlation of target[i] and handle[i + lag] over the samples
// both cover, for lag = 0 .. min(max_lag, n - 2); empty where either window
// is flat.
std::vector<std::optional<double>> LagCorrelations(const double* target, const double* handle, size_t n,
                                                   int max_lag);

// The lag 0..max_lag (samples) of handle behind target with the largest
// correlation of target[i] and handle[i + lag] over the samples both cover;
// the smaller lag on a tie. Lags whose overlap is flat or shorter than 2
// samples are skipped; empty when none is left.
std::optional<int> BestLag(const double* target, const double* handle, size_t n, int max_lag);

}  // namespace fit
