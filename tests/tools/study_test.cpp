// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// Records that belong together: participants read from names, --predict
// from another run's row, and the study of model-made participants whose
// parameters are known.
#include "tools/olvenk_fit/study.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/test_util.h"
#include "tests/tools/fit_fixture.h"
#include "tests/tools/study_fixture.h"
#include "tools/olvenk_fit/participants.h"
#include "tools/olvenk_fit/predict.h"
#include "toolkit/errors.h"

namespace {

using namespace fittest;
using namespace fixtures;
using ::testing::HasSubstr;
using testutil::ReadWholeFile;

TEST(Participants, ReadFromTheNameByDefaultOrByARegex) {
  const fit::ParticipantRule by_default;
  struct Case {
    const char* record;
    std::optional<std::string> want;
  };
  for (const Case& c : {Case{"P07_03.dat", "P07"}, Case{"data/s1/P07_03.dat", "P07"}, Case{"a_b_c.DAT", "a"},
                        Case{"P07.dat", std::nullopt}, Case{"_03.dat", std::nullopt}, Case{"dir_x/P07.dat", std::nullopt}})
    EXPECT_EQ(by_default.Of(c.record), c.want) << c.record;

  const fit::ParticipantRule custom("^run-\\d+-(\\w+)$");
  EXPECT_EQ(custom.Of("x/run-3-anna.dat"), "anna");
  EXPECT_EQ(custom.Of("run-3-anna.txt"), std::nullopt);  // only .dat is taken off the name
  EXPECT_EQ(custom.Of("anna_3.dat"), std::nullopt);
  // An optional group that did not take part gives no participant.
  EXPECT_EQ(fit::ParticipantRule("^(P\\d+)?_").Of("_1.dat"), std::nullopt);

  EXPECT_THROW(fit::ParticipantRule("P\\d+"), std::invalid_argument);  // no group
  EXPECT_THROW(fit::ParticipantRule("(P"), std::invalid_argument);
}

TEST(Participants, RunsOrderNaturally) {
  std::vector<std::string> names = {"P1_10", "P1_9", "P1_09", "P1_1", "P10_1", "P2_1", "P1_b", "P1_a"};
  std::sort(names.begin(), names.end(), fit::RunNameLess);
  EXPECT_EQ(names, (std::vector<std::string>{"P1_1", "P1_09", "P1_9", "P1_10", "P1_a", "P1_b", "P2_1", "P10_1"}));
}

TEST(Predict, ReadsTheRowsOlvenkFitWritesAndRefusesBadOnes) {
  const std::string csv =
      "record,samples,gain,delay,leak,reference,params_from\r\n"
      "\"data/P1_01,odd.dat\",3600,45.5,8,20,0,\r\n"
      "P1_02.dat,3600,3.25,0,0,-100,x\r\n";
  const std::vector<fit::FitsRow> rows = fit::ParseFitsCsv(csv, "f.csv");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].record, "data/P1_01,odd.dat");
  EXPECT_EQ(rows[0].params.gain, 45.5);
  EXPECT_EQ(rows[1].params.gain, 3.25);
  EXPECT_EQ(rows[1].params.reference, -100);
  EXPECT_EQ(rows[1].line, 3);

  struct Bad {
    std::string text, message;
  };
  const std::string header = "record,gain,delay,leak,reference\n";
  for (const Bad& b : {Bad{"", "f.csv is empty"}, Bad{header, "f.csv has a header but no rows"},
                       Bad{"record,gain,delay,leak\nx,1,2,3\n", "f.csv:1: no column reference"},
                       Bad{header + "x,1,17,3,0\n", "f.csv:2: delay '17' is not a whole number 0..16"},
                       Bad{header + "x,1,2.5,3,0\n", "f.csv:2: delay '2.5' is not a whole number 0..16"},
                       Bad{header + "x,abc,2,3,0\n", "f.csv:2: gain 'abc' is not a number"},
                       Bad{header + "x,1,2,101,0\n", "f.csv:2: leak '101' is not a number 0..100"},
                       Bad{header + "x,1,2,3\n", "f.csv:2: 4 fields where the header has 5"},
                       Bad{header + "\"x,1,2,3,0\n", "f.csv: line 2: a quote is not closed"}}) {
    try {
      fit::ParseFitsCsv(b.text, "f.csv");
      ADD_FAILURE() << "accepted " << b.text;
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(b.message)) << b.text;
    }
  }
}

