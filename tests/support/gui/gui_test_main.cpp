// The main of every GUI test program: a QApplication on the offscreen platform (no display is
// needed) unless QT_QPA_PLATFORM already names one, as the tests under xvfb-run do, then
// GoogleTest.
#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Without --control-address the program also asks this user's own daemon; no daemon that the
  // machine's user runs may answer a test.
  setenv("XDG_CACHE_HOME", "/nonexistent/velto-gui-tests/cache", 1);
  testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
