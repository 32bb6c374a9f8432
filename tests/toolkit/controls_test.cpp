// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "toolkit/controls.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLocale>
#include <QTest>
#include <QToolButton>
#include <climits>
#include <string>
#include <vector>

namespace tk {
namespace {

// A shown window holding one spin edit and a second field to move the focus
// to; every run of OnChange records the text shown at that moment.
struct SpinFixture {
  // The handlers are attached after both controls exist, so changes and refused record what
  // happens from then on and each test starts with an empty list and a zero count.
  SpinFixture(int minimum, int maximum, int value, bool typing)
      : spin(new SpinEdit(&window, minimum, maximum, value, typing)), other(new QLineEdit(&window)) {
    spin->setGeometry(0, 0, 49, 22);
    other->setGeometry(0, 40, 60, 22);
    spin->OnChange = [this] { changes.push_back(spin->Text()); };
    spin->OnRefused = [this] { ++refused; };
    window.show();
  }

  // Must stay declared ahead of spin and other: members are initialized in declaration order, and
  // both constructors take the address of this window as their parent.
  QWidget window;
  SpinEdit* spin;
  QLineEdit* other;
  // Grows over the whole test; clear it before a step whose handler runs are to be counted alone.
  std::vector<std::string> changes;
  int refused = 0;
};

// The rows run in order on one control, so whether the handler runs depends on the text the row
// before left. After 1000 has shown "200", both 201 and INT64_MAX clamp to the same text and run
// nothing. Reordering the rows changes the expected flags.
TEST(SpinEditTest, SetValueClampsAndRunsTheHandlerOnlyWhenTheTextChanges) {
  struct Case {
    // 64 bits wide, so that clamping must come before any narrowing: INT_MAX + 7 cut to 32 bits
    // would be negative and show "0" instead of "200".
    int64_t set;
    const char* shown;
    bool handler_runs;
  } cases[] = {
      {20, "20", false},          {25, "25", true},           {1000, "200", true},
      {201, "200", false},        {INT64_MAX, "200", false},  {-1, "0", true},
      {INT64_MIN, "0", false},    {int64_t{INT_MAX} + 7, "200", true},
  };
  SpinFixture f(0, 200, 20, false);
  for (const auto& c : cases) {
    f.changes.clear();
    f.spin->SetValue(c.set);
    EXPECT_EQ(f.spin->Text(), c.shown) << c.set;
    // Synchronous: the handler saw the new text before SetValue returned.
    EXPECT_EQ(f.changes, c.handler_runs ? std::vector<std::string>{c.shown}
                                        : std::vector<std::string>{})
        << c.set;
  }
}

TEST(SpinEditTest, SetValueQuietlyClampsAndShowsWithoutTheHandler) {
  SpinFixture f(0, 200, 20, false);
  f.spin->SetValueQuietly(37);
  EXPECT_EQ(f.spin->Text(), "37");
  f.spin->SetValueQuietly(1000);
  EXPECT_EQ(f.spin->Text(), "200");
  EXPECT_TRUE(f.changes.empty());
  // The handler stays attached for the next change.
  f.spin->StepDown();
  // 200 less one step. A single entry also proves that neither quiet call was recorded late.
  EXPECT_EQ(f.changes, std::vector<std::string>{"199"});
}

TEST(SpinEditTest, ButtonsAndArrowKeysStepByOneWithinTheRange) {
  SpinFixture f(0, 16, 15, false);
  QLineEdit* editor = f.spin->Editor();
  QTest::mouseClick(f.spin->UpButton(), Qt::LeftButton);
  EXPECT_EQ(f.spin->Value(), 16);
  QTest::mouseClick(f.spin->UpButton(), Qt::LeftButton);  // at the maximum
  QTest::keyClick(editor, Qt::Key_Up);
  // One entry for three inputs: 15 went to 16, then the click and the Up key at the maximum
  // changed nothing.
  EXPECT_EQ(f.changes, std::vector<std::string>{"16"});

  QTest::keyClick(editor, Qt::Key_Down);
  QTest::mouseClick(f.spin->DownButton(), Qt::LeftButton);
  // The extra parentheses keep the preprocessor from splitting the macro's argument at the commas
  // of the list.
  EXPECT_EQ(f.changes, (std::vector<std::string>{"16", "15", "14"}));

  f.spin->SetValue(0);
  // Going from 14 to 0 is a change and runs the handler, so its entry is dropped before the steps
  // at the minimum.
  f.changes.clear();
  QTest::mouseClick(f.spin->DownButton(), Qt::LeftButton);  // at the minimum
  QTest::keyClick(editor, Qt::Key_Down);
  f.spin->StepDown();
  EXPECT_TRUE(f.changes.empty());
  EXPECT_EQ(f.spin->Text(), "0");
}

// Value does not promise a result within the range: "25" and "-4" come back as they are although
// the range is 1 to 10. Leading blanks and a sign are accepted; a trailing blank, a fraction, a
// lone sign or a number beyond 32 bits gives the minimum, here 1.
TEST(SpinEditTest, ValueIsTheTextAsAnIntegerOrTheMinimum) {
  SpinFixture f(1, 10, 1, true);
  struct Case {
    const char* text;
    int32_t value;
  } cases[] = {
      {"7", 7}, {"  7", 7}, {"+3", 3}, {"25", 25}, {"-4", -4},  // unclamped, as shown
      {"", 1},  {"-", 1},   {"1.5", 1}, {"7 ", 1}, {"99999999999", 1},
  };
  for (const auto& c : cases) {
    // Set directly rather than typed, since typing refuses some of these characters, the blank for
    // one.
    f.spin->Editor()->setText(QString::fromLatin1(c.text));
    EXPECT_EQ(f.spin->Value(), c.value) << '"' << c.text << '"';
  }
  // A step from text that is no integer starts from the minimum.
  f.spin->Editor()->setText(QStringLiteral("1.5"));
  f.spin->StepUp();
  EXPECT_EQ(f.spin->Text(), "2");
}

TEST(SpinEditTest, TypingEnabledTakesOnlyDigitsSignsAndTheDecimalSeparator) {
  SpinFixture f(1, 10, 1, true);
  QLineEdit* editor = f.spin->Editor();
  editor->clear();
  // Comes after editor->clear(), so that emptying the field does not count among the typed
  // changes.
  f.changes.clear();
  // Taken from the default locale, so the test holds where the separator is a comma as well as
  // where it is a point.
  const QString decimal = QLocale().decimalPoint();
  QTest::keyClicks(editor, QStringLiteral("a1x") + decimal + QStringLiteral("5 #-+"));
  // The filter judges single characters, not the number they form: nine keys go in, four are
  // refused, and the five left make no valid integer.
  EXPECT_EQ(editor->text(), QStringLiteral("1") + decimal + QStringLiteral("5-+"));
  EXPECT_EQ(f.refused, 4);  // a, x, blank, #
  EXPECT_EQ(f.changes.size(), 5u);  // once per accepted character

  // Pasted text obeys the same rule.
  editor->clear();
  f.refused = 0;
  QGuiApplication::clipboard()->setText(QStringLiteral("12ab"));
  editor->paste();
  // A paste is taken or refused whole: "12ab" does not leave "12" behind, and it counts as one
  // refusal, not one for each bad letter.
  EXPECT_EQ(editor->text(), QString());
  EXPECT_EQ(f.refused, 1);
  QGuiApplication::clipboard()->setText(QStringLiteral("12"));
  editor->paste();
  EXPECT_EQ(editor->text(), QStringLiteral("12"));
}

// Clamping applies to text that reads as a 32-bit integer. "+7" is in range and keeps its sign as
// typed, while "1.5", "-", the empty text and 99999999999 stay untouched.
TEST(SpinEditTest, TypingEnabledClampsAnIntegerOutOfRangeOnFocusLoss) {
  struct Case {
    const char* typed;
    const char* after;
  } cases[] = {
      {"25", "10"}, {"-3", "1"}, {"0", "1"}, {"7", "7"}, {"+7", "+7"},
      {"1.5", "1.5"}, {"-", "-"}, {"", ""}, {"99999999999", "99999999999"},
  };
  SpinFixture f(1, 10, 1, true);
  // Qt gives a widget the keyboard focus only in the active window; without this the waits for
  // hasFocus could time out.
  QApplication::setActiveWindow(&f.window);
  for (const auto& c : cases) {
    QLineEdit* editor = f.spin->Editor();
    editor->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return editor->hasFocus(); })) << c.typed;
    editor->setText(QString::fromLatin1(c.typed));
    // Forgets the change made by setText, leaving just what the loss of focus causes.
    f.changes.clear();
    f.other->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.other->hasFocus(); })) << c.typed;
    EXPECT_EQ(f.spin->Text(), c.after) << c.typed;
    // A clamped row runs the handler once, an unchanged one not at all. The std::string makes this
    // compare characters instead of two pointers.
    EXPECT_EQ(f.changes.size(), std::string(c.typed) == c.after ? 0u : 1u) << c.typed;
  }
}

