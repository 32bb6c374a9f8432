// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The study's page of a report: each participant's parameters across runs,
// their prediction matrix as a heat map, and the specificity and
// consistency tables, in one self-contained HTML file.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tools/olvenk_fit/report.h"
#include "tools/olvenk_fit/study.h"

namespace fit {

constexpr const char* kStudyCsv = "study.csv";
constexpr const char* kStudyPage = "study.html";

std::string StudyHtml(const ReportHeading& heading, const Study& study);

// Axis ticks: the multiples inside [lo, hi] of the smallest step of 1, 2 or
// 5 times a power of ten that leaves at most six; two or more when lo < hi,
// the value itself when lo == hi.
std::vector<double> AxisTicks(double lo, double hi);

// The heat maps' colour scale: from 1 (a prediction as good as the run's own
// fit) to `top` times the own error, at least 2. `top` is the 95th
// percentile of the predictions' ratios, so that one outlier cannot pale
// every other cell; `clamped` says that some ratios lie beyond it.
struct HeatScale {
  double top = 2;
  bool clamped = false;
  double largest = 1;  // the largest finite ratio
};
HeatScale HeatScaleOf(std::vector<double> ratios);

// A participant with more runs than this has their heat map drawn as one
// picture; study.csv keeps every pair.
constexpr size_t kHeatCellsBound = 40;

}  // namespace fit
