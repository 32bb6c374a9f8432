// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// Every file a run writes, declared once from its options before anything
// is analysed: the check that none replaces a record, the report folder and
// its lock, and the writes themselves all go through this plan, so an
// output cannot be written without having been checked.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/fileio.h"
#include "tools/olvenk_fit/options.h"
#include "tools/olvenk_fit/outputs.h"

namespace fit {

enum class OutputKind {
  kPng,         // --png FILE
  kReportCsv,   // DIR/fits.csv
  kReportPage,  // DIR/index.html
  kStudyPage,   // DIR/study.html
  kPicture,     // DIR/NAME.png, one per record
  kStudyCsv,    // study.csv, in DIR or the working folder
};

// Who writes an output, and when.
enum class Writer {
  kRecord,  // the record's worker, after its analysis
  kStudy,   // the study, after every row
  kReport,  // the end of the run, after the study
};

struct PlannedOutput {
  OutputKind kind;
  Writer writer;
  std::string path;
  // Through a link in its name (--png, the user's own name), or replacing
  // the name in its folder (the report's and the study's files).
  tk::Links links;
  std::string what;   // how a message names it: "--png out.png", "out/fits.csv"
  size_t record = 0;  // kPicture's record, by its place on the command line
};

class OutputPlan {
 public:
  explicit OutputPlan(const Options& options);

  // In the order the check goes through them.
  const std::vector<PlannedOutput>& Outputs() const { return outputs_; }

  // Throws UsageError when an output would replace one of the records or
  // any file that reads as a run record (CheckOutputs).
  void Check(const std::vector<std::string>& records) const;

  // Creates the report folder when the plan has one and locks it for the
  // life of the plan. Throws tk::Error (MakeReportFolder, FolderLock).
  void PrepareFolder();

  // Where record i's picture goes; empty without a report.
  std::string PicturePath(size_t record) const;

  // Writes the output atomically, as the plan says. Throws tk::Error, and
  // std::logic_error for an output the plan does not have.
  void Write(OutputKind kind, std::string_view bytes) const;
  void WritePicture(size_t record, std::string_view bytes) const;

 private:
  const PlannedOutput& Find(OutputKind kind, size_t record) const;

  std::string report_;
  std::vector<PlannedOutput> outputs_;
  std::vector<size_t> pictures_;  // into outputs_, by record
  std::unique_ptr<FolderLock> lock_;
};

}  // namespace fit
