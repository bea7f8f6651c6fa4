// The route commands of the real binary at a real terminal (tmux) against the fake control
// daemon on the pane's own control socket: the chooser of an ambiguous kill-switch word and the
// trace command's prompt.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "state/killswitch.h"
#include "state/trace.h"
#include "support/fake_control_daemon.h"
#include "support/netns.h"
#include "support/state_fixture.h"
#include "support/test_support.h"
#include "support/tmux_pane.h"
#include "velto_binary.h"

namespace velto::cmd {
namespace {

using namespace binary;
using velto::testing::FakeControlDaemon;
using velto::testing::TmuxPane;
using Log = std::vector<std::string>;

// Each test sets the fake's answers before it starts the pane, drives the prompts with keys, then
// checks both the screen and the exact list of requests the fake logged.
class RouteCommandsAtATerminal : public PaneTest {
 protected:
  void SetUp() override {
    PaneTest::SetUp();
    // Returning from the base's SetUp does not end this one after a skip or fatal failure, so it
    // is checked here; daemon_ then stays null, which the reset in TearDown accepts.
    if (IsSkipped() || HasFatalFailure()) return;
    // The user's control socket of the pane's XDG folders.
    daemon_ = std::make_unique<FakeControlDaemon>(dir() + "/cache/VeltoCLI/control.sock");
  }
  void TearDown() override {
    // The reverse of SetUp: the base's part ends while the fake still exists.
    PaneTest::TearDown();
    daemon_.reset();
  }

  // A daemon signed out that signs anyone in as alice@velto.test.
  void serveSignIn() {
    // Call this before the command starts: a login first asks for the status, then posts the
    // session, then fetches the user, and each of the three needs its answer ready.
    daemon_->status().AuthState = "logged_out";
    daemon_->ServeStatus();
    state::DaemonStatus signed_in;
    signed_in.AuthState = "logged_in";
    daemon_->Answer("POST", "/v1/session/login", signed_in);
    // The login answer above sets no address, so the user request supplies one.
    daemon_->Answer("GET", "/v1/user", state::UserInfo{.Email = "alice@velto.test"});
  }

