// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// What keeps the batch tool's outputs from harming anything else: the check
// of its outputs against its inputs, the lock of a report folder, and the
// stop that an interrupt asks for.
#pragma once

#include <string>
#include <vector>

namespace fit {

// An output file of a run and how it is written: through a link in its
// name (--png, the user's own name), or replacing the name in its folder
// (the report's files).
struct Output {
  std::string path;
  bool follows_links = false;
  std::string what;  // how the message names it: "--png out.png", "out/fits.csv"
};

// Throws UsageError before anything is analysed when an output would
// replace one of the records or any file that reads as a run record.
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

// The stop of an interrupt: RequestStop is safe in a signal handler; the
// run then takes no new record, finishes the ones in progress, writes what
// it finished and ends with 128 + the signal.
void RequestStop(int signal);
// The signal of the first stop request, or 0.
int StopSignal();

}  // namespace fit
