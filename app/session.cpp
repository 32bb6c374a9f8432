// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/session.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QEvent>
#include <QFontDatabase>
#include <QLabel>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <set>

#include "analysis/record_reader.h"
#include "app/frame_log.h"
#include "app/participant_dialog.h"
#include "toolkit/application.h"
#include "toolkit/fileio.h"

namespace olvenk {
namespace {

// Whether the row of record `name` is done: false when nothing has the name.
// A row is done only when a run record stands there; anything else (a
// folder, a damaged or foreign file, a link leading nowhere) raises, naming
// it, since running the row would replace it or leave it unexplained.
bool RecordDone(const std::string& name, const ProtocolRow& row, std::size_t rows) {
  const std::string file = name + ".dat";
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0) return false;
  const std::string which = file + " (run " + std::to_string(row.run) + " of " + std::to_string(rows) + ")";
  const std::string what_to_do = "; move it away to run that row";
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw tk::Error(which + " is there but is not a file" + what_to_do);
  try {
    auto scratch = std::make_unique<analysis::Analyze>();
    analysis::LoadRun(*scratch, file);
  } catch (const std::exception& e) {
    throw tk::Error(which + " is there but is not a run record (" + e.what() + ")" + what_to_do);
  }
  return true;
}

// What a save cut short by a kill can leave of a done row's frame log, which
// is written after its record: the frame log, nothing, or the hidden
// temporary file of its writer (tk::WriteFileAtomic's ".NAME.tmp-PID-XXXXXX"),
// complete but not yet renamed, or cut off anywhere.
enum class FrameLogState { kThere, kFinished, kMissing };

// Whether text is a whole frame log of the run in `run`: the header, every
// frame from the lead-in's first to the last in order, each recorded frame
// showing the record's target and cursor, and the last line ended.
bool IsWholeFrameLogOf(const std::string& text, const analysis::Analyze& run) {
  if (text.empty() || text.back() != '\n' || run.SampleCount != kSamples) return false;
  size_t at = 0;
  const auto next_line = [&](std::string& line) {
    const size_t eol = text.find('\n', at);
    if (eol == std::string::npos) return false;
    line = text.substr(at, eol - at);
    at = eol + 1;
    return true;
  };
  std::string line;
  if (!next_line(line)) return false;
  if (line.rfind("# ", 0) == 0 && !next_line(line)) return false;
  if (line != "frame,start_us,period_us,target,cursor,pointer_y,pointer_us") return false;
  int frame = -kLeadInFrames;
  for (; next_line(line); ++frame) {
    long long v[5] = {};
    const char* p = line.data();
    const char* end = p + line.size();
    for (int k = 0; k < 5; ++k) {
      // Fields 1 and 2 are times with decimals: only their whole part counts here.
      const auto [q, ec] = std::from_chars(p, end, v[k]);
      if (ec != std::errc()) return false;
      p = std::find(q, end, ',');
      if (p == end) return false;
      ++p;
    }
    if (v[0] != frame) return false;
    if (frame >= 0 && (frame >= kSamples || v[3] != static_cast<long long>(run.TargetTrace[frame]) ||
                       v[4] != static_cast<long long>(run.PersonHandle[frame])))
      return false;
  }
  return frame == kSamples;
}

// The hidden temporaries in the working folder that a writer of `file` left,
// whose writer is gone: ".FILE.tmp-PID-XXXXXX" of a process no longer there.
std::vector<std::string> OrphanTemporaries(const std::string& file) {
  // As tk::WriteFileAtomic names them: the name cut to 200 bytes.
  const std::string prefix = "." + file.substr(0, 200) + ".tmp-";
  std::vector<std::string> found;
  DIR* d = ::opendir(".");
  if (d == nullptr) return found;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string tail = name.substr(prefix.size());  // PID-XXXXXX
    const size_t dash = tail.find('-');
    if (dash == std::string::npos || dash == 0 || tail.size() != dash + 7) continue;
    long pid = 0;
    const auto [q, ec] = std::from_chars(tail.data(), tail.data() + dash, pid);
    if (ec != std::errc() || q != tail.data() + dash || pid <= 0) continue;
    struct stat st;
    if (::lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // A writer still there may be writing it now.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    found.push_back(name);
  }
  ::closedir(d);
  std::sort(found.begin(), found.end());
  return found;
}

// For a done row (record NAME.dat there): its frame log, or one finished
// from the complete temporary file a killed save left (*from names it), or
// none. Never replaces a file.
FrameLogState FindFrameLog(const std::string& name, std::string* from) {
  const std::string frames = FrameLogName(name + ".dat");
  struct stat st;
  if (::lstat(frames.c_str(), &st) == 0) return FrameLogState::kThere;
  const std::vector<std::string> temporaries = OrphanTemporaries(frames);
  if (temporaries.empty()) return FrameLogState::kMissing;
  auto run = std::make_unique<analysis::Analyze>();
  try {
    analysis::LoadRun(*run, name + ".dat");
  } catch (const std::exception&) {
    return FrameLogState::kMissing;
  }
  for (const std::string& temp : temporaries) {
    std::string text;
    try {
      text = tk::ReadWholeFile(temp, 16 * 1024 * 1024, [](const std::string&) {});
    } catch (const std::exception&) {
      continue;
    }
    if (!IsWholeFrameLogOf(text, *run)) continue;
    // Never over a name taken meanwhile: a rename that refuses to replace,
    // or where the file system has none, a link (which fails as well).
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, frames.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno != EINVAL && errno != ENOSYS) return FrameLogState::kMissing;
      if (::link(temp.c_str(), frames.c_str()) != 0) return FrameLogState::kMissing;
      ::unlink(temp.c_str());
    }
    if (const int dfd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
    *from = temp;
    return FrameLogState::kFinished;
  }
  return FrameLogState::kMissing;
}

