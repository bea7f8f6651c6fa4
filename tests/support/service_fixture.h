// One control service over the shared fakes (header-only: only tests that link the daemon's
// composition include it). The store and the log file are real, in a temporary directory; what
// the options leave empty is the daemon's own (compose::withDaemonEngines).
//
//   ServiceFixture f;                       // state file written by the test, if any, first
//   f.WriteState([](state::PersistentState& st) { st.Mode.Transport = "veltovpn"; });
//   ASSERT_TRUE(f.Start());
//   f.controller->status.TunnelState = "connected";
//   state::DaemonStatus st = f.svc->status().LiveStatus();
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include "base/clock.h"

#include "base/io_pool.h"
#include "base/run_and_wait.h"
#include "control/service/service.h"
#include "daemon/compose/compose.h"
#include "state/store.h"
#include "support/fake_fakeip_owner.h"
#include "support/fake_killswitch_guard.h"
#include "support/fakenetmon.h"
#include "support/fakeruntime.h"
#include "support/test_support.h"
#include "support/wait.h"
#include "support/scripted_log_hooks.h"

namespace velto::testing {

class ServiceFixture {
 public:
  // `adjust` changes the store's paths before the store is made.
  explicit ServiceFixture(std::function<void(config::Paths&)> adjust = nullptr)
      : store(Adjusted(PathsIn(dir.path()), adjust), SystemClock::Default()) {}
  ~ServiceFixture() {
    if (svc) (void)Close();
  }

  // The service's close, awaited by the test's thread (the server's shutdown awaits it).
  Status Close() { return RunAndWait(pool.executor(), svc->CloseAsync()); }

  static config::Paths PathsIn(const std::filesystem::path& d) {
    config::Paths p;
    p.ConfigDir = (d / "config").string();
    p.RuntimeDir = (d / "run").string();
    p.LogDir = (d / "logs").string();
    p.StateFile = (d / "config" / "state.json").string();
    p.ProfilesDir = (d / "config" / "profiles").string();
    p.CredentialsKeyFile = (d / "config" / "credentials.key").string();
    return p;
  }

  static config::Paths Adjusted(config::Paths p, const std::function<void(config::Paths&)>& f) {
    if (f) f(p);
    return p;
  }

  // The user's disconnect, awaited by the test's thread (the route awaits it on the pool).
  Result<state::DaemonStatus> Disconnect() {
    return RunAndWait(pool.executor(), svc->Disconnect());
  }

  // The kill-switch command, awaited by the test's thread.
  std::pair<state::KillSwitchStatus, Error> SetKillSwitch(Context ctx, bool on) {
    return boost::asio::co_spawn(pool.executor(), svc->killSwitch().set(std::move(ctx), on),
                                 boost::asio::use_future)
        .get();
  }

  // Changes the state file through the store (before or after Start).
  state::PersistentState WriteState(const std::function<void(state::PersistentState&)>& change) {
    Result<state::PersistentState> st = store.Update([&](state::PersistentState& s) {
      change(s);
      return Status{};
    });
    EXPECT_TRUE(st) << st.error().Message();
    return st ? *st : state::PersistentState{};
  }

  // The options Start uses; a test may change them first.
  control::ServiceOptions Options() {
    control::ServiceOptions o;
    o.version = "1.2.3";
    o.store = &store;
    o.lifecycle = "systemd";
    o.killSwitchGuard = &guard;
    o.clock = &clock;
    o.ioPool = &pool;
    o.pid = 4242;
    o.newController = [this](const std::string& backend, const std::string& root, IoPool&) {
      controller_backend = backend;
      controller_root = root;
      auto c = std::make_unique<FakeController>();
      controller = c.get();
      return Result<std::unique_ptr<packet::Controller>>(std::move(c));
    };
    o.newFakeIPOwner = [this](const fakeip::PoolOptions& pools) {
      auto owner = std::make_unique<FakeFakeIPOwner>(pools);
      fakeip = owner.get();
      return Result<std::unique_ptr<fakeip::Owner>>(std::move(owner));
    };
    // Process-wide hooks stay untouched; tests that look at them install their own.
    // The daemon's hooks, as withDaemonEngines would give, with the diagnostic switch's scripted.
    o.hooks = std::make_shared<compose::daemonLogHooks>();
    Scripted(o.hooks).diagLogger = [](control::DiagSink) { return control::LogHookRestore(); };
    return o;
  }

  Status Start() { return Start(Options()); }
  Status Start(control::ServiceOptions o) {
    compose::withDaemonEngines(o);
    Result<std::unique_ptr<control::Service>> s = control::NewServiceWithOptions(std::move(o));
    if (!s) return std::unexpected(s.error());
    svc = std::move(*s);
    return {};
  }

  // A live runtime record with a fake engine.
  std::shared_ptr<control::runtimeState> SetRuntime(
      std::function<void(control::runtimeState&)> fill, unsigned capabilities = 0) {
    auto rt = std::make_shared<control::runtimeState>();
    runtime = FakeRuntime::With(capabilities);
    rt->runtime = runtime;
    if (fill) fill(*rt);
    svc->runtimes().setRuntime(rt);
    return rt;
  }

  // The log ring's messages as "LEVEL message", oldest first.
  std::vector<std::string> LogLines() {
    std::vector<std::string> out;
    for (const state::LogEntry& e : svc->logs().Logs()) out.push_back(e.Level + " " + e.Message);
    return out;
  }
  // How many log lines are "LEVEL message" exactly.
  int CountLog(std::string_view line) {
    int n = 0;
    for (const std::string& l : LogLines()) n += l == line;
    return n;
  }
  bool WaitForLog(std::string_view line, int count = 1) {
    return Eventually([&] { return CountLog(line) >= count; });
  }

  TempDir dir;
  // The process's pool as a daemon hands it to its service: the backend calls, the catalog
  // refresh loop, the exit-IP probes and the PAC service run on it. It outlives the service.
  IoPool pool{IoPool::Options{.threads = 2, .datagramThread = false}};
  state::Store store;
  FakeClock clock{Time::FromUnix(1700000000)};
  FakeKillSwitchGuard guard;
  FakeController* controller = nullptr;  // owned by the service
  FakeFakeIPOwner* fakeip = nullptr;     // owned by the service
  std::string controller_backend, controller_root;
  std::shared_ptr<FakeRuntime> runtime;
  std::unique_ptr<control::Service> svc;
};

}  // namespace velto::testing
