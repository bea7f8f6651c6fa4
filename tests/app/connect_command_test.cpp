// "connect" and "disconnect" against the fake control daemon: the body each form sends, the usage
// errors that send nothing, the reconnect wording, and without a daemon the real start of the fake
// daemon program (spawn, start log, polling) between two attempts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/app_fixture.h"
#include "app/fuzzy_connect.h"
#include "app/help.h"
#include "app/output_text.h"
#include "support/state_fixture.h"
#include "support/wait.h"

namespace velto::app {
namespace {

namespace fs = std::filesystem;
using testing::FakeControlDaemon;

std::string errorText(const Status& st) { return st ? "" : exitStatus(st.error()).second; }

TEST(ConnectWords, EachFormSendsItsBodyAndBadCombinationsSendNothing) {
  const std::string cwd = fs::current_path().string();
  const std::string usage = commandUsage("connect", false);
  struct Row {
    std::vector<std::string> words;
    std::string sent;  // the POST's body; empty: nothing sent
    int code = 0;
    std::string error;
  };
  const std::vector<Row> rows = {
      {{}, "{}"},
      {{"hong", "kong"}, R"({"selector":"hong kong"})"},
      {{"--json", "hong", "kong"}, R"({"selector":"hong kong"})"},
      {{"--group", "hk"}, R"({"group":"hk","smart":true})"},
      {{"--profile", "p"}, R"({"profile":"p"})"},
      {{"--node", "  5 "}, R"({"node":"  5 "})"},
      {{"--node", "  "}, "{}"},
      {{"--config", "rel/c.json"}, R"({"config_path":")" + cwd + R"(/rel/c.json","type":"auto"})"},
      {{"--config", "c.json", "--type", "W"},
       R"({"config_path":")" + cwd + R"(/c.json","type":"wireguard"})"},
      {{"--group"}, "", 2, "connect: flag needs an argument: -group"},
      {{"--node"}, "", 2, "connect: flag needs an argument: -node"},
      {{"--group", "hk", "tokyo"},
       "",
       2,
       usage + "\nselector argument and --group cannot be used together"},
      {{"tokyo", "--node", "5"},
       "",
       2,
       usage +
           "\nselector argument/--group cannot be combined with --config, --profile, or --node"},
      {{"--node", "5", "--profile", "p"},
       "",
       2,
       usage +
           "\nexactly one of default connect, --group, --config, --profile, or --node is required"},
      {{"--node", "5", "--type", "wireguard"},
       "",
       2,
       usage + "\n--type may only be used with --config"},
      {{"--type", "wireguard"}, "", 2, usage + "\n--type may only be used with --config"},
      {{"--type", "x"},
       "",
       2,
       R"(velto invalid input: invalid value "x" for --type (want auto|veltosocks|veltovpn|wireguard))"},
      {{"--type", "v"}, "", 2, R"(ambiguous connect type "v": veltosocks, veltovpn)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(text::joinWords(row.words, " "));
    DaemonAppFixture f;
    f.daemon.Answer("POST", "/v1/connect", ConnectedStatus());
    std::vector<std::string> words{"connect"};
    words.insert(words.end(), row.words.begin(), row.words.end());
    Status st = f.Run(words);
    if (row.code == 0) {
      ASSERT_TRUE(st) << errorText(st);
      EXPECT_EQ(f.daemon.Log(), std::vector<std::string>{"POST /v1/connect " + row.sent});
      const bool json = row.words.size() > 0 && row.words[0] == "--json";
      EXPECT_EQ(f.Out().starts_with("{"), json) << f.Out();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(codeOf(st.error()), row.code);
      EXPECT_EQ(errorText(st), row.error);
      EXPECT_TRUE(f.daemon.Log().empty());
    }
  }
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"connect", "-h"}, {"connect", "--node", "5", "--help"}}) {
    DaemonAppFixture f;
    ASSERT_TRUE(f.Run(words));
    EXPECT_NE(f.Out().find("velto connect [<selector> | --group"), std::string::npos) << f.Out();
    EXPECT_TRUE(f.daemon.Log().empty());
  }
}