TEST(Predict, PicksTheNamedRowOrThePreviousRunOfTheParticipant) {
  const std::string csv =
      "record,gain,delay,leak,reference\n"
      "d/P1_02.dat,2,0,0,0\nd/P1_10.dat,10,0,0,0\nd/P2_01.dat,21,0,0,0\nd/P1_01.dat,1,0,0,0\nP3_01.dat,31,0,0,0\n"
      "e/P3_01.dat,32,0,0,0\n";
  const auto rows = fit::ParseFitsCsv(csv, "f.csv");
  const fit::ParticipantRule rule;
  auto previous = [&](const std::string& record) { return fit::PreviousRun(rows, record, rule, "f.csv").params.gain; };
  EXPECT_EQ(previous("d/P1_03.dat"), 2);
  EXPECT_EQ(previous("d/P1_02.dat"), 1);  // not the row of the same run
  EXPECT_THROW(previous("new/P1_02.dat"), fit::NoEarlierRun);  // only rows of the record's own folder
  EXPECT_EQ(previous("d/P1_11.dat"), 10);     // 10 comes after 2 in run order
  EXPECT_EQ(previous("d/P2_05.dat"), 21);
  EXPECT_THROW(previous("d/P1_01.dat"), tk::Error);
  try {
    previous("d/P9_02.dat");
    ADD_FAILURE();
  } catch (const tk::Error& e) {
    EXPECT_STREQ(e.what(), "no earlier run of participant P9 in f.csv");
  }
  EXPECT_THROW(previous("d/P9.dat"), tk::Error);

  EXPECT_EQ(fit::RowNamed(rows, "d/P1_10.dat", "f.csv").params.gain, 10);
  EXPECT_EQ(fit::RowNamed(rows, "P2_01.dat", "f.csv").params.gain, 21);  // by run name when no record is equal
  EXPECT_EQ(fit::RowNamed(rows, "P3_01.dat", "f.csv").params.gain, 31);  // the equal record wins
  EXPECT_THROW(fit::RowNamed(rows, "x/P3_01.dat", "f.csv"), tk::Error);  // two runs of that name
  EXPECT_THROW(fit::RowNamed(rows, "P4_01.dat", "f.csv"), tk::Error);
}

std::map<std::string, std::string> CsvByKey(const std::string& text, size_t key_columns) {
  std::map<std::string, std::string> m;
  const auto lines = Lines(text);
  for (size_t i = 1; i < lines.size(); ++i) {
    const auto f = CsvFields(lines[i]);
    std::string key;
    for (size_t k = 0; k < key_columns; ++k) key += f[k] + "|";
    m[key] = f.back();
  }
  return m;
}

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == sep)
      parts.emplace_back();
    else
      parts.back() += c;
  }
  return parts;
}

class PredictToolTest : public FitToolTest {};

