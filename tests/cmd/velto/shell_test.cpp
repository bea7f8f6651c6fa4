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
#include "support/wait.h"
#include "velto_binary.h"

namespace velto::cmd {
namespace {

namespace fs = std::filesystem;
using namespace binary;
using velto::testing::Eventually;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

class ShellScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v tmux >/dev/null") != 0) GTEST_SKIP() << "tmux is not installed";
    auto ns = velto::testing::NetNamespace::Create();
    ASSERT_TRUE(ns) << ns.error().Message();
    ns_ = std::move(*ns);
    for (const char* d : {"home", "config", "cache", "run", "tmp"}) {
      fs::create_directories(dir() + "/" + d);
      ::chmod((dir() + "/" + d).c_str(), 0700);
    }
    tmux_ = "env -u TMUX tmux -S " + dir() + "/tmux.sock";
  }
  void TearDown() override {
    if (!tmux_.empty()) std::system((tmux_ + " kill-server 2>/dev/null").c_str());
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      velto::testing::WaitExit(daemon_, std::chrono::seconds(30));
    }
  }

  std::string dir() const { return dir_.path().string(); }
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

  // velto with args in the pane, between two readings of the terminal's mode; the pane stays
  // after velto ends, showing its exit code.
  void startPane(const std::string& args) {
    const std::string script = "stty -g > " + dir() + "/stty.before; " + veltoPath() + " " + args +
                               "; echo EXIT=$?; stty -g > " + dir() + "/stty.after; " + tmux_ +
                               " wait-for -S done; sleep 600";
    const std::string cmd = "ip netns exec " + ns_->name() + " env HOME=" + dir() +
                            "/home XDG_CONFIG_HOME=" + dir() + "/config XDG_CACHE_HOME=" + dir() +
                            "/cache XDG_RUNTIME_DIR=" + dir() + "/run TMPDIR=" + dir() +
                            "/tmp VELTO_DISABLE_API_DOMAINS_CDN=1 TERM=xterm " + tmux_ +
                            " new-session -d -x 80 -y 24 " + shellQuote(script);
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  // The pane's text (with what scrolled off, when all), trailing blank rows dropped and the
  // version masked.
  std::string screen(bool all = false) {
    std::string s = run(tmux_ + " capture-pane -p" + (all ? " -S -" : ""));
    while (s.ends_with("\n\n")) s.pop_back();
    if (version_.empty()) {
      version_ = run(veltoPath() + " version");
      while (!version_.empty() && version_.back() == '\n') version_.pop_back();
    }
    for (size_t at; !version_.empty() && (at = s.find(version_)) != std::string::npos;) {
      s.replace(at, version_.size(), "<version>");
    }
    return s;
  }
  // Waits until the screen holds text; the screen is returned either way.
  std::string waitFor(const std::string& text, bool all = false) {
    std::string s;
    Eventually([&] { return (s = screen(all)).find(text) != std::string::npos; },
               std::chrono::seconds(30));
    return s;
  }
  // Waits until the screen's last line is exactly line.
  std::string waitLastLine(const std::string& line) {
    std::string s;
    Eventually(
        [&] {
          s = screen();
          std::string t = s;
          while (!t.empty() && t.back() == '\n') t.pop_back();
          return t.ends_with("\n" + line);
        },
        std::chrono::seconds(30));
    return s;
  }
  void keys(const std::string& k) {
    ASSERT_EQ(std::system((tmux_ + " send-keys " + k).c_str()), 0) << k;
  }
  // Literal bytes (escape sequences).
  void bytes(const std::string& b) { keys("-l " + shellQuote(b)); }
  void waitDone() { ASSERT_EQ(std::system((tmux_ + " wait-for done").c_str()), 0); }
  void expectModeRestored() {
    waitDone();
    EXPECT_EQ(slurp(dir() + "/stty.after"), slurp(dir() + "/stty.before"));
    EXPECT_FALSE(slurp(dir() + "/stty.before").empty());
  }
  pid_t paneChild() {
    std::string pane = run(tmux_ + " display -p '#{pane_pid}'");
    std::string children =
        slurp(Sprintf("/proc/%d/task/%d/children", std::stoi(pane), std::stoi(pane)));
    return children.empty() ? -1 : std::stoi(children);
  }

  velto::testing::TempDir dir_;
  std::unique_ptr<velto::testing::NetNamespace> ns_;
  std::string tmux_, version_;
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
  keys("'login -p secret' Enter");
  waitFor("login is not");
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
