// The repair, doctor and trace commands against the fake control daemon: the requests in order,
// the areas a daemon leaves out, the overall word, and the reports built in the command's own
// process when no daemon answers.
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/app_fixture.h"
#include "control/api/records.h"
#include "diag/diag.h"
#include "platform/sysproxy/sysproxy.h"
#include "support/state_fixture.h"

namespace velto::app {
namespace {

using Words = std::vector<std::string>;
using Log = std::vector<std::string>;
using velto::testing::FakeControlDaemon;

// Runs the commands through a DaemonAppFixture, whose fake daemon replies as a test has set up per
// method and path and logs requests as method, path and body. A test sets its replies, runs the
// command, then compares the log, the output or the error. An empty log shows that the command
// ended before it asked the daemon anything. The four constants here are the log entries of a
// plain repair in sending order; the first two carry an empty JSON object, the last two no body.
const char* kProxyRepair = "POST /v1/proxy/repair {}";
const char* kKillSwitchRepair = "POST /v1/kill-switch/repair {}";
const char* kHelperRepair = "POST /v1/control-plane/helper/repair";
const char* kVPNRepair = "POST /v1/vpn/repair";

// The guard word is set apart from the flag, so a test can describe a kill switch that is enabled
// while its guard is not active.
state::KillSwitchStatus guard(bool enabled, std::string word) {
  state::KillSwitchStatus ks;
  ks.Enabled = enabled;
  ks.Mode = enabled ? "on" : "off";
  ks.Guard = std::move(word);
  return ks;
}

// Every area answering; a test changes what it needs.
void answerAll(FakeControlDaemon& d, const std::string& proxy, const state::VPNRepairResult& vpn,
               const state::KillSwitchStatus& ks) {
  d.Answer("POST", "/v1/proxy/repair", state::ProxyRepairResult{.Result = proxy});
  d.Answer("POST", "/v1/kill-switch/repair", ks);
  d.Answer("POST", "/v1/control-plane/helper/repair",
           state::ControlPlaneHelperRepairResult{.Result = "already_ok"});
  d.Answer("POST", "/v1/vpn/repair", vpn);
}

TEST(RepairCommand, AreasInOrderAndTheirText) {
  DaemonAppFixture f;
  // The DNS outcome travels inside the VPN result but gets a line of its own. Only TransportsReset
  // is set, so the other counter prints as 0. Values start at column 23, which is the longest
  // label, control_plane_helper with its colon, plus two spaces.
  answerAll(f.daemon, "already_ok",
            {.Result = "repaired",
             .Reason = "routes restored",
             .DNS = state::DNSRepairResult{.Result = "repaired", .TransportsReset = 2}},
            guard(true, "active"));
  ASSERT_TRUE(f.Run({"repair"}));
  EXPECT_EQ(f.daemon.Log(), (Log{kProxyRepair, kKillSwitchRepair, kHelperRepair, kVPNRepair}));
  EXPECT_EQ(f.Out(),
            "result:                repaired\n"
            "proxy:                 already_ok\n"
            "vpn:                   repaired (routes restored)\n"
            "dns:                   repaired (transports_reset=2 inflight_interrupted=0)\n"
            "kill_switch:           on guard=active\n"
            "control_plane_helper:  already_ok\n");
}

// A 501 reply means that the daemon has no such area. The command goes on to the next request,
// succeeds, and drops the area from text and JSON alike, unlike a 500, which fails the whole
// repair.
TEST(RepairCommand, RoutesNotImplementedLeaveTheirAreasOut) {
  for (bool json : {false, true}) {
    DaemonAppFixture f;
    answerAll(f.daemon, "already_ok", {.Result = "noop"}, guard(false, "inactive"));
    // Set after answerAll, so these replies take the place of the answers it gave for the two
    // routes.
    f.daemon.On("POST", "/v1/kill-switch/repair",
                FakeControlDaemon::ErrorReply(501, "kill-switch guard is not available"));
    f.daemon.On("POST", "/v1/control-plane/helper/repair",
                FakeControlDaemon::ErrorReply(501, "no helper on this platform"));
    Words words{"repair"};
    if (json) words.push_back("--json");
    ASSERT_TRUE(f.Run(words));
    EXPECT_EQ(f.daemon.Log(), (Log{kProxyRepair, kKillSwitchRepair, kHelperRepair, kVPNRepair}));
    const std::string out = f.Out();
    EXPECT_EQ(out.find("kill_switch"), std::string::npos) << out;
    EXPECT_EQ(out.find("control_plane_helper"), std::string::npos) << out;
    // Text labels end in a colon while JSON keys are quoted, hence the two patterns. Finding the
    // VPN area also shows that the two names above are missing from a real report and not from
    // empty output.
    EXPECT_NE(out.find(json ? "\"vpn\"" : "vpn:"), std::string::npos) << out;
  }
}

// The overall word is the most severe one among the areas, and on a tie the earlier area keeps it.
// In the second case no area reports trouble by its word: already_ok and noop come in, but the
// enabled kill switch with an inactive guard turns the result into verify_failed.
TEST(RepairCommand, OverallWord) {
  struct Case {
    const char* where;
    std::string proxy;
    state::VPNRepairResult vpn;
    state::KillSwitchStatus ks;
    std::string want;
  } cases[] = {
      {"already_ok over noop with an active guard",
       "already_ok",
       {.Result = "noop"},
       guard(true, "active"),
       "already_ok"},
      {"an enabled guard that is not active",
       "already_ok",
       {.Result = "noop"},
       guard(true, "inactive"),
       "verify_failed"},
      {"equal severity: the earlier area keeps it",
       "triggered",
       {.Result = "repaired"},
       guard(false, "inactive"),
       "triggered"},
      {"the VPN's DNS part counts",
       "externally_managed",
       {.Result = "already_ok", .DNS = state::DNSRepairResult{.Result = "failed"}},
       guard(false, "inactive"),
       "failed"},
      {"a word outside the list never wins",
       "something_else",
       {.Result = "noop"},
       guard(false, "inactive"),
       "noop"},
  };
  for (const Case& c : cases) {
    DaemonAppFixture f;
    answerAll(f.daemon, c.proxy, c.vpn, c.ks);
    // Replaces the already_ok from answerAll, which could otherwise decide the last case, where
    // noop is expected. With noop here, the areas listed in the case settle the word.
    f.daemon.Answer("POST", "/v1/control-plane/helper/repair",
                    state::ControlPlaneHelperRepairResult{.Result = "noop"});
    ASSERT_TRUE(f.Run({"repair", "--json"})) << c.where;
    // The result is the first key, and matching through its closing quote and comma pins the whole
    // word.
    EXPECT_TRUE(f.Out().starts_with("{\n  \"result\": \"" + c.want + "\",")) << c.where << "\n"
                                                                             << f.Out();
  }
}

// Separates two exits: a failure reported by the daemon gives code 1 and passes on the daemon's
// own message, while a bad command line gives code 2.
TEST(RepairCommand, ErrorsAndUsage) {
  {
    DaemonAppFixture f;
    answerAll(f.daemon, "already_ok", {}, guard(false, "inactive"));
    f.daemon.On("POST", "/v1/vpn/repair", FakeControlDaemon::ErrorReply(500, "routes are gone"));
    Status st = f.Run({"repair"});
    ASSERT_FALSE(st);
    EXPECT_EQ(codeOf(st.error()), 1);
    EXPECT_EQ(exitStatus(st.error()).second, "routes are gone");
    // The VPN request is the last of the four, so three good answers were already in hand, yet no
    // partial report is printed.
    EXPECT_EQ(f.Out(), "");
  }
  struct Case {
    Words words;
    std::string err;
  } usage[] = {
      {{"repair", "x"}, "repair does not accept positional arguments"},
      {{"repair", "--json", "now"}, "repair does not accept positional arguments"},
  };
  for (const Case& c : usage) {
    DaemonAppFixture f;
    Status st = f.Run(c.words);
    ASSERT_FALSE(st);
    EXPECT_EQ(codeOf(st.error()), 2);
    EXPECT_EQ(exitStatus(st.error()).second, c.err);
    // Arguments are checked before the first request, so a mistyped repair changes nothing in the
    // daemon.
    EXPECT_TRUE(f.daemon.Log().empty());
  }
}

// With --force the command reads the desired system proxy from the daemon and does the proxy part
// itself on the in-memory platform. The GET takes the place of the proxy POST in the log, and the
// other three requests follow as usual.
TEST(RepairCommand, ForceOnLinuxRepairsTheProxyLocally) {
  platform::sysproxy::UserProxyStore store;
  Deps deps = TestDeps();
  deps.proxyRepairPlatform = memoryProxyRepairPlatform(store);
  DaemonAppFixture f(std::move(deps));
  // The daemon's proxy route would say triggered, so the already_ok found under the proxy key must
  // come from the local repair.
  answerAll(f.daemon, "triggered", {.Result = "noop"}, guard(false, "inactive"));
  f.daemon.Answer("GET", "/v1/proxy/system-proxy/desired",
                  control::api::SystemProxyDesiredResponse{.Managed = false});
  ASSERT_TRUE(f.Run({"repair", "--force", "--json"}));
  EXPECT_EQ(f.daemon.Log(), (Log{"GET /v1/proxy/system-proxy/desired", kKillSwitchRepair,
                                 kHelperRepair, kVPNRepair}));
  EXPECT_NE(f.Out().find("\"proxy\": {\n    \"result\": \"already_ok\""), std::string::npos)
      << f.Out();
}

TEST(RepairCommand, TheHookStandsForTheRepair) {
  Deps deps = TestDeps();
  bool forced = false;
  // The hook has to be in place before deps is moved into the fixture. It writes to forced by
  // reference, so that variable is declared ahead of the fixture and outlives it.
  Doubles(deps).on.repairHook = [&forced](App&, const Context&,
                                           bool force) -> Result<repairResult> {
    forced = force;
    return repairResult{.Result = "noop"};
  };
  DaemonAppFixture f(std::move(deps));
  ASSERT_TRUE(f.Run({"repair", "--force"}));
  EXPECT_TRUE(forced);
  // The hook's result is still printed by the command, and areas it leaves unset get no line.
  EXPECT_EQ(f.Out(), "result:  noop\n");
  EXPECT_TRUE(f.daemon.Log().empty());
}

// When the doctor request gets no reply, the command asks for the status, also without success,
// then builds the report itself and still returns success.
TEST(DoctorCommand, ADaemonThatClosesEveryConnectionGetsTheLocalReport) {
  for (bool json : {false, true}) {
    DaemonAppFixture f;
    // Requests are logged even though no reply is sent, which is what lets the test see both
    // attempts.
    f.daemon.CloseEveryConnection();
    Words words{"doctor"};
    if (json) words.push_back("--json");
    ASSERT_TRUE(f.Run(words));
    Log want{"POST /v1/doctor {}", "GET /v1/status"};
    if (!json) want.push_back("GET /v1/status");  // the text's own status for the live rows
    EXPECT_EQ(f.daemon.Log(), want);
    EXPECT_TRUE(f.Out().starts_with(json ? "{\n  \"overall\": " : "overall:")) << f.Out();
  }
}

TEST(DoctorCommand, ADaemonsReportIsRephrasedFromItsLiveStatus) {
  DaemonAppFixture f;
  state::DaemonStatus& st = f.daemon.status();
  st.Mode.Transport = "auto";
  st.TunnelKind = "veltovpn";
  st.TunnelState = "connected";
  // Keeps the test meaningful: if both summaries were equal, a report passed on unchanged would
  // satisfy the final comparison too.
  ASSERT_NE(st.ModeSummaryText(), st.Mode.RuntimeFullSummary());
  const std::string tail = " local_network=" + st.Mode.EffectiveLocalNetwork().str();
  // The runtime check carries the full summary as the daemon would phrase it. The command swaps
  // that part for the mode summary of the live status and keeps the words before it and the
  // local_network tail after it.
  state::DoctorReport report{
      .Overall = "ok",
      .Checks = {{"daemon", "ok", "running pid=4100"},
                 {"runtime", "ok", "connected mode=" + st.Mode.RuntimeFullSummary() + tail}}};
  f.daemon.Answer("POST", "/v1/doctor", report);
  f.daemon.ServeStatus();
  ASSERT_TRUE(f.Run({"doctor"}));
  EXPECT_EQ(f.daemon.Log(), (Log{"POST /v1/doctor {}", "GET /v1/status"}));
  EXPECT_EQ(f.Out(),
            "overall:  ok\n- daemon   ok (running pid=4100)\n- runtime  ok (connected mode=" +
                st.ModeSummaryText() + tail + ")\n");
}

// A missing target is an error even on a terminal, and --json makes no difference.
TEST(TraceCommand, UsageErrors) {
  struct Case {
    Words words;
    bool tty;
    std::string err;
  } cases[] = {
      {{"trace", "a", "b"}, false, "trace requires exactly one target argument"},
      {{"trace"}, false, "missing required argument: <target>"},
      {{"trace", "--json"}, true, "missing required argument: <target>"},
  };
  for (const Case& c : cases) {
    // The daemon does listen here, so the empty log means that no request was sent, not that none
    // could get through.
    DaemonAppFixture f(TestDeps(), true, c.tty);
    Status st = f.Run(c.words);
    ASSERT_FALSE(st);
    EXPECT_EQ(codeOf(st.error()), 2);
    // Only the end is compared, so other text may come before the message.
    EXPECT_TRUE(exitStatus(st.error()).second.ends_with(c.err)) << exitStatus(st.error()).second;
    EXPECT_EQ(f.Out(), "");  // never a prompt
    EXPECT_TRUE(f.daemon.Log().empty());
  }
}

// The leading space and the capital letter reach the daemon untouched: the command neither trims
// nor lowercases the target.
TEST(TraceCommand, APositionalTargetGoesOutAsTyped) {
  DaemonAppFixture f;
  f.daemon.Answer("POST", "/v1/trace",
                  state::TraceDecision{.Target = " Example.test:443", .Route = "tunnel"});
  ASSERT_TRUE(f.Run({"trace", " Example.test:443"}));
  EXPECT_EQ(f.daemon.Log(), (Log{R"(POST /v1/trace {"target":" Example.test:443"})"}));
  EXPECT_NE(f.Out().find("route:"), std::string::npos) << f.Out();
}

TEST(TraceCommand, WithoutADaemonTheDecisionComesFromTheStoppedStatus) {
  DaemonAppFixture f(TestDeps(), /*listen=*/false);
  // Opened on the fixture's own paths, so it reads the same stored state as the command under
  // test.
  velto::testing::StateFixture stored(f.paths);
  ASSERT_TRUE(f.Run({"trace", "192.168.1.20"}));
  auto loaded = stored.Load();
  ASSERT_TRUE(loaded);
  StringWriter want;
  // The expected text comes from the same builder and writer, so the test pins their inputs, no
  // live route and a stopped status made from the stored state, and not the wording of the report.
  writeTraceText(want, diag::BuildTraceDecisionWithLiveRoute("192.168.1.20", std::nullopt,
                                                             f.app->stoppedStatus(*loaded)));
  EXPECT_EQ(f.Out(), want.str());
}

}  // namespace
}  // namespace velto::app
