// The repair of the current user's system proxy: the decision over its three steps on the
// Windows branch with stand-in operations, the agent wait on a fake clock, and the App's forms
// against the fake control daemon on both platform words.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/app.h"
#include "app/app_fixture.h"
#include "base/clock.h"
#include "base/sentinels.h"
#include "control/api/records.h"
#include "platform/sysproxy/sysproxy.h"

namespace velto::app {
namespace {

using velto::testing::FakeControlDaemon;
using Outcome = Result<state::ProxyRepairResult>;

const char* kNotRunning = "system proxy user-agent is not running for current user";
const char* kRequiresAgent =
    "system proxy repair requires a current-user system-proxy agent on this platform";
const char* kStartHint =
    "system proxy user-agent was not started; run `velto proxy repair` from the Windows desktop "
    "session or log out and back in";

state::ProxyRepairResult word(std::string result, std::string reason = "", std::string hint = "") {
  return {.Result = std::move(result), .Reason = std::move(reason), .Hint = std::move(hint)};
}

std::string show(const Outcome& r) {
  if (!r) return "error: " + r.error().Message();
  return r->Result + " reason=" + r->Reason + " hint=" + r->Hint;
}

// An operation that answers its outcomes in turn, the last one repeated, and counts its calls.
struct scripted {
  std::vector<Outcome> outcomes;
  int calls = 0;
  proxyRepairOp op() {
    if (outcomes.empty()) return {};
    return [this](const Context&) {
      const Outcome& r = outcomes[std::min<size_t>(calls, outcomes.size() - 1)];
      ++calls;
      return r;
    };
  }
};

TEST(ProxyRepairWithOps, WindowsBranchEdgeCases) {
  const Outcome unavailable = Fail(errors::Errorf("%w: dial", ErrDaemonUnavailable));
  const Outcome local_failed = Fail(errors::New("read proxy: access denied"));
  struct Case {
    const char* where;
    std::string platform;
    std::vector<Outcome> daemon;
    std::optional<Status> start;  // none: no agent start given
    std::vector<Outcome> local;   // empty: no local repair given
    std::string want;
    int starts, locals;
  } cases[] = {
      {"triggered, then the local repair's already_ok",
       "windows",
       {word("triggered", "system proxy user-agent reconcile requested")},
       Status{},
       {word("already_ok")},
       "already_ok reason= hint=",
       0,
       1},
      {"triggered, a failing local repair: the daemon's word and reason, no error",
       "windows",
       {word("triggered", "system proxy user-agent reconcile requested")},
       Status{},
       {local_failed},
       "triggered reason=system proxy user-agent reconcile requested hint=",
       0,
       1},
      {"not running, refused token: the local result with the start hint",
       "windows",
       {word("noop", kNotRunning)},
       Status(Fail(errors::New("system proxy user-agent must run as an interactive user, got "
                               "LocalSystem"))),
       {word("repaired")},
       std::string("repaired reason= hint=") + kStartHint,
       1,
       1},
      {"not running, refused token: a local hint of its own stays",
       "windows",
       {word("noop", kNotRunning)},
       Status(Fail(errors::New("refused"))),
       {word("externally_managed", "set by another app", "turn it off")},
       "externally_managed reason=set by another app hint=turn it off",
       1,
       1},
      {"not running, refused token, failing local repair: the daemon's word with the hint",
       "windows",
       {word("noop", kNotRunning)},
       Status(Fail(errors::New("refused"))),
       {local_failed},
       std::string("noop reason=") + kNotRunning + " hint=" + kStartHint,
       1,
       1},
      {"not running, no agent start, failing local repair: its error",
       "windows",
       {word("noop", kNotRunning)},
       std::nullopt,
       {local_failed},
       "error: read proxy: access denied",
       0,
       1},
      {"not running, agent started, second answer another noop: as it is",
       "windows",
       {word("noop", kNotRunning), word("noop", "agent busy")},
       Status{},
       {word("repaired")},
       "noop reason=agent busy hint=",
       1,
       0},
      {"not running, agent started, second answer triggered: the local result",
       "windows",
       {word("noop", kNotRunning), word("triggered")},
       Status{},
       {word("already_ok")},
       "already_ok reason= hint=",
       1,
       1},
      {"not running without a local repair: the daemon's result with the hint",
       "windows",
       {word("noop", kNotRunning)},
       Status(Fail(errors::New("refused"))),
       {},
       std::string("noop reason=") + kNotRunning + " hint=" + kStartHint,
       1,
       0},
      {"no agent on this platform: as it is, nothing else runs",
       "windows",
       {word("noop", kRequiresAgent)},
       Status{},
       {word("repaired")},
       std::string("noop reason=") + kRequiresAgent + " hint=",
       0,
       0},
      {"daemon unavailable: the error",
       "windows",
       {unavailable},
       Status{},
       {word("repaired")},
       "error: " + unavailable.error().Message(),
       0,
       0},
      {"linux: the daemon's answer unchanged",
       "linux",
       {word("noop", kNotRunning)},
       Status{},
       {word("repaired")},
       std::string("noop reason=") + kNotRunning + " hint=",
       0,
       0},
  };
  for (Case& c : cases) {
    scripted daemon{c.daemon}, local{c.local};
    int starts = 0;
    agentStartOp start;
    if (c.start) {
      start = [&starts, &c](const Context&) {
        ++starts;
        return *c.start;
      };
    }
    Outcome got = repairProxyWithOps(Context::Background(), SystemClock::Default(), c.platform,
                                     daemon.op(), start, local.op());
    EXPECT_EQ(show(got), c.want) << c.where;
    EXPECT_EQ(starts, c.starts) << c.where;
    EXPECT_EQ(local.calls, c.locals) << c.where;
  }
}

// The agent was started but the daemon keeps saying it is not running: the wait asks at once and
// every 250 ms until its 3 s are up, then the local repair's result comes back without a hint.
TEST(ProxyRepairWithOps, AnAgentThatNeverRegistersAddsNoHint) {
  FakeClock clock;
  scripted daemon{{word("noop", kNotRunning)}}, local{{word("repaired")}};
  std::atomic<bool> done = false;
  std::thread ticker([&] {
    // The wait's deadline and its tick are both pending while it sleeps.
    while (!done) {
      if (clock.WaitForTimers(2, std::chrono::milliseconds(20))) {
        clock.Advance(std::chrono::milliseconds(250));
      }
    }
  });
  Outcome got = repairProxyWithOps(
      Context::Background(), clock, "windows", daemon.op(), [](const Context&) { return Status{}; },
      local.op());
  done = true;
  ticker.join();
  EXPECT_EQ(show(got), "repaired reason= hint=");
  // The first answer, then one at once and one per tick of the 3 s (the tick that falls on the
  // deadline itself may or may not come first).
  EXPECT_GE(daemon.calls, 1 + 12);
  EXPECT_LE(daemon.calls, 1 + 13);
  EXPECT_EQ(local.calls, 1);
}

TEST(RepairProxy, ForceIsTheLocalRepairAloneOnBothPlatforms) {
  for (const char* platform : {"windows", "linux"}) {
    platform::sysproxy::UserProxyStore store;
    Deps deps = TestDeps();
    deps.platform = platform;
    deps.proxyRepairPlatform = memoryProxyRepairPlatform(store);
    DaemonAppFixture f(std::move(deps));
    f.daemon.Answer("GET", "/v1/proxy/system-proxy/desired",
                    control::api::SystemProxyDesiredResponse{.Managed = false});
    Outcome got = f.app->repairProxy(Context::Background(), /*force=*/true);
    EXPECT_EQ(show(got), "already_ok reason= hint=") << platform;
    EXPECT_EQ(f.daemon.Log(), (std::vector<std::string>{"GET /v1/proxy/system-proxy/desired"}))
        << platform;
  }
}

TEST(RepairProxy, BestEffortFormsNeverReport) {
  // Linux: nothing is asked at all.
  {
    DaemonAppFixture f;
    f.app->systemProxyRepair(Context::Background());
    EXPECT_TRUE(f.daemon.Log().empty());
  }
  // Windows without a daemon: the full repair fails, the best-effort form returns silently.
  {
    Deps deps = TestDeps();
    deps.platform = "windows";
    DaemonAppFixture f(std::move(deps), /*listen=*/false);
    Outcome full = f.app->repairProxy(Context::Background(), false);
    ASSERT_FALSE(full);
    EXPECT_TRUE(errors::Is(full.error(), ErrDaemonUnavailable)) << full.error().Message();
    f.app->systemProxyRepair(Context::Background());
    EXPECT_EQ(f.Out(), "");
    EXPECT_EQ(f.Err(), "");
  }
  // Windows with a daemon: the best-effort form asks it (and stops at its answer here).
  {
    Deps deps = TestDeps();
    deps.platform = "windows";
    DaemonAppFixture f(std::move(deps));
    f.daemon.Answer("POST", "/v1/proxy/repair", word("noop", kRequiresAgent));
    f.app->systemProxyRepair(Context::Background());
    EXPECT_EQ(f.daemon.Log(), (std::vector<std::string>{"POST /v1/proxy/repair {}"}));
    EXPECT_EQ(f.Out(), "");
  }
}

}  // namespace
}  // namespace velto::app

