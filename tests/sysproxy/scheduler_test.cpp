// The system-proxy scheduler on a fake clock over the current user's emulated store, with a
// scripted user who changes the setting through the system's dialog (which the watcher hears).
#include "sysproxy/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/machine/winerror.h"
#include "platform/sysproxy/utf16.h"
#include "privileged/privileged.h"
#include "support/wait.h"

namespace velto::sysproxy {
namespace {

namespace sp = platform::sysproxy;
using platform::sysproxy::toUTF16;
using velto::testing::Eventually;

constexpr auto kDebounce = std::chrono::milliseconds(400);
const std::string kPAC = "http://127.0.0.1:8090/pac?v=3";
const std::string kCorpPAC = "http://wpad.corp.example/proxy.pac";

// The user's own settings, as the system dialog writes them.
sp::PerConnSettings userPAC(const std::string& url) {
  return {.Flags = sp::kProxyTypeDirect | sp::kProxyTypeAutoProxyURL,
          .AutoConfigURL = toUTF16(url)};
}
sp::PerConnSettings userHTTP(const std::string& hostport) {
  return {.Flags = sp::kProxyTypeDirect | sp::kProxyTypeProxy, .ProxyServer = toUTF16(hostport)};
}
const sp::PerConnSettings kUserOff{.Flags = sp::kProxyTypeDirect};

// A daemon state whose desire the test changes: the toggle, and whether the local proxy runs.
state::PersistentState stateWith(std::string toggle, int64_t pac_port = 8090) {
  state::PersistentState st;
  st.Mode = {.Transport = "proxy",
             .Policy = "global",
             .SystemProxy = std::move(toggle),
             .PACPort = pac_port,
             .PACVersion = "3"};
  return st;
}

// A desire hook that holds reconciles while the test keeps it closed.
struct gate {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool open = true;
  void pass() {
    std::unique_lock lk(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  }
  void close() {
    std::lock_guard lk(mu);
    open = false;
  }
  void waitEntered(int n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return entered >= n; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

// The scheduler's configuration as a test scripts it: each slot set replaces that step of the
// fixture's desire (its snapshot) or of the settings over its store.
struct scriptedConfig : systemProxySchedulerConfig {
  std::function<Result<systemProxySchedulerDesiredState>()> desired;
  std::function<bool()> lifecycleOn;
  std::function<Result<privileged::ObservedProxyState>(const Context&)> readState;
  std::function<velto::Status(const Context&, const ProxyRequest&)> setProxy;
  std::function<Result<std::unique_ptr<systemProxySchedulerWatcher>>(
      const Context&, std::function<void()> onChange)>
      startWatcher;
};

// The desire from a snapshot and its ownership hints, with the scripted desire and lifecycle.
struct scriptedDesire final : systemProxySnapshotDesire {
  std::function<systemProxySchedulerSnapshot()> snap;
  std::function<Result<systemProxySchedulerDesiredState>()> want;
  std::function<bool()> on;
  systemProxySchedulerSnapshot snapshot() override { return snap(); }
  Result<systemProxySchedulerDesiredState> desired() override {
    return want ? want() : systemProxySnapshotDesire::desired();
  }
  VeltoProxyOwnershipHints ownershipHints() override { return systemProxyOwnershipHints(snap()); }
  bool lifecycleOn() override { return on ? on() : true; }
};

// The settings over the store, compared as Windows does, with the scripted read, set and watcher.
struct scriptedSettings final : systemProxySettings {
  explicit scriptedSettings(sp::UserProxyStore* store, const scriptedConfig& c)
      : systemProxySettings(store),
        read_(c.readState),
        set_(c.setProxy),
        start_watcher_(c.startWatcher) {}
  Result<privileged::ObservedProxyState> read(const Context& c) override {
    return read_ ? read_(c) : systemProxySettings::read(c);
  }
  bool matches(const privileged::ObservedProxyState& s, const ProxyRequest& r) override {
    return privileged::MatchesWindowsProxyRequest(s, r);
  }
  velto::Status set(const Context& c, const ProxyRequest& r) override {
    return set_ ? set_(c, r) : systemProxySettings::set(c, r);
  }
  Result<std::unique_ptr<systemProxySchedulerWatcher>> startWatcher(
      const Context& c, std::function<void()> onChange) override {
    return start_watcher_ ? start_watcher_(c, std::move(onChange))
                          : systemProxySettings::startWatcher(c, std::move(onChange));
  }

 private:
  const std::function<Result<privileged::ObservedProxyState>(const Context&)> read_;
  const std::function<velto::Status(const Context&, const ProxyRequest&)> set_;
  const std::function<Result<std::unique_ptr<systemProxySchedulerWatcher>>(const Context&,
                                                                           std::function<void()>)>
      start_watcher_;
};

class SchedulerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (sched) sched->Close();
  }
  sp::UserProxyStore& store() { return store_; }

  // A scheduler as the per-user agent builds it, with the desire from `snap`.
  void build(std::function<void(scriptedConfig&)> adjust = nullptr) {
    sched.reset();  // it uses the desire made here
    scriptedConfig cfg;
    cfg.clock = &clock;
    cfg.store = &store_;
    cfg.log = [this](std::string_view level, std::string_view msg) {
      std::lock_guard lk(mu);
      logs.push_back(std::string(level) + " " + std::string(msg));
    };
    cfg.recoverOwned = true;
    if (adjust) adjust(cfg);
    desire_.snap = [this] {
      std::lock_guard lk(mu);
      return snap;
    };
    desire_.want = cfg.desired;
    desire_.on = cfg.lifecycleOn;
    cfg.desire = &desire_;
    cfg.settings = std::make_shared<scriptedSettings>(&store_, cfg);
    sched = std::make_unique<systemProxyScheduler>(std::move(cfg));
  }
  void start() {
    ASSERT_TRUE(sched->Start(Context::Background()));
    ASSERT_TRUE(clock.WaitForTimers(1));  // the poll ticker
  }
  // Wants the program's PAC ("on"), with every desire read passing through the gate.
  void startGated(gate& g) {
    want(stateWith("on"), true);
    build([this, &g](scriptedConfig& cfg) {
      cfg.desired = [this, &g] {
        g.pass();
        std::lock_guard lk(mu);
        return systemProxySchedulerDesired(snap);
      };
    });
    start();
  }
  void want(state::PersistentState st, bool runtime_active) {
    std::lock_guard lk(mu);
    snap = {.state = std::move(st),
            .runtimeActive = runtime_active,
            .listeners = {{.Name = "local-socks", .Scheme = "socks5", .Address = "0.0.0.0:1080"}}};
  }
  void reconcileNow(std::string reason) {
    ASSERT_TRUE(sched->TriggerImmediateAndWait(Context::Background(), std::move(reason)));
  }
  // The user changes the setting; the watcher's debounced reconcile runs to its end.
  void userChanges(const sp::PerConnSettings& s) {
    const uint64_t before = sched->Reconciles();
    store().UserSet(s);
    ASSERT_TRUE(clock.WaitForTimersAt(clock.Monotonic() + kDebounce, 1));
    clock.Advance(kDebounce);
    ASSERT_TRUE(Eventually([&] { return sched->Reconciles() == before + 1; }));
    EXPECT_EQ(sched->LastReason(), "debounced-watcher");
  }
  // Moves to the next poll tick and waits for its reconcile.
  void pollTick(Duration to_tick) {
    const uint64_t before = sched->Reconciles();
    clock.Advance(to_tick);
    ASSERT_TRUE(Eventually([&] { return sched->Reconciles() == before + 1; }));
    EXPECT_EQ(sched->LastReason(), "fallback-poll");
  }
  std::string setting() {
    Result<privileged::ObservedProxyState> s =
        privileged::ReadSystemProxyState(Context::Background(), store_);
    return s ? privileged::formatWindowsObservedProxyState(*s) : "read failed";
  }
  int countLogs(const std::string& text) {
    std::lock_guard lk(mu);
    int n = 0;
    for (const std::string& l : logs) n += l.find(text) != std::string::npos;
    return n;
  }
  std::string allLogs() {
    std::lock_guard lk(mu);
    std::string out;
    for (const std::string& l : logs) out += l + "\n";
    return out;
  }

  FakeClock clock;
  // Each test's own in-memory settings; they outlive the scheduler.
  sp::UserProxyStore store_;
  std::mutex mu;
  std::vector<std::string> logs;
  systemProxySchedulerSnapshot snap;
  scriptedDesire desire_;  // outlives the scheduler
  std::unique_ptr<systemProxyScheduler> sched;
};

TEST_F(SchedulerTest, LockRepairsTwiceMoreWithinTenSecondsThenBacksOff) {
  want(stateWith("lock"), true);
  build();
  start();
  reconcileNow("agent-startup");
  EXPECT_EQ(setting(), "pac " + kPAC);
  // The user keeps switching to another proxy every few seconds.
  for (int i = 0; i < 2; ++i) {
    clock.Advance(std::chrono::seconds(3));
    userChanges(userHTTP("10.0.0.9:3128"));
    EXPECT_EQ(setting(), "pac " + kPAC) << "repair " << i + 2;
  }
  EXPECT_EQ(sched->Status().recentConflictCount, 2);
  clock.Advance(std::chrono::seconds(3));
  userChanges(userHTTP("10.0.0.9:3128"));  // t = 10.2 s
  EXPECT_EQ(setting(), "global 10.0.0.9:3128") << "the third repair within 10 s is not made";
  EXPECT_EQ(countLogs("WARN system proxy auto-repair entered backoff until=2023-11-14T22:14:30Z"),
            1)
      << allLogs();
  EXPECT_EQ(countLogs("system proxy repaired trigger="), 3);
  // The polls during the 60 s leave the user's setting; the first after it repairs at once.
  pollTick(std::chrono::milliseconds(4800));                       // 15 s
  for (int i = 0; i < 3; ++i) pollTick(std::chrono::seconds(15));  // 30, 45, 60 s
  EXPECT_EQ(setting(), "global 10.0.0.9:3128");
  pollTick(std::chrono::seconds(15));  // 75 s: the back-off ended at 70.2 s
  EXPECT_EQ(setting(), "pac " + kPAC);
  EXPECT_EQ(countLogs("system proxy repaired trigger=fallback-poll mode=pac"), 1) << allLogs();
  EXPECT_EQ(sched->Status().recentConflictCount, 0);
  EXPECT_TRUE(sched->Status().backoffUntil.IsZero() ||
              sched->Status().backoffUntil.Before(clock.Now()));
}

TEST_F(SchedulerTest, OnLeavesTheUsersSettingExceptWhenOffOrAtABoundary) {
  want(stateWith("on"), true);
  build();
  start();
  reconcileNow("connect-runtime");
  EXPECT_EQ(setting(), "pac " + kPAC);
  userChanges(userHTTP("10.0.0.9:3128"));
  EXPECT_EQ(setting(), "global 10.0.0.9:3128");
  pollTick(std::chrono::seconds(15) - kDebounce);
  EXPECT_EQ(setting(), "global 10.0.0.9:3128");
  // Switched off by the user: the program's PAC comes back.
  userChanges(kUserOff);
  EXPECT_EQ(setting(), "pac " + kPAC);
  EXPECT_EQ(countLogs("system proxy repaired trigger=debounced-watcher mode=pac"), 1);
  // At a managed boundary it is set in any case.
  userChanges(userPAC(kCorpPAC));
  EXPECT_EQ(setting(), "pac " + kCorpPAC);
  reconcileNow("set-system-proxy");
  EXPECT_EQ(setting(), "pac " + kPAC);
}

TEST_F(SchedulerTest, TenWatcherEventsWithinTheDebounceReconcileOnce) {
  want(stateWith("on"), true);
  build();
  start();
  for (int i = 0; i < 10; ++i) {
    sched->TriggerWatcherEvent("watcher");
    ASSERT_TRUE(clock.WaitForTimersAt(clock.Monotonic() + kDebounce, 1)) << i;
    clock.Advance(std::chrono::milliseconds(40));
  }
  EXPECT_EQ(sched->Reconciles(), 0u);
  clock.Advance(kDebounce);
  ASSERT_TRUE(Eventually([&] { return sched->Reconciles() == 1; }));
  EXPECT_EQ(sched->LastReason(), "debounced-watcher");
  EXPECT_EQ(clock.PendingTimers(), 1u) << "only the poll ticker is left";
}

TEST_F(SchedulerTest, ImmediateTriggersCoalesceAndAWaitedOneIsKept) {
  gate g;
  startGated(g);
  // Two triggers while the loop is busy: only the second reason is reconciled.
  g.close();
  sched->TriggerImmediate("first");
  g.waitEntered(1);
  sched->TriggerImmediate("second");
  sched->TriggerImmediate("set-system-proxy");
  EXPECT_EQ(sched->QueuedImmediate(), "set-system-proxy");
  g.release();
  ASSERT_TRUE(Eventually([&] { return sched->Reconciles() == 2; }));
  EXPECT_EQ(sched->LastReason(), "set-system-proxy");

  // A trigger somebody waits for stays in the queue; the newer reason is dropped.
  g.close();
  sched->TriggerImmediate("busy");
  g.waitEntered(3);
  std::thread waiter(
      [&] { EXPECT_TRUE(sched->TriggerImmediateAndWait(Context::Background(), "waited")); });
  ASSERT_TRUE(Eventually([&] { return sched->QueuedImmediate() == "waited"; }));
  sched->TriggerImmediate("newer");
  EXPECT_EQ(sched->QueuedImmediate(), "waited");
  g.release();
  waiter.join();
  EXPECT_EQ(sched->Reconciles(), 4u);
  EXPECT_EQ(sched->LastReason(), "waited");
  EXPECT_FALSE(sched->QueuedImmediate());
}

TEST_F(SchedulerTest, AWaitWhoseContextEndsReturnsItsErrorWhileTheReconcileCompletes) {
  gate g;
  startGated(g);
  g.close();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  velto::Status got;
  std::thread waiter([&, c = ctx] { got = sched->TriggerImmediateAndWait(c, "set-system-proxy"); });
  g.waitEntered(1);
  cancel();
  waiter.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrCanceled));
  g.release();
  ASSERT_TRUE(Eventually([&] { return sched->Reconciles() == 1; }));
  EXPECT_EQ(setting(), "pac " + kPAC);
}

TEST_F(SchedulerTest, AVerifiedSetThatReadsBackDifferentlyChangesNoMemory) {
  want(stateWith("lock"), true);
  // A policy that rewrites every write to its own PAC.
  build([this](scriptedConfig& cfg) {
    cfg.setProxy = [this](const Context&, const ProxyRequest&) -> velto::Status {
      store().UserSet(userPAC(kCorpPAC));
      return {};
    };
  });
  start();
  reconcileNow("set-system-proxy");
  EXPECT_EQ(countLogs("WARN system proxy repair verification failed trigger=set-system-proxy "
                      "desired=pac " +
                      kPAC + " actual=pac " + kCorpPAC),
            1)
      << allLogs();
  const systemProxySchedulerMemory m = sched->Memory();
  EXPECT_FALSE(m.ownsSystemProxy);
  EXPECT_TRUE(m.lastRepairAt.IsZero());
}

TEST_F(SchedulerTest, AFaultInAReconcileIsLoggedAndTheLoopGoesOn) {
  want(stateWith("on"), true);
  std::atomic<bool> fail{true};
  build([&](scriptedConfig& cfg) {
    cfg.desired = [this, &fail]() -> Result<systemProxySchedulerDesiredState> {
      if (fail.exchange(false)) throw std::runtime_error("boom");
      std::lock_guard lk(mu);
      return systemProxySchedulerDesired(snap);
    };
  });
  start();
  reconcileNow("set-mode");
  EXPECT_EQ(countLogs("WARN system proxy reconcile panic trigger=set-mode: boom\n"), 1)
      << allLogs();
  // The stack trace follows, its first frame the scheduler's loop that caught the fault.
  EXPECT_EQ(countLogs("boom\n 0# velto::sysproxy::systemProxyScheduler::"), 1) << allLogs();
  reconcileNow("set-mode");
  EXPECT_EQ(setting(), "pac " + kPAC);
}

// ---- releases ----

TEST_F(SchedulerTest, ReleaseRules) {
  struct Case {
    const char* name;
    // What is set before the desire becomes unmanaged: by the program ("ours") through a
    // reconcile, or by the user afterwards.
    bool program_set;
    std::optional<sp::PerConnSettings> user_then;
    bool restart;  // a new scheduler, remembering nothing, takes over
    std::string reason;
    std::string want_setting;
    std::string want_log;
  };
  const Case cases[] = {
      {"the user's own PAC stays at a release boundary", true, userPAC(kCorpPAC), false,
       "disconnect-runtime", "pac " + kCorpPAC, ""},
      {"the user's own proxy stays at a release boundary", false, userHTTP("10.0.0.9:3128"), false,
       "set-mode", "global 10.0.0.9:3128", ""},
      {"the program's own setting by its last request", true, std::nullopt, false,
       "disconnect-runtime", "off", "INFO system proxy cleared trigger=disconnect-runtime"},
      {"the program's own setting by the hints after a restart", true, std::nullopt, true,
       "heartbeat-disconnect", "off", "INFO system proxy cleared trigger=heartbeat-disconnect"},
      {"the user's PAC after a restart", true, userPAC(kCorpPAC), true, "disconnect-runtime",
       "pac " + kCorpPAC, ""},
      {"the program's own setting released outside a boundary", true, std::nullopt, false,
       "fallback-poll", "off", "INFO system proxy cleared trigger=fallback-poll"},
      {"the user's setting outside a boundary", true, userHTTP("10.0.0.9:3128"), false,
       "fallback-poll", "global 10.0.0.9:3128", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store().Reset();
    {
      std::lock_guard lk(mu);
      logs.clear();
    }
    want(stateWith("on"), true);
    build();
    start();
    if (c.program_set) reconcileNow("connect-runtime");
    if (c.user_then) store().UserSet(*c.user_then);
    want(stateWith("on"), false);  // the local proxy stopped: not managed
    if (c.restart) {
      sched->Close();
      build();
      start();
    }
    reconcileNow(c.reason);
    EXPECT_EQ(setting(), c.want_setting);
    if (!c.want_log.empty()) {
      EXPECT_EQ(countLogs(c.want_log), 1) << allLogs();
    }
    EXPECT_EQ(countLogs("cleared"), c.want_setting == "off" ? 1 : 0) << allLogs();
    const systemProxySchedulerMemory m = sched->Memory();
    EXPECT_FALSE(m.lastDesired.managed) << "the desire is recorded";
    EXPECT_FALSE(m.ownsSystemProxy);
    EXPECT_FALSE(m.pendingRelease);
    sched->Close();
  }
}

TEST_F(SchedulerTest, AReleaseSkippedWhenTheUserChangedTheSettingInBetween) {
  want(stateWith("on"), true);
  std::atomic<int> reads{0};
  std::atomic<bool> user_moves{false};
  build([&](scriptedConfig& cfg) {
    cfg.readState = [&](const Context& c) {
      Result<privileged::ObservedProxyState> r = privileged::ReadSystemProxyState(c, store());
      // The user changes the setting right after the reconcile's first read.
      if (user_moves && ++reads == 1) store().UserSet(userPAC(kCorpPAC));
      return r;
    };
  });
  start();
  reconcileNow("connect-runtime");
  want(stateWith("on"), false);
  user_moves = true;
  reconcileNow("fallback-poll");
  EXPECT_EQ(setting(), "pac " + kCorpPAC);
  EXPECT_EQ(
      countLogs("INFO system proxy release skipped trigger=fallback-poll actual=pac " + kCorpPAC),
      1)
      << allLogs();
  EXPECT_FALSE(sched->Memory().pendingRelease);
}

TEST_F(SchedulerTest, AFailedClearIsTriedAgainWithTheSameGuard) {
  want(stateWith("on"), true);
  build();
  start();
  reconcileNow("connect-runtime");
  want(stateWith("on"), false);
  store().InjectSetOptionFailure(sp::kInternetOptionPerConnectionOption,
                                 platform::kErrorAccessDenied);
  reconcileNow("disconnect-runtime");
  EXPECT_EQ(countLogs("WARN system proxy clear failed: set wininet proxy options: access is "
                      "denied (Windows error 5)"),
            1)
      << allLogs();
  EXPECT_EQ(setting(), "pac " + kPAC);
  EXPECT_TRUE(sched->Memory().pendingRelease);
  EXPECT_TRUE(sched->Memory().lastDesired.managed) << "kept for the guard";
  reconcileNow("immediate");
  EXPECT_EQ(setting(), "off");
  EXPECT_EQ(countLogs("INFO system proxy cleared trigger=immediate"), 1) << allLogs();
  EXPECT_FALSE(sched->Memory().lastDesired.managed);
}

TEST_F(SchedulerTest, AFailedDesireClearsUnlessTheAgentTakesItAsUnmanaged) {
  // The PAC is wanted but has no port yet.
  want(stateWith("on", 0), true);
  store().UserSet(userPAC(kCorpPAC));
  build([](scriptedConfig& cfg) { cfg.recoverOwned = false; });
  start();
  reconcileNow("set-mode");
  EXPECT_EQ(setting(), "off");
  EXPECT_EQ(countLogs("WARN system proxy request build failed: pac port is not ready; cleared "
                      "stale system proxy trigger=set-mode"),
            1)
      << allLogs();
  sched->Close();

  store().UserSet(userPAC(kCorpPAC));
  build([](scriptedConfig& cfg) { cfg.disableClearOnDesiredError = true; });
  start();
  reconcileNow("set-mode");
  EXPECT_EQ(setting(), "pac " + kCorpPAC) << allLogs();
}

TEST_F(SchedulerTest, AWatcherThatCannotStartLeavesThePoll) {
  want(stateWith("lock"), true);
  build([](scriptedConfig& cfg) {
    cfg.startWatcher =
        [](const Context&,
           std::function<void()>) -> Result<std::unique_ptr<systemProxySchedulerWatcher>> {
      return std::unexpected(Error::New("no key"));
    };
  });
  start();
  EXPECT_EQ(countLogs("WARN system proxy watcher start failed: no key; fallback poll remains "
                      "active"),
            1);
  pollTick(std::chrono::seconds(15));
  EXPECT_EQ(setting(), "pac " + kPAC);
}

TEST_F(SchedulerTest, ALifecycleThatSaysNoStartsNothing) {
  want(stateWith("lock"), true);
  build([](scriptedConfig& cfg) { cfg.lifecycleOn = [] { return false; }; });
  ASSERT_TRUE(sched->Start(Context::Background()));
  EXPECT_FALSE(sched->Running());
  sched->TriggerImmediate("set-mode");
  sched->TriggerWatcherEvent("watcher");
  EXPECT_TRUE(sched->TriggerImmediateAndWait(Context::Background(), "set-mode"));
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_EQ(store().ActiveWatches(), 0u);
  EXPECT_TRUE(store().Calls().empty());
  EXPECT_TRUE(sched->Close());
  EXPECT_EQ(sched->Reconciles(), 0u);

  systemProxyScheduler no_desire({.clock = &clock});
  Status st = no_desire.Start(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "system proxy scheduler requires desired function");
}

}  // namespace
}  // namespace velto::sysproxy