// --predict rows are the model at the borrowed parameters: the same numbers
// as a plain row with those parameters, plus where they came from.
TEST_F(PredictToolTest, RowsAreTheModelAtTheBorrowedParameters) {
  WriteModelRecord("P1_01.dat", {60, 6, 10, 0}, 0.1, 1, 1);
  WriteModelRecord("P1_02.dat", {60, 6, 10, 0}, 0.7, 1, 2);
  WriteModelRecord("P1_03.dat", {60, 6, 10, 0}, 1.3, 1, 3);
  std::ofstream("fits.csv") << "record,gain,delay,leak,reference\nP1_01.dat,55,7,12,10\nP1_02.dat,61.5,6,9.25,0\n";

  const Result r = RunTool({"--predict", "fits.csv", "P1_01.dat", "P1_02.dat", "P1_03.dat"});
  EXPECT_EQ(r.code, 0);  // the first run has no earlier one: a row that says so
  EXPECT_EQ(r.err, "");
  const auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], std::string(fit::kRowHeader) + ",params_from");
  EXPECT_EQ(Field(CsvFields(lines[1]), "params_from"), "no earlier run");
  const auto f2 = CsvFields(lines[2]), f3 = CsvFields(lines[3]);
  EXPECT_EQ(Field(f2, "params_from"), "P1_01.dat");
  EXPECT_EQ(Field(f3, "params_from"), "P1_02.dat");
  // The same row as fixed parameters give, but for the last field.
  const auto plain = CsvFields(Lines(RunTool({"--gain=55", "--delay=7", "--leak=12", "--ref=10", "P1_02.dat"}).out)[1]);
  EXPECT_EQ(std::vector<std::string>(f2.begin(), f2.end() - 1), plain);
  EXPECT_EQ(Field(f3, "gain"), "61.5");
  EXPECT_EQ(Field(f3, "leak"), "9.25");

  // The report says where the parameters came from.
  ASSERT_EQ(RunTool({"--predict", "fits.csv", "--report", "rep", "P1_02.dat"}).code, 0);
  EXPECT_THAT(ReadWholeFile("rep/index.html"), HasSubstr("<b id=\"mode\">--predict fits.csv</b>"));
  EXPECT_THAT(ReadWholeFile("rep/index.html"),
              HasSubstr("title=\"params_from: the record of the row whose parameters were used (--predict)\">"
                        "params_from</th>"));

  // --from: one row for every record, found by its run name too.
  const Result from = RunTool({"--predict", "fits.csv", "--from", "P1_02", "P1_01.dat", "P1_03.dat"});
  EXPECT_EQ(from.code, 0) << from.err;
  for (const std::string& line : {Lines(from.out)[1], Lines(from.out)[2]}) {
    EXPECT_EQ(Field(CsvFields(line), "gain"), "61.5");
    EXPECT_EQ(Field(CsvFields(line), "params_from"), "P1_02.dat");
  }
}

TEST_F(PredictToolTest, ABadTableOrCommandLineStopsBeforeAnyRecord) {
  WriteModelRecord("P1_01.dat", {60, 6, 10, 0}, 0.1, 1, 1);
  std::ofstream("bad.csv") << "record,gain,delay,leak,reference\nP1_00.dat,55,70,12,10\n";
  std::ofstream("good.csv") << "record,gain,delay,leak,reference\nP1_00.dat,55,7,12,10\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  for (const Case& c : {
           Case{{"--predict", "bad.csv", "P1_01.dat"}, 1, "olvenk-fit: bad.csv:2: delay '70' is not a whole number 0..16\n"},
           Case{{"--predict", "none.csv", "P1_01.dat"}, 1, "olvenk-fit: Cannot open none.csv: File not found\n"},
           Case{{"--predict", "good.csv", "--from", "P9_01", "P1_01.dat"}, 1,
                "olvenk-fit: --from P9_01: no row of good.csv has that record\n"},
           Case{{"--from", "P1_00", "P1_01.dat"}, 2, "olvenk-fit: --from needs --predict\n"},
           Case{{"--predict", "good.csv", "--fit-all", "P1_01.dat"}, 2, "olvenk-fit: --predict takes"},
           Case{{"--predict", "good.csv", "--study", "P1_01.dat"}, 2, "olvenk-fit: --predict takes"},
           Case{{"--study", "--trace", "P1_01.dat"}, 2, "olvenk-fit: --study and --trace exclude each other\n"},
           Case{{"--participant", "P1", "--study", "P1_01.dat"}, 2, "has no capture group"},
       }) {
    const Result r = RunTool(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.out.find("P1_01.dat"), std::string::npos) << "a row was printed: " << r.out;
    EXPECT_THAT(r.err, HasSubstr(c.err));
  }
}

class StudyToolTest : public FitToolTest {};

