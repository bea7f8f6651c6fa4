// Mode switching on the service with connection orchestration: the gates that store nothing, what
// a proxy request stores, the update gate, the reconnect target, and how the live connection
// comes through (kept, reloaded in place, restarted or reconnected), with the guarded switch to a
// direct local network committed last.
#include <gtest/gtest.h>

#include "config/config.h"
#include "control/service/auto_connect.h"
#include "mode_policy_fixture.h"
#include "support/auto_connect_access.h"
#include "support/test_support.h"

namespace velto::control::connecttest {
namespace {

// A mode switch awaited from the test's thread.
Result<state::ModeState> SetMode(ModePolicyFixture& p, state::ModeState request) {
  return velto::testing::AwaitOnLoop(p.modes().SetModeContext(Bg(), std::move(request)));
}

// Fields left empty are for the service to fill in. A veltovpn request without a policy, for
// example, comes out as global.
state::ModeState Request(std::string transport, std::string policy = "", std::string region = "") {
  state::ModeState m;
  m.Transport = transport;
  m.Policy = policy;
  m.Region = region;
  return m;
}

TEST(ModeCommandTest, TheStartupAutoConnectIsCancelled) {
  ModePolicyFixture p;
  p.Start([](state::PersistentState& st) { st.Mode = ModeOf("veltovpn"); });
  auto [attempt, cancel] = Context::WithCancel(Bg());
  // The cancel function of a context made here is planted as the running startup attempt, so the
  // test can watch the context instead of starting a real connection.
  startupAutoConnectTestAccess::SetAttempt(p.c.f.svc->autoConnect(), cancel);
  // The request names the transport that is already stored, which shows that the cancellation does
  // not depend on the mode actually changing.
  ASSERT_TRUE(SetMode(p, Request("veltovpn")));
  EXPECT_TRUE(attempt.Done());
  EXPECT_EQ(p.c.f.svc->autoConnect().StatusWord(), "");
}

TEST(ModeCommandTest, RefusedRequestsStoreNothing) {
  struct Row {
    std::string where;
    // Kill-switch state stored before the request. An empty one means off, so those rows are
    // refused because of the request alone.
    state::KillSwitchState ks;
    state::ModeState request;
    std::string error;
  } rows[] = {
      {"a transport in another letter case",
       {},
       Request("VeltoVPN"),
       "velto invalid input: unsupported mode transport \"VeltoVPN\""},
      {"an empty transport",
       {},
       Request(""),
       "velto invalid input: unsupported mode transport \"\""},
      {"openvpn",
       {},
       Request("openvpn"),
       "velto invalid input: openvpn runtime is not implemented yet"},
      {"bypass-region under lockdown",
       {.Enabled = true, .Mode = "lockdown"},
       Request("veltovpn", "bypass-region", "cn"),
       "velto invalid input: lockdown requires a global VPN mode and protected local network"},
      {"proxy under lockdown gets the lockdown message",
       {.Enabled = true, .Mode = "lockdown"},
       Request("proxy"),
       "velto invalid input: lockdown requires a global VPN mode and protected local network"},
      {"proxy with the kill switch on",
       {.Enabled = true},
       Request("proxy"),
       "velto invalid input: proxy mode is not supported while kill-switch is enabled; turn "
       "kill-switch off or choose veltovpn mode"},
  };
  // Order matters where two rules apply. A proxy request under lockdown breaks both the lockdown
  // rule and the kill-switch rule, and the row expects the lockdown message. With the switch
  // merely on, the same request gets the message that suggests turning it off.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.where);
    ModePolicyFixture p;
    p.Start([&](state::PersistentState& st) {
      st.Mode = ModeOf("veltovpn");
      st.KillSwitch = r.ks;
    });
    const std::string before = json::Marshal(p.Saved().Mode);
    Result<state::ModeState> got = SetMode(p, r.request);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), r.error);
    EXPECT_TRUE(errors::Is(got.error(), ErrInvalidInput));
    EXPECT_EQ(json::Marshal(p.Saved().Mode), before);
    // The stored mode being equal is not enough, as the same value could have been written again.
    // The empty list rules out such a write and any guard call as well.
    EXPECT_TRUE(p.GuardAndWrites().empty());
  }
  {
    SCOPED_TRACE("global VPN modes pass under lockdown");
    // The counterpart to the lockdown refusals above: with no policy given these transports come
    // out as global, which lockdown accepts. Each one gets its own fixture, so every switch starts
    // from veltovpn and not from the result of the one before.
    for (std::string transport : {"veltovpn", "auto", "wireguard"}) {
      ModePolicyFixture p;
      p.Start([](state::PersistentState& st) {
        st.Mode = ModeOf("veltovpn");
        st.KillSwitch = {.Enabled = true, .Mode = "lockdown"};
      });
      Result<state::ModeState> got = SetMode(p, Request(transport));
      EXPECT_TRUE(got) << transport << ": " << got.error().Message();
    }
  }
}

