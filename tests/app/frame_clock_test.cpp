// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The frame clock's sleep-then-spin wait and the priority switch of a run,
// on a fake counter and fake scheduling calls: the wait alone, then in the
// window's idle handler.
#include <gtest/gtest.h>

#include <sched.h>

#include <QTest>
#include <fstream>
#include <memory>

#include "app/frame_clock.h"
#include "app/olvenk_form.h"
#include "form_fixture.h"
#include "test_util.h"
#include "toolkit/application.h"
#include "toolkit/scheduling.h"

namespace olvenk {
namespace {

// Grants everything and remembers whether the run is raised.
class GrantingScheduling : public tk::SchedulingCalls {
 public:
  int policy = SCHED_OTHER;
  bool locked = false;
  int GetScheduler(int& p, int& prio) override {
    p = policy;
    prio = 0;
    return 0;
  }
  int SetScheduler(int p, int) override {
    policy = p;
    return 0;
  }
  int GetNice(int& n) override {
    n = 0;
    return 0;
  }
  int SetNice(int) override { return 0; }
  int LockMemory() override {
    locked = true;
    return 0;
  }
  int UnlockMemory() override {
    locked = false;
    return 0;
  }
  bool Raised() const { return policy != SCHED_OTHER || locked; }
};

constexpr int64_t kFrequency = 10000000;           // 10 MHz
constexpr int64_t kPeriod = 166667;                 // 1/60 s, rounded up
constexpr int64_t kSleep = 166666 - 20000;          // the period less the 2 ms margin, rounded down
static_assert(kSpinMarginMicroseconds == 2000, "kSleep assumes a 2 ms margin");

class FrameClockTest : public ::testing::Test {
 protected:
  FrameClockTest() {
    form = std::make_unique<TOlvenkForm>(*state, *analysis, counter);
    form->resize(800, 600);
    form->Canvas().Resize(800, 600);
    form->Priority().SetCalls(scheduling);
    tk::Guard([&] { form->Createtrack(); });
  }

  void Idle() {
    bool done = true;
    tk::Guard([&] { form->AppIdle(done); });
  }

  void StartNewRun() {
    QTest::mouseClick(form->RadioButton1, Qt::LeftButton);
    form->StartClick();
  }

