#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "gui/app/options.h"
#include "gui/app/placeholder_window.h"

namespace velto::gui {
namespace {

TEST(GuiAppOptions, Table) {
  struct Case {
    QStringList args;
    bool ok;
    QString address;
    bool exitAfterFirstFrame;
  };
  const Case cases[] = {
      {{"VeltoGUI"}, true, "", false},
      {{"VeltoGUI", "--control-address", "/tmp/x.sock"}, true, "/tmp/x.sock", false},
      {{"VeltoGUI", "--control-address=/tmp/y.sock", "--exit-after-first-frame"},
       true,
       "/tmp/y.sock",
       true},
      {{"VeltoGUI", "-platform", "offscreen", "--exit-after-first-frame"}, true, "", true},
      {{"VeltoGUI", "--control-address"}, false, "", false},
      {{"VeltoGUI", "--control-address="}, false, "", false},
  };
  for (const Case& c : cases) {
    AppOptions options;
    QString error;
    const bool ok = parseAppOptions(c.args, options, error);
    const std::string where = c.args.join(' ').toStdString();
    EXPECT_EQ(ok, c.ok) << where;
    EXPECT_EQ(error.isEmpty(), c.ok) << where;
    if (!ok) continue;
    EXPECT_EQ(options.controlAddress, c.address) << where;
    EXPECT_EQ(options.exitAfterFirstFrame, c.exitAfterFirstFrame) << where;
  }
}

TEST(GuiPlaceholderWindow, TitleLabelAndOneFirstFrameSignal) {
  PlaceholderWindow w;
  w.setDaemonState("Daemon: running");
  EXPECT_EQ(w.windowTitle(), "Velto");
  EXPECT_EQ(w.daemonStateText(), "Daemon: running");
  QSignalSpy painted(&w, &PlaceholderWindow::firstFramePainted);
  w.show();
  ASSERT_TRUE(painted.count() == 1 || painted.wait(30000));
  w.repaint();
  w.update();
  QCoreApplication::processEvents();
  EXPECT_EQ(painted.count(), 1);
}

}  // namespace
}  // namespace velto::gui
