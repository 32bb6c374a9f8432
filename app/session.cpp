// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/session.h"

#include <sys/stat.h>

#include <QScreen>
#include <charconv>
#include <cstdio>
#include <iostream>

#include "app/participant_dialog.h"
#include "toolkit/application.h"

namespace olvenk {
namespace {

bool RecordExists(const std::string& name) {
  struct stat st;
  return ::lstat((name + ".dat").c_str(), &st) == 0;
}

std::string ShortestText(double v) {
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, v).ptr;
  return std::string(text, end);
}

}  // namespace

StudySession::StudySession(Protocol protocol, Olvenk2& state, analysis::Analyze& analysis)
    : protocol_(std::move(protocol)), s_(state), a_(analysis), log_(protocol_.participant + ".session.csv") {}

bool StudySession::Begin(std::ostream& err) {
  log_.Open();
  current_ = NextPending(0, err);
  if (current_ == protocol_.rows.size()) {
    err << "olvenk: all " << protocol_.rows.size() << " runs of " << protocol_.file << " for "
        << protocol_.participant << " are done" << std::endl;
    return false;
  }
  return true;
}

std::string StudySession::FirstTitle() const { return SessionTitle(protocol_, current_); }

std::size_t StudySession::NextPending(std::size_t from, std::ostream& err) {
  std::size_t i = from;
  for (; i < protocol_.rows.size() && RecordExists(protocol_.rows[i].name); ++i) {
    const ProtocolRow& row = protocol_.rows[i];
    err << "olvenk: run " << row.run << " of " << protocol_.rows.size() << " (" << row.name
        << ".dat) is done already; skipped" << std::endl;
    SessionRow logged = RowBase(i);
    logged.outcome = "skipped: already done";
    Record(std::move(logged));
  }
  return i;
}

void StudySession::Attach(TOlvenkForm& form) {
  form_ = &form;
  form.SetSessionHooks(this);
  // The window stays as a plain start leaves it when the tables could not be
  // made: no run is possible then.
  if (s_.RunPhase == rpWaiting) ShowRow(current_);
}

void StudySession::ShowRow(std::size_t index) {
  current_ = index;
  logged_ = false;
  started_ = 0;
  const ProtocolRow& row = protocol_.rows[index];
  form_->ShowSetupForRun(row.difficulty, row.disturbance, row.name);
  form_->setWindowTitle(QString::fromStdString(SessionTitle(protocol_, index)));
}

SessionRow StudySession::RowBase(std::size_t index) const {
  const ProtocolRow& row = protocol_.rows[index];
  SessionRow r;
  r.run = row.run;
  r.block = row.block;
  r.record = row.name + ".dat";
  r.difficulty = row.difficulty;
  r.disturbance = row.disturbance;
  return r;
}

void StudySession::Record(SessionRow row) {
  // A log that fails is reported; the run's own record is what matters.
  tk::Guard([&] { log_.Append(row); });
}

void StudySession::RunStarted() { started_ = std::time(nullptr); }

void StudySession::RunSaved(const std::string& note) {
  if (logged_) return;
  SessionRow r = RowBase(current_);
  r.record = s_.DataFileName;  // as the run was started, should the name have been edited
  r.outcome = note.empty() ? "saved" : "saved; " + note;
  r.start = IsoTime(started_);
  r.end = IsoTime(std::time(nullptr));
  // The timing line's figures, from the same counter readings.
  size_t late = 0;
  int64_t longest = 0;
  for (size_t i = 1; i < s_.TrackingTicks.size(); ++i) {
    const int64_t p = s_.TrackingTicks[i] - s_.TrackingTicks[i - 1];
    longest = std::max(longest, p);
    if (static_cast<long double>(p) * 1000.0L / s_.TickFrequency > 1000.0L / 60.0L + 1.0L) ++late;
  }
  char ms[32];
  std::snprintf(ms, sizeof ms, "%.3Lf", static_cast<long double>(longest) * 1000.0L / s_.TickFrequency);
  r.frames_late = std::to_string(late);
  r.longest_period_ms = ms;
  r.scheduling = s_.Scheduling;
  if (const QScreen* screen = form_ ? form_->screen() : nullptr) {
    r.screen_width = std::to_string(screen->geometry().width());
    r.screen_height = std::to_string(screen->geometry().height());
  }
  r.fit_error_percent = ShortestText(a_.FitErrorPercent);
  logged_ = true;
  Record(std::move(r));
}

void StudySession::StepFailed(const std::string& message) {
  if (logged_) return;
  SessionRow r = RowBase(current_);
  r.record = s_.DataFileName.empty() ? r.record : s_.DataFileName;
  r.outcome = message;
  if (started_) r.start = IsoTime(started_);
  r.end = IsoTime(std::time(nullptr));
  logged_ = true;
  Record(std::move(r));
}

bool StudySession::StopClicked() {
  const std::size_t next = NextPending(current_ + 1, std::cerr);
  if (next == protocol_.rows.size()) return false;
  ShowRow(next);
  return true;
}

void StudySession::Finish() {
  if (logged_ || !form_) return;
  SessionRow r = RowBase(current_);
  r.outcome = "window closed";
  if (started_) {
    r.start = IsoTime(started_);
    r.record = s_.DataFileName;
  }
  r.end = IsoTime(std::time(nullptr));
  logged_ = true;
  Record(std::move(r));
}

StudyStart OpenStudy(const std::string& protocol_file, const std::optional<std::string>& participant,
                     Olvenk2& state, analysis::Analyze& analysis) {
  StudyStart start;
  try {
    if (participant) CheckParticipantId(*participant);
    Protocol protocol = LoadProtocol(protocol_file);
    std::string id;
    if (participant) {
      id = *participant;
    } else if (auto asked = AskParticipant(QString::fromStdString(protocol_file))) {
      id = *asked;
    } else {
      std::cerr << "olvenk: no participant given; nothing was run" << std::endl;
      start.status = 1;
      return start;
    }
    AssignParticipant(protocol, id);
    auto session = std::make_unique<StudySession>(std::move(protocol), state, analysis);
    if (session->Begin(std::cerr)) start.session = std::move(session);
  } catch (const std::exception& e) {
    tk::Application::Instance().ShowException(e);
    start.status = 1;
  }
  return start;
}

}  // namespace olvenk