TEST(ModeCommandTest, ProxyRequestsAreStoredWithANewPACFile) {
  struct Row {
    std::string where;
    std::string policy;
    // What is stored differs from the normalised request. A proxy request without a policy
    // normalises to a split with default route "proxy", yet it is stored as "global" with an empty
    // profile, since nothing in it departs from sending everything to the proxy. A gfwlist request
    // has a real exception and stays "split".
    std::string stored_policy, last_policy;
    state::ProxySplitProfileState profile;
  } rows[] = {
      {"no policy is global without a profile", "", "global", "global", {}},
      {"gfwlist is a split profile, remembered",
       "gfwlist",
       "split",
       "split",
       {.DefaultRoute = "direct", .GFWList = true}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.where);
    ModePolicyFixture p;
    p.Start([](state::PersistentState& st) {
      st.Mode = ModeOf("veltovpn");
      // A known starting version, so the test can tell a replaced PAC version from one that was
      // left as it was.
      st.Mode.PACVersion = "3";
    });
    const std::string pac = config::ProxyPACFile(p.c.f.store.Paths());
    Result<state::ModeState> got = SetMode(p, Request("proxy", r.policy));
    ASSERT_TRUE(got) << got.error().Message();
    state::ModeState m = p.Saved().Mode;
    EXPECT_EQ(m.Transport, "proxy");
    EXPECT_EQ(m.Policy, r.stored_policy);
    EXPECT_EQ(m.LastProxyPolicy, r.last_policy);
    // The current profile and the remembered one are both compared with the same expected value,
    // because a proxy request has to update the two together.
    EXPECT_EQ(json::Marshal(m.ProxySplitProfile), json::Marshal(r.profile));
    EXPECT_EQ(json::Marshal(m.LastProxySplitProfile), json::Marshal(r.profile));
    // Both checks are needed. The next one alone would also pass if NextPACVersion returned its
    // input unchanged, and this one alone would accept an arbitrary new value.
    EXPECT_NE(m.PACVersion, "3");
    EXPECT_EQ(m.PACVersion, state::NextPACVersion("3"));
    EXPECT_TRUE(std::filesystem::exists(pac)) << pac;
    EXPECT_EQ(m.LocalProxy, "on");
  }
}

TEST(ModeCommandTest, AForcedUpgradeRefusesATransportChangeOfANodeConnection) {
  // The update state is the same in both runs and only the live runtime differs, so the refusal is
  // tied to the existing node connection and not to the pending upgrade by itself.
  for (bool node_runtime : {true, false}) {
    SCOPED_TRACE(node_runtime ? "a node runtime: refused" : "no runtime: passes");
    ModePolicyFixture p;
    p.Start([](state::PersistentState& st) {
      st.Mode = ModeOf("veltovpn");
      st.Update = {.CurrentVersion = "1.2.3", .LatestVersionCode = "2.0.0", .IsForceUpgrade = true};
    });
    if (node_runtime) p.Live(ReloadingVeltoVPN(), "veltovpn", ModeOf("veltovpn"));
    Result<state::ModeState> got = SetMode(p, Request("wireguard"));
    // The negated result is true on a refusal, so one line covers both runs: refused with a node
    // runtime, accepted without.
    EXPECT_EQ(!got, node_runtime);
    if (node_runtime) {
      EXPECT_TRUE(errors::Is(got.error(), ErrUpdateRequired)) << got.error().Message();
      // The gate has to act before the mode is stored. Otherwise the saved transport would be
      // wireguard while the connection still ran on veltovpn.
      EXPECT_EQ(p.Saved().Mode.Transport, "veltovpn");
    }
  }
}

