#include "base/io_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace velto {
namespace {

namespace asio = boost::asio;

// Handlers that meet: each waits until `want` of them run at once, so all of them finish only
// when the pool really runs that many threads.
struct Meeting {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::set<std::thread::id> threads;
  void Arrive(int want) {
    std::unique_lock lk(mu);
    ++arrived;
    threads.insert(std::this_thread::get_id());
    cv.notify_all();
    cv.wait(lk, [&] { return arrived >= want; });
  }
  void WaitFor(int n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return arrived >= n; });
  }
};

TEST(IoPoolTest, RunsOnItsThreadsAndTheDatagramThreadApartFromThem) {
  IoPool pool(IoPool::Options{.threads = 3});
  EXPECT_EQ(pool.threads(), 3);  // the datagram thread starts with the first who asks for it
  EXPECT_FALSE(pool.RunsInThisThread());
  Meeting m;
  for (int i = 0; i < 3; ++i) asio::post(pool.executor(), [&] { m.Arrive(3); });
  m.WaitFor(3);
  {
    std::lock_guard lk(m.mu);
    EXPECT_EQ(m.threads.size(), 3u);
  }

  std::promise<std::pair<std::thread::id, bool>> seen;
  asio::post(pool.datagramExecutor(), [&] {
    seen.set_value({std::this_thread::get_id(), pool.RunsInThisThread()});
  });
  auto [id, inside] = seen.get_future().get();
  EXPECT_TRUE(inside);
  EXPECT_EQ(pool.threads(), 4);
  std::lock_guard lk(m.mu);
  EXPECT_EQ(m.threads.count(id), 0u);
}

TEST(IoPoolTest, WithoutADatagramThreadDatagramsRunOnTheMainThreads) {
  IoPool pool(IoPool::Options{.threads = 1, .datagramThread = false});
  EXPECT_TRUE(pool.datagramExecutor() == pool.executor());
  EXPECT_EQ(pool.threads(), 1);
}

TEST(IoPoolTest, RunMainWaitsForTheMainCoroutineOnThePoolAndGivesItsError) {
  IoPool pool(IoPool::Options{.threads = 2});
  bool on_pool = false;
  auto main = [](IoPool* p, bool* seen) -> asio::awaitable<Error> {
    *seen = p->RunsInThisThread();
    co_return Error::New("main ended");
  };
  Error err = pool.RunMain(main(&pool, &on_pool));
  EXPECT_EQ(err.Message(), "main ended");
  EXPECT_TRUE(on_pool);
}

TEST(IoPoolTest, StopEndsBothLoopsWithWorkStillQueuedAndIsIdempotent) {
  IoPool pool(IoPool::Options{.threads = 2});
  std::promise<void> held;
  std::promise<void> release;
  asio::post(pool.executor(), [&] {
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  bool ran_late = false;
  asio::post(pool.datagramExecutor(), [] {});
  release.set_value();
  pool.Stop();
  // Posted after the stop: never run, destroyed with the pool.
  asio::post(pool.executor(), [&] { ran_late = true; });
  pool.Stop();
  EXPECT_FALSE(ran_late);
  // Asking for the datagram executor after the stop starts no thread.
  (void)pool.datagramExecutor();
  EXPECT_EQ(pool.threads(), 3);
}

}  // namespace
}  // namespace velto
