#include "base/thread_wait.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace velto {
namespace {

// Each way a wait ends: the condition set by another thread, the context cancelled while it
// waits, a context that had already ended, and a condition that already held (no wait at all,
// even with an ended context).
TEST(ContextCondition, EndsWithTheConditionOrTheContext) {
  struct Case {
    const char* name;
    bool setFirst, cancelFirst, setLater, cancelLater, want;
  };
  const Case cases[] = {
      {"set by another thread", false, false, true, false, true},
      {"cancelled while waiting", false, false, false, true, false},
      {"context already ended", false, true, false, false, false},
      {"condition already held", true, true, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::mutex mu;
    bool done = c.setFirst;
    ContextCondition cond;
    if (c.cancelFirst) cancel();
    std::thread other([&] {
      if (c.setLater) {
        {
          std::lock_guard lk(mu);
          done = true;
        }
        cond.NotifyAll();
      }
      if (c.cancelLater) cancel();
    });
    std::unique_lock lk(mu);
    EXPECT_EQ(cond.Wait(lk, ctx, [&] { return done; }), c.want);
    EXPECT_TRUE(lk.owns_lock());
    lk.unlock();
    other.join();
  }
}

// Many waiters on one condition and one context: a single cancel wakes every one of them, and
// their registrations go without waiting on each other.
TEST(ContextCondition, OneCancelWakesEveryWaiter) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::mutex mu;
  ContextCondition cond;
  int waiting = 0;
  ContextCondition entered;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([&] {
      std::unique_lock lk(mu);
      ++waiting;
      entered.NotifyAll();
      EXPECT_FALSE(cond.Wait(lk, ctx, [] { return false; }));
    });
  }
  {
    std::unique_lock lk(mu);
    entered.Wait(lk, [&] { return waiting == 8; });
  }
  cancel();
  for (std::thread& t : waiters) t.join();
}

}  // namespace
}  // namespace velto
