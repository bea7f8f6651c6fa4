// The launch sequence on the service's fakes: what each kind of connect commits, what each
// failing step leaves behind, the refusals that leave the live runtime alone and the automatic
// fallback from WireGuard to veltovpn.
#include <gtest/gtest.h>

#include "base/sentinels.h"
#include "connect_fixture.h"
#include "support/io_loop.h"
#include "support/scripted_connect_seams.h"
#include "support/wait.h"

namespace velto::control::connecttest {
namespace {

using velto::testing::FakeRuntime;

// Imports the standard veltosocks document under the given name. A failed import is reported and
// gives an empty profile, so the caller goes on to fail its own checks instead of reading a result
// that holds no value.
state::Profile ImportProfile(ConnectFixture& c, const std::string& name) {
  Result<state::Profile> p = c.f.svc->profiles().ImportContent("", name, "", {}, VeltosocksDoc());
  EXPECT_TRUE(p) << p.error().Message();
  return p ? *p : state::Profile{};
}

TEST(ConnectCommitTest, EachKindWritesItsRow) {
  ConnectFixture c;
  // The old domain is there so that the node rows can show the new one being put in front of it.
  c.f.WriteState([](state::PersistentState& st) {
    ProxyMode(st);
    st.APIDomains = {"https://old.example"};
  });
  ASSERT_TRUE(c.Start());
  const std::string path = c.WriteFile("node.json", VeltosocksDoc(1090));
  const state::Profile prof = ImportProfile(c, "work");
  // Puts values into the store that a commit must overwrite. A connected node "55" and an old
  // error make an empty field afterwards proof that it was cleared, not that it had never been
  // set.
  auto reset = [&](const std::string& selected_node, const std::string& selected_profile,
                   state::LastConnectTarget last) {
    c.f.WriteState([&](state::PersistentState& st) {
      st.SelectedNodeID = selected_node;
      st.SelectedProfileID = selected_profile;
      st.ConnectedNodeID = "55";
      st.LastError = "earlier failure";
      st.LastConnect = last;
    });
  };
  // connect prepares the store and runs the connect; the other fields are the state expected after
  // the commit. The rows run in order on one service, so each connect also replaces the runtime of
  // the row before.
  struct Row {
    std::string name;
    std::function<Result<state::DaemonStatus>()> connect;
    state::LastConnectTarget last;
    std::string selected_node, selected_profile, connected_node;
  };
  state::SmartMatch region{.Kind = "region", .Code = "jp"};
  const std::vector<Row> rows = {
      {"configuration file",
       [&] {
         // A file connect leaves the selected node "7" alone but clears the connected node, since
         // no catalog node is behind the file.
         reset("7", "", {});
         return velto::testing::AwaitOnLoop(c.conn().ConnectConfig(Bg(), path, "auto"));
       },
       {.Kind = "config", .Value = path},
       "7",
       "",
       ""},
      {"profile, select on",
       [&] {
         // The profile is asked for by name, while the recorded target and the selection hold its
         // ID. Selecting it clears the selected node.
         reset("7", "", {});
         return velto::testing::AwaitOnLoop(c.conn().connectProfile(Bg(), "work", false));
       },
       {.Kind = "profile", .Value = prof.ID},
       "",
       prof.ID,
       ""},
      // A selection naming no profile falls through to the recorded target: select off.
      {"profile, select off",
       [&] {
         // The profile connects from the last target, and the selection that names nothing stays
         // as it was: this path does not select.
         reset("", "gone", {.Kind = "profile", .Value = prof.ID});
         return velto::testing::AwaitOnLoop(c.conn().ConnectDefault(Bg()));
       },
       {.Kind = "profile", .Value = prof.ID},
       "",
       "gone",
       ""},
      {"smart resolved by node ID",
       [&] {
         reset("7", prof.ID, {});
         // The payload says the query was matched by node ID. It is then recorded as a plain
         // "node" target 101 without a match, although the caller asked for "jp".
         c.smart_payload = NodePayload("101", state::SmartMatch{.Kind = "node-id", .ID = 101});
         return velto::testing::AwaitOnLoop(c.conn().ConnectSmart(Bg(), "jp"));
       },
       {.Kind = "node", .Value = "101", .NodeID = "101"},
       "101",
       "",
       "101"},
      {"smart, another match",
       [&] {
         reset("7", prof.ID, {});
         // A region match stays a "smart" target: the query is stored with its blanks, next to the
         // node it led to and the match itself.
         c.smart_payload = NodePayload("102", region);
         return velto::testing::AwaitOnLoop(c.conn().ConnectSmart(Bg(), " jp "));
       },
       {.Kind = "smart", .Value = " jp ", .NodeID = "102", .Match = region},
       "102",
       "",
       "102"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Result<state::DaemonStatus> st = r.connect();
    ASSERT_TRUE(st) << st.error().Message();
    const state::PersistentState saved = c.Saved();
    EXPECT_EQ(saved.LastConnect.Kind, r.last.Kind);
    EXPECT_EQ(saved.LastConnect.Value, r.last.Value);
    EXPECT_EQ(saved.LastConnect.NodeID, r.last.NodeID);
    // Presence is compared first and the contents only when both sides have a match, so a missing
    // one is a failure and not a read of an empty optional.
    EXPECT_EQ(saved.LastConnect.Match.has_value(), r.last.Match.has_value());
    if (saved.LastConnect.Match && r.last.Match) {
      EXPECT_EQ(saved.LastConnect.Match->Kind, r.last.Match->Kind);
      EXPECT_EQ(saved.LastConnect.Match->Code, r.last.Match->Code);
    }
    EXPECT_EQ(saved.LastConnect.UID, "") << "no caller: the daemon's own rights";
    EXPECT_EQ(saved.SelectedNodeID, r.selected_node);
    EXPECT_EQ(saved.SelectedProfileID, r.selected_profile);
    EXPECT_EQ(saved.ConnectedNodeID, r.connected_node);
    EXPECT_EQ(saved.LastError, "");
    // Only the node connects bring an API address. The base URL is stored as received, with its
    // slash, and the domain in front of the list without it.
    if (!r.connected_node.empty()) {
      EXPECT_EQ(saved.APIBaseURL, "https://api.example/");
      EXPECT_EQ(saved.APIDomains.front(), "https://api.example");
    }
    // The published state is the committed one.
    EXPECT_EQ(c.f.svc->stateSnapshot()->LastConnect.Kind, r.last.Kind);
    std::shared_ptr<runtimeState> rt = c.f.svc->runtimes().runtime();
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(rt->protocol, "veltosocks");
    EXPECT_FALSE(rt->ctx.Done());
  }
  // The file's own listener; a smart record carries the node and its trimmed base URL.
  EXPECT_EQ(c.calls.Count("start proxy 127.0.0.1:1090"), 1);
  // This is the record of the last row, the smart connect to node 102, which is still live after
  // the loop.
  std::shared_ptr<runtimeState> rt = c.f.svc->runtimes().runtime();
  EXPECT_EQ(rt->apiBaseURL, "https://api.example");
  ASSERT_TRUE(rt->node);
  EXPECT_EQ(rt->node->Tags, (std::vector<std::string>{"fast"}));
  EXPECT_TRUE(c.NodeSlotFree()) << "both smart connects let go of the node connect slot";
  EXPECT_TRUE(c.HeartbeatRuns()) << "for node 102";
  EXPECT_TRUE(c.f.WaitForLog("INFO connected veltosocks node=102 server_port=443"));
  EXPECT_EQ(c.f.CountLog("INFO connected veltosocks config=" + path + " server_port=8388"), 1);
  // Two of the rows connect the same profile, once by name and once through the recorded target,
  // and both log its ID.
  EXPECT_EQ(c.f.CountLog("INFO connected veltosocks profile=" + prof.ID + " server_port=8388"), 2);
}

TEST(ConnectCommitTest, AProfileDeletedDuringTheLaunchRollsBack) {
  ConnectFixture c;
  c.f.WriteState(ProxyMode);
  ASSERT_TRUE(c.Start());
  const state::Profile prof = ImportProfile(c, "work");
  // The hook runs while the proxy starts, after the profile was found and before the commit.
  // Deleting it here is the window in which only the commit can notice.
  c.on_proxy_start = [&](const Context&) {
    c.f.WriteState([&](state::PersistentState& st) { st.Profiles.clear(); });
  };
  Result<state::DaemonStatus> st =
      velto::testing::AwaitOnLoop(c.conn().connectProfile(Bg(), prof.ID, true));
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrNotFound)) << st.error().Message();
  EXPECT_NE(st.error().Message().find("profile was deleted while connecting"), std::string::npos);
  EXPECT_EQ(c.f.svc->runtimes().runtime(), nullptr);
  // A proxy had been started, so the error came out of a rollback and not from a refusal at the
  // beginning.
  ASSERT_NE(c.LastProxy(), nullptr);
  EXPECT_TRUE(c.LastProxy()->Closed());
  EXPECT_EQ(c.Saved().LastConnect.Kind, "");
  EXPECT_TRUE(c.f.svc->runtimes().waitLocalRuntimeOwners(Bg(), true))
      << "the rollback's teardown is done";
}

// One row per failing step: what is live afterwards, what was started and closed, the error.
TEST(LaunchFailureTest, WhatEachFailingStepLeavesBehind) {
  struct Row {
    std::string name;
    std::function<void(ConnectFixture&)> setup;  // after Start, before the connect
    bool smart = false;                          // a freshly authorized node connect
    bool old_live = false;                       // the previous runtime is still the live one
    // Local proxies and packet runtimes are added up for this number, so the kill-switch row with
    // the veltovpn transport expects 2.
    int started = 0;                             // local proxies started by the connect
    // An empty Error means that the row has no sentinel and the check is skipped.
    Error sentinel;                              // the error wraps it
    // An empty text is found in any message, so such a row relies on its sentinel alone.
    std::string text;                            // and its message holds this
  };
  // The foreign record that some hooks install. It lives outside the rows because their lambdas
  // refer to it, and the loop compares it with the live record at the end.
  std::shared_ptr<runtimeState> intruder;
  const std::vector<Row> rows = {
      {"1-8: lockdown refused before anything changes",
       [](ConnectFixture& c) {
         // The stored mode is the proxy transport, which lockdown does not accept, so the launch
         // ends while the old runtime is still untouched.
         c.f.WriteState([](state::PersistentState& st) {
           st.KillSwitch = {.Enabled = true, .Mode = "lockdown"};
         });
       },
       false, true, 0, ErrInvalidInput,
       "lockdown requires a global VPN runtime and protected local network"},
      {"11: the old runtime's teardown fails",
       [](ConnectFixture& c) { c.f.runtime->close_error = Error::New("close refused"); }, false,
       false, 0, ErrSafetyInvariant, "close refused"},
      {"13-15: the start fails",
       [](ConnectFixture& c) { c.proxy_error = Error::New("listen tcp: address in use"); }, true,
       false, 0, Error(), "listen tcp: address in use"},
      {"16: the request ends during the start", nullptr, false, false, 1, ErrCanceled, ""},
      // Joined: the step's error first, the close error after it; each part matches.
      {"16: the request ends and the close fails",
       [](ConnectFixture& c) { c.proxy_close_error = Error::New("close stuck"); }, false, false, 1,
       ErrSafetyInvariant,
       "context canceled\nvelto safety invariant failed: local runtime "
       "teardown failed; restart daemon before reconnect: close stuck"},
      {"19: another record installed meanwhile",
       [&](ConnectFixture& c) {
         // The other record appears while this launch is starting its proxy. The launch has to
         // notice it before installing its own record, close what it started and leave the other
         // one live.
         c.on_proxy_start = [&](const Context&) {
           intruder = std::make_shared<runtimeState>();
           intruder->runtime = FakeRuntime::With(0);
           c.f.svc->runtimes().setRuntime(intruder);
         };
       },
       true, false, 1, ErrInvalidInput, "runtime changed while connecting"},
      {"22: the kill-switch guard does not become active",
       [](ConnectFixture& c) {
         // The transport must be a VPN here: with the proxy transport an enabled kill switch would
         // refuse the connect long before the guard is asked.
         c.f.WriteState([](state::PersistentState& st) {
           st.Mode.Transport = "veltovpn";
           st.KillSwitch = {.Enabled = true};
         });
         // The guard's status is changed under its mutex, since the service may read it from
         // another thread.
         std::lock_guard lk(c.f.guard.mu);
         c.f.guard.status.Guard = "degraded";
         c.f.guard.status.LastError = "filter missing";
       },
       true, false, 2, ErrSafetyInvariant, "filter missing"},
      {"23: the PAC service fails",
       [](ConnectFixture& c) { c.pac_error = Error::New("pac port taken"); }, true, false, 1,
       Error(), "pac port taken"},
      {"26: the commit finds another record",
       [&](ConnectFixture& c) {
         // The PAC step comes after the launch has installed its own record. Replacing that record
         // here gets past the earlier check for a foreign record and is caught by the one at the
         // commit, hence the different message.
         velto::testing::Scripted(c.copts).onEnsurePAC = [&c, &intruder](const Context&) {
           intruder = std::make_shared<runtimeState>();
           intruder->runtime = FakeRuntime::With(0);
           c.f.svc->runtimes().setRuntime(intruder);
           return Status{};
         };
       },
       false, false, 1, ErrInvalidInput, "runtime changed before connect state commit"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Without the reset, a row that installs no foreign record would be compared with the one left
    // by an earlier row.
    intruder.reset();
    ConnectFixture c;
    c.f.WriteState(ProxyMode);
    // Hooks read by the service at construction are set before Start.
    if (r.name.starts_with("26")) r.setup(c);
    ASSERT_TRUE(c.Start());
    const std::string path = c.WriteFile("node.json", VeltosocksDoc(1090));
    // Installs the runtime that the connect is going to replace. This happens after Start, and its
    // engine is kept in old_engine for the checks on its close.
    std::shared_ptr<runtimeState> old = c.f.SetRuntime([](runtimeState& rt) {
      rt.protocol = "veltosocks";
      rt.nodeID = "old";
    });
    std::shared_ptr<FakeRuntime> old_engine = c.f.runtime;
    // One row has no setup, and calling an empty std::function would throw. Row 26 has already run
    // its setup before Start.
    if (r.setup && !r.name.starts_with("26")) r.setup(c);
    auto [ctx, cancel] = Context::WithCancel(Bg());
    // The request is cancelled inside the start, which still succeeds. The launch is left holding
    // a started proxy for a request that is over, and must close it.
    if (r.name.starts_with("16")) c.on_proxy_start = [&cancel](const Context&) { cancel(); };
    // Taken after the setup, so the comparison below covers only what the connect itself did.
    const state::PersistentState before = c.Saved();
    Result<state::DaemonStatus> st =
        r.smart ? velto::testing::AwaitOnLoop(c.conn().ConnectSmart(ctx, "jp"))
                : velto::testing::AwaitOnLoop(c.conn().ConnectConfig(ctx, path, "auto"));
    cancel();
    ASSERT_FALSE(st);
    if (r.sentinel) {
      EXPECT_TRUE(errors::Is(st.error(), r.sentinel)) << st.error().Message();
    }
    EXPECT_NE(st.error().Message().find(r.text), std::string::npos) << st.error().Message();
    // An untouched old runtime means two things: the same record is live and no close was begun on
    // its engine.
    if (r.old_live) {
      EXPECT_EQ(c.f.svc->runtimes().runtime(), old);
      EXPECT_FALSE(old_engine->CloseStarted());
    } else {
      EXPECT_NE(c.f.svc->runtimes().runtime(), old);
      // It asks whether the close was started, not whether it finished, because in row 11 the
      // close of the old engine is what fails.
      EXPECT_TRUE(old_engine->CloseStarted());
    }
    EXPECT_EQ(static_cast<int>(c.proxies.size()) + static_cast<int>(c.f.controller->started.size()),
              r.started);
    // In the row whose close also fails, the sentinel checked above is the safety error, so this
    // line shows that the joined error still matches the cancellation too.
    if (r.name.starts_with("16")) {
      EXPECT_TRUE(errors::Is(st.error(), ErrCanceled)) << st.error().Message();
    }
    for (const auto& p : c.proxies) EXPECT_TRUE(p->Closed()) << "a started runtime stays open";
    for (const auto& p : c.f.controller->started) EXPECT_TRUE(p->Closed());
    // With a foreign record the live slot must hold exactly that one; in the other rows past the
    // detach it must be empty.
    if (intruder) {
      EXPECT_EQ(c.f.svc->runtimes().runtime(), intruder) << "the other record is left alone";
    } else if (!r.old_live) {
      EXPECT_EQ(c.f.svc->runtimes().runtime(), nullptr);
    }
    EXPECT_EQ(c.Saved().LastConnect.Kind, before.LastConnect.Kind) << "nothing committed";
    // A fresh authorization is released remotely on every failure after it was detached.
    EXPECT_EQ(c.calls.Count("remote disconnect 101"), r.smart && !r.old_live ? 1 : 0);
  }
}

TEST(LaunchRefusalTest, KillSwitchWithTheProxyTransportLeavesTheRuntimeLive) {
  ConnectFixture c;
  // The two settings contradict each other, and both kinds of connect have to find that out before
  // they detach anything.
  c.f.WriteState([](state::PersistentState& st) {
    ProxyMode(st);
    st.KillSwitch = {.Enabled = true};
  });
  ASSERT_TRUE(c.Start());
  const std::string path = c.WriteFile("node.json", VeltosocksDoc(1090));
  std::shared_ptr<runtimeState> old = c.f.SetRuntime(nullptr);
  struct Row {
    std::string name;
    std::function<Result<state::DaemonStatus>()> connect;
    std::string text;
  } rows[] = {
      {"node", [&] { return velto::testing::AwaitOnLoop(c.conn().ConnectSmart(Bg(), "jp")); },
       "proxy mode is not supported while kill-switch is enabled; turn kill-switch off or choose "
       "veltovpn mode"},
      {"config with type veltosocks",
       [&] {
         // The type is given explicitly, so this is refused for the request itself, and the
         // message points to the --type option instead of the mode.
         return velto::testing::AwaitOnLoop(c.conn().ConnectConfig(Bg(), path, "veltosocks"));
       },
       "standalone proxy runtime is not supported while kill-switch is enabled; turn kill-switch "
       "off or use --type veltovpn/auto"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Result<state::DaemonStatus> st = r.connect();
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), ErrInvalidInput));
    EXPECT_EQ(st.error().Message(), "velto invalid input: " + r.text);
    EXPECT_EQ(c.f.svc->runtimes().runtime(), old);
  }
  // Checked once after both refusals: the old engine was not closed, no proxy was started and the
  // guard was never enabled.
  EXPECT_FALSE(c.f.runtime->CloseStarted());
  EXPECT_TRUE(c.proxies.empty());
  EXPECT_EQ(c.f.guard.log.Count("Enable"), 0);
}

