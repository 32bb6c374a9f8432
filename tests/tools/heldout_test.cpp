// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The held-out prediction between blocks: each participant's median fit of
// the training block simulating their test runs, against the same numbers
// worked out here from the model and the traces directly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/fit_error.h"
#include "analysis/model.h"
#include "tests/test_util.h"
#include "tests/tools/design_fixture.h"
#include "tests/tools/fit_fixture.h"
#include "tests/tools/study_fixture.h"
#include "tools/olvenk_fit/columns.h"
#include "tools/olvenk_fit/study.h"
#include "tools/olvenk_fit/study_heldout.h"
#include "tools/olvenk_fit/study_report.h"

namespace {

using namespace fittest;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::ReadWholeFile;

// Checks the held-out prediction twice against an independent calculation. Both tests write
// synthetic records made at known parameters, then take one model per participant from block A and
// apply it to that participant's runs of block B. The first calls the library with records
// analysed in memory and compares errors, correlations, means, notes, CSV, page and summary. The
// second goes through the command line, where blocks come from session logs and the training
// parameters from the tool's own output rows. In both, the expected numbers come from loading the
// record again and running the model directly, so the records must already be on disk in the
// working directory.
constexpr int kRunSamples = 900;

// Formats to a number of significant digits, not decimals, so that expected summary text can be
// assembled from the computed doubles: 12.3456 at 4 digits gives "12.35".
std::string G(double v, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*g", digits, v);
  return buf;
}

// A row's field by its column's name in the header line.
std::string FieldOf(const std::string& header, const std::vector<std::string>& fields, const std::string& name) {
  const std::vector<std::string> names = CsvFields(header);
  // Both bounds matter: a row shorter than its header ends in the reported failure below and not
  // in a read past its end.
  for (size_t i = 0; i < names.size() && i < fields.size(); ++i)
    if (names[i] == name) return fields[i];
  ADD_FAILURE() << "no field " << name;
  // ADD_FAILURE does not stop the test, and callers hand the result to stod and stoi, which throw
  // on an empty string. "0" lets the run go on to report the rest.
  return "0";
}

// Pearson's r written out plainly, in long double.
std::optional<double> PlainR(const std::vector<long double>& x, const std::vector<long double>& y) {
  // The length is taken from x alone, so y must be at least as long.
  const size_t n = x.size();
  long double mx = 0, my = 0;
  for (size_t i = 0; i < n; ++i) {
    mx += x[i];
    my += y[i];
  }
  mx /= n;
  my /= n;
  long double sxy = 0, sxx = 0, syy = 0;
  for (size_t i = 0; i < n; ++i) {
    sxy += (x[i] - mx) * (y[i] - my);
    sxx += (x[i] - mx) * (x[i] - mx);
    syy += (y[i] - my) * (y[i] - my);
  }
  // A series without spread has no correlation. Empty input ends here too: the means become NaN,
  // but the loops add nothing and both sums stay 0.
  if (sxx == 0 || syy == 0) return std::nullopt;
  return static_cast<double>(sxy / std::sqrt(sxx * syy));
}

// What one test run gives with the parameters `p`, from a fresh load.
struct Direct {
  double error = 0;
  // r compares positions, velocity_r the differences between neighbouring samples. Either is empty
  // when one of its two series does not vary.
  std::optional<double> r, velocity_r;
};
// Loads the record anew for each call, so no state from the code under test or from an earlier
// prediction can leak into the expected value. The percent base is set before the error is
// updated, and the model runs first because the error is read from its result.
Direct DirectPrediction(const std::string& record, const analysis::Params& p) {
  auto a = std::make_unique<analysis::Analyze>();
  analysis::PrepareAnalysis(*a, record, fit::kCanvasHeight, p);
  a->PercentBase = fit::kPercentBase;
  analysis::RunModel(*a);
  analysis::UpdateFitError(*a);
  // The model computes every sample but the last.
  const size_t n = static_cast<size_t>(a->SampleCount) - 1;
  std::vector<long double> m, h, dm, dh;
  for (size_t i = 0; i < n; ++i) {
    m.push_back(a->ModelTrace[i]);
    h.push_back(a->PersonHandle[i]);
    // Differences start at the second sample. A SampleCount of 900 gives 899 positions and 898
    // differences.
    if (i > 0) {
      dm.push_back(m[i] - m[i - 1]);
      dh.push_back(h[i] - h[i - 1]);
    }
  }
  return {a->FitErrorPercent, PlainR(m, h), PlainR(dm, dh)};
}

// One run to synthesise. The order of these in a list fixes the number in the record's name and
// the index in records_.
struct MadeRun {
  std::string id, block;
  analysis::Params p;  // made and analysed at these
};

class HeldOutTest : public FitToolTest {
 protected:
  // Records named ID_N.dat, N counting each participant's runs.
  void Make(const std::vector<MadeRun>& runs) {
    // Counted per participant over all blocks, starting at 1, so a run's number says nothing about
    // its block: P1's fourth run is P1_4.dat even though it is the first in B.
    std::map<std::string, int> count;
    uint32_t seed = 1;
    for (const MadeRun& r : runs) {
      const std::string name = r.id + "_" + std::to_string(++count[r.id]) + ".dat";
      WriteModelRecord(name, r.p, 0.4 * seed, 1, seed, kRunSamples);
      // Analysed at the parameters the record was made with, which therefore stand in for its fit.
      // No fitting takes place here.
      std::shared_ptr<analysis::Analyze> a = LoadedRun(name, r.p);
      records_.push_back({name, r.id, std::move(a)});
      blocks_.push_back(r.block);
      ++seed;
    }
  }
  // Runs in the order given to Make; blocks_ is parallel to it, entry i naming the block of
  // records_[i]. Both must grow together.
  std::vector<fit::StudyRecord> records_;
  std::vector<std::string> blocks_;
};

TEST_F(HeldOutTest, TheTrainingMedianPredictsEachTestRunAsWorkedOutDirectly) {
  // The layout covers the awkward cases: P1's run in C lies between two test runs and must be
  // neither trained on nor predicted, and P2's test run comes before the training run. P1's three
  // A runs yield a median that matches none of them as a whole, so each parameter has to be taken
  // separately.
  Make({
      {"P1", "A", {40, 4, 10, 0}},
      {"P1", "A", {60, 6, 20, 10}},
      {"P1", "A", {50, 8, 30, 0}},
      {"P1", "B", {55, 6, 20, 0}},
      {"P1", "C", {20, 2, 5, 0}},
      {"P1", "B", {45, 5, 25, 5}},
      {"P2", "B", {85, 8, 30, 20}},
      {"P2", "A", {90, 8, 30, 20}},
      {"P3", "B", {70, 5, 10, 0}},  // no run in A
      {"P4", "A", {30, 3, 10, 0}},  // no run in B
  });
  const fit::HeldOut h = fit::RunHeldOut(records_, blocks_, "A", "B");
  // P1's median of gain 40 60 50, delay 4 6 8, leak 10 20 30, reference 0 10 0.
  const analysis::Params p1 = {50, 6, 20, 0}, p2 = {90, 8, 30, 20};
  struct Want {
    std::string id, record;
    std::optional<analysis::Params> model;
    double own_error;
  };
  // In the order the loop below meets them: by participant, then by run. The indices into records_
  // count from 0 over the list above, so 3, 5 and 6 are P1_4, P1_6 and P2_1.
  const Want want[] = {{"P1", "P1_4.dat", p1, records_[3].analysis->FitErrorPercent},
                       {"P1", "P1_6.dat", p1, records_[5].analysis->FitErrorPercent},
                       {"P2", "P2_1.dat", p2, records_[6].analysis->FitErrorPercent},
                       {"P3", "P3_1.dat", std::nullopt, 0}};
  ASSERT_EQ(h.participants.size(), 4u);
  ASSERT_EQ(h.records.size(), 4u);
  size_t at = 0;
  std::map<std::string, std::vector<Direct>> by_participant;
  std::vector<Direct> all;
  for (const fit::HeldOutParticipant& p : h.participants) {
    for (const fit::HeldOutRun& run : p.runs) {
      // Stops before reading past the table if there are more runs than expected; the check of
      // `at` after the loops catches too few.
      ASSERT_LT(at, std::size(want));
      const Want& w = want[at++];
      SCOPED_TRACE(w.record);
      EXPECT_EQ(p.id, w.id);
      EXPECT_EQ(h.records[run.record].record, w.record);
      ASSERT_EQ(run.prediction.has_value(), w.model.has_value());
      if (!w.model) continue;
      const Direct d = DirectPrediction(w.record, *w.model);
      // The error must match exactly, while the correlations get a tolerance because PlainR sums
      // in long double and may round differently.
      EXPECT_EQ(Bits(run.prediction->error), Bits(d.error)) << "the exact model's error, bit for bit";
      // Fatal, since the lines below dereference these optionals.
      ASSERT_TRUE(run.prediction->r && d.r && run.velocity_r && d.velocity_r);
      EXPECT_NEAR(*run.prediction->r, *d.r, 1e-12);
      EXPECT_NEAR(*run.velocity_r, *d.velocity_r, 1e-12);
      EXPECT_NE(*run.velocity_r, *run.prediction->r) << "velocities are not the positions";
      ASSERT_GT(w.own_error, 0);
      EXPECT_DOUBLE_EQ(*run.error_ratio, d.error / w.own_error);
      EXPECT_GT(*run.error_ratio, 1) << "a run's own parameters fit it better than another block's";
      by_participant[p.id].push_back(d);
      all.push_back(d);
    }
  }
  EXPECT_EQ(at, std::size(want));
  // P1's two runs and P2's one. P3's run is listed but has no model, so it does not count.
  EXPECT_EQ(h.predicted, 3u);

  auto mean_error = [](const std::vector<Direct>& ds) {
    double sum = 0;
    for (const Direct& d : ds) sum += d.error;
    return sum / static_cast<double>(ds.size());
  };
  EXPECT_DOUBLE_EQ(*h.participants[0].error, mean_error(by_participant["P1"]));
  EXPECT_DOUBLE_EQ(*h.participants[0].velocity_r,
                   (*by_participant["P1"][0].velocity_r + *by_participant["P1"][1].velocity_r) / 2);
  EXPECT_DOUBLE_EQ(*h.participants[1].error, by_participant["P2"][0].error);
  EXPECT_DOUBLE_EQ(*h.error, mean_error(all)) << "over every run predicted, not over participants";
  // The three runs in A; those in B and C are left out.
  EXPECT_EQ(h.participants[0].train_runs, 3u);

  // Without a run in A: rows with empty values and a note; without one in B: no rows.
  const fit::HeldOutParticipant& p3 = h.participants[2];
  EXPECT_FALSE(p3.model);
  EXPECT_FALSE(p3.error);
  EXPECT_EQ(p3.note, "no run in block A: nothing to predict its run of block B from");
  EXPECT_EQ(h.participants[3].note, "no run in block B to predict");

  const std::string csv = fit::HeldOutCsv(h);
  const double p1_4 = h.participants[0].runs[0].prediction->error;
  // Rows name the measure, participant, record and training block, then the value. A participant's
  // mean leaves the record empty, and the mean over the whole leaves the participant empty too.
  EXPECT_THAT(csv, HasSubstr("heldout_error,,P1,P1_4.dat,A," + fit::ShortestDouble(p1_4) + "\n"));
  EXPECT_THAT(csv,
              HasSubstr("heldout_error_ratio,,P1,,A," + fit::ShortestDouble(*h.participants[0].error_ratio) + "\n"));
  EXPECT_THAT(csv, HasSubstr("heldout_velocity_r,,,,A," + fit::ShortestDouble(*h.velocity_r) + "\n"));
  EXPECT_THAT(csv, HasSubstr("heldout_r,,P3,P3_1.dat,A,\n"));
  EXPECT_THAT(csv, HasSubstr("heldout_error,,P3,,A,\n"));
  EXPECT_THAT(csv, Not(HasSubstr(",P4,")));
  // 4 * 8 = 32 line ends, which also shows that the text carries no header line of its own.
  EXPECT_EQ(Count(csv, "\n"), 4u * (4 + 3 + 1));  // four measures: four runs, three participants, the whole

  fit::Study study = fit::RunStudy(records_, 1);
  // The held-out result is attached after the study has run; the page and the summary then pick it
  // up from there.
  study.heldout = std::make_shared<fit::HeldOut>(h);
  const std::string page = fit::StudyHtml({"2027-01-05", "--fit-all", {}, {}}, study);
  EXPECT_THAT(page, HasSubstr("<table id=\"heldout\""));
  EXPECT_THAT(page, HasSubstr("no run in block A: nothing to predict its run of block B from"));
  EXPECT_THAT(fit::StudySummary(study),
              EndsWith("olvenk-fit: study: held out, block A predicting block B: 3 runs, error " + G(*h.error, 4) +
                       " %, r " + G(*h.r, 4) + ", velocity r " + G(*h.velocity_r, 4) + ", error over own fit " +
                       G(*h.error_ratio, 3) + " (means); 1 participant without a run in A\n"));
}

// Through the tool: the blocks from the session logs, the fits of the rows,
// the rows after all of a study's others, the summary's last line, the page.
TEST_F(HeldOutTest, TheToolPredictsTheTestBlockFromTheRowsOfTheTrainingBlock) {
  struct Person {
    std::string id;
    std::vector<std::string> blocks;
    analysis::Params p;
  };
  const Person people[] = {{"P1", {"A", "A", "A", "B", "B"}, {40, 4, 10, 0}},
                           {"P2", {"A", "B"}, {90, 8, 30, 20}},
                           {"P3", {"B", "B"}, {60, 6, 20, 0}}};
  std::vector<std::string> records;
  uint32_t seed = 1;
  for (const Person& person : people) {
    std::vector<LoggedRun> log;
    for (size_t run = 0; run < person.blocks.size(); ++run, ++seed) {
      const std::string name = person.id + "_0" + std::to_string(run + 1) + ".dat";
      // The gain rises by 6 with each run so that a participant's runs differ: P1 gets 40, 46, 52
      // in A and 58, 64 in B.
      const analysis::Params p = {person.p.gain + 6 * run, person.p.delay, person.p.leak, person.p.reference};
      WriteModelRecord(name, p, 0.7 * seed, 0.8, seed, kRunSamples);
      log.push_back({static_cast<int>(run + 1), person.blocks[run], name, ""});
      records.push_back(name);
    }
    WriteBlockLog(person.id + ".session.csv", log);
  }
  // A run without the block options comes first. Its output, messages and study file are the
  // baseline that the held-out run may only add to.
  std::vector<std::string> plain_args = {"--fit-all", "--study", "--jobs", "4"};
  plain_args.insert(plain_args.end(), records.begin(), records.end());
  const Result plain = RunTool(plain_args);
  ASSERT_EQ(plain.code, 0) << plain.err;
  const std::string plain_study = ReadWholeFile("study.csv");

  std::vector<std::string> args = {"--fit-all", "--study",      "--jobs", "4",        "--train-block",
                                   "A",         "--test-block", "B",      "--report", "rep"};
  args.insert(args.end(), records.begin(), records.end());
  const Result r = RunTool(args);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, plain.out);
  EXPECT_THAT(r.err, StartsWith(plain.err)) << "the earlier lines stay";
  EXPECT_THAT(r.err.substr(plain.err.size()),
              StartsWith("olvenk-fit: study: held out, block A predicting block B: 3 runs"));
  EXPECT_EQ(Count(r.err.substr(plain.err.size()), "\n"), 1u);
  const std::string study = ReadWholeFile("rep/study.csv");
  // Fatal, because the added rows are later cut off by the length of the plain study.
  ASSERT_THAT(study, StartsWith(plain_study)) << "the held-out rows come after all the others";
  EXPECT_THAT(ReadWholeFile("rep/study.html"), HasSubstr("<table id=\"heldout\""));

