// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The Fit button of the results screen on the real main window: where it is,
// when it shows, and what a press leaves behind.
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QTest>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "analysis/fit_engine.h"
#include "analysis/record_format.h"
#include "analysis/model.h"
#include "analysis/results.h"
#include "app/olvenk_form.h"
#include "form_fixture.h"
#include "test_util.h"
#include "toolkit/application.h"
#include "toolkit/errors.h"

namespace olvenk {
namespace {

using testing::ErrorRecorder;

// A record the model could have made: known parameters, whole pixels, a
// little jitter.
void MakeRun(analysis::Analyze& a) {
  a.SampleCount = 3600;
  uint32_t seed = 99;
  for (int k = 0; k < 3600; ++k) {
    a.TargetTrace[k] = std::round(160 * std::sin(k / 97.0) + 60 * std::sin(k / 23.0 + 1));
  }
  analysis::SetUpModel(a, 600, {35, 7, 16, 0});
  a.PersonHandle[0] = 0;
  analysis::RunModel(a);
  for (int k = 1; k < 3600; ++k) {
    seed = seed * 1664525u + 1013904223u;
    a.PersonHandle[k] = std::round(a.ModelTrace[k] + static_cast<double>(seed >> 29) - 3.5);
  }
  a.ModelTrace = {};
  a.ModelMinusPerson = {};
  a.PercentBase = 400;
}

class FitButtonTest : public ::testing::Test {
 protected:
  FitButtonTest() {
    form = std::make_unique<TOlvenkForm>(*s, *a, counter);
    form->resize(1000, 600);
    form->Canvas().Resize(1000, 600);
    MakeRun(*a);
    analysis::SetUpModel(*a, 600, {20, 8, 20, 0});
    analysis::RunModel(*a);
    form->Redraw();
    for (QWidget* w : {static_cast<QWidget*>(form->auto_), static_cast<QWidget*>(form->Expand),
                       static_cast<QWidget*>(form->TrackBar1), static_cast<QWidget*>(form->Fit),
                       static_cast<QWidget*>(form->EditGain), static_cast<QWidget*>(form->EditDelay),
                       static_cast<QWidget*>(form->EditLeak), static_cast<QWidget*>(form->EditRef),
                       static_cast<QWidget*>(form->Legends)})
      w->show();
  }
  ~FitButtonTest() override { form.reset(); }

  // What a press must give: the Auto point from the spin values, then the
  // fit, here on one thread.
  analysis::FitPoint Expected() const {
    const analysis::Params spins{static_cast<double>(form->EditGain->Value()), form->EditDelay->Value(),
                                 static_cast<double>(form->EditLeak->Value()), form->EditRef->Value()};
    return analysis::FitAll(*a, analysis::AutoPoint(*a, spins), 1);
  }

