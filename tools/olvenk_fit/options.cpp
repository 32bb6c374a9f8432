// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/olvenk_fit/options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <functional>
#include <iterator>
#include <thread>

#include "analysis/parameters.h"
#include "toolkit/errors.h"
#include "tools/olvenk_fit/participants.h"

namespace fit {

namespace {

// Accepts an optional sign and decimal digits, and nothing else: "+12" gives 12, while "", "1.5",
// " 5" and "12x" are refused. A number too large for 64 bits gets the same message.
int64_t ParseWhole(const std::string& name, const std::string& text) {
  const char* first = text.data();
  const char* last = first + text.size();
  // std::from_chars understands a leading '-' but not a '+', so the plus is stepped over first.
  if (first != last && *first == '+') ++first;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(first, last, value);
  // The end pointer must have reached the end of the text: "12x" parses as 12 without an error
  // code, and only this test catches the rest.
  if (first == last || ec != std::errc() || end != last)
    throw UsageError("'" + text + "' is not a whole number for " + name);
  return value;
}

// The range is tested on the 64-bit value, before the narrowing cast, so that 4294967297 is
// refused rather than wrapped round to 1. The bounds passed in must themselves fit an int32_t.
int32_t ParseRanged(const std::string& name, const std::string& text, int64_t min, int64_t max) {
  const int64_t value = ParseWhole(name, text);
  if (value < min || value > max)
    throw UsageError(name + " " + text + " is out of range " + std::to_string(min) + ".." + std::to_string(max));
  return static_cast<int32_t>(value);
}

// The option's value, refused when empty with `why`.
std::function<void(const std::string&)> Text(std::string& field, const std::string& why) {
  // The field is held by reference and so must outlive the returned function; the message is
  // copied, since callers pass temporaries.
  return [&field, why](const std::string& value) {
    if (value.empty()) throw UsageError(why);
    field = value;
  };
}

// The value handed in is ignored; being called at all is what sets the flag.
std::function<void(const std::string&)> Flag(bool& field) {
  return [&field](const std::string&) { field = true; };
}

// Where each parameter's option goes, in the order of param::kAll.
void (*const kSetParameter[])(analysis::Params&, int32_t) = {
    [](analysis::Params& p, int32_t v) { p.gain = v; },
    [](analysis::Params& p, int32_t v) { p.delay = v; },
    [](analysis::Params& p, int32_t v) { p.leak = v; },
    [](analysis::Params& p, int32_t v) { p.reference = v; },
};
// OptionTable pairs the two tables by index. This catches a parameter added to only one of them,
// but not a different order, which would store values in the wrong fields.
static_assert(std::size(kSetParameter) == std::size(analysis::param::kAll));

std::string ListName(const std::string& list) { return list == "-" ? "standard input" : list; }

// The most of a --files-from list that is read. A pipe, a FIFO or a device
// can go on without end, and so would the read. A bound on the lines alone
// would not stop one endless line, nor one on a path's length endless
// short lines, so the bound is on the bytes: over 150,000 paths of 100
// characters, a hundred times a large study's list, while even a list of
// one-letter paths makes no more than a few hundred MB of records.
constexpr size_t kMaxListBytes = 16 << 20;
// Only for the message; it has to be changed together with kMaxListBytes (16 << 20 = 16777216
// bytes).
constexpr const char* kMaxListText = "16 MiB";

// The whole of --files-from's file, or of standard input for "-".
std::string ReadList(const std::string& list) {
  // Standard input is borrowed, not opened here, which is why every close below is skipped for it.
  const int fd = list == "-" ? STDIN_FILENO : ::open(list.c_str(), O_RDONLY | O_CLOEXEC);
  // The error number is an argument rather than read from errno inside, because a close before the
  // call may have overwritten errno.
  auto refuse = [&](int err) {
    return UsageError("Cannot read --files-from " + ListName(list) + ": " + tk::IoMessageForErrno(err));
  };
  // Closes the descriptor and returns the exception for the caller to throw; the descriptor must
  // not be used afterwards.
  auto too_long = [&] {
    if (fd != STDIN_FILENO) ::close(fd);
    return UsageError("--files-from " + ListName(list) + " holds more than " + kMaxListText +
                      ", the most a list of records may hold");
  };
  if (fd < 0) throw refuse(errno);
  struct stat st {};
  // If fstat fails, the early checks are skipped and the read loop alone decides, with its own
  // error and size tests.
  const bool stated = ::fstat(fd, &st) == 0;
  if (stated && S_ISDIR(st.st_mode)) {
    if (fd != STDIN_FILENO) ::close(fd);
    throw UsageError("--files-from " + ListName(list) + " is a folder: give the folder itself as a RECORD");
  }
  // A file too long is refused unread.
  if (stated && S_ISREG(st.st_mode) && static_cast<unsigned long long>(st.st_size) > kMaxListBytes) throw too_long();
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before the close, which can change errno.
      const int err = errno;
      if (fd != STDIN_FILENO) ::close(fd);
      throw refuse(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // The size from fstat covers regular files only, so pipes and devices are bounded here. The
    // test follows the append: the text can overshoot the limit by at most one buffer, and a list
    // of exactly 16 MiB still passes.
    if (text.size() > kMaxListBytes) throw too_long();
  }
  if (fd != STDIN_FILENO) ::close(fd);
  return text;
}

// Width of the option column of the help, after its indent of two.
constexpr size_t kHelpOptionWidth = 13;

}  // namespace

// One table serves the parser, the usage line and the help, so an option added here appears in all
// three. Its functions write into `o` by reference: `o` must stay alive and in place for as long
// as the table is used.
std::vector<tk::CommandOption> OptionTable(Options& o) {
  using tk::InUsage;
  std::vector<tk::CommandOption> table;
  for (size_t k = 0; k < std::size(analysis::param::kAll); ++k) {
    const analysis::param::Parameter& p = analysis::param::kAll[k];
    const std::string name = std::string("--") + p.name;
    auto* const set = kSetParameter[k];
    // The placeholder is the name's first letter in upper case, so "gain" shows as G, the letter
    // --auto's text refers to. The setter copies `set` and `name`, which end with the loop pass,
    // but refers to `p`, which is an element of kAll and outlives it.
    table.push_back({name, std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(p.name[0])))),
                     std::string(p.meaning) + ", " + std::to_string(p.min) + ".." + std::to_string(p.max) +
                         " (default " + std::to_string(p.initial) + ")",
                     InUsage::kOptional, [&o, set, name, &p](const std::string& value) {
                       set(o.params, ParseRanged(name, value, p.min, p.max));
                     }});
  }
  const std::vector<tk::CommandOption> others = {
      {"--auto", "", "search the gain as the Auto button does, from G", InUsage::kOptional, Flag(o.auto_gain)},
      {"--fit-all", "", "fit gain, delay, leak and reference together", InUsage::kOr, Flag(o.fit_all)},
      {"--trace", "", "print the samples (person, target, model) instead of the row; one RECORD",
       InUsage::kOptional, Flag(o.trace)},
      {"--png", "FILE", "also save the results screen (1280 x 720) as a PNG; one RECORD", InUsage::kOptional,
       Text(o.png, "option --png needs a file name")},
      {"--report", "DIR", "also write DIR/fits.csv, a picture per record and DIR/index.html", InUsage::kOptional,
       Text(o.report, "option --report needs a folder name")},
      {"--jobs", "N", "records analysed in parallel (default: the number of cores)", InUsage::kOptional,
       [&o](const std::string& value) { o.jobs = static_cast<unsigned>(ParseRanged("--jobs", value, 1, 4096)); }},
      {"--predict", "FITS.csv",
       "simulate each record with the parameters of a row of FITS.csv (a table\n"
       "olvenk-fit wrote): the previous run of its participant, or --from's",
       InUsage::kOptional, Text(o.predict, "option --predict needs a file name")},
      {"--from", "NAME", "with --predict: the row of record NAME for every record", InUsage::kWithin,
       Text(o.from, "option --from needs a record name")},
      {"--study", "", "after the rows, compare the runs of each participant (study.csv)", InUsage::kOptional,
       Flag(o.study)},
      {"--exclude-block", "NAME",
       "leave the runs of block NAME (the session log's) out of the study and\n"
       "of --predict; may be given more than once",
       InUsage::kOptional,
       [&o](const std::string& value) {
         // Adds to a list where Text would overwrite, so that the option can be repeated. Refusing
         // an empty name also matters to ParseOptions, which compares these names with block
         // options that are empty when not given.
         if (value.empty()) throw UsageError("option --exclude-block needs a block name");
         o.exclude_blocks.push_back(value);
       }},
      {"--train-block", "A",
       "with --study and --test-block: predict each participant's runs of\n"
       "block B from the median of their fits in block A",
       InUsage::kOptional, Text(o.train_block, "option --train-block needs a block name")},
      {"--test-block", "B", "with --study and --train-block: the block predicted", InUsage::kOptional,
       Text(o.test_block, "option --test-block needs a block name")},
      {"--participant", "REGEX",
       "the participant is REGEX's first group in the file name (default:\n"
       "the text before the first _)",
       InUsage::kOptional, Text(o.participant, "option --participant needs a regular expression")},
      {"--files-from", "FILE",
       "also analyse the records listed in FILE, one path a line (-: standard\n"
       "input)",
       InUsage::kOptional, Text(o.files_from, "option --files-from needs a file name")},
      {"--help", "", "this text", InUsage::kLeftOut, Flag(o.help)},
      // Answered by the program before its options are read.
      {"--version", "", "print the version and exit", InUsage::kLeftOut, nullptr},
  };
  table.insert(table.end(), others.begin(), others.end());
  return table;
}