TEST(ModeCommandTest, WhichRuntimeMatchesAReconnectTarget) {
  // One record for each kind of source. The node and smart records carry both a target and a node
  // id, so the rows can make the two disagree and show which one decides.
  runtimeState node{.source = "node", .target = "n1", .nodeID = "101"};
  runtimeState smart{.source = "smart", .target = "jp", .nodeID = "202"};
  runtimeState config{.source = "config", .configPath = "/etc/v.json"};
  runtimeState profile{.source = "profile", .profileID = "p1"};
  struct Row {
    std::string where;
    // Points at the records above, which outlive the table. Null stands for having no connection.
    const runtimeState* rt;
    state::LastConnectTarget t;
    bool match;
  } rows[] = {
      {"node by node id", &node, {.Kind = "node", .Value = "x", .NodeID = "101"}, true},
      {"node by value when no node id", &node, {.Kind = "node", .Value = " n1 "}, true},
      {"node, another id", &node, {.Kind = "node", .NodeID = "102"}, false},
      {"node, empty id", &node, {.Kind = "node"}, false},
      {"node target met by a smart record's node", &smart, {.Kind = "node", .NodeID = "202"}, true},
      {"smart by selector", &smart, {.Kind = "smart", .Value = "jp"}, true},
      {"smart by selector and node",
       &smart,
       {.Kind = "smart", .Value = "jp", .NodeID = "202"},
       true},
      {"smart with another node", &smart, {.Kind = "smart", .Value = "jp", .NodeID = "1"}, false},
      {"config by path", &config, {.Kind = "config", .Value = "/etc/v.json"}, true},
      {"profile by id", &profile, {.Kind = "profile", .Value = "p1"}, true},
      {"profile target, config record", &config, {.Kind = "profile", .Value = "p1"}, false},
      {"another kind", &node, {.Kind = "group", .Value = "n1"}, false},
      {"no record", nullptr, {.Kind = "node", .NodeID = "101"}, false},
  };
  // A node id in the target decides on its own: value "x" with id 101 matches the node record
  // although its target is "n1". Without an id the value is trimmed and compared, so " n1 "
  // matches. A smart target needs its selector to match and, when it also carries an id, that id
  // too: "jp" with id 1 fails against 202. A node target with neither matches nothing here.
  for (const Row& r : rows) {
    EXPECT_EQ(runtimeMatchesReconnectTarget(r.rt, r.t), r.match) << r.where;
  }
}

TEST(ModeCommandTest, AVeltoVPNPolicyChangeReloadsTheRuntimeInPlace) {
  ModePolicyFixture p;
  p.Start([](state::PersistentState& st) { st.Mode = ModeOf("veltovpn"); });
  // The runtime starts in the same global mode that is stored, so the request for bypass-region is
  // the only difference to apply.
  p.Live(ReloadingVeltoVPN(), "veltovpn", ModeOf("veltovpn"));
  Result<state::ModeState> got =
      SetMode(p, Request("veltovpn", "bypass-region", "cn"));
  ASSERT_TRUE(got) << got.error().Message();
  // The log line carries the policy and region that were reloaded, and the count of one shows that
  // the reload was not repeated.
  EXPECT_EQ(p.c.f.CountLog("INFO reloaded veltovpn split mode policy=bypass-region region=cn"), 1);
  EXPECT_FALSE(p.engine->CloseStarted()) << "no teardown";
  EXPECT_NE(p.c.f.svc->runtimes().runtime(), nullptr);
  // Exactly one prefetch, tagged with the mode change as its cause. A second entry would mean that
  // the reload had started another.
  EXPECT_EQ(p.Calls("prefetch"), (std::vector<std::string>{"prefetch set-mode"}));
}

