// The interactive shell of the real binary on a real terminal: tmux runs velto in a pane of 80 by
// 24, keys go in with send-keys and the screens are compared with golden text. Every velto
// process (the shell and the test daemon beside it) runs in a network namespace the test made,
// on XDG directories of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "support/child_process.h"
#include "support/netns.h"
#include "support/test_support.h"
#include "support/tmux_pane.h"
#include "support/wait.h"
#include "velto_binary.h"

namespace velto::cmd {
namespace {

namespace fs = std::filesystem;
using namespace binary;
using velto::testing::Eventually;
using velto::testing::TmuxPane;

class ShellScreen : public PaneTest {
 protected:
  void SetUp() override {
    PaneTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string version = TmuxPane::Output(veltoPath() + " version");
    while (!version.empty() && version.back() == '\n') version.pop_back();
    pane_->Mask(version, "<version>");
  }
  void TearDown() override {
    PaneTest::TearDown();
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      velto::testing::WaitExit(daemon_, std::chrono::seconds(30));
    }
  }

  std::string historyFile() const { return dir() + "/config/VeltoCLI/history"; }

  // The test daemon beside the shell, on the same directories and in the same namespace.
  void startDaemon() {
    daemon_ = fork();
    ASSERT_GE(daemon_, 0);
    if (daemon_ == 0) {
      if (ns_->Enter()) {
        setVeltoEnvironment(dir());
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::string path = veltoPath();
        execl(path.c_str(), path.c_str(), "daemon", nullptr);
      }
      _exit(127);
    }
    ASSERT_TRUE(Eventually([&] { return fs::exists(dir() + "/cache/VeltoCLI/control.sock"); },
                           std::chrono::seconds(30)));
  }

  std::string screen(bool all = false) { return pane_->Screen(all); }
  std::string waitFor(const std::string& text, bool all = false) {
    return pane_->WaitFor(text, all);
  }
  std::string waitLastLine(const std::string& line) { return pane_->WaitLastLine(line); }
  void keys(const std::string& k) { pane_->Keys(k); }
  void bytes(const std::string& b) { pane_->Bytes(b); }
  void expectModeRestored() {
    pane_->WaitDone();
    EXPECT_TRUE(pane_->ModeRestored());
  }
  pid_t paneChild() { return pane_->Child(); }
  std::string slurp(const fs::path& p) { return TmuxPane::Slurp(p.string()); }