  ErrorRecorder recorder;
  testing::FakeCounter counter{1000, 1000};
  std::unique_ptr<Olvenk2> s = std::make_unique<Olvenk2>();
  std::unique_ptr<analysis::Analyze> a = std::make_unique<analysis::Analyze>();
  std::unique_ptr<TOlvenkForm> form;
};

TEST_F(FitButtonTest, PressLeavesTheFittedModelTheWholeValuesAndTheCaption) {
  form->EditGain->SetValue(40);
  form->EditLeak->SetValue(30);
  const analysis::FitPoint want = Expected();
  ASSERT_EQ(want.params.delay, 7);

  int handlers = 0;
  for (tk::SpinEdit* e : {form->EditGain, form->EditDelay, form->EditLeak, form->EditRef}) {
    e->OnChange = [&handlers, inner = e->OnChange] {
      ++handlers;
      inner();
    };
  }
  QTest::mouseClick(form->Fit, Qt::LeftButton);

  // The parameters are the fit's (all cores were used for it), real-valued.
  EXPECT_EQ(a->Gain, want.params.gain);
  EXPECT_EQ(a->Delay, want.params.delay);
  EXPECT_EQ(a->Leak, want.params.leak);
  EXPECT_EQ(a->Reference, want.params.reference);
  EXPECT_NE(a->Gain, std::round(a->Gain));
  // The model ran with them and the screen shows that run and its error.
  auto fitted = std::make_unique<analysis::Analyze>(*a);
  EXPECT_EQ(
      analysis::EvaluateFit(*fitted, want.params.gain, want.params.delay, want.params.leak, want.params.reference),
      want.error);
  EXPECT_TRUE(fitted->ModelTrace == a->ModelTrace);
  EXPECT_EQ(a->FitErrorPercent, want.error);
  tk::Canvas picture(1000, 600);
  analysis::DrawResults(*fitted, picture);
  EXPECT_TRUE(picture.Image() == form->Canvas().Image());

  // The spin edits show the nearest whole values, and no handler ran.
  EXPECT_EQ(handlers, 0);
  EXPECT_EQ(form->EditGain->Value(), tk::Round(want.params.gain));
  EXPECT_EQ(form->EditDelay->Value(), want.params.delay);
  EXPECT_EQ(form->EditLeak->Value(), tk::Round(want.params.leak));
  EXPECT_EQ(form->EditRef->Value(), want.params.reference);

  char caption[128];
  std::snprintf(caption, sizeof caption, "Fit: Gain*10 %.2f, Delay %d, Leak*100 %.2f, Ref*10 %d", want.params.gain,
                want.params.delay, want.params.leak, want.params.reference);
  EXPECT_EQ(form->windowTitle().toStdString(), caption);

  // The next step takes the spin edit's own whole value, as always.
  form->EditGain->StepUp();
  EXPECT_EQ(handlers, 1);
  EXPECT_EQ(a->Gain, static_cast<double>(tk::Round(want.params.gain) + 1));
  EXPECT_EQ(a->Leak, want.params.leak);
  EXPECT_TRUE(recorder.messages.empty());
}

TEST_F(FitButtonTest, QueuedInputWaitsUntilTheFitHasEnded) {
  const analysis::FitPoint want = Expected();
  form->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
  QCoreApplication::processEvents();
  // An Up on the delay already queued when Fit is clicked.
  QCoreApplication::postEvent(form->EditDelay->Editor(), new QKeyEvent(QEvent::KeyPress, Qt::Key_Up, Qt::NoModifier));
  QCoreApplication::postEvent(form->EditDelay->Editor(),
                              new QKeyEvent(QEvent::KeyRelease, Qt::Key_Up, Qt::NoModifier));
  QTest::mouseClick(form->Fit, Qt::LeftButton);
  EXPECT_EQ(a->Delay, want.params.delay);
  EXPECT_EQ(form->EditDelay->Value(), want.params.delay);
  EXPECT_EQ(a->Gain, want.params.gain);

  QCoreApplication::processEvents();  // now the key: one step from the fitted delay
  EXPECT_EQ(form->EditDelay->Value(), want.params.delay + 1);
  EXPECT_EQ(a->Delay, want.params.delay + 1);
  EXPECT_EQ(a->Gain, want.params.gain);  // the other parameters keep the fitted values
  EXPECT_TRUE(recorder.messages.empty());
}

// Where the button is, and that it shows exactly with the review controls.
class FitButtonSequenceTest : public ::testing::Test {
 protected:
  testutil::ScopedTempCwd cwd;
  ErrorRecorder recorder;
  testing::FakeCounter counter{10000000, 100000};
};

TEST_F(FitButtonSequenceTest, ShowsWithTheReviewControls) {
  auto s = std::make_unique<Olvenk2>();
  auto a = std::make_unique<analysis::Analyze>();
  auto form = std::make_unique<TOlvenkForm>(*s, *a, counter);
  form->resize(1000, 600);
  form->Canvas().Resize(1000, 600);
  EXPECT_EQ(form->Fit->objectName(), "Fit");
  EXPECT_EQ(form->Fit->text(), "Fit");
  EXPECT_EQ(form->Fit->geometry(), QRect(645, 0, 57, 17));

  {  // a stored record to analyse
    std::vector<int32_t> values(3600);
    for (int i = 0; i < 3600; ++i) values[i] = static_cast<int32_t>(100 * std::sin(i / 50.0));
    std::ofstream("JUNK.dat", std::ios::binary)
        << record::FormatRecord(values, values, values, {"1", "4", "C:\\runs\\JUNK.dat"});
  }
  tk::Guard([&] { form->Createtrack(); });
  auto reviewing = [&] { return !form->auto_->isHidden(); };
  EXPECT_FALSE(reviewing());
  EXPECT_TRUE(form->Fit->isHidden());
  tk::Guard([&] { form->StartClick(); });
  for (int step = 0; step < 20 && s->RunPhase != rpReview; ++step) {
    bool done = true;
    tk::Guard([&] { form->AppIdle(done); });
    EXPECT_EQ(form->Fit->isHidden(), !reviewing()) << "phase " << s->RunPhase;
  }
  ASSERT_EQ(s->RunPhase, rpReview);
  EXPECT_FALSE(form->Fit->isHidden());
  EXPECT_TRUE(recorder.messages.empty());
}

TEST(FitCaptionTest, TwoDecimalsAndNoNegativeZero) {
  struct Case {
    analysis::FitPoint best;
    const char* caption;
  } cases[] = {
      {{4.375, 7, 0.125, 10, 0}, "Fit: Gain*10 4.38, Delay 7, Leak*100 0.12, Ref*10 10"},  // halves to even, as stored
      {{-0.004, 0, -0.001, -100, 0}, "Fit: Gain*10 0.00, Delay 0, Leak*100 0.00, Ref*10 -100"},
      {{200, 16, 100, 100, 0}, "Fit: Gain*10 200.00, Delay 16, Leak*100 100.00, Ref*10 100"},
      // At gain 0 the search's delay and reference are no fit; any other
      // gain, however close, keeps the caption as it was.
      {{0, 0, 3.5, -100, 0},
       "Fit: Gain*10 0.00 (the lower limit), Leak*100 3.50; Delay and Ref*10 have no effect at gain 0"},
      {{-0.0, 12, 0, 40, 0},
       "Fit: Gain*10 0.00 (the lower limit), Leak*100 0.00; Delay and Ref*10 have no effect at gain 0"},
      {{0.001, 0, 3.5, -100, 0}, "Fit: Gain*10 0.00, Delay 0, Leak*100 3.50, Ref*10 -100"},
  };
  for (const Case& c : cases) EXPECT_EQ(FitCaption(c.best), c.caption);
}

}  // namespace
}  // namespace olvenk
