#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "base/asio_context.h"
#include "support/io_loop.h"

namespace velto {
namespace {

TEST(ContextTest, CancelReachesDescendantsAndCallbacks) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  static const ContextKey kKey{"k"};
  Context valued = Context::WithValue(parent, kKey, std::string("v"));
  auto [child, childCancel] = Context::WithCancel(valued);
  std::atomic<int> fired{0};
  CancelRegistration reg = child.OnCancel([&] { fired++; });
  CancelRegistration dropped = child.OnCancel([&] { fired += 100; });
  dropped.Stop();
  EXPECT_FALSE(child.Err());
  ASSERT_NE(child.Value(kKey), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*child.Value(kKey)), "v");
  cancel();
  cancel();  // idempotent
  EXPECT_EQ(child.Err(), ErrCanceled);
  EXPECT_EQ(valued.Err(), ErrCanceled);
  EXPECT_EQ(fired.load(), 1);
  // Registering on an ended context runs the callback at once.
  CancelRegistration late = child.OnCancel([&] { fired++; });
  EXPECT_EQ(fired.load(), 2);
  // A cancelled child does not cancel its parent; WithoutCancel keeps values only.
  auto [p2, c2] = Context::WithCancel(Context::Background());
  auto [ch2, cc2] = Context::WithCancel(p2);
  cc2();
  EXPECT_FALSE(p2.Err());
  Context detached = Context::WithoutCancel(child);
  EXPECT_FALSE(detached.Err());
  EXPECT_NE(detached.Value(kKey), nullptr);
  EXPECT_FALSE(Context::Background().Err());
}

TEST(ContextTest, DeadlineFollowsTheInjectedClock) {
  FakeClock clock;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5), clock);
  auto [inner, innerCancel] =
      Context::WithTimeout(ctx, std::chrono::seconds(60), clock);  // parent ends first
  EXPECT_EQ(*inner.Deadline(), *ctx.Deadline());
  clock.Advance(std::chrono::seconds(4));
  EXPECT_FALSE(ctx.Err());
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(inner.Err(), ErrDeadlineExceeded);
  cancel();  // a later cancel keeps the first reason
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  auto [past, pc] = Context::WithTimeout(Context::Background(), std::chrono::seconds(-1), clock);
  EXPECT_EQ(past.Err(), ErrDeadlineExceeded);
}

TEST(ContextTest, CausesAreKeptBesideTheErrorAndReachDescendants) {
  FakeClock clock;
  const Error reset = Error::Sentinel("transport reset");
  const Error slow = Error::Sentinel("attempt too slow");
  const Error later = Error::Sentinel("later cause");
  {
    auto [ctx, cancel] = Context::WithCancelCause(Context::Background());
    static const ContextKey kKey{"k"};
    Context valued = Context::WithValue(ctx, kKey, 1);
    auto [child, childCancel] = Context::WithCancel(valued);
    EXPECT_FALSE(Cause(ctx));
    cancel(reset);
    cancel(later);  // the first cause stays
    for (const Context& c : {ctx, valued, child}) {
      EXPECT_EQ(c.Err(), ErrCanceled);
      EXPECT_EQ(Cause(c), reset);
    }
  }
  {
    auto [ctx, cancel] = Context::WithCancelCause(Context::Background());
    cancel(Error());  // no cause: the error itself
    EXPECT_EQ(Cause(ctx), ErrCanceled);
  }
  {
    // The deadline's cause; a cancel before the deadline gives the plain error instead, and a
    // child's own cause is not its parent's.
    auto [ctx, cancel] =
        Context::WithTimeoutCause(Context::Background(), std::chrono::seconds(2), clock, slow);
    auto [child, childCancel] = Context::WithCancelCause(ctx);
    auto [early, earlyCancel] = Context::WithDeadlineCause(
        Context::Background(), clock.Monotonic() + std::chrono::seconds(2), clock, slow);
    earlyCancel();
    EXPECT_EQ(Cause(early), ErrCanceled);
    clock.Advance(std::chrono::seconds(2));
    EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
    EXPECT_EQ(Cause(ctx), slow);
    EXPECT_EQ(Cause(child), slow);
    childCancel(later);
    EXPECT_EQ(Cause(child), slow);
    auto [past, pc] =
        Context::WithTimeoutCause(Context::Background(), std::chrono::seconds(-1), clock, slow);
    EXPECT_EQ(Cause(past), slow);
    auto [plain, plainCancel] =
        Context::WithTimeoutCause(Context::Background(), std::chrono::seconds(1), clock, Error());
    clock.Advance(std::chrono::seconds(1));
    EXPECT_EQ(Cause(plain), ErrDeadlineExceeded);
  }
  {
    // Contexts without causes answer their error; ones that never end answer nothing.
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel();
    EXPECT_EQ(Cause(ctx), ErrCanceled);
    EXPECT_FALSE(Cause(Context::Background()));
    EXPECT_FALSE(Cause(Context::WithoutCancel(ctx)));
  }
}

