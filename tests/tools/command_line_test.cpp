// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The option tables of both programs: the texts they generate, as users and
// scripts know them, and the two ways the parser meets what is not in a
// table.
#include "toolkit/command_line.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tools/olvenk_fit/options.h"

namespace {

// Both texts are compared whole, so any change of wording, order or wrapping in the option table
// must be made here too. The usage line has no --help or --version, though the help text lists
// both.
TEST(FitToolCommandLine, UsageAndHelpAreTheTablesWordForWord) {
  EXPECT_EQ(fit::kUsage,
            "usage: olvenk-fit [--gain G] [--delay D] [--leak L] [--ref R] [--auto | --fit-all] [--trace] "
            "[--png FILE] [--report DIR] [--jobs N] [--predict FITS.csv [--from NAME]] [--study] "
            "[--exclude-block NAME] [--train-block A] [--test-block B] [--participant REGEX] [--files-from FILE] [RECORD | FOLDER]...");
  // Descriptions start at the sixteenth character. An option with its placeholder of up to 12
  // characters, such as "--report DIR", shares the line with its description; a longer one, such
  // as "--test-block B", stands alone and the description begins on the next line.
  EXPECT_EQ(fit::HelpText(),
            "Analyses stored run records (.dat) with the control model and prints one CSV row per record.\n"
            "\n"
            "  --gain G     gain*10 of the model, 0..200 (default 20)\n"
            "  --delay D    delay in samples, 0..16 (default 8)\n"
            "  --leak L     leak*100, 0..100 (default 20)\n"
            "  --ref R      reference*10, -100..100 (default 0)\n"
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
            "  --exclude-block NAME\n"
            "               leave the runs of block NAME (the session log's) out of the study and\n"
            "               of --predict; may be given more than once\n"
            "  --train-block A\n"
            "               with --study and --test-block: predict each participant's runs of\n"
            "               block B from the median of their fits in block A\n"
            "  --test-block B\n"
            "               with --study and --train-block: the block predicted\n"
            "  --participant REGEX\n"
            "               the participant is REGEX's first group in the file name (default:\n"
            "               the text before the first _)\n"
            "  --files-from FILE\n"
            "               also analyse the records listed in FILE, one path a line (-: standard\n"
            "               input)\n"
            "  --help       this text\n"
            "  --version    print the version and exit\n"
            "\n"
            "A FOLDER stands for the .dat records in it (not in its subfolders), in name order.\n");
}

// olvenk's way: what is not its own is Qt's, left where it stands.
TEST(CommandLine, LeavesWhatIsNotInTheTable) {
  // The table's lambdas hold references to these variables, so they must outlive it.
  std::string protocol, participant;
  bool help = false;
  // An empty second field makes the option a flag; otherwise it is the placeholder shown for the
  // value in the usage line.
  const std::vector<tk::CommandOption> table = {
      {"--protocol", "FILE", "", tk::InUsage::kOptional, [&](const std::string& v) { protocol = v; }},
      {"--participant", "ID", "", tk::InUsage::kWithin, [&](const std::string& v) { participant = v; }},
      {"--help", "", "", tk::InUsage::kAlternative, [&](const std::string&) { help = true; }},
  };
  // The value starts after the first "=", so "--protocol=a=b.csv" gives "a=b.csv". With kLeave,
  // "--" does not end the options: it stays in the result, and the "--participant P1" behind it is
  // still taken.
  const std::vector<std::string> rest = tk::ParseCommandLine(
      table, {"-platform", "xcb", "--protocol=a=b.csv", "--help=1", "--", "--participant", "P1", "x"},
      tk::Unknown::kLeave);
  EXPECT_EQ(protocol, "a=b.csv");
  EXPECT_EQ(participant, "P1");
  EXPECT_FALSE(help) << "a flag is only ever the whole argument";
  EXPECT_EQ(rest, (std::vector<std::string>{"-platform", "xcb", "--help=1", "--", "x"}));
  // A try block instead of EXPECT_THROW, because the message is checked as well as the type.
  try {
    tk::ParseCommandLine(table, {"--protocol", "p.csv", "--participant"}, tk::Unknown::kLeave);
    ADD_FAILURE() << "a missing value was taken";
  } catch (const tk::UsageError& e) {
    EXPECT_STREQ(e.what(), "--participant needs a value");
  }
  // kWithin puts --participant inside the bracket of --protocol, and kAlternative sets --help
  // after a bar outside all brackets. The empty last argument adds nothing, not even a trailing
  // space.
  EXPECT_EQ(tk::UsageLine("olvenk", table, ""), "usage: olvenk [--protocol FILE [--participant ID]] | --help");
}

// Nested options stand inside their option's bracket, one after another;
// a later optional part opens a bracket of its own.
TEST(CommandLine, UsageLineBrackets) {
  // The setters may be null because this table is only turned into text and never parsed.
  const std::vector<tk::CommandOption> table = {
      {"--a", "A", "", tk::InUsage::kOptional, nullptr}, {"--b", "B", "", tk::InUsage::kWithin, nullptr},
      {"--c", "C", "", tk::InUsage::kBeside, nullptr},   {"--d", "", "", tk::InUsage::kOptional, nullptr},
      {"--e", "", "", tk::InUsage::kOr, nullptr},         {"--f", "F", "", tk::InUsage::kWithin, nullptr},
      {"--g", "", "", tk::InUsage::kAlternative, nullptr}, {"--h", "", "", tk::InUsage::kLeftOut, nullptr},
  };
  // --a opens a bracket, --b nests in it, and --c gets its own bracket beside --b, still inside
  // that of --a. --d opens a new one, which --e joins with a bar and --f nests in. --g stands
  // outside, --h is absent, and the operand text X ends the line.
  EXPECT_EQ(tk::UsageLine("p", table, "X"), "usage: p [--a A [--b B] [--c C]] [--d | --e [--f F]] | --g X");
}

// olvenk-fit's way: "--" ends the options, and a lone "-" is a record.
TEST(CommandLine, OperandsAfterTheOptions) {
  fit::Options o;
  // "--gain=40" is consumed and the "--" itself is dropped. The "--auto" after it is therefore an
  // operand, which is why auto_gain stays false below.
  EXPECT_EQ(tk::ParseCommandLine(fit::OptionTable(o), {"--gain=40", "-", "--", "--auto", "r.dat"},
                                 tk::Unknown::kRefuse),
            (std::vector<std::string>{"-", "--auto", "r.dat"}));
  EXPECT_EQ(o.params.gain, 40);
  EXPECT_FALSE(o.auto_gain);
  // With kRefuse an option missing from the table throws, where kLeave would hand it back among
  // the rest.
  EXPECT_THROW(tk::ParseCommandLine(fit::OptionTable(o), {"--version"}, tk::Unknown::kRefuse), tk::UsageError)
      << "--version is answered before the table is parsed";
}

struct ProgramRun {
  // The exit status, or -1 when the pipe could not be opened or the command did not exit normally.
  int status;
  std::string output;  // standard output and error
};

// The command goes through the shell: the quotes keep a path with spaces in one piece, while args
// is left unquoted so that it splits into words.
ProgramRun Olvenk(const std::string& args) {
  const std::string command = std::string("'") + OLVENK_BINARY_DIR + "/olvenk' " + args + " 2>&1";
  // The deleter closes the pipe if an append throws; the normal path closes it by hand below.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  ProgramRun run{-1, {}};
  if (!pipe) return run;
  char buffer[4096];
  // Reads until the program closes its output, so pclose does not wait on a child still blocked on
  // a full pipe.
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) run.output.append(buffer, n);
  // A unique_ptr discards its deleter's result, so the pipe is released and closed here to get the
  // status, and is not closed twice.
  const int status = ::pclose(pipe.release());
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The window program answers these before Qt starts, so without a display.
TEST(WindowProgramCommandLine, AnswersAndRefusalsCarryTheUsage) {
  const std::string usage =
      "usage: olvenk [--protocol FILE [--participant ID] [--order ORDER]] | --version | --help\n";
  struct Case {
    const char* args;
    int status;
    std::string output;
  };
  // Refusals exit with 2 and print the reason before the usage. --help wins over a --participant
  // that would be refused alone, both spellings of --protocol count as the same option, and a
  // missing value is reported ahead of a missing --protocol.
  const Case cases[] = {
      {"--help", 0, usage},
      {"--participant P1 --help", 0, usage},
      {"--participant P1", 2, "olvenk: --participant needs --protocol\n" + usage},
      {"--protocol a.csv --protocol=b.csv", 2, "olvenk: --protocol given twice\n" + usage},
      {"--participant=P1 --protocol", 2, "olvenk: --protocol needs a value\n" + usage},
      {"--order latin", 2, "olvenk: --order needs --protocol\n" + usage},
      {"--protocol a.csv --order sideways", 2, "olvenk: --order 'sideways' is not as-written, random or latin\n" + usage},
  };
  for (const Case& c : cases) {
    const ProgramRun r = Olvenk(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.output, c.output) << c.args;
  }
}

}  // namespace