TEST(SpinEditTest, TypingDisabledRefusesTypingAndPasteButTakesArrowKeys) {
  SpinFixture f(0, 200, 20, false);
  QLineEdit* editor = f.spin->Editor();
  QTest::keyClicks(editor, QStringLiteral("5a"));
  QTest::keyClick(editor, Qt::Key_Backspace);
  QGuiApplication::clipboard()->setText(QStringLiteral("7"));
  QTest::keyClick(editor, Qt::Key_V, Qt::ControlModifier);
  // Selects the text, so that the cut and the Delete after it have something they could remove.
  QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(editor, Qt::Key_X, Qt::ControlModifier);
  QTest::keyClick(editor, Qt::Key_Delete);
  EXPECT_EQ(f.spin->Text(), "20");
  EXPECT_TRUE(f.changes.empty());
  // The field must stay reachable by Tab even when typing is off, because the arrow keys still
  // step it.
  EXPECT_EQ(editor->focusPolicy() & Qt::TabFocus, Qt::TabFocus);

  QTest::keyClick(editor, Qt::Key_Up);
  EXPECT_EQ(f.changes, std::vector<std::string>{"21"});
}

TEST(SpinEditTest, ConstructionClampsTheInitialValueAndRunsNoHandler) {
  int runs = 0;
  SpinEdit spin(nullptr, -100, 100, 300, false);
  spin.OnChange = [&] { ++runs; };
  EXPECT_EQ(spin.Text(), "100");
  EXPECT_EQ(spin.MinValue(), -100);
  EXPECT_EQ(spin.MaxValue(), 100);
  EXPECT_EQ(runs, 0);
}

