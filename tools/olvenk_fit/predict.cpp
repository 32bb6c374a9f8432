// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/olvenk_fit/predict.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "toolkit/errors.h"

namespace fit {

namespace {

// Larger than any table of fits a study makes, small enough to read whole.
constexpr std::streamoff kMaxFitsBytes = 64 << 20;

double ParseReal(const std::string& where, const std::string& column, const std::string& text, double min,
                 double max) {
  const char* first = text.c_str();
  char* end = nullptr;
  const double v = std::strtod(first, &end);
  if (text.empty() || end != first + text.size() || !std::isfinite(v) || v < min || v > max) {
    std::ostringstream s;
    s << where << column << " '" << text << "' is not a number";
    if (std::isfinite(min)) s << " " << min << ".." << max;
    throw tk::Error(s.str());
  }
  return v;
}

int32_t ParseWhole(const std::string& where, const std::string& column, const std::string& text, int32_t min,
                   int32_t max) {
  int32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < min || v > max)
    throw tk::Error(where + column + " '" + text + "' is not a whole number " + std::to_string(min) + ".." +
                    std::to_string(max));
  return v;
}

}  // namespace

std::vector<std::vector<std::string>> ParseCsv(std::string_view text, std::vector<int>* lines) {
  std::vector<std::vector<std::string>> records;
  if (lines) lines->clear();
  int line = 1;
  size_t i = 0;
  while (i < text.size()) {
    std::vector<std::string> fields(1);
    const int first_line = line;
    bool end_of_record = false;
    while (i < text.size() && !end_of_record) {
      const char c = text[i];
      if (c == '"' && fields.back().empty()) {
        // A quoted field, up to the quote that is not doubled.
        const int opened = line;
        ++i;
        for (;;) {
          if (i >= text.size()) throw std::invalid_argument("line " + std::to_string(opened) + ": a quote is not closed");
          if (text[i] == '"') {
            if (i + 1 < text.size() && text[i + 1] == '"') {
              fields.back() += '"';
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          if (text[i] == '\n') ++line;
          fields.back() += text[i++];
        }
      } else if (c == ',') {
        fields.emplace_back();
        ++i;
      } else if (c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
        i += c == '\r' ? 2 : 1;
        ++line;
        end_of_record = true;
      } else {
        fields.back() += c;
        ++i;
      }
    }
    records.push_back(std::move(fields));
    if (lines) lines->push_back(first_line);
  }
  return records;
}

std::vector<FitsRow> ReadFitsCsv(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) tk::RaiseErrno(errno, "Cannot open " + path + ": ");
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size > kMaxFitsBytes) throw tk::Error(path + " is larger than 64 MiB; not a table of fits");
  in.seekg(0);
  std::string text(static_cast<size_t>(std::max<std::streamoff>(size, 0)), '\0');
  if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) tk::RaiseErrno(errno, "Cannot read " + path + ": ");
  return ParseFitsCsv(text, path);
}

std::vector<FitsRow> ParseFitsCsv(std::string_view text, const std::string& path) {
  std::vector<int> lines;
  std::vector<std::vector<std::string>> records;
  try {
    records = ParseCsv(text, &lines);
  } catch (const std::invalid_argument& e) {
    throw tk::Error(path + ": " + e.what());
  }
  if (records.empty()) throw tk::Error(path + " is empty; it needs a header line and rows");
  const std::vector<std::string>& header = records[0];
  std::map<std::string, size_t> column;
  for (size_t c = 0; c < header.size(); ++c) column.emplace(header[c], c);
  const char* const needed[] = {"record", "gain", "delay", "leak", "reference"};
  size_t at[5];
  for (size_t k = 0; k < 5; ++k) {
    const auto it = column.find(needed[k]);
    if (it == column.end())
      throw tk::Error(path + ":1: no column " + needed[k] + " (the header of olvenk-fit's rows is needed)");
    at[k] = it->second;
  }

  std::vector<FitsRow> rows;
  for (size_t r = 1; r < records.size(); ++r) {
    const std::vector<std::string>& f = records[r];
    const std::string where = path + ":" + std::to_string(lines[r]) + ": ";
    if (f.size() != header.size())
      throw tk::Error(where + std::to_string(f.size()) + " fields where the header has " +
                      std::to_string(header.size()));
    FitsRow row;
    row.line = lines[r];
    row.record = f[at[0]];
    row.params.gain = ParseReal(where, "gain", f[at[1]], -HUGE_VAL, HUGE_VAL);
    row.params.delay = ParseWhole(where, "delay", f[at[2]], 0, 16);
    row.params.leak = ParseReal(where, "leak", f[at[3]], 0, 100);
    row.params.reference = ParseWhole(where, "reference", f[at[4]], -100, 100);
    rows.push_back(std::move(row));
  }
  if (rows.empty()) throw tk::Error(path + " has a header but no rows");
  return rows;
}

const FitsRow& RowNamed(const std::vector<FitsRow>& rows, const std::string& name, const std::string& path) {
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
  if (const FitsRow* r = pick([&](const FitsRow& r) { return r.record == name; })) return *r;
  const std::string run = RunName(name);
  if (const FitsRow* r = pick([&](const FitsRow& r) { return RunName(r.record) == run; })) return *r;
  throw tk::Error("--from " + name + ": no row of " + path + " has that record");
}

const FitsRow& PreviousRun(const std::vector<FitsRow>& rows, const std::string& record, const ParticipantRule& rule,
                           const std::string& path) {
  const std::optional<std::string> who = rule.Of(record);
  if (!who) throw tk::Error("no participant in the name (read as " + rule.Describe() + ")");
  const std::string run = RunName(record);
  const FitsRow* best = nullptr;
  for (const FitsRow& r : rows) {
    if (rule.Of(r.record) != who) continue;
    const std::string name = RunName(r.record);
    if (!RunNameLess(name, run) || name == run) continue;
    if (!best || RunNameLess(RunName(best->record), name) ||
        (RunName(best->record) == name && best->record < r.record))
      best = &r;
  }
  if (!best) throw tk::Error("no earlier run of participant " + *who + " in " + path);
  return *best;
}

}  // namespace fit