  // The fits of the rows, as --fit-all left them.
  const std::vector<std::string> lines = Lines(r.out);
  // Keyed by record name. The errors are later compared as exact text, so the parameters read back
  // here have to equal those the tool predicted with.
  std::map<std::string, analysis::Params> fitted;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> f = CsvFields(lines[i]);
    fitted[FieldOf(lines[0], f, "record")] = {
        std::stod(FieldOf(lines[0], f, "gain")), std::stoi(FieldOf(lines[0], f, "delay")),
        std::stod(FieldOf(lines[0], f, "leak")), std::stoi(FieldOf(lines[0], f, "reference"))};
  }
  // The median of P1's three: the middle of each parameter.
  auto middle = [&](auto member) {
    // Widened to double so that one lambda serves both the real and the whole-number parameters.
    // With three values the median is one of them, so casting delay and reference back loses
    // nothing.
    std::vector<double> v = {static_cast<double>(fitted["P1_01.dat"].*member),
                             static_cast<double>(fitted["P1_02.dat"].*member),
                             static_cast<double>(fitted["P1_03.dat"].*member)};
    std::sort(v.begin(), v.end());
    return v[1];
  };
  const analysis::Params p1 = {middle(&analysis::Params::gain), static_cast<int32_t>(middle(&analysis::Params::delay)),
                               middle(&analysis::Params::leak),
                               static_cast<int32_t>(middle(&analysis::Params::reference))};
  const std::string added = study.substr(plain_study.size());
  // P2 has a single run in A, so its median is simply that row's fit.
  for (const auto& [record, model] : {std::pair{std::string("P1_04.dat"), p1}, std::pair{std::string("P1_05.dat"), p1},
                                      std::pair{std::string("P2_02.dat"), fitted["P2_01.dat"]}}) {
    const Direct d = DirectPrediction(record, model);
    const std::string who = record.substr(0, 2);
    EXPECT_THAT(added, HasSubstr("heldout_error,," + who + "," + record + ",A," + fit::ShortestDouble(d.error) + "\n"));
  }
  // P3 has fitted rows of its own, but both are in B. They must not be used as a substitute, and
  // the value stays empty.
  EXPECT_THAT(added, HasSubstr("heldout_error,,P3,P3_01.dat,A,\n"));
}

}  // namespace
