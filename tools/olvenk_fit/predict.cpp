// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/olvenk_fit/predict.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "tools/olvenk_fit/csv_reader.h"
#include "tools/olvenk_fit/columns.h"

namespace fit {

// Takes the model parameters for one record from the row of another in a table of fits. ReadTable
// loads the file under a size bound, ParseFitsCsv turns the text into checked rows, and RowNamed
// or PreviousRun picks the row to borrow from, by a given name or as the run before the record's
// own. Both return references into the caller's vector, so it must outlive the result unchanged.
// CheckRecordsDistinct and BlankModelFields stand apart: one refuses a list that holds a record
// twice, the other empties the model's fields of an output row.
const char* const kNoEarlierRun = "no earlier run";
const char* const kBlockExcluded = "block excluded";

namespace {

// Larger than any table of fits a study makes, small enough to read whole.
constexpr size_t kMaxFitsBytes = 64 << 20;

// As the record reader reads its numbers: the whole field, decimal, no
// blanks, no hexadecimal, no infinity or NaN.
double ParseReal(const std::string& where, const analysis::param::Parameter& p, const std::string& text) {
  // from_chars stops at the first character it cannot use, so comparing end with the end of the
  // text is what refuses "5 " or "0x10" (read as 0, stopped at the x). It does accept "inf" and
  // "nan", hence the isfinite test; a NaN would also slip past both range comparisons.
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v) || v < p.min ||
      v > p.max)
    throw tk::Error(where + p.column + " '" + text + "' is not a number " + std::to_string(p.min) + ".." +
                    std::to_string(p.max));
  return v;
}

// Reads as ParseReal does, for whole numbers: "3.0" stops at the point and is refused, and digits
// too many for 32 bits set ec. With a range of 0..16, "17" parses but fails the comparison with
// p.max.
int32_t ParseWhole(const std::string& where, const analysis::param::Parameter& p, const std::string& text) {
  int32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < p.min || v > p.max)
    throw tk::Error(where + p.column + " '" + text + "' is not a whole number " + std::to_string(p.min) + ".." +
                    std::to_string(p.max));
  return v;
}

// The folder a record name is in, as it was written: "" and "./" are one.
std::filesystem::path FolderOf(const std::string& record) {
  // A bare "P07_03.dat" has an empty parent and "./P07_03.dat" has "."; both come out as ".", so
  // they compare equal without a look at the disk.
  std::filesystem::path folder = std::filesystem::path(record).parent_path().lexically_normal();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

// Equal spellings are settled first, which also works for folders that do not exist. Only
// differing spellings go to the file system, where links to one folder count as the same; an error
// there, such as a missing folder, means not the same.
bool SameFolder(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a == b) return true;
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

// Refuses what is no regular file before a byte is read: a pipe opened
// without O_NONBLOCK would wait for a writer, a device may never end.
std::string ReadTable(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) tk::RaiseErrno(errno, "Cannot open " + path + ": ");
  // Closes the descriptor on every way out, including the throws below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks about the open descriptor, not the path, so the checks hold for the very file that is
  // read even if the name is given to another one meanwhile.
  if (::fstat(fd, &st) != 0) tk::RaiseErrno(errno, "Cannot open " + path + ": ");
  const char* kind = S_ISREG(st.st_mode)  ? nullptr
                     : S_ISDIR(st.st_mode)  ? "a folder"
                     : S_ISFIFO(st.st_mode) ? "a pipe (FIFO)"
                     : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                     : S_ISSOCK(st.st_mode) ? "a socket"
                                            : "not a regular file";
  if (kind) throw tk::Error(path + " is " + kind + ", not a table of fits");
  const std::string too_large = path + " is larger than 64 MiB; not a table of fits";
  if (static_cast<unsigned long long>(st.st_size) > kMaxFitsBytes) throw tk::Error(too_large);
  std::string text;
  // Only a hint that saves reallocations; the loop reads to the end of the file whatever size was
  // reported.
  text.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      tk::RaiseErrno(errno, "Cannot read " + path + ": ");
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    // A file that grows while it is read is held to the same bound.
    if (text.size() > kMaxFitsBytes) throw tk::Error(too_large);
  }
  return text;
}

}  // namespace

// Keeps lines parallel to the result: the line at index i is where record i starts. What the
// vector held before is dropped, and a null pointer means the lines are not wanted.
std::vector<std::vector<std::string>> ParseCsv(std::string_view text, std::vector<int>* lines) {
  std::vector<std::vector<std::string>> records;
  if (lines) lines->clear();
  CsvReader reader(text);
  std::vector<std::string> fields;
  int line = 0;
  while (reader.Next(fields, line)) {
    records.push_back(fields);
    if (lines) lines->push_back(line);
  }
  return records;
}

