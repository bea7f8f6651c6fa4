// The entry's reading of its command line.
#include <QApplication>
#include <QSignalSpy>

#include "gui/shell/gui_main.h"
#include "shell_fixture.h"

namespace velto::gui {
namespace {

// Checks how the words of a command line become GuiFlags, all three flags compared for each row,
// and that runGui returns 2 when --control-address brings no path, whether it is the last word or
// ends at the equals sign.
TEST(GuiEntryArguments, FlagsCountOnlyAsExactWords) {
  struct Case {
    QStringList args;
    GuiFlags want;
  };
  // In the third row another letter case, an added =1 and missing dashes each leave autostart
  // false. The fourth puts -platform behind two flags: a foreign word changes none of them.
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
