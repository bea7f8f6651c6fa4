// The one I/O pool of a process: an io_context run by a few threads, and beside it a second
// io_context run by one thread of its own for datagrams. The process's root builds it once and
// hands its executors down; everything that waits on the network runs on them.
//
//   IoPool pool(IoPool::Options{.threads = 2});
//   server.Start(pool.executor(), pool.datagramExecutor());
//   ...
//   pool.Stop();          // or the destructor: both loops end, their threads are joined
//
// Why a datagram thread: a pool thread that takes a socket's readiness wakes another to wait for
// the next, which a datagram relayed to the tunnel and its answer relayed back would meet four
// times; on one thread of their own they wake only that thread. The datagram io_context is made
// with a concurrency hint of one, so it takes no locks it does not need.
//
// The blocking side: a coroutine that must call something that blocks its thread (a platform
// call, a handler written as a plain function, a wait on a lock held across such calls) hands it
// to RunBlocking, which runs it on a thread that is none of the loops' and resumes the coroutine
// on its own executor with what it returned or threw:
//
//   Result<Report> r = co_await pool.RunBlocking([&] { return guard.Report(ctx); });
//
// Those threads are made on demand, at most Options::blockingThreads at once (later calls queue
// in order), and each ends once it has had nothing to run for Options::blockingIdle, so a process
// with nothing to do runs none. A call that leaves its thread at another scheduling priority
// (an observation that lowers its own) has it put back; a thread that cannot be put back ends.
//
// Lifetime: both loops keep running while they have nothing to do, until Stop. Stop first lets
// the blocking calls that run finish (it cannot interrupt them) and starts no queued one; then it
// ends the loops. Work still queued or suspended then, the coroutines whose blocking call never
// started among it, is destroyed with the pool, so owners stop what they run on it (close their
// sockets, cancel and wait for their coroutines) before that.
//
// Threads: executor(), datagramExecutor() and RunBlocking may be called from any thread; RunMain
// from a thread that is not the pool's. Stop may be called from any thread but the pool's own,
// the blocking side's included (it joins them); later calls do nothing.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "base/clock.h"
#include "base/error.h"

namespace velto {

namespace detail {
// One blocking call: Run on a thread of the blocking side, then Complete hands what it gave to the
// awaiting coroutine's executor (the thread counts itself free first, so a call that the
// coroutine makes next finds it). Destroyed unrun when Stop took it: the awaiting coroutine goes
// with it.
class BlockingCall {
 public:
  virtual ~BlockingCall() = default;
  virtual void Run() = 0;
  virtual void Complete() = 0;
};
}  // namespace detail

class IoPool {
 public:
  struct Options {
    int threads = 2;  // threads of the main io_context; at least one runs
    bool datagramThread = true;
    // The blocking side's threads: at most this many at once (at least one), each ended once
    // it has been idle this long.
    int blockingThreads = 16;
    Duration blockingIdle = std::chrono::seconds(2);
  };
  IoPool();
  explicit IoPool(Options o);
  ~IoPool();  // stops
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  boost::asio::any_io_executor executor() const;
  // The single-threaded datagram executor, whose thread starts with the first call; the main
  // executor when the pool was made without it.
  boost::asio::any_io_executor datagramExecutor() const;
  // The threads the pool runs, the datagram thread included once started.
  int threads() const;
  // Whether the calling thread is one of the pool's.
  bool RunsInThisThread() const;

  // Runs fn() on a thread of the blocking side; the awaiting coroutine resumes on its own
  // executor with what fn returned, or has what fn threw thrown at it. fn is kept (in the
  // awaiting frame) until it returned. After Stop, fn never runs and the coroutine is never
  // resumed: it is destroyed with the pool.
  template <typename Fn>
  boost::asio::awaitable<std::invoke_result_t<Fn&>> RunBlocking(Fn fn);
  // The blocking side's threads alive right now, and the calls waiting for one (for tests and
  // the thread-count figures).
  int blockingThreads() const;
  int blockingQueued() const;

  void Stop();

  // Runs the process's main coroutine on a strand of the pool and blocks the calling thread, the
  // process's own first thread, until it ends; what it threw is thrown here. Only a process's
  // root waits like this: everything below it is a coroutine on the pool, and a pool thread
  // never calls it.
  Error RunMain(boost::asio::awaitable<Error> main);

 private:
  void PostBlocking(std::unique_ptr<detail::BlockingCall> call);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

template <typename Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> IoPool::RunBlocking(Fn fn) {
  namespace asio = boost::asio;
  using T = std::invoke_result_t<Fn&>;
  using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
  std::optional<Value> value;
  std::exception_ptr failed;
  // Held by the blocking thread while it hands the completion over: the coroutine goes on only
  // once that thread let go of every executor it held, so that what the coroutine does next
  // (ending its io_context among it) never meets a thread still inside it.
  std::mutex handoff;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        using Handler = decltype(handler);
        // The awaiting executor is kept busy while the call runs, so its loop does not end
        // under it.
        using Work = decltype(asio::make_work_guard(asio::get_associated_executor(handler)));
        struct Call final : detail::BlockingCall {
          Call(Handler h, Fn& f, std::optional<Value>& v, std::exception_ptr& e, std::mutex& m)
              : work(std::in_place, asio::make_work_guard(asio::get_associated_executor(h))),
                handler(std::move(h)),
                fn(f),
                value(v),
                failed(e),
                handoff(m) {}
          void Run() override {
            try {
              if constexpr (std::is_void_v<T>) {
                fn();
                value.emplace(true);
              } else {
                value.emplace(fn());
              }
            } catch (...) {
              failed = std::current_exception();
            }
          }
          void Complete() override {
            std::lock_guard lk(handoff);
            {
              auto ex = work->get_executor();
              asio::post(ex, std::move(handler));
            }
            // The guard goes with the executor it holds, before the handoff ends: a strand's
            // last reference dropped here after the coroutine ended its io_context would reach
            // into the destroyed strand service.
            work.reset();
          }
          std::optional<Work> work;
          Handler handler;
          Fn& fn;
          std::optional<Value>& value;
          std::exception_ptr& failed;
          std::mutex& handoff;
        };
        PostBlocking(std::make_unique<Call>(std::move(handler), fn, value, failed, handoff));
      },
      asio::use_awaitable);
  { std::lock_guard lk(handoff); }
  if (failed) std::rethrow_exception(failed);
  if constexpr (!std::is_void_v<T>) co_return std::move(*value);
}

}  // namespace velto
