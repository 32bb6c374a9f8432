// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/olvenk_fit/study_heldout.h"

#include <algorithm>
#include <map>
#include <memory>

#include "tools/olvenk_fit/columns.h"
#include "tools/olvenk_fit/measures.h"
#include "tools/olvenk_fit/participants.h"

namespace fit {

namespace {

using Ext = long double;

// Adds v to the running sum where it is defined.
struct Mean {
  // The sum stays in extended precision until Get rounds the quotient once.
  Ext sum = 0;
  size_t n = 0;
  void Add(const std::optional<double>& v) {
    if (!v) return;
    sum += *v;
    ++n;
  }
  // Empty rather than 0 when nothing was added, so a missing measure cannot pass for a real mean
  // of zero.
  std::optional<double> Get() const {
    if (n == 0) return std::nullopt;
    return static_cast<double>(sum / static_cast<Ext>(n));
  }
};

// A run without a prediction is skipped whole. Otherwise each measure keeps its own count, so a
// run lacking r still contributes its error.
struct Means {
  Mean error, r, velocity_r, error_ratio;
  void Add(const HeldOutRun& run) {
    if (!run.prediction) return;
    error.Add(run.prediction->error);
    r.Add(run.prediction->r);
    velocity_r.Add(run.velocity_r);
    error_ratio.Add(run.error_ratio);
  }
};

std::string Field(const std::optional<double>& v) { return v ? ShortestDouble(*v) : ""; }

}  // namespace

// Differences are taken between neighbouring samples, so model positions 0, 2, 5 become 2, 3 and a
// constant offset between the two traces drops out. Fewer than two samples give no difference at
// all.
std::optional<double> VelocityR(const double* model, const double* person, size_t n) {
  if (n < 2) return std::nullopt;
  std::vector<double> dm(n - 1), dp(n - 1);
  for (size_t i = 0; i + 1 < n; ++i) {
    dm[i] = static_cast<double>(static_cast<Ext>(model[i + 1]) - model[i]);
    dp[i] = static_cast<double>(static_cast<Ext>(person[i + 1]) - person[i]);
  }
  return PearsonR(dm.data(), dp.data(), n - 1);
}

HeldOut RunHeldOut(const std::vector<StudyRecord>& records, const std::vector<std::string>& blocks,
                   const std::string& train, const std::string& test) {
  HeldOut h;
  h.train = train;
  h.test = test;
  SessionLogs logs;
  struct Runs {
    std::vector<size_t> train, test;  // into records
  };
  // The comparator's type is a function pointer, so the function must be passed in; a
  // default-constructed map would hold a null one.
  std::map<std::string, Runs, decltype(&RunNameLess)> by_participant(&RunNameLess);
  for (size_t i = 0; i < records.size(); ++i) {
    // Two separate tests, not an else: with train equal to test a run enters both lists. The at()
    // throws if blocks is shorter than records.
    if (blocks.at(i) == train) by_participant[records[i].participant].train.push_back(i);
    if (blocks.at(i) == test) by_participant[records[i].participant].test.push_back(i);
  }
  Means all;
  for (const auto& [id, runs] : by_participant) {
    HeldOutParticipant p;
    p.id = id;
    p.train_runs = runs.train.size();
    if (!runs.train.empty()) {
      std::vector<analysis::Params> fits;
      for (size_t i : runs.train) fits.push_back(ParamsOf(*records[i].analysis));
      p.model = MedianParams(fits);
    }
    std::vector<RunKey> keys;
    for (size_t i : runs.test) {
      const std::optional<SessionLogs::Entry> logged = logs.Of(records[i].record);
      // One key per test run, in the order of runs.test, because RunOrder's results are used as
      // positions in that list.
      keys.push_back({logged ? logged->run : std::nullopt, RunName(records[i].record)});
    }
    Means own;
    for (size_t at : RunOrder(keys)) {
      const StudyRecord& record = records[runs.test[at]];
      HeldOutRun run;
      // Taken before the push_back, so it is the index the copied record is about to get.
      run.record = h.records.size();
      h.records.push_back(record);
      if (p.model) {
        // The simulation runs on a copy, whose traces are read back below; the record's own
        // analysis still supplies its own fit error.
        auto scratch = std::make_unique<analysis::Analyze>(*record.analysis);
        run.prediction = Simulate(*scratch, *p.model);
        // Clamped to the trace arrays' length. The test for n > 0 also keeps the unsigned n - 1
        // from wrapping.
        const size_t n = static_cast<size_t>(std::clamp(scratch->SampleCount, 0, analysis::kSamples));
        // As Simulate's r: the last sample is never computed by the model.
        if (n > 0) run.velocity_r = VelocityR(scratch->ModelTrace.data(), scratch->PersonHandle.data(), n - 1);
        const double own_error = record.analysis->FitErrorPercent;
        // A prediction error of 6 against an own fit error of 4 gives 1.5; above 1 the training
        // block's parameters do worse than the run's own.
        if (own_error > 0) run.error_ratio = static_cast<double>(static_cast<Ext>(run.prediction->error) / own_error);
        ++h.predicted;
      }
      own.Add(run);
      // The overall means weigh runs, not participants: errors 2 and 4 for one person and 9 for
      // another give own means of 3 and 9, but 5 overall.
      all.Add(run);
      p.runs.push_back(run);
    }
    // An entry exists only if it got a run in one of the blocks, so both lists are never empty
    // together.
    if (runs.train.empty())
      p.note = "no run in block " + train + ": nothing to predict " + (runs.test.size() == 1 ? "its run" : "its runs") +
               " of block " + test + " from";
    else if (runs.test.empty())
      p.note = "no run in block " + test + " to predict";
    p.error = own.error.Get();
    p.r = own.r.Get();
    p.velocity_r = own.velocity_r.Get();
    p.error_ratio = own.error_ratio.Get();
    h.participants.push_back(std::move(p));
  }
  h.error = all.error.Get();
  h.r = all.r.Get();
  h.velocity_r = all.velocity_r.Get();
  h.error_ratio = all.error_ratio.Get();
  return h;
}

std::string HeldOutCsv(const HeldOut& h) {
  std::string s;
  auto rows = [&](const std::string& participant, const std::string& record, const std::optional<double>& error,
                  const std::optional<double>& r, const std::optional<double>& velocity_r,
                  const std::optional<double>& ratio) {
    // The leading commas leave the parameter column empty, since these measures belong to a whole
    // run.
    const std::string lead = ",," + CsvField(participant) + "," + CsvField(record) + "," + CsvField(h.train) + ",";
    s += "heldout_error" + lead + Field(error) + "\n";
    s += "heldout_r" + lead + Field(r) + "\n";
    s += "heldout_velocity_r" + lead + Field(velocity_r) + "\n";
    s += "heldout_error_ratio" + lead + Field(ratio) + "\n";
  };
  for (const HeldOutParticipant& p : h.participants) {
    // Only participants without test runs are left out. Those with test runs but no training run
    // still get their rows, with empty values.
    if (p.runs.empty()) continue;  // nothing of the test block to predict
    for (const HeldOutRun& run : p.runs) {
      const std::optional<Simulation>& sim = run.prediction;
      rows(p.id, h.records[run.record].record, sim ? std::optional<double>(sim->error) : std::nullopt,
           sim ? sim->r : std::nullopt, run.velocity_r, run.error_ratio);
    }
    rows(p.id, "", p.error, p.r, p.velocity_r, p.error_ratio);
  }
  rows("", "", h.error, h.r, h.velocity_r, h.error_ratio);
  return s;
}

std::string HeldOutSummary(const HeldOut& h) {
  // Digits are significant ones: 12.3456 at 4 prints as 12.35. A missing value prints as a dash.
  auto num = [](const std::optional<double>& v, int digits) {
    if (!v) return std::string("-");
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*g", digits, *v);
    return std::string(buf);
  };
  // Counts only participants whose test runs went unpredicted for lack of a model.
  size_t without = 0;
  for (const HeldOutParticipant& p : h.participants)
    if (!p.model && !p.runs.empty()) ++without;
  std::string s = "olvenk-fit: study: held out, block " + h.train + " predicting block " + h.test + ": " +
                  std::to_string(h.predicted) + (h.predicted == 1 ? " run" : " runs") + ", error " + num(h.error, 4) +
                  " %, r " + num(h.r, 4) + ", velocity r " + num(h.velocity_r, 4) + ", error over own fit " +
                  num(h.error_ratio, 3) + " (means)";
  if (without > 0)
    s += "; " + std::to_string(without) + (without == 1 ? " participant" : " participants") + " without a run in " +
         h.train;
  return s + "\n";
}

std::string StimuliWarning(const std::map<std::string, std::string>& stimuli) {
  if (stimuli.size() < 2) return {};
  // The size test above guarantees that both iterators point at entries. Only the first two tables
  // in key order are spelled out, while the count covers them all.
  const auto first = stimuli.begin(), second = std::next(first);
  std::string s = "olvenk-fit: study: warning: the records' session logs name " + std::to_string(stimuli.size()) +
                  " stimuli tables (stimuli_sha256 " + first->first + " for " + first->second + ", " + second->first +
                  " for " + second->second;
  if (stimuli.size() > 2) s += ", and more";
  return s + "): their runs may not have seen the same targets\n";
}

}  // namespace fit
