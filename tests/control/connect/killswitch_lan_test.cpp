// The kill switch's allow-LAN setting, row by row of its state table, then its failures: a reload
// that fails with a restore that works and one that does not, and a failed write with the kill
// switch off, which touches no guard.
#include <gtest/gtest.h>

#include "mode_policy_fixture.h"

namespace velto::control::connecttest {
namespace {

// One row of the table: ks and lan are the stored state before the call, allow is the argument,
// and the rest is what must come out.
struct AllowLANRow {
  std::string where;
  state::KillSwitchState ks;
  std::string lan;
  bool allow;
  std::string error;  // empty: success
  // The effective local network in the store afterwards. Allowing gives "direct" and refusing
  // gives "protected", whatever lan was before.
  std::string want_lan;
  bool want_allow_lan;  // reported and (on success) stored
  bool guard_enabled;   // an Enable ran
};

TEST(KillSwitchAllowLANTest, TheStateTableRowByRow) {
  const AllowLANRow rows[] = {
      {"lockdown, allow: refused",
       {.Enabled = true, .Mode = "lockdown"},
       "protected",
       true,
       "velto invalid input: lockdown requires protected local network",
       "protected",
       false,
       false},
      {"lockdown, refuse",
       {.Enabled = true, .Mode = "lockdown"},
       "protected",
       false,
       "",
       "protected",
       false,
       true},
      {"on and protected, allow: the direct commit",
       {.Enabled = true},
       "protected",
       true,
       "",
       "direct",
       true,
       true},
      {"on and direct, allow", {.Enabled = true}, "direct", true, "", "direct", true, true},
      {"on and direct, refuse", {.Enabled = true}, "direct", false, "", "protected", false, true},
      {"on and protected, refuse",
       {.Enabled = true},
       "protected",
       false,
       "",
       "protected",
       false,
       true},
      {"off, allow", {}, "protected", true, "", "direct", true, false},
      {"off, refuse", {.AllowLAN = true}, "direct", false, "", "protected", false, false},
  };
  // Each row gets its own fixture, so guard calls and writes of one row cannot be counted in
  // another.
  for (const AllowLANRow& r : rows) {
    SCOPED_TRACE(r.where);
    ModePolicyFixture p;
    p.Start([&](state::PersistentState& st) {
      st.Mode = ModeOf("veltovpn", r.lan);
      st.KillSwitch = r.ks;
    });
    // The live runtime is one that can reload its local network, and its mode equals the stored
    // one, so the call starts from a consistent state.
    p.Live(ReloadingVeltoVPN(), "veltovpn", ModeOf("veltovpn", r.lan));
    // The whole state is kept as JSON, so the refused row can show that no field changed, not just
    // the two settings.
    const std::string before = json::Marshal(p.Saved());
    auto [status, err] =
        velto::testing::AwaitOnLoop(p.modes().SetKillSwitchAllowLAN(Bg(), r.allow));
    state::PersistentState saved = p.Saved();
    if (!r.error.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), r.error);
      EXPECT_EQ(json::Marshal(saved), before);
      // The refusal comes before any work: neither a guard call nor a write was even tried.
      EXPECT_TRUE(p.GuardAndWrites().empty());
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(status.AllowLAN, r.want_allow_lan);
    EXPECT_EQ(saved.KillSwitch.AllowLAN, r.allow);
    EXPECT_EQ(saved.Mode.EffectiveLocalNetwork(), r.want_lan);
    EXPECT_EQ(saved.KillSwitch.Enabled, r.ks.Enabled) << "the kill switch's own state stays";
    EXPECT_EQ(saved.KillSwitch.Mode, r.ks.Mode);
    // With the kill switch on, at least one Enable must have reached the guard; with it off, none.
    // Take "off, allow": the list is empty and guard_enabled is false, so both sides are true.
    EXPECT_EQ(p.c.f.guard.EnabledStates().empty(), !r.guard_enabled);
    if (r.guard_enabled) {
      // Only the last state counts, since that is the one left in force.
      EXPECT_EQ(p.c.f.guard.EnabledStates().back().AllowLAN, r.want_allow_lan);
    }
    // This holds for all successful rows, also for those that ask for what is already set, such as
    // "on and protected, refuse", and for those with the kill switch off.
    EXPECT_FALSE(p.EngineCalls("ReloadVeltoVPN").empty()) << "the runtime was reloaded";
  }
}

TEST(KillSwitchAllowLANTest, AFailedReloadRestoresTheStoredSettingAndTheGuard) {
  for (bool restore_fails : {false, true}) {
    SCOPED_TRACE(restore_fails ? "the restore's write fails" : "restored");
    ModePolicyFixture p;
    p.Start([](state::PersistentState& st) {
      st.Mode = ModeOf("veltovpn", "direct");
      st.KillSwitch = {.Enabled = true, .AllowLAN = true};
    });
    auto e = ReloadingVeltoVPN();
    // The setting is stored before the runtime is asked to reload, so this error arrives when
    // there is already something to undo.
    e->reload_result = {false, Error::New("reload refused")};
    p.Live(e, "veltovpn", ModeOf("veltovpn", "direct"));
    // Write 1 stores the new setting and write 2 is the restore, so the change itself succeeds and
    // only the way back fails.
    if (restore_fails) p.fail_at = 2;
    auto [status, err] = velto::testing::AwaitOnLoop(p.modes().SetKillSwitchAllowLAN(Bg(), false));
    ASSERT_TRUE(err);
    state::PersistentState saved = p.Saved();
    if (!restore_fails) {
      EXPECT_EQ(err.Message(), "reload refused") << "the reload error itself";
      EXPECT_TRUE(status.AllowLAN) << "the status of the restored state";
      EXPECT_EQ(saved.Mode.EffectiveLocalNetwork(), "direct");
      EXPECT_TRUE(saved.KillSwitch.AllowLAN);
      // The last Enable carries the old permission again, so guard, store and returned status
      // agree.
      EXPECT_TRUE(p.c.f.guard.EnabledStates().back().AllowLAN) << "the guard put back";
      continue;
    }
    // Both failures are reported, the reload first and the restore after it, and the reload error
    // can still be matched inside the combined one.
    EXPECT_EQ(err.Message(),
              "reload refused; restore kill-switch allow-lan after runtime update failure: disk "
              "full");
    EXPECT_TRUE(errors::Is(err, e->reload_result.second));
    // Write 1 stands because write 2 failed. The guard is then not loosened either: store and
    // guard both refuse the LAN, and a later connect starts from that.
    EXPECT_EQ(saved.Mode.EffectiveLocalNetwork(), "protected") << "the new setting stays stored";
    EXPECT_FALSE(saved.KillSwitch.AllowLAN);
    EXPECT_FALSE(p.c.f.guard.EnabledStates().back().AllowLAN)
        << "the stricter guard stays in force";
  }
}

TEST(KillSwitchAllowLANTest, AFailedWriteWithTheKillSwitchOffTouchesNoGuard) {
  ModePolicyFixture p;
  p.Start([](state::PersistentState& st) { st.Mode = ModeOf("veltovpn", "protected"); });
  // The very first write of the call fails, so nothing has been stored that would need a restore.
  p.fail_at = 1;
  auto [status, err] = velto::testing::AwaitOnLoop(p.modes().SetKillSwitchAllowLAN(Bg(), true));
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, kModeDiskFull));
  // The failed write is the only event in the joint log of guard calls and writes, which rules out
  // a guard call before it as well as one after it.
  EXPECT_EQ(p.GuardAndWrites(), (std::vector<std::string>{"write failed"}));
  EXPECT_FALSE(status.Enabled);
  EXPECT_FALSE(status.AllowLAN);
  EXPECT_EQ(p.Saved().Mode.LocalNetwork, "protected");
}

