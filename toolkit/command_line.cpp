// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolkit/command_line.h"

#include <algorithm>
#include <optional>

namespace tk {

namespace {

std::string Shown(const CommandOption& o) { return o.value.empty() ? o.name : o.name + " " + o.value; }

// An entry without a set function serves the usage and help texts alone: parsing skips it and
// treats its name as unknown unless another entry of that name has one.
const CommandOption* Find(const std::vector<CommandOption>& table, const std::string& name) {
  for (const CommandOption& o : table)
    if (o.name == name && o.set) return &o;
  return nullptr;
}

}  // namespace

// Builds the line in table order, so an entry's place decides which brackets it joins. With a, b,
// c as kOptional, kWithin, kBeside the line grows from " [a]" to " [a [b]]" to " [a [b] [c]]".
std::string UsageLine(const std::string& program, const std::vector<CommandOption>& table,
                      const std::string& operands) {
  std::string line = "usage: " + program;
  // How many brackets close the last optional part: kOr and kWithin go
  // inside them.
  size_t open = 0;
  for (const CommandOption& o : table) {
    switch (o.usage) {
      case InUsage::kOptional:
        line += " [" + Shown(o) + "]";
        open = 1;
        break;
      case InUsage::kOr:
        line.insert(line.size() - open, " | " + Shown(o));
        break;
      case InUsage::kWithin:
        line.insert(line.size() - open, " [" + Shown(o) + "]");
        ++open;
        break;
      case InUsage::kBeside:
        // Steps back over one bracket fewer than kWithin, landing just after the innermost group.
        // This needs open to be at least 1, and the depth stays as it was.
        line.insert(line.size() - (open - 1), " [" + Shown(o) + "]");
        break;
      case InUsage::kAlternative:
        line += " | " + Shown(o);
        open = 0;
        break;
      case InUsage::kLeftOut:
        break;
    }
  }
  return operands.empty() ? line : line + " " + operands;
}

// Help texts start at 2 + column; an option too long for its column puts its text on the next line
// at that same indent.
std::string OptionsHelp(const std::vector<CommandOption>& table, size_t column) {
  const std::string indent(2 + column, ' ');
  std::string help;
  for (const CommandOption& o : table) {
    std::string option = Shown(o);
    // At least one space between the option and its text.
    if (option.size() < column)
      option.resize(column, ' ');
    else
      option += "\n" + indent;
    help += "  " + option;
    for (char c : o.help) {
      help += c;
      if (c == '\n') help += indent;
    }
    help += '\n';
  }
  return help;
}

// Setters run as their arguments are met, so those before a faulty argument have already taken
// effect when UsageError is thrown. A repeated option calls its setter again.
std::vector<std::string> ParseCommandLine(const std::vector<CommandOption>& table,
                                          const std::vector<std::string>& args, Unknown unknown) {
  std::vector<std::string> rest;
  const bool refuse = unknown == Unknown::kRefuse;
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" counts as an operand, as does everything after "--".
    if (refuse && (options_done || arg.size() < 2 || arg[0] != '-')) {
      rest.push_back(arg);
      continue;
    }
    if (refuse && arg == "--") {
      options_done = true;
      continue;
    }
    std::string name = arg;
    std::optional<std::string> inline_value;
    // Only the first '=' splits, so "--a=b=c" gives the value "b=c", and "--a=" gives an empty
    // value that still counts as present.
    if (const size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      inline_value = arg.substr(eq + 1);
    }
    const CommandOption* option = Find(table, name);
    // Left alone, a flag is only ever the whole argument.
    if (!refuse && option && option->value.empty() && inline_value) option = nullptr;
    if (!option) {
      if (refuse) throw UsageError("unknown option " + name);
      rest.push_back(arg);
      continue;
    }
    if (option->value.empty()) {
      if (inline_value) throw UsageError("option " + name + " takes no value");
      option->set("");
      continue;
    }
    if (!inline_value) {
      if (i + 1 >= args.size()) throw UsageError((refuse ? "option " : "") + name + " needs a value");
      // The next argument is taken as it stands, even if it begins with '-'.
      inline_value = args[++i];
    }
    option->set(*inline_value);
  }
  return rest;
}

}  // namespace tk
