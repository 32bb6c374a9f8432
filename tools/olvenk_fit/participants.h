// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// Which records belong to whom. Where the window program's session log
// ID.session.csv lies beside a record and names it, the record is a run of
// participant ID, with the log's run number; otherwise the participant and
// run are read from the file name, as the study protocol names records
// ("P07_03.dat": participant P07, run 03).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace re2 {
class RE2;
}

namespace fit {

// The record's file name without its folder and without a ".dat" ending
// (any case): the text the participant is read from and runs are ordered by.
std::string RunName(const std::string& record);

// The session logs (*.session.csv) of the records' folders, each folder
// read once, when a record in it is first asked about. Thread-safe.
class SessionLogs {
 public:
  struct Entry {
    std::string participant;  // the log's ID: its file name without .session.csv
    std::optional<int> run;   // the run field of the row that saved it (or of its last row)
    // From the same row as the run, where the log has these columns; empty
    // otherwise (a skipped row leaves stimuli_sha256 empty).
    std::string block;
    std::string stimuli_sha256;
    // A row of a log beside it, outcome "saved; repeat of NAME.dat", names
    // this record as the run it stands in for: the experimenter ran it again.
    bool replaced = false;
  };
  // What the logs beside `record` say of it; empty when none names it.
  // Throws tk::Error for a log that cannot be read or has no record column,
  // and for a record that two logs name, naming both.
  std::optional<Entry> Of(const std::string& record);

 private:
  struct Folder {
    std::map<std::string, Entry> records;  // by file name, NAME.dat
    std::map<std::string, std::string> conflicts;  // file name: why it has no single participant
    std::set<std::string> replaced;                // file names a repeat's row stands in for
    std::string error;                             // a log of the folder that cannot be used
  };
  const Folder& FolderOf(const std::string& folder);

  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Folder>> folders_;
};

class ParticipantRule {
 public:
  // Empty: the text before the first "_". Otherwise an RE2 regular
  // expression searched in the run name, whose first capture group is the
  // participant. Throws std::invalid_argument for an expression that RE2
  // refuses or that has no capture group, naming the expression.
  explicit ParticipantRule(const std::string& regex = {});
  ~ParticipantRule();

  // The participant of a record: the session log's that names it, or else
  // the name's; empty when the name has none (no "_", or nothing before it;
  // no match, or an empty group). Throws as SessionLogs::Of.
  std::optional<std::string> Of(const std::string& record) const;
  // The run number the session log gives the record; empty without one.
  std::optional<int> RunOf(const std::string& record) const;
  // All that the session log beside the record says of it; empty when no
  // log names it. Throws as SessionLogs::Of.
  std::optional<SessionLogs::Entry> Logged(const std::string& record) const;

  // How the rule reads names, for messages.
  const std::string& Describe() const { return description_; }

 private:
  std::shared_ptr<const re2::RE2> regex_;  // null for the default rule
  std::string description_;
  std::shared_ptr<SessionLogs> logs_;
};

// Natural order of run names: digit runs compare as numbers ("P1_9" before
// "P1_10"), the rest byte by byte; names that compare equal that way fall
// back to plain byte order. Strict weak order.
bool RunNameLess(const std::string& a, const std::string& b);

// The order of one participant's runs: by their session log run numbers
// when every run has one (the run name breaking ties), otherwise by run
// name; equal keys keep their order. Positions into `keys`.
struct RunKey {
  std::optional<int> run;
  std::string name;  // RunName of the record
};
std::vector<size_t> RunOrder(const std::vector<RunKey>& keys);

// Where a record sits in a study: its participant (the session log's, else
// the name's; empty for none), its place among that participant's records
// of the list (from 1, in RunOrder; empty without a participant) and the
// block and stimuli tables its session log names (empty without a log).
struct RunDesign {
  std::string participant;
  std::optional<size_t> run;
  std::string block;
  std::string stimuli_sha256;
  bool logged = false;  // a session log beside the record names it
  bool replaced = false;  // SessionLogs::Entry::replaced; the run still takes its place
};
// The design of every record of the list, in its order; a record given
// twice takes two places. Throws as SessionLogs::Of.
std::vector<RunDesign> RecordDesigns(const std::vector<std::string>& records, const ParticipantRule& rule);

}  // namespace fit