// A fake clock that another thread advances just after a reading of the time, as a loaded
// machine may do between a coroutine's reading and its arming of a timer.
class AdvancedAfterReading final : public Clock {
 public:
  explicit AdvancedAfterReading(FakeClock& fake) : fake_(fake) {}
  void AdvanceAfterNextReading(Duration d) { step_ = d; }
  Time Now() override { return fake_.Now(); }
  MonoTime Monotonic() override {
    const MonoTime t = fake_.Monotonic();
    if (Duration d = std::exchange(step_, Duration::zero()); d > Duration::zero()) {
      fake_.Advance(d);
    }
    return t;
  }
  TimerHandle AfterFunc(Duration d, std::function<void()> fn) override {
    return fake_.AfterFunc(d, std::move(fn));
  }
  TimerHandle AtFunc(MonoTime at, std::function<void()> fn) override {
    return fake_.AtFunc(at, std::move(fn));
  }

 private:
  FakeClock& fake_;
  Duration step_{};
};

TEST(ContextTest, ADeadlineKeepsItsInstantWhenTheTimeMovesWhileItIsArmed) {
  using std::chrono::milliseconds;
  FakeClock fake;
  AdvancedAfterReading clock(fake);
  const MonoTime start = fake.Monotonic();
  clock.AdvanceAfterNextReading(std::chrono::seconds(2));
  auto [ctx, cancel] =
      Context::WithDeadline(Context::Background(), start + milliseconds(5000), clock);
  fake.Advance(milliseconds(2999));
  EXPECT_FALSE(ctx.Err());
  fake.Advance(milliseconds(1));
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded) << "the deadline, not 2 s after it";
  // Moved past the deadline before the timer was armed: no later Advance is needed.
  clock.AdvanceAfterNextReading(std::chrono::seconds(10));
  auto [late, lateCancel] =
      Context::WithDeadline(Context::Background(), fake.Monotonic() + milliseconds(1000), clock);
  EXPECT_EQ(late.Err(), ErrDeadlineExceeded);
}

TEST(ContextTest, StopWaitsForARunningCallbackAndATimeoutCanBeForever) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  CancelRegistration reg = ctx.OnCancel([&] {
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished = true;
  });
  std::thread t([&] { cancel(); });
  while (!entered) std::this_thread::yield();
  reg.Stop();  // must not return while the callback still runs
  EXPECT_TRUE(finished);
  t.join();
  FakeClock clock;
  auto [forever, fc] = Context::WithTimeout(Context::Background(), Duration::max(), clock);
  clock.Advance(std::chrono::hours(24 * 365));
  EXPECT_FALSE(forever.Err());
}

// Runs a coroutine on a strand of a running I/O loop and returns its result.
class AsioFixture : public ::testing::Test {
 protected:
  template <typename T>
  std::future<T> Run(std::function<asio::awaitable<T>()> fn) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    auto keep = [](std::function<asio::awaitable<T>()> f) -> asio::awaitable<T> {
      co_return co_await f();
    };
    asio::co_spawn(asio::make_strand(io_), keep(std::move(fn)), [p](std::exception_ptr e, T v) {
      if (e) {
        p->set_exception(e);
      } else {
        p->set_value(std::move(v));
      }
    });
    return f;
  }
  velto::testing::IoLoop loop_;
  asio::any_io_executor io_ = loop_.executor();
};

using ContextAsioTest = AsioFixture;

TEST_F(ContextAsioTest, CancelAbortsAPendingRead) {
  asio::local::stream_protocol::socket a(io_), b(io_);
  asio::local::connect_pair(a, b);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto done = Run<Result<size_t>>([&]() -> asio::awaitable<Result<size_t>> {
    char buf[16];
    co_return co_await Bind(ctx, a.async_read_some(asio::buffer(buf), asio::deferred));
  });
  // No data was written: only the cancel can end the read.
  EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  cancel();
  Result<size_t> r = done.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrCanceled);
}

