/*
 * Starts pools with small thread counts and checks on which threads posted handlers, coroutines
 * and blocking calls run. What they saw comes back to the test thread through promises, futures or
 * a Meeting, so the checks wait for the work to happen first. A Meeting is declared before the
 * pool whose handlers use it, because locals are destroyed in reverse order and a handler may
 * still be inside it. The tests of RunBlocking move calls off the loop and follow the coroutine
 * back, and the last one stops the pool with one call running and one queued.
 */
#include "base/io_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace velto {
namespace {

namespace asio = boost::asio;

// Handlers that meet: each waits until `want` of them run at once, so all of them finish only
// when the pool really runs that many threads.
struct Meeting {
  // Guards arrived and threads. An arrival and its thread id are recorded under one lock, so
  // whoever sees the count also sees the ids.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::set<std::thread::id> threads;
  void Arrive(int want) {
    std::unique_lock lk(mu);
    ++arrived;
    threads.insert(std::this_thread::get_id());
    // Wakes all waiters, since Arrive and WaitFor share the condition variable and may wait for
    // different counts.
    cv.notify_all();
    // Later arrivals do not block: with want = 4, the fifth finds arrived at 5 and passes straight
    // through.
    cv.wait(lk, [&] { return arrived >= want; });
  }
  void WaitFor(int n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return arrived >= n; });
  }
};

TEST(IoPoolTest, RunsOnItsThreadsAndTheDatagramThreadApartFromThem) {
  Meeting m;  // outlives the pool: the last to arrive may still be on their way out of it
  IoPool pool(IoPool::Options{.threads = 3});
  EXPECT_EQ(pool.threads(), 3);  // the datagram thread starts with the first who asks for it
  EXPECT_FALSE(pool.RunsInThisThread());
  for (int i = 0; i < 3; ++i) asio::post(pool.executor(), [&] { m.Arrive(3); });
  m.WaitFor(3);
  {
    std::lock_guard lk(m.mu);
    EXPECT_EQ(m.threads.size(), 3u);
  }

  // The get() below blocks until the handler has run, so the references it captures are still
  // valid when it uses them.
  std::promise<std::pair<std::thread::id, bool>> seen;
  asio::post(pool.datagramExecutor(), [&] {
    seen.set_value({std::this_thread::get_id(), pool.RunsInThisThread()});
  });
  auto [id, inside] = seen.get_future().get();
  EXPECT_TRUE(inside);
  // Three main threads plus the datagram thread that datagramExecutor() started.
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
  // The pointers are passed as parameters because a coroutine copies its parameters into its
  // frame, while captures would stay in the lambda object.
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
  // The first promise tells that the handler occupies a loop thread, the second lets it go.
  // Without the wait on held, the handler might not have started when the test goes on.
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
  // The two main threads and the datagram thread started by the earlier post; stopping does not
  // lower this count.
  EXPECT_EQ(pool.threads(), 3);
}

// ---- the blocking side ----

// Where a blocking call ran and where its coroutine went on.
struct Sides {
  // Both flags start at the opposite of what the test expects, so one that is never written fails
  // the check.
  bool callOnLoop = true;
  bool resumedOnLoop = false;
};