namespace velto::app {
namespace {

// The Windows branch through the App against the fake daemon: the daemon finds no agent, the
// token check refuses this process, so no agent is started; the local repair runs and its result
// carries the start hint. On Linux the agent start does nothing, not even the check.
TEST(RepairProxy, ARefusedTokenStartsNoAgentAndTheLocalResultCarriesTheHint) {
  platform::sysproxy::UserProxyStore store;
  int checks = 0;
  Deps deps = TestDeps();
  deps.platform = "windows";
  deps.proxyRepairPlatform = memoryProxyRepairPlatform(store);
  Doubles(deps).on.validateWindowsUserAgentToken = [&checks]() -> Status {
    ++checks;
    return Fail(
        errors::New("system proxy user-agent must run as an interactive user, got "
                    "LocalSystem"));
  };
  DaemonAppFixture f(std::move(deps));
  f.daemon.Answer("POST", "/v1/proxy/repair", word("noop", kNotRunning));
  f.daemon.Answer("GET", "/v1/proxy/system-proxy/desired",
                  control::api::SystemProxyDesiredResponse{.Managed = false});
  Outcome got = f.app->repairProxy(Context::Background(), false);
  EXPECT_EQ(show(got), std::string("already_ok reason= hint=") + kStartHint);
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(f.daemon.Log(), (std::vector<std::string>{"POST /v1/proxy/repair {}",
                                                      "GET /v1/proxy/system-proxy/desired"}));

  Status refused = f.app->startCurrentUserAgentForRepair(Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "system proxy user-agent must run as an interactive user, got LocalSystem");

  Deps linux_deps = TestDeps();
  Doubles(linux_deps).on.validateWindowsUserAgentToken = [&checks]() -> Status {
    ++checks;
    return Fail(errors::New("not here"));
  };
  DaemonAppFixture on_linux(std::move(linux_deps));
  EXPECT_TRUE(on_linux.app->startCurrentUserAgentForRepair(Context::Background()));
  EXPECT_EQ(checks, 2);  // the Windows App's second check above, none on Linux
}

}  // namespace
}  // namespace velto::app
