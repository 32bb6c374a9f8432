// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/protocol.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <map>
#include <random>

#include "toolkit/errors.h"
#include "toolkit/fileio.h"

namespace olvenk {
namespace {

// Turns a CSV conditions file into a list of runs and gives each run its record name. LoadProtocol
// reads the bytes, and ParseProtocol checks the encoding, splits the text into records and
// validates the header and then each row. AssignParticipant comes afterwards: it fills in the
// names, which stay empty until then, and SessionTitle needs its participant too. The first
// problem found ends the work with an exception, so no partly checked protocol is returned. Line
// numbers travel with the records so that messages can point into the file.
constexpr const char* kDefaultNamePattern = "{participant}_{run}";
// The longest file made from a record's name is its frame log.
constexpr const char* kLongestSuffix = ".frames.csv";

[[noreturn]] void Fail(const std::string& file, int line, const std::string& what) {
  throw ProtocolError(file + ":" + std::to_string(line) + ": " + what);
}

// A field as the file shows it, for messages: quoted, control bytes escaped.
std::string Quoted(const std::string& text) {
  std::string out = "'";
  // Unsigned matters here: as signed chars, the bytes of UTF-8 letters would be negative, fall
  // below 0x20 and be escaped. A tab comes out as \x09.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "'";
}

std::string Trim(const std::string& s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  size_t b = 0, e = s.size();
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Length of the UTF-8 sequence at s[i], or 0 when it is not one.
size_t Utf8Length(const std::string& s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xe0) == 0xc0) {
    n = 2;
    cp = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3;
    cp = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 starts with 3 and gives 3 * 64 + 0x29 = 0xE9.
    cp = (cp << 6) | (cc & 0x3f);
  }
  // Indexed by sequence length: the smallest code point that needs that many bytes. C0 80 decodes
  // to 0, below 0x80, and is refused as overlong; surrogates and values past 0x10FFFF are refused
  // too.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

// Refuses what no conditions file holds: NUL bytes and text that is not UTF-8.
void CheckText(const std::string& file, const std::string& text) {
  int line = 1;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\0') Fail(file, line, "not a text file (a NUL byte)");
    if (text[i] == '\n') ++line;
    const size_t n = Utf8Length(text, i);
    if (n == 0) Fail(file, line, "not a text file (not UTF-8)");
    i += n;
  }
}

// quoted runs parallel to fields, one entry for each. It tells an empty field written as "" from
// one with nothing in it, which decides whether a line is blank.
struct CsvRecord {
  int line = 0;
  std::vector<std::string> fields;
  std::vector<bool> quoted;
};

// RFC 4180 records: fields split by commas, a field in double quotes may hold
// commas, line breaks and "" for a quote. CR LF and LF both end a record.
std::vector<CsvRecord> SplitCsv(const std::string& file, const std::string& text, size_t i, int line) {
  std::vector<CsvRecord> records;
  while (i < text.size()) {
    CsvRecord rec;
    rec.line = line;
    std::string field;
    bool quoted = false;
    bool end_of_record = false;
    while (!end_of_record) {
      if (i < text.size() && text[i] == '"' && Trim(field).empty()) {
        // A quoted field; blanks before the opening quote are dropped.
        quoted = true;
        field.clear();
        const int opened_on = line;
        ++i;
        for (;;) {
          if (i >= text.size()) Fail(file, opened_on, "a quoted field that is never closed");
          if (text[i] == '"') {
            if (i + 1 < text.size() && text[i + 1] == '"') {
              field += '"';
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          if (text[i] == '\n') ++line;
          field += text[i++];
        }
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r')
          Fail(file, line, "text after a closing quote");
      }
      if (i >= text.size()) {
        end_of_record = true;
      } else if (text[i] == ',') {
        ++i;
      } else if (text[i] == '\n' || text[i] == '\r') {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        ++i;
        ++line;
        end_of_record = true;
      } else {
        field += text[i++];
        continue;
      }
      rec.fields.push_back(quoted ? field : Trim(field));
      rec.quoted.push_back(quoted);
      field.clear();
      quoted = false;
    }
    // Blank lines (a trailing one, or spacing) are no rows.
    const bool blank = rec.fields.size() == 1 && !rec.quoted[0] && rec.fields[0].empty();
    if (!blank) records.push_back(std::move(rec));
  }
  return records;
}

int ParseInRange(const std::string& file, int line, const std::string& column, const std::string& text, int lo,
                 int hi) {
  int value = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  // from_chars takes no plus sign, so one is skipped by hand: "+3" gives 3, and a lone "+" fails
  // for want of digits.
  if (b != e && *b == '+') ++b;
  const auto [p, ec] = std::from_chars(b, e, value);
  // p != e catches trailing text, as in "2.0" or "2 ". A number too large for int sets ec and gets
  // the same message.
  if (text.empty() || ec != std::errc() || p != e || value < lo || value > hi) {
    Fail(file, line,
         column + " " + Quoted(text) + " is not a whole number from " + std::to_string(lo) + " to " +
             std::to_string(hi));
  }
  return value;
}

// A spreadsheet takes a cell that starts with =, +, - or @ (or a tab or CR
// before one) as a formula; the session log and the study's table carry
// these texts into cells. A '-' before a digit is a number, and harmless.
bool StartsLikeFormula(const std::string& text) {
  if (text.empty()) return false;
  const char c = text[0];
  if (c == '=' || c == '+' || c == '@' || c == '\t' || c == '\r') return true;
  return c == '-' && !(text.size() > 1 && text[1] >= '0' && text[1] <= '9');
}

void CheckNotFormula(const std::string& file, int line, const std::string& column, const std::string& text) {
  if (StartsLikeFormula(text))
    Fail(file, line,
         column + " " + Quoted(text) + " starts with " + Quoted(text.substr(0, 1)) +
             ", which a spreadsheet would take as a formula");
}

void CheckNamePattern(const std::string& file, int line, const std::string& pattern) {
  if (pattern.empty()) Fail(file, line, "empty name");
  if (pattern.find_first_of("/\\") != std::string::npos)
    Fail(file, line, "name " + Quoted(pattern) + " holds a / or \\; records are kept in the working folder");
  for (unsigned char c : pattern) {
    if (c < 0x20 || c == 0x7f) Fail(file, line, "name " + Quoted(pattern) + " holds a control character");
  }
  // Only the known fields; a typo like {partcipant} must not become part
  // of every record's name.
  for (size_t open = pattern.find('{'); open != std::string::npos; open = pattern.find('{', open + 1)) {
    const size_t close = pattern.find('}', open);
    if (close == std::string::npos) break;
    const std::string field = pattern.substr(open, close - open + 1);
    const bool known = field == "{participant}" || field == "{run}" || field == "{difficulty}" ||
                       field == "{disturbance}" || field == "{block}";
    // The message is the one plain files always had; FILES.md lists the rest.
    if (!known && field.find('{', 1) == std::string::npos)
      Fail(file, line, "name " + Quoted(pattern) + " has the unknown field " + field +
                           " (known: {participant}, {run})");
  }
}

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contained the searched text
  // could not loop forever.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

}  // namespace

bool IsValidParticipantId(const std::string& id) {
  if (id.empty() || id.size() > 32) return false;
  // It fills cells of the session log and the study's table.
  if (StartsLikeFormula(id)) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

void CheckParticipantId(const std::string& id) {
  if (!IsValidParticipantId(id) && StartsLikeFormula(id))
    throw ProtocolError("participant ID " + Quoted(id) + " starts with " + Quoted(id.substr(0, 1)) +
                        ", which a spreadsheet would take as a formula");
  if (!IsValidParticipantId(id))
    throw ProtocolError("participant ID " + Quoted(id) +
                        " is not valid: use 1 to 32 letters, digits, - and _");
}

namespace {

// Splits "a, b ,c" into its trimmed names; empty names are refused.
std::vector<std::string> NameList(const std::string& file, int line, const std::string& key,
                                  const std::string& value) {
  std::vector<std::string> names;
  size_t from = 0;
  for (;;) {
    const size_t comma = value.find(',', from);
    const std::string name = Trim(value.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (name.empty()) Fail(file, line, "'# " + key + ":' has an empty name");
    names.push_back(name);
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return names;
}

bool IsKnownColumn(const std::string& name) {
  return name == "difficulty" || name == "disturbance" || name == "name" || name == "block" ||
         name == "instructions" || name == "results";
}

// The session log's own columns: a further column or field of the same name
// would make its header ambiguous.
bool IsLogColumn(const std::string& name) {
  for (const char* own : {"run", "block", "record", "difficulty", "disturbance", "outcome", "start", "end",
                          "frames_late", "longest_period_ms", "scheduling", "screen_width", "screen_height",
                          "fit_error_percent", "order", "position", "stimuli_sha256", "stimuli_height"}) {
    if (name == own) return true;
  }
  return false;
}

// Each name once, and none the log has already.
void CheckLogNames(const std::string& file, int line, const char* key, const std::vector<std::string>& names,
                   std::vector<std::string>& taken) {
  for (const std::string& name : names) {
    // A column of the conditions file of that name is refused where the header is read.
    const bool own = IsKnownColumn(name) && std::string(key) == "columns";
    if ((IsLogColumn(name) || IsKnownColumn(name)) && !own)
      Fail(file, line, std::string("'# ") + key + ":' names " + Quoted(name) + ", a column of the session log");
    if (std::find(taken.begin(), taken.end(), name) != taken.end())
      Fail(file, line, std::string("'# ") + key + ":' names " + Quoted(name) + " twice, or as a column and a field");
    taken.push_back(name);
  }
}

// Reads the "# key: value" lines at the top of the file into p; returns the
// offset of the header row and sets *line to its line number.
size_t ReadSettings(const std::string& file, const std::string& text, Protocol& p, int* line) {
  size_t at = 0;
  *line = 1;
  std::map<std::string, int> seen;
  while (at < text.size() && text[at] == '#') {
    const size_t eol = text.find('\n', at);
    std::string raw = text.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    // A spreadsheet saves the line with the commas of its empty cells.
    while (!raw.empty() && (raw.back() == ',' || raw.back() == ' ' || raw.back() == '\t')) raw.pop_back();
    const std::string body = Trim(raw.substr(1));
    const size_t colon = body.find(':');
    if (colon == std::string::npos)
      Fail(file, *line, "setting " + Quoted(raw) + " is not '# key: value' (the keys are order, columns, summary, fields)");
    const std::string key = Trim(body.substr(0, colon));
    const std::string value = Trim(body.substr(colon + 1));
    if (!seen.emplace(key, *line).second)
      Fail(file, *line, "setting '" + key + "' twice (first on line " + std::to_string(seen[key]) + ")");
    if (key == "order") {
      p.order = ParseRunOrder(value);
      if (!p.order) Fail(file, *line, "order " + Quoted(value) + " is not as-written, random or latin");
    } else if (key == "summary") {
      if (value != "yes" && value != "no") Fail(file, *line, "summary " + Quoted(value) + " is not yes or no");
      p.summary = value == "yes";
    } else if (key == "columns") {
      p.extra_columns = NameList(file, *line, key, value);
    } else if (key == "fields") {
      p.fields = NameList(file, *line, key, value);
    } else {
      Fail(file, *line, "unknown setting " + Quoted(key) + " (the keys are order, columns, summary, fields)");
    }
    p.has_settings = true;
    at = eol == std::string::npos ? text.size() : eol + 1;
    ++*line;
  }
  std::vector<std::string> taken;
  CheckLogNames(file, seen.count("columns") ? seen["columns"] : 1, "columns", p.extra_columns, taken);
  CheckLogNames(file, seen.count("fields") ? seen["fields"] : 1, "fields", p.fields, taken);
  return at;
}


}  // namespace

bool Protocol::Extended() const { return has_settings || has_screen_columns || order_used.has_value(); }

std::optional<RunOrder> ParseRunOrder(const std::string& word) {
  if (word == "as-written") return RunOrder::kAsWritten;
  if (word == "random") return RunOrder::kRandom;
  if (word == "latin") return RunOrder::kLatin;
  return std::nullopt;
}

const char* RunOrderName(RunOrder order) {
  switch (order) {
    case RunOrder::kRandom:
      return "random";
    case RunOrder::kLatin:
      return "latin";
    case RunOrder::kAsWritten:
      break;
  }
  return "as-written";
}

uint64_t Fnv1a64(const std::string& text) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::vector<std::size_t> WilliamsRow(std::size_t n, uint64_t place) {
  std::vector<std::size_t> row(n);
  if (n == 0) return row;
  const uint64_t places = n % 2 == 0 ? n : 2 * n;
  place %= places;
  const std::size_t shift = static_cast<std::size_t>(place % n);
  // The first row is 0, 1, n-1, 2, n-2, ...; the others add their number.
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t first = k == 0 ? 0 : k % 2 == 1 ? (k + 1) / 2 : n - k / 2;
    row[k] = (first + shift) % n;
  }
  if (place >= n) std::reverse(row.begin(), row.end());
  return row;
}

void ApplyOrder(Protocol& protocol, RunOrder order) {
  protocol.order_used = order;
  if (order == RunOrder::kAsWritten) return;
  uint64_t place = 0;
  if (order == RunOrder::kLatin) {
    const std::string& id = protocol.participant;
    size_t digits = id.size();
    while (digits > 0 && id[digits - 1] >= '0' && id[digits - 1] <= '9') --digits;
    if (digits == id.size())
      throw ProtocolError("participant ID " + Quoted(id) +
                          " ends in no number; the latin order places a participant by it (P07 takes place 7)");
    // The last 18 digits fit; only the number modulo the square's size counts.
    for (size_t i = id.size() - digits > 18 ? id.size() - 18 : digits; i < id.size(); ++i)
      place = place * 10 + static_cast<uint64_t>(id[i] - '0');
  }
  std::mt19937_64 random(Fnv1a64(protocol.participant));
  std::vector<ProtocolRow>& rows = protocol.rows;
  for (size_t b = 0; b < rows.size();) {
    size_t e = b + 1;
    while (e < rows.size() && rows[e].block == rows[b].block) ++e;
    const size_t n = e - b;
    std::vector<size_t> pick(n);
    if (order == RunOrder::kLatin) {
      pick = WilliamsRow(n, place);
    } else {
      // Fisher-Yates written out, so that an order never depends on the
      // standard library's shuffle. The modulo's bias is below 2^-50 here.
      for (size_t i = 0; i < n; ++i) pick[i] = i;
      for (size_t i = n - 1; i > 0; --i) std::swap(pick[i], pick[random() % (i + 1)]);
    }
    std::vector<ProtocolRow> block(rows.begin() + b, rows.begin() + e);
    for (size_t i = 0; i < n; ++i) rows[b + i] = std::move(block[pick[i]]);
    b = e;
  }
}

Protocol ParseProtocol(const std::string& file, const std::string& raw) {
  std::string text = raw;
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);  // spreadsheets write a byte-order mark
  CheckText(file, text);
  Protocol p;
  p.file = file;
  int header_line = 1;
  const size_t header_at = ReadSettings(file, text, p, &header_line);
  const std::vector<CsvRecord> records = SplitCsv(file, text, header_at, header_line);
  if (records.empty()) Fail(file, header_line, "no header row (the file is empty)");

  const CsvRecord& header = records.front();
  std::map<std::string, size_t> column;
  for (size_t k = 0; k < header.fields.size(); ++k) {
    const std::string& name = header.fields[k];
    const bool extra =
        std::find(p.extra_columns.begin(), p.extra_columns.end(), name) != p.extra_columns.end();
    if (!IsKnownColumn(name) && !extra) {
      if (p.has_settings)
        Fail(file, header.line, "unknown column " + Quoted(name) +
                                    " (the columns are difficulty, disturbance, name, block, instructions, "
                                    "results, and those of '# columns:')");
      Fail(file, header.line,
           "unknown column " + Quoted(name) + " (the columns are difficulty, disturbance, name, block)");
    }
    if (extra && IsKnownColumn(name))
      Fail(file, header.line, "'# columns:' names " + Quoted(name) + ", a column of its own");
    if (!column.emplace(name, k).second) Fail(file, header.line, "column " + Quoted(name) + " twice");
  }
  for (const std::string& name : p.extra_columns) {
    if (!column.count(name)) Fail(file, header.line, "'# columns:' names " + Quoted(name) + ", not in the header");
  }
  for (const char* required : {"difficulty", "disturbance"}) {
    if (!column.count(required)) Fail(file, header.line, std::string("missing column '") + required + "'");
  }
  if (records.size() == 1) Fail(file, header.line, "no runs after the header row");
  p.has_screen_columns = column.count("instructions") || column.count("results");

  for (size_t r = 1; r < records.size(); ++r) {
    const CsvRecord& rec = records[r];
    if (rec.fields.size() != header.fields.size())
      Fail(file, rec.line,
           std::to_string(rec.fields.size()) + " fields where the header has " + std::to_string(header.fields.size()));
    ProtocolRow row;
    row.line = rec.line;
    row.run = static_cast<int>(r);
    row.difficulty = ParseInRange(file, rec.line, "difficulty", rec.fields[column["difficulty"]], 1, 3);
    row.disturbance = ParseInRange(file, rec.line, "disturbance", rec.fields[column["disturbance"]], 1, 10);
    row.name_pattern = column.count("name") ? rec.fields[column["name"]] : kDefaultNamePattern;
    CheckNotFormula(file, rec.line, "name", row.name_pattern);
    CheckNamePattern(file, rec.line, row.name_pattern);
    if (column.count("block")) row.block = rec.fields[column["block"]];
    CheckNotFormula(file, rec.line, "block", row.block);
    for (const std::string& name : p.extra_columns) {
      row.extra.push_back(rec.fields[column[name]]);
      CheckNotFormula(file, rec.line, name, row.extra.back());
    }
    if (column.count("instructions")) row.instructions = rec.fields[column["instructions"]];
    if (column.count("results")) {
      const std::string& value = rec.fields[column["results"]];
      if (value != "yes" && value != "no" && !value.empty())
        Fail(file, rec.line, "results " + Quoted(value) + " is not yes or no");
      row.show_results = value != "no";
    }
    p.rows.push_back(std::move(row));
  }
  return p;
}

Protocol LoadProtocol(const std::string& file) {
  const std::string prefix = "Cannot read " + file + ": ";
  // Not blocking: a FIFO given as the protocol would hold the program before
  // any window, where no one could tell why.
  const int fd = tk::OpenToRead(file);
  if (fd < 0) tk::RaiseErrno(errno, prefix);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    tk::RaiseErrno(err, prefix);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw ProtocolError(file + ": " + tk::FileKind(st.st_mode) + ", not a conditions file");
  }
  // Read one byte past the limit, so a growing or special file is caught too.
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      tk::RaiseErrno(err, prefix);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxProtocolBytes) {
      ::close(fd);
      throw ProtocolError(file + ": over 1 MiB, too large for a conditions file");
    }
  }
  ::close(fd);
  return ParseProtocol(file, text);
}

