// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The review screen's handlers on the main window: parameter steps, Expand,
// the track bar and Auto, over a loaded run.
#include <gtest/gtest.h>

#include <QHash>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QToolButton>
#include <QTest>
#include <cmath>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "analysis/model.h"
#include "app/olvenk_form.h"
#include "form_fixture.h"
#include "toolkit/application.h"

namespace olvenk {
namespace {

using testing::ErrorRecorder;

// The review screen over a loaded run: a person who follows a slow sine a
// little late, as a loaded record would give.
std::unique_ptr<TOlvenkForm> MakeReviewScreen(Olvenk2& s, analysis::Analyze& a, tk::Counter& counter) {
  auto form = std::make_unique<TOlvenkForm>(s, a, counter);
  form->resize(1000, 600);
  form->Canvas().Resize(1000, 600);
  a.SampleCount = 3600;
  for (int k = 0; k < 3600; ++k) {
    a.TargetTrace[k] = std::round(150 * std::sin(k / 90.0));
    a.PersonHandle[k] = std::round(140 * std::sin((k - 12) / 90.0));
  }
  a.PercentBase = 400;
  analysis::SetUpModel(a, 600, {20, 8, 20, 0});
  analysis::RunModel(a);
  form->Redraw();
  for (QWidget* w : std::initializer_list<QWidget*>{form->auto_, form->Expand, form->TrackBar1,
                                                    form->EditGain, form->EditDelay, form->EditLeak,
                                                    form->EditRef, form->Legends}) {
    w->show();
  }
  return form;
}

// What the user sees of searches on a shown window: at every caption change
// the caption, the gain and the picture; and the number of repaints.
class ScreenWatch : public QObject {
 public:
  explicit ScreenWatch(TOlvenkForm& form) : form_(form) { form.installEventFilter(this); }

  struct Pass {
    std::string caption;
    double gain;
    size_t picture;
    bool operator==(const Pass&) const = default;
    friend void PrintTo(const Pass& p, std::ostream* os) {
      *os << "{" << p.caption << ", " << p.gain << ", " << std::hex << p.picture << std::dec << "}";
    }
  };
  std::vector<Pass> passes;
  int repaints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::WindowTitleChange) {
      const QImage& image = form_.Canvas().Image();
      passes.push_back({form_.windowTitle().toStdString(), form_.Analysis().Gain,
                        qHashBits(image.constBits(), static_cast<size_t>(image.sizeInBytes()))});
    }
    if (e->type() == QEvent::Paint) ++repaints;
    return false;
  }

 private:
  TOlvenkForm& form_;
};

void ShowAndSettle(QWidget& w) {
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  QCoreApplication::processEvents();
}

// Input as the window system queues it: handled only when the loop runs.
void QueueClick(QWidget* w) {
  const QPointF at = QRectF(w->rect()).center();
  const QPointF global = w->mapToGlobal(at);
  QCoreApplication::postEvent(w, new QMouseEvent(QEvent::MouseButtonPress, at, global, Qt::LeftButton,
                                                 Qt::LeftButton, Qt::NoModifier));
  QCoreApplication::postEvent(w, new QMouseEvent(QEvent::MouseButtonRelease, at, global, Qt::LeftButton,
                                                 Qt::NoButton, Qt::NoModifier));
}

void QueueKey(QWidget* w, Qt::Key key) {
  QCoreApplication::postEvent(w, new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier));
  QCoreApplication::postEvent(w, new QKeyEvent(QEvent::KeyRelease, key, Qt::NoModifier));
}

class ReviewTest : public ::testing::Test {
 protected:
  ReviewTest() { form = MakeReviewScreen(*s, *a, counter); }
  ~ReviewTest() override { form.reset(); }

  // A value RunModel would overwrite: tells whether the model ran.
  void MarkModel() { a->ModelTrace[100] = 1e6; }
  bool ModelRan() const { return a->ModelTrace[100] != 1e6; }

  ErrorRecorder recorder;
  std::vector<std::string>& errors = recorder.messages;
  testing::FakeCounter counter{1000, 1000};
  std::unique_ptr<Olvenk2> s = std::make_unique<Olvenk2>();
  std::unique_ptr<analysis::Analyze> a = std::make_unique<analysis::Analyze>();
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

TEST_F(ReviewTest, AutoRunsToItsEndBeforeQueuedInputWhichIsHandledAfterInOrder) {
  // The undisturbed search on a twin window, then the same input given after it.
  auto s2 = std::make_unique<Olvenk2>();
  auto a2 = std::make_unique<analysis::Analyze>();
  auto twin = MakeReviewScreen(*s2, *a2, counter);
  ShowAndSettle(*twin);
  ScreenWatch undisturbed(*twin);
  QTest::mouseClick(twin->auto_, Qt::LeftButton);
  const auto first_search = undisturbed.passes;
  const int first_repaints = undisturbed.repaints;
  ASSERT_GT(first_search.size(), 10u);
  EXPECT_GE(first_repaints, static_cast<int>(first_search.size())) << "every pass reaches the screen";
  QTest::keyClick(twin->EditDelay->Editor(), Qt::Key_Up);
  QTest::mouseClick(twin->EditGain->UpButton(), Qt::LeftButton);
  QTest::mouseClick(twin->auto_, Qt::LeftButton);
  ASSERT_EQ(twin->EditDelay->Value(), 9);

  // Here the input is already queued when Auto is clicked: Up on the delay,
  // a click on the gain's up button and a second click on Auto.
  ShowAndSettle(*form);
  ScreenWatch watch(*form);
  QueueKey(form->EditDelay->Editor(), Qt::Key_Up);
  QueueClick(form->EditGain->UpButton());
  QueueClick(form->auto_);
  QTest::mouseClick(form->auto_, Qt::LeftButton);
  EXPECT_EQ(watch.passes, first_search);
  EXPECT_EQ(watch.repaints, first_repaints);
  EXPECT_EQ(a->Delay, 8);
  EXPECT_EQ(form->EditDelay->Value(), 8);

  QCoreApplication::processEvents();  // the loop takes the queued input
  EXPECT_EQ(watch.passes, undisturbed.passes);
  EXPECT_EQ(form->EditDelay->Value(), 9);
  EXPECT_EQ(form->EditGain->Value(), twin->EditGain->Value());
  EXPECT_EQ(a->Gain, a2->Gain);
  EXPECT_EQ(form->windowTitle(), twin->windowTitle());
  EXPECT_TRUE(form->Canvas().Image() == twin->Canvas().Image());
  EXPECT_TRUE(errors.empty());
}

TEST_F(ReviewTest, AnErrorInTheGainHandlerEndsTheSearchAndIsShownOnce) {
  // With no divisor every redraw fails: the first one inside the search is
  // the change handler's, when the search sets the gain to 0.
  a->PercentBase = 0;
  QTest::mouseClick(form->auto_, Qt::LeftButton);
  EXPECT_EQ(errors, std::vector<std::string>{"Floating point division by zero."});
  EXPECT_EQ(form->windowTitle(), "OlvenkForm") << "no pass of the search ran";
  EXPECT_EQ(form->EditGain->Value(), 0);
  EXPECT_FALSE(tk::Application::Instance().HoldingInput());
  // The screen still answers the controls afterwards.
  a->PercentBase = 400;
  form->EditGain->StepUp();
  EXPECT_EQ(a->Gain, 1.0);
  EXPECT_EQ(errors.size(), 1u);
}

}  // namespace
}  // namespace olvenk
