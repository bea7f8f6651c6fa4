// The connect and service commands on a real terminal: tmux runs the App (velto_app_probe) on the
// test's daemon paths, with the fake control daemon of the test on its socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/app_fixture.h"
#include "support/private_etc.h"
#include "support/service_machine.h"
#include "support/tmux_pane.h"
#include "support/wait.h"

namespace velto::app {
namespace {

namespace fs = std::filesystem;
using testing::FakeControlDaemon;
using testing::TmuxPane;

// A process's state letter from /proc/<pid>/stat ('Z' for a zombie), or 0 once it is gone.
char processState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

pid_t parentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("PPid:")) return std::stoi(line.substr(5));
  }
  return -1;
}

// Every child of every thread of pid.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (pid_t c; in >> c;) out.push_back(c);
  }
  return out;
}

class ConnectTerminal : public ::testing::Test {
 protected:
  // The screen is read back without the blanks that end its lines.
  void SetUp() override {
    if (!TmuxPane::Available()) GTEST_SKIP() << "tmux is not installed";
    paths_ = testing::DaemonPathsIn(dir_.path() / "app");
    pane_ = std::make_unique<TmuxPane>((dir_.path() / "pane").string(), nullptr, 200, 50);
  }
  std::string probe(const std::string& args) {
    return std::string(VELTO_APP_PROBE) + " " +
           TmuxPane::ShellQuote((dir_.path() / "app").string()) + " " + args;
  }

  testing::TempDir dir_;
  config::Paths paths_;
  std::unique_ptr<TmuxPane> pane_;
};

TEST_F(ConnectTerminal, FuzzyCandidatesAreOfferedAndTheChoiceConnected) {
  FakeControlDaemon d(paths_.ControlAddr);
  state::CatalogGroupsResponse groups;
  state::CatalogGroup kowloon{.ID = 31, .Name = "Kowloon", .Code = "KLN", .NodeIDs = {"103"}};
  groups.Tabs = {{.GroupType = "VIP",
                  .NodeIDs = {"101", "102", "103"},
                  .Groups = {{.ID = 12,
                              .Name = "Hong Kong",
                              .Code = "HK",
                              .NodeIDs = {"101", "102"},
                              .Subgroups = {kowloon}}}}};
  d.Answer("GET", "/v1/nodes/groups", groups);
  state::NodesResponse nodes;
  for (auto [id, name] : std::vector<std::pair<std::string, std::string>>{
           {"101", "HK 01"}, {"102", "HK 02"}, {"103", "Kowloon 1"}}) {
    nodes.Nodes.push_back({.ID = id, .Name = name, .Region = "hk"});
  }
  d.Answer("GET", "/v1/nodes", nodes);
  d.Replies("POST", "/v1/connect",
            {FakeControlDaemon::ErrorReply(404, "selector \"hong\" not found"),
             FakeControlDaemon::JSON(ConnectedStatus())});
  pane_->Start(probe("-- connect hong"));
  std::string screen = pane_->WaitFor("Select [#1-#4] or 'q' to cancel:");
  EXPECT_NE(screen.find("No smart-connect match for \"hong\"; showing fuzzy candidates (tokens ~ "
                        "\"hong\"):\n"
                        "[VIP]\n"
                        "  #1  [HK] Hong Kong\n"
                        "    #2  [101] [hk] HK 01\n"
                        "    #3  [102] [hk] HK 02\n"
                        "    [KLN] Kowloon\n"
                        "      #4  [103] [hk] Kowloon 1\n"
                        "\n"
                        "Select [#1-#4] or 'q' to cancel:"),
            std::string::npos)
      << screen;
  pane_->Keys("3 Enter");
  screen = pane_->WaitFor("EXIT=");
  EXPECT_NE(screen.find("connecting to #3 [102] [hk] HK 02 ...\nconnected via node"),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("EXIT=0"), std::string::npos) << screen;
  EXPECT_EQ(d.Log().back(), R"(POST /v1/connect {"node":"102"})");
}