std::vector<FitsRow> ReadFitsCsv(const std::string& path) { return ParseFitsCsv(ReadTable(path), path); }

std::vector<FitsRow> ParseFitsCsv(std::string_view text, const std::string& path) {
  // One record at a time: what is kept is the rows, however many blank
  // lines or fields the file has.
  CsvReader reader(text);
  std::vector<std::string> header, f;
  int line = 0;
  // Reads into line as well, so each message built after a call names the record just read. The
  // reader's own exception becomes a tk::Error with the path in front.
  auto next = [&](std::vector<std::string>& fields) {
    try {
      return reader.Next(fields, line);
    } catch (const std::invalid_argument& e) {
      throw tk::Error(path + ": " + e.what());
    }
  };
  if (!next(header)) throw tk::Error(path + " is empty; it needs a header line and rows");
  std::map<std::string, size_t> column;
  // emplace keeps an existing entry, so of two columns with the same name the first is the one
  // used.
  for (size_t c = 0; c < header.size(); ++c) column.emplace(header[c], c);
  const char* const needed[] = {"record", "gain", "delay", "leak", "reference"};
  size_t at[5];
  for (size_t k = 0; k < 5; ++k) {
    const auto it = column.find(needed[k]);
    if (it == column.end())
      throw tk::Error(path + ":1: no column " + needed[k] + " (the header of olvenk-fit's rows is needed)");
    at[k] = it->second;
  }
  // These two columns are optional; end() marks a table without them and is tested before each
  // use.
  const auto from_column = column.find(ParamsFromColumn().name);
  const auto block_column = column.find("block");

  using namespace analysis::param;
  std::vector<FitsRow> rows;
  std::map<std::string, int> line_of;  // each record's row
  bool any = false;
  while (next(f)) {
    any = true;
    const std::string where = path + ":" + std::to_string(line) + ": ";
    // Must come before any field is picked: the column positions were taken from the header, and
    // only a row of the same length is sure to have them.
    if (f.size() != header.size())
      throw tk::Error(where + std::to_string(f.size()) + " fields where the header has " +
                      std::to_string(header.size()));
    FitsRow row;
    row.line = line;
    row.record = f[at[0]];
    // Recorded before rows without parameters are skipped, so a record with one empty row and one
    // filled row is still refused.
    if (const auto [first, fresh] = line_of.emplace(row.record, line); !fresh)
      throw tk::Error(where + "record " + row.record + " has a row on line " + std::to_string(first->second) +
                      " too");
    const std::string from = from_column == column.end() ? std::string() : f[from_column->second];
    // All four parameters must be empty and params_from filled. A row with just some of them empty
    // goes on to the number parsing and is refused there.
    if (!from.empty() && f[at[1]].empty() && f[at[2]].empty() && f[at[3]].empty() && f[at[4]].empty())
      continue;  // a --predict row that had nothing to borrow
    row.params.gain = ParseReal(where, kGain, f[at[1]]);
    row.params.delay = ParseWhole(where, kDelay, f[at[2]]);
    row.params.leak = ParseReal(where, kLeak, f[at[3]]);
    row.params.reference = ParseWhole(where, kRef, f[at[4]]);
    row.source = from.empty() ? row.record : from;
    if (block_column != column.end()) row.block = f[block_column->second];
    rows.push_back(std::move(row));
  }
  // Two different messages: a table with nothing below its header, and one whose rows were all
  // skipped for want of parameters.
  if (!any) throw tk::Error(path + " has a header but no rows");
  if (rows.empty()) throw tk::Error(path + " has no row with parameters");
  return rows;
}

const FitsRow& RowNamed(const std::vector<FitsRow>& rows, const std::string& name, const std::string& path) {
  // Returns null for no match and throws at the second one, so a choice between two rows is not
  // made silently.
  auto pick = [&](auto matches) -> const FitsRow* {
    const FitsRow* found = nullptr;
    for (const FitsRow& r : rows) {
      if (!matches(r)) continue;
      if (found)
        throw tk::Error("--from " + name + " matches more than one row of " + path + " (lines " +
                        std::to_string(found->line) + " and " + std::to_string(r.line) + ")");
      found = &r;
    }
    return found;
  };
  // The exact name goes first, so "P07_03.dat" picks its own row even where "old/P07_03.dat" is
  // listed too. Given as "P07_03", neither matches exactly, both match by run name, and the call
  // throws.
  if (const FitsRow* r = pick([&](const FitsRow& r) { return r.record == name; })) return *r;
  const std::string run = RunName(name);
  if (const FitsRow* r = pick([&](const FitsRow& r) { return RunName(r.record) == run; })) return *r;
  throw tk::Error("--from " + name + ": no row of " + path + " has that record");
}