// The Options object only gives the table's functions something to refer to; it is dropped once
// the text is made.
std::string UsageLine() {
  Options unused;
  return tk::UsageLine("olvenk-fit", OptionTable(unused), "[RECORD | FOLDER]...");
}

// Built during static initialisation, so initialisers in other source files must not rely on it
// being ready.
const std::string kUsage = UsageLine();

std::string HelpText() {
  Options unused;
  return "Analyses stored run records (.dat) with the control model and prints one CSV row per record.\n"
         "\n" +
         tk::OptionsHelp(OptionTable(unused), kHelpOptionWidth) +
         "\n"
         "A FOLDER stands for the .dat records in it (not in its subfolders), in name order.\n";
}

// Works in three steps: the command line fills the options, folders and the list are expanded into
// records, then the combinations are checked. Checking last makes the order of the options
// irrelevant and lets the record counts include what was expanded.
Options ParseOptions(const std::vector<std::string>& args) {
  Options o;
  // hardware_concurrency may return 0 when the number is unknown, and then one job is used. This
  // is set before parsing so that --jobs overrides it.
  const unsigned cores = std::thread::hardware_concurrency();
  o.jobs = cores > 0 ? cores : 1;
  const std::vector<std::string> operands = tk::ParseCommandLine(OptionTable(o), args, tk::Unknown::kRefuse);

  // Leaves before the checks, so --help works without a RECORD.
  if (o.help) return o;
  // A folder or a list in place of the records: a shell's limit on the
  // length of a command line stops long before a study does.
  for (const std::string& operand : operands) {
    // Filled, and read, only when stat succeeds. When it fails, a trailing slash decides: "runs/"
    // is treated as a folder and refused with the reason, while "runs" stays a record name.
    struct stat st;
    // A name like a record's stays a record, and fails as one if it is a folder.
    const bool folder = !operand.ends_with(".dat") &&
                        (::stat(operand.c_str(), &st) == 0 ? S_ISDIR(st.st_mode) : operand.ends_with('/'));
    if (!folder) {
      o.records.push_back(operand);
      continue;
    }
    // Expanded in place, so records keep the order of the operands; a record named twice is kept
    // twice.
    const std::vector<std::string> found = FolderRecords(operand);
    o.records.insert(o.records.end(), found.begin(), found.end());
  }
  // Listed records come after all operands, wherever --files-from stood on the command line.
  if (!o.files_from.empty()) {
    const std::vector<std::string> listed = ListedRecords(ReadList(o.files_from), ListName(o.files_from));
    o.records.insert(o.records.end(), listed.begin(), listed.end());
  }
  if (o.auto_gain && o.fit_all) throw UsageError("--auto and --fit-all exclude each other");
  // An empty folder or list has already thrown its own message, so this is reached only when
  // neither operands nor --files-from were given.
  if (o.records.empty()) throw UsageError("no RECORD given");
  // Counts records after expansion: a folder holding a single .dat file is accepted.
  if (!o.png.empty() && o.records.size() != 1) throw UsageError("--png takes exactly one RECORD");
  if (o.trace && o.records.size() != 1) throw UsageError("--trace takes exactly one RECORD");
  if (o.trace && !o.report.empty()) throw UsageError("--trace and --report exclude each other");
  if (!o.predict.empty() && (o.auto_gain || o.fit_all || o.study))
    throw UsageError("--predict takes the parameters from its file: not with --auto, --fit-all or --study");
  if (!o.from.empty() && o.predict.empty()) throw UsageError("--from needs --predict");
  if (o.study && o.trace) throw UsageError("--study and --trace exclude each other");
  // True when exactly one of the two is given. Past this point both are set or neither is, so the
  // checks below test train_block alone.
  if (o.train_block.empty() != o.test_block.empty())
    throw UsageError(o.train_block.empty() ? "--test-block needs --train-block" : "--train-block needs --test-block");
  if (!o.train_block.empty() && !o.study) throw UsageError("--train-block and --test-block need --study");
  if (!o.train_block.empty() && o.train_block == o.test_block)
    throw UsageError("--train-block and --test-block name the same block '" + o.train_block +
                     "': the runs predicted must be others than those fitted");
  for (const std::string& block : o.exclude_blocks)
    if (block == o.train_block || block == o.test_block)
      throw UsageError("--exclude-block " + block + " leaves out a block that --" +
                       (block == o.train_block ? "train" : "test") + "-block uses");
  if (!o.exclude_blocks.empty() && !o.study && o.predict.empty())
    throw UsageError("--exclude-block needs --study or --predict");
  // The rule is built only to try the expression and is then discarded; a bad one ends as a usage
  // error before any record is analysed.
  try {
    ParticipantRule rule(o.participant);
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }
  return o;
}

