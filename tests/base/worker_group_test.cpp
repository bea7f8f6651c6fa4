#include "base/worker_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <optional>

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
    ASSERT_TRUE(
        group.Spawn(io.get_executor(), [](Context) -> asio::awaitable<void> { co_return; }));
    EXPECT_EQ(group.Active(), 1u);
  }  // io destroyed before it ran the worker
  EXPECT_TRUE(group.WaitFor(std::chrono::seconds(5)));
  for (int i = 0; i < 50; i++) ASSERT_TRUE(group.Go("short", [](const Context&) {}));
  EXPECT_TRUE(group.WaitFor(std::chrono::seconds(10)));
}

// Join suspends the awaiting coroutine instead of blocking or polling: the one I/O thread keeps
// running the workers while it waits, and it resumes once the last of them (threads included)
// has ended; a Join on an empty group resumes at once.
TEST(WorkerGroupTest, WhatACoroutineWorkerHoldsIsReleasedBeforeItCountsAsDone) {
  asio::io_context io;
  WorkerGroup group;
  // Records how many workers the group still counted when the worker's callable went away.
  struct Probe {
    WorkerGroup* g;
    std::shared_ptr<std::optional<size_t>> active_then;
    ~Probe() {
      if (active_then) *active_then = g->Active();
    }
  };
  auto active_then = std::make_shared<std::optional<size_t>>();
  ASSERT_TRUE(group.Spawn(
      io.get_executor(),
      [p = Probe{&group, active_then}](Context) -> asio::awaitable<void> { co_return; }));
  io.run();
  group.Wait();
  ASSERT_TRUE(active_then->has_value());
  EXPECT_EQ(**active_then, 1u);
}

TEST(WorkerGroupTest, JoinResumesWhenTheLastWorkerEnds) {
  asio::io_context io;
  FakeClock clock;
  WorkerGroup group;
  ASSERT_TRUE(group.Go("thread", [](const Context& ctx) { ctx.Wait(); }));
  ASSERT_TRUE(group.Spawn(io.get_executor(), [&](Context ctx) -> asio::awaitable<void> {
    (void)co_await SleepFor(ctx, clock, std::chrono::hours(24));
  }));
  auto joiner = [](WorkerGroup& g) -> asio::awaitable<size_t> {
    co_await g.Join();
    size_t left = g.Active();
    WorkerGroup empty;
    co_await empty.Join();
    co_return left;
  };
  std::optional<size_t> left;
  // The suspended joiner is not work of the io_context; the guard keeps run() going until it ends.
  auto work = asio::make_work_guard(io);
  asio::co_spawn(io, joiner(group), [&](std::exception_ptr e, size_t n) {
    work.reset();
    if (e) std::rethrow_exception(e);
    left = n;
  });
  std::thread canceller([&] {
    ASSERT_TRUE(clock.WaitForTimers(1));
    group.Cancel();
  });
  io.run();
  canceller.join();
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(*left, 0u);
}

}  // namespace
}  // namespace velto