TEST(ModeCommandTest, MovingBetweenAutoAndVeltoVPNKeepsTheRuntime) {
  for (auto [from, to] : {std::pair{"veltovpn", "auto"}, std::pair{"auto", "veltovpn"}}) {
    SCOPED_TRACE(std::string(from) + " to " + to);
    ModePolicyFixture p;
    p.Start([&](state::PersistentState& st) { st.Mode = ModeOf(from); });
    // The live record says veltovpn in both directions, including the run where the stored mode is
    // "auto". The preference and the protocol in use are separate values, and this switch changes
    // only the first.
    p.Live(ReloadingVeltoVPN(), "veltovpn", ModeOf("veltovpn"));
    Result<state::ModeState> got = SetMode(p, Request(to));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(p.c.f.CountLog("INFO mode preference changed; retained veltovpn runtime"), 1);
    EXPECT_FALSE(p.engine->CloseStarted()) << "no teardown";
    // Global policy and local network are the same before and after, so even a reload in place
    // would be needless work on a healthy connection.
    EXPECT_TRUE(p.EngineCalls("Reload").empty()) << "nothing in effect changed";
    // The new preference still has to be saved although the runtime was left alone; keeping the
    // connection must not be taken for having nothing to store.
    EXPECT_EQ(p.Saved().Mode.Transport, to);
  }
}

