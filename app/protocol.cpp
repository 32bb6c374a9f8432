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

#include "toolkit/errors.h"
#include "toolkit/fileio.h"

namespace olvenk {
namespace {

constexpr const char* kDefaultNamePattern = "{participant}_{run}";
// The longest file made from a record's name is its frame log.
constexpr const char* kLongestSuffix = ".frames.csv";

[[noreturn]] void Fail(const std::string& file, int line, const std::string& what) {
  throw ProtocolError(file + ":" + std::to_string(line) + ": " + what);
}

// A field as the file shows it, for messages: quoted, control bytes escaped.
std::string Quoted(const std::string& text) {
  std::string out = "'";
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
    cp = (cp << 6) | (cc & 0x3f);
  }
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

struct CsvRecord {
  int line = 0;
  std::vector<std::string> fields;
  std::vector<bool> quoted;
};

// RFC 4180 records: fields split by commas, a field in double quotes may hold
// commas, line breaks and "" for a quote. CR LF and LF both end a record.
std::vector<CsvRecord> SplitCsv(const std::string& file, const std::string& text) {
  std::vector<CsvRecord> records;
  size_t i = 0;
  int line = 1;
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
  if (b != e && *b == '+') ++b;
  const auto [p, ec] = std::from_chars(b, e, value);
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
  // Only the two known fields; a typo like {partcipant} must not become part
  // of every record's name.
  for (size_t open = pattern.find('{'); open != std::string::npos; open = pattern.find('{', open + 1)) {
    const size_t close = pattern.find('}', open);
    if (close == std::string::npos) break;
    const std::string field = pattern.substr(open, close - open + 1);
    if (field != "{participant}" && field != "{run}" && field.find('{', 1) == std::string::npos)
      Fail(file, line, "name " + Quoted(pattern) + " has the unknown field " + field +
                           " (known: {participant}, {run})");
  }
}

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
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

Protocol ParseProtocol(const std::string& file, const std::string& raw) {
  std::string text = raw;
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);  // spreadsheets write a byte-order mark
  CheckText(file, text);
  const std::vector<CsvRecord> records = SplitCsv(file, text);
  if (records.empty()) Fail(file, 1, "no header row (the file is empty)");

  const CsvRecord& header = records.front();
  std::map<std::string, size_t> column;
  for (size_t k = 0; k < header.fields.size(); ++k) {
    const std::string& name = header.fields[k];
    if (name != "difficulty" && name != "disturbance" && name != "name" && name != "block")
      Fail(file, header.line,
           "unknown column " + Quoted(name) + " (the columns are difficulty, disturbance, name, block)");
    if (!column.emplace(name, k).second) Fail(file, header.line, "column " + Quoted(name) + " twice");
  }
  for (const char* required : {"difficulty", "disturbance"}) {
    if (!column.count(required)) Fail(file, header.line, std::string("missing column '") + required + "'");
  }
  if (records.size() == 1) Fail(file, header.line, "no runs after the header row");

  Protocol p;
  p.file = file;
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

void AssignParticipant(Protocol& protocol, const std::string& participant) {
  CheckParticipantId(participant);
  protocol.participant = participant;
  std::map<std::string, int> first_line;
  for (ProtocolRow& row : protocol.rows) {
    char run[16];
    std::snprintf(run, sizeof run, "%02d", row.run);
    row.name = ReplaceAll(ReplaceAll(row.name_pattern, "{participant}", participant), "{run}", run);
    if (row.name.size() + std::char_traits<char>::length(kLongestSuffix) > NAME_MAX)
      Fail(protocol.file, row.line, "name " + Quoted(row.name) + " is too long for a file name");
    const auto [it, fresh] = first_line.emplace(row.name, row.line);
    if (!fresh)
      Fail(protocol.file, row.line,
           "name " + Quoted(row.name) + " is used again (first on line " + std::to_string(it->second) + ")");
  }
}

std::string SessionTitle(const Protocol& protocol, std::size_t row_index) {
  return "olvenk \u2014 " + protocol.participant + ", run " + std::to_string(protocol.rows.at(row_index).run) +
         " of " + std::to_string(protocol.rows.size());
}

}  // namespace olvenk
