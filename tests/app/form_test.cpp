// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The main window, its Start rules, the sequencer phases and the frame clock,
// driven headless with a fake counter.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QXmlStreamReader>
#include <QFontInfo>
#include <QLabel>
#include <QKeyEvent>
#include <QLineEdit>
#include <QSlider>
#include <QTest>
#include <QToolTip>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/olvenk_form.h"
#include "app/protocol.h"
#include "app/session.h"
#include "form_fixture.h"
#include "test_util.h"
#include "toolkit/application.h"
#include "toolkit/canvas.h"

namespace olvenk {
namespace {

using testing::ErrorRecorder;
using testing::FakeCounter;

// Each test gets a fresh window over its own state, a counter that moves only when read, slept on
// or made to jump, and a temporary working directory, so the timing and the stored Distable never
// depend on another test. The form works on the other members, which is why it is declared last
// and destroyed first.
class FormTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeForm(10000000, 1); }

  // Replaces the whole set, but leaves the Createtrack step to Create(), so a test can change the
  // window size or look at the controls before it. The old form goes first because it still refers
  // to the counter, state and analysis being replaced.
  void MakeForm(int64_t frequency, int64_t step) {
    form.reset();
    counter = std::make_unique<FakeCounter>(frequency, step);
    state = std::make_unique<Olvenk2>();
    analysis = std::make_unique<analysis::Analyze>();
    form = std::make_unique<TOlvenkForm>(*state, *analysis, *counter);
    form->resize(1280, 720);
    // Qt delivers a hidden widget's resize event only when it is shown, so the canvas is given its
    // size by hand.
    form->Canvas().Resize(1280, 720);
  }

  // Createtrack takes the half sizes from the window and loads or builds the table, storing a
  // built one as Distable in cwd.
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
  // The streamed message is evaluated only when the check fails, so messages[0] is never read from
  // an empty list.
  ASSERT_TRUE(errors.messages.empty()) << errors.messages[0];
  EXPECT_EQ(state->HalfHeight, 360);
  EXPECT_EQ(state->HalfWidth, 640);
  EXPECT_EQ(state->DifficultyIndex, 1);
  EXPECT_EQ(state->DisturbanceIndex, 5);
  // The lead-in counts up from -200. Tests below see its first frames use entries 200 and 199, the
  // index without its sign.
  EXPECT_EQ(state->FrameIndex, -200);
  EXPECT_EQ(state->RunPhase, rpWaiting);
  EXPECT_EQ(state->FrameRate, 60);
  EXPECT_FALSE(state->NewRun);
  EXPECT_EQ(form->EditDist->Text(), "5");
  EXPECT_TRUE(tk::Application::Instance().HasIdleHandler());
  for (QWidget* w : std::initializer_list<QWidget*>{form->EditGain, form->EditDelay, form->EditLeak,
                                                    form->EditRef, form->Legends, form->auto_,
                                                    form->Expand, form->TrackBar1}) {
    // isHidden reports the control's own setting; isVisible would be false for every control here,
    // since the window has not been shown.
    EXPECT_TRUE(w->isHidden()) << w->objectName().toStdString();
  }
  EXPECT_FALSE(form->Start->isHidden());
  EXPECT_EQ(form->Start->text(), "Start");
}

// What `f` writes to std::cerr.
std::string CapturedStderr(const std::function<void()>& f) {
  std::ostringstream text;
  std::streambuf* old = std::cerr.rdbuf(text.rdbuf());
  f();
  std::cerr.rdbuf(old);
  return text.str();
}

std::string Geometry(const QRect& r) {
  return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
         std::to_string(r.height());
}
std::string Geometry(const QWidget* w) { return Geometry(w->geometry()); }