TEST(ModeCommandTest, ATransportChangeRestartsOrReconnectsTheConnection) {
  struct Row {
    std::string where;
    std::string protocol, source, from, to;
    std::vector<std::string> want;  // the restart and reconnect calls
  } rows[] = {
      {"veltovpn to proxy: the local veltosocks restart",
       "veltovpn",
       "node",
       "veltovpn",
       "proxy",
       {"start proxy 127.0.0.1:1080"}},
      {"to wireguard: the same node reconnected",
       "veltovpn",
       "smart",
       "veltovpn",
       "wireguard",
       {"exact node 101 keep"}},
      {"a profile to wireguard: not reconnected",
       "veltovpn",
       "profile",
       "veltovpn",
       "wireguard",
       {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.where);
    ModePolicyFixture p;
    p.Start([&](state::PersistentState& st) {
      st.Mode = ModeOf(r.from);
      st.AuthTokens.AccessToken = "token";
      // The smart row also gets a target of kind "node". A record made by smart selection can meet
      // a node target through its node id, which is how that row comes to reconnect exactly node
      // 101.
      st.LastConnect = {
          .Kind = r.source == "profile" ? "profile" : "node", .Value = "101", .NodeID = "101"};
      if (r.source == "profile") st.LastConnect = {.Kind = "profile", .Value = "p1"};
    });
    std::shared_ptr<runtimeState> rt =
        p.Live(ReloadingVeltoVPN(), r.protocol, ModeOf(r.from), r.source);
    rt->nodeAuthorized = true;
    // Equal to the profile row's last target, so that row's empty list cannot be explained by a
    // target that fails to match the runtime.
    rt->profileID = "p1";
    Result<state::ModeState> got = SetMode(p, Request(r.to));
    ASSERT_TRUE(got) << got.error().Message();
    // Restarts and reconnects are gathered in one list, so a call of the wrong kind fails the row
    // as surely as a missing one. Restarts come first in it whatever the real order was, so the
    // list says nothing about timing between the two kinds.
    std::vector<std::string> calls = p.Calls("start proxy");
    for (const std::string& c : p.Calls("exact node")) calls.push_back(c);
    EXPECT_EQ(calls, r.want);
    EXPECT_TRUE(p.engine->Closed()) << "the old runtime was torn down";
    // Stop has to be the controller's first call, ahead of any preparation for the new transport.
    EXPECT_EQ(p.ControllerCalls().front(), "Stop");
  }
}

TEST(ModeCommandTest, TheControllerIsStoppedAndPreparedWithoutARuntime) {
  for (bool not_implemented : {false, true}) {
    SCOPED_TRACE(not_implemented ? "prepare not implemented" : "prepared");
    ModePolicyFixture p;
    p.Start([](state::PersistentState& st) { st.Mode = ModeOf("veltovpn"); });
    if (not_implemented) {
      // Wrapped with %w, so the service can recognise the error only by looking through the chain
      // and not by comparing it directly.
      p.c.f.controller->prepare_error = errors::Errorf("%w", packet::ErrControllerNotImplemented);
    }
    Result<state::ModeState> got = SetMode(p, Request("wireguard"));
    ASSERT_TRUE(got) << got.error().Message();
    // The calls are the same in both runs. A backend that cannot prepare yet costs a warning and
    // does not fail the mode switch, while the Stop before it happens even though no runtime was
    // live.
    EXPECT_EQ(p.ControllerCalls(), (std::vector<std::string>{"Stop", "Prepare wireguard"}));
    const std::string warn =
        Sprintf("WARN packet backend prepare skipped transport=wireguard backend=daemon: %v",
                packet::ErrControllerNotImplemented);
    // The warning is expected exactly once when preparation is not implemented and must be absent
    // when it succeeds.
    EXPECT_EQ(p.c.f.CountLog(warn), not_implemented ? 1 : 0);
    EXPECT_TRUE(p.Calls("exact node").empty()) << "nothing to reconnect";
  }
}

TEST(ModeCommandTest, AGuardedDirectSwitchStoresProtectedFirstAndCommitsDirect) {
  state::ModeState request = Request("veltovpn");
  // LANRouting "direct" is what asks for the direct local network, as the request sets no
  // LocalNetwork of its own. The profile also turns the empty policy into "split", which gives the
  // failure case a visible change to undo.
  request.SplitProfile = {.DefaultRoute = "proxy", .LANRouting = "direct"};
  for (bool commit_fails : {false, true}) {
    SCOPED_TRACE(commit_fails ? "the commit's write fails" : "committed");
    std::vector<std::string> seen;  // outlives the service, whose close enables the guard again
    ModePolicyFixture p;
    p.Start([](state::PersistentState& st) {
      st.Mode = ModeOf("veltovpn");
      st.KillSwitch.Enabled = true;
    });
    p.Live(ReloadingVeltoVPN(), "veltovpn", ModeOf("veltovpn"));
    // Counting writes, the first stores the new mode with a protected local network and the second
    // commits direct. Failing the second hits the point where the mode is already stored but the
    // switch is not finished.
    if (commit_fails) p.fail_at = 2;
    // The bracket is open across the change: a status read during it is "pending".
    p.c.f.guard.on_enable = [&](const Context&) -> std::optional<killswitch::Outcome> {
      seen.push_back(p.c.f.svc->status().StatusForCaller({}).KillSwitch->Guard.str());
      return std::nullopt;
    };
    Result<state::ModeState> got = SetMode(p, request);
    std::vector<std::string> writes;
    // Guard calls are dropped here because this test is about the order of the stored states, not
    // how often the guard is enabled.
    for (const std::string& w : p.GuardAndWrites()) {
      if (w.starts_with("write")) writes.push_back(w);
    }
    // Without this check the loop below would pass on an empty list, even if the guard had not
    // been called at all.
    ASSERT_FALSE(seen.empty());
    for (const std::string& g : seen) EXPECT_EQ(g, "pending");
    if (!commit_fails) {
      ASSERT_TRUE(got) << got.error().Message();
      // Protected comes first so that a direct local network is not on record before the guarded
      // change has gone through. The policy is already the new one in that first write.
      EXPECT_EQ(writes, (std::vector<std::string>{"write on protected", "write on direct"}));
      EXPECT_EQ(p.Saved().Mode.EffectiveLocalNetwork(), "direct");
      EXPECT_EQ(p.Saved().Mode.Policy, "split");
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), kModeDiskFull)) << got.error().Message();
    // The third write is the rollback. It succeeds because only the second was set to fail, and it
    // puts back the mode from before the request instead of leaving the protected intermediate
    // one.
    EXPECT_EQ(writes, (std::vector<std::string>{"write on protected", "write failed",
                                                "write on protected"}));
    state::ModeState saved = p.Saved().Mode;
    // The intermediate write already held the split policy, so "global" with an empty profile can
    // only come from restoring the earlier mode. Checking the local network alone would not tell
    // the two apart.
    EXPECT_EQ(saved.Policy, "global") << "the previous mode is back";
    EXPECT_TRUE(saved.SplitProfile.IsZero());
    EXPECT_EQ(saved.EffectiveLocalNetwork(), "protected");
  }
}

}  // namespace
}  // namespace velto::control::connecttest
