// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// --predict: records simulated with the parameters of another record's
// row, read back from a CSV that olvenk-fit wrote (its standard output or a
// report's fits.csv).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/parameters.h"
#include "tools/olvenk_fit/participants.h"

namespace fit {

struct FitsRow {
  std::string record;  // the row's record field, as it was given then
  analysis::Params params;
  int line = 0;  // where the row starts in the file, from 1
};

// Splits CSV text into records of fields, undoing the quoting olvenk-fit
// applies (a quoted field may hold commas, quotes and line ends). Both
// CR LF and LF end a record. Throws std::invalid_argument for a quote left
// open, naming the line where its field began.
std::vector<std::vector<std::string>> ParseCsv(std::string_view text, std::vector<int>* lines = nullptr);

// The rows of the file: its header must name record, gain, delay, leak and
// reference; other columns are ignored. Throws tk::Error naming the file
// and line of anything wrong ("fits.csv:4: delay '17' is not a whole number
// 0..16"), for a file that cannot be read, or one without rows.
std::vector<FitsRow> ReadFitsCsv(const std::string& path);
// The same over text already read; `path` names it in messages.
std::vector<FitsRow> ParseFitsCsv(std::string_view text, const std::string& path);

// The row that --from NAME picks: the one whose record field is NAME, or,
// failing that, the one whose run name (file name without folder and .dat)
// is NAME's. Throws tk::Error when no row or more than one matches.
const FitsRow& RowNamed(const std::vector<FitsRow>& rows, const std::string& name, const std::string& path);

// The row of the previous run of the record's participant: of the rows of
// the same participant, the last whose run name orders before the
// record's. Throws tk::Error naming what is missing.
const FitsRow& PreviousRun(const std::vector<FitsRow>& rows, const std::string& record, const ParticipantRule& rule,
                           const std::string& path);

}  // namespace fit
