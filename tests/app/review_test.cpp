// The review screen's handlers on the main window: parameter steps, Expand,
// the track bar and Auto, over a loaded run.
#include <gtest/gtest.h>

#include <QTest>
#include <cmath>
#include <memory>

#include "app/olvenk_form.h"
#include "form_fixture.h"
#include "toolkit/application.h"

namespace olvenk {
namespace {

using testing::ErrorRecorder;

class ReviewTest : public ::testing::Test {
 protected:
  ReviewTest() {
    s = std::make_unique<Olvenk2>();
    a = std::make_unique<analysis::Analyze>();
    form = std::make_unique<TOlvenkForm>(*s, *a, counter);
    form->resize(1000, 600);
    form->Canvas().Resize(1000, 600);
    // A person who follows a slow sine a little late, as a loaded record would give.
    a->SampleCount = 3600;
    for (int k = 0; k < 3600; ++k) {
      a->TargetTrace[k] = std::round(150 * std::sin(k / 90.0));
      a->PersonHandle[k] = std::round(140 * std::sin((k - 12) / 90.0));
    }
    a->PercentBase = 400;
    analysis::SetUpModel(*a, 600, {20, 8, 20, 0});
    analysis::RunModel(*a);
    form->Redraw();
    for (QWidget* w : std::initializer_list<QWidget*>{form->auto_, form->Expand, form->TrackBar1,
                                                      form->EditGain, form->EditDelay, form->EditLeak,
                                                      form->EditRef, form->Legends}) {
      w->show();
    }
  }
  ~ReviewTest() override { form.reset(); }

  // A value RunModel would overwrite: tells whether the model ran.
  void MarkModel() { a->ModelTrace[100] = 1e6; }
  bool ModelRan() const { return a->ModelTrace[100] != 1e6; }

  ErrorRecorder recorder;
  std::vector<std::string>& errors = recorder.messages;
  testing::FakeCounter counter{1000, 1000};
  std::unique_ptr<Olvenk2> s;
  std::unique_ptr<analysis::Analyze> a;
  std::unique_ptr<TOlvenkForm> form;
};

TEST_F(ReviewTest, ParameterStepRunsTheModelAndRedraws) {
  MarkModel();
  const double before = a->FitErrorPercent;
  form->EditGain->StepUp();
  EXPECT_EQ(a->Gain, 21.0);
  EXPECT_TRUE(ModelRan());
  EXPECT_EQ(a->PreviousFitErrorPercent, before);
  EXPECT_NE(a->FitErrorPercent, before);
  form->EditRef->SetValue(-15);
  EXPECT_EQ(a->Reference, -15);
  EXPECT_EQ(a->RefLevel, -1);
  form->EditLeak->StepDown();
  EXPECT_EQ(a->Leak, 19.0);
  EXPECT_TRUE(errors.empty());
}

TEST_F(ReviewTest, StepsAtTheBoundsRunNothing) {
  form->EditDelay->SetValue(16);
  form->EditRef->SetValue(-100);
  MarkModel();
  QTest::keyClick(form->EditDelay->Editor(), Qt::Key_Up);
  form->EditRef->StepDown();
  EXPECT_FALSE(ModelRan());
  EXPECT_EQ(a->Delay, 16);
  EXPECT_EQ(a->Reference, -100);
  EXPECT_EQ(form->EditDelay->Text(), "16");
}

TEST_F(ReviewTest, ExpandTwiceReturnsToTheWholeRunWithoutRunningTheModel) {
  MarkModel();
  QTest::mouseClick(form->Expand, Qt::LeftButton);
  EXPECT_TRUE(a->Expanded);
  EXPECT_EQ(form->Expand->text(), "Narrow");
  EXPECT_EQ(a->ViewOffset, 0);
  form->TrackBar1->setValue(2800);
  EXPECT_EQ(a->ViewOffset, 2800);
  EXPECT_TRUE(ModelRan()) << "a track bar move in the expanded view runs the model";
  MarkModel();
  QTest::mouseClick(form->Expand, Qt::LeftButton);
  EXPECT_FALSE(a->Expanded);
  EXPECT_EQ(form->Expand->text(), "Expand");
  EXPECT_EQ(a->ViewOffset, 0);
  EXPECT_FALSE(ModelRan());
  EXPECT_EQ(a->PreviousFitErrorPercent, a->FitErrorPercent);
}

TEST_F(ReviewTest, TrackBarInTheWholeRunViewDrawsNothing) {
  const QImage before = form->Canvas().Image();
  MarkModel();
  form->TrackBar1->setValue(1234);
  EXPECT_EQ(a->ViewOffset, 0);
  EXPECT_FALSE(ModelRan());
  EXPECT_TRUE(form->Canvas().Image() == before);
}

TEST_F(ReviewTest, AutoLeavesTheFittedGainInTheSpinEditAndTheCaption) {
  const double at_start = a->FitErrorPercent;
  QTest::mouseClick(form->auto_, Qt::LeftButton);
  EXPECT_TRUE(errors.empty());
  const int shown = form->EditGain->Value();
  EXPECT_GT(shown, 0);
  EXPECT_EQ(a->Gain, shown);
  EXPECT_EQ(form->windowTitle().toStdString(), std::to_string(shown));
  EXPECT_EQ(a->PreviousFitErrorPercent, a->FitErrorPercent) << "the final redraw runs no model";
  EXPECT_LT(a->FitErrorPercent, at_start);
  // The search stops on the trial that was worse than its predecessor, so
  // the result lies within a step or two of the best whole gain.
  double best = a->FitErrorPercent;
  for (int g = shown - 3; g <= shown + 3; ++g) {
    form->EditGain->SetValue(g);
    best = std::min(best, a->FitErrorPercent);
  }
  form->EditGain->SetValue(shown);
  EXPECT_LT(a->FitErrorPercent - best, 0.01 * best);
}

}  // namespace
}  // namespace olvenk
