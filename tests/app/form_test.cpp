// The main window, its Start rules, the sequencer phases and the frame clock,
// driven headless with a fake counter.
#include <gtest/gtest.h>

#include <QTest>
#include <functional>
#include <memory>

#include "app/olvenk_form.h"
#include "form_fixture.h"
#include "test_util.h"
#include "toolkit/application.h"
#include "toolkit/canvas.h"

namespace olvenk {
namespace {

using testing::ErrorRecorder;
using testing::FakeCounter;

class FormTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeForm(10000000, 1); }

  void MakeForm(int64_t frequency, int64_t step) {
    form.reset();
    counter = std::make_unique<FakeCounter>(frequency, step);
    state = std::make_unique<Olvenk2>();
    analysis = std::make_unique<analysis::Analyze>();
    form = std::make_unique<TOlvenkForm>(*state, *analysis, *counter);
    form->resize(1280, 720);
    form->Canvas().Resize(1280, 720);
  }

  void Create() { tk::Guard([&] { form->Createtrack(); }); }

  // One idle call as the event loop would make it.
  void Idle() {
    bool done = true;
    tk::Guard([&] { form->AppIdle(done); });
  }

  testutil::ScopedTempCwd cwd;
  ErrorRecorder errors;
  std::unique_ptr<FakeCounter> counter;
  std::unique_ptr<Olvenk2> state;
  std::unique_ptr<analysis::Analyze> analysis;
  std::unique_ptr<TOlvenkForm> form;
};

TEST_F(FormTest, CreationSetsStartValuesAndHidesAnalysisControls) {
  Create();
  ASSERT_TRUE(errors.messages.empty()) << errors.messages[0];
  EXPECT_EQ(state->HalfHeight, 360);
  EXPECT_EQ(state->HalfWidth, 640);
  EXPECT_EQ(state->DifficultyIndex, 1);
  EXPECT_EQ(state->DisturbanceIndex, 5);
  EXPECT_EQ(state->FrameIndex, -200);
  EXPECT_EQ(state->RunPhase, rpWaiting);
  EXPECT_EQ(state->FrameRate, 60);
  EXPECT_FALSE(state->NewRun);
  EXPECT_EQ(form->EditDist->Text(), "5");
  EXPECT_TRUE(tk::Application::Instance().HasIdleHandler());
  for (QWidget* w : std::initializer_list<QWidget*>{form->EditGain, form->EditDelay, form->EditLeak,
                                                    form->EditRef, form->Legends, form->auto_,
                                                    form->Expand, form->TrackBar1}) {
    EXPECT_TRUE(w->isHidden()) << w->objectName().toStdString();
  }
  EXPECT_FALSE(form->Start->isHidden());
  EXPECT_EQ(form->Start->text(), "Start");
}

TEST_F(FormTest, OddClientSizeRoundsTheCentreUp) {
  form->resize(1001, 601);
  Create();
  EXPECT_EQ(state->HalfWidth, 501);
  EXPECT_EQ(state->HalfHeight, 301);
  form->resize(800, 500);
  EXPECT_EQ(state->HalfWidth, 501) << "fixed at creation";
}

TEST_F(FormTest, StartReadsNameAndIndices) {
  struct Case {
    const char* name;
    const char* diff;
    const char* dist;
    const char* file;
    int difficulty;
    int disturbance;
  } cases[] = {
      {"JUNK", "1", "5", "JUNK.dat", 1, 5},
      {"", "2", "10", "NoName.dat", 2, 9},
      {" ", "3", "1", " .dat", 2, 1},
      {"run7", "", "", "run7.dat", 1, 5},
      {"a", "0", "-4", "a.dat", 0, 0},
      {"a", " +2", "x", "a.dat", 2, 5},
      {"a", "-", "99999999999", "a.dat", 1, 5},
  };
  for (const auto& c : cases) {
    MakeForm(10000000, 1);
    Create();
    form->DATASETFILE->setText(c.name);
    form->EditDiff->Editor()->setText(c.diff);
    form->EditDist->Editor()->setText(c.dist);
    form->StartClick();
    EXPECT_EQ(state->DataFileName, c.file) << c.name;
    EXPECT_EQ(state->DifficultyIndex, c.difficulty) << c.diff;
    EXPECT_EQ(state->DisturbanceIndex, c.disturbance) << c.dist;
    EXPECT_EQ(state->RunPhase, rpTracking);
    EXPECT_TRUE(form->Label3->isHidden());
    EXPECT_TRUE(form->Start->isHidden());
    EXPECT_TRUE(form->RadioButton1->isHidden());
    EXPECT_EQ(form->cursor().shape(), Qt::BlankCursor);
  }
}

TEST_F(FormTest, FramePeriodIsTheRealQuotientNeverRoundedDown) {
  Create();
  int64_t last = state->LastTick;
  Idle();  // the first wait may end at once: LastTick is from creation
  for (int i = 0; i < 5; ++i) {
    last = state->LastTick;
    Idle();
    EXPECT_EQ(state->LastTick - last, 166667);
  }
  state->FrameRate = 10000;
  last = state->LastTick;
  Idle();
  EXPECT_EQ(state->LastTick - last, 1000);
}

TEST_F(FormTest, AfterAStallOneStepFollowsAtOnceThenAFullPeriod) {
  Create();
  Idle();
  Idle();
  const int64_t before = state->LastTick;
  counter->Jump(10 * 166667);  // the loop was held up for ten periods
  Idle();
  EXPECT_EQ(state->LastTick - before, 10 * 166667 + 1) << "ends at its first reading";
  const int64_t after_stall = state->LastTick;
  Idle();
  EXPECT_EQ(state->LastTick - after_stall, 166667);
}

TEST_F(FormTest, RadioButtonSetsNewRunOnce) {
  Create();
  QTest::mouseClick(form->RadioButton1, Qt::LeftButton);
  EXPECT_TRUE(state->NewRun);
  QTest::mouseClick(form->RadioButton1, Qt::LeftButton);
  EXPECT_TRUE(state->NewRun);
  EXPECT_TRUE(form->RadioButton1->isChecked());
}

TEST_F(FormTest, StopOnTheReviewScreenQuitsWithoutWriting) {
  Create();
  state->RunPhase = rpReview;
  form->Label3->hide();
  const auto files_before = testutil::ListDir(".");
  const int64_t last_tick = state->LastTick;
  form->StartClick();
  EXPECT_TRUE(tk::Application::Instance().Terminated());
  // The loop makes no further idle call: no step, no frame wait, no file.
  tk::Application::Instance().ProcessOnce();
  EXPECT_EQ(state->LastTick, last_tick);
  EXPECT_EQ(testutil::ListDir("."), files_before);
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
