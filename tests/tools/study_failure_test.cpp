// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// A study that fails keeps the rows and the report of the run.
#include <gtest/gtest.h>

#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "tests/tools/fit_fixture.h"
#include "toolkit/errors.h"
#include "tools/olvenk_fit/run_end.h"

namespace {

using namespace fittest;

class StudyFailureTest : public TwoRunsTest {
 protected:
  void TearDown() override {
    fit::SetStudyFaultForTesting(nullptr);
    TwoRunsTest::TearDown();
  }
};

TEST_F(StudyFailureTest, TheRowsAndTheReportAreWrittenWhateverTheStudyDoes) {
  // The report of the same run without --study: what a failed study leaves.
  ASSERT_EQ(RunTool({"--report", "plain", "p1_a.dat", "p1_b.dat"}).code, 0);
  struct Case {
    fit::StudyFault fault;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[] { throw std::bad_alloc(); }, "olvenk-fit: study: not made, out of memory (std::bad_alloc)\n"},
      {[] { throw tk::Error("Cannot write r/study.csv: Disk full"); }, "olvenk-fit: Cannot write r/study.csv: Disk full\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    fs::remove_all("r");
    fit::SetStudyFaultForTesting(c.fault);
    const Result r = RunTool({"--study", "--report", "r", "p1_a.dat", "p1_b.dat"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(Lines(r.out).size(), 3u) << r.out;
    EXPECT_EQ(ReadWholeFile("r/fits.csv"), r.out);
    EXPECT_EQ(ReadWholeFile("r/fits.csv"), ReadWholeFile("plain/fits.csv"));
    const std::string html = ReadWholeFile("r/index.html");
    EXPECT_THAT(html, HasSubstr("p1_b.dat"));
    EXPECT_THAT(html, Not(HasSubstr("study.html"))) << "no link to a page that was not made";
    EXPECT_EQ(testutil::ListDir("r"), testutil::ListDir("plain"));
  }
  // Without a report the rows are all there is.
  fit::SetStudyFaultForTesting([] { throw std::bad_alloc(); });
  const Result r = RunTool({"--study", "p1_a.dat", "p1_b.dat"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(Lines(r.out).size(), 3u);
  EXPECT_FALSE(fs::exists("study.csv"));
}

}  // namespace
