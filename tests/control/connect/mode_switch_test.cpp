// The mode-switch steps that keep a packet runtime, on the fake runtime, controller and guard:
// keeping it across "auto", the in-place reloads, the guarded commit of a direct local network
// with its rollback, and the restore of the stored mode after a failed switch.
#include <gtest/gtest.h>

#include "base/sentinels.h"
#include "connect_fixture.h"
#include "control/connect/mode_switch.h"
#include "support/scripted_connect_seams.h"
#include "support/wait.h"

namespace velto::control::connecttest {
namespace {

namespace fakecap = velto::testing::fakecap;
using velto::testing::MakeFakeRuntime;

// The defaults are the values most cases share, so a call names only what differs: Mode("auto",
// "direct") gives transport "auto", policy "global" and local network "direct". Fields not set
// here keep the defaults of ModeState.
state::ModeState Mode(std::string transport, std::string lan = "protected",
                      std::string policy = "global") {
  state::ModeState m;
  m.Transport = transport;
  m.Policy = policy;
  m.LocalNetwork = lan;
  return m;
}

// Tests call Start first and Live only where a runtime has to be up. Without Live both engine and
// rt stay null, so Applied and Reloads, which dereference them, need it to have run.
class ModeFixture {
 public:
  void Start(const state::ModeState& stored, bool kill_switch) {
    // The hook goes into the options before c.Start hands them over. It records into c.calls, the
    // same list that holds the "reconcile" and "remote disconnect" entries, so Calls can pick it
    // out by prefix.
    velto::testing::Scripted(c.copts).onPrefetchSplitLists = [this](const state::ModeState&,
                                                                    const std::string& reason) {
      c.calls.Record("prefetch " + reason);
    };
    // The state is stored before the service starts, so the service comes up with this mode. Only
    // Enabled is set on the kill switch: AllowLAN and UpdatedAt keep their defaults, which the
    // rollback tests later compare with.
    c.f.WriteState([&](state::PersistentState& st) {
      st.Mode = stored;
      st.KillSwitch.Enabled = kill_switch;
    });
    ASSERT_TRUE(c.Start());
  }
  // A live packet runtime of `protocol` that applied `applied`.
  void Live(std::shared_ptr<FakeRuntime> e, const std::string& protocol,
            const state::ModeState& applied) {
    // The fixture keeps its own reference, so a test can still read the fake's log and Closed()
    // after the service has dropped the runtime.
    engine = std::move(e);
    rt = LivePacketRecord(engine, protocol, applied);
    // The slot and rt now share one record. Tests tell "kept" from "closed or replaced" by
    // comparing the slot's pointer with rt.
    c.f.svc->runtimes().setRuntime(rt);
  }
  // Reads the fixture's own record rather than the slot's, and copies the mode out under the
  // runtimes' lock, so the result can be compared after the lock is released.
  state::ModeState Applied() {
    state::ModeState m;
    c.f.svc->runtimes().withRuntimeLocked(
        [&](const std::shared_ptr<runtimeState>&) { m = rt->appliedMode; });
    return m;
  }
  // Order is kept, so a reload to "direct" and the one back to "protected" can be checked as a
  // sequence. Other engine calls are dropped and do not disturb the comparison.
  std::vector<std::string> Reloads() {
    std::vector<std::string> out;
    for (const std::string& call : engine->log.Calls()) {
      if (call.starts_with("Reload")) out.push_back(call);
    }
    return out;
  }
  std::vector<std::string> Calls(std::string_view prefix) {
    std::vector<std::string> out;
    for (const std::string& call : c.calls.Calls()) {
      if (call.starts_with(prefix)) out.push_back(call);
    }
    return out;
  }
  // Collects both the line for an in-place reload and the line for a retained runtime, in log
  // order, so the rows below also fix that the reload is logged before the retention.
  std::vector<std::string> ModeLines() {
    std::vector<std::string> out;
    for (const std::string& l : c.f.LogLines()) {
      if (l.find("mode preference") != std::string::npos ||
          l.find("reloaded ") != std::string::npos) {
        out.push_back(l);
      }
    }
    return out;
  }

