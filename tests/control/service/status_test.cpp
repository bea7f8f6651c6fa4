#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/format.h"
#include "control/service/service.h"
#include "control/service/status_fields.h"
#include "engine/interfaces/netmon.h"
#include "support/auto_connect_access.h"
#include "support/io_loop.h"
#include "support/service_fixture.h"

namespace velto::control {
namespace {

namespace fs = std::filesystem;
using testing::FakeRuntime;
using testing::ServiceFixture;

// The status as golden JSON: byte for byte against testdata/status/<name>.json, with the test's
// temporary directory written as "$DIR". VELTO_UPDATE_GOLDEN=1 rewrites the files instead.
void ExpectGolden(const std::string& name, const state::DaemonStatus& st, const fs::path& dir) {
  std::string got = state::MarshalDaemonStatus(st);
  for (size_t at; (at = got.find(dir.string())) != std::string::npos;) {
    got.replace(at, dir.string().size(), "$DIR");
  }
  got += "\n";
  const fs::path file =
      testing::SourceDir() / "tests/control/service/testdata/status" / (name + ".json");
  if (const char* update = std::getenv("VELTO_UPDATE_GOLDEN"); update && *update == '1') {
    fs::create_directories(file.parent_path());
    testing::WriteFile(file, got);
    return;
  }
  ASSERT_TRUE(fs::exists(file)) << file << " is missing; run with VELTO_UPDATE_GOLDEN=1";
  EXPECT_EQ(got, testing::ReadFile(file)) << name;
}

// A small catalog and account that every golden case starts from.
void SeedState(ServiceFixture& f) {
  f.WriteState([](state::PersistentState& st) {
    st.AuthState = "logged_in";
    st.Language = "en-US";
    st.LanguageSource = "explicit";
    st.Catalog.Nodes = {
        state::Node{.ID = "101", .Name = "Tokyo 1", .Region = "JP", .Host = "192.0.2.1"},
        state::Node{.ID = "102", .Name = "Osaka 2", .Region = "JP"},
    };
    st.Catalog.Tabs = {
        state::CatalogTab{.GroupType = "premium",
                          .Groups = {state::CatalogGroup{
                              .ID = 7, .Name = "Japan", .Code = "jp", .NodeIDs = {"101", "102"}}}}};
    st.Catalog.LastUpdated = Time::FromUnix(1699990000);
    st.SelectedNodeID = "Osaka 2";  // a name selects too
    st.LastConnect = state::LastConnectTarget{.Kind = "node", .Value = "101", .NodeID = "101"};
    st.APIBaseURL = "https://api.example.net/v1";
    st.LegacyCustomAPIBaseURLMigrated = true;  // an automatic base URL stays automatic
    st.Mode.Transport = "veltovpn";
    st.Mode.Policy = "global";
  });
}

// Golden statuses come from the cached form without any published observation: no background
// observation may start, so the slow facts (process counters among them) never enter the file.
void Quiet(ServiceFixture& f) { f.svc->background().stopAdmission(); }

TEST(StatusGoldenTest, NoRuntimeWithEachStartUpWord) {
  for (std::string word : {"", "queued", "retrying", "connecting"}) {
    SCOPED_TRACE(word);
    ServiceFixture f;
    SeedState(f);
    ASSERT_TRUE(f.Start());
    Quiet(f);
    f.clock.Advance(std::chrono::seconds(90) + std::chrono::milliseconds(900));
    startupAutoConnectTestAccess::SetState(f.svc->autoConnect(), !word.empty(),
                                           word == "connecting", word == "retrying");
    state::DaemonStatus st = f.svc->status().StatusForCaller({});
    EXPECT_EQ(st.AutoConnectState, word);
    EXPECT_FALSE(st.ProxyRuntimeActive);
    EXPECT_EQ(st.ProxyListeners.size(), 2u);
    ExpectGolden("no_runtime_" + (word.empty() ? std::string("none") : word), st, f.dir.path());
  }
}

TEST(StatusGoldenTest, SmartConnectRuntimeWithMatchAndExitIPs) {
  ServiceFixture f;
  SeedState(f);
  ASSERT_TRUE(f.Start());
  Quiet(f);
  f.controller->snapshot.TunnelState = "connected";
  f.controller->snapshot.VPNAuthorizationState = "authorized";  // blanked for "daemon"
  f.SetRuntime([&](runtimeState& rt) {
    rt.source = "smart";
    rt.target = "JP";
    rt.match = state::SmartMatch{.Kind = "region", .Code = "jp"};
    rt.protocol = "veltovpn";
    rt.connectedSince = f.clock.Now();
    rt.nodeID = "101";
    rt.vpnExitIPs = state::VPNExitIPStatus{.IPv4 = "203.0.113.9", .IPv6 = "2001:db8::9"};
    // Pending: not shown while a runtime runs.
    startupAutoConnectTestAccess::SetState(f.svc->autoConnect(), true, false, false);
  });
  state::DaemonStatus st = f.svc->status().StatusForCaller({});
  EXPECT_EQ(st.AutoConnectState, "");
  ExpectGolden("smart_runtime_connected", st, f.dir.path());
}

TEST(StatusGoldenTest, NodeMissingFromTheCatalogAndTunnelNotConnected) {
  ServiceFixture f;
  SeedState(f);
  ASSERT_TRUE(f.Start());
  Quiet(f);
  f.controller->snapshot.TunnelState = "degraded";
  f.controller->snapshot.TunnelReason = "upstream unreachable";
  f.SetRuntime([&](runtimeState& rt) {
    rt.source = "node";
    rt.target = "9999";
    rt.protocol = "wireguard";
    rt.nodeID = "9999";
    rt.connectedSince = f.clock.Now();
    rt.vpnExitIPs = state::VPNExitIPStatus{.IPv4 = "203.0.113.9"};  // never shown unless connected
  });
  state::DaemonStatus st = f.svc->status().StatusForCaller({});
  ASSERT_TRUE(st.ConnectedNode);
  EXPECT_EQ(st.ConnectedNode->ID, "9999");
  EXPECT_FALSE(st.VPNExitIPs);
  ExpectGolden("node_missing_not_connected", st, f.dir.path());
}

TEST(StatusGoldenTest, FailedLocalTeardown) {
  ServiceFixture f;
  SeedState(f);
  ASSERT_TRUE(f.Start());
  Quiet(f);
  f.controller->snapshot.TunnelState = "connected";
  // An earlier runtime whose close failed: its failure outlives it.
  auto earlier = std::make_shared<runtimeState>();
  auto broken = FakeRuntime::With(0);
  broken->close_error = Error::New("route delete failed");
  earlier->runtime = broken;
  EXPECT_FALSE(testing::AwaitOnLoop(f.svc->runtimes().closeRuntimePACAsync(earlier, false)));
  f.SetRuntime([&](runtimeState& rt) {
    rt.source = "node";
    rt.target = "101";
    rt.protocol = "veltovpn";
    rt.nodeID = "101";
    rt.vpnExitIPs = state::VPNExitIPStatus{.IPv4 = "203.0.113.9"};
  });
  ExpectGolden("failed_local_teardown", f.svc->status().StatusForCaller({}), f.dir.path());
}

TEST(StatusGoldenTest, CustomAndAutomaticAPIURL) {
  ServiceFixture f;
  SeedState(f);
  ASSERT_TRUE(f.Start());
  Quiet(f);
  state::DaemonStatus automatic = f.svc->status().StatusForCaller({});
  EXPECT_EQ(automatic.APIBaseURL.rfind("https://host#", 0), 0u) << automatic.APIBaseURL;
  ExpectGolden("api_url_automatic", automatic, f.dir.path());
  f.WriteState([](state::PersistentState& st) {
    st.CustomAPIBaseURL = "  https://api.custom.example/base  ";
  });
  f.svc->syncStateFromStoreBestEffort();
  state::DaemonStatus custom = f.svc->status().StatusForCaller({});
  EXPECT_EQ(custom.APIBaseURL, "https://api.custom.example/base");
  ExpectGolden("api_url_custom", custom, f.dir.path());
}

TEST(StatusGoldenTest, RecoveringMonitorGivesTheTextAndTheSecondResult) {
  ServiceFixture f;
  SeedState(f);
  ASSERT_TRUE(f.Start());
  Quiet(f);
  f.SetRuntime(
      [&](runtimeState& rt) {
        rt.source = "node";
        rt.target = "101";
        rt.protocol = "veltosocks";
        rt.nodeID = "101";
        rt.listeners = {{"local-socks", "socks5", "127.0.0.1:1080"}};
      },
      FakeRuntime::kMonitorError);
  f.runtime->monitor_error = netmon::ErrRecovering;
  auto [st, second] = f.svc->status().statusAndMonitorErrorForCaller(false, {});
  EXPECT_TRUE(errors::Is(second, netmon::ErrRecovering));
  EXPECT_EQ(st.LastError, "local proxy network monitor is recovering");
  ExpectGolden("monitor_recovering", st, f.dir.path());

  f.runtime->monitor_error = errors::Errorf("watch failed at %s", "https://api.example.net/x");
  auto [stopped, err] = f.svc->status().statusAndMonitorErrorForCaller(false, {});
  EXPECT_EQ(stopped.LastError.rfind("local proxy network monitor stopped; run velto repair or "
                                    "reconnect: watch failed at https://host#",
                                    0),
            0u)
      << stopped.LastError;
}

TEST(StatusGoldenTest, ResolverStatusWithOnlyALookupTime) {
  ServiceFixture f;
  SeedState(f);
  ServiceOptions o = f.Options();
  state::ControlPlaneDNSStatus resolver{.LastLookupAt = Time::FromUnix(1700000000),
                                        .HealthCacheHit = true};
  o.resolverStatus = [&] { return resolver; };
  ASSERT_TRUE(f.Start(std::move(o)));
  Quiet(f);
  state::DaemonStatus st = f.svc->status().StatusForCaller({});
  EXPECT_FALSE(st.ControlPlaneDNS);
  ExpectGolden("resolver_lookup_time_only", st, f.dir.path());
  resolver.LastTier = "dot";
  resolver.LastError = "dial https://dns.example/q: refused";
  st = f.svc->status().StatusForCaller({});
  ASSERT_TRUE(st.ControlPlaneDNS);
  EXPECT_EQ(st.ControlPlaneDNS->LastTier, "dot");
  EXPECT_EQ(st.ControlPlaneDNS->LastError.find("dns.example"), std::string::npos);
}

TEST(StatusGoldenTest, StartTimeInTheFuture) {
  ServiceFixture f;
  SeedState(f);
  ASSERT_TRUE(f.Start());
  Quiet(f);
  f.clock.Set(Time::FromUnix(1600000000));  // the system time stepped back
  state::DaemonStatus st = f.svc->status().StatusForCaller({});
  EXPECT_EQ(st.UptimeSeconds, 0);
  ExpectGolden("start_in_future", st, f.dir.path());
}

// A poller's record filled again over the one before: whatever the earlier status held (a
// connected runtime's node, match, exit IPs and tunnel facts, or none of them), the record reads
// as a status built afresh.
TEST(StatusTest, StatusIntoAnEarlierRecordIsTheFreshStatus) {
  ServiceFixture f;
  SeedState(f);
  ASSERT_TRUE(f.Start());
  Quiet(f);
  auto connect = [&] {
    f.controller->snapshot.TunnelState = "connected";
    f.controller->snapshot.TunnelReason = "handshake done";
    f.SetRuntime([&](runtimeState& rt) {
      rt.source = "smart";
      rt.target = "JP";
      rt.match = state::SmartMatch{.Kind = "region", .Code = "jp"};
      rt.protocol = "veltovpn";
      rt.connectedSince = f.clock.Now();
      rt.nodeID = "101";
      rt.vpnExitIPs = state::VPNExitIPStatus{.IPv4 = "203.0.113.9"};
    });
  };
  const std::pair<const char*, std::function<void()>> steps[] = {
      {"no runtime", [] {}},
      {"connected", connect},
      {"runtime gone, auto-connect queued",
       [&] {
         f.svc->runtimes().setRuntime(nullptr);
         f.controller->snapshot = {};
         startupAutoConnectTestAccess::SetState(f.svc->autoConnect(), true, false, false);
       }},
      {"connected again", connect},
      {"an earlier runtime's close failed",
       [&] {
         auto earlier = std::make_shared<runtimeState>();
         auto broken = FakeRuntime::With(0);
         broken->close_error = Error::New("route delete failed");
         earlier->runtime = broken;
         EXPECT_FALSE(testing::AwaitOnLoop(f.svc->runtimes().closeRuntimePACAsync(earlier, false)));
       }},
  };
  state::DaemonStatus reused;
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    step();
    f.svc->status().StatusForCallerInto({}, reused);
    EXPECT_EQ(state::MarshalDaemonStatus(reused),
              state::MarshalDaemonStatus(f.svc->status().StatusForCaller({})));
  }
}

TEST(StatusTest, AgentVisibilityByCaller) {
  systemProxyAgents agents;
  const Time now = Time::FromUnix(1700000000);
  EXPECT_TRUE(agents.StatusesForCaller({}, now).empty());
  agents.Put("1000", {.SID = "1000", .State = "running"});
  agents.Put("1001", {.SID = "1001", .State = "stale"});
  struct Case {
    std::string name;
    controlCaller caller;
    std::vector<std::string> visible;
    std::string agent;  // the single report, or empty for none
  } cases[] = {
      {"the empty identity of command replies", {}, {"1000", "1001"}, ""},
      {"a per-user socket", {.SID = "1000"}, {"1000", "1001"}, "1000"},
      {"a per-user socket, unknown SID", {.SID = "1002"}, {"1000", "1001"}, ""},
      {"service socket, ordinary user", {.SID = " 1001 ", .IsServicePipe = true}, {"1001"}, "1001"},
      {"service socket, user without a report", {.SID = "1002", .IsServicePipe = true}, {}, ""},
      {"service socket, administrator",
       {.SID = "0", .IsAdmin = true, .IsServicePipe = true},
       {"1000", "1001"},
       ""},
      {"service socket, system account",
       {.SID = "1000", .IsSystem = true, .IsServicePipe = true},
       {"1000", "1001"},
       "1000"},
      {"service socket, administrator whose identity failed",
       {.SID = "1000", .IsAdmin = true, .IsServicePipe = true, .Err = Error::New("partial")},
       {"1000"},
       "1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> visible;
    for (const auto& [sid, r] : agents.StatusesForCaller(c.caller, now)) visible.push_back(sid);
    EXPECT_EQ(visible, c.visible);
    auto one = agents.StatusForCaller(c.caller, now);
    EXPECT_EQ(one ? one->SID : "", c.agent);
  }
}

TEST(StatusTest, OnlyOneVisibleReportIsTheCallersAgent) {
  systemProxyAgents agents;
  agents.Put("1000", {.SID = "1000"});
  auto one = agents.StatusForCaller({.SID = "0", .IsAdmin = true, .IsServicePipe = true},
                                    Time::FromUnix(1700000000));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->SID, "1000");
}

TEST(StatusTest, AReportReadsStaleAfterTwoMinutes) {
  systemProxyAgents agents;
  const Time beat = Time::FromUnix(1700000000);
  agents.Put("1000", {.SID = "1000", .State = "backoff", .LastHeartbeatAt = beat});
  agents.Put("1001", {.SID = "1001", .State = "running"});  // no heartbeat: never stale
  auto at = [&](int seconds) {
    return agents.StatusesForCaller({}, beat.Add(std::chrono::seconds(seconds)));
  };
  EXPECT_EQ(at(120).at("1000").State, "backoff");
  EXPECT_EQ(at(121).at("1000").State, "stale");
  EXPECT_EQ(at(121).at("1001").State, "running");
  EXPECT_EQ(at(0).at("1000").State, "backoff") << "the stored record is unchanged";
}

// The PAC file against the listeners, one row each.
TEST(StatusTest, PACStatusTable) {
  ServiceFixture f;
  ASSERT_TRUE(f.Start());
  const std::string pac = config::ProxyPACFile(f.store.Paths());
  const std::vector<state::Listener> socks = {{"local-socks", "socks5", "127.0.0.1:1080"}};
  const std::vector<state::Listener> http_only = {{"local-http", "http", "127.0.0.1:1080"}};
  state::ModeState mode;
  mode.PACPort = 7070;
  struct Case {
    std::string name;
    std::function<void()> arrange;  // the file
    bool active;
    int64_t pac_port;
    std::vector<state::Listener> listeners;
    std::string want;  // the PAC status JSON, "" for none
  };
  auto write = [&](std::string content) {
    return [&, content] {
      fs::remove_all(pac);
      fs::create_directories(fs::path(pac).parent_path());
      testing::WriteFile(pac, content);
    };
  };
  auto remove = [&] { fs::remove_all(pac); };
  const std::string p = "\"path\":\"" + pac + "\"";
  const std::vector<Case> cases = {
      {"inactive proxy runtime", write("PROXY 127.0.0.1:1080"), false, 7070, socks, ""},
      {"port 0 reads nothing",
       [&] {
         fs::remove_all(pac);
         fs::create_directories(pac);
       },
       true, 0, socks,
       "{\"state\":\"warn\"," + p + ",\"message\":\"pac port is not initialized\"}"},
      {"missing file", remove, true, 7070, socks,
       "{\"state\":\"warn\"," + p + ",\"message\":\"pac file missing\"}"},
      {"a directory in its place",
       [&] {
         fs::remove_all(pac);
         fs::create_directories(pac);
       },
       true, 7070, socks, "error"},
      {"endpoint found and matching",
       write("var proxy = \"PROXY 127.0.0.1:1080; SOCKS 127.0.0.1:1080;\";"), true, 7070, socks,
       "{\"state\":\"ok\"," + p +
           ",\"proxy_address\":\"127.0.0.1:1080\",\"proxy_port\":1080,"
           "\"active_listener_address\":\"127.0.0.1:1080\",\"active_listener_port\":1080}"},
      {"endpoint not found", write("function FindProxyForURL() { return \"DIRECT\"; }"), true, 7070,
       socks,
       "{\"state\":\"warn\"," + p +
           ",\"active_listener_address\":\"127.0.0.1:1080\",\"active_listener_port\":1080,"
           "\"message\":\"pac proxy port not found\"}"},
      {"endpoint differs from the listener",
       write("var proxy = \"PROXY 127.0.0.1:2080; SOCKS 127.0.0.1:2080;\";"), true, 7070, socks,
       "{\"state\":\"warn\"," + p +
           ",\"proxy_address\":\"127.0.0.1:2080\",\"proxy_port\":2080,"
           "\"active_listener_address\":\"127.0.0.1:1080\",\"active_listener_port\":1080,"
           "\"message\":\"pac proxy endpoint differs from active listener\"}"},
      {"no socks5 listener", write("var proxy = \"PROXY 127.0.0.1:1080; SOCKS 127.0.0.1:1080;\";"),
       true, 7070, http_only,
       "{\"state\":\"warn\"," + p +
           ",\"proxy_address\":\"127.0.0.1:1080\",\"proxy_port\":1080,"
           "\"message\":\"active socks5 listener not found\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    mode.PACPort = c.pac_port;
    std::optional<state::PACStatus> got = f.svc->pac().observeStatus(c.listeners, c.active, mode);
    if (c.want.empty()) {
      EXPECT_FALSE(got);
    } else if (c.want == "error") {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->State, "error");
      EXPECT_EQ(got->Message.rfind("pac file read failed: ", 0), 0u) << got->Message;
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(json::Marshal(*got), c.want);
    }
  }
}

TEST(StatusTest, CatalogRefreshWordAndAPIURLHelpers) {
  ServiceFixture f;
  ASSERT_TRUE(f.Start());
  EXPECT_EQ(f.svc->catalogRefresh().StatusWord(false, false), "fresh");
  EXPECT_EQ(f.svc->catalogRefresh().StatusWord(true, false), "stale");
  EXPECT_EQ(f.svc->catalogRefresh().StatusWord(true, true), "failed");
  f.svc->catalogRefresh().SetLastError("  catalog fetch failed ");
  EXPECT_EQ(f.svc->status().StatusForCaller({}).CatalogRefresh, "failed");
  state::PersistentState st;
  EXPECT_EQ(statusAPIBaseURL(st), "");
}

}  // namespace
}  // namespace velto::control
