// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The column table against what reads it: the header scripts depend on, the
// manual page's list of the columns, and the report page's heads.
#include "tools/olvenk_fit/columns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iomanip>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tools/olvenk_fit/report.h"

namespace {

using ::testing::HasSubstr;

// The order is the scripts' and --predict's: a new column goes at the end.
TEST(Columns, HeaderKeepsItsOrder) {
  const std::string header =
      "record,samples,difficulty,disturbance,gain,delay,leak,reference,fit_error_percent,"
      "tracking_rms_px,tracking_rms_percent,model_person_r,lag_ms,at_limit,stability,gain_se,leak_se";
  EXPECT_EQ(fit::RowHeaderLine(false), header);
  EXPECT_EQ(fit::RowHeaderLine(true), header + ",params_from");
}

std::vector<std::string> ManualLines() {
  std::ifstream in(std::string(OLVENK_SOURCE_DIR) + "/packaging/olvenk-fit.1.in");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The words of the page's bold macros (.B, .BR): the arguments, quoted
// ones whole.
std::set<std::string> BoldArguments(const std::vector<std::string>& lines) {
  std::set<std::string> words;
  for (const std::string& line : lines) {
    if (line.rfind(".B ", 0) != 0 && line.rfind(".BR ", 0) != 0) continue;
    std::istringstream in(line.substr(line.find(' ') + 1));
    for (std::string word; in >> std::quoted(word);) words.insert(word);
  }
  return words;
}

// The page's example shows the header line, broken after commas, and names
// each column in bold where it says what it holds.
TEST(Columns, ManualPageListsEveryColumn) {
  const std::vector<std::string> lines = ManualLines();
  ASSERT_FALSE(lines.empty()) << "packaging/olvenk-fit.1.in not read";
  std::string example;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != ".EX" || i + 1 >= lines.size() || lines[i + 1].rfind("record,", 0) != 0) continue;
    for (size_t k = i + 1; k < lines.size(); ++k) {
      example += lines[k];
      if (lines[k].empty() || lines[k].back() != ',') break;
    }
    break;
  }
  EXPECT_EQ(example, fit::RowHeaderLine(false)) << "the example's header in olvenk-fit(1)";
  const std::set<std::string> bold = BoldArguments(lines);
  for (const std::string& name : fit::RowHeaderNames(true))
    EXPECT_TRUE(bold.count(name)) << name << " is not described in olvenk-fit(1)";
}

// Each head of the report's table: the table's unit in its tooltip, its
// label, and the parameters marked for the picture's caption.
TEST(Columns, ReportHeadsComeFromTheTable) {
  const std::vector<std::string> names = fit::RowHeaderNames(true);
  fit::ReportEntry entry;
  entry.record = "r.dat";
  entry.fields.assign(names.size(), "1");
  const std::string html = fit::ReportHtml({"now", "mode", fit::Searched::kAll, {}}, names, {entry});
  for (const std::string& name : names) {
    const fit::Column& c = *fit::FindColumn(name);
    const std::string head = "<th scope=\"col\" data-col=\"" + name + "\"" + (c.with_picture ? " data-param" : "") +
                             " title=\"" + fit::HtmlEscape(name + ": " + c.unit) + "\">" +
                             (c.label.empty() ? name : c.label) + "</th>";
    EXPECT_THAT(html, HasSubstr(head));
  }
  EXPECT_EQ(fit::FindColumn("no_such_column"), nullptr);
}

}  // namespace
