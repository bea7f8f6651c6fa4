#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "base/sentinels.h"
#include "error_text.h"
#include "support/io_loop.h"
#include "support/scripted_seams.h"
#include "support/service_fixture.h"

namespace velto::control {
namespace {

using testing::FakeCallLog;
using testing::FakeRuntime;
using testing::ServiceFixture;

constexpr std::string_view kTeardownFailed =
    "WARN local runtime teardown failed; runtime creation blocked until daemon restart: ";

// A detached record over a fresh fake engine, as a runtime that just left the slot.
std::shared_ptr<runtimeState> DetachedRecord(std::shared_ptr<FakeRuntime>& engine) {
  auto rt = std::make_shared<runtimeState>();
  engine = FakeRuntime::With(0);
  rt->runtime = engine;
  return rt;
}

std::vector<std::string> LinesStartingWith(ServiceFixture& f, std::string_view prefix) {
  std::vector<std::string> out;
  for (std::string& l : f.LogLines()) {
    if (l.starts_with(prefix)) out.push_back(std::move(l));
  }
  return out;
}

TEST(LocalTeardownTest, AFailedCloseBlocksNewRuntimesUntilRestart) {
  ServiceFixture f;
  ASSERT_TRUE(f.Start());
  f.SetRuntime([](runtimeState& rt) { rt.protocol = "veltovpn"; });
  // The engine's error names the node and its addresses; none of them may reach the log.
  f.runtime->close_error = Error::New(
      "restore route 10.8.0.1/32 via 192.0.2.7: dial https://node7.velto.test:8443/x "
      "and [2001:db8::5]:51820 failed");

  ASSERT_TRUE(f.Disconnect());
  ASSERT_TRUE(
      f.WaitForLog("WARN disconnect local runtime cleanup failed; restart daemon before "
                   "reconnect"));
  std::vector<std::string> warned = LinesStartingWith(f, kTeardownFailed);
  ASSERT_EQ(warned.size(), 1u);
  for (std::string_view secret : {"10.8.0.1", "192.0.2.7", "node7.velto.test", "2001:db8::5"}) {
    EXPECT_EQ(warned[0].find(secret), std::string::npos) << secret << " in: " << warned[0];
  }
  EXPECT_NE(warned[0].find("restore route"), std::string::npos) << warned[0];

  // Every later create-or-change command is refused, and the status says why.
  const std::string refused = "local runtime teardown failed; restart daemon before reconnect";
  for (bool stop_on_shutdown : {true, false}) {
    Status st = f.svc->runtimes().waitLocalRuntimeOwners(Context::Background(), stop_on_shutdown);
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), ErrSafetyInvariant)) << Msg(st.error());
    EXPECT_EQ(st.error().Message().rfind("velto safety invariant failed: " + refused + ": ", 0), 0u)
        << Msg(st.error());
  }
  EXPECT_TRUE(f.svc->runtimes().localRuntimeTeardownFailed());
  state::DaemonStatus status = f.svc->status().LiveStatus();
  EXPECT_EQ(status.TunnelState, "failed");
  EXPECT_EQ(status.TunnelReason, refused);
  EXPECT_EQ(status.LastError, refused);
  EXPECT_EQ(f.runtime->log.Count("Close"), 1) << "never retried";

  // A daemon restart is a new service object: it starts clean.
  Status closed = f.Close();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(errors::Is(closed.error(), ErrSafetyInvariant)) << Msg(closed.error());
  f.svc.reset();
  ASSERT_TRUE(f.Start());
  EXPECT_TRUE(f.svc->runtimes().waitLocalRuntimeOwners(Context::Background(), true));
  EXPECT_FALSE(f.svc->runtimes().localRuntimeTeardownFailed());
  EXPECT_NE(f.svc->status().LiveStatus().TunnelState, "failed");
}

