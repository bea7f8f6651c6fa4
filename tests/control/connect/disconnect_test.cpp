/*
 * Checks what a disconnect does to the live runtime, the saved state and the service's hooks in
 * three situations: an engine whose close is held back, no runtime at all, and a store that cannot
 * be written. Each test starts a service with two recording hooks and then compares hook calls,
 * log lines and state. The first goes on to a runtime launcher wired to the same service, so the
 * teardown that the disconnect left running is what the next start has to wait for.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "control/connect/connect.h"
#include "support/fakeruntime.h"
#include "support/io_loop.h"
#include "support/service_fixture.h"
#include "support/scripted_seams.h"

namespace velto::control {
namespace {

using connectconfig::ResolvedConnectConfig;
using connectconfig::VeltosocksLocalConfig;
using velto::testing::FakeCallLog;
using velto::testing::FakeRuntime;
using velto::testing::ServiceFixture;

// The hooks a disconnect calls, recorded.
ServiceOptions RecordingOptions(ServiceFixture& f, FakeCallLog& calls) {
  ServiceOptions o = f.Options();
  velto::testing::Scripted(o).reconcileSystemProxy = [&calls](Service&, const std::string& reason) {
    calls.Record("reconcile " + reason);
  };
  // A null and a non-null teardown give different texts, so a test can tell whether the remote
  // disconnect was handed the local teardown to follow.
  velto::testing::Scripted(o).queueRemoteChannelDisconnect = [&calls](Service&, std::shared_ptr<runtimeState>,
                                                  std::shared_ptr<runtimeLocalTeardown> after) {
    calls.Record(after ? "remote disconnect after teardown" : "remote disconnect");
  };
  return o;
}

TEST(DisconnectTest, ReturnsBeforeTheTeardownAndTheNextCommandWaitsForIt) {
  FakeCallLog calls;  // outlives the service, whose close calls the hooks
  ServiceFixture f;
  ASSERT_TRUE(f.Start(RecordingOptions(f, calls)));
  f.WriteState([](state::PersistentState& st) { st.ConnectedNodeID = "101"; });
  // The node ID was written to the store after the start, so the service's in-memory state has to
  // catch up before the disconnect.
  f.svc->syncStateFromStoreBestEffort();
  f.SetRuntime([](runtimeState& rt) { rt.protocol = "veltosocks"; });
  // A pointer of its own keeps the engine within reach after the service has dropped its runtime.
  std::shared_ptr<FakeRuntime> old_engine = f.runtime;
  old_engine->BlockClose();

  Result<state::DaemonStatus> st = f.Disconnect();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_FALSE(old_engine->Closed()) << "the disconnect did not wait for the close";
  EXPECT_EQ(f.svc->runtimes().runtime(), nullptr);
  EXPECT_EQ(f.CountLog("INFO disconnect requested; closing active runtime"), 1);
  EXPECT_EQ(calls.Calls(), (std::vector<std::string>{"reconcile disconnect-runtime",
                                                     "remote disconnect after teardown"}));

  // A connect right after it: the runtime start waits for the teardown before anything starts.
  velto::testing::IoLoop io;
  // Only the wait hook leads back to the real service; it ties this start to the teardown begun
  // above.
  runtimeEnv env;
  env.clock = &f.clock;
  env.pool = &io.pool();
  env.waitLocalRuntimeOwners = [&](Context ctx) {
    return f.svc->runtimes().waitLocalRuntimeOwnersAsync(ctx, true);
  };
  std::atomic<int> starts{0};
  env.startProxy = [&](Context, LogFunc, VeltosocksLocalConfig)
      -> boost::asio::awaitable<Result<std::shared_ptr<packet::Runtime>>> {
    ++starts;
    co_return std::shared_ptr<packet::Runtime>(FakeRuntime::With(0));
  };
  runtimeLauncher launcher(env);
  ResolvedConnectConfig cfg;
  cfg.Protocol = "veltosocks";
  cfg.Veltosocks = std::make_shared<VeltosocksLocalConfig>();
  state::ModeState mode;
  mode.Transport = "proxy";
  // The start blocks until ReleaseClose, which this thread has yet to call, so running it inline
  // would hang.
  auto connect = std::async(std::launch::async, [&] {
    return io.Run(launcher.startRuntimeForTransport(Context::Background(), mode, cfg));
  });
  // The log line proves that the start has reached its wait; a count of zero alone could mean that
  // its thread had not run yet.
  ASSERT_TRUE(f.WaitForLog("INFO waiting for local runtime teardown"));
  EXPECT_EQ(starts.load(), 0) << "started while the old runtime was still closing";
  old_engine->ReleaseClose();
  Result<startedRuntime> started = connect.get();
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_EQ(starts.load(), 1);
  EXPECT_TRUE(old_engine->Closed());
  // Logged once: the start's second wait found nothing left.
  EXPECT_EQ(f.CountLog("INFO waiting for local runtime teardown"), 1);
  // The elapsed time is 0 because it is taken from the fixture's fake clock, which nothing
  // advances here.
  EXPECT_EQ(f.CountLog("INFO local runtime teardown ok elapsed_ms=0"), 1);
}

TEST(DisconnectTest, WithNothingLiveClearsTheNodeAndTouchesNothingElse) {
  FakeCallLog calls;  // outlives the service, whose close calls the hooks
  ServiceFixture f;
  state::PersistentState seeded = f.WriteState([](state::PersistentState& st) {
    st.ConnectedNodeID = "101";
    st.SelectedNodeID = "101";
    st.LastConnect = {.Kind = "node", .Value = "101", .NodeID = "101"};
  });
  ASSERT_TRUE(f.Start(RecordingOptions(f, calls)));
  // Taken after the start, so the comparison below covers the disconnect's own lines and nothing
  // earlier.
  const std::vector<std::string> logged = f.LogLines();

  Result<state::DaemonStatus> st = f.Disconnect();
  ASSERT_TRUE(st) << st.error().Message();
  Result<state::PersistentState> saved = f.store.Load();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->ConnectedNodeID, "");
  EXPECT_EQ(saved->SelectedNodeID, "101");
  EXPECT_EQ(saved->LastConnect.Value, "101") << "a later default connect reconnects it";
  EXPECT_EQ(f.svc->stateSnapshot()->ConnectedNodeID, "");
  // A higher revision shows that clearing the node went through the store and not just through
  // memory.
  EXPECT_GT(f.svc->stateSnapshot()->StoreRevision, seeded.StoreRevision);
  EXPECT_EQ(f.LogLines(), logged);
  EXPECT_TRUE(calls.Calls().empty());
  EXPECT_EQ(f.guard.log.Count("Enable"), 0);
}

// The save comes before the teardown, so when it fails the same runtime object stays live, the
// snapshot keeps its node, no hook runs and the engine is not closed.
TEST(DisconnectTest, AStoreThatCannotBeWrittenLeavesTheRuntimeLive) {
  FakeCallLog calls;  // outlives the service, whose close calls the hooks
  ServiceFixture f;
  f.WriteState([](state::PersistentState& st) { st.ConnectedNodeID = "101"; });
  ASSERT_TRUE(f.Start(RecordingOptions(f, calls)));
  std::shared_ptr<runtimeState> rt = f.SetRuntime(nullptr);
  // A directory where the state file was: the store can neither read nor replace it.
  const std::filesystem::path file = f.store.Paths().StateFile;
  // The file has to go first, since a directory cannot be created over an existing regular file.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);

  Result<state::DaemonStatus> st = f.Disconnect();
  ASSERT_FALSE(st);
  EXPECT_EQ(f.svc->runtimes().runtime(), rt);
  EXPECT_EQ(f.svc->stateSnapshot()->ConnectedNodeID, "101");
  EXPECT_TRUE(calls.Calls().empty());
  EXPECT_EQ(f.runtime->log.Count("Close"), 0);
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace velto::control
