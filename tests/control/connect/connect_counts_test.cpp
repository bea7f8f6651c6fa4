// What a node connect asks of its host, counted on the fake host: it reads the store once and
// waits for earlier runtimes once, however many steps (the update gate, the authorization, the
// node's configuration, the launch) look at the state.
#include <gtest/gtest.h>

#include "connect_fixture.h"
#include "support/fake_connect_host.h"
#include "support/io_loop.h"
#include "support/scripted_connect_seams.h"
#include "support/temp_store.h"

namespace velto::control::connecttest {
namespace {

TEST(ConnectCountsTest, ANodeConnectReadsTheStoreOnceAndWaitsForEarlierRuntimesOnce) {
  velto::testing::TempDir dir;
  FakeClock clock;
  state::Store store(velto::testing::StorePathsIn(dir.path()), clock);
  ASSERT_TRUE(store.Update([](state::PersistentState& st) -> Status {
    st.Mode.Transport = "proxy";
    st.DeviceID = "device-1";
    return {};
  }));
  velto::testing::FakeConnectHost host(store, clock, "1.2.3");

  connectOptions opts;
  int backend_calls = 0;
  velto::testing::Scripted(opts).onConnectNode = [&](Context, std::string, std::string ref,
                                                     state::PersistentState st) -> AwaitedPayload {
    ++backend_calls;
    EXPECT_EQ(st.DeviceID, "device-1");
    co_return NodePayload(ref, std::nullopt);
  };
  opts.startProxy = [](Context, LogFunc, connectconfig::VeltosocksLocalConfig)
      -> boost::asio::awaitable<Result<std::shared_ptr<packet::Runtime>>> {
    co_return std::shared_ptr<packet::Runtime>(FakeRuntime::With(0));
  };
  connectionService conn(host, std::move(opts));

  for (const std::string node : {"101", "102"}) {
    SCOPED_TRACE(node == "101" ? "nothing live" : "replacing the live node");
    const int reads = host.StoreReads(), uses = host.StoreUses();
    const uint64_t waits = host.runtimes().ownerWaits();
    Result<state::DaemonStatus> st =
        velto::testing::AwaitOnLoop(conn.ConnectNode(Context::Background(), node));
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_NE(host.runtimes().runtime(), nullptr);
    EXPECT_EQ(host.runtimes().runtime()->nodeID, node);
    EXPECT_EQ(host.StoreReads() - reads, 1);
    EXPECT_EQ(host.StoreUses() - uses, 1) << "the commit's write alone";
    // The close of the node it replaces waits for its own teardown as part of the close.
    EXPECT_EQ(host.runtimes().ownerWaits() - waits, node == "101" ? 1u : 2u);
  }
  EXPECT_EQ(backend_calls, 2);
  Result<state::PersistentState> saved = store.Load();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->ConnectedNodeID, "102");
  std::shared_ptr<runtimeState> live = host.runtimes().clearRuntime();
  EXPECT_TRUE(testing::AwaitOnLoop(host.runtimes().closeRuntimeLocalContextAsync(
      Context::Background(), live, false, false, "test")));
  EXPECT_TRUE(testing::AwaitOnLoop(host.runtimes().finishLocalRuntimeTeardownsAsync()));
}

}  // namespace
}  // namespace velto::control::connecttest
