#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "base/clock.h"
#include "support/wait.h"

namespace velto {
namespace {

// The clock's thread sleeps until its first timer: a nearer timer queued behind a far one (or
// behind a far one that was stopped) must still run at its own instant.
TEST(SystemClockTest, ANearTimerQueuedAfterAFarOneRunsFirst) {
  SystemClock clock;
  std::promise<void> near_ran;
  bool far_ran = false;
  TimerHandle far = clock.AfterFunc(std::chrono::hours(1), [&] { far_ran = true; });
  TimerHandle stopped = clock.AfterFunc(std::chrono::minutes(30), [] {});
  ASSERT_TRUE(stopped.Stop());
  TimerHandle near = clock.AfterFunc(std::chrono::milliseconds(1), [&] { near_ran.set_value(); });
  near_ran.get_future().wait();
  EXPECT_FALSE(far_ran);
  EXPECT_TRUE(far.Stop());
}

// Deadlines are mostly stopped long before their instant; they must not pile up in the queue
// until then.
TEST(SystemClockTest, StoppedTimersDoNotPileUp) {
  SystemClock clock;
  TimerHandle live = clock.AfterFunc(std::chrono::hours(1), [] {});
  for (int i = 0; i < 10000; ++i) {
    TimerHandle t = clock.AfterFunc(std::chrono::hours(2), [] {});
    ASSERT_TRUE(t.Stop());
  }
  EXPECT_TRUE(testing::Eventually([&] { return clock.Queued() < 100; })) << clock.Queued();
  EXPECT_TRUE(live.Stop());
}

// A stop takes the timer out of the queue on the stopping thread, also the first one while the
// clock's thread waits for its instant: nothing is left for that thread to drop later.
TEST(SystemClockTest, AStoppedTimerLeavesTheQueueAtOnce) {
  SystemClock clock;
  TimerHandle first = clock.AfterFunc(std::chrono::hours(1), [] {});
  TimerHandle second = clock.AfterFunc(std::chrono::hours(2), [] {});
  ASSERT_TRUE(first.Stop());
  EXPECT_EQ(clock.Queued(), 1u);
  EXPECT_FALSE(first.Stop()) << "a second stop prevents nothing";
  ASSERT_TRUE(second.Stop());
  EXPECT_EQ(clock.Queued(), 0u);
}

}  // namespace
}  // namespace velto
