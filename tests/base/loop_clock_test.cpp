#include "base/loop_clock.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

namespace velto {
namespace {

// Timers run on the thread that runs the loop, in time order; a stopped one never runs, and
// stopped waits (from this thread or another) leave the loop without work instead of holding it
// until their instants.
TEST(LoopClockTest, TimersRunOnTheLoopAndStoppedOnesLetItEnd) {
  LoopClock clock;
  auto& io = clock.io();
  std::vector<int> ran;
  std::thread::id ran_on;
  // Instants fixed up front: a thread preempted between two arms must not reorder them.
  const MonoTime now = clock.Monotonic();
  TimerHandle later = clock.AtFunc(now + std::chrono::milliseconds(2), [&] { ran.push_back(2); });
  TimerHandle first = clock.AtFunc(now + std::chrono::milliseconds(1), [&] {
    ran.push_back(1);
    ran_on = std::this_thread::get_id();
  });
  TimerHandle due_but_stopped = clock.AfterFunc(Duration::zero(), [&] { ran.push_back(0); });
  TimerHandle far = clock.AfterFunc(std::chrono::hours(1), [&] { ran.push_back(3); });
  TimerHandle far_stopped_elsewhere = clock.AfterFunc(std::chrono::hours(1), [] {});
  ASSERT_TRUE(due_but_stopped.Stop());
  EXPECT_EQ(clock.Pending(), 4u);
  while (ran.size() < 2) ASSERT_GT(io.run_one(), 0u);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_FALSE(first.Stop()) << "a timer that ran cannot be stopped";

  EXPECT_TRUE(far.Stop());
  std::thread([&] { EXPECT_TRUE(far_stopped_elsewhere.Stop()); }).join();
  io.run();  // returns at once: nothing is left to wait for
  EXPECT_EQ(clock.Pending(), 0u);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

// The clock goes with timers still armed: none runs, and a handle stopped afterwards does not
// reach the clock that is gone.
TEST(LoopClockTest, AClockDestroyedWithArmedTimersRunsNone) {
  bool ran = false;
  TimerHandle armed;
  {
    LoopClock clock;
    armed = clock.AfterFunc(std::chrono::hours(1), [&] { ran = true; });
    TimerHandle due = clock.AfterFunc(Duration::zero(), [&] { ran = true; });
  }
  EXPECT_TRUE(armed.Stop());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace velto
