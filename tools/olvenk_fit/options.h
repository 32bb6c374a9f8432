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
  bool help = false;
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

// Parses the arguments after the program name. Throws UsageError.
Options ParseOptions(const std::vector<std::string>& args);

// The header's text for the mode and start values of a run.
std::string ModeText(const Options& options);

}  // namespace fit
