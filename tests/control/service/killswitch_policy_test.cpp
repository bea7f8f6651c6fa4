// The kill switch turned on and off on the service over the shared fake guard and a real store,
// with the one state write failing where a row says: the guard always ends as the stored setting
// says, and the state file is read back after every failure.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/sentinels.h"
#include "support/io_loop.h"
#include "support/service_fixture.h"
#include "support/scripted_seams.h"

namespace velto::control {
namespace {

using velto::testing::ServiceFixture;

const Error kDiskFull = Error::New("disk full");

// The service over the fixture, whose state writes are counted into the guard's log (so the
// order of guard calls and writes can be read from one list) and fail at `fail_at` (0: never).
struct PolicyFixture {
  explicit PolicyFixture(const std::function<void(state::PersistentState&)>& stored,
                         bool with_guard = true) {
    if (stored) f.WriteState(stored);
    ServiceOptions o = f.Options();
    if (!with_guard) o.killSwitchGuard = nullptr;
    velto::testing::Scripted(o).updateState = [this](state::Store& store,
                                 const std::function<Status(state::PersistentState&)>& mutate)
        -> Result<state::PersistentState> {
      f.guard.log.Record("write");
      if (++writes == fail_at) return Fail(kDiskFull);
      return store.UpdateWithHooks(mutate, nullptr, nullptr);
    };
    EXPECT_TRUE(f.Start(std::move(o)));
  }
  // The guard's changes and the writes, in order (the observer's Status reads left out).
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    for (const std::string& c : f.guard.log.Calls()) {
      if (c == "Enable" || c == "Disable" || c == "write") out.push_back(c);
    }
    return out;
  }
  state::KillSwitchState Saved() { return f.store.Load().value().KillSwitch; }

  ServiceFixture f;
  std::atomic<int> writes{0};
  int fail_at = 0;
};

void On(state::PersistentState& st) {
  st.Mode.Transport = "veltovpn";
  st.KillSwitch.Enabled = true;
}
void Off(state::PersistentState& st) { st.Mode.Transport = "veltovpn"; }

TEST(KillSwitchPolicyTest, AFailedSaveOfAnEnableLeavesTheGuardAsTheStoredSettingSays) {
  struct Row {
    std::string where;
    bool stored_on;
    Error disable_error;
    std::vector<std::string> calls;
    std::string error;
  } rows[] = {
      {"already on: the guard stays installed", true, {}, {"Enable", "write"}, "disk full"},
      {"from off: the guard comes down again",
       false,
       {},
       {"Enable", "write", "Disable"},
       "disk full"},
      {"from off, and Disable fails too",
       false,
       Error::New("filter busy"),
       {"Enable", "write", "Disable"},
       "disk full; clear kill-switch guard after persist failure: filter busy"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.where);
    PolicyFixture p(r.stored_on ? On : Off);
    p.fail_at = 1;
    p.f.guard.disable_error = r.disable_error;
    auto [status, err] = p.f.SetKillSwitch(Context::Background(), true);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), r.error);
    EXPECT_TRUE(errors::Is(err, kDiskFull));
    EXPECT_EQ(p.Calls(), r.calls);
    EXPECT_EQ(status.Enabled, r.stored_on);
    EXPECT_EQ(p.Saved().Enabled, r.stored_on);
  }
}

TEST(KillSwitchPolicyTest, AFailedSaveOfADisableReenablesTheGuardAfterTheCallerWentAway) {
  PolicyFixture p(On);
  p.fail_at = 1;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  p.f.guard.on_disable = [&](const Context&) -> std::optional<killswitch::Outcome> {
    cancel();  // the caller gives up while the guard comes down
    return std::nullopt;
  };
  std::optional<MonoTime> restore_deadline;
  Error restore_ctx_err = Error::New("not called");
  p.f.guard.on_enable = [&](const Context& c) -> std::optional<killswitch::Outcome> {
    restore_ctx_err = c.Err();
    restore_deadline = c.Deadline();
    return std::nullopt;
  };
  auto [status, err] = p.f.SetKillSwitch(ctx, false);
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, kDiskFull)) << err.Message();
  EXPECT_EQ(p.Calls(), (std::vector<std::string>{"Disable", "write", "Enable"}));
  EXPECT_FALSE(restore_ctx_err) << "the restore runs on a context the caller cannot cancel";
  ASSERT_TRUE(restore_deadline.has_value());
  EXPECT_EQ(*restore_deadline, p.f.clock.Monotonic() + std::chrono::seconds(5));
  EXPECT_TRUE(status.Enabled) << "the status reports the stored setting, still on";
  EXPECT_EQ(p.f.guard.EnabledStates().back().Enabled, true);
  EXPECT_TRUE(p.Saved().Enabled);
}