TEST(ConnectWords, PositiveNodeSelectorsAndConnectTypes) {
  for (auto [text, want] : std::vector<std::pair<std::string, bool>>{{"5", true},
                                                                     {"007", true},
                                                                     {"9223372036854775807", true},
                                                                     {"0", false},
                                                                     {"00", false},
                                                                     {"+5", false},
                                                                     {"1.5", false},
                                                                     {" 5", false},
                                                                     {"", false},
                                                                     {"9223372036854775808", false},
                                                                     {"hk1", false}}) {
    EXPECT_EQ(isPositiveConnectNodeSelector(text), want) << text;
  }
  for (auto [text, want] :
       std::vector<std::pair<std::string, std::string>>{{"", "auto"},
                                                        {" ", "auto"},
                                                        {"AUTO", "auto"},
                                                        {"W", "wireguard"},
                                                        {"a", "auto"},
                                                        {"veltov", "veltovpn"},
                                                        {" veltosocks ", "veltosocks"}}) {
    auto r = resolveConnectTypeArgument(text);
    ASSERT_TRUE(r) << text << ": " << r.error().Message();
    EXPECT_EQ(*r, want) << text;
  }
}

// The action line says "reconnected" only for the default form with a reconnect history: the
// state file's, or with the system service in charge the status's.
TEST(ConnectWords, TheActionLineNamesAReconnect) {
  struct Row {
    const char* name;
    bool service;
    std::function<void(state::PersistentState&)> stored;
    std::function<void(state::DaemonStatus&)> status;
    std::vector<std::string> words;
    std::string action;
  };
  auto none = [](state::PersistentState&) {};
  auto plain = [](state::DaemonStatus&) {};
  const std::vector<Row> rows = {
      {"nothing stored", false, none, plain, {"connect"}, "connected via node"},
      {"stored node",
       false,
       [](state::PersistentState& st) { st.SelectedNodeID = "101"; },
       plain,
       {"connect"},
       "reconnected via node"},
      {"stored last target",
       false,
       [](state::PersistentState& st) { st.LastConnect = {.Kind = "smart", .Value = "japan"}; },
       plain,
       {"connect"},
       "reconnected via node"},
      {"targeted form",
       false,
       [](state::PersistentState& st) { st.SelectedNodeID = "101"; },
       plain,
       {"connect", "--node", "5"},
       "connected via node"},
      {"service, status names a node",
       true,
       none,
       [](state::DaemonStatus& s) { s.SelectedNode = state::Node{.ID = "101"}; },
       {"connect"},
       "reconnected via node"},
      {"service, status names a reconnect source",
       true,
       none,
       [](state::DaemonStatus& s) { s.ReconnectSource = "node"; },
       {"connect"},
       "reconnected via node"},
      {"service, nothing in the status", true, none, plain, {"connect"}, "connected via node"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DaemonAppFixture f;
    f.service = row.service;
    testing::StateFixture state(f.paths, false);
    ASSERT_TRUE(state.Write(row.stored));
    row.status(f.daemon.status());
    f.daemon.ServeStatus();
    f.daemon.Answer("POST", "/v1/connect", ConnectedStatus());
    ASSERT_TRUE(f.Run(row.words));
    const std::string out = f.Out();
    EXPECT_EQ(out.substr(0, out.find('\n')), row.action) << out;
  }
}

// Without a daemon the real start runs: the fake daemon program is spawned with the start log
// and polled for. The fake control daemon on the socket stands for the program once it runs: its
// first replies close the connection (as a socket with no daemon behind it), later ones answer.
class ConnectWithoutDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    fakeDir_ = (dir_.path() / "fake").string();
    fs::create_directories(fakeDir_);
    ::setenv("VELTO_FAKE_DAEMON_DIR", fakeDir_.c_str(), 1);
    ::setenv("VELTO_FAKE_DAEMON_MODE", "idle", 1);
  }
  void TearDown() override {
    // The program ends once its folder is gone; it is this process's child, so wait for it.
    std::error_code ec;
    fs::remove_all(fakeDir_, ec);
    for (pid_t pid : spawned_) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    ::unsetenv("VELTO_FAKE_DAEMON_DIR");
    ::unsetenv("VELTO_FAKE_DAEMON_MODE");
  }

  Deps deps(Duration start = std::chrono::seconds(30)) {
    Deps d = TestDeps();
    d.waits.start = start;
    d.waits.spawned = [this](pid_t pid) { spawned_.push_back(pid); };
    return d;
  }
  std::unique_ptr<DaemonAppFixture> fixture(bool listen = true,
                                            Duration start = std::chrono::seconds(30)) {
    return std::make_unique<DaemonAppFixture>(deps(start), listen, false, VELTO_FAKE_DAEMON);
  }
  bool programRan() {
    return testing::Eventually([&] { return fs::exists(fakeDir_ + "/pid"); });
  }

  testing::TempDir dir_;
  std::string fakeDir_;
  std::vector<pid_t> spawned_;
};

