// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// olvenk-fit against the window program's own analysis path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/analyze.h"
#include "analysis/fit_engine.h"
#include "analysis/gain_fit.h"
#include "analysis/model.h"
#include "analysis/results.h"
#include "tests/test_util.h"
#include "tests/tools/fit_fixture.h"
#include "toolkit/canvas.h"
#include "toolkit/controls.h"
#include "tools/olvenk_fit/fit_tool.h"
#include "tools/olvenk_fit/measures.h"
#include "tools/olvenk_fit/study_measures.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace fittest;
using namespace fixtures;

// Writes a record of full length. The seed goes into both the target and the follower, so a test
// gets a different record by changing one number, and equal arguments serve again where a test
// needs to name its record only.
void WriteFixture(const std::string& name, uint32_t seed = 7, int lag = 12) {
  const auto target = Disturbance(analysis::kSamples, seed * 0.1);
  WriteRecord(name, Follower(target, lag, seed), target);
}

// The window's analysis of a stored record: PrepareAnalysis, the first model
// run and the first redraw of the results screen.
struct WindowAnalysis {
  // The state that ExpectRowIs compares with a row. The constructor leaves it as it is after one
  // model run and one drawing, and WindowGainHost goes on from there for a search.
  analysis::Analyze a;
  tk::Canvas canvas{fit::kCanvasWidth, fit::kCanvasHeight};
  WindowAnalysis(const std::string& name, const analysis::Params& spins) {
    analysis::PrepareAnalysis(a, name, fit::kCanvasHeight, spins);
    // Set after PrepareAnalysis and before the model runs.
    // FitAllRowIsTheModelAtTheReportedParameters does the same by hand, and both compare the error
    // bit for bit with the tool's, so the two places must keep the same base.
    a.PercentBase = 400.0;
    analysis::RunModel(a);
    analysis::DrawResults(a, canvas);
  }
};

// Auto as the window runs it: a real spin edit whose change handler runs the
// model and redraws the results screen.
class WindowGainHost : public analysis::FitGainHost {
 public:
  // The spin edit gets the range 0..200 and starts at `shown`, which should be the gain the
  // WindowAnalysis was made with. The handler is set only after the spin edit exists. It captures
  // `this`, and the host keeps a reference to `w`, so `w` must outlive the host and the host must
  // stay where it was built.
  WindowGainHost(WindowAnalysis& w, int shown) : w_(w), spin_(nullptr, 0, 200, shown, false) {
    spin_.OnChange = [this] {
      w_.a.Gain = spin_.Value();
      analysis::RunModel(w_.a);
      Redraw();
    };
  }
  int32_t GainMin() override { return spin_.MinValue(); }
  int32_t GainMax() override { return spin_.MaxValue(); }
  // Goes through the spin edit and not straight to a.Gain: the change handler then stores the
  // edit's own value as the gain, runs the model and redraws. A gain set this way is a whole
  // number, while the search itself can leave an unrounded one in a.Gain.
  void SetGainValue(int64_t value) override { spin_.SetValue(value); }
  void Redraw() override { analysis::DrawResults(w_.a, w_.canvas); }
  void SetCaption(const std::string& caption) override { last_caption = caption; }
  std::string last_caption;

 private:
  WindowAnalysis& w_;
  tk::SpinEdit spin_;
};

