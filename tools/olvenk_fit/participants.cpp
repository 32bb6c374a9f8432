// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/olvenk_fit/participants.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <numeric>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "toolkit/errors.h"
#include "toolkit/fileio.h"
#include "tools/olvenk_fit/csv_reader.h"

namespace fit {

namespace {

// Tells which participant each record belongs to and in what order that participant's runs came.
// The session logs beside a record decide first; only a record that no log names is judged by its
// file name, through the regex or the text before the first "_". SessionLogs reads a folder's logs
// once and keeps the result, errors included, and ParticipantRule asks it on every lookup.
// RecordDesigns then groups the records by participant and numbers each group with RunOrder.
constexpr std::string_view kLogEnding = ".session.csv";
// The outcome of a run the experimenter ran again (the R key), then the
// file name of the run it stands in for, then perhaps "; " and a note.
constexpr std::string_view kRepeatOf = "saved; repeat of ";
// A log has a row per run of a protocol and per later session's skip of it:
// far below this, which keeps a stray huge file from being read whole.
constexpr size_t kMaxLogBytes = 16 << 20;

// A bare file name gives ".", which FolderOf can list and which it leaves out of the paths in its
// messages.
std::string FolderOfRecord(const std::string& record) {
  const std::filesystem::path folder = std::filesystem::path(record).parent_path();
  return folder.empty() ? std::string(".") : folder.string();
}

std::optional<int> WholeNumber(const std::string& text) {
  int v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be the number: "12" gives 12, while "", "12a", " 3", "+3" and a value too
  // big for int give none.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string RunName(const std::string& record) {
  std::string base = std::filesystem::path(record).filename().string();
  // Longer than the ending, so that a file called just ".dat" keeps its name rather than ending up
  // with an empty one.
  if (base.size() > 4) {
    std::string end = base.substr(base.size() - 4);
    for (char& c : end)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (end == ".dat") base.resize(base.size() - 4);
  }
  return base;
}

// The caller must hold mutex_, since this fills folders_. The slot is set before any log is read,
// so a folder whose logs fail is not read again: its error stays in the entry. The entry lives
// behind a unique_ptr, so adding other folders does not move it.
const SessionLogs::Folder& SessionLogs::FolderOf(const std::string& folder) {
  std::unique_ptr<Folder>& slot = folders_[folder];
  if (slot) return *slot;
  slot = std::make_unique<Folder>();
  Folder& f = *slot;
  // Where each record was first named: the log and its line.
  std::map<std::string, std::string> named_at;
  std::error_code ec;
  std::vector<std::filesystem::path> logs;
  // A folder that cannot be listed has no logs to go by: its names decide.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A name that is only the ending is passed over too, as it would leave an empty participant.
    if (name.size() <= kLogEnding.size() ||
        name.compare(name.size() - kLogEnding.size(), kLogEnding.size(), kLogEnding) != 0)
      continue;
    std::error_code type_ec;
    if (std::filesystem::is_regular_file(it->path(), type_ec)) logs.push_back(it->path());
  }
  // Directory order is unspecified; sorting fixes which log counts as the first to name a record,
  // and which error is met first.
  std::sort(logs.begin(), logs.end());
  for (const std::filesystem::path& log : logs) {
    const std::string file = log.filename().string();
    const std::string path = folder == "." ? file : log.string();
    const std::string id = file.substr(0, file.size() - kLogEnding.size());
    try {
      const std::string text = tk::ReadWholeFile(path, kMaxLogBytes, [&](const std::string& size) {
        throw tk::Error(path + " is " + size + "; not a session log");
      });
      CsvReader reader(text);
      std::vector<std::string> fields;
      int line = 0;
      if (!reader.Next(fields, line)) continue;  // a log opened but never written to
      const auto record_at = std::find(fields.begin(), fields.end(), "record");
      if (record_at == fields.end()) throw tk::Error(path + ":" + std::to_string(line) + ": no column record");
      const size_t record_column = static_cast<size_t>(record_at - fields.begin());
      const auto run_at = std::find(fields.begin(), fields.end(), "run");
      const auto outcome_at = std::find(fields.begin(), fields.end(), "outcome");
      // The column places must all be worked out before the row loop, which reads each row into
      // the same `fields`. A missing column gives fields.size() of the header here, so the has_
      // flags guard its use.
      const size_t run_column = static_cast<size_t>(run_at - fields.begin());
      const size_t outcome_column = static_cast<size_t>(outcome_at - fields.begin());
      const bool has_run = run_at != fields.end(), has_outcome = outcome_at != fields.end();
      // Logs written before these columns existed have neither.
      auto column_of = [&](const char* name) -> std::optional<size_t> {
        const auto at = std::find(fields.begin(), fields.end(), name);
        if (at == fields.end()) return std::nullopt;
        return static_cast<size_t>(at - fields.begin());
      };
      const std::optional<size_t> block_column = column_of("block"), stimuli_column = column_of("stimuli_sha256");
      std::map<std::string, bool> saved;  // records of this log whose run is from a saved row
      while (reader.Next(fields, line)) {
        if (record_column >= fields.size() || fields[record_column].empty()) continue;
        const std::string& record = fields[record_column];
        if (has_outcome && outcome_column < fields.size() && fields[outcome_column].starts_with(kRepeatOf)) {
          const std::string_view rest = std::string_view(fields[outcome_column]).substr(kRepeatOf.size());
          // "saved; repeat of P1_2.dat; noise" marks P1_2.dat as replaced; without a "; " the find
          // gives npos and the whole rest is the name.
          const std::string of(rest.substr(0, rest.find("; ")));
          if (!of.empty() && of != record) f.replaced.insert(of);
        }
        const std::string where = file + " line " + std::to_string(line);
        auto [first, fresh] = named_at.emplace(record, where);
        // Several rows for one record are fine within one log. From a second log they are a
        // conflict: the first log's entry stays as it was, and Of throws for the record.
        if (!fresh && f.records.count(record) && f.records[record].participant != id) {
          f.conflicts.emplace(record, record + " is named by two session logs: " + first->second + " and " + where);
          continue;
        }
        Entry& e = f.records[record];
        e.participant = id;
        // The row that saved the record gives its run; later sessions'
        // "skipped" rows repeat it.
        const bool is_saved = has_outcome && outcome_column < fields.size() &&
                              fields[outcome_column].rfind("saved", 0) == 0;
        bool& had_saved = saved[record];
        // Until a saved row comes, each row overwrites the last; after it, only another saved row
        // does. Rows skipped with run 3, saved with run 2, skipped with run 5 give run 2. Without
        // an outcome column the last row wins.
        if (is_saved || !had_saved) {
          if (has_run && run_column < fields.size()) e.run = WholeNumber(fields[run_column]);
          auto read = [&](const std::optional<size_t>& column, std::string& into) {
            if (column && *column < fields.size()) into = fields[*column];
          };
          read(block_column, e.block);
          read(stimuli_column, e.stimuli_sha256);
        }
        had_saved = had_saved || is_saved;
      }
    } catch (const std::invalid_argument& e) {
      // One bad log ends the reading of the folder, and Of then throws for every record in it,
      // even those that an earlier log named properly.
      f.error = path + ": " + e.what();
      break;
    } catch (const std::exception& e) {
      f.error = e.what();
      break;
    }
  }
  return f;
}

std::optional<SessionLogs::Entry> SessionLogs::Of(const std::string& record) {
  // Held while the folder is read as well, so threads asking at the same time wait for one reading
  // instead of each starting their own.
  std::lock_guard lock(mutex_);
  const Folder& f = FolderOf(FolderOfRecord(record));
  if (!f.error.empty()) throw tk::Error(record + ": its participant cannot be told: " + f.error);
  const std::string file = std::filesystem::path(record).filename().string();
  if (const auto c = f.conflicts.find(file); c != f.conflicts.end()) throw tk::Error(c->second);
  const auto it = f.records.find(file);
  // No log names the record, which is no error: the caller may go by the file name.
  if (it == f.records.end()) return std::nullopt;
  Entry e = it->second;
  // The repeat's own row says so, not the record's: any row of the folder's logs may.
  e.replaced = f.replaced.count(file) > 0;
  return e;
}

ParticipantRule::ParticipantRule(const std::string& regex) : logs_(std::make_shared<SessionLogs>()) {
  if (regex.empty()) {
    // regex_ stays null here, which is how Of knows to cut at the "_".
    description_ = "the text before the first _";
    return;
  }
  description_ = "--participant " + regex;
  RE2::Options options;
  // The reason for a bad pattern goes into the exception below instead of RE2's own log.
  options.set_log_errors(false);
  auto compiled = std::make_shared<const RE2>(regex, options);
  if (!compiled->ok())
    throw std::invalid_argument("--participant '" + regex + "' is not a regular expression RE2 accepts: " +
                                compiled->error());
  // Of asks RE2 for one group, and without one in the pattern no name would ever match.
  if (compiled->NumberOfCapturingGroups() < 1)
    throw std::invalid_argument("--participant '" + regex + "' has no capture group for the participant");
  regex_ = std::move(compiled);
}

ParticipantRule::~ParticipantRule() = default;

std::optional<std::string> ParticipantRule::Of(const std::string& record) const {
  if (std::optional<SessionLogs::Entry> logged = logs_->Of(record)) return logged->participant;
  const std::string name = RunName(record);
  std::string id;
  if (!regex_) {
    // "P07_run2.dat" gives "P07"; a name that starts with "_" gives an empty text and so no
    // participant.
    const size_t cut = name.find('_');
    if (cut == std::string::npos) return std::nullopt;
    id = name.substr(0, cut);
  } else {
    // RE2 matches in time linear in the name and without recursion, so any
    // name is safe to read.
    re2::StringPiece group;
    // A group in a branch that was not taken matches with null data, as in "(a)|b" on "b". The
    // group points into `name`, so it is copied out below.
    if (!RE2::PartialMatch(name, *regex_, &group) || group.data() == nullptr) return std::nullopt;
    id.assign(group.data(), group.size());
  }
  if (id.empty()) return std::nullopt;
  return id;
}

// Only a log can give the run; a number in the file name is not used here.
std::optional<int> ParticipantRule::RunOf(const std::string& record) const {
  if (std::optional<SessionLogs::Entry> logged = logs_->Of(record)) return logged->run;
  return std::nullopt;
}

std::optional<SessionLogs::Entry> ParticipantRule::Logged(const std::string& record) const { return logs_->Of(record); }

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// <0, 0, >0 as a is before, level with or after b in natural order.
int NaturalCompare(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      size_t ie = i, je = j;
      while (ie < a.size() && IsDigit(a[ie])) ++ie;
      while (je < b.size() && IsDigit(b[je])) ++je;
      size_t is = i, js = j;  // leading zeros do not change the number
      while (is + 1 < ie && a[is] == '0') ++is;
      while (js + 1 < je && b[js] == '0') ++js;
      // With the zeros gone, more digits mean a bigger number and equal lengths compare digit by
      // digit, so no number can overflow: "run2" comes before "run10", and "run007" is level with
      // "run7".
      if (ie - is != je - js) return ie - is < je - js ? -1 : 1;
      if (const int c = a.compare(is, ie - is, b, js, je - js); c != 0) return c;
      i = ie;
      j = je;
    } else {
      // Compared unsigned, so that bytes above 127 sort after ASCII whether or not char is signed.
      if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
      ++i;
      ++j;
    }
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

}  // namespace

