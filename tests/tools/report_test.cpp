// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The report of a folder of records: its files, its page, and what happens
// to a folder that holds an earlier report or cannot be written.
#include "tools/olvenk_fit/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/test_util.h"
#include "tests/tools/fit_fixture.h"

namespace {

using namespace fittest;

// Checks the report that olvenk-fit writes for a set of records, at two levels. The plain tests
// call the fit:: helpers directly, for picture names, escaping, number formats, column summaries
// and the spreading of scatter points. The ReportTest fixture writes three small records, and its
// tests run the tool with --report and compare exit code, standard output and error with what is
// left in the folder. The page is checked as text, with Between cutting out one table or row so
// that a match elsewhere cannot satisfy an expectation.
TEST(ReportNames, EveryRecordGetsItsOwnPicture) {
  const std::vector<std::string> records = {"a/p01.dat", "b/p01.dat", "p01.DAT", "P01.dat", "p01-2.dat",
                                            "notes.txt", "dir/",      "q.dat",   "/x/.dat", "a/p01.dat"};
  // The folder and a .dat ending in either case are dropped, then a name already taken gets the
  // next number. Names that differ just in case count as taken, so P01.dat, the fourth of its
  // kind, becomes P01-4. p01-2.dat finds p01-2 used by b/p01.dat and becomes p01-2-2. A path with
  // no file name falls back to record, and a record listed twice gets two pictures.
  const std::vector<std::string> want = {"p01.png",     "p01-2.png",  "p01-3.png", "P01-4.png", "p01-2-2.png",
                                         "notes.txt.png", "record.png", "q.png",   ".dat.png",  "p01-5.png"};
  EXPECT_EQ(fit::PictureNames(records), want);
}

TEST(ReportText, ExternalTextIsEscaped) {
  EXPECT_EQ(fit::HtmlEscape("<a href=\"x\">R&D's</a>"), "&lt;a href=&quot;x&quot;&gt;R&amp;D&#39;s&lt;/a&gt;");
  // Escaping works on UTF-8 bytes, so the one letter é becomes the two escapes %C3%A9.
  EXPECT_EQ(fit::UrlEscape("p 1#?%&\"<é.png"), "p%201%23%3F%25%26%22%3C%C3%A9.png");
  EXPECT_EQ(fit::UrlEscape("Az09-._~"), "Az09-._~");
  struct Case {
    const char* field;
    const char* shown;
  };
  // Numbers are cut to six significant digits without padding, so 45.3125 stays as it is. A field
  // that is empty or not a number passes through unchanged.
  for (const Case c : {Case{"5.767607280757803", "5.76761"}, Case{"45.3125", "45.3125"}, Case{"3600", "3600"},
                       Case{"-0.123456789", "-0.123457"}, Case{"", ""}, Case{"a,b", "a,b"}})
    EXPECT_EQ(fit::ShortNumber(c.field), c.shown);
}

// The result begins with the from text itself and stops just before to. With no from it is empty,
// and with no to it runs to the end of the text.
std::string Between(const std::string& text, const std::string& from, const std::string& to) {
  const size_t a = text.find(from);
  if (a == std::string::npos) return "";
  const size_t b = text.find(to, a);
  return text.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

// One common pixel format lets two pictures be compared with ==, whatever format each file was
// loaded in. A file that cannot be loaded gives a null image.
QImage Png(const std::string& file) { return QImage(QString::fromStdString(file)).convertToFormat(QImage::Format_RGB32); }

class ReportTest : public FitToolTest {
 protected:
  void SetUp() override {
    FitToolTest::SetUp();
    fs::create_directories("a");
    fs::create_directories("b");
    const auto t1 = Disturbance(600, 1), t2 = Disturbance(400, 2), t3 = Disturbance(200, 3);
    // Two records share the base name p01 so that their pictures need numbering. The lengths 600,
    // 400 and 200 come back in the samples column that the summary test checks.
    WriteRecord("a/p01.dat", Follower(t1, 8, 1), t1);
    WriteRecord("b/p01.dat", Follower(t2, 12, 2), t2);
    WriteRecord("short.dat", Follower(t3, 3, 3), t3);
  }
};

TEST_F(ReportTest, WritesTheRowsAPicturePerRecordAndThePage) {
  // The report goes into a folder that does not exist yet, inside one that holds a foreign file,
  // so both the creation and the untouched surroundings can be checked.
  fs::create_directories("out");
  testutil::WriteWholeFile("out/notes.txt", "mine");
  const Result r =
      RunTool({"--auto", "--jobs", "3", "--report", "out/new", "a/p01.dat", "missing.dat", "b/p01.dat", "short.dat"});
  EXPECT_EQ(r.code, 1) << "a record failed";
  EXPECT_EQ(r.err, "olvenk-fit: missing.dat: Cannot open missing.dat: File not found\n");
  EXPECT_EQ(ReadWholeFile("out/new/fits.csv"), r.out);
  // One heading line and three analysed records; the missing record adds no line.
  EXPECT_EQ(Lines(r.out).size(), 4u);
  EXPECT_EQ(ListDir("out/new"), (std::vector<std::string>{".olvenk-fit.lock", "fits.csv", "index.html", "p01-2.png", "p01.png", "short.png"}));
  EXPECT_EQ(ListDir("out"), (std::vector<std::string>{"new", "notes.txt"}));

  // Each picture is the record's results screen as --png draws it.
  for (const auto& [record, picture] : {std::pair{"a/p01.dat", "p01.png"}, {"b/p01.dat", "p01-2.png"}}) {
    // The same --auto is needed here, since the screen shows the results of the chosen mode.
    // one.png is overwritten on each pass.
    ASSERT_EQ(RunTool({"--auto", "--png", "one.png", record}).code, 0);
    const QImage got = Png(std::string("out/new/") + picture);
    // The size is asserted first because two null images would compare equal.
    ASSERT_EQ(got.size(), QSize(1280, 720)) << picture;
    EXPECT_EQ(got, Png("one.png")) << picture;
  }

  const std::string html = ReadWholeFile("out/new/index.html");
  EXPECT_THAT(html, HasSubstr("Mode: <b id=\"mode\">--auto, from --gain 20 --delay 8 --leak 20 --ref 0</b>"));
  EXPECT_THAT(html, HasSubstr("Records: <b id=\"count\">4</b> (3 analysed, 1 failed)"));
  const std::string rows = Between(html, "<tbody id=\"rows\">", "</tbody>");
  EXPECT_EQ(Count(rows, "<tr id="), 3u);
  EXPECT_THAT(rows, HasSubstr("<a href=\"p01.png\">a/p01.dat</a>"));
  EXPECT_THAT(rows, HasSubstr("<a href=\"p01-2.png\">b/p01.dat</a>"));
  EXPECT_THAT(rows, HasSubstr("<a href=\"short.png\">short.dat</a>"));
  // A record that failed belongs in the failed table alone, not among the analysed rows.
  EXPECT_THAT(rows, Not(HasSubstr("missing")));
  const std::string failed = Between(html, "<tbody id=\"failed\">", "</tbody>");
  EXPECT_THAT(failed, HasSubstr("<td data-v=\"missing.dat\">missing.dat</td>"));
  EXPECT_THAT(failed, HasSubstr("failed: Cannot open missing.dat: File not found"));
  // The fields of a row, in the CSV's order, the exact text in the sort key.
  const auto csv = CsvFields(Lines(r.out)[3]);
  std::string cells;
  // Field 0 is the record's name, whose cell holds the link, so the comparison starts at field 1.
  for (size_t i = 1; i < csv.size(); ++i) cells += "data-v=\"" + csv[i] + "\"";
  // Cutting from the end of the name cell leaves just the cells that match fields 1 onwards.
  std::string short_row = Between(rows, "short.dat</a></td>", "</tr>");
  std::string keys;
  // The marker data-v=" is 8 characters long, so at + 8 is where the value starts and the next
  // quote closes it. Each piece is copied with both quotes, the same form as in cells, so a
  // missing, extra or swapped column shows up as a difference.
  for (size_t at = short_row.find("data-v=\""); at != std::string::npos; at = short_row.find("data-v=\"", at + 1))
    keys += short_row.substr(at, short_row.find('"', at + 8) + 1 - at);
  EXPECT_EQ(keys, cells);
  EXPECT_EQ(Count(html, "<circle "), 3u) << "one point per analysed record";

  // Self-contained: nothing is fetched from anywhere.
  for (const char* outside : {"http:", "https:", "src=", "@import", "url(", "<link rel=\"stylesheet"})
    EXPECT_THAT(html, Not(HasSubstr(outside)));
  EXPECT_EQ(ReadWholeFile("out/notes.txt"), "mine");
}

TEST_F(ReportTest, ALaterReportReplacesItsOwnFilesAndLeavesTheRest) {
  ASSERT_EQ(RunTool({"--report", "out", "a/p01.dat", "short.dat"}).code, 0);
  testutil::WriteWholeFile("out/notes.txt", "mine");
  const std::string old_picture = ReadWholeFile("out/p01.png");
  const std::string old_short = ReadWholeFile("out/short.png");

  // The second run leaves out a/p01.dat and changes the gain, so one old picture has no new
  // counterpart and the other must change.
  const Result r = RunTool({"--gain", "90", "--report", "out", "short.dat"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ListDir("out"), (std::vector<std::string>{".olvenk-fit.lock", "fits.csv", "index.html", "notes.txt", "p01.png", "short.png"}))
      << "no temporary file is left";
  EXPECT_EQ(ReadWholeFile("out/fits.csv"), r.out);
  EXPECT_EQ(ReadWholeFile("out/p01.png"), old_picture) << "a picture of another record is left alone";
  EXPECT_NE(ReadWholeFile("out/short.png"), old_short) << "the record's picture is redrawn at gain 90";
  EXPECT_EQ(ReadWholeFile("out/notes.txt"), "mine");
  const std::string html = ReadWholeFile("out/index.html");
  EXPECT_THAT(html, HasSubstr("Records: <b id=\"count\">1</b> (1 analysed, 0 failed)"));
  // p01.png is still in the folder, but the page describes the latest run alone and must not
  // mention it.
  EXPECT_THAT(html, Not(HasSubstr("p01")));
}

TEST_F(ReportTest, RecordNamesAndMessagesCannotInjectMarkup) {
  const auto t = Disturbance(100);
  // Every character that HtmlEscape replaces appears in this name, which is still a valid file
  // name.
  const std::string evil = "<i>x&y\"'.dat";
  WriteRecord(evil, Follower(t, 2, 5), t);
  const std::string missing = "<script>alert(1)</script>.dat";
  const Result r = RunTool({"--auto", "--report", "out", evil, missing});
  EXPECT_EQ(r.code, 1);
  const std::string html = ReadWholeFile("out/index.html");
  // The same name is escaped in two ways: percent escapes for the file in the link, HTML entities
  // for the visible text.
  EXPECT_THAT(html, HasSubstr("<a href=\"%3Ci%3Ex%26y%22%27.png\">&lt;i&gt;x&amp;y&quot;&#39;.dat</a>"));
  EXPECT_THAT(html, HasSubstr("<title>&lt;i&gt;x&amp;y&quot;&#39;.dat: gain*10 "));
  EXPECT_THAT(html, HasSubstr("Cannot open &lt;script&gt;alert(1)&lt;/script&gt;.dat: File not found"));
  EXPECT_THAT(html, Not(HasSubstr("<i>")));
  EXPECT_EQ(Count(html, "<script"), 1u) << "only the page's own script";
  // On disk the picture keeps the raw characters; escaping applies to the page alone.
  EXPECT_TRUE(fs::exists("out/<i>x&y\"'.png"));
}

TEST_F(ReportTest, AFolderThatCannotBeUsedStopsTheRunBeforeAnyAnalysis) {
  testutil::WriteWholeFile("taken", "a file");
  Result r = RunTool({"--report", "taken", "short.dat"});
  EXPECT_EQ(r.code, 1);
  // Empty output shows that the run ended before any CSV line was printed.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "olvenk-fit: Cannot create report folder taken: a file of that name is in the way\n");
  // Here a parent of the folder is a file. The end of the message is left open, and just the part
  // that names the folder is compared.
  r = RunTool({"--report", "taken/sub", "short.dat"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("olvenk-fit: Cannot create report folder taken/sub: "));
  EXPECT_EQ(ReadWholeFile("taken"), "a file");

  SKIP_UNLESS_ROOT();
  // Nobody must be able to list and enter the working directory, or the run would fail there and
  // not at ro.
  fs::permissions(".", fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  fs::create_directory("ro");
  // Others may read and enter ro but not write to it, so an existing folder and a new one below it
  // are both refused.
  fs::permissions("ro", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  // Root ignores permissions: the refused folders are tried as nobody.
  struct Case {
    const char* folder;
    const char* message;
  };
  for (const Case c : {Case{"ro", "olvenk-fit: Cannot write to report folder ro: File access denied\n"},
                       Case{"ro/sub", "olvenk-fit: Cannot create report folder ro/sub: File access denied\n"}}) {
    // The three checks are folded into one status, 0 when all hold, which is compared outside the
    // lambda.
    const int status = testutil::RunAsNobody([&] {
      const Result nr = RunTool({"--report", c.folder, "short.dat"});
      return nr.code == 1 && nr.out.empty() && nr.err == c.message ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << c.folder;
  }
  EXPECT_EQ(ListDir("ro"), std::vector<std::string>{});
}

// The real executable under a file-size limit, with SIGXFSZ at its default
// as a shell would leave it: every file too big to write fails cleanly and
// an earlier report stays whole.
TEST_F(ReportTest, AShortWriteKeepsTheEarlierReport) {
  ASSERT_EQ(RunTool({"--report", "out", "short.dat"}).code, 0);
  const std::string old_index = ReadWholeFile("out/index.html");
  const std::string old_picture = ReadWholeFile("out/short.png");
  // Both files of the earlier report must exceed the 2000-byte limit set below, or the limit might
  // not be reached and the test would prove nothing.
  ASSERT_GT(old_index.size(), 2000u);
  ASSERT_GT(old_picture.size(), 2000u);

  auto small_files = [] {
    // Soft and hard limit are both 2000 bytes.
    const rlimit rl{2000, 2000};
    return ::setrlimit(RLIMIT_FSIZE, &rl) == 0;
  };
  const Exited r = RunExecutable({"--gain", "70", "--report", "out", "short.dat"}, {.setup = small_files});
  ASSERT_EQ(r.signal, 0) << "ended by signal " << r.signal;
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("olvenk-fit: short.dat: Cannot write out/short.png: Disk full\n"));
  EXPECT_THAT(r.err, HasSubstr("olvenk-fit: Cannot write out/index.html: Disk full\n"));
  EXPECT_EQ(ReadWholeFile("out/index.html"), old_index);
  EXPECT_EQ(ReadWholeFile("out/short.png"), old_picture);
  // The listing also shows that the refused writes left no partial or temporary file behind.
  EXPECT_EQ(ListDir("out"), (std::vector<std::string>{".olvenk-fit.lock", "fits.csv", "index.html", "short.png"}));
}

// Every number of a column with the same decimals: whole columns none,
// lag_ms whole milliseconds, others six significant digits of the largest.
TEST(ReportNumbers, AColumnShowsItsNumbersWithTheSameDecimals) {
  struct Case {
    const char* column;
    std::vector<double> values;
    int decimals;
  };
  // The decimals are six less the digits before the point of the largest value: 199.5 has three,
  // so 3, and 34.15 has two, so 4. A largest value below 1 counts as one digit, giving 5.
  // 1234567.5 has seven digits and still shows 1 decimal, since the column is not whole.
  const Case cases[] = {
      {"samples", {3600, 50, 120}, 0},
      {"gain", {20, 35, -3}, 0},
      {"gain", {30.25, 199.5, 0.125}, 3},
      {"fit_error_percent", {5.8563211483395134, 34.15484724938417}, 4},
      {"model_person_r", {0.9667327899576033, -0.25}, 5},
      {"lag_ms", {200.004, 116.669, 0}, 0},
      {"tracking_rms_px", {1234567.5, 2.5}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(fit::ColumnDecimals(c.column, c.values), c.decimals) << c.column;
  EXPECT_EQ(fit::FixedDecimals(200.004, 0), "200");
  EXPECT_EQ(fit::FixedDecimals(5.8563211483395134, 4), "5.8563");
  EXPECT_EQ(fit::FixedDecimals(34.15, 4), "34.1500");
  // A value that rounds to zero loses its minus sign.
  EXPECT_EQ(fit::FixedDecimals(-0.00001, 3), "0.000");
  EXPECT_EQ(fit::FixedDecimals(-0.25, 1), "-0.2") << "ties to even, as printf rounds";
}

TEST(ReportNumbers, SummaryOfAColumn) {
  // The values are given unsorted, as the median must not rely on their order. The squared
  // deviations 4, 4 and 0 add up to 8, and 8 / 2 gives a standard deviation of 2, so the divisor
  // is n - 1.
  const fit::ColumnSummary odd = fit::Summarise({5, 1, 3});
  EXPECT_EQ(odd.n, 3u);
  EXPECT_EQ(odd.mean, 3);
  EXPECT_EQ(odd.sd, 2);
  EXPECT_EQ(odd.median, 3);
  EXPECT_EQ(odd.min, 1);
  EXPECT_EQ(odd.max, 5);
  const fit::ColumnSummary even = fit::Summarise({4, 1, 2, 10});
  // With an even count the median is the mean of the two middle values, here (2 + 4) / 2.
  EXPECT_EQ(even.median, 3);
  EXPECT_EQ(even.mean, 4.25);
  EXPECT_DOUBLE_EQ(even.sd, std::sqrt((0.25 * 0.25 + 3.25 * 3.25 + 2.25 * 2.25 + 5.75 * 5.75) / 3));
  const fit::ColumnSummary one = fit::Summarise({7});
  EXPECT_EQ(one.median, 7);
  EXPECT_TRUE(std::isnan(one.sd)) << "no spread from one value";
  EXPECT_EQ(fit::Summarise({}).n, 0u);
}

// Records whose delay and gain coincide must not hide behind one dot.
TEST(ReportScatter, CoincidentPointsAreSpreadApart) {
  const std::vector<std::pair<double, double>> same(21, {100, 50});
  const auto spread = fit::SpreadPoints(same, 7);
  ASSERT_EQ(spread.size(), 21u);
  EXPECT_EQ(spread[0], same[0]) << "the first keeps its place";
  for (size_t i = 0; i < spread.size(); ++i) {
    // The bound is the corner of a 5 by 5 grid with steps of 7 around the shared place. That grid
    // has 25 places, enough for 21 points; 1e-9 allows for rounding.
    EXPECT_LE(std::hypot(spread[i].first - 100, spread[i].second - 50), 2 * 7 * std::sqrt(2.0) + 1e-9);
    for (size_t j = 0; j < i; ++j)
      EXPECT_GE(std::hypot(spread[i].first - spread[j].first, spread[i].second - spread[j].second), 7 - 1e-9)
          << i << " and " << j;
  }
  // Points already apart stay where they are.
  const std::vector<std::pair<double, double>> apart = {{10, 10}, {30, 10}, {10, 30}};
  EXPECT_EQ(fit::SpreadPoints(apart, 7), apart);
}

TEST_F(ReportTest, ThePageNamesTheScalesSummarisesAndLinksTheRows) {
  // Without --auto the given parameters are used as they are, so there is nothing to plot.
  const Result fixed = RunTool({"--report", "plain", "a/p01.dat", "b/p01.dat", "short.dat", "missing.dat"});
  EXPECT_EQ(fixed.code, 1);
  const std::string plain = ReadWholeFile("plain/index.html");
  // Nothing fitted: no plot of the given values.
  EXPECT_THAT(plain, Not(HasSubstr("<svg id=\"scatter\"")));
  EXPECT_THAT(plain, HasSubstr("id=\"noplot\""));
  EXPECT_THAT(plain, HasSubstr("<a id=\"csv\" href=\"fits.csv\">"));
  // Heads carry the spin edits' scale; the CSV name stays the key.
  EXPECT_THAT(plain, HasSubstr("data-col=\"gain\" data-param title=\"gain: the model&#39;s gain times 10"));
  EXPECT_THAT(plain, HasSubstr(">gain*10</th>"));
  EXPECT_THAT(plain, HasSubstr(">leak*100</th>"));
  EXPECT_THAT(plain, HasSubstr(">reference*10</th>"));
  // Samples 600, 400 and 200 of the three analysed records.
  const std::string summary = Between(plain, "<tfoot id=\"summary\">", "</tfoot>");
  EXPECT_THAT(summary, HasSubstr("n (of 3 analysed)"));
  // Gives the text of the first td in the row of one statistic, which is the samples column.
  // Between keeps the closing > of the tag, and substr(1) drops it.
  auto second_cell = [&](const std::string& stat) {
    const std::string line = Between(summary, "<tr data-stat=\"" + stat + "\">", "</tr>");
    const size_t at = line.find("<td");
    return Between(line.substr(at), ">", "</td>").substr(1);
  };
  // Mean, SD and median get two decimals more than the column, while min and max are values of the
  // column and keep its 0 decimals. The SD is the root of (200² + 0 + 200²) / 2.
  EXPECT_EQ(second_cell("mean"), "400.00");
  EXPECT_EQ(second_cell("SD"), "200.00");
  EXPECT_EQ(second_cell("median"), "400.00");
  EXPECT_EQ(second_cell("min"), "200");
  EXPECT_EQ(second_cell("max"), "600");

  // --auto: the delay is the one given, and the axis says so; each point
  // links to its row by the record's place in the command line.
  const Result searched = RunTool({"--auto", "--report", "auto", "a/p01.dat", "missing.dat", "short.dat"});
  EXPECT_EQ(searched.code, 1);
  const std::string html = ReadWholeFile("auto/index.html");
  EXPECT_THAT(html, HasSubstr("delay (samples), as given: not fitted"));
  EXPECT_THAT(html, HasSubstr("<a class=\"point\" href=\"#r0\">"));
  EXPECT_THAT(html, HasSubstr("<a class=\"point\" href=\"#r2\">"));
  EXPECT_THAT(html, HasSubstr("<tr id=\"r0\">"));
  EXPECT_THAT(html, HasSubstr("<tr id=\"r2\">"));
  // lag_ms in whole milliseconds, the exact value in the tooltip.
  const auto row = CsvFields(Lines(searched.out)[1]);
  const std::string lag = Field(row, "lag_ms");
  // A lag that is already whole would make the rounding check below pass without testing anything.
  ASSERT_NE(lag.find('.'), std::string::npos) << lag;
  EXPECT_THAT(html, HasSubstr("data-v=\"" + lag + "\" title=\"" + lag + "\">" +
                              std::to_string(static_cast<long>(std::lround(std::stod(lag)))) + "</td>"));
}

}  // namespace

