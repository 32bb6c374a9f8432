// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The participant dialog, driven as a user would: only an ID can be typed,
// and OK waits for a valid one.
#include "app/participant_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

namespace olvenk {
namespace {

TEST(ParticipantDialog, TakesOnlyAValidId) {
  ParticipantDialog dialog("study.csv");
  dialog.show();
  EXPECT_FALSE(dialog.OkButton()->isEnabled()) << "an empty ID";
  QTest::keyClicks(dialog.IdEdit(), "P 0/7.x");
  EXPECT_EQ(dialog.Id(), "P07x") << "blanks, slashes and dots cannot be typed";
  EXPECT_TRUE(dialog.OkButton()->isEnabled());
  QTest::keyClicks(dialog.IdEdit(), std::string(40, 'a').c_str());
  EXPECT_EQ(dialog.Id().size(), 32u) << "at most 32 characters";
  dialog.IdEdit()->clear();
  EXPECT_FALSE(dialog.OkButton()->isEnabled());
  QTest::keyClick(dialog.IdEdit(), Qt::Key_Return);
  EXPECT_TRUE(dialog.isVisible()) << "Return with no ID does not accept";
  QTest::keyClicks(dialog.IdEdit(), "P-07_b");
  QTest::mouseClick(dialog.OkButton(), Qt::LeftButton);
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.Id(), "P-07_b");
}

// A refused character is named with the reason, which stays beside the ID
// until the field is emptied.
TEST(ParticipantDialog, SaysWhyACharacterIsRefused) {
  ParticipantDialog dialog("study.csv");
  dialog.show();
  const QString allowed = ": use letters, digits, - and _.";
  struct Case {
    const char* typed;
    QString id, says;
  } cases[] = {
      {"../x", "x", "'/' cannot be part of an ID" + allowed},  // the last refused
      {"x.", "x", "'.' cannot be part of an ID" + allowed},
      {"P 7", "P7", "A blank cannot be part of an ID" + allowed},
      {"P\u00e97", "P7", "'\u00e9' cannot be part of an ID" + allowed},
      {"P-07_b", "P-07_b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    dialog.IdEdit()->clear();
    // Key by key, as a keyboard sends them (QTest's key names are ASCII only).
    for (const QChar ch : QString::fromUtf8(c.typed)) {
      QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
      QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(ch));
      QApplication::sendEvent(dialog.IdEdit(), &press);
      QApplication::sendEvent(dialog.IdEdit(), &release);
    }
    EXPECT_EQ(dialog.IdEdit()->text(), c.id);
    EXPECT_EQ(dialog.RefusalLabel()->text(), c.says);
  }
  dialog.IdEdit()->setText(QString(32, 'a'));
  QTest::keyClick(dialog.IdEdit(), Qt::Key_B);
  EXPECT_EQ(dialog.RefusalLabel()->text(), "An ID has at most 32 characters.");
  // A paste that cannot be taken is refused whole, with the first bad character.
  dialog.IdEdit()->clear();
  QApplication::clipboard()->setText("../P07");
  QTest::keyClick(dialog.IdEdit(), Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(dialog.IdEdit()->text(), "");
  EXPECT_EQ(dialog.RefusalLabel()->text(), "'.' cannot be part of an ID" + allowed);
}

// The fields of "# fields:": each needs an answer (blanks are none), and a
// given ID is there and cannot be changed.
TEST(ParticipantDialog, AsksForEveryField) {
  for (const std::optional<std::string>& given : {std::optional<std::string>(), std::optional<std::string>("P07")}) {
    SCOPED_TRACE(given.value_or("(typed)"));
    ParticipantDialog dialog("study.csv", {"age", "hand"}, given);
    dialog.show();
    ASSERT_NE(dialog.FieldEdit("age"), nullptr);
    ASSERT_NE(dialog.FieldEdit("hand"), nullptr);
    EXPECT_EQ(dialog.FieldEdit("handedness"), nullptr);
    EXPECT_EQ(dialog.IdEdit()->isReadOnly(), given.has_value());
    QTest::keyClicks(dialog.IdEdit(), "P07");
    EXPECT_EQ(dialog.Id(), "P07");
    EXPECT_FALSE(dialog.OkButton()->isEnabled()) << "no fields yet";
    QTest::keyClicks(dialog.FieldEdit("age"), "31");
    QTest::keyClicks(dialog.FieldEdit("hand"), "   ");
    EXPECT_FALSE(dialog.OkButton()->isEnabled()) << "blanks are no answer";
    QTest::keyClick(dialog.FieldEdit("hand"), Qt::Key_Return);
    EXPECT_TRUE(dialog.isVisible()) << "Return does not accept before every field is answered";
    QTest::keyClicks(dialog.FieldEdit("hand"), "left, mostly ");
    EXPECT_TRUE(dialog.OkButton()->isEnabled());
    QTest::mouseClick(dialog.OkButton(), Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.FieldValues(), (std::vector<std::string>{"31", "left, mostly"}));
  }
}

// The protocol's file name is shown as it is spelled: a name that looks
// like markup once came out as a red headline.
TEST(ParticipantDialog, ShowsTheFileNameAsPlainText) {
  const QString name = "<h1><font color=#ff0000>WRONG</font></h1>.csv";
  ParticipantDialog dialog(name);
  dialog.show();
  QLabel* label = nullptr;
  for (QLabel* l : dialog.findChildren<QLabel*>())
    if (l->text().contains(name)) label = l;
  ASSERT_NE(label, nullptr) << "no label shows the name";
  const QImage shown = label->grab().toImage();
  int red = 0;
  for (int y = 0; y < shown.height(); ++y)
    for (int x = 0; x < shown.width(); ++x) {
      const QColor c = shown.pixelColor(x, y);
      if (c.red() > 200 && c.green() < 80 && c.blue() < 80) ++red;
    }
  EXPECT_EQ(red, 0) << "the name was rendered as markup";
}

}  // namespace
}  // namespace olvenk
