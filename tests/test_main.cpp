// Test entry: one QApplication (offscreen under CTest) for the whole binary.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // A run that cannot be saved goes to the user's data folder; a test's must
  // never land in the real one.
  char data_home[] = "/tmp/olvenk-test-data-XXXXXX";
  if (!std::getenv("XDG_DATA_HOME") && ::mkdtemp(data_home)) setenv("XDG_DATA_HOME", data_home, 1);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