// The setup screen's number for the table index a run used. The index is
// the number clamped to the tables (difficulty 2 and 3 are both index 2), so
// the row's own number stands where it gives that index.
int ShownNumber(int row_number, int32_t index, int32_t max_index) {
  return std::clamp(row_number, 0, max_index) == index ? row_number : index;
}

std::string ShortestText(double v) {
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, v).ptr;
  return std::string(text, end);
}

// White plain text on black over the whole window; a key or a click takes it
// away (and calls done). Plain text always: a conditions file's "<b>" is
// shown as typed.
class TextScreen : public QWidget {
 public:
  TextScreen(QWidget* window, const QString& name, const std::string& text, bool monospace,
             std::function<void()> done)
      : QWidget(window), done_(std::move(done)) {
    setObjectName(name);
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, Qt::black);
    p.setColor(QPalette::WindowText, Qt::white);
    setPalette(p);
    auto* label = new QLabel(this);
    label->setObjectName(name + "Text");
    label->setTextFormat(Qt::PlainText);
    label->setText(QString::fromStdString(text));
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    // Columns of figures line up only in a fixed-width font.
    QFont font = monospace ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : label->font();
    font.setPointSize(monospace ? 14 : 20);
    label->setFont(font);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(80, 80, 80, 80);
    layout->addWidget(label);
    setFocusPolicy(Qt::StrongFocus);
    setGeometry(window->rect());
    window->installEventFilter(this);
    show();
    raise();
    setFocus();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == parent() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    return false;
  }
  void keyPressEvent(QKeyEvent*) override { Dismiss(); }
  void mousePressEvent(QMouseEvent*) override { Dismiss(); }

 private:
  void Dismiss() {
    if (isHidden()) return;
    hide();
    deleteLater();
    if (done_) done_();
  }
  std::function<void()> done_;
};

std::string RepeatName(const std::string& base, int number) { return base + "-r" + std::to_string(number); }

bool FileThere(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The record column (the third) of every row of a session log's text.
std::vector<std::string> LoggedRecords(const std::string& text) {
  std::vector<std::string> records;
  std::string field;
  std::size_t column = 0;
  bool quoted = false, header = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c != '"') {
        field += c;
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        field += c;
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',' || c == '\n') {
      if (column == 2 && !header) records.push_back(field);
      field.clear();
      ++column;
      if (c == '\n') column = 0, header = false;
    } else {
      field += c;
    }
  }
  return records;
}

std::vector<std::string> MoreColumns(const Protocol& p) {
  if (!p.Extended()) return {};
  std::vector<std::string> columns = {"order", "position", "stimuli_sha256", "stimuli_height"};
  columns.insert(columns.end(), p.extra_columns.begin(), p.extra_columns.end());
  columns.insert(columns.end(), p.fields.begin(), p.fields.end());
  return columns;
}

