// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/olvenk_fit/study_conditions.h"

#include <cmath>
#include <map>
#include <utility>

#include "tools/olvenk_fit/columns.h"
#include "tools/olvenk_fit/participants.h"
#include "tools/olvenk_fit/study_measures.h"

namespace fit {

namespace {

using Ext = long double;

// Groups the four fitted parameters and the fit error of a study's records by condition, and
// reduces each group to a count, mean, sample deviation and median. StudyConditions appends each
// run's five values to two maps, one for the participant and one for the whole study, and AddRows
// turns a map into rows once its runs are all in. ConditionsCsv writes those rows as text. Names
// and numbers are joined by index alone, so the values built here must keep the order of
// kConditionMeasures.
std::array<double, kConditionMeasures.size()> ValuesOf(const analysis::Analyze& a) {
  const auto p = analysis::ValuesOf(analysis::ParamsOf(a));
  return {p[0], p[1], p[2], p[3], a.FitErrorPercent};
}

struct Condition {
  std::string block, difficulty, disturbance;
};

// A later field decides only when the earlier ones are identical strings, so all rows of one block
// stay together.
struct ConditionLess {
  bool operator()(const Condition& a, const Condition& b) const {
    if (a.block != b.block) return RunNameLess(a.block, b.block);
    if (a.difficulty != b.difficulty) return RunNameLess(a.difficulty, b.difficulty);
    return RunNameLess(a.disturbance, b.disturbance);
  }
};

using Values = std::array<std::vector<double>, kConditionMeasures.size()>;
using ByCondition = std::map<Condition, Values, ConditionLess>;

void AddRows(const std::string& participant, const ByCondition& by, std::vector<ConditionRow>& rows) {
  for (const auto& [condition, values] : by) {
    ConditionRow row{participant, condition.block, condition.difficulty, condition.disturbance, {}};
    for (size_t m = 0; m < values.size(); ++m) row.measures[m] = Summarise(values[m]);
    rows.push_back(std::move(row));
  }
}

}  // namespace

Summary Summarise(const std::vector<double>& values) {
  Summary s;
  s.n = values.size();
  if (values.empty()) return s;
  Ext sum = 0;
  for (double v : values) sum += v;
  // Kept in extended precision for the deviations below; s.mean is already rounded to double.
  const Ext mean = sum / static_cast<Ext>(values.size());
  s.mean = static_cast<double>(mean);
  // A single value would divide by zero here, so its sd stays empty. For 2, 4, 9 the mean is 5,
  // the squares sum to 26 and the sd is sqrt(26 / 2), about 3.606.
  if (values.size() >= 2) {
    Ext ss = 0;
    for (double v : values) ss += (v - mean) * (v - mean);
    s.sd = static_cast<double>(std::sqrt(ss / static_cast<Ext>(values.size() - 1)));
  }
  s.median = Median(values);
  return s;
}

std::vector<ConditionRow> StudyConditions(const Study& study) {
  std::vector<ConditionRow> rows;
  SessionLogs logs;
  ByCondition all;
  for (const ParticipantStudy& p : study.participants) {
    ByCondition own;
    for (size_t i : p.runs) {
      // Dereferenced without a check: every index in p.runs must name a record that has an
      // analysis.
      const analysis::Analyze& a = *study.records[i].analysis;
      const auto values = ValuesOf(a);
      const std::optional<SessionLogs::Entry> logged = logs.Of(study.records[i].record);
      // A run with a named block is counted twice, here under "" and again under its block, so
      // adding block rows to the "" rows would double the counts.
      std::vector<Condition> keys = {{"", a.DifficultyText, a.DisturbanceText}};
      // A block the "" of every block cannot be mistaken for: an empty
      // block is none.
      if (logged && !logged->block.empty()) keys.push_back({logged->block, a.DifficultyText, a.DisturbanceText});
      for (const Condition& key : keys)
        for (size_t m = 0; m < values.size(); ++m) {
          own[key][m].push_back(values[m]);
          all[key][m].push_back(values[m]);
        }
    }
    AddRows(p.id, own, rows);
  }
  AddRows("", all, rows);
  return rows;
}

std::string ConditionName(const ConditionRow& row) {
  return (row.block.empty() ? std::string() : "block=" + row.block + " ") + "difficulty=" + row.difficulty +
         " disturbance=" + row.disturbance;
}

std::string ConditionsCsv(const std::vector<ConditionRow>& rows) {
  std::string s;
  auto field = [](const std::optional<double>& v) { return v ? ShortestDouble(*v) : std::string(); };
  for (const ConditionRow& r : rows) {
    // Fills participant and record, then leaves params_from empty before the value.
    const std::string lead = CsvField(r.participant) + ',' + CsvField(ConditionName(r)) + ",,";
    for (size_t m = 0; m < kConditionMeasures.size(); ++m) {
      const std::string param = std::string(",") + kConditionMeasures[m] + ',';
      const Summary& x = r.measures[m];
      s += "condition_n" + param + lead + std::to_string(x.n) + '\n';
      s += "condition_mean" + param + lead + field(x.mean) + '\n';
      s += "condition_sd" + param + lead + field(x.sd) + '\n';
      s += "condition_median" + param + lead + field(x.median) + '\n';
    }
  }
  return s;
}

}  // namespace fit
