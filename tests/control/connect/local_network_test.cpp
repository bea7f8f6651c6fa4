// The local-network preference: the words, lockdown, the guarded switch to "direct", the proxy
// transport's PAC path, a runtime that does not apply "protected", and the restore after a
// failed reload, with the state file read back after each failure.
#include <gtest/gtest.h>

#include "config/config.h"
#include "mode_policy_fixture.h"

namespace velto::control::connecttest {
namespace {

// The input " Protected " comes back as "protected", so blanks are trimmed and case is folded
// before the word is checked. "lan" is refused, with both accepted words in the message.
TEST(LocalNetworkTest, WordsAndTheProxyLANForm) {
  ModePolicyFixture p;
  p.Start([](state::PersistentState& st) { st.Mode = ModeOf("veltovpn", "direct"); });
  Result<state::ModeState> got =
      velto::testing::AwaitOnLoop(p.modes().SetLocalNetworkPreference(" Protected "));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->LocalNetwork, "protected");
  Result<state::ModeState> bad =
      velto::testing::AwaitOnLoop(p.modes().SetLocalNetworkPreference("lan"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "velto invalid input: local_network value must be direct or protected");
  // The LAN switch is a second way to set the same preference: true stores "protected" and false
  // stores "direct", with ProxyLAN moving along. The state is read back on each pass, so a reply
  // that differs from what was stored fails here. Only the second pass can write the
  // proxy_lan=false log line, hence the count of one below.
  for (bool on : {true, false}) {
    Result<state::ModeState> m = velto::testing::AwaitOnLoop(p.modes().SetProxyLANPreference(on));
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(p.Saved().Mode.LocalNetwork, on ? "protected" : "direct");
    EXPECT_EQ(p.Saved().Mode.ProxyLAN, on);
    EXPECT_EQ(json::Marshal(*m), json::Marshal(p.Saved().Mode)) << "the reply is the stored mode";
  }
  EXPECT_EQ(p.c.f.CountLog("INFO saved proxy_lan=false transport=veltovpn"), 1);
}

TEST(LocalNetworkTest, LockdownAcceptsOnlyProtected) {
  ModePolicyFixture p;
  p.Start([](state::PersistentState& st) {
    st.Mode = ModeOf("veltovpn");
    st.KillSwitch = {.Enabled = true, .Mode = "lockdown"};
  });
  // The fixture's mode is protected already, so the refusal has to leave that value in place. The
  // later call with "protected" succeeds although it changes nothing: lockdown rules out one
  // value, not the call itself.
  Result<state::ModeState> got =
      velto::testing::AwaitOnLoop(p.modes().SetLocalNetworkPreference("direct"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "velto invalid input: lockdown requires protected local network");
  EXPECT_EQ(p.Saved().Mode.LocalNetwork, "protected");
  EXPECT_TRUE(velto::testing::AwaitOnLoop(p.modes().SetLocalNetworkPreference("protected")));
}

TEST(LocalNetworkTest, DirectUnderTheKillSwitchIsStoredOnlyOnceTheRuntimeAppliedIt) {
  for (bool applies : {true, false}) {
    SCOPED_TRACE(applies ? "applied" : "not applied");
    // A new fixture for each pass keeps the guard states and the recorded writes of one pass out
    // of the next, which matters because the checks look at the last entry.
    ModePolicyFixture p;
    p.Start([](state::PersistentState& st) {
      st.Mode = ModeOf("veltovpn");
      st.KillSwitch.Enabled = true;
    });
    p.Live(ReloadingVeltoVPN(applies), "veltovpn", ModeOf("veltovpn"));
    Result<state::ModeState> got =
        velto::testing::AwaitOnLoop(p.modes().SetLocalNetworkPreference("direct"));
    EXPECT_EQ(static_cast<bool>(got), applies);
    EXPECT_EQ(p.Saved().Mode.EffectiveLocalNetwork(), applies ? "direct" : "protected");
    if (applies) {
      EXPECT_TRUE(p.c.f.guard.EnabledStates().back().AllowLAN) << "the guard allows the LAN";
      // The write has to come last. If "direct" were stored before the runtime had taken it, a
      // refused reload would leave the state file promising LAN access that the tunnel does not
      // give.
      EXPECT_EQ(p.GuardAndWrites().back(), "write on direct") << "stored last";
    } else {
      EXPECT_EQ(got.error().Message(),
                "velto safety invariant failed: active VPN runtime did not apply direct local "
                "network");
    }
  }
}

TEST(LocalNetworkTest, TheProxyTransportRewritesThePACAndAsksForAReconcile) {
  ModePolicyFixture p;
  p.Start([](state::PersistentState& st) {
    // Starts from "direct" with PAC version "7", so the switch is a real change and the version
    // must move on to the one after "7".
    st.Mode = ModeOf("proxy", "direct");
    st.Mode.PACVersion = "7";
  });
  Result<state::ModeState> got =
      velto::testing::AwaitOnLoop(p.modes().SetLocalNetworkPreference("protected"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(p.Saved().Mode.PACVersion, state::NextPACVersion("7"));
  EXPECT_TRUE(std::filesystem::exists(config::ProxyPACFile(p.c.f.store.Paths())));
  // Comparing the whole vector checks the count as well as the reason: one reconcile, named
  // set-local-network.
  EXPECT_EQ(p.Calls("reconcile"), (std::vector<std::string>{"reconcile set-local-network"}));
}

TEST(LocalNetworkTest, WithoutARuntimeTheValueIsStoredAndLogged) {
  // No Live call follows Start, so there is no runtime to confirm the change. "direct" is then
  // stored straight away, unlike in the guarded case, where the runtime has to apply it first.
  ModePolicyFixture p;
  p.Start([](state::PersistentState& st) { st.Mode = ModeOf("veltovpn"); });
  ASSERT_TRUE(velto::testing::AwaitOnLoop(p.modes().SetLocalNetworkPreference("direct")));
  EXPECT_EQ(p.c.f.CountLog("INFO saved local_network=direct transport=veltovpn"), 1);
  EXPECT_EQ(p.Saved().Mode.LocalNetwork, "direct");
}

TEST(LocalNetworkTest, AWireGuardRuntimeUnderAuto) {
  {
    SCOPED_TRACE("reloaded as WireGuard with the global policy");
    ModePolicyFixture p;
    // The stored transport is "auto" while the live runtime is given as wireguard. The reload
    // therefore has to follow the running protocol, not the stored word.
    p.Start([](state::PersistentState& st) { st.Mode = ModeOf("auto", "protected", ""); });
    p.Live(MakeFakeRuntime<fakecap::WireGuardLANReload>(), "wireguard", ModeOf("wireguard"));
    ASSERT_TRUE(velto::testing::AwaitOnLoop(p.modes().SetLocalNetworkPreference("direct")));
    EXPECT_EQ(p.EngineCalls("Reload"), (std::vector<std::string>{"ReloadWireGuardLAN direct"}));
  }
  for (std::string word : {"direct", "protected"}) {
    SCOPED_TRACE("a WireGuard runtime without the reload, " + word);
    ModePolicyFixture p;
    p.Start([&](state::PersistentState& st) {
      // Each pass starts from the opposite value, "protected" before "direct" and the other way
      // round, so the stored word checked at the end must come from this call.
      st.Mode = ModeOf("auto", word == "direct" ? "protected" : "direct", "");
    });
    p.Live(MakeFakeRuntime(), "wireguard", ModeOf("wireguard"));
    Result<state::ModeState> got =
        velto::testing::AwaitOnLoop(p.modes().SetLocalNetworkPreference(word));
    // An unapplied "direct" leaks nothing; an unapplied "protected" would say protected while
    // the tunnel keeps the LAN direct.
    EXPECT_EQ(static_cast<bool>(got), word == "direct");
    if (!got) {
      EXPECT_TRUE(errors::Is(got.error(), ErrSafetyInvariant));
      EXPECT_EQ(got.error().Message(),
                "velto safety invariant failed: active VPN runtime did not apply protected local "
                "network");
    }
    // Stored in both passes, even where the call returned an error. This differs from the
    // kill-switch case above, where a "direct" that was not applied stays out of the state file.
    EXPECT_EQ(p.Saved().Mode.LocalNetwork, word) << "stored for the next connect";
  }
}

TEST(LocalNetworkTest, AFailedReloadPutsThePreviousValueBackExplicitly) {
  for (bool restore_fails : {false, true}) {
    SCOPED_TRACE(restore_fails ? "the restore fails too" : "restored");
    ModePolicyFixture p;
    p.Start([](state::PersistentState& st) {
      // The local network field is left empty here, and the split profile's LANRouting "proxy"
      // makes the mode protected. A restore that only put the empty field back would depend on
      // that profile entry, so the test expects the explicit word and an emptied LANRouting.
      st.Mode = ModeOf("veltovpn", "", "split");
      st.Mode.SplitProfile = {.DefaultRoute = "proxy", .LANRouting = "proxy"};  // implies it
    });
    auto e = ReloadingVeltoVPN();
    e->reload_result = {false, Error::New("reload refused")};
    p.Live(e, "veltovpn", p.Saved().Mode);
    // Write 1 stores "direct" before the reload and write 2 is the restore. Failing the second one
    // leaves the first on disk, which is why "direct" is expected below.
    if (restore_fails) p.fail_at = 2;
    Result<state::ModeState> got =
        velto::testing::AwaitOnLoop(p.modes().SetLocalNetworkPreference("direct"));
    ASSERT_FALSE(got);
    const std::string msg = got.error().Message();
    // The reload's own error must survive in both passes. When the restore fails as well, its text
    // is added to the message and does not replace the cause.
    EXPECT_NE(msg.find("reload refused"), std::string::npos) << msg;
    state::ModeState saved = p.Saved().Mode;
    if (restore_fails) {
      EXPECT_NE(msg.find("restore local_network after failed runtime update: disk full"),
                std::string::npos)
          << msg;
      EXPECT_EQ(saved.LocalNetwork, "direct") << "what the failed restore left";
    } else {
      EXPECT_EQ(saved.LocalNetwork, "protected") << "explicit now";
      EXPECT_TRUE(saved.SplitProfile.LANRouting.empty());
    }
  }
}

TEST(LocalNetworkTest, TheSameValueStillStoresReconcilesAndReloads) {
  ModePolicyFixture p;
  p.Start([](state::PersistentState& st) {
    st.Mode = ModeOf("veltovpn");
    st.KillSwitch.Enabled = true;
  });
  p.Live(ReloadingVeltoVPN(), "veltovpn", ModeOf("veltovpn"));
  ASSERT_TRUE(velto::testing::AwaitOnLoop(p.modes().SetLocalNetworkPreference("protected")));
  // For "protected" the order is the reverse of the guarded "direct": the value is stored first
  // and the guard is enabled after it. An unchanged value still goes through both steps, and
  // through the reload checked next.
  EXPECT_EQ(p.GuardAndWrites(), (std::vector<std::string>{"write on protected", "Enable"}));
  EXPECT_EQ(p.EngineCalls("Reload"), (std::vector<std::string>{"ReloadVeltoVPN global protected"}));
}

}  // namespace
}  // namespace velto::control::connecttest