const FitsRow& PreviousRun(const std::vector<FitsRow>& rows, const std::string& record, const ParticipantRule& rule,
                           const std::string& path) {
  const std::optional<std::string> who = rule.Of(record);
  if (!who) throw tk::Error("no participant in the name (read as " + rule.Describe() + ")");
  const std::filesystem::path folder = FolderOf(record);
  const std::string run = RunName(record);
  // The record first, then its participant's rows of its folder; a row of
  // the record's own run is no earlier run, and a run a session log names a
  // repeat of lends nothing: the experimenter ran it again.
  std::vector<const FitsRow*> candidates = {nullptr};
  // candidates and keys grow together: index 0 is the record itself, with a null row, and index i
  // belongs to the same row in both.
  std::vector<RunKey> keys = {{rule.RunOf(record), run}};
  auto replaced = [&](const FitsRow& r) {
    const std::optional<SessionLogs::Entry> logged = rule.Logged(r.record);
    return logged && logged->replaced;
  };
  for (const FitsRow& r : rows) {
    // The folder last but one: it may look at the disk.
    if (RunName(r.record) == run || rule.Of(r.record) != who || !SameFolder(FolderOf(r.record), folder) ||
        replaced(r))
      continue;
    candidates.push_back(&r);
    keys.push_back({rule.RunOf(r.record), RunName(r.record)});
  }
  // For record P07_03 and rows P07_01, P07_02 and P07_04, ordered by name, order is 1, 2, 0, 3.
  // The record's index 0 stands at position 2, so the entry before it, index 2, gives P07_02.
  const std::vector<size_t> order = RunOrder(keys);
  const size_t at = static_cast<size_t>(std::find(order.begin(), order.end(), size_t{0}) - order.begin());
  if (at == 0) throw NoEarlierRun("no earlier run of participant " + *who + " in " + path);
  const FitsRow* best = candidates[order[at - 1]];
  // Rows may spell one run differently, for instance with and without "./", and so pass the check
  // for repeated record fields. Borrowing from either would be arbitrary, so this throws.
  for (const FitsRow* other : candidates)
    if (other && other != best && RunName(other->record) == RunName(best->record))
      throw tk::Error("the previous run " + RunName(best->record) + " of participant " + *who + " has two rows in " +
                      path + " (lines " + std::to_string(std::min(best->line, other->line)) + " and " +
                      std::to_string(std::max(best->line, other->line)) + ")");
  return *best;
}

void CheckRecordsDistinct(const std::vector<std::string>& records) {
  std::map<std::string, size_t> by_name;  // the name as written, made plain
  std::map<std::pair<dev_t, ino_t>, size_t> by_file;  // another name of the same file: a link, another way there
  for (size_t i = 0; i < records.size(); ++i) {
    // emplace leaves an earlier entry in place, so by->second is the position of the first record
    // with that name, or i itself when the name is new.
    auto [by, fresh] = by_name.emplace(std::filesystem::path(records[i]).lexically_normal().string(), i);
    size_t earlier = by->second;
    // Device and inode together identify a file, which catches links that the names cannot show. A
    // record that stat cannot reach is compared by name alone.
    if (struct stat st {}; fresh && ::stat(records[i].c_str(), &st) == 0) {
      const auto [file, new_file] = by_file.emplace(std::make_pair(st.st_dev, st.st_ino), i);
      fresh = new_file;
      earlier = file->second;
    }
    if (fresh) continue;
    const std::string names =
        records[earlier] == records[i] ? records[i] + " is" : records[earlier] + " and " + records[i] + " are";
    throw tk::Error(names + " given twice (records " + std::to_string(earlier + 1) + " and " +
                    std::to_string(i + 1) + " of the command line): which run would come before it is unclear");
  }
}

// Fields are matched to the header by position and cleared, not removed, so later columns keep
// their places. A row shorter than the header is handled, and fields beyond it are left alone.
void BlankModelFields(std::vector<std::string>& fields) {
  static const char* const kModelColumns[] = {"gain",          "delay",    "leak",   "reference", "fit_error_percent",
                                              "model_person_r", "at_limit", "gain_se", "leak_se"};
  const std::vector<std::string> header = RowHeaderNames(false);
  for (size_t i = 0; i < header.size() && i < fields.size(); ++i)
    for (const char* name : kModelColumns)
      if (header[i] == name) fields[i].clear();
}

}  // namespace fit
