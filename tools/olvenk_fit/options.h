// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The batch tool's command line: its options, the usage line and the help.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/model.h"
#include "analysis/parameters.h"
#include "toolkit/command_line.h"

namespace fit {

struct Options {
  // The spin edits' values the model starts from: whole numbers, the
  // initial ones unless given.
  analysis::Params params;
  bool auto_gain = false;
  bool fit_all = false;
  bool trace = false;
  std::string png;     // empty: no picture
  std::string report;  // folder of the report; empty: none
  unsigned jobs = 1;
  std::string participant;  // --participant REGEX; empty: the text before the first "_"
  std::string predict;      // --predict FITS.csv; empty: each record's own parameters
  std::string from;         // --from NAME: the row of FITS.csv for every record
  bool study = false;
  // --exclude-block NAME, repeatable: runs whose session log puts them in
  // one of these blocks are neither studied nor predicted.
  std::vector<std::string> exclude_blocks;
  // --train-block A --test-block B: each participant's median fit of block A
  // predicts their runs of block B (with --study).
  std::string train_block, test_block;
  bool help = false;
  std::string files_from;  // --files-from FILE: more records, one a line; "-": standard input
  // The records in the order given: a folder's *.dat files in name order,
  // then --files-from's.
  std::vector<std::string> records;
};

// A command line the tool refuses; what() names the offending argument.
using UsageError = tk::UsageError;

// The options as the usage line, the help and the parser read them; the
// setters write into `options`.
std::vector<tk::CommandOption> OptionTable(Options& options);

// The usage line, without a line end.
std::string UsageLine();
extern const std::string kUsage;  // UsageLine()
// The text after the usage line for --help.
std::string HelpText();

// Parses the arguments after the program name, with each folder among them
// replaced by its records and --files-from's list read. Throws UsageError.
Options ParseOptions(const std::vector<std::string>& args);

// The records of a folder: its files whose names end in .dat, not in
// subfolders, in the byte order of their names. Throws UsageError for a
// folder that cannot be read or holds none.
std::vector<std::string> FolderRecords(const std::string& folder);

// The records of a --files-from list: one path a line, LF or CR LF, blank
// lines skipped. Throws UsageError.
std::vector<std::string> ListedRecords(const std::string& text, const std::string& list);

// The header's text for the mode and start values of a run.
std::string ModeText(const Options& options);

}  // namespace fit
