// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The run sequencer from the Start click to the review screen, with the real
// tables, record writer, reader, model and display behind it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QTest>
#include <fstream>
#include <memory>
#include <sstream>

#include "app/olvenk_form.h"
#include "app/record_writer.h"
#include "form_fixture.h"
#include "test_util.h"
#include "toolkit/application.h"

namespace olvenk {
namespace {

using testing::ErrorRecorder;

// Each wait ends at its first or second reading, so a whole run takes no time.
using SteppingCounter = testing::FakeCounter;
SteppingCounter MakeSteppingCounter() { return SteppingCounter(10000000, 100000); }

bool FileExists(const char* name) {
  struct stat st;
  return ::stat(name, &st) == 0;
}

class SequencerTest : public ::testing::Test {
 protected:
  SequencerTest() {
    state = std::make_unique<Olvenk2>();
    analysis = std::make_unique<analysis::Analyze>();
    form = std::make_unique<TOlvenkForm>(*state, *analysis, counter);
    form->resize(1000, 600);
    form->Canvas().Resize(1000, 600);
    tk::Guard([&] { form->Createtrack(); });
  }
  ~SequencerTest() override { form.reset(); }

  // One idle call; the loop is asked to call again at once while the phase
  // has steps, and to wait for an event once none has.
  void Idle() {
    const bool stepless = state->RunPhase == rpReview || state->RunPhase == rpStopped;
    bool done = !stepless;
    tk::Guard([&] { form->AppIdle(done); });
    EXPECT_EQ(done, stepless) << "phase " << state->RunPhase;
  }

  void ExpectReviewScreen() {
    EXPECT_EQ(state->RunPhase, rpReview);
    for (QWidget* w : std::initializer_list<QWidget*>{form->auto_, form->Expand, form->TrackBar1,
                                                      form->EditGain, form->EditDelay, form->EditLeak,
                                                      form->EditRef, form->Legends, form->Start}) {
      EXPECT_FALSE(w->isHidden()) << w->objectName().toStdString();
    }
    EXPECT_EQ(form->Start->text(), "STOP");
    EXPECT_EQ(form->cursor().shape(), Qt::ArrowCursor);
  }

