// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/olvenk_fit/participants.h"

#include <filesystem>
#include <stdexcept>

namespace fit {

// Reads a participant from a record's file name and puts run names in order. RunName strips the
// folder and the ending first, and ParticipantRule then takes the participant from what is left,
// either by cutting at the first "_" or by searching with the user's expression. RunNameLess
// orders names that have already been through RunName; it does no stripping itself.
std::string RunName(const std::string& record) {
  std::string base = std::filesystem::path(record).filename().string();
  if (base.size() > 4) {
    std::string end = base.substr(base.size() - 4);
    for (char& c : end)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (end == ".dat") base.resize(base.size() - 4);
  }
  return base;
}

ParticipantRule::ParticipantRule(const std::string& regex) {
  if (regex.empty()) {
    description_ = "the text before the first _";
    return;
  }
  custom_ = true;
  description_ = "--participant " + regex;
  try {
    regex_ = std::regex(regex, std::regex::ECMAScript);
  } catch (const std::regex_error& e) {
    throw std::invalid_argument("--participant '" + regex + "' is not a valid regular expression: " + e.what());
  }
  // Of reads m[1], so an expression without a group could never yield a participant.
  if (regex_.mark_count() < 1)
    throw std::invalid_argument("--participant '" + regex + "' has no capture group for the participant");
}

std::optional<std::string> ParticipantRule::Of(const std::string& record) const {
  const std::string name = RunName(record);
  std::string id;
  if (!custom_) {
    const size_t cut = name.find('_');
    if (cut == std::string::npos) return std::nullopt;
    id = name.substr(0, cut);
  } else {
    std::smatch m;
    // The search may match anywhere in the name. A group inside an optional part can stay
    // unmatched although the whole expression matches.
    if (!std::regex_search(name, m, regex_) || !m[1].matched) return std::nullopt;
    id = m[1].str();
  }
  if (id.empty()) return std::nullopt;
  return id;
}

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
      // Without leading zeros the longer run is the larger number: 9 comes before 10. Nothing is
      // converted, so long digit runs cannot overflow.
      if (ie - is != je - js) return ie - is < je - js ? -1 : 1;
      if (const int c = a.compare(is, ie - is, b, js, je - js); c != 0) return c;
      i = ie;
      j = je;
    } else {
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

// "P1_1" and "P1_01" are level in natural order; the byte comparison then separates them, so only
// identical names tie.
bool RunNameLess(const std::string& a, const std::string& b) {
  if (const int c = NaturalCompare(a, b); c != 0) return c < 0;
  return a < b;
}

}  // namespace fit
