// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// --predict: records simulated with the parameters of another record's
// row, read back from a CSV that olvenk-fit wrote (its standard output or a
// report's fits.csv).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/parameters.h"
#include "toolkit/errors.h"
#include "tools/olvenk_fit/participants.h"

namespace fit {

struct FitsRow {
  std::string record;  // the row's record field, as it was given then
  analysis::Params params;
  // Whose parameters these are: the row's params_from where the table is a
  // --predict output (so that reading one back keeps the first source),
  // else its record.
  std::string source;
  int line = 0;  // where the row starts in the file, from 1
  // The row's block field, where the table has that column (a --study
  // table does); empty without one.
  std::optional<std::string> block;
};

// params_from of a row whose record has no earlier run to borrow from; its
// parameter fields are empty.
extern const char* const kNoEarlierRun;
// params_from of a row whose record is in a block --exclude-block names.
extern const char* const kBlockExcluded;

// Splits CSV text into records of fields, undoing the quoting olvenk-fit
// applies (a quoted field may hold commas, quotes and line ends). Both
// CR LF and LF end a record; blank lines are none; a leading byte-order mark
// is dropped. Throws std::invalid_argument for a quote left open, naming
// the line where its field began.
std::vector<std::vector<std::string>> ParseCsv(std::string_view text, std::vector<int>* lines = nullptr);

// The rows of the file: its header must name record, gain, delay, leak and
// reference; other columns are ignored. Numbers are read strictly (decimal,
// no blanks, no hexadecimal) and must lie in their parameter's range; no
// record may have two rows. Throws tk::Error naming the file and line of
// anything wrong ("fits.csv:4: delay '17' is not a whole number 0..16"),
// for a file that cannot be read, is not a regular file (a folder, a pipe,
// a device: named as such) or is over 64 MiB, and for one without rows.
// Rows of a --predict output that had no earlier run carry no parameters
// and are left out.
std::vector<FitsRow> ReadFitsCsv(const std::string& path);
// The same over text already read; `path` names it in messages.
std::vector<FitsRow> ParseFitsCsv(std::string_view text, const std::string& path);

// The row that --from NAME picks: the one whose record field is NAME, or,
// failing that, the one whose run name (file name without folder and .dat)
// is NAME's. Throws tk::Error when no row or more than one matches.
const FitsRow& RowNamed(const std::vector<FitsRow>& rows, const std::string& name, const std::string& path);

// Thrown by PreviousRun for a record whose participant has no earlier run
// in its folder: the record's first run, no fault.
class NoEarlierRun : public tk::Error {
 public:
  using tk::Error::Error;
};

// The row of the previous run of the record's participant in the record's
// folder: of the rows of the same participant and folder, the last whose
// run orders before the record's (participants and run numbers as `rule`
// reads them, session logs first), leaving out the runs a session log names
// a repeat of. Throws NoEarlierRun when there is none,
// and tk::Error naming both lines when two rows hold that run.
const FitsRow& PreviousRun(const std::vector<FitsRow>& rows, const std::string& record, const ParticipantRule& rule,
                           const std::string& path);

// The records of one --predict command line: throws tk::Error naming both
// places when a record is given twice (by the same or an equivalent name).
void CheckRecordsDistinct(const std::vector<std::string>& records);

// A --predict row without parameters: the fields that come from the model
// (the parameters, fit error, model_person_r, at_limit, standard errors)
// emptied in a row of olvenk-fit's header.
void BlankModelFields(std::vector<std::string>& fields);

}  // namespace fit
