// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// A program's options as one table, from which its usage line, its help and
// its parser all come, so that none of the three can leave an option out.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tk {

// A command line a program refuses; what() names the offending argument.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where an option stands in the usage line.
enum class InUsage {
  kOptional,     // " [--png FILE]"
  kOr,           // inside the bracket before: "[--auto | --fit-all]"
  kWithin,       // nested in the bracket before: "[--predict FITS.csv [--from NAME]]"
  kBeside,       // after a kWithin, in the same bracket: "[--protocol FILE [--participant ID] [--order ORDER]]"
  kAlternative,  // the whole line's alternative: " | --version"
  kLeftOut,      // only in the help
};

struct CommandOption {
  std::string name;   // "--gain"
  std::string value;  // the value's letter in the usage and help, "G"; empty for a flag
  // The help's text; a line end in it goes on under the text's column.
  std::string help;
  InUsage usage = InUsage::kOptional;
  // What the option sets, given its value (empty for a flag); throws
  // UsageError for a value it refuses. Empty: the option is answered
  // before the table is parsed (--version), and reads here as unknown.
  std::function<void(const std::string& value)> set;
};

// "usage: PROGRAM [--a A] [--b | --c] OPERANDS", without a line end.
std::string UsageLine(const std::string& program, const std::vector<CommandOption>& table,
                      const std::string& operands);

// One block per option: two spaces, the option and its value's letter, then
// the help from column `column` (counted after the two), or from the next
// line when the option is wider than that.
std::string OptionsHelp(const std::vector<CommandOption>& table, size_t column);

// How the parser meets what is not in the table.
enum class Unknown {
  // An unknown option is refused ("unknown option --x"), "--" ends the
  // options, the rest are operands, and a missing value reads "option
  // --png needs a value".
  kRefuse,
  // Anything not in the table is left for another parser (Qt's) and given
  // back; a missing value reads "--protocol needs a value".
  kLeave,
};

// Calls the options' setters in the order given, each value taken as
// "--name value" or "--name=value". Returns the operands (kRefuse) or the
// arguments left alone (kLeave), in their order. Throws UsageError.
std::vector<std::string> ParseCommandLine(const std::vector<CommandOption>& table,
                                          const std::vector<std::string>& args, Unknown unknown);

}  // namespace tk
