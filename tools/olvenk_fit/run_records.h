// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The part of a run that goes over its records: what is known of each
// before it is analysed, the analyses on a few threads, and their rows
// printed in the order given, with the progress bar and the stop of an
// interrupt.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/analyze.h"
#include "tools/olvenk_fit/fit_tool.h"
#include "tools/olvenk_fit/options.h"
#include "tools/olvenk_fit/outputs.h"
#include "tools/olvenk_fit/report.h"
#include "tools/olvenk_fit/study.h"

namespace fit {

// What is known of a record before it is analysed.
struct RecordPlan {
  std::string error;  // it is refused with this message, unanalysed
  std::optional<analysis::Params> borrowed;
  std::string params_from;
  bool no_earlier_run = false;  // --predict's first run, or a run --exclude-block leaves out: a row without a model
  // With --study or --exclude-block: the record's participant, place and block.
  RunDesign design;
  bool excluded = false;  // its block is one --exclude-block names
  // With --study: a session log names a repeat of it, which the study takes
  // in its place. Its row is written; under --predict it is still predicted.
  bool replaced = false;
};

// Each record's parameters under --predict, or why it has none; with
// --study, the records whose names carry no participant; the design of
// each record where the rows or --exclude-block need it. Under --predict a
// run of an excluded block gets no parameters, and no row of an excluded
// block (by its block column, else by the session log beside its record)
// lends any. Throws tk::Error for a --predict file that cannot be used at
// all, and for a session log that cannot be read.
std::vector<RecordPlan> PlanRecords(const Options& options);

// Whether the rows end with the design columns (participant, run, block):
// with --study where a session log names any of the records. A study of
// names alone, and every run without --study, keeps the rows it had.
bool RowsWithDesign(const Options& options, const std::vector<RecordPlan>& plans);

// One record's analysis in a run.
struct Outcome {
  std::string text;
  std::string error;
  std::string picture_error;  // the row stands; only its picture failed
  std::vector<std::string> fields;
  double gain = 0;
  int32_t delay = 0;
  bool failed = false;
  std::shared_ptr<const analysis::Analyze> analysis;  // kept for the study
};

// Analyses record i as its plan says and writes its outputs of the plan:
// the --png picture and the report's picture (fit_tool.cpp).
Outcome AnalyseInRun(const Options& options, size_t i, const RecordPlan& plan, const OutputPlan& outputs,
                     unsigned fit_threads);

// What the rows leave for the rest of the run.
struct RunRows {
  std::string csv;                   // the header and the rows, as printed
  std::vector<ReportEntry> entries;  // with a report: every record's, in order
  // With --study: the analysed records, without the excluded blocks' and
  // those a repeat replaces.
  std::vector<StudyRecord> studied;
  std::vector<std::string> studied_blocks;  // the block of each of `studied`, from its session log
  size_t excluded = 0;               // rows of runs --exclude-block leaves out
  size_t replaced = 0;               // rows of the other runs left out, as replaced by a repeat
  // With --study: each stimuli_sha256 the studied records' session logs
  // name, with the first record that names it.
  std::map<std::string, std::string> stimuli;
  bool any_failed = false;
  size_t analysed = 0;
  bool design = false;  // RowsWithDesign
};

// Prints the header, then analyses the records, --jobs at a time, and
// prints each row as soon as it and all before it are done; failures go to
// `err`. After a stop no record is begun; the ones in progress are waited
// for and the rest are listed as not analysed.
RunRows AnalyseRecords(const Options& options, const std::vector<RecordPlan>& plans, const OutputPlan& outputs,
                       std::ostream& out, std::ostream& err);

}  // namespace fit