TEST_F(ContextAsioTest, DeadlineAbortsAPendingReadAndDataStillFlows) {
  FakeClock clock;
  asio::local::stream_protocol::socket a(io_), b(io_);
  asio::local::connect_pair(a, b);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(3), clock);
  // Data that arrives in time completes normally.
  ASSERT_EQ(::write(b.native_handle(), "hi", 2), 2);
  auto first = Run<Result<size_t>>([&]() -> asio::awaitable<Result<size_t>> {
    char buf[16];
    co_return co_await Bind(ctx, a.async_read_some(asio::buffer(buf), asio::deferred));
  });
  EXPECT_EQ(*first.get(), 2u);
  auto second = Run<Result<size_t>>([&]() -> asio::awaitable<Result<size_t>> {
    char buf[16];
    co_return co_await Bind(ctx, a.async_read_some(asio::buffer(buf), asio::deferred));
  });
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  clock.Advance(std::chrono::seconds(3));
  Result<size_t> r = second.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrDeadlineExceeded);
  // An ended context refuses new operations at once.
  auto third = Run<Result<size_t>>([&]() -> asio::awaitable<Result<size_t>> {
    char buf[16];
    co_return co_await Bind(ctx, a.async_read_some(asio::buffer(buf), asio::deferred));
  });
  EXPECT_EQ(third.get().error(), ErrDeadlineExceeded);
}

TEST_F(ContextAsioTest, TimersAndSleepObeyContextAndFakeClock) {
  FakeClock clock;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // An Asio timer is aborted by cancellation.
  asio::steady_timer timer(io_, std::chrono::hours(1));
  auto t = Run<Status>([&]() -> asio::awaitable<Status> {
    co_return co_await Bind(ctx, timer.async_wait(asio::deferred));
  });
  // SleepFor wakes when the fake clock reaches its instant, without real waiting.
  auto s = Run<Status>([&]() -> asio::awaitable<Status> {
    co_return co_await SleepFor(Context::Background(), clock, std::chrono::minutes(10));
  });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::minutes(9));
  // The fake clock runs due timers inside Advance: a timer still pending has not woken the sleep.
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(std::chrono::minutes(1));
  EXPECT_TRUE(s.get().has_value());
  // A sleep ends early with the context's error.
  auto s2 = Run<Status>([&]() -> asio::awaitable<Status> {
    co_return co_await SleepFor(ctx, clock, std::chrono::hours(1));
  });
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  EXPECT_EQ(s2.get().error(), ErrCanceled);
  EXPECT_EQ(t.get().error(), ErrCanceled);
}

TEST_F(ContextAsioTest, CancellationFromAnAwaitableOperatorReachesBoundOperations) {
  using namespace asio::experimental::awaitable_operators;
  FakeClock clock;
  asio::steady_timer slow(io_, std::chrono::hours(1));
  asio::steady_timer fast(io_, std::chrono::milliseconds(1));
  auto r = Run<int>([&]() -> asio::awaitable<int> {
    auto v = co_await (Bind(Context::Background(), slow.async_wait(asio::deferred)) ||
                       SleepFor(Context::Background(), clock, std::chrono::hours(2)) ||
                       fast.async_wait(asio::use_awaitable));
    co_return static_cast<int>(v.index());
  });
  EXPECT_EQ(r.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(r.get(), 2);
  EXPECT_EQ(clock.PendingTimers(), 0u);  // the abandoned sleep stopped its clock timer
}

asio::awaitable<Result<size_t>> ReadThrough(OperationBinder& reads,
                                            asio::local::stream_protocol::socket& s, Context ctx) {
  char buf[16];
  co_return co_await reads.Await(ctx, s.async_read_some(asio::buffer(buf), asio::deferred));
}

// One binder serves operations under successive contexts, from different strands: an operation
// in flight ends with its own context's error, and an ended context reaches no later operation.
TEST_F(ContextAsioTest, AnOperationBinderCancelsOnlyTheOperationOfItsContext) {
  asio::local::stream_protocol::socket a(io_), b(io_);
  asio::local::connect_pair(a, b);
  OperationBinder reads;
  const auto s1 = asio::make_strand(io_), s2 = asio::make_strand(io_);
  auto read = [&](const asio::strand<asio::any_io_executor>& s, const Context& ctx) {
    return asio::co_spawn(s, ReadThrough(reads, a, ctx), asio::use_future);
  };
  // Once the strand ran what was queued behind the read, the read is in flight.
  auto flush = [](const asio::strand<asio::any_io_executor>& s) {
    asio::post(s, asio::use_future).get();
  };

  auto [first, cancel_first] = Context::WithCancel(Context::Background());
  ASSERT_EQ(::write(b.native_handle(), "a", 1), 1);
  EXPECT_EQ(*read(s1, first).get(), 1u);

  // A later context's operation is not touched when the earlier context ends.
  auto [second, cancel_second] = Context::WithCancel(Context::Background());
  auto pending = read(s2, second);
  flush(s2);
  cancel_first();
  flush(s2);
  ASSERT_EQ(::write(b.native_handle(), "b", 1), 1);
  Result<size_t> got = pending.get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, 1u);

  // A context that carries a value shares its parent's cancellation; the operation in flight
  // under it ends when the parent is cancelled.
  static const ContextKey key{"binder"};
  const Context valued = Context::WithValue(second, key, 1);
  pending = read(s1, valued);
  flush(s1);
  cancel_second();
  Result<size_t> cancelled = pending.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), ErrCanceled);
  // An ended context is refused at once; one that never ends still reads.
  EXPECT_EQ(read(s2, second).get().error(), ErrCanceled);
  ASSERT_EQ(::write(b.native_handle(), "c", 1), 1);
  EXPECT_EQ(*read(s2, Context::Background()).get(), 1u);

  // A deadline ends the operation in flight with its own error.
  FakeClock clock;
  auto [timed, stop] = Context::WithTimeout(Context::Background(), std::chrono::seconds(1), clock);
  pending = read(s1, timed);
  flush(s1);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(pending.get().error(), ErrDeadlineExceeded);
  stop();
}

