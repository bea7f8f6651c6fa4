#include "base/run_and_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/io_pool.h"

namespace velto {
namespace {

namespace asio = boost::asio;

// The coroutine runs on the pool, not on the waiting thread, and its value, its error or what it
// threw comes back to the waiter.
TEST(RunAndWait, GivesTheCoroutinesOutcomeFromThePool) {
  IoPool pool(IoPool::Options{.threads = 1, .datagramThread = false});
  Result<bool> on_pool = RunAndWait(
      pool.executor(),
      [](IoPool& p) -> asio::awaitable<Result<bool>> { co_return p.RunsInThisThread(); }(pool));
  ASSERT_TRUE(on_pool);
  EXPECT_TRUE(*on_pool);

  const Error failed = Error::New("start failed");
  Status st = RunAndWait(pool.executor(),
                         [](Error e) -> asio::awaitable<Status> { co_return Fail(e); }(failed));
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), failed));

  EXPECT_THROW((void)RunAndWait(pool.executor(),
                                []() -> asio::awaitable<Status> {
                                  throw std::runtime_error("bug");
                                  co_return Status{};
                                }()),
               std::runtime_error);
}

// A coroutine that the pool destroys suspended, when the pool goes under it, ends the wait with
// ErrCanceled instead of leaving the waiter blocked for ever.
TEST(RunAndWait, PoolThatGoesUnderTheCoroutineEndsTheWait) {
  auto pool = std::make_unique<IoPool>(IoPool::Options{.threads = 1, .datagramThread = false});
  std::atomic<bool> suspended{false};
  Status got;
  std::thread waiter([&] {
    got = RunAndWait(pool->executor(), [](std::atomic<bool>& s) -> asio::awaitable<Status> {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
      s = true;
      s.notify_all();
      co_await t.async_wait(asio::use_awaitable);
      co_return Status{};
    }(suspended));
  });
  suspended.wait(false);
  pool.reset();
  waiter.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrCanceled));
}

}  // namespace
}  // namespace velto
