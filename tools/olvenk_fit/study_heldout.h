// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// Held-out prediction between blocks of a study: each participant's median
// fit of one block (the training block) simulates their runs of another
// (the test block), so that the parameters are judged on runs they were not
// fitted to.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "analysis/parameters.h"
#include "tools/olvenk_fit/study.h"

namespace fit {

struct HeldOutRun {
  size_t record = 0;                     // into HeldOut::records
  std::optional<Simulation> prediction;  // empty when the participant has no training run
  // Pearson's r of the model's and the person's first differences over the
  // samples the model computes.
  std::optional<double> velocity_r;
  std::optional<double> error_ratio;  // prediction error / the run's own fit error; empty for an own error of 0
};

struct HeldOutParticipant {
  std::string id;
  size_t train_runs = 0;
  std::optional<analysis::Params> model;  // MedianParams of the training runs
  std::vector<HeldOutRun> runs;           // the test runs, in run order
  // Means over the runs (of those that have the measure).
  std::optional<double> error, r, velocity_r, error_ratio;
  // Why the participant has no numbers; empty when it has them.
  std::string note;
};

struct HeldOut {
  std::string train, test;           // the blocks
  std::vector<StudyRecord> records;  // the test runs of every participant
  // Every participant with a run in either block, in natural order of
  // their names.
  std::vector<HeldOutParticipant> participants;
  // Means over every run predicted, of those that have the measure.
  std::optional<double> error, r, velocity_r, error_ratio;
  size_t predicted = 0;  // runs with a prediction
};

// Pearson's r of the first differences of `model` and `person` over their
// first n samples (n - 1 differences).
std::optional<double> VelocityR(const double* model, const double* person, size_t n);

// The held-out prediction of `train` to `test` over analysed records,
// blocks[i] the block of records[i]. Runs are ordered as RunStudy orders
// them.
HeldOut RunHeldOut(const std::vector<StudyRecord>& records, const std::vector<std::string>& blocks,
                   const std::string& train, const std::string& test);

// Its rows of study.csv (measure,parameter,participant,record,params_from,
// value), params_from naming the training block: per test run, per
// participant (record empty) and over all (participant empty too).
std::string HeldOutCsv(const HeldOut& heldout);

// One line for standard error, starting with "olvenk-fit: study: ".
std::string HeldOutSummary(const HeldOut& heldout);

// The warning when the records' session logs name more than one stimuli
// table (each value with the first record that names it); empty for one
// table or none.
std::string StimuliWarning(const std::map<std::string, std::string>& stimuli);

}  // namespace fit
