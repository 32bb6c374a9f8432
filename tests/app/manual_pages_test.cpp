// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The manual pages against the programs they describe: every control of the
// results screen named in olvenk(1), every option of `olvenk-fit --help` in
// olvenk-fit(1), the options of both programs' tables and of their pages'
// OPTIONS one to one, and both pages within 80 columns as man renders them.
#include <gtest/gtest.h>

#include <QPushButton>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>

#include "app/olvenk_form.h"
#include "app/record_writer.h"
#include "form_fixture.h"
#include "test_util.h"
#include "toolkit/application.h"
#include "tools/olvenk_fit/options.h"

namespace olvenk {
namespace {

std::string Output(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return {};
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, n);
  return out;
}

std::string Page(const std::string& name) { return std::string(OLVENK_BINARY_DIR) + "/man/" + name + ".1"; }

// The page as man shows it at 80 columns; `bold` keeps the overstrikes
// ("F\bF") that mark the words set in bold.
std::string Render(const std::string& name, bool bold) {
  return Output(std::string("LC_ALL=C.UTF-8 MANWIDTH=80 ") + (bold ? "MAN_KEEP_FORMATTING=1 " : "") +
                "man -l '" + Page(name) + "' 2>&1");
}

// The words set in bold: controls and options are, so a word that merely
// begins a sentence ("Fit the model ...") does not count as naming one.
std::set<std::string> BoldWords(const std::string& text) {
  std::set<std::string> words;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) words.insert(word);
    word.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const bool bold = i + 2 < text.size() && text[i + 1] == '\b' && text[i + 2] == text[i];
    const char c = text[i];
    if (bold && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '*' || c == '_')) {
      word += c;
      i += 2;
    } else {
      flush();
      if (bold) i += 2;
    }
  }
  flush();
  return words;
}

size_t CodePoints(const std::string& line) {
  size_t n = 0;
  for (unsigned char c : line) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(ManualPages, StayWithin80Columns) {
  for (const char* name : {"olvenk", "olvenk-fit"}) {
    const std::string text = Render(name, false);
    ASSERT_NE(text.find("EXIT STATUS"), std::string::npos) << name << ": " << text.substr(0, 300);
    size_t start = 0;
    int line_no = 1;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      EXPECT_LE(CodePoints(line), 80u) << name << " line " << line_no << ": " << line;
      start = end + 1;
      ++line_no;
    }
  }
}

TEST(ManualPages, OlvenkPageNamesEveryOptionOfItsUsage) {
  const std::string help = Output(std::string("'") + OLVENK_BINARY_DIR + "/olvenk' --help");
  const std::set<std::string> page = BoldWords(Render("olvenk", true));
  std::set<std::string> options;
  const std::regex option("--[a-z][a-z-]*");
  for (auto it = std::sregex_iterator(help.begin(), help.end(), option); it != std::sregex_iterator(); ++it) {
    options.insert(it->str());
  }
  ASSERT_TRUE(options.count("--protocol")) << help;
  for (const std::string& o : options) EXPECT_TRUE(page.count(o)) << o << " is not in olvenk(1)";
}

TEST(ManualPages, OlvenkFitPageNamesEveryOptionOfItsHelp) {
  const std::string help = Output(std::string("'") + OLVENK_BINARY_DIR + "/olvenk-fit' --help");
  const std::set<std::string> page = BoldWords(Render("olvenk-fit", true));
  std::set<std::string> options;
  const std::regex option("--[a-z][a-z-]*");
  for (auto it = std::sregex_iterator(help.begin(), help.end(), option); it != std::sregex_iterator(); ++it) {
    options.insert(it->str());
  }
  ASSERT_TRUE(options.count("--fit-all")) << help;
  for (const std::string& o : options) EXPECT_TRUE(page.count(o)) << o << " is not in olvenk-fit(1)";
}

