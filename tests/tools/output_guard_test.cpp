// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The batch tool replaces only what it wrote itself: a conditions file, a
// page or a picture of the user's under an output's name stops the run
// before anything is analysed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/tools/fit_fixture.h"
#include "tools/olvenk_fit/options.h"

namespace {

using namespace fittest;

const char kConditions[] = "block,difficulty,disturbance,name\nA,1,3,{participant}_{run}\n";

class OutputGuardTest : public TwoRunsTest {};

// What lies under an output's name, and whether a run may replace it.
TEST_F(OutputGuardTest, OnlyFilesTheToolWroteAreReplaced) {
  // Files the tool wrote, kept from a run of every output.
  ASSERT_EQ(RunTool({"--study", "--report", "earlier", "p1_a.dat", "p1_b.dat"}).code, 0);
  ASSERT_EQ(RunTool({"--png", "earlier/one.png", "p1_a.dat"}).code, 0);
  ASSERT_EQ(RunTool({"--predict", "earlier/fits.csv", "--report", "predicted", "p1_a.dat"}).code, 0);

  struct Case {
    std::string name;  // in the report folder "r", or beside the records without one
    std::string bytes;  // empty with `folder`: an empty file
    bool folder;
    std::vector<std::string> args;
    std::string refusal;  // empty: replaced
  };
  const std::vector<std::string> study = {"--study", "--report", "r", "p1_a.dat", "p1_b.dat"};
  const std::string elsewhere = "; move it or choose another --report folder";
  const std::vector<Case> cases = {
      {"r/study.csv", kConditions, false, study, "r/study.csv exists and was not written by olvenk-fit" + elsewhere},
      {"study.csv", kConditions, false, {"--study", "p1_a.dat", "p1_b.dat"},
       "study.csv exists and was not written by olvenk-fit; move it or run olvenk-fit in another folder"},
      {"r/fits.csv", "record,samples\nmine\n", false, study,
       "r/fits.csv exists and was not written by olvenk-fit" + elsewhere},
      {"r/index.html", "<!DOCTYPE html>\n<title>notes</title>\n", false, study,
       "r/index.html exists and was not written by olvenk-fit" + elsewhere},
      {"r/study.html", ReadWholeFile("earlier/index.html"), false, study,
       "r/study.html exists and was not written by olvenk-fit" + elsewhere},
      {"r/p1_a.png", "GIF89a", false, study, "r/p1_a.png exists and was not written by olvenk-fit" + elsewhere},
      {"r/fits.csv", "", true, study, "r/fits.csv is a folder" + elsewhere},
      {"r/p1_b.png", "", true, study, "r/p1_b.png is a folder" + elsewhere},
      // An empty file holds nothing to lose.
      {"r/study.csv", "", false, study, ""},
      {"study.csv", "", false, {"--study", "p1_a.dat", "p1_b.dat"}, ""},
      // What an earlier run wrote.
      {"r/study.csv", ReadWholeFile("earlier/study.csv"), false, study, ""},
      {"r/fits.csv", ReadWholeFile("earlier/fits.csv"), false, study, ""},
      {"r/fits.csv", ReadWholeFile("predicted/fits.csv"), false, study, ""},
      {"r/index.html", ReadWholeFile("earlier/index.html"), false, study, ""},
      {"r/study.html", ReadWholeFile("earlier/study.html"), false, study, ""},
      {"r/p1_a.png", ReadWholeFile("earlier/one.png"), false, study, ""},  // any PNG where a picture goes
      // --png's file is the user's own choice of name.
      {"one.png", "notes\n", false, {"--png", "one.png", "p1_a.dat"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + (c.refusal.empty() ? "replaced" : c.refusal));
    fs::remove_all("r");
    fs::remove_all("study.csv");
    fs::remove_all("one.png");
    fs::create_directories("r");
    if (c.folder)
      fs::create_directories(c.name);
    else
      WriteWholeFile(c.name, c.bytes);

    const Result r = RunTool(c.args);
    if (c.refusal.empty()) {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_TRUE(fs::is_regular_file(c.name));
      EXPECT_NE(ReadWholeFile(c.name).size(), 0u);
      continue;
    }
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "") << "nothing is analysed";
    EXPECT_EQ(r.err, "olvenk-fit: " + c.refusal + "\n" + fit::kUsage + "\n");
    if (c.folder)
      EXPECT_TRUE(fs::is_directory(c.name));
    else
      EXPECT_EQ(ReadWholeFile(c.name), c.bytes);
    EXPECT_EQ(testutil::ListDir("r"), c.name.starts_with("r/") ? std::vector<std::string>{c.name.substr(2)}
                                                                : std::vector<std::string>{})
        << "nothing else written";
  }
}

}  // namespace
