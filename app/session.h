// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// A study session: the rows of a protocol run one after another in the one
// window, each a new run whose record is never replaced, with a session log.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/analyze.h"
#include "app/olvenk2.h"
#include "app/olvenk_form.h"
#include "app/protocol.h"
#include "app/session_lock.h"
#include "app/session_log.h"

namespace olvenk {

class StudySession : public SessionHooks {
 public:
  // The protocol has its participant (AssignParticipant).
  StudySession(Protocol protocol, Olvenk2& state, analysis::Analyze& analysis);

  // Opens the session log and logs (and reports on err) the rows whose record
  // exists already. False when no row is left to run. Raises, before the log
  // is opened, when a row's name holds anything but a run record (a folder, a
  // file the record reader refuses), and when the log cannot be written.
  bool Begin(std::ostream& err);
  // The window's title for the first row to run, before the window is shown.
  std::string FirstTitle() const;
  // Takes the window over: its hooks, and the first row's setup screen
  // (after Createtrack, which sets the setup values of a plain start).
  void Attach(TOlvenkForm& form);
  // The program is ending: a row still under way is logged as ended by the
  // closed window.
  void Finish();

  const SessionLog& Log() const { return log_; }
  // The clock of the log's start and end; a test sets its own.
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  void SetWallClock(WallClock clock) { clock_ = std::move(clock); }

  // SessionHooks.
  void RunStarted() override;
  void RunSaved(const std::string& note) override;
  void StepFailed(const std::string& message) override;
  bool StopClicked() override;
  bool RepeatClicked() override;
  bool ShowsResults() const override;

 private:
  // The first row from `from` on whose record does not exist; rows passed
  // over are logged as done. rows.size() when none is left. Raises as Begin
  // does for a name that holds no run record.
  std::size_t NextPending(std::size_t from, std::ostream& err);
  void ShowRow(std::size_t index);
  // The row's instructions over the whole window, until a key or a click.
  void ShowInstructions(const std::string& text);
  // After the last row: the summary until a key or click ends the program
  // (true), when the protocol asks for one; false to end at once.
  bool EndSession();
  std::string SummaryText() const;
  SessionRow RowBase(std::size_t index) const;
  // The current row as its run was started (the program's state).
  SessionRow RunRow() const;
  void Record(SessionRow row);
  // When the current row's run ended: the tracking's end once it is over
  // (whenever the save, its error box or the results screen come after),
  // otherwise now.
  std::time_t RunEnd() const;

  // A row run again (RepeatClicked) is named NAME-r2, NAME-r3...; a resumed
  // session takes each row at its latest repeat, from the log and the folder.
  struct Repeat {
    std::string base;  // the row's own name
    int number = 1;    // 1: the row's own name, k: base-rk
    std::string of;    // the record this run stands in for; empty for none
  };
  void FindRepeats();
  std::vector<Repeat> repeats_;

  Protocol protocol_;
  Olvenk2& s_;
  analysis::Analyze& a_;
  SessionLog log_;
  TOlvenkForm* form_ = nullptr;
  // The further log columns every row shares once the tables are known.
  std::vector<std::string> More(std::size_t index) const;

  struct SummaryLine {
    std::size_t position;
    std::string record, fit_error, frames_late;
  };
  std::vector<SummaryLine> summary_;  // the runs saved in this session
  std::size_t skipped_ = 0;           // rows found done
  std::size_t current_ = 0;
  bool table_was_there_ = true;  // Distable existed before the window made it
  std::string table_sha256_;
  std::string table_height_;
  bool logged_ = true;  // the current row's outcome is in the log
  std::time_t started_ = 0;
  std::chrono::system_clock::time_point started_at_;
  WallClock clock_ = [] { return std::chrono::system_clock::now(); };
};

// What --protocol does before any window exists: reads and checks the file
// and the participant (asking for one when none is given), then begins the
// session. A refusal is shown in the error box; status is then 1 (also for a
// cancelled dialog, and for a session another instance holds, said on
// standard error), or 0 when every run is done already.
struct StudyStart {
  std::unique_ptr<StudySession> session;  // null: nothing to run
  std::unique_ptr<SessionLock> lock;      // held while the session lives
  int status = 0;
};
// order: --order's, which wins over the file's "# order:".
StudyStart OpenStudy(const std::string& protocol_file, const std::optional<std::string>& participant,
                     Olvenk2& state, analysis::Analyze& analysis, std::optional<RunOrder> order = std::nullopt);

// The SHA-256 of the tables as Distable holds them, lower-case hex.
std::string TableSha256(const DisturbanceTableType& table);
// The window heights the tables can have been built for, from their peak:
// "1080", or "1079-1080" where the peak cannot tell.
std::string TableHeights(const DisturbanceTableType& table);

}  // namespace olvenk