TEST(LaunchRefusalTest, LockdownRule) {
  auto mode = [](std::string transport, std::string policy, std::string lan) {
    state::ModeState m;
    m.Transport = transport;
    m.Policy = policy;
    m.LocalNetwork = lan;
    return m;
  };
  // The first row shows that a kill switch that is merely "on" accepts any of this. Each failing
  // row departs from an accepted one in a single point: the policy, the local network or the
  // transport.
  struct Row {
    std::string ks;
    state::ModeState mode;
    bool ok;
  } rows[] = {
      {"on", mode("proxy", "split", "direct"), true},
      {"lockdown", mode("veltovpn", "global", "protected"), true},
      {"lockdown", mode("wireguard", "global", "protected"), true},
      {"lockdown", mode("auto", "global", "protected"), true},
      {"lockdown", mode("veltovpn", "split", "protected"), false},
      {"lockdown", mode("veltovpn", "global", "direct"), false},
      {"lockdown", mode("proxy", "global", "protected"), false},
  };
  for (const Row& r : rows) {
    Status st = validateLockdownRuntimeMode(r.ks, r.mode);
    EXPECT_EQ(static_cast<bool>(st), r.ok)
        << r.ks << " " << r.mode.Transport.str() << " " << r.mode.Policy.str();
    if (!st) {
      EXPECT_TRUE(errors::Is(st.error(), ErrInvalidInput));
    }
  }
  state::ModeState split = mode("veltovpn", "global", "protected");
  // Every other field is one that lockdown accepts, so the split list alone causes the refusal.
  split.SplitProfile.GFWList = true;
  EXPECT_FALSE(validateLockdownRuntimeMode("lockdown", split)) << "a split profile is not global";
}

