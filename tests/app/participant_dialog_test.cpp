// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The participant dialog, driven as a user would: only an ID can be typed,
// and OK waits for a valid one.
#include "app/participant_dialog.h"

#include <gtest/gtest.h>

#include <QImage>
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

// The protocol's file name is shown as it is spelled: a name that looks
// like markup once came out as a red headline.
TEST(ParticipantDialog, ShowsTheFileNameAsPlainText) {
  const QString name = "<h1><font color=#ff0000>WRONG</font></h1>.csv";
  ParticipantDialog dialog(name);
  dialog.show();
  QLabel* label = dialog.findChild<QLabel*>();
  ASSERT_NE(label, nullptr);
  EXPECT_TRUE(label->text().contains(name));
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
