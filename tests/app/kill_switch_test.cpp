// The kill-switch command against the fake control daemon: the requests each set of words
// sends, the output, the usage errors that come before any request, and the state file's status
// when no daemon answers.
#include <gtest/gtest.h>

#include <thread>

#include "app/app.h"
#include "app/app_fixture.h"
#include "base/clock.h"
#include "support/state_fixture.h"

namespace velto::app {
namespace {

using Words = std::vector<std::string>;
using velto::testing::FakeControlDaemon;

state::KillSwitchStatus ksStatus(bool enabled, std::string mode, std::string guard,
                                 bool allow_lan = false) {
  state::KillSwitchStatus s;
  s.Enabled = enabled;
  s.Mode = std::move(mode);
  s.Guard = std::move(guard);
  s.Platform = "linux";
  s.BlockMode = "ordinary-non-tunnel-block";
  s.AllowLAN = allow_lan;
  s.LANPolicy = "private-subnets";
  s.LANDiscovery = {"mdns", "llmnr"};
  return s;
}

std::string jsonOf(const state::KillSwitchStatus& s) {
  StringWriter w;
  EXPECT_TRUE(writeJSON(w, s));
  return w.str();
}

const state::KillSwitchStatus kOn = ksStatus(true, "on", "active");
const state::KillSwitchStatus kLockdown = ksStatus(true, "lockdown", "active");
const state::KillSwitchStatus kOff = ksStatus(false, "off", "inactive");
// What every changing route answers in these tests.
const state::KillSwitchStatus kReply = ksStatus(true, "on", "active", true);

const char* kReplyText =
    "kill_switch: on\nguard: active\nplatform: linux\nblock_mode: ordinary-non-tunnel-block\n"
    "allow_lan: on\nlan_policy: private-subnets\nlan_discovery: mdns,llmnr\n";
const char* kReplyLANText =
    "allow_lan: on\nlan_policy: private-subnets\nlan_discovery: mdns,llmnr\n";

TEST(KillSwitchCommand, WordsRequestsAndOutput) {
  struct Case {
    const char* where;
    Words words;
    state::KillSwitchStatus current;  // what GET "/v1/kill-switch" answers
    std::vector<std::string> log;
    std::string out;  // empty: the JSON of the record below
    const state::KillSwitchStatus* json = nullptr;
  } cases[] = {
      {"status by default",
       {"kill-switch"},
       kOn,
       {"GET /v1/kill-switch"},
       "kill_switch: on\nguard: active\nplatform: linux\nblock_mode: ordinary-non-tunnel-block\n"
       "allow_lan: off\nlan_policy: private-subnets\nlan_discovery: mdns,llmnr\n"},
      {"--json alone is the status",
       {"kill-switch", "--json"},
       kLockdown,
       {"GET /v1/kill-switch"},
       "",
       &kLockdown},
      {"status --json prints the same record",
       {"kill-switch", "status", "--json"},
       kLockdown,
       {"GET /v1/kill-switch"},
       "",
       &kLockdown},
      {"on leaves lockdown through the mode route",
       {"kill-switch", "on"},
       kLockdown,
       {"GET /v1/kill-switch", R"(POST /v1/kill-switch/mode {"mode":"on"})"},
       kReplyText},
      {"on while on is the plain enable",
       {"kill-switch", "on"},
       kOn,
       {"GET /v1/kill-switch", R"(POST /v1/kill-switch {"enabled":true})"},
       kReplyText},
      {"on while off is the plain enable",
       {"kill-switch", "on"},
       kOff,
       {"GET /v1/kill-switch", R"(POST /v1/kill-switch {"enabled":true})"},
       kReplyText},
      {"ON resolves to on",
       {"kill-switch", "ON", "--json"},
       kOff,
       {"GET /v1/kill-switch", R"(POST /v1/kill-switch {"enabled":true})"},
       "",
       &kReply},
      {"off",
       {"kill-switch", "off"},
       kOn,
       {R"(POST /v1/kill-switch {"enabled":false})"},
       kReplyText},
      {"lockdown",
       {"kill-switch", "lockdown"},
       kOn,
       {R"(POST /v1/kill-switch/mode {"mode":"lockdown"})"},
       kReplyText},
      {"lock resolves to lockdown",
       {"kill-switch", "lock"},
       kOn,
       {R"(POST /v1/kill-switch/mode {"mode":"lockdown"})"},
       kReplyText},
      {"allow-lan shows the three LAN lines",
       {"kill-switch", "allow-lan"},
       kReply,
       {"GET /v1/kill-switch"},
       kReplyLANText},
      {"allow-lan on",
       {"kill-switch", "allow-lan", "on"},
       kOff,
       {R"(POST /v1/kill-switch/allow-lan {"enabled":true})"},
       kReplyLANText},
      {"allow-lan off --json prints the whole record",
       {"kill-switch", "allow-lan", "off", "--json"},
       kOff,
       {R"(POST /v1/kill-switch/allow-lan {"enabled":false})"},
       "",
       &kReply},
  };
  for (const Case& c : cases) {
    DaemonAppFixture f;
    f.daemon.Answer("GET", "/v1/kill-switch", c.current);
    for (const char* route :
         {"/v1/kill-switch", "/v1/kill-switch/mode", "/v1/kill-switch/allow-lan"}) {
      f.daemon.Answer("POST", route, kReply);
    }
    Status st = f.Run(c.words);
    ASSERT_TRUE(st) << c.where << ": " << st.error().Message();
    EXPECT_EQ(f.daemon.Log(), c.log) << c.where;
    EXPECT_EQ(f.Out(), c.json != nullptr ? jsonOf(*c.json) : c.out) << c.where;
  }
}

TEST(KillSwitchCommand, UsageErrorsAndHelpSendNothing) {
  struct Case {
    const char* where;
    Words words;
    bool tty;
    int code;
    std::string err;  // the exit error's text; for help, a line the topic holds
  } cases[] = {
      {"an option first makes status the subcommand",
       {"kill-switch", "--json", "status"},
       false,
       2,
       "kill-switch status accepts no positional arguments"},
      {"a positional word after off",
       {"kill-switch", "off", "now"},
       false,
       2,
       "kill-switch off accepts no positional arguments"},
      {"an ambiguous prefix without a terminal",
       {"kill-switch", "o"},
       false,
       2,
       "ambiguous kill-switch subcommand \"o\": off, on"},
      {"an ambiguous prefix with --json at a terminal",
       {"kill-switch", "o", "--json"},
       true,
       2,
       "ambiguous kill-switch subcommand \"o\": off, on"},
      {"an empty subcommand word",
       {"kill-switch", ""},
       false,
       2,
       "unknown kill-switch subcommand \"\""},
      {"allow-lan's positional check",
       {"kill-switch", "allow-lan", "on", "x"},
       false,
       2,
       "kill-switch allow-lan on accepts no positional arguments"},
      {"an unknown allow-lan word",
       {"kill-switch", "allow-lan", "maybe"},
       false,
       2,
       "unknown kill-switch allow-lan subcommand \"maybe\""},
      {"help after on", {"kill-switch", "on", "-h"}, false, 0, "kill-switch"},
      {"help after allow-lan on",
       {"kill-switch", "allow-lan", "on", "--help"},
       false,
       0,
       "kill-switch"},
  };
  for (const Case& c : cases) {
    DaemonAppFixture f(TestDeps(), true, c.tty);
    Status st = f.Run(c.words);
    if (c.code == 0) {
      ASSERT_TRUE(st) << c.where << ": " << st.error().Message();
      EXPECT_NE(f.Out().find(c.err), std::string::npos) << c.where << ": " << f.Out();
      EXPECT_NE(f.Out().find("lockdown"), std::string::npos) << c.where << ": " << f.Out();
    } else {
      ASSERT_FALSE(st) << c.where;
      EXPECT_EQ(codeOf(st.error()), c.code) << c.where;
      EXPECT_EQ(exitStatus(st.error()).second, c.err) << c.where;
    }
    EXPECT_TRUE(f.daemon.Log().empty()) << c.where;
  }
}

TEST(KillSwitchCommand, DaemonErrorsMapToExitCodes) {
  struct Case {
    const char* where;
    Words words;
    std::string method, path;
    velto::testing::ScriptedReply reply;
    int code;
    std::string err;  // the start of the error text
  } cases[] = {
      {"a version mismatch",
       {"kill-switch", "off"},
       "POST",
       "/v1/kill-switch",
       FakeControlDaemon::ErrorReply(409, "control version mismatch: client=2 server=1"),
       3,
       "velto control version mismatch"},
      {"401",
       {"kill-switch", "off"},
       "POST",
       "/v1/kill-switch",
       FakeControlDaemon::ErrorReply(401, "not allowed"),
       4,
       "velto authentication error"},
      {"403 on the status read",
       {"kill-switch"},
       "GET",
       "/v1/kill-switch",
       FakeControlDaemon::ErrorReply(403, "not allowed"),
       4,
       "velto authentication error"},
      {"501",
       {"kill-switch", "allow-lan", "on"},
       "POST",
       "/v1/kill-switch/allow-lan",
       FakeControlDaemon::ErrorReply(501, "kill-switch guard is not available"),
       1,
       "velto control route not implemented"},
      {"a daemon without the mode route",
       {"kill-switch", "lockdown"},
       "POST",
       "/v1/kill-switch/mode",
       FakeControlDaemon::NotFound(),
       1,
       "velto control route not implemented: Velto daemon is too old for kill-switch modes; "
       "update Velto CLI"},
  };
  for (const Case& c : cases) {
    DaemonAppFixture f;
    f.daemon.On(c.method, c.path, c.reply);
    Status st = f.Run(c.words);
    ASSERT_FALSE(st) << c.where;
    EXPECT_EQ(codeOf(st.error()), c.code) << c.where;
    EXPECT_TRUE(exitStatus(st.error()).second.starts_with(c.err))
        << c.where << ": " << exitStatus(st.error()).second;
    EXPECT_EQ(f.Out(), "") << c.where;
  }
}

TEST(KillSwitchCommand, WithoutADaemonTheStatusComesFromTheStateFile) {
  struct Case {
    const char* where;
    state::KillSwitchState stored;
    std::string want;
  } cases[] = {
      {"enabled in lockdown without LAN access",
       {.Enabled = true, .Mode = "lockdown"},
       "kill_switch: lockdown\n"
       "guard: unenforced\n"
       "block_mode: ordinary-non-tunnel-block\n"
       "allow_lan: off\n"
       "lan_policy: private-subnets\n"
       "lan_discovery: mdns,llmnr\n"
       "last_error: kill-switch guard is not active\n"},
      {"disabled",
       {.Enabled = false},
       "kill_switch: off\n"
       "guard: inactive\n"
       "block_mode: ordinary-non-tunnel-block\n"
       "allow_lan: off\n"
       "lan_policy: private-subnets\n"
       "lan_discovery: mdns,llmnr\n"},
  };
  for (const Case& c : cases) {
    DaemonAppFixture f(TestDeps(), /*listen=*/false);
    velto::testing::StateFixture stored(f.paths);
    ASSERT_TRUE(stored.Write([&c](state::PersistentState& st) { st.KillSwitch = c.stored; }));
    ASSERT_TRUE(f.Run({"kill-switch"})) << c.where;
    EXPECT_EQ(f.Out(), c.want) << c.where;

    // A change needs the daemon: "on" reads the local status first, then fails.
    Status on = f.Run({"kill-switch", "on"});
    ASSERT_FALSE(on) << c.where;
    EXPECT_EQ(codeOf(on.error()), 1) << c.where;
    EXPECT_TRUE(exitStatus(on.error()).second.starts_with("velto daemon unavailable"))
        << exitStatus(on.error()).second;

    // An authoritative service that does not answer: no state file.
    f.service = true;
    Status status = f.Run({"kill-switch", "status"});
    ASSERT_FALSE(status) << c.where;
    EXPECT_EQ(codeOf(status.error()), 1) << c.where;
    EXPECT_TRUE(exitStatus(status.error()).second.starts_with("velto daemon unavailable"));
  }
}

// A daemon that takes the connection and never answers is there, not stopped: after the
// client's 30 s on the App's clock, neither the status nor a change falls back to the state
// file, and both fail with exit code 1.
TEST(KillSwitchCommand, AStalledDaemonFailsAfterTheLimit) {
  for (const Words& words : {Words{"kill-switch"}, Words{"kill-switch", "off"}}) {
    FakeClock clock;
    Deps deps{.clock = clock};
    DaemonAppFixture f(std::move(deps), true);
    velto::testing::StateFixture stored(f.paths);
    f.daemon.On("GET", "/v1/kill-switch", FakeControlDaemon::Stall());
    f.daemon.On("POST", "/v1/kill-switch", FakeControlDaemon::Stall());
    Status st;
    std::thread run([&] { st = f.Run(words); });
    ASSERT_TRUE(f.daemon.server().WaitForRequests("", 1));
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(std::chrono::seconds(30));
    run.join();
    ASSERT_FALSE(st) << words.back();
    EXPECT_EQ(codeOf(st.error()), 1) << words.back();
    EXPECT_TRUE(exitStatus(st.error()).second.starts_with("velto daemon unavailable"))
        << exitStatus(st.error()).second;
    EXPECT_EQ(f.Out(), "") << words.back();
  }
}

}  // namespace
}  // namespace velto::app