// Shows an error once no box is open any more (a box runs its own event
// loop, in which this would otherwise come up on top of it).
void ShowWhenNoBoxIsOpen(const std::string& message) {
  QTimer::singleShot(QApplication::activeModalWidget() ? 100 : 0, [message] {
    if (QApplication::activeModalWidget()) return ShowWhenNoBoxIsOpen(message);
    tk::Application::Instance().ShowException(tk::Error(message));
  });
}

}  // namespace

std::string TableSha256(const DisturbanceTableType& table) {
  // The bytes of Distable: little-endian int32, sample fastest.
  QByteArray bytes;
  bytes.reserve(kTableBytes);
  for (const auto& difficulty : table)
    for (const auto& path : difficulty)
      for (int32_t v : path) {
        const auto u = static_cast<uint32_t>(v);
        for (int shift = 0; shift < 32; shift += 8) bytes.append(static_cast<char>((u >> shift) & 0xff));
      }
  return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
}

std::string TableHeights(const DisturbanceTableType& table) {
  int32_t peak = 0;
  for (const auto& difficulty : table)
    for (const auto& path : difficulty) peak = std::max(peak, *std::max_element(path.begin(), path.end()));
  // A build scales each path's peak to Round(0.8 * HalfHeight), HalfHeight
  // being (height + 1) / 2.
  int lo = 0, hi = 0;
  for (int height = 1; height <= 100000; ++height) {
    if (tk::Round(0.8L * static_cast<long double>((height + 1) / 2)) != peak) continue;
    if (lo == 0) lo = height;
    hi = height;
  }
  if (lo == 0) return "";
  return lo == hi ? std::to_string(lo) : std::to_string(lo) + "-" + std::to_string(hi);
}

StudySession::StudySession(Protocol protocol, Olvenk2& state, analysis::Analyze& analysis)
    : protocol_(std::move(protocol)),
      s_(state),
      a_(analysis),
      log_(protocol_.participant + ".session.csv", MoreColumns(protocol_)) {}

bool StudySession::Begin(std::ostream& err) {
  FindRepeats();
  // Every row's name is looked at before anything is run or logged.
  for (const ProtocolRow& row : protocol_.rows) RecordDone(row.name, row, protocol_.rows.size());
  struct stat st;
  table_was_there_ = ::stat(kTableFileName, &st) == 0;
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
  for (; i < protocol_.rows.size() && RecordDone(protocol_.rows[i].name, protocol_.rows[i], protocol_.rows.size());
       ++i) {
    const ProtocolRow& row = protocol_.rows[i];
    std::string from;
    const FrameLogState frames = FindFrameLog(row.name, &from);
    const std::string frames_name = FrameLogName(row.name + ".dat");
    SessionRow logged = RowBase(i);
    logged.outcome = "skipped: already done";
    if (frames == FrameLogState::kMissing) {
      // The record alone: its save was cut short, or its frame log was lost since.
      err << "olvenk: run " << row.run << " of " << protocol_.rows.size() << " (" << row.name
          << ".dat) is done already, but its frame log " << frames_name << " is missing; skipped" << std::endl;
      logged.outcome += "; frame log " + frames_name + " missing";
    } else {
      err << "olvenk: run " << row.run << " of " << protocol_.rows.size() << " (" << row.name
          << ".dat) is done already; skipped" << std::endl;
    }
    if (frames == FrameLogState::kFinished) {
      err << "olvenk: " << frames_name << " finished from " << from
          << ", complete but left unrenamed by a save cut short" << std::endl;
      logged.outcome += "; frame log " + frames_name + " finished from a save cut short";
    }
    ++skipped_;
    // The run was made at another time, perhaps with other tables.
    if (logged.more.size() >= 4) logged.more[2] = logged.more[3] = "";
    Record(std::move(logged));
  }
  return i;
}

void StudySession::Attach(TOlvenkForm& form) {
  form_ = &form;
  form.SetSessionHooks(this);
  // The window stays as a plain start leaves it when the tables could not be
  // made: no run is possible then.
  if (s_.RunPhase != rpWaiting) return;
  if (!log_.MoreColumns().empty()) {
    table_sha256_ = TableSha256(s_.DisturbanceTable);
    // Made by this start: the window's height is known exactly.
    table_height_ = table_was_there_ ? TableHeights(s_.DisturbanceTable) : std::to_string(form.height());
  }
  ShowRow(current_);
}