// With the kill switch off nothing but the tunnel keeps the LAN out: refusing the LAN on a live
// VPN runtime that cannot reload its local network would report "protected" while the tunnel
// still sends the LAN direct. That fails (the setting stays stored for the next connect); with
// the kill switch on, the guard blocks the LAN and the change stands.
TEST(KillSwitchAllowLANTest, ARefusalThatTheLiveRuntimeDidNotApplyFailsWithTheKillSwitchOff) {
  for (bool killswitch_on : {false, true}) {
    SCOPED_TRACE(killswitch_on ? "kill switch on" : "kill switch off");
    ModePolicyFixture p;
    p.Start([&](state::PersistentState& st) {
      // The state before the call allows the LAN in the store, in the runtime and, if it is on, in
      // the kill switch.
      st.Mode = ModeOf("wireguard", "direct");
      st.KillSwitch = {.Enabled = killswitch_on, .AllowLAN = true};
    });
    // Unlike ReloadingVeltoVPN, this runtime does not take over a new local network while it runs,
    // so the tunnel keeps the old setting.
    p.Live(MakeFakeRuntime(), "wireguard", ModeOf("wireguard", "direct"));
    auto [status, err] = velto::testing::AwaitOnLoop(p.modes().SetKillSwitchAllowLAN(Bg(), false));
    state::PersistentState saved = p.Saved();
    // Checked before the two cases part: the refusal is stored and reported whether or not the
    // call ends in an error.
    EXPECT_EQ(saved.Mode.EffectiveLocalNetwork(), "protected") << "stored for the next connect";
    EXPECT_FALSE(saved.KillSwitch.AllowLAN);
    EXPECT_FALSE(status.AllowLAN);
    if (killswitch_on) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_FALSE(p.c.f.guard.EnabledStates().back().AllowLAN) << "the guard blocks the LAN";
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(),
              "velto safety invariant failed: active VPN runtime did not apply protected local "
              "network");
    EXPECT_TRUE(p.c.f.guard.EnabledStates().empty()) << "no guard with the kill switch off";
  }
  SCOPED_TRACE("allowing the LAN unapplied leaks nothing and stands");
  ModePolicyFixture p;
  // The opposite direction: the tunnel keeps protecting the LAN although the store now allows it.
  // The runtime is stricter than the setting, so there is no error even with the kill switch off.
  p.Start([](state::PersistentState& st) { st.Mode = ModeOf("wireguard", "protected"); });
  p.Live(MakeFakeRuntime(), "wireguard", ModeOf("wireguard", "protected"));
  auto [status, err] = velto::testing::AwaitOnLoop(p.modes().SetKillSwitchAllowLAN(Bg(), true));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(p.Saved().Mode.EffectiveLocalNetwork(), "direct");
}

}  // namespace
}  // namespace velto::control::connecttest
