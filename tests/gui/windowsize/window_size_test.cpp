// The main window's own sizing on a real X server (Xvfb, screen sizes chosen by CMake): the first
// size on a small screen, growth when the VPN page overflows, none once the user resized it, and
// growth again after un-minimising only at the automatic size.
#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

#include "gui/mainwindow/main_window.h"
#include "gui/mainwindow/vpn_page.h"
#include "support/gui/state_fixtures.h"
#include "support/test_support.h"

namespace velto::gui {
namespace {

using namespace ::velto::testing::gui;

class GuiWindowSizing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope,
                       QString::fromStdString(dir_.path().string()));
    prefs_ = std::make_unique<GuiPreferences>();
  }
  // Lets queued growth and layout run.
  static void settle() {
    for (int i = 0; i < 5; ++i) {
      QCoreApplication::sendPostedEvents();
      QCoreApplication::processEvents();
    }
  }
  testing::TempDir dir_;
  std::unique_ptr<GuiPreferences> prefs_;
  AppState state_;
};

// Screen 1024x600: the page does not fit.
TEST_F(GuiWindowSizing, SmallScreen) {
  fillState(state_, StateFixture::Connected);
  MainWindow w(&state_, prefs_.get());
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  const int available = w.screen()->availableGeometry().height();
  ASSERT_LE(available, 600);
  EXPECT_EQ(w.width(), 780);
  EXPECT_EQ(w.height(), qMax(w.minimumSizeHint().height(), w.availableWindowHeight()));
  EXPECT_GE(w.height(), w.minimumSizeHint().height());
  EXPECT_LT(w.height(), available);  // the title bar's height is taken off
  EXPECT_EQ(w.autoSize(), w.size());
}

// Screen 1440x1000: the page fits at first and grows when its content does.
TEST_F(GuiWindowSizing, GrowthOnOverflowAndAfterTheUserResized) {
  fillState(state_, StateFixture::Connecting);
  MainWindow w(&state_, prefs_.get());
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  settle();
  const int first = w.height();
  ASSERT_LT(first, w.availableWindowHeight());
  EXPECT_EQ(w.autoSize(), w.size());
  // A stopped service shows its message line: the content outgrows the page.
  QSignalSpy overflow(w.vpnPage(), &VpnPage::verticalOverflowChanged);
  state_.setRuntime(RuntimeInfo{});
  DaemonServiceRecovery recovery;
  recovery.state = DaemonServiceRecovery::Stopped;
  recovery.message = QString("The Velto service is stopped. ").repeated(12);
  state_.setDaemonServiceRecovery(recovery);
  ASSERT_TRUE(overflow.count() > 0 || overflow.wait(5000));
  settle();
  EXPECT_GT(w.height(), first);
  EXPECT_EQ(w.autoSize(), w.size());
  EXPECT_EQ(w.vpnPage()->verticalScrollMaximum(), 0);

  // Un-minimised at the automatic size, it grows again.
  const int grown = w.height();
  recovery.message = QString("The Velto service is stopped. ").repeated(24);
  state_.setDaemonServiceRecovery(recovery);
  settle();
  const int afterSecond = w.height();
  EXPECT_GE(afterSecond, grown);
  QWindowStateChangeEvent restored(Qt::WindowMinimized);
  QApplication::sendEvent(&w, &restored);
  settle();
  EXPECT_EQ(w.autoSize(), w.size());

  // Once the user gave it another size it no longer grows, not even after un-minimising.
  w.resize(780, afterSecond - 40);
  settle();
  EXPECT_FALSE(w.autoSize().isValid());
  const int userHeight = w.height();
  recovery.message = QString("The Velto service is stopped. ").repeated(40);
  state_.setDaemonServiceRecovery(recovery);
  settle();
  QApplication::sendEvent(&w, &restored);
  settle();
  EXPECT_EQ(w.height(), userHeight);
}

}  // namespace
}  // namespace velto::gui