void StudySession::ShowRow(std::size_t index) {
  current_ = index;
  logged_ = false;
  started_ = 0;
  const ProtocolRow& row = protocol_.rows[index];
  form_->ShowSetupForRun(row.difficulty, row.disturbance, row.name);
  form_->setWindowTitle(QString::fromStdString(SessionTitle(protocol_, index)));
  if (!row.instructions.empty()) ShowInstructions(row.instructions);
}

void StudySession::ShowInstructions(const std::string& text) {
  new TextScreen(form_, "Instructions", text, false, nullptr);
}

std::string StudySession::SummaryText() const {
  std::string text = "Done: " + protocol_.participant + ", " + std::to_string(summary_.size()) + " run" +
                     (summary_.size() == 1 ? "" : "s") + " in this session";
  if (skipped_ > 0) text += " (" + std::to_string(skipped_) + " done before)";
  text += "\n\n";
  std::size_t width = 6;
  for (const SummaryLine& line : summary_) width = std::max(width, line.record.size());
  char row[512];
  std::snprintf(row, sizeof row, "%3s  %-*s  %13s  %11s\n", "run", static_cast<int>(width), "record", "fit error (%)",
                "frames late");
  text += row;
  for (const SummaryLine& line : summary_) {
    std::snprintf(row, sizeof row, "%3zu  %-*s  %13s  %11s\n", line.position, static_cast<int>(width),
                  line.record.c_str(), line.fit_error.c_str(), line.frames_late.c_str());
    text += row;
  }
  return text + "\nPress a key or click to end.";
}

bool StudySession::EndSession() {
  if (!protocol_.summary || !form_) return false;
  new TextScreen(form_, "Summary", SummaryText(), true, [] { tk::Application::Instance().Terminate(); });
  return true;
}

bool StudySession::ShowsResults() const { return protocol_.rows[current_].show_results; }

SessionRow StudySession::RowBase(std::size_t index) const {
  const ProtocolRow& row = protocol_.rows[index];
  SessionRow r;
  r.run = row.run;
  r.block = row.block;
  r.record = row.name + ".dat";
  r.difficulty = row.difficulty;
  r.disturbance = row.disturbance;
  r.more = More(index);
  return r;
}

std::vector<std::string> StudySession::More(std::size_t index) const {
  if (log_.MoreColumns().empty()) return {};
  const ProtocolRow& row = protocol_.rows[index];
  std::vector<std::string> more = {RunOrderName(protocol_.order_used.value_or(RunOrder::kAsWritten)),
                                   std::to_string(index + 1), table_sha256_, table_height_};
  more.insert(more.end(), row.extra.begin(), row.extra.end());
  more.insert(more.end(), protocol_.field_values.begin(), protocol_.field_values.end());
  return more;
}

SessionRow StudySession::RunRow() const {
  // What the run used, as Start fixed it, whatever the row asked for.
  SessionRow r = RowBase(current_);
  if (!s_.DataFileName.empty()) r.record = s_.DataFileName;
  r.difficulty = ShownNumber(r.difficulty, s_.DifficultyIndex, kDifficulties - 1);
  r.disturbance = ShownNumber(r.disturbance, s_.DisturbanceIndex, kDisturbances - 1);
  return r;
}

void StudySession::Record(SessionRow row) {
  // A log that fails is reported; the run's own record is what matters.
  tk::Guard([&] { log_.Append(row); });
}

void StudySession::RunStarted() {
  started_at_ = clock_();
  started_ = std::chrono::system_clock::to_time_t(started_at_);
}

std::time_t StudySession::RunEnd() const {
  // The tracking's time on the frame counter, from the reading Start came
  // after to the last frame's end; the timing line is there once it ended.
  const std::vector<int64_t>& ticks = s_.TrackingTicks;
  if (started_ && !s_.TimingLine.empty() && ticks.size() >= 2 && s_.TickFrequency > 0) {
    const long double seconds =
        static_cast<long double>(ticks.back() - ticks.front()) / static_cast<long double>(s_.TickFrequency);
    const auto tracked = std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<long double>(seconds));
    return std::chrono::system_clock::to_time_t(started_at_ + tracked);
  }
  // Cut short: the run ended now.
  return std::chrono::system_clock::to_time_t(clock_());
}