// A daemon that connect launches from the shell is the shell's child; once it exits the shell
// waits for it before its next prompt, so it does not stay a zombie.
TEST_F(ConnectTerminal, TheShellLeavesNoZombieOfADaemonItStarted) {
  const std::string fake = (dir_.path() / "fake").string();
  fs::create_directories(fake);
  FakeControlDaemon d(paths_.ControlAddr, /*listen=*/false);
  d.ServeLifecycle();
  d.ServeStatus();
  d.Answer("POST", "/v1/connect", ConnectedStatus());
  // The fake program stands for the daemon: the socket answers once it runs.
  std::jthread listener([&](std::stop_token stop) {
    if (testing::Eventually([&] { return stop.stop_requested() || fs::exists(fake + "/pid"); },
                            std::chrono::seconds(60))) {
      d.Listen();
    }
  });
  pane_->Start(probe("--exe " + std::string(VELTO_FAKE_DAEMON)),
               {"VELTO_FAKE_DAEMON_MODE=idle", "VELTO_FAKE_DAEMON_DIR=" + fake});
  pane_->WaitFor("velto>");
  pane_->Keys("'connect --node 5' Enter");
  std::string screen = pane_->WaitFor("connected via node");
  ASSERT_NE(screen.find("connected via node"), std::string::npos) << screen;
  std::ifstream pidFile(fake + "/pid");
  pid_t daemon = 0;
  pidFile >> daemon;
  ASSERT_GT(daemon, 0);
  const pid_t shell = parentOf(daemon);
  ASSERT_GT(shell, 1);

  pane_->Keys("stop Enter");
  screen = pane_->WaitFor("daemon stopped");
  ASSERT_NE(screen.find("daemon stopped"), std::string::npos) << screen;
  // The program ends once its folder is gone, and stays a zombie while the shell reads a line.
  fs::remove_all(fake);
  ASSERT_TRUE(testing::Eventually([&] { return processState(daemon) == 'Z'; }))
      << processState(daemon);
  pane_->Keys("Enter");
  EXPECT_TRUE(testing::Eventually([&] { return processState(daemon) == 0; }))
      << "state " << processState(daemon);
  EXPECT_TRUE(childrenOf(shell).empty());
  pane_->Keys("exit Enter");
  pane_->WaitFor("EXIT=0");
}

// The purge's question on a real terminal; "n" keeps the installation.
TEST_F(ConnectTerminal, APurgeDeclinedAtTheTerminalKeepsEverything) {
  testing::SystemdMachine m;
  // The install edits the root's account database with the real tools: in a private /etc. The
  // declined purge runs no tool.
  velto::testing::TestWithPrivateEtc([&] {
    ASSERT_FALSE(daemon::InstallService(Context::Background(), *m.p, m.source, "", false).err);
  });
  if (HasFatalFailure() || IsSkipped()) return;
  m.TakeLog();
  const std::string before = testing::TreeDigest(m.root.path());
  pane_->Start(probe("--service-root " + TmuxPane::ShellQuote(m.root.path().string()) +
                     " --systemctl-dir " + TmuxPane::ShellQuote((m.tools.path() / "bin").string()) +
                     " -- service uninstall --purge"));
  std::string screen = pane_->WaitFor("[y/N]:");
  EXPECT_NE(screen.find("purge plan:\n  - stop user unit velto-user-agent.service"),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("Permanently remove these files and all Velto configuration and account "
                        "state? [y/N]:"),
            std::string::npos)
      << screen;
  pane_->Keys("n Enter");
  screen = pane_->WaitFor("EXIT=");
  EXPECT_NE(screen.find("Purge canceled.\nEXIT=0"), std::string::npos) << screen;
  EXPECT_EQ(testing::TreeDigest(m.root.path()), before);
  EXPECT_EQ(m.TakeLog(), "");
}

}  // namespace
}  // namespace velto::app
