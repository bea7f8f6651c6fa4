// Applying a plan and the applied configuration it gives, on the in-memory network API with the
// real configurator and handle, the shared fake monitor, scoped egress, lock-down and hook
// recorder, and the fake clock for the monitor loop's debounce and retry.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "base/clock.h"
#include "base/sentinels.h"
#include "engine/packetnet/applied_config.h"
#include "engine/packetnet/plans.h"
#include "engine/packetnet/snapshot_files.h"
#include "platform/machine/winerror.h"
#include "support/fake_applied_parts.h"
#include "support/fake_network_api.h"
#include "support/fakenetmon.h"
#include "support/io_loop.h"
#include "support/netconfig_warnings.h"
#include "support/test_support.h"
#include "support/wait.h"
#include "support/scripted_apply_engines.h"

namespace velto::packetnet {
namespace applied_config_test {
namespace {

namespace fs = std::filesystem;
using netconfig::networkReconfigureCause;
using netconfig::Plan;
using netconfig::RouteException;
using testing::Eventually;
using Strings = std::vector<std::string>;

// The interface indices 2 and 3 match the ones SetUp registers for eth0 and wlan0, so a route
// expected through a primary can be checked by index and gateway together.
const DefaultRoute kEth{4, "eth0", 2, "10.99.0.2"};
const DefaultRoute kWifi{4, "wlan0", 3, "10.98.0.2"};
const Primary kEthPrimary{.IPv4 = kEth};
const Primary kWifiPrimary{.IPv4 = kWifi};

Plan veltoPlan(bool withDNS = true) {
  packet::VeltoVPNSpec spec;
  spec.Netconfig =
      packet::VeltoVPNNetconfigSpec{.MTU = 1420, .InterfaceAddresses = {"10.7.0.1/30"}};
  Plan p = *buildVeltoVPNNetworkPlan("velto0", spec);
  p.Exceptions = {RouteException{.Destination = *netaddr::ParsePrefix("203.0.113.7/32")}};
  if (!withDNS) p.DNS = {};
  return p;
}

// Matches a substring of a single line, so an expected text must not span two log entries.
bool contains(const Strings& lines, std::string_view part) {
  for (const auto& l : lines) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

// Fixture that runs the real apply over fakes. The members are both the script and the record: a
// test sets the error fields, lockdown or the monitor's snapshot, calls apply or tryApply, then
// reads the fakes' logs. Since options() captures this, the fixture has to outlive the
// configuration and its monitor loop.
class AppliedTest : public ::testing::Test {
 protected:
  // Several tests call this again in their body to start a second scenario. It replaces the API,
  // the configurator and the monitor, and leaves the directory, clock, logs, counters, egress,
  // lockdown and error fields as they were, so a test resets those it needs fresh.
  void SetUp() override {
    api = std::make_shared<testing::FakeNetworkAPI>();
    api->AddInterface("velto0", 7);
    api->AddInterface("eth0", 2);
    api->AddInterface("wlan0", 3);
    // The configurator is bound to the API object it is given, so a new API needs a new
    // configurator; otherwise changes would land in the old fake.
    conf = std::make_shared<windowsWireGuardConfigurator>(api, resolver.Func(), &dialer, &clock);
    useMonitor(std::make_shared<testing::FakeNetworkMonitor>(&clock));
  }
  // A test that has already reverted resets cfg, which skips this second revert. The result is
  // dropped because some tests leave the configuration degraded on purpose.
  void TearDown() override {
    if (cfg) (void)cfg->Revert(Context::Background());
  }
  // Has to run before the apply, because the monitor factory hands out whatever mon holds at that
  // moment. The starting primary is Ethernet, so a later switch to kWifiPrimary is a real change.
  void useMonitor(std::shared_ptr<testing::FakeNetworkMonitor> m) {
    mon = std::move(m);
    mon->SetSnapshot(kEthPrimary);
  }

  // Builds the apply's options from the fixture's current state. The factories read the error
  // fields when the apply calls them, while the choice to install a lock-down factory is made
  // here, so lockdown, lockdownMissing and lockdownError must be set before this call.
  networkApplyOptions options() {
    networkApplyOptions o;
    testing::ScriptedApplyEngines& e = testing::Scripted(o.engines);
    e.configurator = [this]() -> Result<std::shared_ptr<windowsWireGuardConfigurator>> {
      if (confError) return Fail(confError);
      return conf;
    };
    e.monitor = [this]() -> Result<std::shared_ptr<netmon::Monitor>> {
      if (monitorError) return Fail(monitorError);
      return std::shared_ptr<netmon::Monitor>(mon);
    };
    e.scopedEgress =
        [this](const Context&, const std::string&,
               const Primary&) -> Result<std::shared_ptr<scopedEgressRuntime>> {
      if (egressError) return Fail(egressError);
      return std::shared_ptr<scopedEgressRuntime>(egress);
    };
    // With none of the three set, the lock-down engine stays as Scripted left it.
    if (lockdown || lockdownMissing || lockdownError) {
      e.dnsLockdown =
          [this](const Context&, const std::string&, const std::string&,
                 const std::optional<DefaultRoute>&, const std::optional<DefaultRoute>&,
                 packet::RecoveryCoordinator*, const Plan&,
                 const DNSLockdownBootstrapAllow&) -> Result<std::shared_ptr<appliedDNSLockdown>> {
        if (lockdownError) return Fail(lockdownError);
        // Success with a null pointer stands for having no owner for the tunnel DNS, which the
        // apply treats differently from a factory that fails.
        if (lockdownMissing) return nullptr;
        return std::shared_ptr<appliedDNSLockdown>(lockdown);
      };
    }
    e.resolverNotice = [this] { ++resolverNotices; };
    // Snapshot files are published by a rename, so refusing it here fails the publish while the
    // rest of the apply goes on. Otherwise the real rename runs and the file can be read from the
    // temporary directory.
    o.rename = [this](const fs::path& from, const fs::path& to) -> Status {
      if (renameFails) return Fail(Error::New("rename refused"));
      return platform::platformRename(from, to);
    };
    o.executor = io.executor();
    o.pool = &io.pool();
    o.clock = &clock;
    return o;
  }

  // Blocks until the apply has finished on the I/O loop and returns its result as is, for tests
  // that expect a failure or look at the error.
  Result<std::shared_ptr<persistentAppliedNetworkConfig>> tryApply(
      Plan plan = veltoPlan(), packet::RecoveryCoordinator* recovery = nullptr) {
    return io.Run(applyDaemonNetwork(Context::Background(), dir.path().string(), "velto0", plan,
                                     recovery, options()));
  }
  // Applies and waits for the loop to listen to the monitor.
  void apply(Plan plan = veltoPlan(), packet::RecoveryCoordinator* recovery = nullptr) {
    // The ASSERT macros need a function returning void, which is why this is split from tryApply.
    auto r = tryApply(std::move(plan), recovery);
    ASSERT_TRUE(r) << r.error().Message();
    cfg = *r;
    // The apply can return before its monitor loop has subscribed. A change fired in between could
    // find no listener, and the test would then wait for a debounce timer that is not coming.
    ASSERT_TRUE(Eventually([&] { return mon->Subscribers() == 1; }));
    // These counters are how tests see that the loop finished a handling. They add up over the
    // whole test, as neither apply nor SetUp sets them back to zero.
    refreshUnsub = cfg->SubscribeNetworkRefresh([this] { ++refreshes; }).first;
    egressUnsub = cfg->SubscribeEgressChange([this] { ++egressChanges; }).first;
  }
  std::string state() { return cfg->PacketRuntimeStatus().first; }
  std::string reason() { return cfg->PacketRuntimeStatus().second; }
  std::string file() { return testing::ReadFile(dir / "network_snapshot_velto0.json"); }
  bool fileExists() { return fs::exists(dir / "network_snapshot_velto0.json"); }
  // A change notice, and the debounce armed for it; then its handling.
  void fireAndHandle() {
    // The timer must be armed before the clock moves. If the clock went from 0 to 200 ms first,
    // the loop would arm its debounce for 400 ms and nothing would fire. On return the handling
    // may still be running, so callers wait for a counter, a state or the retry timer before
    // checking results.
    mon->Fire();
    ASSERT_TRUE(clock.WaitForTimersAt(clock.Monotonic() + std::chrono::milliseconds(200), 1));
    clock.Advance(std::chrono::milliseconds(200));
  }
  // Also serves as the sign that a failed handling got as far as arming its retry. The deadline is
  // taken from the present fake time, so the clock must not move between the failure and this
  // call.
  bool waitRetryArmed() {
    return clock.WaitForTimersAt(clock.Monotonic() + std::chrono::seconds(3), 1);
  }

  testing::CapturedNetworkWarnings logs;
  testing::IoLoop io;
  // The configurator, the fake monitor and the apply options share this one clock, so a single
  // Advance moves the debounce, the retry and the recorded snapshot times together.
  FakeClock clock;
  testing::FakeHostResolver resolver;
  netconfig::ControlPlaneDialerState dialer;
  testing::TempDir dir;
  std::shared_ptr<testing::FakeNetworkAPI> api;
  std::shared_ptr<windowsWireGuardConfigurator> conf;
  std::shared_ptr<testing::FakeNetworkMonitor> mon;
  std::shared_ptr<testing::FakeScopedEgress> egress = std::make_shared<testing::FakeScopedEgress>();
  // Null by default, which leaves the DNS to the configurator. Set it before the apply to have the
  // lock-down own the DNS.
  std::shared_ptr<testing::FakeDNSLockdown> lockdown;
  testing::HookRecorder hook;
  // An empty Error means the matching factory succeeds.
  Error confError, monitorError, egressError, lockdownError;
  bool lockdownMissing = false;
  // Atomic because a test flips it while the monitor loop is running and may be about to persist a
  // snapshot.
  std::atomic<bool> renameFails{false};
  std::atomic<int> resolverNotices{0}, refreshes{0}, egressChanges{0};
  std::function<void()> refreshUnsub, egressUnsub;
  // Declared last, so it is destroyed first, while the clock, loop, dialer and fakes it works with
  // still exist.
  std::shared_ptr<persistentAppliedNetworkConfig> cfg;
};

// ---- the apply's steps ----

TEST_F(AppliedTest, EachFailedStepUndoesWhatWasDone) {
  testing::InertRecoveryCoordinator coordinator;
  struct Case {
    const char* name;
    std::function<void()> script;
    bool withCoordinator = false;
    std::string error;      // a part of the apply's error
    Strings monitorCalls;   // the monitor's log after the failure
    Strings egressCalls;    // the scoped egress's log
    // Set for the rows that fail after the routes were added. There an empty route table is not
    // enough, and a DeleteRoute must show up among the changes.
    bool reverted = false;  // the changes were made and undone
  };
  const Error boom = Error::New("boom");
  std::vector<Case> cases = {
      {"configurator", [&] { confError = boom; }, false, "boom", {}, {}},
      {"stale scan", [&] { fs::remove_all(dir.path()); }, false, "snapshot scan failed", {}, {}},
      {"monitor", [&] { monitorError = boom; }, false, "boom", {}, {}},
      {"primary", [&] { mon->SetSnapshot(Fail(boom)); }, false, "boom", {"Snapshot", "Close"}, {}},
      {"scoped egress", [&] { egressError = boom; }, false, "boom", {"Snapshot", "Close"}, {}},
      {"apply",
       [&] { api->Script("AddAddress", platform::WinErr(5)); },
       false,
       "",
       {"Snapshot", "Close"},
       {"Close"}},
      {"snapshot file",
       [&] { renameFails = true; },
       false,
       "rename refused",
       {"Snapshot", "Close"},
       {"Close"}},
      {"lock-down",
       [&] { lockdownError = boom; },
       false,
       "boom",
       {"Snapshot", "Close"},
       {"Close"},
       true},
      {"lock-down missing",
       [&] { lockdownMissing = true; },
       true,
       "stage=dns-backend",
       {"Snapshot", "Close"},
       {"Close"},
       true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs once more for the first row, on top of the framework's own call, so that each row
    // starts from an API and monitor without leftover scripts.
    SetUp();
    confError = monitorError = egressError = lockdownError = Error();
    lockdownMissing = false;
    renameFails = false;
    egress = std::make_shared<testing::FakeScopedEgress>();
    // The stale scan row deletes the directory, and the rows after it need it back.
    fs::create_directories(dir.path());
    // Runs after the resets and after SetUp, since several scripts act on the new monitor or API
    // and would otherwise be lost.
    c.script();
    // The coordinator is passed for the missing lock-down alone: with one present and DNS in the
    // plan, a null lock-down is an error and not a plain apply.
    auto r = tryApply(veltoPlan(), c.withCoordinator ? &coordinator : nullptr);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
    EXPECT_EQ(mon->log.Calls(), c.monitorCalls);
    EXPECT_EQ(egress->log.Calls(), c.egressCalls);
    EXPECT_TRUE(api->Routes().empty()) << "nothing stays applied";
    EXPECT_TRUE(api->Get("velto0")->Addresses.empty());
    EXPECT_FALSE(dialer.Active());
    EXPECT_FALSE(fileExists()) << "no snapshot file stays";
    if (c.reverted) EXPECT_TRUE(contains(api->Changes(), "DeleteRoute"));
    if (std::string(c.name) == "lock-down missing") {
      // Callers can tell this failure apart by its type, so the stage and cause are checked on the
      // typed error as well as in the text.
      ASSERT_TRUE(errors::As<packet::packetRecoveryError>(r.error()));
      EXPECT_EQ(errors::As<packet::packetRecoveryError>(r.error())->stage, "dns-backend");
      EXPECT_EQ(errors::As<packet::packetRecoveryError>(r.error())->cause.Message(),
                "shared DNS owner unavailable");
    }
  }
}

TEST_F(AppliedTest, StepsLogAndTheLockDownDecision) {
  testing::InertRecoveryCoordinator coordinator;
  apply();
  Strings lines = logs.Lines();
  EXPECT_TRUE(contains(lines,
                       "INFO network config apply start interface=velto0 primary=ipv4 dev "
                       "eth0 index=2 gateway=10.99.0.2 routes="));
  EXPECT_TRUE(
      contains(lines, "INFO network config apply ok interface=velto0 primary=ipv4 dev eth0"));
  EXPECT_EQ(state(), "connected");
  EXPECT_TRUE(contains(api->Changes(), "SetDNS velto0#7"));
  ASSERT_TRUE(cfg->Revert(Context::Background()));
  cfg.reset();

  // A lock-down that owns the tunnel DNS: the configurator leaves the DNS alone.
  SetUp();
  lockdown = std::make_shared<testing::FakeDNSLockdown>();
  api->ClearCalls();
  apply(veltoPlan(), &coordinator);
  EXPECT_FALSE(contains(api->Changes(), "SetDNS"));
  // DNS counts as active although the configurator set none, because the lock-down holds it.
  EXPECT_TRUE(cfg->NetworkConfigStatus().DNSActive);
  EXPECT_GE(resolverNotices.load(), 1);
  ASSERT_TRUE(cfg->Revert(Context::Background()));
  EXPECT_EQ(lockdown->log.Calls(), Strings{"Revert"});
  cfg.reset();

  // A plan without DNS servers: the lock-down never owns it, so none coming back is no failure.
  SetUp();
  lockdown.reset();
  // The same null lock-down fails the apply in the test above; the difference here is the plan
  // without DNS.
  lockdownMissing = true;
  apply(veltoPlan(false), &coordinator);
  EXPECT_EQ(state(), "connected");
}

// Who restores leftovers depends on the coordinator. With one, another interface's snapshot file
// stays byte for byte and its route is not touched; without one, the apply replays the file's
// reverts and deletes it.
TEST_F(AppliedTest, CoordinatorLeavesStaleFilesAloneAndItsAbsenceRestoresThem) {
  testing::InertRecoveryCoordinator coordinator;
  const std::string stale =
      R"({"reverts":[{"kind":"delete_route","route":{"target":"198.51.100.0/24","interface":{"alias":"velto0","index":7}}}]})";
  testing::WriteFile(dir / "network_snapshot_old0.json", stale);
  apply(veltoPlan(), &coordinator);
  EXPECT_EQ(testing::ReadFile(dir / "network_snapshot_old0.json"), stale);
  EXPECT_FALSE(contains(api->Calls(), "198.51.100.0/24"));
  ASSERT_TRUE(cfg->Revert(Context::Background()));
  cfg.reset();

  // The directory is kept across this call, so the stale file from the first half is still there
  // for the apply without a coordinator.
  SetUp();
  apply();
  EXPECT_TRUE(contains(api->Calls(), "DeleteRoute 198.51.100.0/24"));
  EXPECT_FALSE(fs::exists(dir / "network_snapshot_old0.json"));
}

TEST_F(AppliedTest, SnapshotBeforeTheFirstChangeAndAfterTheApply) {
  // The pre-run write lands before the first change: a failing third change leaves the file the
  // pre-run callback wrote, and the failed apply replays and retires it.
  int renames = 0;
  auto o = options();
  // Replaces the fixture's rename with one that counts, so the number of publishes tells at which
  // point the apply stopped: one for the write before the changes, two once the changes are made.
  o.rename = [&](const fs::path& from, const fs::path& to) -> Status {
    ++renames;
    return platform::platformRename(from, to);
  };
  api->Script("AddAddress", platform::WinErr(5));
  ASSERT_FALSE(io.Run(applyDaemonNetwork(Context::Background(), dir.path().string(), "velto0",
                                         veltoPlan(), nullptr, o)));
  EXPECT_EQ(renames, 1) << "written before the first change";
  EXPECT_FALSE(fileExists()) << "replayed and retired";

  // A rename that works once (pre-run) and fails the second time (the publish after every change):
  // the apply fails and the configuration is reverted, retiring the file.
  SetUp();
  renames = 0;
  o = options();
  o.rename = [&](const fs::path& from, const fs::path& to) -> Status {
    // Lets the first publish through and refuses the second, so the failure comes when the
    // addresses and routes are already in place.
    if (++renames == 2) return Fail(Error::New("second rename refused"));
    return platform::platformRename(from, to);
  };
  auto r = io.Run(applyDaemonNetwork(Context::Background(), dir.path().string(), "velto0",
                                     veltoPlan(), nullptr, o));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("publish packet snapshot: second rename refused"),
            std::string::npos);
  // Two and not three: undoing the configuration removes the file without publishing a new one.
  EXPECT_EQ(renames, 2);
  EXPECT_TRUE(api->Routes().empty());
  EXPECT_FALSE(fileExists());

  // A successful apply leaves the compact file with the bypass route, mode 0600.
  SetUp();
  apply();
  EXPECT_NE(file().find(R"("target":"203.0.113.7/32","interface_index":2,"gateway":"10.99.0.2")"),
            std::string::npos)
      << file();
  EXPECT_EQ(fs::status(dir / "network_snapshot_velto0.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(cfg->NetworkConfigStatus().SnapshotPath,
            (dir / "network_snapshot_velto0.json").string());
}

// ---- the applied configuration ----

TEST_F(AppliedTest, RevertOrderJoinedErrorAndTheFile) {
  testing::InertRecoveryCoordinator coordinator;
  lockdown = std::make_shared<testing::FakeDNSLockdown>();
  apply(veltoPlan(), &coordinator);
  // Four parts fail in one revert, to show that a failure does not stop the later parts and that
  // the joined error keeps their order: lock-down, egress, network changes, monitor.
  lockdown->revert_errors = {Error::New("lock-down revert")};
  egress->close_errors = {Error::New("egress close")};
  mon->close_error = Error::New("monitor close");
  api->Script("DeleteRoute", platform::WinErr(5));
  Status st = cfg->Revert(Context::Background());
  ASSERT_FALSE(st);
  const std::string text = st.error().Message();
  size_t l = text.find("lock-down revert"), e = text.find("egress close"),
         h = text.find("Windows error 5"), m = text.find("monitor close");
  // A missing text yields npos, the largest size_t, so it breaks the chain unless it is the last
  // one. The extra check on m covers that case.
  EXPECT_TRUE(l < e && e < h && h < m && m != std::string::npos) << text;
  EXPECT_EQ(mon->Subscribers(), 0u) << "the loop ended before the revert";
  EXPECT_TRUE(fileExists()) << "a failed handle revert keeps the file for the next start";
  EXPECT_FALSE(contains(logs.Lines(), "network config revert ok"));

  // Clears the scripted failure, so the second revert can finish the route removal that the kept
  // file still describes.
  api->Script("DeleteRoute", Error());
  ASSERT_TRUE(cfg->Revert(Context::Background())) << "the monitor was closed by the first";
  EXPECT_EQ(mon->log.Count("Close"), 1);
  EXPECT_FALSE(fileExists());
  EXPECT_TRUE(contains(logs.Lines(), "INFO network config revert ok"));
  // After a completed revert Repair reports through err and leaves Result empty, unlike a repair
  // that ran and failed, which fills Result and leaves err empty.
  auto [res, err] = cfg->Repair(Context::Background());
  EXPECT_TRUE(errors::Is(err, ErrClosedConnection)) << err.Message();
  EXPECT_EQ(res.Result, "");
  EXPECT_TRUE(
      errors::Is(cfg->UpdateExceptions(Context::Background(), {}).error(), ErrClosedConnection));
  cfg.reset();
}

TEST_F(AppliedTest, SubscriptionsHooksAndClockEgress) {
  apply();
  // Both tables draw from one counter; removing the first keeps the second.
  int a = 0, b = 0;
  auto [unA, okA] = cfg->SubscribeEgressChange([&] { ++a; });
  auto [unB, okB] = cfg->SubscribeNetworkRefresh([&] { ++b; });
  ASSERT_TRUE(okA && okB);
  unA();
  // Unsubscribing twice must be harmless. As the tables share one counter, the second call must
  // not take away the subscription made next.
  unA();
  cfg->notifyEgressChange();
  cfg->notifyNetworkRefresh();
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
  unB();

  // A late clear of an old hook leaves the new one.
  testing::HookRecorder other;
  auto clearOld = cfg->SetReconfigureHook(hook.Hook());
  // This hook lacks UpdateBind, which makes the two hooks distinguishable: after clearOld, a
  // missing UpdateBind next to a present ApplyResult proves the newer one is still installed.
  auto clearNew = cfg->SetReconfigureHook(other.Hook({.updateBind = false}));
  clearOld();
  EXPECT_TRUE(cfg->reconfigureHook().ApplyResult);
  EXPECT_FALSE(cfg->reconfigureHook().UpdateBind);
  clearNew();
  EXPECT_FALSE(cfg->reconfigureHook().ApplyResult);

  // Suspend twice raises the epoch once; a resume gives a new live scope.
  auto [e0, s0] = cfg->ClockEgressGeneration();
  ASSERT_TRUE(s0);
  cfg->suspendClockEgress();
  cfg->suspendClockEgress();
  auto [e1, s1] = cfg->ClockEgressGeneration();
  EXPECT_EQ(e1, e0 + 1);
  EXPECT_FALSE(s1);
  EXPECT_TRUE(s0->Done());
  cfg->resumeClockEgress();
  auto [e2, s2] = cfg->ClockEgressGeneration();
  EXPECT_EQ(e2, e0 + 2);
  ASSERT_TRUE(s2);
  EXPECT_FALSE(s2->Done());

  // A process that clears its hook or unsubscribes after the configuration is gone does nothing.
  auto lateClear = cfg->SetReconfigureHook(hook.Hook());
  auto lateUnsub = cfg->SubscribeEgressChange([] {}).first;
  ASSERT_TRUE(cfg->Revert(Context::Background()));
  cfg.reset();
  lateClear();
  lateUnsub();
}

TEST_F(AppliedTest, DNSLockdownStatusWhileReconfiguring) {
  testing::InertRecoveryCoordinator coordinator;
  lockdown = std::make_shared<testing::FakeDNSLockdown>();
  lockdown->status = engine::DNSLockdownStatus{.State = "leak", .Guard = "active", .Message = "m"};
  apply(veltoPlan(), &coordinator);
  EXPECT_EQ(cfg->DNSLockdownStatus(Context::Background())->State, "leak");
  // Forces the state a reconfiguration would set. The status then reports degraded with its own
  // message instead of the lock-down's "leak" and "m", while the guard is passed through
  // unchanged.
  cfg->setPacketRuntimeStatus("reconfiguring", "x");
  auto st = cfg->DNSLockdownStatus(Context::Background());
  EXPECT_EQ(st->State, "degraded");
  EXPECT_EQ(st->Guard, "active");
  EXPECT_EQ(st->Message, "DNS resolver ownership is reconfiguring; DNS egress guard is active");
}

TEST_F(AppliedTest, RepairResults) {
  useMonitor(std::make_shared<testing::FakeManagedMonitor>(&clock));
  apply();
  // Valid because useMonitor stored a FakeManagedMonitor just before the apply.
  auto* managed = static_cast<testing::FakeManagedMonitor*>(mon.get());
  // Unchanged network: forced, so it still reconfigures.
  auto clear = cfg->SetReconfigureHook(hook.Hook());
  auto [ok, err] = cfg->Repair(Context::Background());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ok.Result, "repaired");
  EXPECT_EQ(ok.Reason, "network reconfigure completed");
  EXPECT_EQ(ok.Actual, "connected");
  // The hook learns why it runs: a repair shows up as cause=1, an exception update as cause=2.
  EXPECT_TRUE(contains(hook.log.Calls(), "ApplyResult cause=1"));
  EXPECT_TRUE(
      contains(logs.Lines(), "network reconfigure start reason=reconfigure primary ipv4 dev eth0"));

  // The monitor's recovery fails.
  managed->SetRecover(false, Error::New("netlink gone"));
  auto [bad, err2] = cfg->Repair(Context::Background());
  EXPECT_FALSE(err2);
  EXPECT_EQ(bad.Result, "verify_failed");
  EXPECT_EQ(bad.Reason, "network monitor repair failed: netlink gone");
  EXPECT_EQ(state(), "degraded");
  EXPECT_EQ(reason(), "network monitor repair failed");
  clear();
}

// A repair moves the scoped egress first, then the sockets' bind, then runs the hook's
// ApplyResult. A failure must put back the steps before it, in which case the old primary stays in
// force throughout.
TEST_F(AppliedTest, RollbacksOfTheSteps) {
  struct Case {
    const char* name;
    std::function<void(testing::HookRecorder&)> script;
    std::string reason;
    Strings egressCalls;
    int updateBinds;
  };
  const Error boom = Error::New("boom");
  const std::string eth = "UpdatePrimary ipv4 dev eth0 index=2 gateway=10.99.0.2";
  const std::string wifi = "UpdatePrimary ipv4 dev wlan0 index=3 gateway=10.98.0.2";
  // The expected calls trace the undoing. A failed egress update has nothing to put back, so there
  // is one call and no bind. A failed bind returns the egress to eth0. A failed ApplyResult also
  // binds again for the old primary, hence two UpdateBind calls.
  std::vector<Case> cases = {
      {"scoped egress",
       [&](testing::HookRecorder&) { egress->update_errors = {boom}; },
       "scoped egress primary update failed: boom",
       {wifi},
       0},
      {"bind",
       [&](testing::HookRecorder& h) { h.bind_errors = {boom}; },
       "network bind update failed: boom",
       {wifi, eth},
       1},
      {"apply result",
       [&](testing::HookRecorder& h) { h.apply_errors = {boom}; },
       "network reconfigure hook failed: boom",
       {wifi, eth},
       2},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    egress = std::make_shared<testing::FakeScopedEgress>();
    testing::HookRecorder rec;
    apply();
    auto clear = cfg->SetReconfigureHook(rec.Hook());
    // Scripted after the apply, so the errors hit the repair's steps and not the setup.
    c.script(rec);
    mon->SetSnapshot(kWifiPrimary);
    auto [res, err] = cfg->Repair(Context::Background());
    EXPECT_FALSE(err);
    EXPECT_EQ(res.Result, "verify_failed");
    EXPECT_EQ(res.Reason, c.reason);
    EXPECT_EQ(state(), "degraded");
    // The socket binder and the configuration hold the primary separately, and both have to be
    // back on Ethernet, or new sockets would leave by a different interface than the routes.
    EXPECT_EQ(cfg->SocketBinder()->Snapshot(), kEthPrimary);
    EXPECT_EQ(cfg->primary(), kEthPrimary);
    EXPECT_EQ(egress->log.Calls(), c.egressCalls);
    EXPECT_EQ(rec.log.Count("UpdateBind"), c.updateBinds);
    EXPECT_TRUE(contains(logs.Lines(), "WARN " + c.reason));
    clear();
    ASSERT_TRUE(cfg->Revert(Context::Background()));
    cfg.reset();
  }
}

TEST_F(AppliedTest, CancellationIsSilent) {
  apply();
  auto clear = cfg->SetReconfigureHook(hook.Hook());
  // A canceled step means the work was called off, not that the network is broken, so it must
  // neither mark the state degraded nor log a warning.
  hook.bind_errors = {ErrCanceled};
  mon->SetSnapshot(kWifiPrimary);
  // Drops the lines of the apply, so the loop below judges the repair alone.
  logs.Clear();
  auto [res, err] = cfg->Repair(Context::Background());
  EXPECT_FALSE(err);
  EXPECT_NE(state(), "degraded");
  for (const std::string& l : logs.Lines()) EXPECT_FALSE(l.starts_with("WARN")) << l;
  clear();
}

TEST_F(AppliedTest, PersistFailureAfterAGatewayChangeIsWrittenAgainLater) {
  apply();
  renameFails = true;
  mon->SetSnapshot(kWifiPrimary);
  auto [res, err] = cfg->Repair(Context::Background());
  // The repair still succeeds: the network already uses the new gateway, and a file that could not
  // be written is logged and remembered as stale instead of undoing the change.
  ASSERT_EQ(res.Result, "repaired") << res.Reason;
  EXPECT_TRUE(
      contains(logs.Lines(), "WARN persist network snapshot failed: publish packet snapshot"));
  EXPECT_TRUE(cfg->snapshotStale());
  EXPECT_NE(file().find("10.99.0.2"), std::string::npos) << "still the old bypass route";

  renameFails = false;
  const int before = refreshes.load();  // the repair's
  // The primary is the same as after the repair, so this notice brings no reconfiguration. The
  // stale mark is what makes the handling write the file again, now with index 3 and gateway
  // 10.98.0.2.
  fireAndHandle();
  ASSERT_TRUE(Eventually([&] { return refreshes.load() == before + 1; }));
  EXPECT_FALSE(cfg->snapshotStale());
  EXPECT_NE(file().find(R"("interface_index":3,"gateway":"10.98.0.2")"), std::string::npos)
      << file();
  EXPECT_EQ(file().find("10.99.0.2"), std::string::npos) << file();
}

TEST_F(AppliedTest, UpdateExceptionsReplacesThePlanAndRunsTheHook) {
  apply();
  auto clear = cfg->SetReconfigureHook(hook.Hook());
  std::vector<RouteException> ex = {
      RouteException{.Destination = *netaddr::ParsePrefix("198.51.100.9/32")}};
  ASSERT_TRUE(cfg->UpdateExceptions(Context::Background(), ex));
  EXPECT_EQ(cfg->plan().Exceptions.size(), 1u);
  EXPECT_NE(file().find("198.51.100.9/32"), std::string::npos);
  EXPECT_TRUE(contains(hook.log.Calls(), "ApplyResult cause=2"));
  // A failing hook makes the call fail and is logged as a warning.
  hook.apply_errors = {Error::New("no")};
  EXPECT_FALSE(cfg->UpdateExceptions(Context::Background(), ex));
  EXPECT_TRUE(contains(logs.Lines(), "WARN apply exception update result failed: no"));
  clear();
}

// ---- the monitor loop, on the fake clock ----

TEST_F(AppliedTest, ABurstOfChangesIsHandledOnce200msAfterItsLast) {
  apply();
  MonoTime last;
  for (int i = 0; i < 5; i++) {
    mon->Fire();
    // Waits until the loop has moved its timer for this notice; advancing sooner could let the
    // previous deadline stand.
    ASSERT_TRUE(clock.WaitForTimersAt(clock.Monotonic() + std::chrono::milliseconds(200), 1));
    last = clock.Monotonic();
    // The clock stays put after the fifth notice, so last is the time the final debounce counts
    // from.
    if (i < 4) clock.Advance(std::chrono::milliseconds(50));
  }
  clock.Advance(std::chrono::milliseconds(200));
  ASSERT_TRUE(Eventually([&] { return refreshes.load() == 1; }));
  std::vector<MonoTime> times = mon->SnapshotTimes();
  ASSERT_EQ(times.size(), 2u) << "the apply's snapshot and one handling";
  EXPECT_EQ(times[1], last + std::chrono::milliseconds(200));
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST_F(AppliedTest, AFailedReconfigureRetriesWithForce) {
  apply();
  // Makes the move of the bypass route to the new gateway fail, which must leave the old primary
  // recorded so that the retry still sees a change to make.
  api->Script("ReplaceRoute", platform::WinErr(5));
  mon->SetSnapshot(kWifiPrimary);
  fireAndHandle();
  ASSERT_TRUE(waitRetryArmed());
  EXPECT_EQ(state(), "degraded");
  EXPECT_TRUE(reason().starts_with("network reconfigure failed: ")) << reason();
  EXPECT_EQ(cfg->primary(), kEthPrimary);
  EXPECT_TRUE(contains(logs.Lines(), "WARN network reconfigure failed: "));

  api->Script("ReplaceRoute", Error());
  // No new notice is fired: the retry timer alone brings the second attempt.
  clock.Advance(std::chrono::seconds(3));
  ASSERT_TRUE(Eventually([&] { return refreshes.load() == 1; }));
  EXPECT_EQ(state(), "connected");
  EXPECT_EQ(cfg->primary(), kWifiPrimary);
  EXPECT_TRUE(contains(logs.Lines(), "INFO network reconfigure ok primary=ipv4 dev wlan0"));
}

// A refresh failure on an unchanged primary arms a forced retry, which runs a full
// reconfiguration. Its log line must then give the reason as reconfigure, since no primary
// changed.
TEST_F(AppliedTest, AForcedRetryOnTheSamePrimarySaysReconfigure) {
  apply();
  auto clear = cfg->SetReconfigureHook(hook.Hook());
  hook.refresh_errors = {Error::New("dns rotate")};
  fireAndHandle();  // same primary: the refresh fails
  ASSERT_TRUE(waitRetryArmed());
  EXPECT_EQ(reason(), "network infrastructure refresh failed: dns rotate");
  clock.Advance(std::chrono::seconds(3));
  ASSERT_TRUE(Eventually([&] { return refreshes.load() == 1; }));
  EXPECT_TRUE(contains(logs.Lines(),
                       "INFO network reconfigure start reason=reconfigure primary ipv4 dev eth0"));
  EXPECT_FALSE(contains(logs.Lines(), "primary changed"));
  EXPECT_EQ(state(), "connected");
  clear();
}

TEST_F(AppliedTest, NoDefaultRouteRetriesEvery3sUntilOneIsBack) {
  apply();
  auto clear = cfg->SetReconfigureHook(hook.Hook());
  // A missing default route has its own path: the state says so, the clock egress is suspended,
  // and the hook and egress subscribers are told on each attempt.
  mon->SetSnapshot(Fail(netmon::ErrDefaultRouteUnavailable));
  fireAndHandle();
  ASSERT_TRUE(waitRetryArmed());
  EXPECT_EQ(state(), "degraded");
  EXPECT_EQ(reason(), "no default route");
  EXPECT_FALSE(cfg->ClockEgressGeneration().second) << "the clock egress is suspended";
  EXPECT_EQ(hook.log.Count("NetworkUnavailable"), 1);
  EXPECT_EQ(egressChanges.load(), 1);

  clock.Advance(std::chrono::seconds(3));
  // The retry arms itself again after each failed attempt. With the notice at 0, the attempts fall
  // at 200, 3200 and 6200 ms, and the last finds Wi-Fi.
  ASSERT_TRUE(waitRetryArmed());
  EXPECT_EQ(hook.log.Count("NetworkUnavailable"), 2);
  EXPECT_EQ(egressChanges.load(), 2);

  mon->SetSnapshot(kWifiPrimary);
  clock.Advance(std::chrono::seconds(3));
  ASSERT_TRUE(Eventually([&] { return refreshes.load() == 1; }));
  EXPECT_EQ(state(), "connected");
  EXPECT_TRUE(cfg->ClockEgressGeneration().second);
  clear();
}

TEST_F(AppliedTest, AStoppedMonitorEndsTheLoop) {
  apply();
  // The error is wrapped, so the loop has to recognize it through the chain and not by direct
  // comparison. A stopped monitor sends no more notices, so the loop unsubscribes and arms no
  // retry.
  mon->SetSnapshot(Fail(errors::Errorf("%w: socket closed", netmon::ErrStopped)));
  fireAndHandle();
  ASSERT_TRUE(Eventually([&] { return mon->Subscribers() == 0; }));
  EXPECT_EQ(state(), "degraded");
  EXPECT_EQ(reason(), "network route monitor stopped; run velto repair or reconnect");
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST_F(AppliedTest, AFailedLockDownReapplyIsNotRetriedAndRepairHandsTheOldPrimary) {
  testing::InertRecoveryCoordinator coordinator;
  lockdown = std::make_shared<testing::FakeDNSLockdown>();
  apply(veltoPlan(), &coordinator);
  lockdown->reapply_errors = {Error::New("resolver busy")};
  mon->SetSnapshot(kWifiPrimary);
  fireAndHandle();
  // No retry timer is expected here, so the test polls the state instead of waiting for a timer.
  ASSERT_TRUE(Eventually([&] { return state() == "degraded"; }));
  EXPECT_EQ(reason(), "DNS lockdown reapply failed: resolver busy");
  // The routes had already moved when the lock-down failed, so the new primary stands although the
  // state is degraded.
  EXPECT_EQ(cfg->primary(), kWifiPrimary);
  // The next notice's debounce is the only timer: no retry was armed.
  mon->Fire();
  ASSERT_TRUE(clock.WaitForTimersAt(clock.Monotonic() + std::chrono::milliseconds(200), 1));
  EXPECT_EQ(clock.PendingTimers(), 1u);

  auto [res, err] = cfg->Repair(Context::Background());
  EXPECT_EQ(res.Result, "repaired") << res.Reason;
  const std::string eth = "ipv4 dev eth0 index=2 gateway=10.99.0.2";
  const std::string wifi = "ipv4 dev wlan0 index=3 gateway=10.98.0.2";
  // The second call still names eth0 as the previous primary, although the configuration is on
  // wlan0 by then. The lock-down never completed its move, so it has to be given the primary it
  // last worked with.
  EXPECT_EQ(lockdown->log.Calls(), (Strings{"Reapply prev=" + eth + " new=" + wifi,
                                            "Reapply prev=" + eth + " new=" + wifi}));
  EXPECT_EQ(state(), "connected");
}

// The failed refresh at 200 ms leaves a forced retry due at 3200 ms. The repair does that work in
// between, so the timer may still fire but must no longer force a reconfiguration.
TEST_F(AppliedTest, AManualRepairDropsAPendingForcedRetry) {
  apply();
  auto clear = cfg->SetReconfigureHook(hook.Hook());
  hook.refresh_errors = {Error::New("once")};
  fireAndHandle();
  ASSERT_TRUE(waitRetryArmed());
  auto [res, err] = cfg->Repair(Context::Background());
  ASSERT_EQ(res.Result, "repaired");
  EXPECT_EQ(hook.log.Count("ApplyResult cause=1 bypass=0"), 1);
  clock.Advance(std::chrono::seconds(3));
  // The retry runs without force: the same-primary path, not a second reconfiguration.
  ASSERT_TRUE(Eventually([&] { return hook.log.Count("RefreshInfrastructure") == 2; }));
  // The two refreshes are the failed one and the retry's; a zero count here shows that the loop
  // did not reconfigure on top of the repair.
  EXPECT_EQ(hook.log.Count("ApplyResult cause=0 bypass=0"), 0);
  clear();
}

}  // namespace
}  // namespace applied_config_test
}  // namespace velto::packetnet
