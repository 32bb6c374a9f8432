// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// Which records belong to whom: a record's participant and run are read
// from its file name, as the window program's study protocol names them
// ("P07_03.dat": participant P07, run 03).
#pragma once

#include <optional>
#include <regex>
#include <string>

namespace fit {

// The record's file name without its folder and without a ".dat" ending
// (any case): the text the participant is read from and runs are ordered by.
std::string RunName(const std::string& record);

class ParticipantRule {
 public:
  // Empty: the text before the first "_". Otherwise an ECMAScript regular
  // expression searched in the run name, whose first capture group is the
  // participant. Throws std::invalid_argument for an expression that does
  // not compile or has no capture group, naming what is wrong.
  explicit ParticipantRule(const std::string& regex = {});

  // The participant of a record; empty when the name has none (no "_", or
  // nothing before it; no match, or an empty group).
  std::optional<std::string> Of(const std::string& record) const;

  // How the rule reads names, for messages.
  const std::string& Describe() const { return description_; }

 private:
  bool custom_ = false;
  std::regex regex_;
  std::string description_;
};

// Natural order of run names: digit runs compare as numbers ("P1_9" before
// "P1_10"), the rest byte by byte; names that compare equal that way fall
// back to plain byte order. Strict weak order.
bool RunNameLess(const std::string& a, const std::string& b);

}  // namespace fit
