// The kill switch's modes and lockdown, over the fake guard and runtimes and a real store: the
// order of the guard's changes against the state writes, the refusals before anything changes,
// and a failure after the enable step that leaves the machine protected (nothing rolled back).
#include <gtest/gtest.h>

#include "control/connect/composite_runtime.h"
#include "mode_policy_fixture.h"

namespace velto::control::connecttest {
namespace {

// Starting state with the two settings lockdown does not allow, a split policy and a direct local
// network, so a switch to lockdown has to change both. KillSwitch.Mode is left empty because that
// is how a plain "on" is stored; only Enabled marks the switch as on.
void OnVeltoVPNSplitDirect(state::PersistentState& st) {
  st.Mode.Transport = "veltovpn";
  st.Mode.Policy = "split";
  st.Mode.SplitProfile = {.DefaultRoute = "proxy", .GFWList = true};
  st.Mode.LocalNetwork = "direct";
  st.KillSwitch.Enabled = true;
}

TEST(KillSwitchModeTest, WordsOtherThanTheThreeChangeNothing) {
  ModePolicyFixture p;
  p.Start(OnVeltoVPNSplitDirect);
  // The whole kill-switch state is kept as JSON, so a change to a field the test does not name
  // would show up in the comparison at the end.
  const std::string before = json::Marshal(p.Saved().KillSwitch);
  // Matching is exact: no case folding and no trimming. The empty word is refused as well,
  // although an empty Mode in the stored state stands for "on".
  for (std::string word : {"ON", " on", ""}) {
    SCOPED_TRACE("\"" + word + "\"");
    auto [status, err] = velto::testing::AwaitOnLoop(p.modes().SetKillSwitchMode(Bg(), word));
    ASSERT_TRUE(err);
    EXPECT_TRUE(errors::Is(err, ErrInvalidInput));
    EXPECT_EQ(err.Message(), Sprintf("velto invalid input: invalid kill-switch mode %q", word));
    // A refused call still returns a status beside the error, and it is the default one rather
    // than the current state of the switch.
    EXPECT_EQ(json::Marshal(status), json::Marshal(state::KillSwitchStatus{}));
  }
  EXPECT_TRUE(p.GuardAndWrites().empty());
  EXPECT_EQ(json::Marshal(p.Saved().KillSwitch), before);
}

TEST(KillSwitchModeTest, LockdownFromOnProtectsTheLANGoesGlobalAndIsStoredLast) {
  ModePolicyFixture p;
  p.Start(OnVeltoVPNSplitDirect);
  // The live runtime runs the same split and direct mode that is stored, so each step towards
  // lockdown is a real difference that has to be reloaded into it.
  p.Live(ReloadingVeltoVPN(), "veltovpn", p.Saved().Mode);
  auto [status, err] = velto::testing::AwaitOnLoop(p.modes().SetKillSwitchMode(Bg(), "lockdown"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(status.Mode, "lockdown");
  EXPECT_FALSE(status.AllowLAN);
  state::PersistentState saved = p.Saved();
  EXPECT_EQ(saved.KillSwitch.Mode, "lockdown");
  EXPECT_EQ(saved.Mode.Transport, "veltovpn");
  EXPECT_EQ(saved.Mode.Policy, "global");
  EXPECT_TRUE(saved.Mode.SplitProfile.IsZero());
  EXPECT_EQ(saved.Mode.EffectiveLocalNetwork(), "protected");
  // Guard first, then the protected local network and the global mode, lockdown written last.
  const std::vector<std::string> order = p.GuardAndWrites();
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), "Enable");
  EXPECT_EQ(order.back(), "write lockdown protected");
  // The last entry is left out because it is the one place the lockdown write belongs. The bound
  // is written as i + 1 < size() so that the unsigned arithmetic cannot wrap below zero.
  for (size_t i = 0; i + 1 < order.size(); ++i) {
    EXPECT_NE(order[i], "write lockdown protected") << "lockdown written before the end";
  }
  // Two reloads in this order show two separate steps. The local network goes from direct to
  // protected while the policy is still split, and only then does the policy become global.
  // Merging or swapping the steps would change this list.
  EXPECT_EQ(p.EngineCalls("ReloadVeltoVPN"),
            (std::vector<std::string>{"ReloadVeltoVPN split protected",
                                      "ReloadVeltoVPN global protected"}));
  // The last state handed to the guard matters, since earlier enables may have carried other LAN
  // settings. It has to agree with the AllowLAN value returned in the status.
  EXPECT_FALSE(p.c.f.guard.EnabledStates().back().AllowLAN);
}

TEST(KillSwitchModeTest, LockdownIsNotStoredWhileTheGuardIsNotActive) {
  ModePolicyFixture p;
  p.Start([](state::PersistentState& st) { st.Mode = ModeOf("veltovpn"); });
  // The guard accepts the enable but reports inactive afterwards.
  p.c.f.guard.on_enable = [](const Context&) -> std::optional<killswitch::Outcome> {
    // The outcome says "active" while the status set below says "inactive". The command therefore
    // has to ask the guard again before it stores lockdown, and cannot rely on what the enable
    // call returned.
    return killswitch::Outcome{{.Guard = "active", .Platform = "fake"}, Error()};
  };
  p.c.f.guard.status.Guard = "inactive";
  auto [status, err] = velto::testing::AwaitOnLoop(p.modes().SetKillSwitchMode(Bg(), "lockdown"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "velto safety invariant failed: kill-switch guard is not active");
  // The switch was off at the start, so Enabled being true proves that the enable step was stored.
  // The empty Mode checked next shows that the process stopped before the lockdown write.
  EXPECT_TRUE(p.Saved().KillSwitch.Enabled) << "the enable step is not rolled back";
  EXPECT_EQ(p.Saved().KillSwitch.Mode, "");
}

TEST(KillSwitchModeTest, AnAutoOrWireGuardModeThatIsNotGlobalFailsTheFinalWrite) {
  for (std::string transport : {"auto", "wireguard"}) {
    SCOPED_TRACE(transport);
    ModePolicyFixture p;
    p.Start([&](state::PersistentState& st) {
      // The local network is already protected, which leaves the split policy as the one thing
      // that conflicts with lockdown.
      st.Mode = ModeOf(transport, "protected", "split");
      st.KillSwitch.Enabled = true;
    });
    auto [status, err] = velto::testing::AwaitOnLoop(p.modes().SetKillSwitchMode(Bg(), "lockdown"));
    ASSERT_TRUE(err);
    EXPECT_TRUE(errors::Is(err, ErrInvalidInput));
    EXPECT_EQ(err.Message(),
              "velto invalid input: lockdown requires a global VPN mode and protected local "
              "network");
    state::PersistentState saved = p.Saved();
    // With veltovpn the command moves a split policy to global by itself. For these two transports
    // it leaves the policy alone, so the check at the final write is what refuses the request.
    EXPECT_EQ(saved.Mode.Policy, "split") << "no mode switch for " << transport;
    EXPECT_TRUE(saved.KillSwitch.Enabled);
    EXPECT_EQ(saved.KillSwitch.Mode, "");
  }
}

// A veltovpn composite over `packet_part` and a bare local proxy part.
std::shared_ptr<packet::Runtime> CompositeOf(std::shared_ptr<FakeRuntime> packet_part) {
  return std::make_shared<compositeRuntime>(std::move(packet_part), MakeFakeRuntime());
}

TEST(KillSwitchModeTest, ThePreflightRefusesRuntimesThatCannotApplyLockdown) {
  struct Row {
    std::string where;
    std::function<std::shared_ptr<packet::Runtime>()> engine;
    std::string protocol;
    // False clears proxyCfg on the live record. It is kept in the rows about a missing mode
    // reload, so that the missing configuration is not what they report.
    bool keep_config;
    std::string error;
  } rows[] = {
      {"another protocol, named in quotes", [] { return MakeFakeRuntime(); }, "veltosocks", true,
       "velto safety invariant failed: active runtime \"veltosocks\" does not support Lockdown"},
      {"WireGuard without the LAN reload", [] { return MakeFakeRuntime(); }, "wireguard", false,
       "velto safety invariant failed: active WireGuard runtime does not support LAN reload"},
      {"veltovpn without its configuration", [] { return ReloadingVeltoVPN(); }, "veltovpn", false,
       "velto safety invariant failed: active VeltoVPN runtime has no reload configuration"},
      {"veltovpn without the mode reload", [] { return MakeFakeRuntime(); }, "veltovpn", true,
       "velto safety invariant failed: active VeltoVPN runtime does not support mode reload"},
      // The composite offers every capability itself; its packet part is what is asked.
      {"a composite whose packet part cannot reload", [] { return CompositeOf(MakeFakeRuntime()); },
       "veltovpn", true,
       "velto safety invariant failed: active VeltoVPN runtime does not support mode reload"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.where);
    ModePolicyFixture p;
    p.Start([](state::PersistentState& st) { st.Mode = ModeOf("veltovpn"); });
    std::shared_ptr<runtimeState> rt = p.Live(nullptr, r.protocol, ModeOf("veltovpn"));
    // The row's engine is put straight into the record, because a row may supply a composite and
    // not just a plain fake.
    rt->runtime = r.engine();
    if (!r.keep_config) rt->proxyCfg.reset();
    auto [status, err] = velto::testing::AwaitOnLoop(p.modes().SetKillSwitchMode(Bg(), "lockdown"));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), r.error);
    // The kill switch starts off here, so an empty list means that even the guard's Enable was not
    // reached. The capability checks have to come before it, or a refusal would leave the switch
    // on.
    EXPECT_TRUE(p.GuardAndWrites().empty()) << "nothing changed";
    EXPECT_FALSE(p.Saved().KillSwitch.Enabled);
  }
}

TEST(KillSwitchModeTest, OnFromLockdownReinstallsTheLockdownFormThenEmptiesTheMode) {
  ModePolicyFixture p;
  p.Start([](state::PersistentState& st) {
    st.Mode = ModeOf("veltovpn");
    st.KillSwitch = {.Enabled = true, .Mode = "lockdown"};
  });
  auto [status, err] = velto::testing::AwaitOnLoop(p.modes().SetKillSwitchMode(Bg(), "on"));
  ASSERT_FALSE(err) << err.Message();
  // The first enable still carries lockdown, the mode in the store at that moment. Loosening comes
  // as a later step, after the guard is known to be in place.
  EXPECT_EQ(p.c.f.guard.EnabledStates().front().Mode, "lockdown");
  EXPECT_EQ(status.Mode, "on");
  EXPECT_EQ(p.Saved().KillSwitch.Mode, "");
  EXPECT_TRUE(p.Saved().KillSwitch.Enabled);
  // Lockdown is written once more with the enable, and only the second write turns it into plain
  // "on". The local network stays protected through both.
  EXPECT_EQ(p.GuardAndWrites(),
            (std::vector<std::string>{"Enable", "write lockdown protected", "write on protected"}));
}

TEST(KillSwitchModeTest, AFailureAfterTheEnableStepRollsNothingBack) {
  ModePolicyFixture p;
  p.Start([](state::PersistentState& st) {
    OnVeltoVPNSplitDirect(st);
    // Clearing the kill switch makes the enable a real change, so the first write has something to
    // store and a rollback would be visible.
    st.KillSwitch = {};
  });
  p.fail_at = 2;  // the enable's write passes, the protected local network's fails
  auto [status, err] = velto::testing::AwaitOnLoop(p.modes().SetKillSwitchMode(Bg(), "lockdown"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, kModeDiskFull)) << err.Message();
  state::PersistentState saved = p.Saved();
  EXPECT_TRUE(saved.KillSwitch.Enabled) << "fail closed: the kill switch stays on";
  EXPECT_EQ(saved.KillSwitch.Mode, "");
  EXPECT_EQ(saved.Mode.EffectiveLocalNetwork(), "direct");
  // The first write stores the switch as on with the local network still direct. The second, which
  // would have made it protected, fails, and no further write or guard call follows to undo the
  // first.
  EXPECT_EQ(p.GuardAndWrites(),
            (std::vector<std::string>{"Enable", "write on direct", "write failed"}));
  // The status returned beside the error reflects the step that did succeed, so a caller can see
  // that the switch is on.
  EXPECT_TRUE(status.Enabled);
}

}  // namespace
}  // namespace velto::control::connecttest
