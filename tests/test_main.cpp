// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// Test entry: one QApplication (offscreen under CTest) for the whole binary.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // A run that cannot be saved goes to the user's data folder; a test's must
  // never land in the real one.
  char data_home[] = "/tmp/olvenk-test-data-XXXXXX";
  const bool own_data_home = !std::getenv("XDG_DATA_HOME") && ::mkdtemp(data_home);
  if (own_data_home) setenv("XDG_DATA_HOME", data_home, 1);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  std::error_code ec;
  if (own_data_home) std::filesystem::remove_all(data_home, ec);
  return rc;
}