TEST(LocalTeardownTest, ConcurrentClosersRunTheCloseOnceAndShareItsResult) {
  ServiceFixture f;
  ASSERT_TRUE(f.Start());
  f.SetRuntime(nullptr);
  f.runtime->close_error = Error::New("adapter busy");
  f.runtime->BlockClose();
  std::shared_ptr<runtimeState> rt = f.svc->runtimes().clearRuntime();
  ASSERT_NE(rt, nullptr);

  // The worker first, then finish and Close while its Close is held.
  f.svc->runtimes().dispatchLocalRuntimeTeardown(rt, false, false, "test");
  ASSERT_TRUE(testing::Eventually([&] { return f.runtime->CloseStarted(); }));
  auto finished = std::async(std::launch::async, [&] {
    return testing::AwaitOnLoop(f.svc->runtimes().finishLocalRuntimeTeardownsAsync());
  });
  auto closed = std::async(std::launch::async, [&] { return f.Close(); });
  auto direct = std::async(std::launch::async, [&] {
    return testing::AwaitOnLoop(f.svc->runtimes().closeRuntimePACAsync(rt, false));
  });
  f.runtime->ReleaseClose();

  for (Status st : {finished.get(), closed.get(), direct.get()}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), ErrSafetyInvariant)) << Msg(st.error());
    EXPECT_NE(st.error().Message().find("adapter busy"), std::string::npos) << Msg(st.error());
  }
  EXPECT_EQ(f.runtime->log.Count("Close"), 1);
  EXPECT_EQ(LinesStartingWith(f, kTeardownFailed).size(), 1u);
  EXPECT_EQ(f.CountLog("WARN test local runtime cleanup failed; restart daemon before reconnect"),
            1);
}

TEST(LocalTeardownTest, AFaultInsideTheTeardownBecomesItsError) {
  ServiceFixture f;
  ASSERT_TRUE(f.Start());
  std::shared_ptr<FakeRuntime> engine;
  std::shared_ptr<runtimeState> rt = DetachedRecord(engine);
  engine->on_close = [] { throw std::runtime_error("engine state corrupt"); };

  Status st = testing::AwaitOnLoop(f.svc->runtimes().closeRuntimePACAsync(rt, false));
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrSafetyInvariant));
  EXPECT_NE(st.error().Message().find("local runtime teardown panicked: engine state corrupt"),
            std::string::npos)
      << Msg(st.error());
  EXPECT_EQ(LinesStartingWith(f, kTeardownFailed).size(), 1u);
  // The daemon goes on: status and later teardowns still work, and the fault blocks new runtimes.
  EXPECT_EQ(f.svc->status().LiveStatus().TunnelState, "failed");
  std::shared_ptr<FakeRuntime> healthy;
  EXPECT_TRUE(
      testing::AwaitOnLoop(f.svc->runtimes().closeRuntimePACAsync(DetachedRecord(healthy), false)));
  EXPECT_EQ(f.CountLog("INFO local runtime teardown ok elapsed_ms=0"), 1);
  EXPECT_FALSE(f.svc->runtimes().waitLocalRuntimeOwners(Context::Background(), true));
}

TEST(LocalTeardownTest, CloseAndWaitWithoutARuntimeOnlyClosesThePAC) {
  FakeCallLog calls;  // outlives the service, whose close calls the hooks
  ServiceFixture f;
  ServiceOptions o = f.Options();
  velto::testing::Scripted(o).closePACService = [&](Service&) {
    calls.Record("closePACService");
    return Status{};
  };
  velto::testing::Scripted(o).queueRemoteChannelDisconnect = [&](Service&, std::shared_ptr<runtimeState>,
                                             std::shared_ptr<runtimeLocalTeardown>) {
    calls.Record("queueRemoteChannelDisconnect");
  };
  velto::testing::Scripted(o).reconcileSystemProxy = [&](Service&, const std::string&) {
    calls.Record("reconcileSystemProxy");
  };
  ASSERT_TRUE(f.Start(std::move(o)));
  const size_t logged = f.LogLines().size();

  EXPECT_TRUE(testing::AwaitOnLoop(f.svc->runtimes().closeRuntimeLocalContextAsync(
      Context::Background(), nullptr, true, true, "set-mode")));
  EXPECT_EQ(calls.Calls(), std::vector<std::string>{"closePACService"});
  EXPECT_TRUE(testing::AwaitOnLoop(f.svc->runtimes().closeRuntimeLocalContextAsync(
      Context::Background(), nullptr, false, true, "set-mode")));
  EXPECT_EQ(calls.Calls().size(), 1u) << "nothing without closePAC";
  EXPECT_EQ(f.LogLines().size(), logged);

  // With a runtime that has listeners the PAC service goes with it even without closePAC, and the
  // wait returns once that teardown is done.
  std::shared_ptr<FakeRuntime> engine;
  std::shared_ptr<runtimeState> rt = DetachedRecord(engine);
  rt->listeners = state::DefaultListeners();
  EXPECT_TRUE(testing::AwaitOnLoop(f.svc->runtimes().closeRuntimeLocalContextAsync(
      Context::Background(), rt, false, true, "connect")));
  EXPECT_TRUE(engine->Closed());
  EXPECT_EQ(calls.Calls(),
            (std::vector<std::string>{"closePACService", "queueRemoteChannelDisconnect",
                                      "closePACService"}));
}

