#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cerrno>
#include <future>
#include <latch>
#include <sstream>

#include "asset/asset.h"
#include "base/asio_context.h"
#include "base/format.h"
#include "control/service/backend_loop.h"
#include "control/service/connect_host.h"
#include "error_text.h"
#include "log/file/logfile.h"
#include "support/auto_connect_access.h"
#include "support/service_fixture.h"
#include "support/scripted_seams.h"
#include "support/scripted_log_hooks.h"

namespace velto::control {
namespace {

using testing::ServiceFixture;

// Makes every close of the daemon log file fail while it lives.
class FailingLogClose {
 public:
  FailingLogClose() : saved_(logfile::closeLogFile) {
    logfile::closeLogFile = [](int fd) {
      ::close(fd);
      errno = EIO;
      return -1;
    };
  }
  ~FailingLogClose() { logfile::closeLogFile = saved_; }

 private:
  std::function<int(int)> saved_;
};

ptrdiff_t IndexOf(const std::vector<std::string>& steps, std::string_view step) {
  auto it = std::find(steps.begin(), steps.end(), step);
  return it == steps.end() ? -1 : it - steps.begin();
}

TEST(ServiceCloseOrderTest, RunsEveryStepInOrderWhateverFails) {
  // Everything the hooks reach outlives the service.
  FailingLogClose failing_log;
  testing::FakeCallLog log;  // the close's steps, in order, from every thread
  std::latch remote_queued(1);
  Context catalog_ctx;
  std::shared_ptr<runtimeState> live;
  int remote_disconnects = 0;
  ServiceFixture f;
  ServiceOptions o = f.Options();
  velto::testing::ScriptedNodePing(o).cancel = [&] {
    Context assets = f.svc->assetRefreshes()->context();
    log.Record(Sprintf("node ping cancel admission=%s catalog=%s assets=%s",
                       f.svc->background().startWorker([] {}) ? "open" : "closed",
                       catalog_ctx.Done() ? "cancelled" : "live",
                       assets.Done() ? "stopped" : "open"));
  };
  velto::testing::Scripted(o).stopPACAssetRegenerationTimer = [&](Service&) { log.Record("pac timer stop"); };
  velto::testing::Scripted(o).closeSystemProxyScheduler = [&](Service&) -> Status {
    log.Record("scheduler close");
    return Fail(Error::New("scheduler close failed"));
  };
  velto::testing::Scripted(o).closePACService = [&](Service&) {
    log.Record("pac close");
    return Status{};
  };
  velto::testing::Scripted(o).queueRemoteChannelDisconnect = [&](Service&, std::shared_ptr<runtimeState> rt,
                                             std::shared_ptr<runtimeLocalTeardown> after) {
    ++remote_disconnects;
    log.Record(Sprintf("remote disconnect live=%s after=%s", rt == live ? "true" : "false",
                       after ? "true" : "false"));
    remote_queued.count_down();
  };
  auto restore = [&](std::string name) { return LogHookRestore([&, name] { log.Record(name); }); };
  velto::testing::Scripted(o.hooks).wintunLogger = [&](LogFunc) {
    return restore("restore wintun");
  };
  velto::testing::Scripted(o.hooks).diagLogger = [&](DiagSink) { return restore("restore diag"); };
  velto::testing::Scripted(o.hooks).networkConfigLogger = [&](LogFunc) {
    return restore("restore network");
  };
  ASSERT_TRUE(f.Start(std::move(o)));
  f.fakeip->on_close = [&] { log.Record("fake-ip close"); };

  // Step 1 and 2 show through the cancels they call.
  auto [auto_ctx, auto_cancel] = Context::WithCancel(Context::Background());
  CancelRegistration auto_reg = auto_ctx.OnCancel([&] { log.Record("auto-connect cancel"); });
  startupAutoConnectTestAccess::SetAttempt(f.svc->autoConnect(), auto_cancel);
  auto [check_ctx, check_cancel] = Context::WithCancel(Context::Background());
  CancelRegistration check_reg = check_ctx.OnCancel([&] { log.Record("runtime command lock"); });
  f.svc->connectHost().runtimeCommands().setCheckCancels(check_cancel, std::nullopt);

  // Background work that must be told to end (a catalog refresh) or waited for after the lock
  // (an asset job and a worker, both ending only once the remote disconnect was queued).
  std::latch catalog_started(1);
  ASSERT_TRUE(f.svc->catalogRefresh().StartWorker(Context::Background(), [&](const Context& ctx) {
    catalog_ctx = ctx;
    catalog_started.count_down();
    ctx.Wait();
  }));
  catalog_started.wait();
  std::latch asset_started(1);
  ASSERT_TRUE(f.svc->assetRefreshes()->Start(
      "list", [&](Context ctx) -> boost::asio::awaitable<Result<bool>> {
        asset_started.count_down();
        ctx.Wait();
        remote_queued.wait();
        log.Record("asset job end");
        co_return false;
      }));
  asset_started.wait();
  ASSERT_TRUE(f.svc->background().startWorker([&] {
    remote_queued.wait();
    log.Record("worker end");
  }));

  // The live record, and one detached earlier whose teardown has not run yet.
  live = f.SetRuntime([](runtimeState& rt) { rt.protocol = "veltovpn"; });
  f.runtime->on_close = [&] { log.Record("runtime close"); };
  auto earlier = std::make_shared<runtimeState>();
  auto earlier_engine = testing::FakeRuntime::With(0);
  earlier_engine->on_close = [&] { log.Record("detached runtime close"); };
  earlier->runtime = earlier_engine;
  f.svc->runtimes().registerLocalRuntimeTeardown(earlier);

  Status closed = f.Close();
  ASSERT_FALSE(closed);
  std::vector<std::string> lines;
  std::istringstream text(closed.error().Message());
  for (std::string l; std::getline(text, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 2u) << Msg(closed.error());
  EXPECT_EQ(lines[0], "scheduler close failed");
  EXPECT_NE(lines[1].find("close"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("velto.log"), std::string::npos) << lines[1];

  std::vector<std::string> steps = log.Calls();
  std::vector<std::string> ordered;
  for (const std::string& s : steps) {
    if (s != "asset job end" && s != "worker end") ordered.push_back(s);
  }
  EXPECT_EQ(ordered, (std::vector<std::string>{
                         "auto-connect cancel",
                         "runtime command lock",
                         "node ping cancel admission=closed catalog=cancelled assets=stopped",
                         "pac timer stop",
                         "scheduler close",
                         "runtime close",
                         "pac close",
                         "fake-ip close",
                         "detached runtime close",
                         "remote disconnect live=true after=false",
                         "restore wintun",
                         "restore diag",
                         "restore network",
                     }));
  // The asset job and the worker were waited for between the lock's release and the restores.
  for (std::string_view waited : {"asset job end", "worker end"}) {
    EXPECT_GT(IndexOf(steps, waited), IndexOf(steps, "remote disconnect live=true after=false"))
        << waited;
    EXPECT_LT(IndexOf(steps, waited), IndexOf(steps, "restore wintun")) << waited;
  }
  EXPECT_EQ(remote_disconnects, 1);
  EXPECT_EQ(f.svc->runtimes().runtime(), nullptr);
  EXPECT_TRUE(f.runtime->Closed());
  EXPECT_FALSE(f.svc->runtimes().localRuntimeTeardownFailed());
  EXPECT_EQ(f.Close().error().Message(), closed.error().Message()) << "runs once";
  EXPECT_EQ(log.Calls().size(), steps.size());
}

// A backend call runs on the process's pool while its caller awaits its end. The close refuses
// new calls (they end with ErrCanceled and start nothing) but lets a call in flight end with its
// own context, since its coroutine reaches into the service and may refer to its caller's frame,
// and returns only after it.
// The close is a coroutine: the runtimes' closes are awaited (their thread form never runs), and a
// close that comes while the first waits returns the first one's result.
TEST(ServiceCloseTest, TheCloseAwaitsTheRuntimesClosesAndALaterCloseSharesItsResult) {
  ServiceFixture f;
  ASSERT_TRUE(f.Start());
  auto earlier = std::make_shared<runtimeState>();
  auto earlier_engine = testing::FakeRuntime::With(0);
  earlier->runtime = earlier_engine;
  f.svc->runtimes().registerLocalRuntimeTeardown(earlier);
  f.SetRuntime(nullptr);
  f.runtime->close_error = Error::New("adapter busy");
  f.runtime->BlockClose();

  auto close = [&] {
    return boost::asio::co_spawn(f.pool.executor(), f.svc->CloseAsync(), boost::asio::use_future);
  };
  std::future<Status> first = close();
  ASSERT_TRUE(testing::Eventually([&] { return f.runtime->CloseStarted(); }));
  std::future<Status> second = close();
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  f.runtime->ReleaseClose();

  Status a = first.get();
  Status b = second.get();
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().Message().find("adapter busy"), std::string::npos) << Msg(a.error());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), a.error().Message());
  EXPECT_TRUE(f.runtime->CloseAwaited());
  EXPECT_TRUE(earlier_engine->CloseAwaited());
  EXPECT_EQ(f.runtime->log.Count("Close"), 1);
}

TEST(ServiceCloseBackendTest, TheCloseRefusesNewCallsAndWaitsForTheOneInFlight) {
  ServiceFixture f;
  ASSERT_TRUE(f.Start());
  auto [op_ctx, op_cancel] = Context::WithCancel(Context::Background());
  std::latch started(1);
  auto hang = [&]() -> boost::asio::awaitable<Status> {
    started.count_down();
    co_return co_await SleepFor(op_ctx, f.clock, std::chrono::hours(1));
  };
  bool late_ran = false;
  auto quick = [&]() -> boost::asio::awaitable<Status> {
    late_ran = true;
    co_return Status{};
  };
  auto run = [&](boost::asio::awaitable<Status> op) {
    return boost::asio::co_spawn(f.pool.executor(), f.svc->connectHost().runOnBackend(std::move(op)),
                                 boost::asio::use_future);
  };
  std::future<Status> call = run(hang());
  started.wait();
  std::future<Status> closed = std::async(std::launch::async, [&] { return f.Close(); });
  // Once the close stopped admitting calls, a new one is refused without running.
  ASSERT_TRUE(testing::Eventually([&] {
    late_ran = false;
    Status r = run(quick()).get();
    return !r && errors::Is(r.error(), ErrCanceled);
  }));
  EXPECT_FALSE(late_ran);
  // The call in flight still holds the close up, until its own context ends.
  EXPECT_EQ(closed.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  op_cancel();
  EXPECT_TRUE(closed.get());
  Status r = call.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrCanceled)) << Msg(r.error());
}

}  // namespace
}  // namespace velto::control