// Four participants, each with parameters of their own (each a stable loop:
// gain times delay well below what makes the model oscillate), four runs each on
// different disturbances with a little noise.
TEST_F(StudyToolTest, KnownParticipantsArePredictedAndToldApart) {
  const analysis::Params people[] = {{40, 4, 10, 0}, {90, 8, 30, 20}, {110, 5, 5, -30}, {70, 10, 60, 50}};
  std::vector<std::string> records;
  for (int p = 0; p < 4; ++p)
    for (int run = 1; run <= 4; ++run) {
      const std::string name = "S" + std::to_string(p + 1) + "_0" + std::to_string(run) + ".dat";
      WriteModelRecord(name, people[p], 0.9 * run + p, 0.7, 100 * p + run);
      records.push_back(name);
    }
  records.push_back("loner_01.dat");
  WriteModelRecord("loner_01.dat", people[0], 3, 0.7, 9);
  records.push_back("nobody.dat");
  WriteModelRecord("nobody.dat", people[0], 3, 0.7, 9);

  std::vector<std::string> args = {"--fit-all", "--study", "--report", "rep"};
  args.insert(args.end(), records.begin(), records.end());
  const Result r = RunTool(args);
  EXPECT_EQ(r.code, 1);  // the record without a participant
  EXPECT_THAT(r.err, HasSubstr("olvenk-fit: nobody.dat: no participant in the name (read as the text before the first _)"));
  EXPECT_THAT(r.err, HasSubstr("olvenk-fit: study: 4 participants, 16 runs; left out with one run: loner\n"));
  EXPECT_THAT(r.err, HasSubstr("16 of 16 records best simulated by their own participant's model"));
  EXPECT_EQ(Lines(r.out).size(), 18u);  // the header, 16 + the loner; nobody.dat has no row

  const std::string csv = ReadWholeFile("rep/study.csv");
  ASSERT_EQ(Lines(csv).at(0), fit::kStudyHeader);
  const auto values = CsvByKey(csv, 5);
  size_t pairs = 0;
  for (const auto& [key, value] : values) {
    if (key.rfind("prediction_r|", 0) != 0) continue;
    // measure|parameter|participant|record|params_from|
    const std::vector<std::string> k = Split(key, '|');
    ASSERT_FALSE(value.empty()) << key;
    EXPECT_GT(std::stod(value), 0.99) << key;
    pairs += k[3] != k[4];
  }
  EXPECT_EQ(pairs, 4u * 4 * 3);
  EXPECT_GT(std::stod(values.at("prediction_r_mean|||||")), 0.99);
  EXPECT_EQ(values.at("specificity_share|||||"), "1");
  EXPECT_EQ(values.at("specificity_chance|||||"), "0.25");
  EXPECT_GT(std::stod(values.at("specificity_error_ratio|||||")), 2);
  for (const char* param : {"gain", "delay", "leak", "reference"}) {
    const std::string alpha = values.at(std::string("cronbach_alpha|") + param + "||||");
    ASSERT_FALSE(alpha.empty()) << param;
    EXPECT_GT(std::stod(alpha), 0.99) << param;
    EXPECT_GT(std::stod(values.at(std::string("icc_3_1|") + param + "||||")), 0.95) << param;
  }
  EXPECT_EQ(values.at("consistency_runs|||||"), "4");

  // A prediction in the matrix is the --predict row of the same pair.
  const std::string fits = ReadWholeFile("rep/fits.csv");
  std::ofstream("fits.csv") << fits;
  const Result predicted = RunTool({"--predict", "fits.csv", "--from", "S2_01.dat", "S2_03.dat"});
  ASSERT_EQ(predicted.code, 0) << predicted.err;
  EXPECT_EQ(Field(CsvFields(Lines(predicted.out)[1]), "fit_error_percent"),
            values.at("prediction_error_percent||S2|S2_03.dat|S2_01.dat|"));
  // The diagonal is each run's own row.
  for (const std::string& line : Lines(fits)) {
    if (line.rfind("S3_02.dat,", 0) == 0) {
      EXPECT_EQ(Field(CsvFields(line), "fit_error_percent"), values.at("prediction_error_percent||S3|S3_02.dat|S3_02.dat|"));
    }
  }

  // The report links the study's page.
  EXPECT_THAT(ReadWholeFile("rep/index.html"), HasSubstr("href=\"study.html\""));
  const std::string page = ReadWholeFile("rep/study.html");
  EXPECT_EQ(Count(page, "<table class=\"heat\""), 4u);
  EXPECT_EQ(Count(page, "class=\"param-plot\""), 16u);
  // A plot names its values as the spin edit does, in the edit's units.
  for (const char* label : {"Gain*10", "Delay", "Leak*100", "Ref*10"})
    EXPECT_EQ(Count(page, std::string("y=\"12\">") + label + "</text>"), 4u) << label;
  EXPECT_THAT(page, HasSubstr("data-tip=\"S1_01.dat: Gain*10 "));
}