// The window layout, checked on the window itself after creation.
TEST_F(FormTest, WindowLayoutAfterCreation) {
  EXPECT_EQ(form->EditDist->Text(), "1") << "before creation sets it to 5";
  EXPECT_EQ(form->EditDiff->Text(), "1");
  Create();
  form->show();
  form->activateWindow();
  // Focus moves only in an active window, and the Tab walk at the end depends on it.
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  // Marks rows without a range; the min and max columns are compared only for spin edits and the
  // track bar.
  constexpr int kNone = INT32_MIN;
  const QColor white(255, 255, 255), grey(192, 192, 192);
  struct Control {
    const char* name;
    int x, y, w, h;
    const char* caption;  // a spin edit's shown value
    int min, max;         // spin edits and the track bar
    QColor font;          // labels only
    bool typing;          // spin edits: may the user type?
  } layout[] = {
      {"Label3", 56, 16, 85, 13, "DIFFICULTY, 1.-3", kNone, kNone, white, false},
      {"Label5", 8, 48, 132, 13, "DISTURBANCE NUM, 1-10", kNone, kNone, white, false},
      {"Label1", 40, 104, 130, 13, " FILE NAME (No extension)", kNone, kNone, white, false},
      {"Label2", 8, 144, 225, 13, "(Stored in working directory with .dat extension))", kNone, kNone, white, false},
      {"Label6", 88, 72, 53, 13, "NEW RUN", kNone, kNone, grey, false},
      {"Start", 720, 8, 75, 25, "Start", kNone, kNone, {}, false},
      {"DATASETFILE", 8, 120, 225, 21, "JUNK", kNone, kNone, {}, true},
      {"EditGain", 208, 8, 49, 22, "20", 0, 200, {}, false},
      {"EditDelay", 272, 8, 49, 22, "8", 0, 16, {}, false},
      {"EditLeak", 336, 8, 49, 22, "20", 0, 100, {}, false},
      {"EditRef", 400, 8, 49, 22, "0", -100, 100, {}, false},
      {"Legends", 208, 32, 241, 17, "Gain*10         Delay           Leak*100       Ref*10  ", kNone, kNone, {}, false},
      {"EditDiff", 152, 8, 41, 22, "1", 1, 3, {}, true},
      {"EditDist", 152, 40, 41, 22, "5", 1, 10, {}, true},
      {"RadioButton1", 168, 72, 113, 17, "RadioButton1", kNone, kNone, {}, false},
      {"auto", 464, 0, 57, 17, "Auto", kNone, kNone, {}, false},
      {"Expand", 587, 0, 49, 17, "Expand", kNone, kNone, {}, false},
      {"TrackBar1", 475, 24, 150, 25, "0", 0, 2800, {}, false},
      {"Fit", 645, 0, 57, 17, "Fit", kNone, kNone, {}, false},
  };
  // The layout's controls in focus order, without the five labels, which take no focus.
  const std::vector<std::string> tab_order = {"Start",   "DATASETFILE", "EditGain", "EditDelay",    "EditLeak",
                                              "EditRef", "Legends",     "EditDiff", "EditDist",     "RadioButton1",
                                              "auto",    "Expand",      "TrackBar1", "Fit"};

  // Direct children leave out the editors inside the spin edits, and the count catches a control
  // that has no row in the table.
  const auto children = form->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  EXPECT_EQ(children.size(), static_cast<qsizetype>(std::size(layout)));
  for (const Control& c : layout) {
    SCOPED_TRACE(c.name);
    auto* w = form->findChild<QWidget*>(c.name, Qt::FindDirectChildrenOnly);
    ASSERT_NE(w, nullptr);
    int width = c.w;
    if (auto* l = qobject_cast<QLabel*>(w)) {
      // A label grows to its text rather than clip it when the font is wider.
      width = std::max(c.w, l->fontMetrics().horizontalAdvance(l->text()));
    }
    EXPECT_EQ(Geometry(w), Geometry(QRect(c.x, c.y, width, c.h)));
    if (auto* l = qobject_cast<QLabel*>(w)) {
      EXPECT_EQ(l->text().toStdString(), c.caption);
      EXPECT_EQ(l->palette().color(QPalette::WindowText), c.font);
      EXPECT_FALSE(l->autoFillBackground()) << "labels take the black window";
      EXPECT_EQ(l->focusPolicy(), Qt::NoFocus);
    } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
      EXPECT_EQ(b->text().toStdString(), c.caption);
      EXPECT_FALSE(b->isChecked());
      EXPECT_FALSE(b->autoExclusive()) << "the radio button is alone in its group";
    } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
      EXPECT_EQ(e->text().toStdString(), c.caption);
    } else if (auto* spin = dynamic_cast<tk::SpinEdit*>(w)) {
      EXPECT_EQ(spin->Text(), c.caption);
      EXPECT_EQ(spin->MinValue(), c.min);
      EXPECT_EQ(spin->MaxValue(), c.max);
      EXPECT_EQ(spin->Editor()->isReadOnly(), !c.typing);
    } else if (auto* bar = qobject_cast<QSlider*>(w)) {
      EXPECT_EQ(std::to_string(bar->value()), c.caption);
      EXPECT_EQ(bar->minimum(), c.min);
      EXPECT_EQ(bar->maximum(), c.max);
      EXPECT_EQ(bar->orientation(), Qt::Horizontal);
      EXPECT_EQ(bar->tickPosition(), QSlider::TicksBelow);
      EXPECT_EQ(bar->tickInterval(), 1);
      EXPECT_EQ(bar->singleStep(), 1);
      EXPECT_EQ(bar->pageStep(), 2);
    } else {
      ADD_FAILURE() << "unexpected kind of control";
    }
  }
  EXPECT_EQ(form->windowTitle(), "OlvenkForm");
  EXPECT_EQ(form->palette().color(QPalette::Window), QColor(0, 0, 0));
  EXPECT_EQ(QFontInfo(form->font()).pixelSize(), 11);
  EXPECT_EQ(form->cursor().shape(), Qt::DragMoveCursor) << "the pointer at start";
  EXPECT_TRUE(form->hasMouseTracking()) << "moves without a button reach getmouse";

  // Tab walks the controls in their order (all shown, as no screen does).
  for (QWidget* w : children) w->show();
  form->Start->setFocus();
  std::vector<std::string> walked;
  // Records 15 stops for 14 controls, so the last one shows that Tab wraps round to Start.
  for (size_t i = 0; i <= tab_order.size(); ++i) {
    // The focus may sit on an editor inside a spin edit, so the climb below ends at the window's
    // direct child, whose name the tab order lists.
    QWidget* f = QApplication::focusWidget();
    while (f && f->parentWidget() != form.get()) f = f->parentWidget();
    walked.push_back(f ? f->objectName().toStdString() : "(none)");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
  std::vector<std::string> want = tab_order;
  want.push_back("Start");  // and round again
  EXPECT_EQ(walked, want);
}

