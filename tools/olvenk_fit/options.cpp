// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/olvenk_fit/options.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <thread>

#include "analysis/parameters.h"
#include "tools/olvenk_fit/participants.h"

namespace fit {

const char* const kUsage =
    "usage: olvenk-fit [--gain G] [--delay D] [--leak L] [--ref R] [--auto | --fit-all] [--trace] "
    "[--png FILE] [--report DIR] [--jobs N] [--predict FITS.csv [--from NAME]] [--study] "
    "[--participant REGEX] RECORD...";

namespace {

// The options after the four parameters.
constexpr const char* kOtherOptionsHelp =
    "  --auto       search the gain as the Auto button does, from G\n"
    "  --fit-all    fit gain, delay, leak and reference together\n"
    "  --trace      print the samples (person, target, model) instead of the row; one RECORD\n"
    "  --png FILE   also save the results screen (1280 x 720) as a PNG; one RECORD\n"
    "  --report DIR also write DIR/fits.csv, a picture per record and DIR/index.html\n"
    "  --jobs N     records analysed in parallel (default: the number of cores)\n"
    "  --predict FITS.csv\n"
    "               simulate each record with the parameters of a row of FITS.csv (a table\n"
    "               olvenk-fit wrote): the previous run of its participant, or --from's\n"
    "  --from NAME  with --predict: the row of record NAME for every record\n"
    "  --study      after the rows, compare the runs of each participant (study.csv)\n"
    "  --participant REGEX\n"
    "               the participant is REGEX's first group in the file name (default:\n"
    "               the text before the first _)\n"
    "  --help       this text\n"
    "  --version    print the version and exit\n";

// Width of the option column of the help, after its indent of two.
constexpr size_t kHelpOptionWidth = 13;

// "--gain G", the option and its value's letter.
std::string OptionWithValue(const analysis::param::Parameter& p) {
  return std::string("--") + p.name + " " + static_cast<char>(std::toupper(static_cast<unsigned char>(p.name[0])));
}

}  // namespace

std::string HelpText() {
  std::string help =
      "Analyses stored run records (.dat) with the control model and prints one CSV row per record.\n"
      "\n";
  for (const analysis::param::Parameter& p : analysis::param::kAll) {
    std::string option = OptionWithValue(p);
    option.resize(std::max(option.size() + 1, kHelpOptionWidth), ' ');
    help += "  " + option + p.meaning + ", " + std::to_string(p.min) + ".." + std::to_string(p.max) + " (default " +
            std::to_string(p.initial) + ")\n";
  }
  return help + kOtherOptionsHelp;
}


namespace {

struct IntOption {
  const analysis::param::Parameter& param;
  void (*set)(analysis::Params&, int32_t);
};

constexpr IntOption kIntOptions[] = {
    {analysis::param::kGain, [](analysis::Params& p, int32_t v) { p.gain = v; }},
    {analysis::param::kDelay, [](analysis::Params& p, int32_t v) { p.delay = v; }},
    {analysis::param::kLeak, [](analysis::Params& p, int32_t v) { p.leak = v; }},
    {analysis::param::kRef, [](analysis::Params& p, int32_t v) { p.reference = v; }},
};

int64_t ParseWhole(const std::string& name, const std::string& text) {
  const char* first = text.data();
  const char* last = first + text.size();
  if (first != last && *first == '+') ++first;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(first, last, value);
  if (first == last || ec != std::errc() || end != last)
    throw UsageError("'" + text + "' is not a whole number for " + name);
  return value;
}

int32_t ParseRanged(const std::string& name, const std::string& text, int64_t min, int64_t max) {
  const int64_t value = ParseWhole(name, text);
  if (value < min || value > max)
    throw UsageError(name + " " + text + " is out of range " + std::to_string(min) + ".." + std::to_string(max));
  return static_cast<int32_t>(value);
}

}  // namespace

Options ParseOptions(const std::vector<std::string>& args) {
  Options o;
  const unsigned cores = std::thread::hardware_concurrency();
  o.jobs = cores > 0 ? cores : 1;

  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      o.records.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    std::string name = arg;
    std::optional<std::string> inline_value;
    if (const size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      inline_value = arg.substr(eq + 1);
    }
    auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) throw UsageError("option " + name + " needs a value");
      return args[++i];
    };
    auto flag = [&](bool& field) {
      if (inline_value) throw UsageError("option " + name + " takes no value");
      field = true;
    };

    const IntOption* int_option = nullptr;
    for (const IntOption& io : kIntOptions)
      if (name == std::string("--") + io.param.name) int_option = &io;
    if (int_option) {
      int_option->set(o.params, ParseRanged(name, value(), int_option->param.min, int_option->param.max));
    } else if (name == "--jobs") {
      o.jobs = static_cast<unsigned>(ParseRanged(name, value(), 1, 4096));
    } else if (name == "--png") {
      o.png = value();
      if (o.png.empty()) throw UsageError("option --png needs a file name");
    } else if (name == "--report") {
      o.report = value();
      if (o.report.empty()) throw UsageError("option --report needs a folder name");
    } else if (name == "--predict") {
      o.predict = value();
      if (o.predict.empty()) throw UsageError("option --predict needs a file name");
    } else if (name == "--from") {
      o.from = value();
      if (o.from.empty()) throw UsageError("option --from needs a record name");
    } else if (name == "--participant") {
      o.participant = value();
      if (o.participant.empty()) throw UsageError("option --participant needs a regular expression");
    } else if (name == "--study") {
      flag(o.study);
    } else if (name == "--auto") {
      flag(o.auto_gain);
    } else if (name == "--fit-all") {
      flag(o.fit_all);
    } else if (name == "--trace") {
      flag(o.trace);
    } else if (name == "--help") {
      flag(o.help);
    } else {
      throw UsageError("unknown option " + name);
    }
  }

  if (o.help) return o;
  if (o.auto_gain && o.fit_all) throw UsageError("--auto and --fit-all exclude each other");
  if (o.records.empty()) throw UsageError("no RECORD given");
  if (!o.png.empty() && o.records.size() != 1) throw UsageError("--png takes exactly one RECORD");
  if (o.trace && o.records.size() != 1) throw UsageError("--trace takes exactly one RECORD");
  if (o.trace && !o.report.empty()) throw UsageError("--trace and --report exclude each other");
  if (!o.predict.empty() && (o.auto_gain || o.fit_all || o.study))
    throw UsageError("--predict takes the parameters from its file: not with --auto, --fit-all or --study");
  if (!o.from.empty() && o.predict.empty()) throw UsageError("--from needs --predict");
  if (o.study && o.trace) throw UsageError("--study and --trace exclude each other");
  try {
    ParticipantRule rule(o.participant);
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }
  return o;
}

std::string ModeText(const Options& o) {
  using namespace analysis::param;
  // The options hold whole numbers, and are shown as they were given.
  auto option = [](const Parameter& p, double value) {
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
