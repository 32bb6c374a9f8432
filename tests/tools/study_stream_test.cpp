// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// study.csv made as it is written: the pieces a sink is given, and the file
// the tool writes, are the text made whole, byte for byte; and the matrix
// the text prints keeps every simulation as it was computed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/fit_error.h"
#include "analysis/model.h"
#include "tests/test_util.h"
#include "tests/tools/design_fixture.h"
#include "tests/tools/fit_fixture.h"
#include "tests/tools/study_fixture.h"
#include "tools/olvenk_fit/fit_tool.h"
#include "tools/olvenk_fit/options.h"
#include "tools/olvenk_fit/study.h"
#include "tools/olvenk_fit/study_heldout.h"

namespace {

using namespace fittest;

// Keeps what it is given, and the largest piece.
class PieceSink final : public tk::WriteSink {
 public:
  void Write(std::string_view bytes) override {
    text += bytes;
    largest = std::max(largest, bytes.size());
  }
  std::string text;
  size_t largest = 0;
};

struct MadeRun {
  std::string id;
  analysis::Params p;
  std::string block;  // with a block, the participant's runs have a session log
  uint32_t seed;      // the same seed, the same record
};

// Each run made and analysed at its own parameters; runs numbered per participant.
std::vector<fit::StudyRecord> Records(const std::vector<MadeRun>& runs, int samples, std::vector<std::string>& blocks) {
  std::vector<fit::StudyRecord> records;
  std::map<std::string, std::vector<LoggedRun>> logs;
  for (const MadeRun& r : runs) {
    const std::string name = r.id + "_" + std::to_string(logs[r.id].size() + 1) + ".dat";
    WriteModelRecord(name, r.p, 0.4 * r.seed, 1, r.seed, samples);
    logs[r.id].push_back({static_cast<int>(logs[r.id].size() + 1), r.block, name, ""});
    std::shared_ptr<analysis::Analyze> a = LoadedRun(name, r.p);
    records.push_back({name, r.id, std::move(a)});
    blocks.push_back(r.block);
  }
  for (const auto& [id, log] : logs)
    if (!log.front().block.empty()) WriteBlockLog(id + ".session.csv", log);
  return records;
}

class StudyStreamTest : public FitToolTest {};

TEST_F(StudyStreamTest, TheStreamedTextIsTheWholeText) {
  struct Case {
    const char* what;
    std::vector<MadeRun> runs;
    int samples = 600;
    bool heldout = false;
  };
  std::vector<Case> cases = {
      {"three participants of three runs",
       {{"A", {40, 4, 10, 0}, "", 1}, {"A", {44, 4, 12, 0}, "", 2}, {"A", {38, 5, 10, 10}, "", 3},
        {"B", {90, 8, 30, 20}, "", 4}, {"B", {80, 7, 30, 20}, "", 5}, {"B", {95, 8, 25, 20}, "", 6},
        {"C", {60, 6, 20, 0}, "", 7}, {"C", {62, 6, 22, 0}, "", 8}, {"C", {58, 5, 20, -10}, "", 9}}},
      // The same record and parameters for everyone: every error ties.
      {"ties",
       {{"T1", {60, 6, 20, 0}, "", 1}, {"T1", {60, 6, 20, 0}, "", 1}, {"T2", {60, 6, 20, 0}, "", 1},
        {"T2", {60, 6, 20, 0}, "", 1}}},
      {"session logs, blocks and the held-out rows",
       {{"P1", {40, 4, 10, 0}, "A", 1}, {"P1", {46, 4, 10, 0}, "A", 2}, {"P1", {52, 4, 10, 0}, "B", 3},
        {"P2", {90, 8, 30, 20}, "A", 4}, {"P2", {96, 8, 30, 20}, "B", 5}, {"P3", {60, 6, 20, 0}, "B", 6},
        {"P3", {66, 6, 20, 0}, "B", 7}},
       600,
       true},
      {"one participant of 60 runs", {}, 300},
  };
  for (uint32_t i = 0; i < 60; ++i)
    cases.back().runs.push_back({"P01", {50 + 0.5 * i, 4 + static_cast<int32_t>(i % 3), 20, 0}, "", 100 + i});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> blocks;
    std::vector<fit::StudyRecord> records = Records(c.runs, c.samples, blocks);
    std::shared_ptr<const fit::HeldOut> heldout;
    if (c.heldout) heldout = std::make_shared<fit::HeldOut>(fit::RunHeldOut(records, blocks, "A", "B"));
    fit::Study study = fit::RunStudy(std::move(records), 3);
    study.heldout = heldout;
    const std::string whole = fit::StudyCsv(study);
    PieceSink sink;
    fit::WriteStudyCsv(study, sink);
    EXPECT_TRUE(sink.text == whole) << "the streamed text differs";
    // The rows after the pairs come as one piece; the pairs, which grow as
    // the square of the runs, come row by row.
    if (c.runs.size() >= 60) {
      EXPECT_LT(sink.largest * 100, whole.size()) << "the text is handed over whole, not as it is made";
    }
    if (c.heldout) {
      EXPECT_THAT(whole, ::testing::HasSubstr("\nheldout_error,"));
    }
  }
}