namespace {

// Stands for the participant in a name before the ID is known: a control
// character, which neither a pattern nor a block may hold, so that nothing
// else in a name can look like it.
constexpr char kParticipantMark = '\x01';

// The name as a message shows it: "{participant}" where the ID will go.
std::string ShownName(const std::string& name) {
  return ReplaceAll(name, std::string(1, kParticipantMark), "{participant}");
}

// The row's name with the row's own values in it and kParticipantMark for
// the participant. The ID goes in last, so that nothing of it is read as a
// field. Raises for a {block} that spoils the name, which no ID can mend.
std::string NameTemplate(const Protocol& protocol, const ProtocolRow& row) {
  char run[16];
  std::snprintf(run, sizeof run, "%02d", row.run);
  std::string name = ReplaceAll(ReplaceAll(row.name_pattern, "{participant}", std::string(1, kParticipantMark)),
                                "{run}", run);
  name = ReplaceAll(name, "{difficulty}", std::to_string(row.difficulty));
  name = ReplaceAll(name, "{disturbance}", std::to_string(row.disturbance));
  if (name.find("{block}") != std::string::npos) {
    // A block's text is free; in a file name it must pass the name's rules.
    name = ReplaceAll(name, "{block}", row.block);
    if (name.empty()) Fail(protocol.file, row.line, "name " + Quoted(row.name_pattern) + " is empty with block ''");
    if (row.block.find_first_of("/\\") != std::string::npos ||
        std::any_of(row.block.begin(), row.block.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
      Fail(protocol.file, row.line,
           "name " + Quoted(ShownName(name)) + " (block " + Quoted(row.block) +
               ") holds a /, \\ or a control character; records are kept in the working folder");
  }
  return name;
}

void CheckLength(const Protocol& protocol, const ProtocolRow& row, const std::string& name) {
  if (name.size() + std::char_traits<char>::length(kLongestSuffix) > NAME_MAX)
    Fail(protocol.file, row.line, "name " + Quoted(ShownName(name)) + " is too long for a file name");
}

// Refuses a name that an earlier row has already.
void CheckUnique(const Protocol& protocol, const ProtocolRow& row, const std::string& name,
                 std::map<std::string, int>& first_line) {
  const auto [it, fresh] = first_line.emplace(name, row.line);
  if (!fresh)
    Fail(protocol.file, row.line,
         "name " + Quoted(ShownName(name)) + " is used again (first on line " + std::to_string(it->second) + ")");
}

}  // namespace

std::vector<std::string> CheckNamesBeforeParticipant(const Protocol& protocol) {
  std::vector<std::string> names;
  std::map<std::string, int> first_line;
  for (const ProtocolRow& row : protocol.rows) {
    const std::string name = NameTemplate(protocol, row);
    // The mark counts as the shortest ID, one character: too long then is
    // too long for every ID.
    CheckLength(protocol, row, name);
    // Rows alike but for the participant have one name whatever the ID.
    CheckUnique(protocol, row, name, first_line);
    names.push_back(name.find(kParticipantMark) == std::string::npos ? name : std::string());
  }
  return names;
}

void AssignParticipant(Protocol& protocol, const std::string& participant) {
  CheckParticipantId(participant);
  protocol.participant = participant;
  std::map<std::string, int> first_line;
  for (ProtocolRow& row : protocol.rows) {
    row.name = ReplaceAll(NameTemplate(protocol, row), std::string(1, kParticipantMark), participant);
    CheckLength(protocol, row, row.name);
    CheckUnique(protocol, row, row.name, first_line);
  }
}

namespace {

// Whether the file lies in the working folder, where the records go.
bool InWorkingFolder(const std::string& file) {
  const size_t slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  struct stat here, there;
  return ::stat(".", &here) == 0 && ::stat(folder.c_str(), &there) == 0 && here.st_dev == there.st_dev &&
         here.st_ino == there.st_ino;
}

bool EndsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

void CheckNotAnOutput(const std::string& file, const std::vector<ProtocolRow>& rows,
                      const std::vector<std::string>& names, const std::string& participant) {
  if (!InWorkingFolder(file)) return;
  const std::string base = file.substr(file.rfind('/') == std::string::npos ? 0 : file.rfind('/') + 1);
  const std::string rename = "; rename it, or keep it in another folder than the records";
  // olvenk-fit takes every such file beside the records for one.
  for (const auto& [ending, what] : {std::pair<std::string, std::string>{".session.csv", "a session log"},
                                     {".frames.csv", "a run's frame log"}}) {
    if (EndsWith(base, ending))
      throw ProtocolError(file + ": a conditions file named like " + what + " (NAME" + ending +
                          ") beside the records would be taken for one" + rename);
  }
  const auto clash = [&](const std::string& output, const std::string& what) {
    if (base == output)
      throw ProtocolError(file + ": the conditions file has the name of " + what + ", which the session writes" +
                          rename);
  };
  if (!participant.empty()) clash("." + participant + ".session.lock", "the participant's session lock");
  for (size_t k = 0; k < rows.size() && k < names.size(); ++k) {
    if (names[k].empty()) continue;
    const std::string run = "run " + std::to_string(rows[k].run) + "'s ";
    clash(names[k] + ".dat", run + "record");
    clash(names[k] + ".dat~", run + "earlier record, kept when it is replaced");
    clash(names[k] + ".frames.csv~", run + "earlier frame log, kept when it is replaced");
  }
}

std::string SessionTitle(const Protocol& protocol, std::size_t row_index) {
  (void)protocol.rows.at(row_index);
  return "olvenk \u2014 " + protocol.participant + ", run " + std::to_string(row_index + 1) +
         " of " + std::to_string(protocol.rows.size());
}

}  // namespace olvenk