TEST(RadioButtonTest, ChecksOnceAndRunsTheHandlerOnlyThen) {
  QWidget window;
  auto* radio = new RadioButton(&window, QStringLiteral("RadioButton1"));
  radio->setGeometry(0, 0, 113, 17);
  int runs = 0;
  // Noted inside the handler, to show that the button is already checked when OnClick runs.
  bool checked_in_handler = false;
  radio->OnClick = [&] {
    ++runs;
    checked_in_handler = radio->isChecked();
  };
  window.show();
  EXPECT_FALSE(radio->isChecked());
  // Qt's radio buttons exclude their siblings by default. With that off, a plain checkable button
  // would toggle, so the second click and the Space key below test that this one stays checked.
  EXPECT_FALSE(radio->autoExclusive());

  QTest::mouseClick(radio, Qt::LeftButton);
  EXPECT_TRUE(radio->isChecked());
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(checked_in_handler);

  QTest::mouseClick(radio, Qt::LeftButton);
  radio->setFocus();
  QTest::keyClick(radio, Qt::Key_Space);
  EXPECT_TRUE(radio->isChecked());
  EXPECT_EQ(runs, 1);
}

TEST(TrackBarTest, RunsTheHandlerForEachMoveWithinZeroTo2800) {
  TrackBar bar(nullptr, 0, 2800);
  std::vector<int> seen;
  bar.OnChange = [&] { seen.push_back(bar.value()); };
  EXPECT_EQ(bar.orientation(), Qt::Horizontal);
  EXPECT_EQ(bar.tickPosition(), QSlider::TicksBelow);
  EXPECT_EQ(bar.tickInterval(), 1);
  EXPECT_EQ(bar.value(), 0);

  bar.triggerAction(QAbstractSlider::SliderSingleStepAdd);
  bar.triggerAction(QAbstractSlider::SliderPageStepAdd);
  bar.setValue(2799);
  bar.setValue(5000);
  bar.setValue(2800);  // no move
  bar.setValue(-1);
  // From 0 a single step gives 1 and a page step of two gives 3; 5000 clamps to 2800, setting 2800
  // again adds no entry, and -1 clamps to 0.
  EXPECT_EQ(seen, (std::vector<int>{1, 3, 2799, 2800, 0}));

  // Quietly: the position moves, clamped, and no handler runs; the next
  // move runs it again.
  bar.SetValueQuietly(1400);
  EXPECT_EQ(bar.value(), 1400);
  bar.SetValueQuietly(9000);
  EXPECT_EQ(bar.value(), 2800);
  bar.setValue(7);
  EXPECT_EQ(seen, (std::vector<int>{1, 3, 2799, 2800, 0, 7}));
}

TEST(ControlsTest, PlaceNamesAndPositionsAndButtonsAndEditsWork) {
  QWidget window;
  auto* button = new PushButton(&window, QStringLiteral("Start"));
  auto* edit = new Edit(&window, QStringLiteral(" JUNK "));
  auto* spin = new SpinEdit(&window, 1, 3, 1, true);
  // Place sets the object name, by which findChild finds the button, as well as the geometry.
  Place(button, "Start", 720, 8, 75, 25);
  Place(spin, "EditDiff", 152, 8, 41, 22);
  EXPECT_EQ(window.findChild<PushButton*>(QStringLiteral("Start")), button);
  EXPECT_EQ(button->geometry(), QRect(720, 8, 75, 25));
  EXPECT_EQ(spin->geometry(), QRect(152, 8, 41, 22));
  EXPECT_EQ(edit->Text(), " JUNK ");  // no trimming

  int clicks = 0;
  button->OnClick = [&] { ++clicks; };
  // Wide enough for the button, which spans x from 720 to 794, to be inside the window when
  // clicked.
  window.resize(800, 100);
  window.show();
  QTest::mouseClick(button, Qt::LeftButton);
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(clicks, 2);
  // The spin edit's parts lie inside its own box, the buttons on the right.
  EXPECT_EQ(spin->UpButton()->geometry().right(), 40);
  EXPECT_EQ(spin->DownButton()->geometry().bottom(), 21);
  EXPECT_LT(spin->Editor()->geometry().right(), spin->UpButton()->geometry().left());
}

}  // namespace
}  // namespace tk