// Stored "auto" with a WireGuard node: the start fails, and a catalog node falls back to veltovpn.
TEST(LaunchFallbackTest, AutoFallsBackFromWireGuardToVeltoVPNForNodesOnly) {
  const std::string kFallback =
      "INFO auto mode wireguard candidates failed; falling back to veltovpn";
  // An ordinary start error leads to the fallback. The two wrapped sentinels must end the launch
  // instead, even though the mode and the node would allow another attempt.
  struct Row {
    std::string name;
    Error wireguard_error;
    bool fallback;
  } rows[] = {
      {"a failing WireGuard start", Error::New("handshake did not complete"), true},
      {"the safety sentinel", errors::Errorf("%w: guard lost", ErrSafetyInvariant), false},
      {"the start-aborted error", errors::Errorf("%w: close failed", ErrWireGuardStartAborted),
       false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ConnectFixture c;
    c.f.WriteState([](state::PersistentState& st) { st.Mode.Transport = "auto"; });
    // The payload resolves as WireGuard with a veltosocks part (the fallback's input).
    velto::testing::Scripted(c.copts).onConnectSmart = nullptr;
    // The split assets of the mode the runtime started with are asked for after the launch.
    std::vector<std::string> prefetched;
    // Set before Start, like the other connection seams. The entry joins the transport and the
    // reason, so it shows which mode the launch passed on.
    velto::testing::Scripted(c.copts).onPrefetchSplitLists = [&](const state::ModeState& mode,
                                                                 const std::string& reason) {
      prefetched.push_back(mode.Transport.str() + " " + reason);
    };
    ASSERT_TRUE(c.Start());
    std::atomic<int> starts{0};
    std::vector<std::string> kinds;
    // Resolve: force a WireGuard configuration through the launch's own entry.
    connectconfig::ResolvedConnectConfig cfg;
    // The configuration has both parts: the WireGuard one is tried first, and the veltosocks one
    // supplies the server for the second attempt.
    cfg.Protocol = "wireguard";
    cfg.WireGuard = std::make_shared<connectconfig::WireGuardLocalConfig>();
    cfg.WireGuard->UAPIConfig = "endpoint=192.0.2.1:51820";
    cfg.WireGuard->PeerEndpoints = {"192.0.2.1:51820"};
    cfg.WireGuard->ServerCandidates = {"192.0.2.9:51820"};
    cfg.Veltosocks = std::make_shared<connectconfig::VeltosocksLocalConfig>();
    cfg.Veltosocks->Frontend = {"127.0.0.1", 1080};
    cfg.Veltosocks->Endpoint.Server = "198.51.100.7";
    cfg.Veltosocks->Endpoint.ServerPort = 443;
    // Every WireGuard start fails; the veltovpn fallback starts.
    c.f.controller->fail_start = [&](const packet::PacketRuntimeSpec& spec) {
      // Noted before the result is decided, so failed starts are in the list as well and its order
      // is the order of the attempts.
      kinds.push_back(spec.Kind);
      ++starts;
      // An empty Error lets the start succeed, so any kind other than WireGuard comes up.
      return spec.Kind == "wireguard" ? r.wireguard_error : Error();
    };
    // The node options carry the current node scope; together with the node ID they make this a
    // catalog node launch.
    auto node_opts = std::make_shared<nodeLaunchOptions>();
    node_opts->scope = c.conn().currentNodeScope();
    // The launch function expects its caller to hold the command lock. It is released right after
    // the call, and the file launch further down takes it again.
    runtimeCommandLock::Guard command = c.f.svc->connectHost().runtimeCommands().lockCommand();
    Result<state::DaemonStatus> st =
        velto::testing::AwaitOnLoop(c.conn().launchRuntimeWithNodeOptionsLocked(
            Bg(), "node", "101", std::nullopt, std::nullopt,
            runtimeLaunchOptions{.config = cfg, .nodeID = "101", .node = node_opts}));
    command.Unlock();
    EXPECT_EQ(c.f.CountLog(kFallback), r.fallback ? 1 : 0);
    if (r.fallback) {
      ASSERT_TRUE(st) << st.error().Message();
      std::shared_ptr<runtimeState> rt = c.f.svc->runtimes().runtime();
      ASSERT_NE(rt, nullptr);
      EXPECT_EQ(rt->protocol, "veltovpn");
      // The mode applied to the fallback runtime is checked on the record: a global policy and no
      // region, under a protocol that is no longer the one asked for first.
      EXPECT_EQ(rt->appliedMode.Policy, "global");
      EXPECT_EQ(rt->appliedMode.Region, "");
      EXPECT_EQ(kinds, (std::vector<std::string>{"wireguard", "veltovpn"}));
      // One request was made, and it names "veltovpn", the transport that came up, not the stored
      // "auto".
      EXPECT_EQ(prefetched, (std::vector<std::string>{"veltovpn connect"}));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(c.f.svc->runtimes().runtime(), nullptr);
      // A single attempt: the veltovpn start was not even tried after a sentinel.
      EXPECT_EQ(kinds, (std::vector<std::string>{"wireguard"}));
    }
    // A configuration file never falls back.
    if (r.fallback) {
      // Emptied so that the launch below starts from a clean record of attempts.
      starts = 0;
      kinds.clear();
      runtimeCommandLock::Guard again = c.f.svc->connectHost().runtimeCommands().lockCommand();
      // The same configuration, veltosocks part included, now comes from a file and has no node
      // options. The part that made the fallback possible above is ignored.
      Result<state::DaemonStatus> file = velto::testing::AwaitOnLoop(c.conn().launchRuntimeLocked(
          Bg(), "config", "/x.conf", std::nullopt, std::nullopt,
          runtimeLaunchOptions{.config = cfg, .configPath = "/x.conf"}));
      again.Unlock();
      ASSERT_FALSE(file);
      EXPECT_EQ(file.error().Message(), "handshake did not complete");
      // Still the one line from the node launch, so the file launch added none.
      EXPECT_EQ(c.f.CountLog(kFallback), 1);
    }
  }
}

// A mode switch restarts a veltosocks runtime locally from its own configuration: same source,
// target and file, a new runtime, and nothing committed.
TEST(ModeSwitchRestartTest, TheVeltosocksRuntimeStartsAgainFromItsConfiguration) {
  ConnectFixture c;
  c.f.WriteState(ProxyMode);
  ASSERT_TRUE(c.Start());
  const std::string path = c.WriteFile("node.json", VeltosocksDoc(1090));
  ASSERT_TRUE(velto::testing::AwaitOnLoop(c.conn().ConnectConfig(Bg(), path, "auto")));
  std::shared_ptr<runtimeState> old = c.f.svc->runtimes().runtime();
  std::shared_ptr<FakeRuntime> old_engine = c.LastProxy();
  // The stored target is changed to something the restart does not use. If the restart committed
  // its own target, "smart" would turn into "config".
  c.f.WriteState([](state::PersistentState& st) { st.LastConnect = {.Kind = "smart"}; });
  // The restart runs under the same command lock as a launch, and the caller takes it.
  runtimeCommandLock::Guard command = c.f.svc->connectHost().runtimeCommands().lockCommand();
  Status st = velto::testing::AwaitOnLoop(
      c.conn().restartVeltosocksRuntimeAfterModeSwitch(old, {.Kind = "config"}));
  command.Unlock();
  ASSERT_TRUE(st) << st.error().Message();
  std::shared_ptr<runtimeState> rt = c.f.svc->runtimes().runtime();
  ASSERT_NE(rt, nullptr);
  // A new record with the old one's source, target and file: the runtime is replaced, not revived,
  // and the old engine is closed.
  EXPECT_NE(rt, old);
  EXPECT_EQ(rt->source, "config");
  EXPECT_EQ(rt->target, path);
  EXPECT_EQ(rt->configPath, path);
  EXPECT_TRUE(old_engine->Closed());
  // One start from the connect and one from the restart, both on the file's own listener.
  EXPECT_EQ(c.calls.Count("start proxy 127.0.0.1:1090"), 2);
  EXPECT_EQ(c.Saved().LastConnect.Kind, "smart") << "a restart commits nothing";
}

}  // namespace
}  // namespace velto::control::connecttest