// The tool writes study.csv as it makes it: the file is the text the same
// study makes whole.
TEST_F(StudyStreamTest, TheToolsFileIsTheWholeText) {
  std::vector<std::string> blocks;
  std::vector<fit::StudyRecord> made =
      Records({{"P1", {40, 4, 10, 0}, "A", 1}, {"P1", {46, 4, 10, 0}, "B", 2}, {"P1", {52, 4, 10, 0}, "B", 3},
               {"P2", {90, 8, 30, 20}, "A", 4}, {"P2", {96, 8, 30, 20}, "B", 5}},
              600, blocks);
  std::vector<std::string> args = {"--fit-all", "--study", "--jobs", "3", "--report", "rep"};
  fit::Options options;
  options.fit_all = true;
  std::vector<fit::StudyRecord> fitted;
  for (const fit::StudyRecord& r : made) {
    args.push_back(r.record);
    auto a = std::make_shared<analysis::Analyze>();
    fit::AnalyseRecord(*a, options, r.record, 1);
    fitted.push_back({r.record, r.participant, std::move(a)});
  }
  const Result run = RunTool(args);
  ASSERT_EQ(run.code, 0) << run.err;
  const std::string written = testutil::ReadWholeFile("rep/study.csv");
  EXPECT_TRUE(written == fit::StudyCsv(fit::RunStudy(std::move(fitted), 1))) << written.substr(0, 400);
}

// A missing r stays missing and every r kept comes back with its bits: the
// zero of either sign, a NaN of the default payload, the ends of the range.
TEST(PairMatrix, KeepsEverySimulationBitForBit) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<fit::Simulation> cells = {
      {0, std::nullopt}, {1.5, 0.0}, {2, -0.0}, {3, nan}, {4, -1}, {std::numeric_limits<double>::denorm_min(), 1},
      {HUGE_VAL, 0.3}, {5, std::nextafter(1.0, 0.0)}, {nan, std::nullopt}};
  fit::PairMatrix m;
  m.Assign(3);
  for (size_t k = 0; k < cells.size(); ++k) m.Set(k / 3, k % 3, cells[k]);
  for (size_t k = 0; k < cells.size(); ++k) {
    SCOPED_TRACE(k);
    const fit::Simulation s = m[k / 3][k % 3];
    EXPECT_EQ(std::bit_cast<uint64_t>(s.error), std::bit_cast<uint64_t>(cells[k].error));
    ASSERT_EQ(s.r.has_value(), cells[k].r.has_value());
    if (s.r) {
      EXPECT_EQ(std::bit_cast<uint64_t>(*s.r), std::bit_cast<uint64_t>(*cells[k].r));
    }
  }
}

}  // namespace