TEST(KillSwitchPolicyTest, EnableRefusesWhatCannotBeEnforced) {
  {
    SCOPED_TRACE("the proxy transport is refused before the guard is asked to change");
    PolicyFixture p([](state::PersistentState& st) { st.Mode.Transport = "proxy"; });
    auto [status, err] = p.f.SetKillSwitch(Context::Background(), true);
    ASSERT_TRUE(err);
    EXPECT_TRUE(errors::Is(err, ErrInvalidInput));
    EXPECT_EQ(err.Message(),
              "velto invalid input: kill-switch does not support proxy mode; switch to veltovpn "
              "mode before enabling kill-switch");
    EXPECT_TRUE(p.Calls().empty());
    EXPECT_FALSE(p.Saved().Enabled);
    auto [off, off_err] = p.f.SetKillSwitch(Context::Background(), false);
    EXPECT_FALSE(off_err) << "disabling never checks the transport";
  }
  {
    SCOPED_TRACE("an Enable that answers inactive is a safety failure, nothing stored");
    PolicyFixture p(Off);
    p.f.guard.status.Guard = "inactive";
    auto [status, err] = p.f.SetKillSwitch(Context::Background(), true);
    ASSERT_TRUE(err);
    EXPECT_TRUE(errors::Is(err, ErrSafetyInvariant));
    EXPECT_EQ(err.Message(),
              "velto safety invariant failed: kill-switch guard did not become active");
    EXPECT_FALSE(status.Enabled);
    EXPECT_EQ(p.Calls(), (std::vector<std::string>{"Enable"}));
    EXPECT_FALSE(p.Saved().Enabled);
  }
}

TEST(KillSwitchPolicyTest, WithoutAGuardNothingClaimsProtection) {
  struct Row {
    std::string where;
    bool enabled;
    std::string repair_error;
  } rows[] = {
      {"enabled", true, "kill-switch guard is not implemented on this platform yet"},
      {"disabled", false,
       "kill-switch repair is not implemented until platform guard support is installed"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.where);
    PolicyFixture p(r.enabled ? On : Off, /*with_guard=*/false);
    state::KillSwitchStatus st =
        p.f.svc->killSwitch().killSwitchStatusForModeState(Context::Background(), p.f.svc->stateSnapshot()->Mode,
                                              p.f.svc->stateSnapshot()->KillSwitch);
    EXPECT_EQ(st.Guard, r.enabled ? "unenforced" : "inactive");
    auto [repaired, repair_err] =
        testing::AwaitOnLoop(p.f.svc->killSwitch().repair(Context::Background()));
    ASSERT_TRUE(repair_err);
    EXPECT_TRUE(errors::Is(repair_err, ErrControlRouteNotImplemented));
    EXPECT_EQ(repair_err.Message(), "velto control route not implemented: " + r.repair_error);
    auto [on, on_err] = p.f.SetKillSwitch(Context::Background(), true);
    EXPECT_TRUE(errors::Is(on_err, ErrControlRouteNotImplemented));
    EXPECT_EQ(p.Saved().Enabled, r.enabled);
    auto [off, off_err] = p.f.SetKillSwitch(Context::Background(), false);
    EXPECT_FALSE(off_err);
    EXPECT_FALSE(p.Saved().Enabled);
  }
}

TEST(KillSwitchPolicyTest, StatusCarriesTheFixedLANPolicyAndAllowLANFromTheMode) {
  struct Row {
    std::string where;
    std::string ks_mode;
    std::string lan;
    bool allow_lan;
  } rows[] = {
      {"on with a direct local network", "", "direct", true},
      {"on with a protected local network", "", "protected", false},
      {"lockdown, whatever is stored", "lockdown", "direct", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.where);
    PolicyFixture p([&](state::PersistentState& st) {
      st.Mode.Transport = "veltovpn";
      st.Mode.LocalNetwork = r.lan;
      st.KillSwitch.Mode = r.ks_mode;
      st.KillSwitch.AllowLAN = !r.allow_lan;
      st.KillSwitch.LANPolicy = "everything";
      st.KillSwitch.LANDiscovery = {"ssdp"};
    });
    auto [status, err] = p.f.SetKillSwitch(Context::Background(), true);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(status.AllowLAN, r.allow_lan);
    EXPECT_EQ(status.Mode, r.ks_mode.empty() ? "on" : r.ks_mode);
    EXPECT_EQ(status.LANPolicy, "private-subnets");
    EXPECT_EQ(status.LANDiscovery, (std::vector<std::string>{"mdns", "llmnr"}));
    EXPECT_EQ(p.f.guard.EnabledStates().back().AllowLAN, r.allow_lan) << "the guard enforces it";
    state::KillSwitchState saved = p.Saved();
    EXPECT_TRUE(saved.Enabled);
    EXPECT_EQ(saved.Mode, r.ks_mode) << "a stored lockdown survives an enable";
    EXPECT_EQ(saved.LANPolicy, "private-subnets");
  }
}

TEST(KillSwitchPolicyTest, AStatusReadWhileAGuardChangeIsHeldReadsPending) {
  for (std::string_view change : {"repair", "disable"}) {
    SCOPED_TRACE(change);
    PolicyFixture p(On);
    p.f.guard.Hold();
    std::thread worker([&] {
      if (change == "repair") {
        (void)testing::AwaitOnLoop(p.f.svc->killSwitch().repair(Context::Background()));
      } else {
        (void)p.f.SetKillSwitch(Context::Background(), false);
      }
    });
    ASSERT_TRUE(p.f.guard.WaitHeld());
    state::DaemonStatus st = p.f.svc->status().StatusForCaller({});
    ASSERT_TRUE(st.KillSwitch.has_value());
    EXPECT_EQ(st.KillSwitch->Guard, "pending");
    EXPECT_EQ(st.KillSwitch->LastError, "");
    p.f.guard.Release();
    worker.join();
    while (p.f.svc->observer().statusSampling()) std::this_thread::yield();
  }
}

}  // namespace
}  // namespace velto::control