void StudySession::RunSaved(const std::string& note) {
  if (logged_) return;
  SessionRow r = RunRow();
  r.outcome = note.empty() ? "saved" : "saved; " + note;
  r.start = IsoTime(started_);
  r.end = IsoTime(RunEnd());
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
  char fit[32];
  std::snprintf(fit, sizeof fit, "%.2f", a_.FitErrorPercent);
  summary_.push_back({current_ + 1, r.record, fit, r.frames_late});
  logged_ = true;
  // The record's name shows a repeat; the outcome says which run it stands in for.
  if (current_ < repeats_.size() && !repeats_[current_].of.empty())
    r.outcome = "saved; repeat of " + repeats_[current_].of + (note.empty() ? "" : "; " + note);
  Record(std::move(r));
  // No results screen to STOP on: straight on as STOP would go.
  if (!ShowsResults() && !StopClicked()) tk::Application::Instance().Terminate();
}

void StudySession::StepFailed(const std::string& message) {
  if (logged_) return;
  SessionRow r = started_ ? RunRow() : RowBase(current_);
  r.outcome = message;
  if (started_) r.start = IsoTime(started_);
  r.end = IsoTime(RunEnd());
  logged_ = true;
  // The step's own error, shown once this returns, says where the run is
  // (a full or read-only disk fails the log as well): the log's box follows.
  try {
    log_.Append(r);
  } catch (const std::exception& e) {
    ShowWhenNoBoxIsOpen(e.what());
  }
}

bool StudySession::StopClicked() {
  std::size_t next = protocol_.rows.size();
  try {
    next = NextPending(current_ + 1, std::cerr);
  } catch (const std::exception& e) {
    // Something took a later row's name during the session: say so and end.
    tk::Application::Instance().ShowException(e);
    return false;
  }
  if (next == protocol_.rows.size()) return EndSession();
  ShowRow(next);
  return true;
}

void StudySession::FindRepeats() {
  // The log names every repeat that was begun, also one that was never saved
  // (closed, failed); the folder has those whose log rows were lost.
  std::vector<std::string> logged;
  // Only a regular log is read here; anything else under its name is left to
  // the log's own open, which refuses it with what it is.
  struct stat st;
  if (::lstat(log_.Path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
    logged = LoggedRecords(tk::ReadWholeFile(log_.Path(), 64 << 20, [&](const std::string& size) {
      throw tk::Error(log_.Path() + " is " + size + "; too large for a session log");
    }));
  std::set<std::string> names;  // a row's repeat never takes another row's name
  for (const ProtocolRow& row : protocol_.rows) names.insert(row.name);
  repeats_.clear();
  for (ProtocolRow& row : protocol_.rows) {
    Repeat r{row.name, 1, ""};
    const std::string prefix = row.name + "-r";
    for (const std::string& record : logged) {
      if (record.size() <= prefix.size() + 4 || record.compare(0, prefix.size(), prefix) != 0 ||
          record.compare(record.size() - 4, 4, ".dat") != 0)
        continue;
      const std::string digits = record.substr(prefix.size(), record.size() - prefix.size() - 4);
      int k = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), k);
      if (ec != std::errc() || end != digits.data() + digits.size() || k < 2 || digits[0] == '0') continue;
      if (!names.count(RepeatName(row.name, k))) r.number = std::max(r.number, k);
    }
    while (!names.count(RepeatName(row.name, r.number + 1)) && FileThere(RepeatName(row.name, r.number + 1) + ".dat"))
      ++r.number;
    if (r.number > 1) {
      int before = r.number - 1;  // the run this one stands in for, past other rows' names
      while (before > 1 && names.count(RepeatName(row.name, before))) --before;
      r.of = (before == 1 ? row.name : RepeatName(row.name, before)) + ".dat";
      row.name = RepeatName(row.name, r.number);
    }
    repeats_.push_back(std::move(r));
  }
}

