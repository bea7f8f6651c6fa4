// The shared in-memory network API's own promises that other tests lean on: a held ListRoutes
// waits for its release or its context, scripted errors hit the call they name, and an
// interface whose index now carries another alias is gone.
#include "support/fake_network_api.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace velto::testing {
namespace {

TEST(FakeNetworkAPI, HeldListRoutesEndsOnReleaseOrWithItsContext) {
  FakeNetworkAPI api;
  api.HoldListRoutes();
  auto released =
      std::async(std::launch::async, [&] { return api.ListRoutes(Context::Background(), false); });
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto cancelled = std::async(std::launch::async, [&, c = ctx] { return api.ListRoutes(c, true); });
  while (api.ListRoutesWaiting() < 2) std::this_thread::yield();
  cancel();
  Result<std::vector<packetnet::windowsRoute>> c = cancelled.get();
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(errors::Is(c.error(), ErrCanceled));
  api.ReleaseListRoutes();
  EXPECT_TRUE(released.get().has_value());
}

TEST(FakeNetworkAPI, ScriptedCallsAndReusedIndexes) {
  FakeNetworkAPI api;
  api.AddInterface("velto0", 7);
  packetnet::windowsInterfaceRef ref{.Alias = "velto0", .Index = 7};
  netaddr::Prefix p = *netaddr::ParsePrefix("10.99.0.2/24");
  api.Script("AddAddress", platform::WinErr(5010), 2);
  EXPECT_TRUE(api.AddAddress(Context::Background(), ref, p).has_value());
  Status second = api.AddAddress(Context::Background(), ref, p);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(platform::IsWinErr(second.error(), 5010));
  EXPECT_TRUE(api.AddAddress(Context::Background(), ref, p).has_value());
  EXPECT_EQ(api.Get("velto0")->Addresses.size(), 1u);

  api.RemoveInterface("velto0");
  api.AddInterface("other0", 7);
  Status gone = api.SetInterfaceMTU(Context::Background(), ref, 4, 1400);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(platform::IsWinErr(gone.error(), platform::kErrorFileNotFound));
  EXPECT_EQ(api.Changes().size(), 4u);
}

}  // namespace
}  // namespace velto::testing
