// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The participant dialog, driven as a user would: only an ID can be typed,
// and OK waits for a valid one.
#include "app/participant_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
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

}  // namespace
}  // namespace olvenk
