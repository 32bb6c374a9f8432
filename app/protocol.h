// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// A study's protocol: a CSV conditions file with one row per run, and the
// participant whose runs it names. Parsing needs no window, so the whole check
// happens before anything is shown or written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/errors.h"

namespace olvenk {

// A protocol (or participant ID) that cannot be run; the message is
// "FILE:LINE: what is wrong" (or "FILE: what is wrong" for the file as a whole).
class ProtocolError : public tk::Error {
 public:
  using tk::Error::Error;
};

// Larger than this is no conditions file.
inline constexpr std::size_t kMaxProtocolBytes = 1024 * 1024;

struct ProtocolRow {
  int line = 0;         // line of the file the row starts on, from 1
  int run = 0;          // row number, from 1
  int difficulty = 1;   // as the setup screen shows it, 1..3
  int disturbance = 1;  // as the setup screen shows it, 1..10
  std::string name_pattern;  // with its {fields} still in it
  std::string name;          // the record's base name, once a participant is known
  std::string block;
  std::vector<std::string> extra;  // the values of Protocol::extra_columns
  std::string instructions;  // shown before the setup screen when not empty
  bool show_results = true;  // false: the session moves on once the run is saved
};

// The order a session runs its rows in. Rows keep their run numbers (and
// names) whatever the order, which is how a resumed session finds them.
enum class RunOrder { kAsWritten, kRandom, kLatin };

struct Protocol {
  std::string file;
  std::string participant;
  std::vector<ProtocolRow> rows;  // in the order they run, once ApplyOrder is done
  // Lines "# key: value" above the header.
  bool has_settings = false;
  std::optional<RunOrder> order;  // "# order:"
  bool summary = false;           // "# summary: yes": a summary screen at the end
  // "# fields:": asked in the participant dialog, written to every log row.
  std::vector<std::string> fields;
  std::vector<std::string> field_values;  // once given
  // Columns named in "# columns:", copied to the session log.
  std::vector<std::string> extra_columns;
  bool has_screen_columns = false;  // an instructions or results column
  // The order the rows were put in, when one was asked for (ApplyOrder).
  std::optional<RunOrder> order_used;

  // Whether the session log gets the columns that follow the first 14: only a
  // protocol or start that asks for something new does, so that a study begun
  // with the plain columns keeps them.
  bool Extended() const;
};

// "as-written", "random", "latin"; nothing for another word.
std::optional<RunOrder> ParseRunOrder(const std::string& word);
const char* RunOrderName(RunOrder order);
// 64-bit FNV-1a: a seed that is the same on every machine and build.
uint64_t Fnv1a64(const std::string& text);
// Row `place` (taken modulo n for even n, modulo 2n for odd n) of the
// Williams square over n items: each item first once in n places, and each
// ordered pair of items next to each other once in n (even n) or twice in 2n
// (odd n, where the places from n on are the first n mirrored).
std::vector<std::size_t> WilliamsRow(std::size_t n, uint64_t place);
// Puts the rows in the order, within each block (a stretch of consecutive
// rows with the same block): random from the participant ID's hash, latin by
// the number the ID ends in. Needs the participant; raises ProtocolError for
// latin and an ID that ends in no number.
void ApplyOrder(Protocol& protocol, RunOrder order);

// Letters, digits, '-' and '_', 1 to 32 characters.
bool IsValidParticipantId(const std::string& id);
// Raises ProtocolError naming the ID when it is not valid.
void CheckParticipantId(const std::string& id);

// Checks the text of a conditions file (file is its name, for messages):
// header, columns, values and name patterns. Names are not expanded yet.
Protocol ParseProtocol(const std::string& file, const std::string& text);
// Reads the file (at most 1 MiB of text) and parses it.
Protocol LoadProtocol(const std::string& file);

// Gives every row its record name for this participant and checks the names:
// each must be a usable file name, and no two rows may share one.
void AssignParticipant(Protocol& protocol, const std::string& participant);

// What AssignParticipant refuses whatever the ID: a {block} that spoils a
// name, a name too long even with a one-character ID, and rows whose names
// differ in nothing but the ID's place. Raises ProtocolError as AssignParticipant
// does; returns each row's name where it holds no {participant}, and an empty
// one where it does.
std::vector<std::string> CheckNamesBeforeParticipant(const Protocol& protocol);

// Raises ProtocolError, naming the file and why, when the conditions file lies
// in the working folder under a name of the session's outputs there: a session
// log or frame log by its ending (olvenk-fit reads such files as theirs), and,
// for the rows' names known (names[k] for rows[k]; empty for one not known
// yet), a record or the "~" copies of a record and frame log; for a known
// participant, the session's lock.
void CheckNotAnOutput(const std::string& file, const std::vector<ProtocolRow>& rows,
                      const std::vector<std::string>& names, const std::string& participant);

// "olvenk — P07, run 3 of 15": the row's place in the session.
std::string SessionTitle(const Protocol& protocol, std::size_t row_index);

}  // namespace olvenk
