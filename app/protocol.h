// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// A study's protocol: a CSV conditions file with one row per run, and the
// participant whose runs it names. Parsing needs no window, so the whole check
// happens before anything is shown or written.
#pragma once

#include <cstddef>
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
  std::string name_pattern;  // with {participant} and {run} still in it
  std::string name;          // the record's base name, once a participant is known
  std::string block;
};

struct Protocol {
  std::string file;
  std::string participant;
  std::vector<ProtocolRow> rows;
};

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

// "olvenk — P07, run 3 of 15".
std::string SessionTitle(const Protocol& protocol, std::size_t row_index);

}  // namespace olvenk