// The options of a page's OPTIONS section, as its source lists them (a .TP,
// then ".BI \-\-name " VALUE"" or ".B \-\-name"), each with its value's
// name in capitals; empty for a flag.
std::map<std::string, std::string> PageOptions(const std::string& name) {
  std::ifstream in(std::string(OLVENK_SOURCE_DIR) + "/packaging/" + name + ".1.in");
  std::map<std::string, std::string> options;
  bool in_options = false, after_tp = false;
  const std::regex entry(R"re(\.BI? ((?:\\-)+[a-z][a-z\\-]*)(?: "\s*([^"]*)")?)re");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(".SH", 0) == 0) in_options = line == ".SH OPTIONS";
    std::smatch m;
    if (in_options && after_tp && std::regex_match(line, m, entry)) {
      const std::string option = std::regex_replace(m[1].str(), std::regex(R"(\\-)"), "-");
      std::string value = m[2].str();
      for (char& c : value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      options[option] = value;
    }
    after_tp = line == ".TP";
  }
  return options;
}

TEST(ManualPages, OlvenkFitPageListsTheOptionsOfItsTable) {
  fit::Options unused;
  std::map<std::string, std::string> table;
  for (const tk::CommandOption& o : fit::OptionTable(unused)) {
    std::string value = o.value;
    for (char& c : value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    table[o.name] = value;
  }
  ASSERT_TRUE(table.count("--fit-all"));
  EXPECT_EQ(PageOptions("olvenk-fit"), table) << "the options of olvenk-fit(1) and of the table";
}

// The window program's table is its usage line (--help), which lists every
// option it reads.
TEST(ManualPages, OlvenkPageListsTheOptionsOfItsUsage) {
  const std::string help = Output(std::string("'") + OLVENK_BINARY_DIR + "/olvenk' --help");
  std::map<std::string, std::string> usage;
  const std::regex option("(--[a-z][a-z-]*)( [A-Z]+)?");
  for (auto it = std::sregex_iterator(help.begin(), help.end(), option); it != std::sregex_iterator(); ++it)
    usage[(*it)[1].str()] = (*it)[2].matched ? (*it)[2].str().substr(1) : "";
  ASSERT_TRUE(usage.count("--protocol")) << help;
  EXPECT_EQ(PageOptions("olvenk"), usage) << "the options of olvenk(1) and of " << help;
}

TEST(ManualPages, OlvenkPageNamesEveryControlOfTheResultsScreen) {
  testutil::ScopedTempCwd cwd;
  testing::ErrorRecorder recorder;
  testing::FakeCounter counter(10000000, 100000);
  auto state = std::make_unique<Olvenk2>();
  auto analysis = std::make_unique<analysis::Analyze>();
  TOlvenkForm form(*state, *analysis, counter);
  form.resize(1000, 600);
  form.Canvas().Resize(1000, 600);
  tk::Guard([&] { form.Createtrack(); });
  state->DataFileName = "JUNK.dat";
  SaveRun(*state, *analysis);
  form.StartClick();
  for (int i = 0; i < 6 && state->RunPhase != rpReview; ++i) {
    bool done = true;
    tk::Guard([&] { form.AppIdle(done); });
  }
  ASSERT_EQ(state->RunPhase, rpReview);
  ASSERT_TRUE(recorder.messages.empty()) << recorder.messages[0];

  // What the results screen shows: its buttons (Expand also as Narrow, its
  // other caption) and the names under the spin edits.
  std::set<std::string> names = {"Narrow"};
  for (QPushButton* b : form.findChildren<QPushButton*>()) {
    if (b->isHidden()) continue;
    for (const QString& word : b->text().split(' ', Qt::SkipEmptyParts)) names.insert(word.toStdString());
  }
  ASSERT_TRUE(names.count("STOP") && names.count("Auto") && names.count("Gain*10"));
  const std::set<std::string> page = BoldWords(Render("olvenk", true));
  for (const std::string& n : names) EXPECT_TRUE(page.count(n)) << n << " is not in olvenk(1)";
}

}  // namespace
}  // namespace olvenk