  testutil::ScopedTempCwd cwd;
  ErrorRecorder recorder;
  std::vector<std::string>& errors = recorder.messages;
  SteppingCounter counter = MakeSteppingCounter();
  std::unique_ptr<Olvenk2> state;
  std::unique_ptr<analysis::Analyze> analysis;
  std::unique_ptr<TOlvenkForm> form;
};

TEST_F(SequencerTest, NewRunTracks3800FramesThenWritesInTheNextStep) {
  ASSERT_TRUE(errors.empty()) << errors[0];
  QTest::mouseClick(form->RadioButton1, Qt::LeftButton);
  form->StartClick();
  for (int frame = 0; frame < 3800; ++frame) {
    ASSERT_EQ(state->RunPhase, rpTracking) << frame;
    state->HandlePos = frame % 50;
    Idle();
  }
  EXPECT_EQ(state->FrameIndex, 3600);
  EXPECT_EQ(state->RunPhase, rpSaveAndLoad);
  EXPECT_FALSE(FileExists("JUNK.dat")) << "the last tracking step writes nothing";
  EXPECT_EQ(state->TrackingTicks.size(), 3801u);
  Idle();
  EXPECT_TRUE(FileExists("JUNK.dat"));
  EXPECT_EQ(state->FrameRate, 10000);
  EXPECT_EQ(state->RunPhase, rpFirstModel);
  EXPECT_EQ(analysis->SampleCount, 3600);
  for (int k = 0; k < 3600; ++k) ASSERT_EQ(analysis->PersonHandle[k], (200 + k) % 50) << k;
  EXPECT_EQ(analysis->Gain, 20.0);
  EXPECT_EQ(analysis->Delay, 8);
  EXPECT_EQ(analysis->CenterY, 300);
  Idle();
  EXPECT_EQ(state->RunPhase, rpShowControls);
  Idle();
  ExpectReviewScreen();
  EXPECT_TRUE(errors.empty());
}

TEST_F(SequencerTest, StoredRecordIsAnalysedWithoutTracking) {
  // A record made by an earlier run of this working directory.
  for (int k = 0; k < 3600; ++k) state->HandleRecord[k] = k % 30;
  state->DataFileName = "earlier.dat";
  SaveRun(*state, *analysis);
  state->HandleRecord = {};

  form->DATASETFILE->setText("earlier");
  form->StartClick();
  Idle();
  EXPECT_EQ(state->FrameIndex, -200) << "no tracking frame";
  EXPECT_EQ(state->RunPhase, rpSaveAndLoad);
  Idle();
  Idle();
  Idle();
  ExpectReviewScreen();
  EXPECT_EQ(analysis->PersonHandle[29], 29.0);
  EXPECT_TRUE(errors.empty());
}

// A name the user mistyped: one error, then the setup screen with the name as
// typed; the corrected name then analyses as a first Start would.
TEST_F(SequencerTest, MissingRecordShowsOneErrorThenTheSetupScreenAgain) {
  for (int k = 0; k < 3600; ++k) state->HandleRecord[k] = k % 40;
  state->DataFileName = "p01.dat";
  SaveRun(*state, *analysis);
  state->HandleRecord = {};

  form->DATASETFILE->setText("p10");
  form->EditDist->SetValue(7);
  form->StartClick();
  Idle();
  Idle();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Cannot open p10.dat: File not found"), std::string::npos) << errors[0];
  // The box comes first; the setup screen with the next step.
  EXPECT_TRUE(form->Label3->isHidden());
  Idle();
  EXPECT_EQ(state->RunPhase, rpWaiting);
  for (QWidget* w : std::initializer_list<QWidget*>{form->DATASETFILE, form->Label1, form->Label2, form->EditDiff,
                                                    form->EditDist, form->Label3, form->Label5, form->Label6,
                                                    form->Start, form->RadioButton1}) {
    EXPECT_FALSE(w->isHidden()) << w->objectName().toStdString();
  }
  EXPECT_TRUE(form->EditGain->isHidden());
  EXPECT_EQ(form->Start->text(), "Start");
  EXPECT_EQ(form->DATASETFILE->text(), "p10");
  EXPECT_EQ(form->cursor().shape(), Qt::DragMoveCursor);
  for (int i = 0; i < 10; ++i) Idle();
  EXPECT_EQ(errors.size(), 1u) << "the failed read is not retried";
  EXPECT_FALSE(FileExists("p10.dat"));

  // The setup controls work again: the disturbance spin edit reaches its index.
  form->EditDist->SetValue(3);
  EXPECT_EQ(state->DisturbanceIndex, 3);
  form->DATASETFILE->setText("p01");
  form->StartClick();
  EXPECT_FALSE(tk::Application::Instance().Terminated());
  for (int i = 0; i < 4; ++i) Idle();
  ExpectReviewScreen();
  EXPECT_EQ(analysis->PersonHandle[39], 39.0);
  EXPECT_EQ(errors.size(), 1u);
}

// A record that opens but is damaged is not a matter of a mistyped name: the
// message names the fault and "STOP" is the way out, as for any failed step.
TEST_F(SequencerTest, DamagedRecordShowsOneErrorAndStops) {
  {
    std::ofstream bad("bad.dat", std::ios::binary);
    bad << "Real Handle\r\n0.000000     abc\r\n";
  }
  form->DATASETFILE->setText("bad");
  form->StartClick();
  for (int i = 0; i < 20; ++i) Idle();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("not a valid integer value"), std::string::npos) << errors[0];
  EXPECT_EQ(state->RunPhase, rpStopped);
  EXPECT_TRUE(form->Label3->isHidden());
  EXPECT_EQ(form->Start->text(), "STOP");
  form->StartClick();
  EXPECT_TRUE(tk::Application::Instance().Terminated());
}

TEST(CreationFailureTest, UnreadableTableLeavesOnlyStop) {
  testutil::ScopedTempCwd cwd;
  ASSERT_EQ(::mkdir("Distable", 0755), 0);  // a directory where the table should be
  ErrorRecorder recorder;
  std::vector<std::string>& errors = recorder.messages;
  SteppingCounter counter = MakeSteppingCounter();
  auto state = std::make_unique<Olvenk2>();
  auto analysis = std::make_unique<analysis::Analyze>();
  {
    TOlvenkForm form(*state, *analysis, counter);
    form.resize(800, 600);
    tk::Guard([&] { form.Createtrack(); });
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_FALSE(tk::Application::Instance().HasIdleHandler());
    EXPECT_FALSE(form.Start->isHidden());
    EXPECT_EQ(form.Start->text(), "STOP");
    EXPECT_TRUE(form.Label3->isHidden());
    EXPECT_TRUE(form.RadioButton1->isHidden());
    form.StartClick();
    EXPECT_TRUE(tk::Application::Instance().Terminated());
  }
}

}  // namespace
}  // namespace olvenk
