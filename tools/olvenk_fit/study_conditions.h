// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The study's parameters and fit error by condition: the difficulty and
// disturbance stored in each record, and with them the block its session
// log names, per participant and over everyone.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tools/olvenk_fit/study.h"

namespace fit {

// What the conditions summarise, by kStudyParameters and then the fit
// error, under their fits.csv column names.
constexpr std::array<const char*, 5> kConditionMeasures = {
    analysis::param::kGain.column, analysis::param::kDelay.column, analysis::param::kLeak.column,
    analysis::param::kRef.column, "fit_error_percent"};

struct Summary {
  size_t n = 0;
  std::optional<double> mean, sd, median;  // sd: sample (n - 1), from two values on
};

Summary Summarise(const std::vector<double>& values);

struct ConditionRow {
  std::string participant;  // empty: every participant studied
  std::string block;        // empty: the runs of every block, and those without one
  std::string difficulty, disturbance;  // as the record stores them
  std::array<Summary, kConditionMeasures.size()> measures;
};

// One row for each condition met, per participant in the study's order and
// then over all; conditions in natural order of difficulty, then
// disturbance, first over every block, then within each block that a
// session log names (in natural order). Throws as SessionLogs::Of.
std::vector<ConditionRow> StudyConditions(const Study& study);

// How study.csv's record field names a condition: "difficulty=D
// disturbance=T", after "block=B " for a block's.
std::string ConditionName(const ConditionRow& row);

// study.csv's condition rows, measure condition_n, condition_mean,
// condition_sd and condition_median for each row and measure.
std::string ConditionsCsv(const std::vector<ConditionRow>& rows);

}  // namespace fit
