// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The participant dialog, driven as a user would: only an ID can be typed,
// and OK waits for a valid one.
#include "app/participant_dialog.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace olvenk
