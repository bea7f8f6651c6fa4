// The mode switch's wait for the teardowns of the runtimes it retired, over the fake host: the
// wait is bounded by 30 seconds of the host's clock, and a finished teardown lets it through.
#include <gtest/gtest.h>

#include "control/connect/mode_switch.h"
#include "support/fake_connect_host.h"
#include "support/io_loop.h"
#include "support/temp_store.h"
#include "support/test_support.h"

namespace velto::control {
namespace {

TEST(ModeSwitchTeardownTest, TheWaitIsBoundedByThirtySecondsOfTheHostsClock) {
  velto::testing::TempDir dir;
  FakeClock clock;
  state::Store store(velto::testing::StorePathsIn(dir.path()), clock);
  velto::testing::FakeConnectHost host(store, clock, "1.2.3");

  host.runtimes().setRuntime(std::make_shared<runtimeState>());
  std::shared_ptr<runtimeState> retired = host.runtimes().clearRuntime();
  ASSERT_NE(retired, nullptr);
  EXPECT_EQ(host.GuardRepairs(), 1) << "a cleared runtime repairs the guard";

  velto::testing::IoLoop io;
  std::future<Status> waiter = io.Start(waitModeSwitchTeardown(host, Context::Background()));
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(30));
  Status waited = waiter.get();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(errors::Is(waited.error(), ErrDeadlineExceeded)) << waited.error().Message();

  ASSERT_TRUE(testing::AwaitOnLoop(host.runtimes().finishLocalRuntimeTeardownsAsync()));
  EXPECT_TRUE(io.Run(waitModeSwitchTeardown(host, Context::Background())));
  EXPECT_TRUE(host.HasLog("INFO local runtime teardown ok elapsed_ms=0"))
      << ::testing::PrintToString(host.LogLines());
}

}  // namespace
}  // namespace velto::control