  std::unique_ptr<FakeControlDaemon> daemon_;
};

TEST_F(RouteCommandsAtATerminal, AnAmbiguousKillSwitchWordOpensTheChooser) {
  state::KillSwitchStatus off;
  off.Mode = "off";
  off.Guard = "inactive";
  state::KillSwitchStatus on;
  on.Enabled = true;
  on.Mode = "on";
  on.Guard = "active";
  // The two answers differ, so the "on" printed at the end reflects the reply to the POST, not the
  // state read before it.
  daemon_->Answer("GET", "/v1/kill-switch", off);
  daemon_->Answer("POST", "/v1/kill-switch", on);
  // "o" begins both "on" and "off", so the word alone cannot settle the choice.
  startPane("kill-switch o");
  std::string s = pane_->WaitFor("> off");
  EXPECT_NE(s.find("  on"), std::string::npos) << s;
  // Nothing is sent while the chooser is open, so its starting mark on "off" does not come from
  // the daemon's state.
  EXPECT_TRUE(daemon_->Log().empty());
  // One step down moves the mark from "off" to "on", which becomes "enabled":true in the request.
  pane_->Keys("j Enter");
  s = pane_->WaitFor("EXIT=");
  EXPECT_NE(s.find("kill_switch: on\nguard: active\n"), std::string::npos) << s;
  EXPECT_NE(s.find("EXIT=0"), std::string::npos) << s;
  EXPECT_EQ(daemon_->Log(),
            (Log{"GET /v1/kill-switch", R"(POST /v1/kill-switch {"enabled":true})"}));
  pane_->WaitDone();
  EXPECT_TRUE(pane_->ModeRestored());
}

TEST_F(RouteCommandsAtATerminal, TracePromptsUntilATargetIsGivenAndTrimsIt) {
  daemon_->Answer("POST", "/v1/trace",
                  state::TraceDecision{.Target = "example.test", .Route = "direct"});
  startPane("trace");
  pane_->WaitLastLine("Enter target (host[:port]):");
  // An empty entry repeats the prompt instead of ending the command.
  pane_->Keys("Enter");
  std::string s = pane_->WaitFor("Value cannot be empty.");
  EXPECT_NE(
      s.find("Enter target (host[:port]):\nValue cannot be empty.\nEnter target (host[:port]):"),
      std::string::npos)
      << s;
  // The quotes keep the spaces and the word together as one typed string; the spaces reach the
  // prompt and are gone from the logged target.
  pane_->Keys("'  example.test  ' Enter");
  s = pane_->WaitFor("EXIT=");
  EXPECT_NE(s.find("route:"), std::string::npos) << s;
  EXPECT_NE(s.find("EXIT=0"), std::string::npos) << s;
  // A single entry also shows that the empty attempt sent no request.
  EXPECT_EQ(daemon_->Log(), (Log{R"(POST /v1/trace {"target":"example.test"})"}));
  pane_->WaitDone();
  EXPECT_TRUE(pane_->ModeRestored());
}

TEST_F(RouteCommandsAtATerminal, NodeSelectWithoutANodeShowsTheNodePrompt) {
  state::NodesResponse nodes;
  nodes.Nodes = velto::testing::SampleCatalog().Nodes;
  daemon_->Answer("GET", "/v1/nodes", nodes);
  state::DaemonStatus selected;
  // This reply is fixed before anything is typed, so index 3 has to be the node that 201 names;
  // the log check below ties the typed id to the request.
  selected.SelectedNode = nodes.Nodes[3];
  daemon_->Answer("POST", "/v1/nodes/select", selected);
  startPane("node select");
  std::string s = pane_->WaitLastLine("Enter node id or name:");
  EXPECT_NE(s.find("No node specified.\n\nCached nodes:\n  101  HK 01\n  102  HK 02\n"),
            std::string::npos)
      << s;
  pane_->Keys("201 Enter");
  s = pane_->WaitFor("EXIT=");
  EXPECT_NE(s.find("Tokyo 1"), std::string::npos) << s;
  EXPECT_NE(s.find("EXIT=0"), std::string::npos) << s;
  EXPECT_EQ(daemon_->Log(), (Log{"GET /v1/nodes", R"(POST /v1/nodes/select {"node":"201"})"}));
  pane_->WaitDone();
  EXPECT_TRUE(pane_->ModeRestored());
}

TEST_F(RouteCommandsAtATerminal, LoginAsksForWhatIsMissingAndNeverShowsThePassword) {
  serveSignIn();
  startPane("login");
  std::string s = pane_->WaitLastLine("Enter username:");
  EXPECT_NE(s.find("login requires username and password.\n\nEnter username:"), std::string::npos)
      << s;
  pane_->Keys("alice@velto.test Enter");
  pane_->WaitLastLine("Enter password:");
  // Typed only once the password prompt is up: characters arriving earlier, with echo still on,
  // could appear on the screen and fail the check below.
  pane_->Bytes("typed-pw-7");
  pane_->Keys("Enter");
  s = pane_->WaitLastLine("Remember me? [y/N]:");
  // A bare Enter takes the default N, logged as "remember_me":false.
  pane_->Keys("Enter");
  s = pane_->WaitFor("EXIT=");
  EXPECT_EQ(s.find("typed-pw-7"), std::string::npos) << "the password showed";
  EXPECT_NE(s.find("auth_state:     logged_in\nemail:          alice@velto.test"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("EXIT=0"), std::string::npos) << s;
  // The password does appear in the request body, so its absence from the screen is not because it
  // went unread.
  EXPECT_EQ(
      daemon_->Log(),
      (Log{
          "GET /v1/status",
          R"(POST /v1/session/login {"username":"alice@velto.test","password":"typed-pw-7","remember_me":false})",
          "GET /v1/user"}));
  pane_->WaitDone();
  EXPECT_TRUE(pane_->ModeRestored());
}

TEST_F(RouteCommandsAtATerminal, PasswordFromStandardInput) {
  serveSignIn();
  // Only standard input is a pipe here; output still goes to the terminal. The newline printf adds
  // ends the password and is not part of it, as the logged body shows. No keys are sent, so the
  // command has to finish without asking anything.
  pane_->Start(
      "printf 'piped-pw-3\\n' | " + veltoPath() + " login -u alice@velto.test --password-stdin",
      {"VELTO_DISABLE_API_DOMAINS_CDN=1"});
  std::string s = pane_->WaitFor("EXIT=");
  EXPECT_NE(s.find("EXIT=0"), std::string::npos) << s;
  EXPECT_EQ(s.find("piped-pw-3"), std::string::npos) << "the password showed";
  EXPECT_EQ(
      daemon_->Log(),
      (Log{
          "GET /v1/status",
          R"(POST /v1/session/login {"username":"alice@velto.test","password":"piped-pw-3","remember_me":false})",
          "GET /v1/user"}));
  pane_->WaitDone();
}

}  // namespace
}  // namespace velto::cmd