bool StudySession::RepeatClicked() {
  if (!logged_ || current_ >= repeats_.size()) return false;
  Repeat& r = repeats_[current_];
  ProtocolRow& row = protocol_.rows[current_];
  // The next number whose name no row has and no file holds: nothing of
  // another run is ever replaced.
  int next = r.number + 1;
  auto taken = [&](const std::string& name) {
    for (const ProtocolRow& other : protocol_.rows)
      if (other.name == name) return true;
    return FileThere(name + ".dat") || FileThere(name + ".frames.csv");
  };
  while (taken(RepeatName(r.base, next))) ++next;
  const std::string name = RepeatName(r.base, next);
  if (name.size() + std::strlen(".frames.csv") > NAME_MAX)
    throw tk::Error("Cannot run " + row.name + " again: the name " + name + " is too long for a file name");
  r.of = row.name + ".dat";
  r.number = next;
  row.name = name;
  ShowRow(current_);
  return true;
}

void StudySession::Finish() {
  if (logged_ || !form_) return;
  SessionRow r = started_ ? RunRow() : RowBase(current_);
  r.outcome = "window closed";
  if (started_) r.start = IsoTime(started_);
  r.end = IsoTime(RunEnd());
  logged_ = true;
  Record(std::move(r));
}

namespace {

std::vector<std::string> RowNames(const Protocol& protocol) {
  std::vector<std::string> names;
  for (const ProtocolRow& row : protocol.rows) names.push_back(row.name);
  return names;
}

// Raises for every fault of the file and the folder that no participant ID
// can change, and with an ID given, for those of the rows' names; reads, and
// writes nothing.
void CheckBeforeDialog(const Protocol& protocol, const std::optional<std::string>& participant) {
  std::vector<std::string> names = CheckNamesBeforeParticipant(protocol);
  if (participant) {
    Protocol named = protocol;
    AssignParticipant(named, *participant);
    names = RowNames(named);
  }
  CheckNotAnOutput(protocol.file, protocol.rows, names, participant.value_or(""));
  for (size_t k = 0; k < names.size(); ++k)
    if (!names[k].empty()) RecordDone(names[k], protocol.rows[k], protocol.rows.size());
  // The window reads the tables when they are there; one that cannot be read
  // would leave only STOP, after the dialog and the session log.
  std::vector<unsigned char> table(kTableBytes);
  tk::ReadExactIfPresent(kTableFileName, table.data(), table.size());
}

}  // namespace

StudyStart OpenStudy(const std::string& protocol_file, const std::optional<std::string>& participant,
                     Olvenk2& state, analysis::Analyze& analysis, std::optional<RunOrder> order) {
  StudyStart start;
  try {
    if (participant) CheckParticipantId(*participant);
    Protocol protocol = LoadProtocol(protocol_file);
    // Whatever needs no answer of the dialog is checked before it asks.
    CheckBeforeDialog(protocol, participant);
    std::string id;
    if (!protocol.fields.empty()) {
      // The dialog asks for the fields, with the given ID filled in and fixed.
      auto asked = AskParticipantAndFields(QString::fromStdString(protocol_file), protocol.fields, participant);
      if (!asked) {
        std::cerr << "olvenk: the participant's details were not given; nothing was run" << std::endl;
        start.status = 1;
        return start;
      }
      id = asked->id;
      protocol.field_values = asked->values;
    } else if (participant) {
      id = *participant;
    } else if (auto asked = AskParticipant(QString::fromStdString(protocol_file))) {
      id = *asked;
    } else {
      std::cerr << "olvenk: no participant given; nothing was run" << std::endl;
      start.status = 1;
      return start;
    }
    AssignParticipant(protocol, id);
    CheckNotAnOutput(protocol_file, protocol.rows, RowNames(protocol), id);
    if (!order) order = protocol.order;
    if (order) ApplyOrder(protocol, *order);
    // Before the session reads or logs anything: another instance would record the same rows.
    start.lock = LockSession(id, std::cerr);
    if (!start.lock) {
      start.status = 1;
      return start;
    }
    auto session = std::make_unique<StudySession>(std::move(protocol), state, analysis);
    if (session->Begin(std::cerr)) start.session = std::move(session);
  } catch (const std::exception& e) {
    tk::Application::Instance().ShowException(e);
    start.status = 1;
  }
  return start;
}

}  // namespace olvenk
