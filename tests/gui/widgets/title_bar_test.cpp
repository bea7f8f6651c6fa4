// Title-bar theming, inert on this platform, and the memory log's switch, read in children
// started with each value of VELTO_GUI_MEM_LOG.
#include <QApplication>
#include <QDialog>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gui/widgets/theme_palette.h"
#include "gui/widgets/title_bar.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace velto::gui {
namespace {

// Runs before main in the child: it writes one line, then reports the switch by its exit status.
// Status 3 for "on" cannot be confused with the 1 of a failed test run.
[[maybe_unused]] const bool kMemoryLogChild = [] {
  if (!testing::ChildArg("gui-mem-log")) return false;
  writeGuiMemoryLog(QString::fromUtf8("MainWindow destroyed \u00b7 1"));
  _exit(isGuiMemoryLogEnabled() ? 3 : 0);
}();

TEST(TitleBar, InertOffWindows) {
  // The offscreen platform lets the dialog be shown without a display.
  ASSERT_EQ(QGuiApplication::platformName(), "offscreen");
  QDialog dialog;
  installDialogTitleBarTheming(&dialog);
  // A null dialog must be accepted by both functions.
  installDialogTitleBarTheming(nullptr);
  applyTitleBarColors(nullptr, Qt::black, Qt::white, true);
  const QPalette before = dialog.palette();
  dialog.show();
  dialog.setPalette(themePalette(ColorScheme::Dark).toQPalette());
  applyTitleBarColors(&dialog, Qt::black, Qt::white, true);
  EXPECT_EQ(dialog.palette(), themePalette(ColorScheme::Dark).toQPalette());
  EXPECT_EQ(dialog.windowTitle(), "");
  // Shows that setPalette took effect, so the equality above did not compare an untouched palette.
  EXPECT_NE(dialog.palette(), before);
  dialog.hide();
}

TEST(MemoryLog, WritesOneLineWhenSwitchedOn) {
  struct Case {
    const char* value;  // nullptr: unset
    bool on;
  };
  // The value is read as a number and must be above zero: "0x10" counts as hexadecimal, while
  // "-1", text and an empty value leave the log off.
  const Case cases[] = {{"1", true},   {"0x10", true}, {"010", true}, {"0", false},
                        {"-1", false}, {"abc", false}, {"", false},   {nullptr, false}};
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  testing::TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    const std::string label = c.value == nullptr ? "unset" : c.value;
    const auto log = dir / ("log" + std::to_string(n++));
    // Removing an inherited value first makes the nullptr case truly unset, unlike "", which is
    // set but empty.
    std::vector<std::string> argv = {"env", "-u", "VELTO_GUI_MEM_LOG"};
    if (c.value != nullptr) argv.push_back(std::string("VELTO_GUI_MEM_LOG=") + c.value);
    argv.insert(argv.end(), {"VELTO_TEST_ROLE=gui-mem-log", self});
    EXPECT_EQ(testing::WaitExit(testing::Spawn(argv, log)), c.on ? 3 : 0) << label;
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    // The whole output is compared, so a switched-off log must write nothing at all.
    EXPECT_EQ(text.str(), c.on ? "velto.mem: MainWindow destroyed \u00b7 1\n" : "") << label;
  }
}

}  // namespace
}  // namespace velto::gui
