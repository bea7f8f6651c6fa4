// "config import-desktop" of the real binary at a real terminal (tmux) with no daemon: the path
// prompt when the default settings file is missing, and no prompt with --json or --path.
#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"
#include "support/tmux_pane.h"
#include "velto_binary.h"

namespace velto::cmd {
namespace {

using namespace binary;

// A pane wide enough for the fixture's path on one line.
class ConfigAtATerminal : public PaneTest {
 protected:
  void SetUp() override {
    PaneTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    widePane();
  }
  // One pane per run: the old pane's server goes first, since both use the same socket.
  void widePane() {
    pane_.reset();
    pane_ = std::make_unique<velto::testing::TmuxPane>(dir(), ns_.get(), 200);
  }
};

TEST_F(ConfigAtATerminal, ImportDesktopAsksForThePathWhenTheDefaultFileIsMissing) {
  const std::string fixture =
      (velto::testing::SourceDir() / "tests/state/testdata/VeltoRelease.ini").string();
  startPane("config import-desktop");
  std::string s = pane_->WaitLastLine("Enter desktop config path:");
  EXPECT_NE(s.find("Default desktop config not found.\nEnter desktop config path:"),
            std::string::npos)
      << s;
  pane_->Keys(velto::testing::TmuxPane::ShellQuote("  " + fixture + "  ") + " Enter");
  s = pane_->WaitFor("EXIT=");
  EXPECT_NE(s.find("path:                          " + fixture +
                   "\n"
                   "imported_domains:              2\n"
                   "imported_nodes:                2\n"
                   "imported_remembered_password:  true\n"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("EXIT=0"), std::string::npos) << s;
  pane_->WaitDone();
  EXPECT_TRUE(pane_->ModeRestored());
}

TEST_F(ConfigAtATerminal, ImportDesktopDoesNotPromptForJSONOrAGivenPath) {
  for (const std::string args :
       {"config import-desktop --json", "config import-desktop --path /nonexistent/Velto.ini"}) {
    SCOPED_TRACE(args);
    widePane();
    startPane(args);
    std::string s = pane_->WaitFor("EXIT=");
    EXPECT_NE(s.find("EXIT=1"), std::string::npos) << s;
    EXPECT_EQ(s.find("Enter desktop config path"), std::string::npos) << s;
    EXPECT_EQ(s.find("Default desktop config not found."), std::string::npos) << s;
    pane_->WaitDone();
  }
}

}  // namespace
}  // namespace velto::cmd