// Compares one row of the tool with the window's state after its last model run. Texts and whole
// numbers are compared as text, doubles by their bits. A row of the wrong width ends only this
// helper, not the calling test. Since at_limit must be empty, an --auto row passes only with a
// gain strictly between 0 and 200.
void ExpectRowIs(const std::string& line, const std::string& record, const analysis::Analyze& a) {
  const auto f = CsvFields(line);
  ASSERT_EQ(f.size(), fit::RowColumns().size()) << line;
  EXPECT_EQ(Field(f, "record"), record);
  EXPECT_EQ(Field(f, "samples"), std::to_string(a.SampleCount));
  EXPECT_EQ(Field(f, "difficulty"), a.DifficultyText);
  EXPECT_EQ(Field(f, "disturbance"), a.DisturbanceText);
  // The text is read back to a double and its bits compared, so a difference in the last place
  // fails, and so does -0 against 0. This works because the row prints doubles in a form that
  // reads back exactly.
  EXPECT_EQ(BitsOf(Field(f, "gain")), Bits(a.Gain)) << Field(f, "gain");
  EXPECT_EQ(Field(f, "delay"), std::to_string(a.Delay));
  EXPECT_EQ(BitsOf(Field(f, "leak")), Bits(a.Leak)) << Field(f, "leak");
  EXPECT_EQ(Field(f, "reference"), std::to_string(a.Reference));
  EXPECT_EQ(BitsOf(Field(f, "fit_error_percent")), Bits(a.FitErrorPercent)) << Field(f, "fit_error_percent");
  // The measures of the model the row describes, as the window left it.
  const fit::Measures m = fit::ComputeMeasures(a);
  // A measure that has no value must be an empty field in the row, not a 0.
  const std::pair<const char*, std::optional<double>> measures[] = {{"tracking_rms_px", m.tracking_rms_px},
                                                                      {"tracking_rms_percent", m.tracking_rms_percent},
                                                                      {"model_person_r", m.model_person_r},
                                                                      {"lag_ms", m.lag_ms}};
  for (const auto& [name, value] : measures)
    EXPECT_EQ(Field(f, name), value ? fit::ShortestDouble(*value) : "") << name;
  // Fixed parameters were not searched: none is "at the limit", even on an edge.
  EXPECT_EQ(Field(f, "at_limit"), "") << line;
  // Computed from the target and the person's trace alone, over the samples the record holds. No
  // model parameter enters, so the value is the same for each set of options on one record.
  const std::optional<double> stability =
      fit::Stability(a.TargetTrace.data(), a.PersonHandle.data(), static_cast<size_t>(a.SampleCount));
  EXPECT_EQ(Field(f, "stability"), stability ? fit::ShortestDouble(*stability) : "");
  // The standard errors belong to --fit-all rows only.
  EXPECT_EQ(Field(f, "gain_se"), "");
  EXPECT_EQ(Field(f, "leak_se"), "");
}

// Which parameters a mode searched, and which of them ended on an edge.
TEST(AtLimit, NamesTheSearchedParametersOnAnEdge) {
  // The last three texts are the expected at_limit for the same parameters under fixed parameters,
  // --auto and --fit-all.
  struct Case {
    double gain;
    int32_t delay;
    double leak;
    int32_t reference;
    const char* fixed;
    const char* auto_gain;
    const char* fit_all;
  };
  // The names come in the order gain, delay, leak, reference with one blank between them. In {30,
  // 16, 0, 0} the delay is at its top and the leak at its bottom, so --fit-all gives "delay leak";
  // --auto gives nothing, because it searched only the gain and 30 is inside. The row with 199.999
  // and 0.001 shows that close to an edge does not count.
  const Case cases[] = {
      {30.25, 7, 1.6, 0, "", "", ""},
      {0, 7, 1.6, 0, "", "gain", "gain"},
      {-3.5, 7, 1.6, 0, "", "gain", "gain"},  // Auto may end below 0
      {200, 7, 1.6, 0, "", "gain", "gain"},
      {199.999, 1, 0.001, 90, "", "", ""},
      {30, 0, 50, 0, "", "", "delay"},
      {30, 16, 0, 0, "", "", "delay leak"},
      {30, 8, 100, -100, "", "", "leak reference"},
      {0, 16, 100, 100, "", "gain", "gain delay leak reference"},
  };
  for (const Case& c : cases) {
    analysis::Analyze a;
    a.Gain = c.gain;
    a.Delay = c.delay;
    a.Leak = c.leak;
    a.Reference = c.reference;
    // Options with neither flag set stand for fixed parameters. AtLimit is given no traces here,
    // only the four parameters and the mode.
    fit::Options fixed, auto_gain, fit_all;
    auto_gain.auto_gain = true;
    fit_all.fit_all = true;
    const std::string at = std::to_string(c.gain) + " " + std::to_string(c.delay) + " " + std::to_string(c.leak) +
                           " " + std::to_string(c.reference);
    EXPECT_EQ(fit::AtLimit(a, fixed), c.fixed) << at;
    EXPECT_EQ(fit::AtLimit(a, auto_gain), c.auto_gain) << at;
    EXPECT_EQ(fit::AtLimit(a, fit_all), c.fit_all) << at;
  }
}

