// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The frame clock's sleep-then-spin wait and the priority switch of a run,
// on a fake counter and fake scheduling calls: the wait alone, then in the
// window's idle handler.
#include <gtest/gtest.h>

#include <sched.h>

#include <QTest>
#include <QTimer>
#include <fstream>
#include <memory>
#include <vector>

#include "app/frame_clock.h"
#include "app/olvenk_form.h"
#include "app/record_writer.h"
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
  int refuse_lowering = 0;  // errno for a return to SCHED_OTHER
  int GetScheduler(int& p, int& prio) override {
    p = policy;
    prio = 0;
    return 0;
  }
  int SetScheduler(int p, int) override {
    if ((p & ~SCHED_RESET_ON_FORK) == SCHED_OTHER && refuse_lowering) return refuse_lowering;
    policy = p;
    return 0;
  }
  int GetRealTimeLimit(int& limit) override {
    limit = 0;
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
// 1000000 on a counter that steps one tick a reading, after a frame on
// screen (sleep to the margin, spin the rest) or with none (sleep it all).
TEST(WaitFrameTest, SleepsToTheMarginThenSpinsToTheDeadline) {
  struct Case {
    int64_t frequency, rate, oversleep;
    bool frame_on_screen;
    std::vector<int64_t> sleeps;
    int64_t waited;
  } cases[] = {
      {kFrequency, 60, 0, true, {1000000 + kSleep}, kPeriod},         // a tracking frame
      {kFrequency, 60, 19999, true, {1000000 + kSleep}, kPeriod},     // late, inside the margin
      {kFrequency, 60, 25000, true, {1000000 + kSleep}, kSleep + 25000 + 1},  // past the deadline: no catch-up
      {kFrequency, 10000, 0, true, {}, 1000},                         // the analysis rate: all spin
      {1000, 60, 0, true, {1000000 + 14}, 17},                        // a coarse counter: 16.67 ticks, never rounded down
      // No frame on screen (the setup screen): asleep to the deadline's last
      // whole tick; the first reading after it ends the wait.
      {kFrequency, 60, 0, false, {1000000 + kPeriod - 1}, kPeriod},
      {kFrequency, 60, 25000, false, {1000000 + kPeriod - 1}, kPeriod + 25000},  // woken late: no catch-up
      {kFrequency, 10000, 0, false, {}, 1000},                        // shorter than the margin: still all spin
      {1000, 60, 0, false, {1000000 + 16}, 17},
  };
  for (const Case& c : cases) {
    testing::FakeCounter counter{c.frequency, 1};
    counter.oversleep = c.oversleep;
    const int64_t start = counter.Reading();
    ASSERT_EQ(start, 1000001);
    EXPECT_EQ(WaitFrame(counter, c.frequency, c.rate, start - 1, c.frame_on_screen) - (start - 1), c.waited)
        << c.frequency << " Hz, rate " << c.rate << ", oversleep " << c.oversleep << ", frame " << c.frame_on_screen;
    EXPECT_EQ(counter.sleeps, c.sleeps) << c.frequency << " Hz, rate " << c.rate << ", frame " << c.frame_on_screen;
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

TEST_F(FrameClockTest, TheSetupScreenSleepsWholePeriodsWithoutSpinning) {
  Idle();  // the first wait after creation
  for (int step = 0; step < 4; ++step) {
    if (step == 2) QTest::mouseClick(form->RadioButton1, Qt::LeftButton);  // raised, still no frame
    const int64_t begun = state->LastTick;
    counter.sleeps.clear();
    Idle();
    // Asleep to the deadline's last whole tick; the first reading ends the wait.
    ASSERT_EQ(counter.sleeps, std::vector<int64_t>{begun + kPeriod - 1}) << "step " << step;
    ASSERT_EQ(state->LastTick - begun, kPeriod) << "step " << step;
  }
  EXPECT_TRUE(scheduling.Raised());
  EXPECT_TRUE(errors.messages.empty()) << errors.messages[0];
}

TEST_F(FrameClockTest, TheReviewScreenLetsTheLoopSleepUntilTheNextEvent) {
  state->DataFileName = "JUNK.dat";
  SaveRun(*state, *analysis);  // a stored record to analyse
  Idle();
  form->StartClick();
  for (int step = 0; state->RunPhase != rpReview; ++step) {
    ASSERT_LT(step, 10) << "phase " << state->RunPhase;
    Idle();
  }
  ASSERT_TRUE(errors.messages.empty()) << errors.messages[0];

  // No step and no wait: the loop is told to block.
  const int64_t last = state->LastTick;
  counter.sleeps.clear();
  bool done = false;
  form->AppIdle(done);
  EXPECT_TRUE(done);
  EXPECT_EQ(state->LastTick, last);
  EXPECT_TRUE(counter.sleeps.empty());

  // In the real loop: one idle call after each event, and the events still
  // do their work at once. Each event is set up by the idle call before it
  // (a single shot), so however long its work takes no second one is due.
  tk::Application& app = tk::Application::Instance();
  int calls = 0;
  std::vector<int> calls_at_event;
  QTimer timer;
  timer.setSingleShot(true);
  timer.setInterval(10);
  app.SetIdleHandler([&](bool& d) {
    ++calls;
    if (!timer.isActive()) timer.start();
    form->AppIdle(d);
    if (calls > 100000) app.Terminate();  // keeps a failing test finite
  });
  QObject::connect(&timer, &QTimer::timeout, [&] {
    calls_at_event.push_back(calls);
    form->EditGain->StepUp();  // the model runs again inside the event
    if (calls_at_event.size() == 3) app.Terminate();
  });
  app.Run();
  EXPECT_EQ(calls_at_event, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(calls, 3) << "no idle call after the quit request";
  EXPECT_EQ(analysis->Gain, 23);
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

TEST_F(FrameClockTest, APriorityThatCannotBeDroppedIsReportedOnce) {
  scheduling.refuse_lowering = EPERM;
  Idle();
  StartNewRun();
  Idle();
  state->RunPhase = rpStopped;
  ::testing::internal::CaptureStderr();
  Idle();
  Idle();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "olvenk: scheduling fifo 20, memory locked; not back to normal: Operation not permitted\n");
  EXPECT_FALSE(scheduling.locked) << "the memory is unlocked all the same";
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
