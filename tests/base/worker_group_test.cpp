#include "base/worker_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "base/asio_context.h"

namespace velto {
namespace {

TEST(WorkerGroupTest, CancelStopsThreadAndCoroutineWorkersAndWaitJoinsThem) {
  asio::io_context io;
  FakeClock clock;
  std::atomic<int> ended{0};
  {
    WorkerGroup group;
    ASSERT_TRUE(group.Go("waiter", [&](const Context& ctx) {
      ctx.Wait();
      ended++;
    }));
    ASSERT_TRUE(group.Spawn(asio::make_strand(io), [&](Context ctx) -> asio::awaitable<void> {
      Status st = co_await SleepFor(ctx, clock, std::chrono::hours(24));
      if (!st && st.error() == ErrCanceled) ended++;
    }));
    std::thread runner([&] { io.run(); });
    ASSERT_TRUE(clock.WaitForTimers(1));
    EXPECT_EQ(group.Active(), 2u);
    EXPECT_FALSE(group.WaitFor(std::chrono::milliseconds(10)));
    group.Cancel();
    EXPECT_FALSE(group.Go("late", [&](const Context&) { ended += 100; }));
    group.Wait();
    EXPECT_EQ(group.Active(), 0u);
    runner.join();
  }
  EXPECT_EQ(ended.load(), 2);
}

TEST(WorkerGroupTest, StopAdmittingLetsRunningWorkFinish) {
  WorkerGroup group;
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  ASSERT_TRUE(group.Go("w", [&](const Context& ctx) {
    while (!release) std::this_thread::yield();
    finished = !ctx.Err();
  }));
  group.StopAdmitting();
  EXPECT_FALSE(group.Go("x", [](const Context&) {}));
  release = true;
  group.Wait();
  EXPECT_TRUE(finished);
}

TEST(WorkerGroupTest, ACoroutineDestroyedUnstartedStillCountsAsDoneAndThreadsAreReaped) {
  WorkerGroup group;
  {
    asio::io_context io;
    ASSERT_TRUE(group.Spawn(io.get_executor(), [](Context) -> asio::awaitable<void> { co_return; }));
    EXPECT_EQ(group.Active(), 1u);
  }  // io destroyed before it ran the worker
  EXPECT_TRUE(group.WaitFor(std::chrono::seconds(5)));
  for (int i = 0; i < 50; i++) ASSERT_TRUE(group.Go("short", [](const Context&) {}));
  EXPECT_TRUE(group.WaitFor(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace velto