  testutil::ScopedTempCwd cwd;
  testing::ErrorRecorder errors;
  testing::FakeCounter counter{kFrequency, 1};  // every reading one tick on
  GrantingScheduling scheduling;
  std::unique_ptr<Olvenk2> state = std::make_unique<Olvenk2>();
  std::unique_ptr<analysis::Analyze> analysis = std::make_unique<analysis::Analyze>();
  std::unique_ptr<TOlvenkForm> form;
};

// The wait alone, without a window: each case is one wait from reading
// 1000000 on a counter that steps one tick a reading.
TEST(WaitFrameTest, SleepsToTheMarginThenSpinsToTheDeadline) {
  struct Case {
    int64_t frequency, rate, oversleep;
    std::vector<int64_t> sleeps;
    int64_t waited;
  } cases[] = {
      {kFrequency, 60, 0, {1000000 + kSleep}, kPeriod},         // a tracking frame
      {kFrequency, 60, 19999, {1000000 + kSleep}, kPeriod},     // late, inside the margin
      {kFrequency, 60, 25000, {1000000 + kSleep}, kSleep + 25000 + 1},  // past the deadline: no catch-up
      {kFrequency, 10000, 0, {}, 1000},                         // the analysis rate: all spin
      {1000, 60, 0, {1000000 + 14}, 17},                        // a coarse counter: 16.67 ticks, never rounded down
  };
  for (const Case& c : cases) {
    testing::FakeCounter counter{c.frequency, 1};
    counter.oversleep = c.oversleep;
    const int64_t start = counter.Reading();
    ASSERT_EQ(start, 1000001);
    EXPECT_EQ(WaitFrame(counter, c.frequency, c.rate, start - 1) - (start - 1), c.waited)
        << c.frequency << " Hz, rate " << c.rate << ", oversleep " << c.oversleep;
    EXPECT_EQ(counter.sleeps, c.sleeps) << c.frequency << " Hz, rate " << c.rate;
  }
}

TEST_F(FrameClockTest, EveryTrackingFrameSleepsToTheMarginAndEndsOnItsDeadline) {
  Idle();  // the first wait after creation
  StartNewRun();
  ::testing::internal::CaptureStderr();
  for (int frame = 0; frame < 3800; ++frame) {
    const int64_t begun = state->LastTick;
    counter.sleeps.clear();
    Idle();
    ASSERT_EQ(counter.sleeps, std::vector<int64_t>{begun + kSleep}) << "frame " << frame;
    ASSERT_EQ(state->LastTick - begun, kPeriod) << "frame " << frame;
    if (frame < 3799) {
      ASSERT_TRUE(scheduling.Raised()) << "frame " << frame;
    }
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(state->RunPhase, rpSaveAndLoad);
  EXPECT_FALSE(scheduling.Raised()) << "dropped when the phase ends, before the record is written";
  EXPECT_FALSE(std::ifstream("JUNK.dat").good());
  EXPECT_NE(log.find("tracking: 3800 frames in 63.333 s; period mean 16.667 ms, min 16.667 ms, max 16.667 ms; "
                     "0 frames late by more than 1 ms; cpu "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("; scheduling fifo 20, memory locked\n"), std::string::npos) << log;

  // The analysis waits (rate 10000) spin without sleeping.
  counter.sleeps.clear();
  Idle();
  EXPECT_EQ(state->FrameRate, 10000);
  const int64_t begun = state->LastTick;
  Idle();
  EXPECT_EQ(state->LastTick - begun, 1000);
  EXPECT_TRUE(counter.sleeps.empty());
  EXPECT_TRUE(errors.messages.empty()) << errors.messages[0];
}

TEST_F(FrameClockTest, ALateWakeUpMakesOneLateFrameAndNoCatchUp) {
  Idle();
  StartNewRun();
  Idle();
  counter.oversleep = 25000;  // woken 2.5 ms late: past the deadline
  int64_t begun = state->LastTick;
  Idle();
  EXPECT_EQ(state->LastTick - begun, kSleep + 25000 + 1) << "ends at the first reading after waking";
  counter.oversleep = 19999;  // late, but still inside the margin
  begun = state->LastTick;
  Idle();
  EXPECT_EQ(state->LastTick - begun, kPeriod) << "the next period counts from there, in full";
  counter.oversleep = 0;
  begun = state->LastTick;
  Idle();
  EXPECT_EQ(state->LastTick - begun, kPeriod);
}

TEST_F(FrameClockTest, AFailedRunDropsThePriorityAtTheNextCall) {
  Idle();
  StartNewRun();
  Idle();
  ASSERT_TRUE(scheduling.Raised());
  state->RunPhase = rpStopped;  // what a step that raised an error leaves
  Idle();
  EXPECT_FALSE(scheduling.Raised());
}

TEST_F(FrameClockTest, ChoosingNewRunRaisesThePriorityBeforeStart) {
  Idle();
  EXPECT_FALSE(scheduling.Raised());
  QTest::mouseClick(form->RadioButton1, Qt::LeftButton);
  Idle();
  EXPECT_TRUE(scheduling.Raised()) << "the Start click and the first frame run at it";
  form->StartClick();
  Idle();
  EXPECT_TRUE(scheduling.Raised());
}

TEST_F(FrameClockTest, StoredRecordAnalysisNeverRaisesThePriority) {
  Idle();
  form->StartClick();  // no NEW RUN: nothing is tracked
  for (int i = 0; i < 4; ++i) Idle();
  EXPECT_FALSE(form->Priority().Raised());
  EXPECT_EQ(scheduling.policy, SCHED_OTHER);
  EXPECT_FALSE(scheduling.locked);
}

TEST(TimingReportTest, FormatsPeriodsAndLateFrames) {
  // 10 MHz counter: three frames of 1/60 s and one 2 ms late.
  const std::vector<int64_t> ticks = {0, 166667, 333334, 500001, 686668};
  EXPECT_EQ(FormatTimingReport(ticks, 10000000, "fifo 20, memory locked", 0.0069),
            "tracking: 4 frames in 0.069 s; period mean 17.167 ms, min 16.667 ms, max 18.667 ms; "
            "1 frames late by more than 1 ms; cpu 0.0 s (10% of one core); scheduling fifo 20, memory locked");
}

}  // namespace
}  // namespace olvenk