std::vector<std::string> FolderRecords(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // Both the constructor and increment report through `ec` instead of throwing, and the loop stops
  // at the first error.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The length test leaves out a file called just ".dat"; a subfolder with a name like "old.dat"
    // is skipped too.
    if (name.size() > 4 && name.ends_with(".dat") && !it->is_directory()) names.push_back(name);
  }
  // An error midway refuses the whole folder, so a partial listing is never analysed as if
  // complete.
  if (ec) throw UsageError("Cannot read folder " + folder + ": " + tk::IoMessageForErrno(ec.value()));
  if (names.empty()) throw UsageError("no records in " + folder);
  // Byte order, the same in every locale.
  std::sort(names.begin(), names.end());
  std::vector<std::string> records;
  records.reserve(names.size());
  // The path join adds a separator only where needed: "runs" and "runs/" both give "runs/a.dat".
  for (const std::string& name : names) records.push_back((std::filesystem::path(folder) / name).string());
  return records;
}

// Splits the text into one path per line. "a.dat\r\n\nb.dat" gives a.dat and b.dat: the carriage
// return is dropped, the blank line is skipped, and the last line needs no newline.
std::vector<std::string> ListedRecords(const std::string& text, const std::string& list) {
  std::vector<std::string> records;
  size_t line = 0;
  // The line counter advances in the loop header so that skipped blank lines count too, and the
  // number in the message matches the list.
  for (size_t at = 0; at < text.size(); ++line) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view path(text.data() + at, end - at);
    at = end + 1;
    if (path.ends_with('\r')) path.remove_suffix(1);
    // Only lines made up entirely of spaces and tabs are skipped; blanks around a path are kept as
    // part of it.
    if (path.find_first_not_of(" \t") == std::string_view::npos) continue;
    // A path passed on as a C string would end at the NUL and name a different file.
    if (path.find('\0') != std::string_view::npos)
      throw UsageError("--files-from " + list + " line " + std::to_string(line + 1) + " holds a NUL byte");
    records.emplace_back(path);
  }
  if (records.empty()) throw UsageError("no records in " + list);
  return records;
}

// Describes how the parameters were obtained. ParseOptions lets at most one of --predict, --auto
// and --fit-all through, so the order of the tests does not matter for its results.
std::string ModeText(const Options& o) {
  using namespace analysis::param;
  // The options hold whole numbers, and are shown as they were given.
  auto option = [](const Parameter& p, double value) {
    // Without the cast, std::to_string would print a double with six decimals, 12 as "12.000000".
    return std::string("--") + p.name + " " + std::to_string(static_cast<int32_t>(value));
  };
  const std::string start = option(kGain, o.params.gain) + " " + option(kDelay, o.params.delay) + " " +
                            option(kLeak, o.params.leak) + " " + option(kRef, o.params.reference);
  if (!o.predict.empty()) return "--predict " + o.predict + (o.from.empty() ? "" : " --from " + o.from);
  if (o.auto_gain) return "--auto, from " + start;
  if (o.fit_all) return "--fit-all, from " + start;
  return "fixed parameters " + start;
}

}  // namespace fit