// A person who never moves: the best fit sits on the box's edge, and the
// row says which parameters are there.
TEST_F(FitToolTest, FitAllFlagsAFitOnTheEdgeOfTheBox) {
  WriteRecord("still.dat", std::vector<int>(600, 0), Disturbance(600));
  const Result r = RunTool({"--fit-all", "--jobs", "2", "still.dat"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto f = CsvFields(Lines(r.out)[1]);
  ASSERT_EQ(f.size(), fit::RowColumns().size());
  // Field looks up the column by the tool's list of names, so this checks that the printed header
  // has at_limit at the same place as that list.
  EXPECT_EQ(Field(CsvFields(Lines(r.out)[0]), "at_limit"), "at_limit");
  EXPECT_NE(Field(f, "at_limit"), "") << Lines(r.out)[1];
  // Rebuilds the parameters from the printed row and asks AtLimit again. The test therefore need
  // not know which edge the search ends on, only that the flag agrees with the numbers beside it.
  analysis::Analyze a;
  a.Gain = std::stod(Field(f, "gain"));
  a.Delay = std::stoi(Field(f, "delay"));
  a.Leak = std::stod(Field(f, "leak"));
  a.Reference = std::stoi(Field(f, "reference"));
  fit::Options o;
  o.fit_all = true;
  EXPECT_EQ(Field(f, "at_limit"), fit::AtLimit(a, o)) << "the row's own parameters";
}

TEST_F(FitToolTest, RowEqualsTheWindowsAnalysis) {
  WriteFixture("p01.dat");
  struct Case {
    std::vector<std::string> options;
    analysis::Params spins;
  };
  // The spins are gain, delay, leak and reference. The first case gives no option and so pins the
  // tool's defaults to 20, 8, 20, 0. The others cover values inside the ranges and both ends of
  // each range, and also the forms --name=value, a negative value after "=" and a leading plus
  // sign.
  const Case cases[] = {
      {{}, {20, 8, 20, 0}},
      {{"--gain", "57", "--delay", "11", "--leak", "13", "--ref", "35"}, {57, 11, 13, 35}},
      {{"--gain=0", "--delay=0", "--leak=0", "--ref=-100"}, {0, 0, 0, -100}},
      {{"--gain", "200", "--delay", "16", "--leak", "100", "--ref", "+100"}, {200, 16, 100, 100}},
  };
  for (const Case& c : cases) {
    auto args = c.options;
    args.push_back("p01.dat");
    const Result r = RunTool(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], fit::kRowHeader);
    // Built anew for each case, so that no model state of the case before can reach the
    // comparison.
    WindowAnalysis w("p01.dat", c.spins);
    ExpectRowIs(lines[1], "p01.dat", w.a);
  }
}

TEST_F(FitToolTest, AutoReproducesTheWindowsSearch) {
  WriteFixture("p02.dat", 3, 9);
  // A person who never moves: the best gain is 0 and the search may end on
  // an unrounded gain at or below 0, which the row must show as it is.
  WriteRecord("still.dat", std::vector<int>(analysis::kSamples, 0), Disturbance());
  struct Case {
    const char* record;
    int shown_gain;
    int delay;
  };
  // The start gain matters because the search begins from the shown value: 0 and 200 are the ends
  // of the spin edit's range, 20 is the tool's default.
  for (const Case c : {Case{"p02.dat", 20, 8}, Case{"p02.dat", 0, 3}, Case{"p02.dat", 200, 16},
                       Case{"still.dat", 20, 8}, Case{"still.dat", 0, 8}}) {
    SCOPED_TRACE(std::string(c.record) + " gain " + std::to_string(c.shown_gain));
    const Result r = RunTool({"--auto", "--gain", std::to_string(c.shown_gain), "--delay", std::to_string(c.delay),
                          c.record});
    ASSERT_EQ(r.code, 0) << r.err;
    // Leak 20 and reference 0 are not on the command line above; they repeat the tool's defaults
    // and must change with them.
    WindowAnalysis w(c.record, {static_cast<double>(c.shown_gain), c.delay, 20, 0});
    // The order follows the window: the model has run and been drawn once at the shown gain before
    // the search starts. The host's spin edit must begin at that same gain.
    WindowGainHost host(w, c.shown_gain);
    analysis::FitGain(w.a, host);
    analysis::DrawResults(w.a, w.canvas);  // autoClick's final redraw
    ExpectRowIs(Lines(r.out).at(1), c.record, w.a);
  }
}

TEST_F(FitToolTest, AutoOnAStillPersonKeepsTheUnroundedGain) {
  WriteRecord("still.dat", std::vector<int>(analysis::kSamples, 0), Disturbance());
  const auto f = CsvFields(Lines(RunTool({"--auto", "still.dat"}).out).at(1));
  // A whole number, 0 included, would fail the second check below. Only the search's own unrounded
  // result passes, which shows that the row is not taken from the spin edit.
  const double gain = std::strtod(Field(f, "gain").c_str(), nullptr);
  EXPECT_LT(gain, 0.5);
  EXPECT_NE(gain, std::round(gain)) << "the spin edit's rounding was applied";
}

// A record made by the model itself: the person trace is the model's own
// output at known parameters, rounded to whole pixels as a record stores
// them. ModelTrace[i] is compared with PersonHandle[i], so the person at
// sample i is the model one step after sample i; PersonHandle[0] is also the
// model's start, which holds because the first step moves less than half a
// pixel from 0.
std::vector<int> ModelPerson(const std::vector<int>& target, const analysis::Params& truth) {
  // Only the target and the sample count are filled in, since the person's trace is what this
  // function makes. SetUpModel must come before RunModel, as it hands over the parameters.
  analysis::Analyze a;
  a.SampleCount = analysis::kSamples;
  for (int i = 0; i < analysis::kSamples; ++i) a.TargetTrace[i] = target[i];
  analysis::SetUpModel(a, fit::kCanvasHeight, truth);
  analysis::RunModel(a);
  std::vector<int> person(analysis::kSamples);
  // Stops one sample early because the model run computes no value for the last sample; the line
  // after the loop fills that one with its neighbour's value.
  for (int i = 0; i + 1 < analysis::kSamples; ++i) person[i] = static_cast<int>(std::lround(a.ModelTrace[i]));
  person.back() = person[analysis::kSamples - 2];  // never compared
  // Checks the condition stated above: if the first step rounded to another pixel, the record
  // would start the model elsewhere than the run that made it.
  EXPECT_EQ(person[0], 0);
  return person;
}

TEST_F(FitToolTest, FitAllRecoversTheParametersOfTheModelsOwnRecord) {
  // Each value lies inside its range, away from the edges. The reference is a multiple of 10
  // because --fit-all reports only such levels; with 35, say, the exact check on the reference
  // below could not hold.
  const analysis::Params truth{57, 11, 13, 30};
  const auto target = Disturbance();
  WriteRecord("model.dat", ModelPerson(target, truth), target);

  const Result at_truth = RunTool({"--gain", "57", "--delay", "11", "--leak", "13", "--ref", "30", "model.dat"});
  ASSERT_EQ(at_truth.code, 0) << at_truth.err;
  // The error at the true parameters need not be 0, since the person was rounded to whole pixels.
  // It is the bar for the search, which must find a fit at least as good.
  const double truth_error = std::strtod(Field(CsvFields(Lines(at_truth.out).at(1)), "fit_error_percent").c_str(), nullptr);

  const Result r = RunTool({"--fit-all", "--jobs", "8", "model.dat"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto f = CsvFields(Lines(r.out).at(1));
  EXPECT_EQ(Field(f, "delay"), "11");
  EXPECT_EQ(Field(f, "reference"), "30");
  EXPECT_LE(std::strtod(Field(f, "fit_error_percent").c_str(), nullptr), truth_error);
  // Gain and leak get a tolerance where delay and reference must be exact: the rounding to pixels
  // can move the best fit a little away from the true values.
  EXPECT_NEAR(std::strtod(Field(f, "gain").c_str(), nullptr), 57, 1.0);
  EXPECT_NEAR(std::strtod(Field(f, "leak").c_str(), nullptr), 13, 1.0);
}

TEST_F(FitToolTest, FitAllIsNeverWorseThanAutoAndDoesNotDependOnThreads) {
  WriteFixture("p03.dat", 11, 14);
  // Takes the arguments by value and adds the record last, so callers can reuse their lists. Gives
  // the data row without the header.
  auto row = [](std::vector<std::string> args) {
    args.push_back("p03.dat");
    const Result r = RunTool(args);
    EXPECT_EQ(r.code, 0) << r.err;
    return Lines(r.out).at(1);
  };
  // Both modes get the same start values, from the defaults to corners of the ranges. An equal
  // error passes, so --fit-all need not improve on --auto, only never be worse.
  for (const auto& start : std::vector<std::vector<std::string>>{
           {"--delay", "8", "--leak", "20", "--ref", "0"},
           {"--gain", "0", "--delay", "0", "--leak", "100", "--ref", "-100"},
           {"--gain", "150", "--delay", "16", "--leak", "0", "--ref", "45"}}) {
    auto with = [&](std::vector<std::string> mode) {
      mode.insert(mode.end(), start.begin(), start.end());
      return row(mode);
    };
    const std::string auto_row = with({"--auto"});
    const std::string fit_row = with({"--fit-all", "--jobs", "8"});
    EXPECT_LE(std::strtod(Field(CsvFields(fit_row), "fit_error_percent").c_str(), nullptr),
              std::strtod(Field(CsvFields(auto_row), "fit_error_percent").c_str(), nullptr))
        << fit_row << "\n" << auto_row;
  }
  // The whole row is compared as text, so the number of threads may not change even the last digit
  // of a fitted value.
  EXPECT_EQ(row({"--fit-all", "--jobs", "3"}), row({"--fit-all", "--jobs", "8"}));
}

TEST_F(FitToolTest, FitAllRowIsTheModelAtTheReportedParameters) {
  WriteFixture("p04.dat", 5, 10);
  const Result r = RunTool({"--fit-all", "p04.dat"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto f = CsvFields(Lines(r.out).at(1));
  analysis::Analyze a;
  // The spins can stay at their defaults because EvaluateFit below is handed all four parameters
  // from the row.
  analysis::PrepareAnalysis(a, "p04.dat", fit::kCanvasHeight, {});
  a.PercentBase = 400.0;
  const double error = analysis::EvaluateFit(a, std::strtod(Field(f, "gain").c_str(), nullptr), std::stoi(Field(f, "delay")),
                                        std::strtod(Field(f, "leak").c_str(), nullptr), std::stoi(Field(f, "reference")));
  // Equality to the bit is possible only because the printed gain and leak read back to the very
  // doubles the search ended on.
  EXPECT_EQ(Bits(error), BitsOf(Field(f, "fit_error_percent")));
  EXPECT_EQ(std::stoi(Field(f, "reference")) % 10, 0) << "the reference is reported as the level searched";
}

TEST_F(FitToolTest, TracePrintsEverySampleOfTheModelRun) {
  // A short record: sections of 50 lines.
  const auto target = Disturbance(50);
  WriteRecord("short.dat", Follower(target, 3, 1), target);
  const Result r = RunTool({"--trace", "--gain", "90", "--delay", "2", "short.dat"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto lines = Lines(r.out);
  WindowAnalysis w("short.dat", {90, 2, 20, 0});
  // The header and one line for each of the 50 samples.
  ASSERT_EQ(lines.size(), 51u);
  EXPECT_EQ(lines[0], fit::kTraceHeader);
  // The columns are the sample's index, the person, the target, the model and the model minus the
  // person. The doubles are compared by bits, as in ExpectRowIs.
  for (int i = 0; i < 50; ++i) {
    const auto f = CsvFields(lines[i + 1]);
    ASSERT_EQ(f.size(), 5u);
    EXPECT_EQ(f[0], std::to_string(i));
    EXPECT_EQ(BitsOf(f[1]), Bits(w.a.PersonHandle[i]));
    EXPECT_EQ(BitsOf(f[2]), Bits(w.a.TargetTrace[i]));
    EXPECT_EQ(BitsOf(f[3]), Bits(w.a.ModelTrace[i]));
    EXPECT_EQ(BitsOf(f[4]), Bits(w.a.ModelMinusPerson[i]));
  }
  EXPECT_EQ(lines[50], std::string("49,") + fit::ShortestDouble(w.a.PersonHandle[49]) + "," +
                           fit::ShortestDouble(w.a.TargetTrace[49]) + ",0,0")
      << "the last sample is never computed";
}

TEST_F(FitToolTest, PngIsTheResultsScreen) {
  WriteFixture("p05.dat");
  const Result r = RunTool({"--png", "p05.png", "--gain", "70", "p05.dat"});
  ASSERT_EQ(r.code, 0) << r.err;
  WindowAnalysis w("p05.dat", {70, 8, 20, 0});
  const QImage png("p05.png");
  ASSERT_FALSE(png.isNull());
  EXPECT_EQ(png.size(), QSize(1280, 720));
  // QImage's comparison also takes the pixel format into account, so both pictures are brought to
  // the same one first.
  EXPECT_EQ(png.convertToFormat(QImage::Format_RGB32), w.canvas.Image().convertToFormat(QImage::Format_RGB32));
  ExpectRowIs(Lines(r.out).at(1), "p05.dat", w.a);
}

TEST_F(FitToolTest, PngThatCannotBeWrittenFailsTheRecordAndKeepsAnEarlierPicture) {
  WriteFixture("p06.dat");
  // The folder does not exist. The record then counts as failed: status 1, the header alone on
  // standard output and one message.
  Result r = RunTool({"--png", "nodir/p06.png", "p06.dat"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(Lines(r.out).size(), 1u);
  EXPECT_EQ(r.err, "olvenk-fit: p06.dat: Cannot write nodir/p06.png: File not found\n");

  // The part above runs for any user. The rest has to change its user ID, which takes root.
  SKIP_UNLESS_ROOT();
  std::ofstream("old.png") << "earlier";
  // mkdtemp makes the working directory for its owner only. Without these rights the child,
  // running as nobody, could not reach the record and would fail for another reason than the one
  // tested.
  fs::permissions(".", fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  fs::create_directory("ro");
  fs::rename("old.png", "ro/old.png");
  // The write bits go last, once the earlier picture is inside. With them gone, nobody can neither
  // replace the picture nor create another file beside it.
  fs::permissions("ro", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                            fs::perms::others_read | fs::perms::group_exec | fs::perms::others_exec);
  // Root ignores permissions: the refused write is tried as nobody.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed first, because after giving up root the process may no longer change
    // it. The child leaves by _exit in each branch, so it never reaches the fixture's TearDown,
    // which would delete the directory under the parent. Status 3 means the change of user failed,
    // 4 that the tool gave another result than expected.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    std::ostringstream out, err;
    const int code = fit::RunFitTool({"--png", "ro/old.png", "p06.dat"}, out, err);
    _exit(code == 1 && err.str().find("Cannot write ro/old.png: File access denied") != std::string::npos ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The earlier picture must be whole, not cut short or emptied, and be the only entry of the
  // folder.
  EXPECT_EQ((std::stringstream() << std::ifstream("ro/old.png").rdbuf()).str(), "earlier");
  EXPECT_EQ(std::distance(fs::directory_iterator("ro"), fs::directory_iterator()), 1) << "a temporary file was left";
}

TEST_F(FitToolTest, BadCommandLinesPrintTheUsageAndExit2) {
  // Both records exist and can be read, so a refusal can come only from the arguments.
  WriteFixture("r.dat");
  WriteFixture("s.dat");
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Status 2 is for a command line that is refused as a whole; a record that fails gives 1. In
  // {"--gain", "30"} the 30 is taken as the option's value, which leaves no record.
  const Case cases[] = {
      {{"--delay", "17", "r.dat"}, "--delay 17 is out of range 0..16"},
      {{"--gain", "201", "r.dat"}, "--gain 201 is out of range 0..200"},
      {{"--ref", "-101", "r.dat"}, "--ref -101 is out of range -100..100"},
      {{"--leak=-1", "r.dat"}, "--leak -1 is out of range 0..100"},
      {{"--gain", "2.5", "r.dat"}, "'2.5' is not a whole number for --gain"},
      {{"--gain", "", "r.dat"}, "'' is not a whole number for --gain"},
      {{"--delay", "99999999999999999999", "r.dat"}, "not a whole number for --delay"},
      {{"--jobs", "0", "r.dat"}, "--jobs 0 is out of range"},
      {{"--frobnicate", "r.dat"}, "unknown option --frobnicate"},
      {{"-x", "r.dat"}, "unknown option -x"},
      {{"--auto=1", "r.dat"}, "option --auto takes no value"},
      {{"r.dat", "--gain"}, "option --gain needs a value"},
      {{"--auto", "--fit-all", "r.dat"}, "--auto and --fit-all exclude each other"},
      {{"--png", "x.png", "r.dat", "s.dat"}, "--png takes exactly one RECORD"},
      {{"--trace", "r.dat", "s.dat"}, "--trace takes exactly one RECORD"},
      {{"--trace", "--report", "out", "r.dat"}, "--trace and --report exclude each other"},
      {{"--report=", "r.dat"}, "option --report needs a folder name"},
      {{"--gain", "30"}, "no RECORD given"},
      {{}, "no RECORD given"},
  };
  for (const Case& c : cases) {
    const Result r = RunTool(c.args);
    EXPECT_EQ(r.code, 2) << c.message;
    EXPECT_EQ(r.out, "") << c.message;
    const auto lines = Lines(r.err);
    // Just the message and the usage line: the first fault found ends the parsing, with no further
    // messages after it.
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_THAT(lines[0], HasSubstr(c.message));
    EXPECT_EQ(lines[1], fit::kUsage);
  }
  // The refused commands that named a picture or a report folder must have created neither.
  EXPECT_FALSE(fs::exists("x.png"));
  EXPECT_FALSE(fs::exists("out"));
}

TEST_F(FitToolTest, HelpGivesEachParametersRangeAndDefault) {
  const Result r = RunTool({"--help"});
  EXPECT_EQ(r.code, 0);
  const auto lines = Lines(r.out);
  ASSERT_GE(lines.size(), 9u) << r.out;
  EXPECT_EQ(lines[0], fit::kUsage);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.begin() + 9),
            (std::vector<std::string>{"  --gain G     gain*10 of the model, 0..200 (default 20)",
                                      "  --delay D    delay in samples, 0..16 (default 8)",
                                      "  --leak L     leak*100, 0..100 (default 20)",
                                      "  --ref R      reference*10, -100..100 (default 0)",
                                      "  --auto       search the gain as the Auto button does, from G"}));
}

TEST_F(FitToolTest, FailingRecordsAreReportedAndTheOthersStillPrinted) {
  WriteFixture("good1.dat", 1);
  WriteFixture("good2.dat", 2);
  // Four ways to fail besides a missing file: sections without samples, a sample that is no
  // number, a text without the expected section, and a folder in place of a file.
  std::ofstream("empty.dat") << "Real Handle\r\nTarget\r\nReal Qc\r\nEnd\r\n";
  std::ofstream("abc.dat") << "Real Handle\r\n0.000000      12\r\n0.016667     abc\r\n0.033334       5\r\n";
  std::ofstream("junk.dat") << "no record here\r\n";
  fs::create_directory("folder.dat");

  // With one worker and with four, the messages must come in the order of the arguments, as the
  // rows do. The good records stand first and last, so the failures between them must not stop the
  // run.
  for (const char* jobs : {"1", "4"}) {
    const Result r = RunTool({"--jobs", jobs, "good1.dat", "missing.dat", "empty.dat", "abc.dat", "junk.dat",
                          "folder.dat", "good2.dat"});
    EXPECT_EQ(r.code, 1);
    const auto out = Lines(r.out);
    ASSERT_EQ(out.size(), 3u) << r.out;
    EXPECT_EQ(Field(CsvFields(out[1]), "record"), "good1.dat");
    EXPECT_EQ(Field(CsvFields(out[2]), "record"), "good2.dat");
    const auto err = Lines(r.err);
    ASSERT_EQ(err.size(), 5u) << r.err;
    EXPECT_EQ(err[0], "olvenk-fit: missing.dat: Cannot open missing.dat: File not found");
    EXPECT_THAT(err[1], HasSubstr("olvenk-fit: empty.dat: empty.dat holds no samples"));
    // The message quotes the field as it stands in the record, with its leading blanks.
    EXPECT_EQ(err[2], "olvenk-fit: abc.dat: '    abc' is not a valid integer value");
    EXPECT_THAT(err[3], HasSubstr("olvenk-fit: junk.dat: "));
    EXPECT_THAT(err[3], HasSubstr("Real Handle"));
    EXPECT_EQ(err[4], "olvenk-fit: folder.dat: Cannot open folder.dat: is a folder");
  }
  // The same good records alone give 0, so the status 1 above is due to the failing ones.
  EXPECT_EQ(RunTool({"good1.dat", "good2.dat"}).code, 0);
}

TEST_F(FitToolTest, ParallelRowsComeInTheOrderGivenAndEqualSingleRuns) {
  std::vector<std::string> records;
  for (uint32_t k = 0; k < 12; ++k) {
    // Later records are cheaper, so that parallel workers finish out of order.
    const auto target = Disturbance(analysis::kSamples - 250 * static_cast<int>(k), k);
    // The names count down from rec11 to rec0, so rows sorted by name would not pass for rows in
    // the order given.
    records.push_back("rec" + std::to_string(11 - k) + ".dat");
    WriteRecord(records.back(), Follower(target, 4 + static_cast<int>(k), k), target, std::to_string(k % 3),
                std::to_string(k));
  }
  auto run = [&](const char* jobs) {
    std::vector<std::string> args = {"--auto", "--jobs", jobs};
    args.insert(args.end(), records.begin(), records.end());
    const Result r = RunTool(args);
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
  };
  const std::string serial = run("1");
  EXPECT_EQ(run("6"), serial);
  const auto lines = Lines(serial);
  ASSERT_EQ(lines.size(), records.size() + 1);
  // Each row must also equal that of a run with this record alone, so nothing may carry over from
  // one record to the next within a run.
  for (size_t k = 0; k < records.size(); ++k)
    EXPECT_EQ(lines[k + 1], Lines(RunTool({"--auto", records[k]}).out).at(1));
}

TEST_F(FitToolTest, NamesAndTextsAreQuotedForCsv) {
  const auto target = Disturbance(100);
  WriteRecord("a,\"b\".dat", target, target, "1", "say \"2\", please");
  // The "--" ends the options; what follows is taken as a record's name. The name a,"b".dat must
  // come out in quotes with each inner quote doubled, and the disturbance text likewise.
  const Result r = RunTool({"--", "a,\"b\".dat"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(Lines(r.out).at(1), ::testing::StartsWith("\"a,\"\"b\"\".dat\",100,1,\"say \"\"2\"\", please\","));
}

TEST(FitToolFormat, ShortestDoubleReadsBackToTheSameDouble) {
  struct Case {
    double value;
    const char* text;
  };
  // The cases include the smallest positive double, 1/3, which needs 16 digits, and -0, whose sign
  // has to survive because the bits are compared too.
  for (const Case c : {Case{20, "20"}, Case{0.1, "0.1"}, Case{-3, "-3"}, Case{45.3125, "45.3125"},
                       Case{1.0 / 3, "0.3333333333333333"}, Case{5e-324, "5e-324"}, Case{-0.0, "-0"}}) {
    EXPECT_EQ(fit::ShortestDouble(c.value), c.text);
    EXPECT_EQ(BitsOf(c.text), Bits(c.value));
  }
}

TEST_F(FitToolTest, RealExecutableMatchesTheLibrary) {
  WriteFixture("exe.dat");
  const std::string exe = OLVENK_BINARY_DIR "/olvenk-fit";
  FILE* p = popen((exe + " --gain 33 exe.dat missing.dat --png exe.png 2>err.txt").c_str(), "r");
  ASSERT_NE(p, nullptr);
  // --png with two records is refused before anything is analysed.
  EXPECT_EQ(WEXITSTATUS(pclose(p)), 2);

  p = popen((exe + " --gain 33 --png exe.png exe.dat").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  // Reads to the end before pclose, so that the tool is not cut off while it still writes and its
  // status is its own.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(WEXITSTATUS(pclose(p)), 0);
  // The library run has no --png, so this also shows that writing a picture leaves the row
  // unchanged.
  EXPECT_EQ(out, RunTool({"--gain", "33", "exe.dat"}).out);
  EXPECT_EQ(QImage("exe.png").size(), QSize(1280, 720));
}

// Where XDG_RUNTIME_DIR is unset (cron, su, containers) Qt would warn on
// standard error; a batch user must see only the tool's own messages there.
TEST_F(FitToolTest, PicturesPrintNothingButTheToolsOwnMessages) {
  WriteFixture("quiet.dat");
  const std::string exe = OLVENK_BINARY_DIR "/olvenk-fit";
  for (const std::string args : {"--png quiet.png quiet.dat", "--report rep quiet.dat missing.dat"}) {
    // Standard output is thrown away and standard error kept in a file, which each pass
    // overwrites. DISPLAY and QT_QPA_PLATFORM are removed as well, so the pictures must come out
    // without a display or a chosen platform.
    const std::string command =
        "env -u XDG_RUNTIME_DIR -u DISPLAY -u QT_QPA_PLATFORM " + exe + " " + args + " >/dev/null 2>err.txt";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << args;
    std::ifstream in("err.txt");
    std::stringstream err;
    err << in.rdbuf();
    // Of the two command lines only the second names a missing record: it must give status 1 and
    // exactly that one message, the first status 0 and nothing at all.
    if (args.find("missing") == std::string::npos) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
      EXPECT_EQ(err.str(), "") << args;
    } else {
      EXPECT_EQ(WEXITSTATUS(status), 1);
      EXPECT_EQ(err.str(), "olvenk-fit: missing.dat: Cannot open missing.dat: File not found\n") << args;
    }
  }
  // Silence alone would also fit a run that drew nothing, so both pictures are checked. The report
  // names its picture after the record, quiet.dat giving rep/quiet.png.
  EXPECT_EQ(QImage("quiet.png").size(), QSize(1280, 720));
  EXPECT_EQ(QImage("rep/quiet.png").size(), QSize(1280, 720));
}

}  // namespace