TEST_F(FormTest, TablesAreBuiltForTheHalfHeightOfTheWindow) {
  // Every built path spans exactly +-0.8 x HalfHeight, rounded; built before
  // HalfHeight was known, each would be all zero.
  struct Case {
    int height, extreme;
  } cases[] = {{720, 288}, {601, 241}};
  for (const Case& c : cases) {
    std::remove("Distable");
    MakeForm(10000000, 1);
    form->resize(1280, c.height);
    const std::string said = CapturedStderr([&] { Create(); });
    ASSERT_TRUE(errors.messages.empty()) << errors.messages[0];
    // One line says for which height and where the paths were made.
    EXPECT_EQ(said, "olvenk: built Distable for a window " + std::to_string(c.height) + " pixels high in " +
                        QDir::currentPath().toStdString() + "\n");
    for (const auto& difficulty : state->DisturbanceTable) {
      for (const auto& path : difficulty) {
        const auto [lo, hi] = std::minmax_element(path.begin(), path.end());
        ASSERT_EQ(*hi, c.extreme) << c.height;
        ASSERT_EQ(*lo, -c.extreme) << c.height;
      }
    }
    // What was stored is what the run will show.
    std::ifstream file("Distable", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 432000u);
    EXPECT_EQ(std::memcmp(bytes.data(), state->DisturbanceTable.data(), bytes.size()), 0);
  }
  // Loaded, not built: nothing to say.
  MakeForm(10000000, 1);
  EXPECT_EQ(CapturedStderr([&] { Create(); }), "");
}

TEST_F(FormTest, OddClientSizeRoundsTheCentreUp) {
  form->resize(1001, 601);
  Create();
  // 1001 / 2 = 500.5 and 601 / 2 = 300.5 both go up, to 501 and 301.
  EXPECT_EQ(state->HalfWidth, 501);
  EXPECT_EQ(state->HalfHeight, 301);
  form->resize(800, 500);
  EXPECT_EQ(state->HalfWidth, 501) << "fixed at creation";
}

