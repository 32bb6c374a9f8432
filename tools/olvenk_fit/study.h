// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The study of many participants' records after their rows: how well one
// run's parameters predict another run of the same person, whether each
// person is simulated best by their own model, and how consistent each
// parameter is across runs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/analyze.h"
#include "toolkit/fileio.h"
#include "tools/olvenk_fit/study_measures.h"

namespace fit {

struct HeldOut;  // study_heldout.h

struct StudyRecord {
  std::string record;       // as given on the command line
  std::string participant;  // its session log's, or read from its name
  // The loaded record with the row's parameters (and their model run).
  std::shared_ptr<const analysis::Analyze> analysis;
};

// A record simulated with some parameters: the fit error (here the
// prediction error) and Pearson's r of model and person over the samples
// the model computes (as the row's model_person_r).
struct Simulation {
  double error = 0;
  std::optional<double> r;
};

// The simulations of a participant's runs by one another, n x n: 16 bytes a
// pair, the error and r as doubles, an r that is missing kept as a NaN of a
// payload that no computed r has, since the square of a participant of
// thousands of runs is the largest thing a study holds.
class PairMatrix {
 public:
  void Assign(size_t n);
  size_t size() const { return n_; }
  Simulation At(size_t i, size_t j) const;
  void Set(size_t i, size_t j, const Simulation& s);

  // matrix[i][j], by value.
  struct Row {
    const PairMatrix* m;
    size_t i;
    Simulation operator[](size_t j) const { return m->At(i, j); }
  };
  Row operator[](size_t i) const { return {this, i}; }

 private:
  struct Cell {
    double error;
    double r;
  };
  static_assert(sizeof(Cell) == 16);
  size_t n_ = 0;
  std::vector<Cell> cells_;  // row by row
};

struct ParticipantStudy {
  std::string id;
  std::vector<size_t> runs;  // into Study::records, in run order
  // matrix[i][j]: the parameters of run i applied to run j; the diagonal is
  // each run's own row.
  PairMatrix matrix;
  std::optional<double> r_mean, r_sd;  // off the diagonal
  analysis::Params model;              // the median of all its runs' parameters
  // By kStudyParameters: the sample SD (n - 1) over all its runs.
  std::array<std::optional<double>, 4> run_sd;
};

struct SpecificityRow {
  size_t record = 0;       // into Study::records
  size_t participant = 0;  // into Study::participants
  // errors[q]: the record simulated with participant q's model; for its own
  // participant the median of the other runs' parameters.
  std::vector<double> errors;
  bool own_best = false;        // own error below every other participant's
  // The record's share of a win: 1 when its own error is below every
  // other's, 1/t when t errors (its own among them) tie at the lowest, else
  // 0; empty when every model it is simulated with has the same parameters,
  // where there is nothing to tell apart.
  std::optional<double> win;
  std::optional<double> ratio;  // mean of other / own; empty for an own error of 0
};

constexpr std::array<const char*, 4> kStudyParameters = {analysis::param::kGain.column, analysis::param::kDelay.column,
                                                         analysis::param::kLeak.column, analysis::param::kRef.column};

struct Study {
  std::vector<StudyRecord> records;  // the records of the participants studied, by participant then run
  std::vector<ParticipantStudy> participants;  // with two runs or more, in natural order of their names
  std::vector<std::string> left_out;           // participants with a single run
  std::optional<double> r_mean, r_sd;          // over every participant's pairs off the diagonal
  size_t pairs = 0;                            // pairs with an r

  std::vector<SpecificityRow> specificity;  // empty with fewer than two participants
  size_t own_best = 0;
  double wins = 0;      // the records' wins, ties shared
  size_t compared = 0;  // the records with a win
  std::optional<double> share, ratio;  // share: wins / compared; empty when nothing is compared
  std::optional<double> ratio_median, ratio_geomean;  // of the records' ratios, as `ratio` is their mean
  // The share against chance: P(X >= whole_wins), X ~ Binomial(compared,
  // 1 / participants); empty when nothing is compared.
  size_t whole_wins = 0;
  std::optional<double> share_p;

  size_t consistency_runs = 0;  // the runs every participant has
  std::array<Consistency, 4> consistency;  // by kStudyParameters

  // With --train-block and --test-block (RunHeldOut); its rows and line
  // follow all the others in StudyCsv and StudySummary.
  std::shared_ptr<const HeldOut> heldout;
};

// The median parameters: gain and leak as the plain median, delay and
// reference as the median rounded to the nearest whole number, ties to even.
analysis::Params MedianParams(const std::vector<analysis::Params>& runs);

// The wins the binomial test counts: what a shared win adds beyond a whole
// one is dropped, which can only raise the p-value. A sum of shares that
// rounding left just under a whole number counts as that number.
size_t WholeWins(double wins);

// The record in `scratch` (a copy of a loaded record) simulated with `p`.
Simulation Simulate(analysis::Analyze& scratch, const analysis::Params& p);

// The whole study over analysed records; `threads` share the simulations.
// A participant's runs are ordered by the run numbers of the session logs
// beside them where every run has one, otherwise by run name.
Study RunStudy(std::vector<StudyRecord> records, unsigned threads);

// study.csv: a long table, one row per measure, participant and run pair:
//   measure,parameter,participant,record,params_from,value
extern const char* const kStudyHeader;
// Into the sink piece by piece, for a file written as it is made; the
// string is the same text whole.
void WriteStudyCsv(const Study& study, tk::WriteSink& sink);
std::string StudyCsv(const Study& study);

// A few lines for standard error, each starting with "olvenk-fit: study: ".
std::string StudySummary(const Study& study);

}  // namespace fit