// Interrupt ends the operation in flight with operation_aborted while its context lives on, or,
// with none in flight, the next one as it starts (once); the reads after that are untouched.
TEST_F(ContextAsioTest, AnOperationBinderInterruptEndsTheOperationInFlightOrTheNext) {
  asio::local::stream_protocol::socket a(io_), b(io_);
  asio::local::connect_pair(a, b);
  OperationBinder reads;
  const auto s = asio::make_strand(io_);
  auto read = [&] {
    return asio::co_spawn(s, ReadThrough(reads, a, Context::Background()), asio::use_future);
  };
  auto aborted = [](const Result<size_t>& r) {
    return !r && errors::CodeOf(r.error()) == std::errc::operation_canceled;
  };
  auto pending = read();
  asio::post(s, asio::use_future).get();  // the read is in flight
  reads.Interrupt();
  EXPECT_TRUE(aborted(pending.get()));

  reads.Interrupt();  // nothing in flight: the next read ends at its start
  EXPECT_TRUE(aborted(read().get()));
  ASSERT_EQ(::write(b.native_handle(), "a", 1), 1);
  Result<size_t> got = read().get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, 1u);
}

TEST(ContextAsioLifetimeTest, ASleepMayOutliveItsIoContext) {
  FakeClock clock;  // declared first: outlives the io_context and its coroutine frames
  {
    asio::io_context io;
    asio::co_spawn(
        asio::make_strand(io),
        [&]() -> asio::awaitable<void> {
          co_await SleepFor(Context::Background(), clock, std::chrono::hours(1));
        },
        asio::detached);
    io.poll();  // the coroutine starts, arms its timer and suspends
    EXPECT_EQ(clock.PendingTimers(), 1u);
  }
  clock.Advance(std::chrono::hours(2));  // nothing left to wake: must not touch the dead timer
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// A clock that hands its one timer to the test, which runs it and drops it when it chooses, as
// the system clock's thread may: it claims the timer, and the sleeper, its io_context and the
// call or the end of the callback then come in any order. Stop never wins against it.
class HeldTimerClock final : public Clock {
 public:
  Time Now() override { return Time{}; }
  MonoTime Monotonic() override { return MonoTime{}; }
  TimerHandle AfterFunc(Duration, std::function<void()> f) override {
    fn = std::move(f);
    return TimerHandle();
  }
  std::function<void()> fn;
};

// The clock's callback never reaches the sleeper's executor once the sleep has ended: neither a
// callback that woke the sleep and is dropped after the io_context is gone, nor one that runs
// only then.
TEST(ContextAsioLifetimeTest, AClockCallbackThatOutlivesTheSleepLeavesItsExecutorAlone) {
  for (const bool woken_by_the_clock : {true, false}) {
    SCOPED_TRACE(woken_by_the_clock ? "woken by the clock" : "ended by its context");
    HeldTimerClock clock;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::optional<Status> got;
    {
      asio::io_context io;
      asio::co_spawn(
          asio::make_strand(io),
          [&, ctx = ctx]() -> asio::awaitable<void> {
            got = co_await SleepFor(ctx, clock, std::chrono::hours(1));
          },
          asio::detached);
      io.poll();
      ASSERT_TRUE(clock.fn);
      if (woken_by_the_clock) {
        clock.fn();
      } else {
        cancel();
      }
      io.restart();
      io.poll();
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->has_value(), woken_by_the_clock);
    }
    if (!woken_by_the_clock) clock.fn();
    clock.fn = nullptr;
  }
}

}  // namespace
}  // namespace velto