bool RunNameLess(const std::string& a, const std::string& b) {
  if (const int c = NaturalCompare(a, b); c != 0) return c < 0;
  // Names level in natural order, such as "run07" and "run7", are settled by their bytes, so only
  // identical names are equivalent.
  return a < b;
}

std::vector<size_t> RunOrder(const std::vector<RunKey>& keys) {
  std::vector<size_t> order(keys.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Run numbers count only when every key has one. Comparing some pairs by run and others by name
  // could go round in a circle, which a sort does not allow.
  const bool by_run = std::all_of(keys.begin(), keys.end(), [](const RunKey& k) { return k.run.has_value(); });
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    // Equal run numbers fall back to the names.
    if (by_run && *keys[a].run != *keys[b].run) return *keys[a].run < *keys[b].run;
    return RunNameLess(keys[a].name, keys[b].name);
  });
  return order;
}

std::vector<RunDesign> RecordDesigns(const std::vector<std::string>& records, const ParticipantRule& rule) {
  std::vector<RunDesign> designs(records.size());
  std::map<std::string, std::vector<size_t>> by_participant;
  std::vector<RunKey> keys(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    RunDesign& d = designs[i];
    if (const std::optional<SessionLogs::Entry> logged = rule.Logged(records[i])) {
      d.participant = logged->participant;
      d.block = logged->block;
      d.stimuli_sha256 = logged->stimuli_sha256;
      d.logged = true;
      d.replaced = logged->replaced;
      // Stays empty for a record without a log, and one such record puts all of its participant's
      // runs in name order.
      keys[i].run = logged->run;
    } else {
      d.participant = rule.Of(records[i]).value_or("");
    }
    keys[i].name = RunName(records[i]);
    if (!d.participant.empty()) by_participant[d.participant].push_back(i);
  }
  for (const auto& [id, runs] : by_participant) {
    std::vector<RunKey> own;
    for (size_t i : runs) own.push_back(keys[i]);
    const std::vector<size_t> order = RunOrder(own);
    // The run is the place among the records given, from 1, not the log's number: logged runs 3, 5
    // and 9 become 1, 2 and 3. `order` indexes `own`, and `runs` leads back to the records: with
    // runs {4, 7} and order {1, 0}, record 7 is run 1 and record 4 is run 2.
    for (size_t place = 0; place < order.size(); ++place) designs[runs[order[place]]].run = place + 1;
  }
  return designs;
}

}  // namespace fit
