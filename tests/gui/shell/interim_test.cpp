// The interim faces the program runs with until the tray and the window controller exist, and
// the entry's reading of its command line.
#include <QApplication>
#include <QSignalSpy>

#include "gui/shell/gui_main.h"
#include "gui/shell/interim_faces.h"
#include "shell_fixture.h"

namespace velto::gui {
namespace {

TEST(GuiInterimFaces, TheWindowShowsTheLastNoticeAndPaintsOneFirstFrame) {
  InterimWindows windows;
  windows.showNotification("first", "info", 5000);
  EXPECT_EQ(windows.window(), nullptr);  // made when first shown
  QSignalSpy painted(&windows, &InterimWindows::firstFramePainted);
  windows.showOrRaise();
  ASSERT_NE(windows.window(), nullptr);
  EXPECT_EQ(windows.window()->windowTitle(), "Velto");
  EXPECT_EQ(windows.window()->message(), "first");
  windows.showSettingsError("Could not load version");
  EXPECT_EQ(windows.window()->message(), "Could not load version");
  EXPECT_TRUE(windows.isMainWindowVisible());
  EXPECT_FALSE(windows.isVpnPageVisible());
  ASSERT_TRUE(painted.count() == 1 || painted.wait(30000));
  windows.window()->repaint();
  QCoreApplication::processEvents();
  EXPECT_EQ(painted.count(), 1);
  // Closing it ends the program, which does not quit on its last window (guiMain).
  const bool quitOnLast = QApplication::quitOnLastWindowClosed();
  QApplication::setQuitOnLastWindowClosed(false);
  bool quit = false;
  QObject bound;  // the connection and the fallback below go with it
  QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, &bound,
                   [&] { quit = true; });
  QTimer::singleShot(0, windows.window(), &QWidget::close);
  QTimer::singleShot(30000, &bound, [] { QCoreApplication::exit(1); });
  EXPECT_EQ(QCoreApplication::exec(), 0);
  QApplication::setQuitOnLastWindowClosed(quitOnLast);
  EXPECT_TRUE(quit);
}

TEST(GuiInterimFaces, TheInertTrayIsNeverBusy) {
  InertTray tray;
  EXPECT_FALSE(tray.isBusy());
  EXPECT_FALSE(tray.isCatalogRequestInFlight());
  EXPECT_FALSE(tray.handleStatusUnavailable(DaemonServiceRecovery::Stopped, "down", true));
  EXPECT_EQ(tray.beginNodeConnect(1, "101", "Tokyo", false), "Tokyo");
}

TEST(GuiEntryArguments, FlagsCountOnlyAsExactWords) {
  struct Case {
    QStringList args;
    GuiFlags want;
  };
  const Case cases[] = {
      {{"VeltoGUI"}, {}},
      {{"VeltoGUI", "--velto-autostart"}, {.autostart = true}},
      {{"VeltoGUI", "--Velto-Autostart", "--velto-autostart=1", "velto-autostart"}, {}},
      {{"VeltoGUI", "--velto-language-restart", "--velto-restart-show-window", "-platform"},
       {.restartShowWindow = true, .languageRestart = true}},
  };
  for (const Case& c : cases) {
    const GuiFlags got = parseGuiFlags(c.args);
    const std::string where = c.args.join(' ').toStdString();
    EXPECT_EQ(got.autostart, c.want.autostart) << where;
    EXPECT_EQ(got.restartShowWindow, c.want.restartShowWindow) << where;
    EXPECT_EQ(got.languageRestart, c.want.languageRestart) << where;
  }
  // A control address without a path ends before anything else.
  shelltest::UserFolders folders;
  EXPECT_EQ(runGui({"VeltoGUI", "--control-address"}), 2);
  EXPECT_EQ(runGui({"VeltoGUI", "--control-address="}), 2);
}

}  // namespace
}  // namespace velto::gui
