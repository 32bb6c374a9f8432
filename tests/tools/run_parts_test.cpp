// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The parts a run is made of: the pool that hands results back in order,
// and the plan that every output is written through.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/test_util.h"
#include "tests/tools/fit_fixture.h"
#include "tools/olvenk_fit/outputs.h"
#include "tools/olvenk_fit/worker_pool.h"

namespace {

namespace fs = std::filesystem;

// The first item is the last to finish; it is still the first taken.
TEST(OrderedPool, TakesItemsInOrderWhateverOrderTheyFinish) {
  constexpr size_t kItems = 4;
  std::vector<size_t> results(kItems);
  // The first item waits until the pool itself counts the others finished:
  // a count of the test's own would run ahead of the pool's, which marks an
  // item done only after its work returns.
  std::atomic<fit::OrderedPool*> self{nullptr};
  fit::OrderedPool pool(
      kItems, kItems,
      [&](size_t i) {
        if (i == 0) {
          while (self.load() == nullptr || self.load()->Finished() != kItems - 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        results[i] = 10 * i;
      },
      [] { return false; });
  self = &pool;
  for (size_t i = 0; i < kItems; ++i) {
    const fit::OrderedPool::Waited w = pool.Wait(i, [](size_t) {}, [] { ADD_FAILURE() << "no stop was asked"; });
    ASSERT_TRUE(w.done) << i;
    EXPECT_EQ(results[i], 10 * i);
    if (i == 0) {
      EXPECT_EQ(w.finished, kItems) << "the others finished before the first";
    }
  }
}

// A stop while items remain: the one in progress finishes, no other begins,
// and the stop is told once.
TEST(OrderedPool, AfterAStopNoItemIsBegun) {
  for (unsigned threads : {0u, 1u}) {
    std::atomic<bool> stop{false};
    std::atomic<int> worked{0};
    const std::thread::id caller = std::this_thread::get_id();
    fit::OrderedPool pool(
        5, threads,
        [&](size_t) {
          EXPECT_EQ(std::this_thread::get_id() == caller, threads == 0);
          ++worked;
          stop = true;
        },
        [&] { return stop.load(); });
    int told = 0;
    std::vector<bool> done;
    for (size_t i = 0; i < 5; ++i) done.push_back(pool.Wait(i, [](size_t) {}, [&] { ++told; }).done);
    EXPECT_EQ(done, (std::vector<bool>{true, false, false, false, false})) << threads << " threads";
    EXPECT_EQ(worked, 1);
    // Without threads the caller sees the stop itself, before asking.
    EXPECT_EQ(told, threads == 0 ? 0 : 1);
  }
}

class OutputPlanTest : public fittest::FitToolTest {};

TEST_F(OutputPlanTest, DeclaresEveryOutputOfTheOptions) {
  fit::Options o;
  o.png = "p.png";
  o.report = "out";
  o.study = true;
  o.records = {"a/p01.dat", "b/p01.dat"};
  fit::OutputPlan plan(o);
  std::vector<std::string> listed;
  for (const fit::PlannedOutput& out : plan.Outputs())
    listed.push_back(out.what + (out.links == tk::Links::kFollow ? " (followed)" : ""));
  EXPECT_EQ(listed, (std::vector<std::string>{"--png p.png (followed)", "out/fits.csv", "out/index.html",
                                              "out/study.html", "out/p01.png", "out/p01-2.png", "out/study.csv"}));
  EXPECT_EQ(plan.PicturePath(1), "out/p01-2.png");

  o.report.clear();
  fit::OutputPlan without_report(o);
  EXPECT_EQ(without_report.Outputs().back().path, "study.csv");
  EXPECT_EQ(without_report.PicturePath(0), "");
}

// What is not in the plan cannot be written; what is, is written whole.
TEST_F(OutputPlanTest, WritesOnlyWhatItDeclares) {
  fit::Options o;
  o.records = {"r.dat"};
  fit::OutputPlan plan(o);
  plan.PrepareFolder();  // no report: nothing to make
  EXPECT_THROW(plan.Write(fit::OutputKind::kReportPage, "<html>"), std::logic_error);
  EXPECT_THROW(plan.WritePicture(0, "png"), std::logic_error);
  EXPECT_FALSE(fs::exists("index.html"));

  o.report = "out";
  fit::OutputPlan report(o);
  report.PrepareFolder();
  report.Write(fit::OutputKind::kReportPage, "<html>");
  EXPECT_EQ(testutil::ReadWholeFile("out/index.html"), "<html>");
  EXPECT_TRUE(fs::exists(std::string("out/") + fit::kLockFile));
  EXPECT_THROW(report.Write(fit::OutputKind::kStudyPage, "x"), std::logic_error) << "no --study";
  EXPECT_THROW(report.WritePicture(1, "png"), std::logic_error) << "one record";
}

}  // namespace