TEST_F(ConnectWithoutDaemon, ATargetedConnectStartsTheProgramAndSendsOnceMore) {
  auto f = fixture();
  f->daemon.Replies(
      "POST", "/v1/connect",
      {FakeControlDaemon::CloseWithoutReply(), FakeControlDaemon::JSON(ConnectedStatus())});
  f->daemon.Replies(
      "GET", "/v1/status",
      {FakeControlDaemon::CloseWithoutReply(), FakeControlDaemon::JSON(f->daemon.status())});
  Status st = f->Run({"connect", "--node", "5"});
  ASSERT_TRUE(st) << errorText(st);
  EXPECT_EQ(f->daemon.Log(),
            (std::vector<std::string>{R"(POST /v1/connect {"node":"5"})", "GET /v1/status",
                                      "GET /v1/status", R"(POST /v1/connect {"node":"5"})"}));
  EXPECT_EQ(spawned_.size(), 1u);
  EXPECT_TRUE(programRan());
}

TEST_F(ConnectWithoutDaemon, ASecondFailureComesBackUnchanged) {
  auto f = fixture();
  f->daemon.Replies("POST", "/v1/connect",
                    {FakeControlDaemon::CloseWithoutReply(),
                     FakeControlDaemon::ErrorReply(400, "node 5 is offline")});
  f->daemon.Replies(
      "GET", "/v1/status",
      {FakeControlDaemon::CloseWithoutReply(), FakeControlDaemon::JSON(f->daemon.status())});
  Status st = f->Run({"connect", "--node", "5"});
  ASSERT_FALSE(st);
  EXPECT_EQ(codeOf(st.error()), 1);
  EXPECT_EQ(errorText(st), "velto invalid input: node 5 is offline");
  EXPECT_EQ(f->daemon.Log().size(), 4u);
  EXPECT_TRUE(f->Out().empty());
}

