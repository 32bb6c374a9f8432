// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// What keeps the batch tool's outputs from harming anything else: the check
// of its outputs against its inputs, the lock of a report folder, the plan
// of a run's outputs that both go through, and the stop that an interrupt
// asks for.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/fileio.h"

namespace fit {

// An output file of a run and how it is written: through a link in its
// name (--png, the user's own name), or replacing the name in its folder
// (the report's files).
struct Output {
  std::string path;
  bool follows_links = false;
  std::string what;  // how the message names it: "--png out.png", "out/fits.csv"
  // The first bytes of every file the tool writes under this name; a file
  // there that starts otherwise is someone else's. Empty: not checked.
  std::vector<std::string> own_starts;
  std::string elsewhere;  // the message's advice: "choose another --report folder"
};

// Throws UsageError before anything is analysed when an output would
// replace one of the records, any file that reads as a run record, a
// folder, or a non-empty file that does not start as the tool's own.
void CheckOutputs(const std::vector<Output>& outputs, const std::vector<std::string>& records);

// True for a regular file with a line "Real Handle", where the reader
// starts a record; false for anything else, and for what cannot be read.
bool ReadsAsRunRecord(const std::string& path);

// The lock file of a report folder, kept in it between runs; held, with an
// exclusive flock, for the life of the object, so that a second run on the
// same folder stops at once rather than mixing its files with the first's.
class FolderLock {
 public:
  // Throws tk::Error: "Report folder out is in use by another olvenk-fit
  // run", or the failure to create the lock file.
  explicit FolderLock(const std::string& dir);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

constexpr const char* kLockFile = ".olvenk-fit.lock";

struct Options;

// The files of a run, and who writes each.
enum class OutputKind {
  kPng,         // --png FILE: the record's analysis
  kReportCsv,   // DIR/fits.csv: the end of the run
  kReportPage,  // DIR/index.html: the end of the run, last
  kStudyPage,   // DIR/study.html: the end of the run
  kPicture,     // DIR/NAME.png, one per record: the record's worker
  kStudyCsv,    // study.csv, in DIR or the working folder: the study
};

struct PlannedOutput {
  OutputKind kind;
  std::string path;
  // Through a link in its name (--png, the user's own name), or replacing
  // the name in its folder (the report's and the study's files).
  tk::Links links;
  std::string what;   // how a message names it: "--png out.png", "out/fits.csv"
  size_t record = 0;  // kPicture's record, by its place on the command line
};

// Every file a run writes, declared once from its options before anything
// is analysed: the check that none replaces a record, the report folder and
// its lock, and the writes themselves all go through the plan, so an output
// cannot be written without having been checked.
class OutputPlan {
 public:
  explicit OutputPlan(const Options& options);

  // In the order the check goes through them.
  const std::vector<PlannedOutput>& Outputs() const { return outputs_; }

  // Throws UsageError when an output would replace one of the records, any
  // file that reads as a run record, or a file the tool did not write
  // (CheckOutputs).
  void Check(const std::vector<std::string>& records) const;

  // Creates the report folder when the plan has one and locks it for the
  // life of the plan. Throws tk::Error (MakeReportFolder, FolderLock).
  void PrepareFolder();

  // Where record i's picture goes; empty without a report.
  std::string PicturePath(size_t record) const;

  // Writes the output atomically, as the plan says. Throws tk::Error, and
  // std::logic_error for an output the plan does not have.
  void Write(OutputKind kind, std::string_view bytes) const;
  // As Write, with the bytes made while they are written (tk::WriteFileAtomic's
  // streamed form), for an output too big to hold whole.
  void Write(OutputKind kind, const tk::StreamWriter& writer) const;
  void WritePicture(size_t record, std::string_view bytes) const;

 private:
  const PlannedOutput& Find(OutputKind kind, size_t record) const;

  std::string report_;
  std::vector<PlannedOutput> outputs_;
  std::vector<size_t> pictures_;  // into outputs_, by record
  std::map<OutputKind, std::vector<std::string>> own_starts_;
  std::unique_ptr<FolderLock> lock_;
};

// The stop of an interrupt: RequestStop is safe in a signal handler; the
// run then takes no new record, finishes the ones in progress, writes what
// it finished and ends with 128 + the signal.
void RequestStop(int signal);
// The signal of the first stop request, or 0.
int StopSignal();

}  // namespace fit