TEST_F(FormTest, StartReadsNameAndIndices) {
  // Disturbance numbers above 9 or below 0 are clamped to the table's indices, so 10 gives 9 and
  // -4 gives 0; difficulty 3 gives 2. Text that is no number, or one beyond int32_t, leaves the
  // creation values 1 and 5. The file name only gets .dat appended, except that an empty one
  // becomes NoName.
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
  // Only the first round builds a table; the later ones load the Distable it stored.
  for (const auto& c : cases) {
    MakeForm(10000000, 1);
    Create();
    form->DATASETFILE->setText(c.name);
    // Setting the editor's text directly avoids the clamp that runs on focus-out, so values such
    // as 0 and -4 reach StartClick as typed.
    form->EditDiff->Editor()->setText(c.diff);
    form->EditDist->Editor()->setText(c.dist);
    analysis->Expanded = true;  // as a stretched view would have left it
    form->StartClick();
    EXPECT_FALSE(analysis->Expanded);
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

TEST_F(FormTest, StartPressedWithoutTakingTheFocusFixesTheIndicesForTheRun) {
  // A keyboard or accessibility press leaves the focus in the spin edit;
  // hiding it then clamps the typed text on focus-out.
  struct Case {
    // A pointer to member, because each round creates a new form and the spin edit must be looked
    // up in that one.
    tk::SpinEdit* TOlvenkForm::*spin;
    const char* typed;
    const char* clamped;
    int difficulty;
    int disturbance;
  } cases[] = {
      {&TOlvenkForm::EditDist, "25", "10", 1, 9},
      {&TOlvenkForm::EditDiff, "7", "3", 2, 5},
  };
  for (const auto& c : cases) {
    MakeForm(10000000, 100000);
    Create();
    form->show();
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    tk::SpinEdit* spin = (*form).*c.spin;
    form->RadioButton1->click();
    spin->Editor()->setFocus();
    ASSERT_TRUE(spin->Editor()->hasFocus());
    spin->Editor()->setText(c.typed);
    // click() does not move the focus as a mouse press would, so the editor still has it when
    // Start hides the control.
    form->Start->click();
    EXPECT_EQ(spin->Text(), c.clamped) << "the focus-out clamp ran";
    EXPECT_EQ(state->DifficultyIndex, c.difficulty) << c.typed;
    EXPECT_EQ(state->DisturbanceIndex, c.disturbance) << c.typed;
    // The run shows the fixed table's path.
    auto& path = state->DisturbanceTable[c.difficulty][c.disturbance];
    // Entries 200 and 199 are what the first two lead-in frames show. Built paths stay within 288
    // for this window, so 1234 can come only from here.
    path[200] = 1234;
    path[199] = -1234;
    Idle();
    EXPECT_EQ(state->LastTarget, 1234);
    spin->SetValue(1);  // nothing after Start reaches the indices
    Idle();
    EXPECT_EQ(state->LastTarget, -1234);
    EXPECT_EQ(state->DifficultyIndex, c.difficulty);
    EXPECT_EQ(state->DisturbanceIndex, c.disturbance);
    EXPECT_TRUE(errors.messages.empty()) << errors.messages[0];
  }
}

TEST_F(FormTest, PointerMovesOverTheWindowFeedTheRun) {
  Create();
  form->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
  form->RadioButton1->click();
  form->StartClick();
  // Moves without a button pressed, through the window system's path.
  QTest::mouseMove(form->windowHandle(), QPoint(640, 100));
  // Handle positions count upwards from the centre row: row 100 is 360 - 100 = 260, and row 700
  // below gives -340.
  EXPECT_EQ(state->HandlePos, 360 - 100);
  Idle();
  EXPECT_EQ(state->HandleRecord[200], 260) << "the first lead-in frame samples the pointer";
  EXPECT_EQ(form->Canvas().PixelAt(640, 100), tk::MakeColor(0, 255, 0)) << "the cursor bar on the pointer's row";
  QTest::mouseMove(form->windowHandle(), QPoint(10, 700));
  Idle();
  EXPECT_EQ(state->HandleRecord[199], 360 - 700);
  EXPECT_EQ(form->Canvas().PixelAt(640, 700), tk::MakeColor(0, 255, 0));
  // The bar drawn one frame earlier must be erased when the pointer has moved.
  EXPECT_EQ(form->Canvas().PixelAt(640, 100), tk::kBlack);
}

TEST_F(FormTest, FramePeriodIsTheRealQuotientNeverRoundedDown) {
  Create();
  int64_t last = state->LastTick;
  Idle();  // the first wait may end at once: LastTick is from creation
  for (int i = 0; i < 5; ++i) {
    last = state->LastTick;
    Idle();
    // 10000000 / 60 is 166666.67. The counter rises by 1 at each reading, so the wait ends at the
    // first whole tick not below that, 166667; a truncated period would give 166666.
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
  // The jump alone already exceeds the period, so the wait is over at the next reading, which adds
  // its own tick.
  EXPECT_EQ(state->LastTick - before, 10 * 166667 + 1) << "ends at its first reading";
  const int64_t after_stall = state->LastTick;
  Idle();
  // The new period counts from the late tick; the missed frames are not made up by a run of short
  // ones.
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
  // Creation has already stored Distable, so the listing is compared with an earlier one instead
  // of being expected empty.
  const auto files_before = testutil::ListDir(".");
  const int64_t last_tick = state->LastTick;
  form->StartClick();
  EXPECT_TRUE(tk::Application::Instance().Terminated());
  // The loop makes no further idle call: no step, no frame wait, no file.
  tk::Application::Instance().ProcessOnce();
  EXPECT_EQ(state->LastTick, last_tick);
  EXPECT_EQ(testutil::ListDir("."), files_before);
}

// The window's icon is the menu entry's picture: every filled shape of the
// SVG shows its colour at its centre in the drawn icon, and the background
// is the SVG's own.
TEST_F(FormTest, WindowIconIsTheMenuEntrysPicture) {
  QFile svg(QStringLiteral(OLVENK_SOURCE_DIR "/packaging/olvenk.svg"));
  ASSERT_TRUE(svg.open(QIODevice::ReadOnly));
  QXmlStreamReader xml(&svg);
  // At 128 by 128 the SVG's coordinates are used directly as pixel positions, so the lookups below
  // need this exact size.
  const QImage icon = form->windowIcon().pixmap(128, 128).toImage();
  ASSERT_EQ(icon.size(), QSize(128, 128));
  int shapes = 0;
  while (!xml.atEnd()) {
    if (xml.readNext() != QXmlStreamReader::StartElement) continue;
    const auto at = [&](const char* name) { return xml.attributes().value(QLatin1String(name)).toDouble(); };
    if (xml.name() == QLatin1String("rect")) {
      const QColor fill(xml.attributes().value(QLatin1String("fill")).toString());
      EXPECT_EQ(icon.pixelColor(64, 8), fill);
      EXPECT_EQ(icon.pixelColor(64, 120), fill);
      ++shapes;
    } else if (xml.name() == QLatin1String("line")) {
      const QColor stroke(xml.attributes().value(QLatin1String("stroke")).toString());
      const int x = static_cast<int>((at("x1") + at("x2")) / 2), y = static_cast<int>((at("y1") + at("y2")) / 2);
      EXPECT_EQ(icon.pixelColor(x, y), stroke) << "line at " << x << "," << y;
      // The stroke is 8 wide: 6 pixels above its centre line is background.
      EXPECT_EQ(icon.pixelColor(x, y - 6), QColor(Qt::black)) << "line at " << x << "," << y;
      ++shapes;
    }
  }
  // atEnd() is also true after a parse error, so this tells a broken file from one read to its
  // end.
  EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
  // Without the count, a file in which no element matched would pass unchecked.
  EXPECT_EQ(shapes, 4) << "the SVG's rectangle and three lines";
  EXPECT_FALSE(form->windowIcon().pixmap(16, 16).isNull());
}

TEST_F(FormTest, AutoAndFitSayWhatTheySearch) {
  const std::string autotip = form->auto_->toolTip().toStdString();
  const std::string fittip = form->Fit->toolTip().toStdString();
  // Only key words are looked for, so the tips may be reworded. Auto must name what it searches
  // and say that the rest stays, while Fit must name all four parameters.
  EXPECT_NE(autotip.find("Gain*10"), std::string::npos) << autotip;
  EXPECT_NE(autotip.find("stay"), std::string::npos) << autotip;
  for (const char* name : {"Gain*10", "Delay", "Leak*100", "Ref*10"}) {
    EXPECT_NE(fittip.find(name), std::string::npos) << name << " in " << fittip;
  }
}

// STOP is clicked right after Auto or Fit: their wide tips, opened from any
// point of the button, never lie over it (a tip there takes the click).
TEST_F(FormTest, TheTipsOfAutoAndFitStayClearOfStop) {
  Create();
  form->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
  form->auto_->show();
  form->Fit->show();
  for (QWidget* button : {static_cast<QWidget*>(form->auto_), static_cast<QWidget*>(form->Fit)}) {
    // The button at the screen's left edge: a tip too wide for the rest of
    // the test's small screen would open leftwards, clear of STOP by chance.
    form->move(form->screen()->geometry().x() - button->x(), form->screen()->geometry().y() + 100);
    const QRect stop(form->Start->mapToGlobal(QPoint(0, 0)), form->Start->size());
    const int w = button->width(), h = button->height();
    for (const QPoint at : {QPoint(0, 0), QPoint(w / 2, h / 2), QPoint(w - 1, h - 1)}) {
      SCOPED_TRACE(button->objectName().toStdString() + " at " + std::to_string(at.x()) + "," + std::to_string(at.y()));
      QHelpEvent help(QEvent::ToolTip, at, button->mapToGlobal(at));
      QApplication::sendEvent(button, &help);
      ASSERT_TRUE(QToolTip::isVisible());
      EXPECT_EQ(QToolTip::text(), button->toolTip());
      const QWidget* tip = nullptr;
      for (const QWidget* top : QApplication::topLevelWidgets())
        if (top->inherits("QTipLabel") && top->isVisible()) tip = top;
      ASSERT_NE(tip, nullptr);
      EXPECT_FALSE(tip->geometry().intersects(stop)) << Geometry(tip->geometry()) << " over " << Geometry(stop);
      QToolTip::hideText();
    }
  }
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The repeat key of a study's results screen, in a session over `rows` for
// participant P07, as main sets it up; Reopen starts the session again in
// the same folder, as the same command after an interruption would.
class RepeatKeyTest : public FormTest {
 protected:
  void SetUp() override {}
  void Open(const std::string& rows) {
    protocol_text = rows;
    Reopen();
  }
  void Close() {
    if (session) session->Finish();
    form.reset();
    session.reset();
  }
  void Reopen() {
    Close();
    ASSERT_TRUE(testutil::WriteWholeFile("study.csv", protocol_text));
    Protocol p = LoadProtocol("study.csv");
    AssignParticipant(p, "P07");
    MakeForm(10000000, 1000);
    session = std::make_unique<StudySession>(std::move(p), *state, *analysis);
    std::ostringstream err;
    begun = session->Begin(err);
    begin_messages = err.str();
    if (!begun) return;
    Create();
    session->Attach(*form);
  }
  void TearDown() override { Close(); }
  // Start, the run's 3800 frames, and on to its results screen.
  void RunOnce(int handle) {
    form->StartClick();
    for (int frame = 0; frame < 3800; ++frame) {
      state->HandlePos = handle;
      Idle();
    }
    for (int i = 0; i < 4 && state->RunPhase != rpReview; ++i) Idle();
  }
  // The session log's rows as (run, record, outcome); no field before the
  // outcome holds a comma here.
  std::vector<std::vector<std::string>> LogRows() {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(testutil::ReadWholeFile("P07.session.csv"));
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      std::stringstream fields(line);
      for (std::string v; std::getline(fields, v, ',');) f.push_back(v);
      rows.push_back({f.at(0), f.at(2), f.at(5)});
    }
    return rows;
  }

  std::string protocol_text;
  std::unique_ptr<StudySession> session;
  bool begun = false;
  std::string begin_messages;
};

using Logged = std::vector<std::vector<std::string>>;

TEST_F(RepeatKeyTest, RunsTheRowAgainUnderTheNextNameAndKeepsTheRunBefore) {
  Open("difficulty,disturbance,block\n2,4,practice\n1,7,main\n");
  ASSERT_TRUE(begun);
  RunOnce(11);
  ASSERT_EQ(state->RunPhase, rpReview);
  const std::string first = testutil::ReadWholeFile("P07_01.dat");
  const std::string first_frames = testutil::ReadWholeFile("P07_01.frames.csv");
  ASSERT_FALSE(first.empty());
  // The key comes up from whichever control has the focus on the results screen.
  QTest::keyClick(form->EditGain->Editor(), Qt::Key_R);
  EXPECT_EQ(state->RunPhase, rpWaiting);
  EXPECT_EQ(form->DATASETFILE->Text(), "P07_01-r2");
  EXPECT_EQ(form->EditDiff->Text(), "2");
  EXPECT_EQ(form->EditDist->Text(), "4");
  EXPECT_EQ(form->windowTitle().toStdString(), "olvenk \u2014 P07, run 1 of 2");
  EXPECT_TRUE(form->EditGain->isHidden());
  RunOnce(-5);
  ASSERT_EQ(state->RunPhase, rpReview);
  EXPECT_EQ(testutil::ReadWholeFile("P07_01.dat"), first);
  EXPECT_EQ(testutil::ReadWholeFile("P07_01.frames.csv"), first_frames);
  const std::vector<std::string> again = Lines(testutil::ReadWholeFile("P07_01-r2.dat"));
  ASSERT_GE(again.size(), 10806u);
  EXPECT_EQ(again[1], "0.000000      -5\r");
  EXPECT_EQ(again[10804], "2\r");  // the row's table indices: difficulty 2, disturbance 4
  EXPECT_EQ(again[10805], "4\r");
  EXPECT_FALSE(testutil::ReadWholeFile("P07_01-r2.frames.csv").empty());
  QTest::keyClick(form->Start, Qt::Key_R, Qt::ShiftModifier);
  EXPECT_EQ(form->DATASETFILE->Text(), "P07_01-r3");
  RunOnce(3);
  form->StartClick();  // STOP: on to the next row
  EXPECT_EQ(form->DATASETFILE->Text(), "P07_02");
  EXPECT_TRUE(errors.messages.empty()) << errors.messages[0];
  EXPECT_EQ(LogRows(), (Logged{{"1", "P07_01.dat", "saved"},
                               {"1", "P07_01-r2.dat", "saved; repeat of P07_01.dat"},
                               {"1", "P07_01-r3.dat", "saved; repeat of P07_01-r2.dat"}}));
}

TEST_F(RepeatKeyTest, OnlyAPlainRWithAResultsScreenRepeats) {
  Open("difficulty,disturbance,results\n1,4,no\n1,5,yes\n");
  ASSERT_TRUE(begun);
  // On the setup screen the key does nothing.
  QTest::keyClick(form.get(), Qt::Key_R);
  EXPECT_EQ(state->RunPhase, rpWaiting);
  EXPECT_EQ(form->DATASETFILE->Text(), "P07_01");
  // Without a results screen the session goes straight on: no run to repeat.
  RunOnce(2);
  EXPECT_EQ(state->RunPhase, rpWaiting);
  EXPECT_EQ(form->DATASETFILE->Text(), "P07_02");
  RunOnce(2);
  ASSERT_EQ(state->RunPhase, rpReview);
  for (auto modifier : {Qt::ControlModifier, Qt::AltModifier}) {
    QTest::keyClick(form->Start, Qt::Key_R, modifier);
    EXPECT_EQ(state->RunPhase, rpReview) << modifier;
  }
  QTest::keyClick(form->Start, Qt::Key_T);
  EXPECT_EQ(state->RunPhase, rpReview);
  EXPECT_EQ(LogRows(), (Logged{{"1", "P07_01.dat", "saved"}, {"2", "P07_02.dat", "saved"}}));
}

TEST_F(RepeatKeyTest, ANameWithNoRoomForTheRepeatIsRefusedAndTheResultsStay) {
  // The longest name a row may have: its frame log's name is 255 bytes.
  const std::string name(255 - std::strlen(".frames.csv"), 'n');
  Open("difficulty,disturbance,name\n1,4," + name + "\n");
  ASSERT_TRUE(begun);
  RunOnce(6);
  ASSERT_EQ(state->RunPhase, rpReview);
  const auto files = testutil::ListDir(".");
  QTest::keyClick(form->Start, Qt::Key_R);
  ASSERT_EQ(errors.messages.size(), 1u);
  EXPECT_EQ(errors.messages[0],
            "Cannot run " + name + " again: the name " + name + "-r2 is too long for a file name.");
  EXPECT_EQ(state->RunPhase, rpReview);
  EXPECT_FALSE(form->EditGain->isHidden());
  EXPECT_EQ(testutil::ListDir("."), files);
  EXPECT_EQ(LogRows(), (Logged{{"1", name + ".dat", "saved"}}));
}

TEST_F(FormTest, WithoutAStudyTheRepeatKeyDoesNothing) {
  Create();
  form->RadioButton1->click();
  form->StartClick();
  for (int frame = 0; frame < 3800; ++frame) Idle();
  for (int i = 0; i < 4 && state->RunPhase != rpReview; ++i) Idle();
  ASSERT_EQ(state->RunPhase, rpReview);
  const QImage shown = form->Canvas().Image().copy();
  const auto files = testutil::ListDir(".");
  QTest::keyClick(form->Start, Qt::Key_R);
  EXPECT_EQ(state->RunPhase, rpReview);
  EXPECT_FALSE(form->Start->isHidden());
  EXPECT_EQ(form->Canvas().Image(), shown);
  EXPECT_EQ(testutil::ListDir("."), files);
  EXPECT_FALSE(tk::Application::Instance().Terminated());
}

// A session begun again takes each row at its latest repeat: done when that
// is saved, run again under its name when it was begun and not saved, and
// never at another row's name.
TEST_F(RepeatKeyTest, AResumedSessionGoesOnFromTheLatestRepeat) {
  struct Case {
    const char* what;
    std::string rows;
    std::function<void()> before;  // the first session, ended by closing
    std::string setup_name;                      // the row the second session shows first
    Logged new_rows;                             // what the second session logs first
  };
  const std::string two = "difficulty,disturbance\n1,4\n1,5\n";
  const Case cases[] = {
      {"a repeat saved", two,
       [this] {
         RunOnce(1);
         QTest::keyClick(form->Start, Qt::Key_R);
         RunOnce(2);
       },
       "P07_02", {{"1", "P07_01-r2.dat", "skipped: already done"}}},
      {"a repeat closed before its run", two,
       [this] {
         RunOnce(1);
         QTest::keyClick(form->Start, Qt::Key_R);
       },
       "P07_01-r2", {}},
      {"a repeat's run failed", two,
       [this] {
         RunOnce(1);
         QTest::keyClick(form->Start, Qt::Key_R);
         form->StartClick();
         session->StepFailed("Disk full");
       },
       "P07_01-r2", {}},
      {"a row named as another's repeat", "difficulty,disturbance,name\n1,4,A\n1,5,A-r2\n",
       [this] {
         RunOnce(1);
         QTest::keyClick(form->Start, Qt::Key_R);
         EXPECT_EQ(form->DATASETFILE->Text(), "A-r3");
       },
       "A-r3", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::ScopedTempCwd folder;
    Open(c.rows);
    ASSERT_TRUE(begun);
    c.before();
    Close();
    const std::size_t logged_before = LogRows().size();
    Reopen();
    ASSERT_TRUE(begun) << begin_messages;
    EXPECT_EQ(form->DATASETFILE->Text(), c.setup_name);
    const Logged rows = LogRows();
    EXPECT_EQ(Logged(rows.begin() + logged_before, rows.end()), c.new_rows);
    if (c.setup_name.find("-r") != std::string::npos) {
      // The repeat's run, now saved, says what it stands in for.
      RunOnce(4);
      const std::string of = c.setup_name.substr(0, c.setup_name.find("-r")) + ".dat";
      EXPECT_EQ(LogRows().back(), (std::vector<std::string>{"1", c.setup_name + ".dat", "saved; repeat of " + of}));
    }
    Close();
  }
}

}  // namespace
}  // namespace olvenk