  ConnectFixture c;
  std::shared_ptr<FakeRuntime> engine;
  std::shared_ptr<runtimeState> rt;
};

// The capability is part of the fake's type. A plain MakeFakeRuntime() lacks it and stands for a
// runtime that cannot reload its local network.
std::shared_ptr<FakeRuntime> WireGuardEngine() {
  return MakeFakeRuntime<fakecap::WireGuardLANReload>();
}
std::shared_ptr<FakeRuntime> VeltoVPNEngine(bool applies) {
  auto e = MakeFakeRuntime<fakecap::VeltoVPNReload>();
  // With applies false the error is still empty: the engine declines the reload without failing,
  // which the switch treats differently from an error.
  e->reload_result = {applies, Error()};
  return e;
}

// The call gives back a pair. Handled without an error means the runtime was kept, handled with an
// error ends the switch as failed, and not handled leaves the switch to the caller with the
// runtime untouched in its slot.
TEST(ModeSwitchReuseTest, KeepingThePacketRuntimeAcrossAuto) {
  struct Row {
    std::string name;
    std::function<std::shared_ptr<FakeRuntime>()> engine;
    std::string protocol;
    // Applied is what the runtime runs with and previous is the preference before the switch. They
    // can differ: under "auto" the running transport may be wireguard. Requested is the mode being
    // switched to.
    state::ModeState applied, previous, requested;
    bool handled;
    std::string error;  // empty: none
    std::vector<std::string> reloads;
    std::vector<std::string> lines;
    int guard_enables;
    std::string applied_lan;  // of the record afterwards
    uint64_t revisions;       // raised by the reload
  };
  // Two rows to compare: moving wireguard from protected to direct gives one reload, one Enable,
  // applied "direct" and a revision raised by 1. The veltovpn reload that does not apply also
  // shows one reload and one Enable, but the record stays "protected", the revision does not move
  // and no error is returned.
  const Row rows[] = {
      {"auto to wireguard, same local network: kept without a reload",
       WireGuardEngine,
       "wireguard",
       Mode("wireguard"),
       Mode("auto"),
       Mode("wireguard"),
       true,
       "",
       {},
       {"INFO mode preference changed; retained wireguard runtime"},
       0,
       "protected",
       0},
      {"auto to wireguard with a direct local network: reloaded in place",
       WireGuardEngine,
       "wireguard",
       Mode("wireguard"),
       Mode("auto"),
       Mode("wireguard", "direct"),
       true,
       "",
       {"ReloadWireGuardLAN direct"},
       {"INFO reloaded wireguard local network=direct",
        "INFO mode preference changed; retained wireguard runtime"},
       1,
       "direct",
       1},
      {"veltovpn to wireguard is not handled",
       [] { return VeltoVPNEngine(true); },
       "veltovpn",
       Mode("veltovpn"),
       Mode("veltovpn"),
       Mode("wireguard"),
       false,
       "",
       {},
       {},
       0,
       "protected",
       0},
      {"a veltovpn split change reloaded in place",
       [] { return VeltoVPNEngine(true); },
       "veltovpn",
       Mode("veltovpn"),
       Mode("auto"),
       Mode("veltovpn", "protected", "gfwlist"),
       true,
       "",
       {"ReloadVeltoVPN gfwlist protected"},
       {"INFO reloaded veltovpn split mode policy=gfwlist region=",
        "INFO mode preference changed; retained veltovpn runtime"},
       0,
       "protected",
       1},
      {"a veltovpn reload that does not apply hands the switch back",
       [] { return VeltoVPNEngine(false); },
       "veltovpn",
       Mode("veltovpn"),
       Mode("veltovpn"),
       Mode("auto", "direct"),
       false,
       "",
       {"ReloadVeltoVPN global direct"},
       {},
       1,
       "protected",
       0},
      {"a WireGuard runtime that cannot reload its local network fails",
       [] { return MakeFakeRuntime(); },
       "wireguard",
       Mode("wireguard"),
       Mode("auto"),
       Mode("wireguard", "direct"),
       true,
       "active wireguard runtime cannot reload local network",
       {},
       {},
       1,
       "protected",
       0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ModeFixture t;
    // The requested mode is already the stored one when the call runs. The kill switch is on so
    // that guard repairs show up in the Enable count.
    t.Start(r.requested, true);
    t.Live(r.engine(), r.protocol, r.applied);
    // The baseline is taken after Live, because putting a record into the slot raises the revision
    // by itself.
    const uint64_t rev = t.c.f.svc->runtimes().runtimeRevision();
    // The test holds the runtime command lock around the call, and lets go of it before the
    // checks.
    runtimeCommandLock::Guard command = t.c.f.svc->connectHost().runtimeCommands().lockCommand();
    auto [handled, err] =
        reuseRuntimeAfterAutoModeSwitch(t.c.conn(), Bg(), false, r.previous, r.requested);
    command.Unlock();
    EXPECT_EQ(handled, r.handled);
    if (r.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      // The failure has to carry the safety sentinel as well as the text, since callers can test
      // for the sentinel with errors::Is.
      EXPECT_TRUE(errors::Is(err, ErrSafetyInvariant));
      EXPECT_NE(err.Message().find(r.error), std::string::npos) << err.Message();
    }
    EXPECT_EQ(t.Reloads(), r.reloads);
    EXPECT_EQ(t.ModeLines(), r.lines);
    // The guard is repaired (forced) only when the local network moves; else it is asked.
    EXPECT_EQ(t.c.f.guard.log.Count("Enable"), r.guard_enables);
    EXPECT_EQ(t.Applied().LocalNetwork, r.applied_lan);
    EXPECT_EQ(t.c.f.svc->runtimes().runtimeRevision(), rev + r.revisions);
    // Exactly one reconcile follows a switch that kept the runtime, and none follows a failed or
    // declined one. The prefix would match "set-mode-lan-direct" too, so a stray reconcile of that
    // name would also break the count.
    EXPECT_EQ(t.Calls("reconcile set-mode").size(), r.handled && !err ? 1u : 0u);
    EXPECT_EQ(t.c.f.svc->runtimes().runtime(), t.rt) << "the runtime stays";
  }
}

// An applied reload replaces the applied mode only while the slot still holds that runtime.
TEST(ModeSwitchReuseTest, AReloadOfAReplacedRuntimeChangesNothing) {
  ModeFixture t;
  t.Start(Mode("wireguard"), false);
  t.Live(WireGuardEngine(), "wireguard", Mode("wireguard"));
  auto other = std::make_shared<runtimeState>();
  // The swap happens inside the reload, after it was started for the old runtime and before its
  // result is recorded.
  t.engine->on_reload = [&] { t.c.f.svc->runtimes().setRuntime(other); };
  const uint64_t rev = t.c.f.svc->runtimes().runtimeRevision();
  auto [applied, err] = reloadActiveWireGuardLocalNetwork(t.c.conn(), Mode("auto", "direct"));
  // Applied is still true, because the engine did take the reload. Only the recording of the new
  // mode is skipped.
  EXPECT_TRUE(applied);
  EXPECT_FALSE(err);
  EXPECT_EQ(t.rt->appliedMode.LocalNetwork, "protected");
  EXPECT_EQ(t.c.f.svc->runtimes().runtimeRevision(), rev + 1) << "only the replacement raised it";
  // The record that took the slot must not receive the mode meant for its predecessor: its
  // transport is still empty.
  EXPECT_EQ(other->appliedMode.Transport, "");
}

// With the kill switch on, "protected" to "direct" on a WireGuard runtime whose reload works but
// whose guard does not become active; the request is cancelled half-way and the rollback still
// finishes every step on its own contexts.
TEST(ModeSwitchDirectLANTest, AnInactiveGuardRollsEveryStepBackEvenWhenTheRequestEnds) {
  ModeFixture t;
  t.Start(Mode("wireguard"), true);
  t.Live(WireGuardEngine(), "wireguard", Mode("wireguard"));
  auto [ctx, cancel] = Context::WithCancel(Bg());
  std::vector<bool> allow_lan;
  // The request is cancelled at the first guard step, which comes after the reload to direct. All
  // that follows, the whole rollback included, therefore runs with the request's context already
  // done.
  t.c.f.guard.on_enable = [&, cancel](const Context& gctx) -> std::optional<killswitch::Outcome> {
    cancel();
    {
      std::lock_guard lk(t.c.f.guard.mu);
      allow_lan.push_back(t.c.f.guard.last_state.AllowLAN);
    }
    EXPECT_FALSE(gctx.Done()) << "a guard step on the request's context";
    // The guard reports "inactive" with no error, so the commit has to judge by the reported
    // status and not by the error alone.
    return killswitch::Outcome{{.Guard = "inactive"}, Error()};
  };
  directLANCommit out = commitDirectLANLocked(t.c.conn(), ctx, false, true, Mode("wireguard"));
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(errors::Is(out.err, ErrSafetyInvariant));
  EXPECT_NE(out.err.Message().find("kill-switch guard is not active after mode switch repair"),
            std::string::npos)
      << out.err.Message();
  // The rollback mirrors the commit: the runtime goes to direct and back to protected, and each
  // reload has its own reconcile and its own guard step.
  EXPECT_EQ(t.Reloads(), (std::vector<std::string>{"ReloadWireGuardLAN direct",
                                                   "ReloadWireGuardLAN protected"}));
  EXPECT_EQ(t.Calls("reconcile "), (std::vector<std::string>{"reconcile set-mode-lan-direct",
                                                             "reconcile restore-protected-lan"}));
  EXPECT_EQ(allow_lan, (std::vector<bool>{true, false})) << "direct's policy, then protected's";
  const state::PersistentState saved = t.c.Saved();
  EXPECT_EQ(saved.Mode.LocalNetwork, "protected");
  EXPECT_FALSE(saved.KillSwitch.AllowLAN);
  // The rollback leaves no time stamp behind: UpdatedAt is still the zero value that Start stored.
  EXPECT_EQ(saved.KillSwitch.UpdatedAt, Time{});
  EXPECT_EQ(t.c.f.svc->runtimes().runtime(), t.rt) << "the runtime was put back, not closed";
  EXPECT_EQ(t.Applied().LocalNetwork, "protected");
  // Locals are destroyed in reverse order, so lk releases the mutex before t closes. The vector
  // and the contexts the hook refers to also go before t, which is why the hook must be cleared
  // here.
  std::lock_guard lk(t.c.f.guard.mu);
  t.c.f.guard.on_enable = nullptr;  // it holds this test's locals; the close enables again
}

// No runtime up: the controller is prepared for the direct mode, and for the previous one again
// when the commit fails; a controller that cannot run the backend counts as prepared.
TEST(ModeSwitchDirectLANTest, WithNoRuntimeTheControllerIsPreparedAndPreparedBack) {
  struct Row {
    std::string name;
    std::string guard;
    Error prepare_error;
    bool ok;
    // The local network of each spec handed to the controller, in order. A failed commit shows
    // "direct" and then "protected"; a successful one stops after "direct".
    std::vector<std::string> prepared_lans;
  } rows[] = {
      {"the guard stays inactive", "inactive", Error(), false, {"direct", "protected"}},
      {"a controller without the backend, guard active",
       "active",
       errors::Errorf("%w: prepare veltovpn on linux", packet::ErrControllerNotImplemented),
       true,
       {"direct"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ModeFixture t;
    t.Start(Mode("veltovpn"), true);
    t.c.f.controller->prepare_error = r.prepare_error;
    // The hook may stay set when the fixture closes: it refers only to r, an element of rows,
    // which outlives t.
    t.c.f.guard.on_enable = [&](const Context&) -> std::optional<killswitch::Outcome> {
      return killswitch::Outcome{{.Guard = r.guard}, Error()};
    };
    directLANCommit out = commitDirectLANLocked(t.c.conn(), Bg(), true, true, Mode("veltovpn"));
    EXPECT_EQ(!out.err, r.ok) << out.err.Message();
    std::vector<std::string> lans;
    for (const packet::PacketRuntimeSpec& s : t.c.f.controller->specs) {
      // A spec without a VeltoVPN part becomes "?", which fails the comparison below instead of
      // dereferencing null.
      lans.push_back(s.VeltoVPN ? s.VeltoVPN->LocalNetwork : "?");
    }
    EXPECT_EQ(lans, r.prepared_lans);
    const state::PersistentState saved = t.c.Saved();
    // Allow-LAN and its time are stored only with the whole commit.
    EXPECT_EQ(saved.Mode.LocalNetwork, r.ok ? "direct" : "protected");
    EXPECT_EQ(saved.KillSwitch.AllowLAN, r.ok);
    // An exact comparison works because the stamp is taken from the fixture's clock.
    EXPECT_EQ(saved.KillSwitch.UpdatedAt, r.ok ? t.c.f.clock.Now() : Time{});
    if (r.ok) {
      EXPECT_EQ(out.mode.LocalNetwork, "direct");
      EXPECT_EQ(out.status.Guard, "active");
      EXPECT_EQ(t.c.f.svc->stateSnapshot()->Mode.LocalNetwork, "direct") << "published";
    }
  }
}

// When the way back fails too, the runtime would go on running with a direct local network while
// the store says protected. The rollback closes it instead, and both failures end up in the
// returned error.
TEST(ModeSwitchDirectLANTest, ARuntimeThatCannotBePutBackIsClosedAndDisconnected) {
  ModeFixture t;
  t.Start(Mode("wireguard"), true);
  t.Live(WireGuardEngine(), "wireguard", Mode("wireguard"));
  // The reload to direct works; the one back fails.
  std::atomic<int> reloads{0};
  t.engine->on_reload = [&] {
    // The post-increment yields 0 on the first reload and 1 on the second, so the error is set
    // while the second reload, the one back to protected, is under way.
    if (reloads++ == 1) {
      std::lock_guard lk(t.engine->mu);
      t.engine->wireguard_error = Error::New("device gone");
    }
  };
  t.c.f.guard.on_enable = [](const Context&) -> std::optional<killswitch::Outcome> {
    return killswitch::Outcome{{.Guard = "inactive"}, Error()};
  };
  // This is the awaitable form, so it is run to its end on a loop, unlike the direct calls to
  // commitDirectLANLocked above.
  directLANCommit out = velto::testing::AwaitOnLoop(
      commitDirectLAN(t.c.conn(), Bg(), false, false, Mode("wireguard")));
  ASSERT_TRUE(out.err);
  EXPECT_NE(out.err.Message().find("could not restore protected LAN runtime"), std::string::npos)
      << out.err.Message();
  EXPECT_NE(out.err.Message().find("device gone"), std::string::npos);
  // Giving up the runtime has three parts, each checked: the slot is emptied, the engine is closed
  // and the remote side is told once.
  EXPECT_EQ(t.c.f.svc->runtimes().runtime(), nullptr);
  EXPECT_TRUE(t.engine->Closed());
  EXPECT_EQ(t.c.calls.Count("remote disconnect 101"), 1);
  EXPECT_EQ(t.c.Saved().Mode.LocalNetwork, "protected");
}

// After a failed direct commit: the runtime reloaded back when it can be, else closed.
TEST(ModeSwitchRestoreTest, TheRuntimeAfterAFailedDirectModeIsReloadedOrClosed) {
  struct Row {
    std::string name;
    std::string transport;  // of the mode to return to
    bool runtime_up;
    Error reload_error;
    // Whether the same record is still in the slot afterwards. A wireguard runtime can serve
    // "wireguard" and "auto", but for "veltovpn" it is closed even though its reload would work.
    bool kept;
  } rows[] = {
      {"no runtime", "wireguard", false, Error(), false},
      {"its own transport, reloaded", "wireguard", true, Error(), true},
      {"auto, reloaded", "auto", true, Error(), true},
      {"the reload fails", "wireguard", true, Error::New("device gone"), false},
      {"another transport", "veltovpn", true, Error(), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ModeFixture t;
    t.Start(Mode("wireguard"), false);
    if (r.runtime_up) {
      // The runtime starts with "direct" applied, as a failed direct commit leaves it, while the
      // mode to return to is protected.
      t.Live(WireGuardEngine(), "wireguard", Mode("wireguard", "direct"));
      t.engine->wireguard_error = r.reload_error;
    }
    Status st = velto::testing::AwaitOnLoop(
        restoreRuntimeAfterFailedDirectMode(t.c.conn(), Mode(r.transport)));
    // The restore succeeds in every row, also where the reload fails, since closing the runtime is
    // a valid way to end it.
    EXPECT_TRUE(st) << st.error().Message();
    // With no runtime, engine and rt are null and the checks below would dereference them.
    if (!r.runtime_up) continue;
    EXPECT_EQ(t.c.f.svc->runtimes().runtime() == t.rt, r.kept);
    EXPECT_EQ(t.engine->Closed(), !r.kept);
    EXPECT_EQ(t.c.calls.Count("remote disconnect 101"), r.kept ? 0 : 1);
    EXPECT_EQ(t.Calls("reconcile restore-failed-mode").size(), r.kept ? 1u : 0u);
  }
}

TEST(ModeSwitchRestoreTest, ThePreviousModeComesBackPerAttemptedTransport) {
  // Previous and attempted differ in every field the restore may touch, so each check shows which
  // of the two a field came from.
  state::ModeState previous = Mode("auto", "protected");
  previous.ProxyLAN = true;
  previous.LastVeltoVPNPolicy = "gfwlist";
  previous.LastVeltoVPNSplitProfile.GFWList = true;
  struct Row {
    std::string attempted;
    // Transport, policy and region come back for either transport. The last veltovpn policy, its
    // split profile, the local network and ProxyLAN come back only after an attempted veltovpn:
    // after wireguard the policy stays "split" and the local network "direct".
    bool restores_veltovpn_fields;
  } rows[] = {{"veltovpn", true}, {"wireguard", false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.attempted);
    state::ModeState attempted = Mode(r.attempted, "direct", "bypass-region");
    attempted.Region = "cn";
    attempted.LastVeltoVPNPolicy = "split";
    attempted.SystemProxy = "on";
    attempted.PACPort = 1234;
    ModeFixture t;
    // The attempted mode is the stored one, as after a switch that failed once its mode was saved.
    t.Start(attempted, true);
    Status st = restorePacketModeAfterFailedSwitch(t.c.conn(), previous, attempted);
    ASSERT_TRUE(st) << st.error().Message();
    const state::ModeState m = t.c.Saved().Mode;
    EXPECT_EQ(m.Transport, "auto");
    EXPECT_EQ(m.Policy, "global");
    EXPECT_EQ(m.Region, "");
    EXPECT_EQ(m.LastVeltoVPNPolicy, r.restores_veltovpn_fields ? "gfwlist" : "split");
    EXPECT_EQ(m.LastVeltoVPNSplitProfile.GFWList, r.restores_veltovpn_fields);
    EXPECT_EQ(m.LocalNetwork, r.restores_veltovpn_fields ? "protected" : "direct");
    EXPECT_EQ(m.ProxyLAN, r.restores_veltovpn_fields);
    EXPECT_EQ(m.SystemProxy, "on") << "other fields stay";
    EXPECT_EQ(m.PACPort, 1234);
    EXPECT_EQ(t.c.f.svc->stateSnapshot()->Mode.Transport, "auto") << "published";
    // The local networks of the two differ: the guard is repaired, not only asked.
    EXPECT_EQ(t.c.f.guard.log.Count("Enable"), 1);
  }

  ModeFixture broken;
  broken.Start(Mode("veltovpn"), false);
  // The file is spoiled only after Start, so the service comes up normally and the restore is the
  // step that meets unreadable JSON.
  velto::testing::WriteFile(broken.c.f.dir.path() / "config" / "state.json", "{not json");
  Status st = restorePacketModeAfterFailedSwitch(broken.c.conn(), previous, Mode("veltovpn"));
  ASSERT_FALSE(st);
  // The prefix names the step that failed, so this error can be told from that of the switch
  // itself.
  EXPECT_TRUE(st.error().Message().starts_with("restore mode after failed switch: "))
      << st.error().Message();
}

}  // namespace
}  // namespace velto::control::connecttest