// Everyone the same person: being "your own" model is worth nothing, so
// about one record in as many participants is best simulated by its own.
TEST_F(StudyToolTest, SharedParametersGiveSpecificityNearChance) {
  std::vector<std::string> args = {"--fit-all", "--study"};
  // Disturbances and noise drawn at random: a pattern in them (phases in
  // steps, seeds in a row) can favour or spoil one run of every participant.
  std::mt19937 pick(3);
  for (int p = 1; p <= 8; ++p)
    for (int run = 1; run <= 3; ++run) {
      const std::string name = "Q" + std::to_string(p) + "_" + std::to_string(run) + ".dat";
      const double phase = std::uniform_real_distribution<double>(0, 6.283)(pick);
      WriteModelRecord(name, {80, 8, 20, 0}, phase, 3.0, static_cast<uint32_t>(pick()));
      args.push_back(name);
    }
  const Result r = RunTool(args);
  ASSERT_EQ(r.code, 0) << r.err;
  const auto values = CsvByKey(ReadWholeFile("study.csv"), 5);  // no report: the working folder
  const double share = std::stod(values.at("specificity_share|||||"));
  EXPECT_EQ(values.at("specificity_chance|||||"), "0.125");
  // 24 records at chance 1/8: 3 expected; 0 to 8 covers all but 1 in 1000.
  EXPECT_LE(share, 8.0 / 24) << r.err;
  EXPECT_NEAR(std::stod(values.at("specificity_error_ratio|||||")), 1, 0.02);
  // Delay and reference are the same for everyone: their consistency is undefined.
  EXPECT_EQ(values.at("cronbach_alpha|delay||||"), "");
  EXPECT_EQ(values.at("icc_3_1|reference||||"), "");
}

TEST_F(StudyToolTest, WithoutTwoRunsOfAnyoneThereIsNothingToCompare) {
  WriteModelRecord("A_1.dat", {80, 8, 20, 0}, 0.1, 1, 1);
  WriteModelRecord("B_1.dat", {80, 8, 20, 0}, 0.2, 1, 2);
  const Result r = RunTool({"--study", "A_1.dat", "B_1.dat"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("no participant has two analysed runs"));
  EXPECT_EQ(ReadWholeFile("study.csv"), std::string(fit::kStudyHeader) + "\n");

  // Read by another rule, the two are runs of one participant.
  const Result same = RunTool({"--study", "--participant", "^[AB]_(\\d)$", "A_1.dat", "B_1.dat"});
  EXPECT_EQ(same.code, 0) << same.err;
  EXPECT_THAT(same.err, HasSubstr("olvenk-fit: study: 1 participant, 2 runs\n"));
  EXPECT_THAT(ReadWholeFile("study.csv"), HasSubstr("prediction_r,,1,B_1.dat,A_1.dat,"));
}

}  // namespace

namespace {

// study.csv is an output like the report's: it may not replace a record.
TEST_F(StudyToolTest, AStudyThatWouldReplaceARecordIsRefusedBeforeAnyAnalysis) {
  WriteModelRecord("A_1.dat", {80, 8, 20, 0}, 0.1, 1, 1);
  WriteModelRecord("A_2.dat", {80, 8, 20, 0}, 0.2, 1, 2);
  WriteModelRecord("study.csv", {80, 8, 20, 0}, 0.3, 1, 3);  // a record under an odd name
  const std::string before = ReadWholeFile("study.csv");
  const Result r = RunTool({"--study", "A_1.dat", "A_2.dat"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("study.csv"));
  EXPECT_EQ(ReadWholeFile("study.csv"), before);
}

// study.csv that cannot be written: the rows are printed, the failure named,
// the exit status 1, and what was in the way is left alone.
TEST_F(StudyToolTest, AStudyThatCannotBeWrittenIsReported) {
  WriteModelRecord("A_1.dat", {80, 8, 20, 0}, 0.1, 1, 1);
  WriteModelRecord("A_2.dat", {80, 8, 20, 0}, 0.2, 1, 2);
  std::filesystem::create_directory("study.csv");
  std::ofstream("study.csv/keep") << "x";
  const Result r = RunTool({"--study", "A_1.dat", "A_2.dat"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(Lines(r.out).size(), 3u);
  EXPECT_THAT(r.err, HasSubstr("olvenk-fit: study: 1 participant, 2 runs\n"));
  EXPECT_THAT(r.err, HasSubstr("olvenk-fit: Cannot write study.csv: "));
  EXPECT_EQ(ReadWholeFile("study.csv/keep"), "x");
}

}  // namespace