// The default connect dispatches on the stored last target: each targeted connect makes its own
// attempt, start and retry.
TEST_F(ConnectWithoutDaemon, TheDefaultConnectFollowsTheStoredTarget) {
  const std::string cfg = (dir_.path() / "c.json").string();
  struct Row {
    const char* name;
    std::function<void(state::PersistentState&)> stored;
    std::vector<std::string> bodies;  // the POST bodies in order, the start between the last two
  };
  const std::vector<Row> rows = {
      {"nothing stored", [](state::PersistentState&) {}, {"{}", "{}", "{}"}},
      {"node",
       [](state::PersistentState& st) { st.LastConnect = {.Kind = "node", .Value = "101"}; },
       {"{}", R"({"node":"101"})", R"({"node":"101"})"}},
      {"smart group match",
       [](state::PersistentState& st) {
         st.LastConnect = {
             .Kind = "smart", .Value = "hk", .Match = state::SmartMatch{.Kind = "group"}};
       },
       {"{}", R"({"group":"hk","smart":true})", R"({"group":"hk","smart":true})"}},
      {"smart other match",
       [](state::PersistentState& st) {
         st.LastConnect = {
             .Kind = "smart", .Value = "japan", .Match = state::SmartMatch{.Kind = "region"}};
       },
       {"{}", R"({"selector":"japan"})", R"({"selector":"japan"})"}},
      {"config",
       [&](state::PersistentState& st) { st.LastConnect = {.Kind = "config", .Value = cfg}; },
       {"{}", R"({"config_path":")" + cfg + R"(","type":"auto"})",
        R"({"config_path":")" + cfg + R"(","type":"auto"})"}},
      {"unknown kind",
       [](state::PersistentState& st) { st.LastConnect = {.Kind = "bogus", .Value = "x"}; },
       {"{}", R"({"smart":true})", R"({"smart":true})"}},
      {"profile",
       [](state::PersistentState& st) { st.LastConnect = {.Kind = "profile", .Value = "p1"}; },
       {"{}", "{}"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto f = fixture();
    testing::StateFixture state(f->paths, false);
    ASSERT_TRUE(state.Write(row.stored));
    std::vector<testing::ScriptedReply> replies(row.bodies.size() - 1,
                                                FakeControlDaemon::CloseWithoutReply());
    replies.push_back(FakeControlDaemon::JSON(ConnectedStatus()));
    f->daemon.Replies("POST", "/v1/connect", replies);
    f->daemon.Replies(
        "GET", "/v1/status",
        {FakeControlDaemon::CloseWithoutReply(), FakeControlDaemon::JSON(f->daemon.status())});
    const size_t before = spawned_.size();
    Status st = f->Run({"connect"});
    ASSERT_TRUE(st) << errorText(st);
    std::vector<std::string> want;
    for (size_t i = 0; i < row.bodies.size(); ++i) {
      if (i + 1 == row.bodies.size()) {
        want.push_back("GET /v1/status");
        want.push_back("GET /v1/status");
      }
      want.push_back("POST /v1/connect " + row.bodies[i]);
    }
    EXPECT_EQ(f->daemon.Log(), want);
    EXPECT_EQ(spawned_.size(), before + 1);
  }
}

TEST_F(ConnectWithoutDaemon, AProgramThatExitsOrNeverAnswers) {
  {
    ::setenv("VELTO_FAKE_DAEMON_MODE", "exit1", 1);
    auto f = fixture(/*listen=*/false);
    Status st = f->Run({"connect", "--node", "5"});
    ASSERT_FALSE(st);
    EXPECT_EQ(codeOf(st.error()), 1);
    EXPECT_EQ(errorText(st), "daemon exited before ready: exit status 1: fatal: cannot listen");
  }
  {
    ::setenv("VELTO_FAKE_DAEMON_MODE", "silent", 1);
    auto f = fixture(/*listen=*/false, std::chrono::milliseconds(300));
    Status st = f->Run({"connect", "--node", "5"});
    ASSERT_FALSE(st);
    EXPECT_EQ(codeOf(st.error()), 1);
    EXPECT_TRUE(errorText(st).starts_with("daemon start timed out")) << errorText(st);
  }
}

TEST_F(ConnectWithoutDaemon, DisconnectReportsTheStoppedStatusAndStartsNothing) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"disconnect"}, {"disconnect", "now", "--json"}}) {
    auto f = fixture(/*listen=*/false);
    testing::StateFixture state(f->paths);
    Status st = f->Run(words);
    ASSERT_TRUE(st) << errorText(st);
    const std::string out = f->Out();
    EXPECT_TRUE(out.starts_with("disconnected\n")) << out;
    // The stopped status of the state file: its mode and listeners, no tunnel.
    EXPECT_NE(out.find("\ntunnel:     idle veltovpn\n"), std::string::npos) << out;
    EXPECT_TRUE(spawned_.empty());
  }
}

}  // namespace
}  // namespace velto::app