TEST(WorkerAdmissionTest, ClosedAdmissionRefusesWorkersAndTeardownsRunInTheCaller) {
  ServiceFixture f;
  ASSERT_TRUE(f.Start());
  // A command already waiting when shutdown begins ends at its next pass.
  std::shared_ptr<FakeRuntime> slow;
  std::shared_ptr<runtimeState> slow_rt = DetachedRecord(slow);
  slow->BlockClose();
  f.svc->runtimes().dispatchLocalRuntimeTeardown(slow_rt, false, false, "disconnect");
  auto waiting = std::async(std::launch::async, [&] {
    return f.svc->runtimes().waitLocalRuntimeOwners(Context::Background(), true);
  });
  ASSERT_TRUE(f.WaitForLog("INFO waiting for local runtime teardown"));
  f.svc->background().stopAdmission();
  slow->ReleaseClose();
  Status refused = waiting.get();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrDaemonUnavailable));
  EXPECT_EQ(Msg(refused.error()), "velto daemon unavailable: daemon is shutting down");

  bool ran = false;
  EXPECT_FALSE(f.svc->background().startWorker([&] { ran = true; }));
  // No worker can take the teardown now: it runs in the caller, before dispatch returns.
  std::shared_ptr<FakeRuntime> engine;
  std::shared_ptr<runtimeState> rt = DetachedRecord(engine);
  f.svc->runtimes().dispatchLocalRuntimeTeardown(rt, false, false, "disconnect");
  EXPECT_TRUE(engine->Closed());
  f.svc->runtimes().dispatchLocalRuntimeTeardown(rt, false, false,
                                                 "disconnect");  // once per record
  EXPECT_EQ(engine->log.Count("Close"), 1);

  // A new wait is refused at once; the close's own wait is not.
  Status st = f.svc->runtimes().waitLocalRuntimeOwners(Context::Background(), true);
  EXPECT_EQ(Msg(st ? Error() : st.error()), "velto daemon unavailable: daemon is shutting down");
  EXPECT_TRUE(f.svc->runtimes().waitLocalRuntimeOwners(Context::Background(), false));
  ASSERT_TRUE(f.Close());
  EXPECT_FALSE(ran);
}

// The disconnect is a coroutine on the pool: once no worker takes its teardown, it awaits the
// runtime's close itself (the coroutine form, which holds none of the pool's threads while it
// waits), and answers after it.
TEST(WorkerAdmissionTest, ADisconnectAfterAdmissionClosedAwaitsTheRuntimesClose) {
  ServiceFixture f;
  ASSERT_TRUE(f.Start());
  f.SetRuntime([](runtimeState& rt) { rt.protocol = "veltosocks"; });
  f.svc->background().stopAdmission();
  (void)f.Disconnect();
  EXPECT_TRUE(f.runtime->Closed());
  EXPECT_TRUE(f.runtime->CloseAwaited());
  EXPECT_EQ(f.runtime->log.Count("Close"), 1);
  ASSERT_TRUE(f.Close());
}

TEST(WorkerAdmissionTest, AWaitEndsWithItsContext) {
  ServiceFixture f;
  ASSERT_TRUE(f.Start());
  std::shared_ptr<FakeRuntime> engine;
  std::shared_ptr<runtimeState> rt = DetachedRecord(engine);
  engine->BlockClose();
  f.svc->runtimes().dispatchLocalRuntimeTeardown(rt, false, false, "disconnect");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto waiting = std::async(std::launch::async, [&, ctx = ctx] {
    return f.svc->runtimes().waitLocalRuntimeOwners(ctx, true);
  });
  ASSERT_TRUE(f.WaitForLog("INFO waiting for local runtime teardown"));
  cancel();
  Status st = waiting.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrCanceled));
  engine->ReleaseClose();
}

}  // namespace
}  // namespace velto::control
