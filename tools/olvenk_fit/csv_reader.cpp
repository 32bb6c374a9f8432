// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/olvenk_fit/csv_reader.h"

#include <stdexcept>

namespace fit {

CsvReader::CsvReader(std::string_view text) : text_(text) {
  // The reader keeps only a view, so the text must outlive it.
  if (text_.substr(0, 3) == "\xEF\xBB\xBF") at_ = 3;
}

bool CsvReader::Next(std::vector<std::string>& fields, int& line) {
  const std::string_view text = text_;
  // A reference, so that each step forward is kept for the next call.
  size_t& i = at_;
  for (;;) {
    // Blank lines between records are skipped unkept.
    if (i < text.size() && text[i] == '\n') {
      ++i;
      ++line_;
      continue;
    }
    if (i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n') {
      i += 2;
      ++line_;
      continue;
    }
    break;
  }
  if (i >= text.size()) return false;
  // Starts with one empty field, so back() is always valid; "a," gives "a" and "".
  fields.assign(1, std::string());
  line = line_;
  while (i < text.size()) {
    const char c = text[i];
    // A quote opens quoting only while the field is empty; in ab"c it is an ordinary character.
    if (c == '"' && fields.back().empty()) {
      // A quoted field, up to the quote that is not doubled.
      const int opened = line_;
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
        // Line ends inside quotes count too, which keeps later records' line numbers right.
        if (text[i] == '\n') ++line_;
        fields.back() += text[i++];
      }
    } else if (c == ',') {
      fields.emplace_back();
      ++i;
    } else if (c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      i += c == '\r' ? 2 : 1;
      ++line_;
      return true;
    } else {
      fields.back() += c;
      ++i;
    }
  }
  // The last record needs no line end; the next call then returns false.
  return true;
}

}  // namespace fit