TEST(IoPoolBlockingTest, ResultsAndExceptionsComeBackToTheCoroutineOnItsOwnExecutor) {
  IoPool pool(IoPool::Options{.threads = 1, .datagramThread = false});
  auto body = [](IoPool* p, Sides* s) -> asio::awaitable<std::string> {
    int n = co_await p->RunBlocking([p, s] {
      s->callOnLoop = p->RunsInThisThread();
      return 41;
    });
    bool ran = false;
    co_await p->RunBlocking([&ran] { ran = true; });
    std::string caught;
    try {
      // The exception is thrown on a blocking thread and has to surface at the co_await, inside
      // the coroutine's own try block.
      co_await p->RunBlocking([]() -> int { throw std::runtime_error("blocking call failed"); });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    // Read after the failed call, so it also shows that an exception brings the coroutine back to
    // the loop.
    s->resumedOnLoop = p->RunsInThisThread();
    co_return std::to_string(n + 1) + (ran ? " ran " : " - ") + caught;
  };
  Sides sides;
  std::string got = asio::co_spawn(pool.executor(), body(&pool, &sides), asio::use_future).get();
  EXPECT_EQ(got, "42 ran blocking call failed");
  EXPECT_FALSE(sides.callOnLoop);
  EXPECT_TRUE(sides.resumedOnLoop);
  EXPECT_EQ(pool.threads(), 1);  // the blocking side's threads are none of the loop's
}

TEST(IoPoolBlockingTest, CallsRunInParallelUpToTheCapAndTheRestWaitForAThread) {
  constexpr int kCap = 4;
  constexpr int kCalls = 7;
  // Declared before the pool, like the mutex and counters below, so that all of them outlive its
  // threads.
  Meeting m;
  std::mutex mu;
  int running = 0, most = 0;
  IoPool pool(IoPool::Options{.threads = 1, .datagramThread = false, .blockingThreads = kCap});
  auto call = [&] {
    {
      std::lock_guard lk(mu);
      // Keeps the highest number of calls seen inside at once. The last three of the seven no
      // longer wait in Arrive, but they still count here.
      most = std::max(most, ++running);
    }
    m.Arrive(kCap);  // the first kCap end only together: they must run at once
    std::lock_guard lk(mu);
    --running;
  };
  // Each coroutine holds its own copy of the function, but the copies capture by reference and so
  // update the same counters.
  auto body = [](IoPool* p, std::function<void()> f) -> asio::awaitable<void> {
    co_await p->RunBlocking(f);
  };
  std::vector<std::future<void>> done;
  for (int i = 0; i < kCalls; ++i) {
    done.push_back(asio::co_spawn(pool.executor(), body(&pool, call), asio::use_future));
  }
  for (auto& f : done) f.get();
  std::lock_guard lk(mu);
  EXPECT_EQ(most, kCap);
  EXPECT_LE(pool.blockingThreads(), kCap);
  std::lock_guard mlk(m.mu);
  EXPECT_EQ(m.arrived, kCalls);
  EXPECT_LE(m.threads.size(), static_cast<size_t>(kCap));
}

TEST(IoPoolBlockingTest, ThreadsEndOnceIdleAndLaterCallsMakeNewOnes) {
  Meeting m;
  IoPool pool(IoPool::Options{.threads = 1,
                              .datagramThread = false,
                              .blockingThreads = 3,
                              .blockingIdle = std::chrono::milliseconds(20)});
  EXPECT_EQ(pool.blockingThreads(), 0);  // none before the first call
  auto body = [](IoPool* p, Meeting* meet) -> asio::awaitable<void> {
    co_await p->RunBlocking([meet] { meet->Arrive(3); });
  };
  for (int round = 0; round < 2; ++round) {
    // Without this reset the second round would find arrived at 3 and pass without needing three
    // threads at once. It takes no lock because the futures of the round before have been waited
    // for.
    m.arrived = 0;
    std::vector<std::future<void>> done;
    for (int i = 0; i < 3; ++i) {
      done.push_back(asio::co_spawn(pool.executor(), body(&pool, &m), asio::use_future));
    }
    for (auto& f : done) f.get();
    EXPECT_TRUE(testing::Eventually([&] { return pool.blockingThreads() == 0; }))
        << "round " << round << ": " << pool.blockingThreads() << " threads still alive";
  }
}

TEST(IoPoolBlockingTest, StopWaitsForTheCallThatRunsAndStartsNoQueuedOne) {
  IoPool pool(IoPool::Options{.threads = 1, .datagramThread = false, .blockingThreads = 1});
  std::promise<void> started, release;
  // A shared_future can be copied, so the coroutine gets its own by value.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first_done{false}, second_ran{false}, second_resumed{false};
  auto first = [](IoPool* p, std::promise<void>* s, std::shared_future<void> r,
                  std::atomic<bool>* d) -> asio::awaitable<void> {
    // The captures refer to parameters in the coroutine's frame, which must live until the call
    // returns.
    co_await p->RunBlocking([&] {
      s->set_value();
      r.wait();
      d->store(true);
    });
  };
  auto second = [](IoPool* p, std::atomic<bool>* ran,
                   std::atomic<bool>* resumed) -> asio::awaitable<void> {
    co_await p->RunBlocking([ran] { ran->store(true); });
    resumed->store(true);
  };
  asio::co_spawn(pool.executor(), first(&pool, &started, released, &first_done), asio::detached);
  // The first call must hold the single blocking thread before the second is spawned, or the
  // second could run instead of queueing.
  started.get_future().wait();
  asio::co_spawn(pool.executor(), second(&pool, &second_ran, &second_resumed), asio::detached);
  ASSERT_TRUE(testing::Eventually([&] { return pool.blockingQueued() == 1; }));

  // Stop blocks until the first call returns, and that call waits for release, which this thread
  // sets below. Calling Stop here directly would deadlock.
  std::thread stopper([&] { pool.Stop(); });
  // Stop takes the queued call before it waits for the one that runs.
  ASSERT_TRUE(testing::Eventually([&] { return pool.blockingQueued() == 0; }));
  release.set_value();
  stopper.join();
  EXPECT_TRUE(first_done.load());
  EXPECT_FALSE(second_ran.load());
  // A coroutine whose queued call is dropped is not resumed either.
  EXPECT_FALSE(second_resumed.load());
  EXPECT_EQ(pool.blockingThreads(), 0);
}

}  // namespace
}  // namespace velto
