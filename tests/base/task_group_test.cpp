/*
 * Drives task groups and a coroutine mutex through whole coroutines on an io_context and checks
 * how each one ends. The group tests hand a parent coroutine to one helper, which runs the loop
 * until it has no work and then returns the parent's value or rethrows what it threw. Sleeping
 * children wait on a fake clock that no test here advances, so cancellation is what ends them. The
 * mutex tests spawn their lockers directly, first on one thread and then on four.
 */
#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/asio_context.h"
#include "base/async_sync.h"

namespace velto {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// Sleeps on the fake clock until ctx ends and reports why; *ended is set when its frame goes.
asio::awaitable<Error> Sleeper(Context ctx, FakeClock* clock, Duration d, bool* ended) {
  // As a local of the coroutine it is destroyed on return and also when a suspended frame is
  // destroyed, so the flag does not depend on a normal finish.
  struct Mark {
    bool* ended;
    ~Mark() { *ended = true; }
  } mark{ended};
  Status st = co_await SleepFor(ctx, *clock, d);
  co_return ErrorOf(st);
}

asio::awaitable<Error> ThrowsError() {
  // Suspends once first, so the throw comes out of a resumed coroutine and not out of its first
  // stretch of code.
  co_await asio::post(asio::use_awaitable);
  throw std::runtime_error("boom");
}

asio::awaitable<void> ThrowsVoid() {
  co_await asio::post(asio::use_awaitable);
  throw std::runtime_error("boom");
}

// Runs the parent on a single-threaded io_context: run() returning means nothing is left
// running, neither the parent nor any child.
template <typename T>
T RunToEnd(asio::io_context& io, asio::awaitable<T> parent) {
  // Both are written by the completion handler, which run() calls on this same thread, so they
  // need no lock.
  std::optional<T> out;
  std::exception_ptr thrown;
  asio::co_spawn(io, std::move(parent), [&](std::exception_ptr e, T v) {
    thrown = e;
    out = std::move(v);
  });
  io.run();
  // Must come before out is read: after a throw the handler's value is only a default T, not a
  // result.
  if (thrown) std::rethrow_exception(thrown);
  return std::move(*out);
}

TEST(TaskGroupTest, AChildThatThrowsFailsItsParentAndStopsItsSibling) {
  for (bool void_child : {false, true}) {
    SCOPED_TRACE(void_child ? "awaitable<void> child" : "awaitable<Error> child");
    asio::io_context io;
    FakeClock clock;
    bool sibling_ended = false;
    struct Seen {
      Error thrower, sibling, all;
    };
    Seen seen = RunToEnd(
        io,
        [](asio::io_context& io, FakeClock& clock, bool* sibling_ended,
           bool void_child) -> asio::awaitable<Seen> {
          TaskGroup g(Context::Background());
          auto strand = asio::make_strand(io);
          // The sleeper gets the group's own context, which is how the other child's failure can
          // reach it.
          size_t sib = g.Spawn(strand, Sleeper(g.context(), &clock, hours(24), sibling_ended));
          size_t bad = void_child ? g.Spawn(strand, ThrowsVoid()) : g.Spawn(strand, ThrowsError());
          Seen s;
          // The failing child is awaited first; the wait for the sleeper can then end only because
          // that failure cancelled it, as its 24 hours never pass.
          s.thrower = co_await g.Wait(bad);
          s.sibling = co_await g.Wait(sib);
          // The wait for the whole group must give the cause, the thrower's error, and not the
          // ErrCanceled that followed from it in the sibling.
          s.all = co_await g.Wait();
          co_return s;
        }(io, clock, &sibling_ended, void_child));
    EXPECT_TRUE(errors::Is(seen.thrower, ErrTaskException));
    EXPECT_EQ(seen.thrower.Message(), "task ended by an exception: boom");
    EXPECT_TRUE(errors::Is(seen.sibling, ErrCanceled)) << seen.sibling.Message();
    EXPECT_TRUE(sibling_ended);
    EXPECT_TRUE(errors::Is(seen.all, ErrTaskException));
    // The cancelled sleep must also take its timer off the clock.
    EXPECT_EQ(clock.PendingTimers(), 0u);
  }
}

// Ends when its gate opens, failing when told to.
asio::awaitable<Error> Gated(std::shared_ptr<ResultSlot<bool>> gate) {
  bool fail = co_await gate->Get();
  co_return fail ? Error::New("gated failure") : Error();
}

TEST(TaskGroupTest, NextReportsChildrenInTheOrderTheyEnd) {
  asio::io_context io;
  std::vector<std::string> order =
      RunToEnd(io, [](asio::io_context& io) -> asio::awaitable<std::vector<std::string>> {
        TaskGroup g(Context::Background());
        auto strand = asio::make_strand(io);
        std::vector<std::shared_ptr<ResultSlot<bool>>> gates;
        // Children are spawned in the order 0, 1, 2, so a child's index is also the index of its
        // gate.
        for (int i = 0; i < 3; ++i) {
          gates.push_back(std::make_shared<ResultSlot<bool>>());
          g.Spawn(strand, Gated(gates.back()));
        }
        std::vector<std::string> seen;
        // Opening the gates as 2, 0, 1 makes the ending order differ from the spawn order. Only
        // gate 0 carries true, so child 0 fails; Gated looks at no context, so child 1 still ends
        // with "1 ok" afterwards.
        for (int i : {2, 0, 1}) {
          gates[i]->Set(i == 0);
          Result<TaskGroup::Ended> e = co_await g.Next(Context::Background());
          seen.push_back(e ? std::to_string(e->index) + (e->err ? " failed" : " ok")
                           : e.error().Message());
        }
        // All three children have been reported, so this call must return an error rather than
        // suspend with nothing to wake it.
        Result<TaskGroup::Ended> none = co_await g.Next(Context::Background());
        seen.push_back(none ? "unexpected child" : none.error().Message());
        co_return seen;
      }(io));
  EXPECT_EQ(order,
            (std::vector<std::string>{"2 ok", "0 failed", "1 ok", "no task left to wait for"}));
}

asio::awaitable<void> CancelLater(CancelFunc cancel) {
  // The post puts the cancel on a later turn of the single-threaded loop, when the parent has
  // already gone on to wait in Next.
  co_await asio::post(asio::use_awaitable);
  cancel();
}

TEST(TaskGroupTest, NextGivesTheContextErrorAndLeavingUnwaitedCancelsTheChildren) {
  asio::io_context io;
  FakeClock clock;
  bool ended = false;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Error next =
      RunToEnd(io,
               [](asio::io_context& io, FakeClock& clock, bool* ended, Context ctx,
                  CancelFunc cancel) -> asio::awaitable<Error> {
                 // The group does not descend from ctx: cancelling ctx ends the wait in Next but
                 // leaves the sleeper running, so its end is the work of the group's destructor.
                 TaskGroup g(Context::Background());
                 g.Spawn(asio::make_strand(io), Sleeper(g.context(), &clock, hours(24), ended));
                 asio::co_spawn(io, CancelLater(cancel), [](std::exception_ptr e) {
                   if (e) std::rethrow_exception(e);
                 });
                 Result<TaskGroup::Ended> r = co_await g.Next(ctx);
                 // Leaves without waiting, as a parent unwound by an exception would: the
                 // destructor cancels the sleeper, and io.run() still returns only once it has
                 // ended.
                 co_return r ? Error() : r.error();
               }(io, clock, &ended, ctx, cancel));
  EXPECT_TRUE(errors::Is(next, ErrCanceled));
  EXPECT_TRUE(ended);
}

TEST(AsyncMutexTest, TheGuardReleasesWhenTheActionThrows) {
  asio::io_context io;
  AsyncMutex mu;
  auto throwing = [](AsyncMutex& mu) -> asio::awaitable<void> {
    AsyncMutex::Guard lock = co_await mu.Lock();
    // Gives up the thread with the mutex held, so the other coroutine can queue for it before the
    // throw.
    co_await asio::post(asio::use_awaitable);
    throw std::runtime_error("action failed");
  };
  auto next = [](AsyncMutex& mu) -> asio::awaitable<bool> {
    AsyncMutex::Guard lock = co_await mu.Lock();
    // Tried while this coroutine holds the mutex, so it must yield a guard that owns nothing; the
    // result is true only if Lock gave ownership and the mutex is exclusive.
    AsyncMutex::Guard again = mu.TryLock();
    co_return lock.owns_lock() && !again.owns_lock();
  };
  std::exception_ptr thrown;
  asio::co_spawn(io, throwing(mu), [&](std::exception_ptr e) { thrown = e; });
  // Stays false if the second coroutine never gets the mutex, so a lock lost in the throw fails
  // the test.
  bool took = false;
  asio::co_spawn(io, next(mu), [&](std::exception_ptr, bool ok) { took = ok; });
  io.run();
  EXPECT_TRUE(thrown);
  EXPECT_TRUE(took);
  EXPECT_TRUE(mu.TryLock().owns_lock());
}

// Lockers on a four-thread pool, half of them with a context another thread cancels while they
// queue: a waiter may resume on one thread while its lock call is still finishing on another.
// Every locker ends, no two ever hold the mutex at once, and it is free at the end (under the
// sanitizers this also shows that nothing is used after a waiter's frame is gone).
TEST(AsyncMutexTest, CancelledAndGrantedLockersOnManyThreadsEachEndOnce) {
  asio::io_context io(4);
  // Keeps run() from returning in the threads before the lockers have been spawned.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  AsyncMutex mu;
  std::atomic<int> holders{0}, overlaps{0}, granted{0}, ended{0};
  constexpr int kLockers = 2000;
  std::vector<CancelFunc> cancels;
  std::vector<Context> ctxs;
  for (int i = 0; i < kLockers; ++i) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    ctxs.push_back(ctx);
    cancels.push_back(cancel);
  }
  // Captures by reference, and the coroutine frames go on using this closure, so it has to be a
  // named object that outlives every locker.
  auto locker = [&](Context ctx) -> asio::awaitable<void> {
    AsyncMutex::Guard g = co_await mu.Lock(ctx);
    if (g.owns_lock()) {
      // fetch_add returns the count before this locker, so anything but 0 means that another one
      // is inside.
      if (holders.fetch_add(1) != 0) overlaps.fetch_add(1);
      granted.fetch_add(1);
      co_await asio::post(asio::use_awaitable);
      // Has to come before the guard is released at the end of the frame; otherwise the next
      // holder could see the old count and report a false overlap.
      holders.fetch_sub(1);
    }
    ended.fetch_add(1);
  };
  for (int i = 0; i < kLockers; ++i) asio::co_spawn(io, locker(ctxs[i]), asio::detached);
  // Cancels lockers 0, 2, 4 and so on. The 1000 odd ones are never cancelled and must get the
  // mutex; an even one may still get it if it was granted before its cancel.
  for (int i = 0; i < kLockers; i += 2) cancels[i]();
  while (ended.load() < kLockers) std::this_thread::yield();
  work.reset();
  // A locker counts itself as ended while its guard is still alive, so it is the join, not the
  // counter, that makes sure the mutex has been released before the last check.
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GE(granted.load(), kLockers / 2);
  EXPECT_TRUE(mu.TryLock().owns_lock());
}

}  // namespace
}  // namespace velto