  pid_t daemon_ = -1;
};

std::string rule() {
  std::string r;
  for (int i = 0; i < 80; ++i) r += "─";
  return r;
}

TEST_F(ShellScreen, WelcomeCompletionHistoryAndEndOfInput) {
  startPane("");
  EXPECT_EQ(waitLastLine("velto>"), golden("shell_welcome.txt"));

  // The first Tab on "lo" shows nothing, the second lists the four commands.
  keys("lo Tab");
  EXPECT_EQ(
      waitLastLine("velto> lo"),
      golden("shell_welcome.txt").replace(golden("shell_welcome.txt").size() - 1, 1, " lo\n"));
  keys("Tab");
  std::string s = waitFor("  log\n");
  EXPECT_NE(s.find("velto> lo\n  local-network\n  login\n  logout\n  log\n"), std::string::npos)
      << s;
  keys("C-c");
  waitLastLine("velto>");
  keys("conn Tab");
  waitLastLine("velto> connect");
  keys("C-c");
  waitLastLine("velto>");
  keys("'mode proxy d' Tab");
  waitLastLine("velto> mode proxy direct-region");
  keys("Tab");
  keys("Tab");
  s = waitFor("  --json");
  EXPECT_NE(s.find("velto> mode proxy direct-region\n  <country-code>  two-letter country code, "
                   "e.g. us or in\n  --json\n"),
            std::string::npos)
      << s;
  keys("C-c");
  waitLastLine("velto>");
  // Ctrl-U clears the line typed so far: the command below runs alone.
  keys("kill-switch");
  waitLastLine("velto> kill-switch");
  keys("C-u");
  waitLastLine("velto>");
  // Insert, Page Up and Ctrl-Right type nothing.
  keys("abc");
  bytes("\x1b[2~\x1b[5~\x1b[1;5C");
  keys("Enter");
  s = waitFor("unknown command");
  EXPECT_NE(s.find("velto> abc\n" + rule() + "\nunknown command \"abc\"\n" + rule() + "\nvelto>"),
            std::string::npos)
      << s;
  keys("/status Enter");
  s = waitFor("[Catalog]");
  waitLastLine("velto>");
  // --json: the login fails on the missing user name instead of asking for it.
  keys("'login -p secret --json' Enter");
  waitFor("missing required flags: --username");
  waitLastLine("velto>");
  // Up recalls /status (the login is not kept), Down brings back the pending line.
  keys("pend Up");
  waitLastLine("velto> /status");
  keys("Up Up");
  waitLastLine("velto> abc");
  keys("Down Down");
  waitLastLine("velto> pend");
  keys("C-c");
  waitLastLine("velto>");
  keys("C-d");
  s = waitFor("EXIT=");
  EXPECT_NE(s.find("velto>\nEXIT=0"), std::string::npos) << s;
  expectModeRestored();
  EXPECT_EQ(slurp(historyFile()), "abc\n/status\n");
  struct stat st {};
  ASSERT_EQ(stat(historyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(fs::path(historyFile()).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ShellScreen, WithADaemonAndQuit) {
  startDaemon();
  startPane("");
  std::string s = waitLastLine("velto>");
  EXPECT_EQ(s, golden("shell_daemon.txt"));
  keys("/stat Tab Enter");
  s = waitFor("[Catalog]");
  EXPECT_NE(s.find("[Diagnostics]"), std::string::npos) << s;  // a running daemon's status
  waitLastLine("velto>");
  keys("C-c quit Enter");
  s = waitFor("EXIT=");
  EXPECT_NE(s.find("velto> quit\nEXIT=0"), std::string::npos) << s;
  expectModeRestored();
  EXPECT_EQ(slurp(historyFile()), "/status\n");
}

TEST_F(ShellScreen, TerminalModeBackAfterSigterm) {
  startPane("");
  waitLastLine("velto>");
  keys("abc");
  waitLastLine("velto> abc");
  pid_t velto = paneChild();
  ASSERT_GT(velto, 0);
  kill(velto, SIGTERM);
  std::string s = waitFor("EXIT=");
  EXPECT_NE(s.find("EXIT=143"), std::string::npos) << s;
  expectModeRestored();
}

TEST_F(ShellScreen, ChooserRunsTheChosenCommand) {
  startPane("st");
  std::string s = waitFor("> start");
  EXPECT_EQ(s, golden("shell_chooser.txt"));
  keys("k");      // on the first: nothing changes
  keys("j j j");  // the last one: stop
  s = waitFor("> stop");
  keys("k Enter");
  s = waitFor("EXIT=", true);
  EXPECT_NE(s.find("> status"), std::string::npos) << s;
  EXPECT_NE(s.find("[Catalog]"), std::string::npos) << s;
  EXPECT_NE(s.find("EXIT=0"), std::string::npos) << s;
  expectModeRestored();
}

TEST_F(ShellScreen, ChooserCancelledByEsc) {
  startPane("st");
  waitFor("> start");
  keys("Escape");
  std::string s = waitFor("EXIT=");
  EXPECT_NE(s.find("command selection cancelled\nEXIT=2"), std::string::npos) << s;
  expectModeRestored();
}

TEST_F(ShellScreen, AmbiguousWithJSONFailsAtOnce) {
  startPane("st --json");
  std::string s = waitFor("EXIT=");
  EXPECT_NE(s.find("ambiguous command \"st\": start, status, stop"), std::string::npos) << s;
  EXPECT_NE(s.find("EXIT=2"), std::string::npos) << s;
}

TEST_F(ShellScreen, CtrlCThenQuitRestoresTheMode) {
  startPane("");
  waitLastLine("velto>");
  keys("C-c");
  keys("exit Enter");
  std::string s = waitFor("EXIT=");
  EXPECT_NE(s.find("EXIT=0"), std::string::npos) << s;
  expectModeRestored();
}

}  // namespace
}  // namespace velto::cmd
