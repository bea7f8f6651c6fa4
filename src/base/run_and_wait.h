// A blocking thread's wait for one coroutine: the bridge for the callers that are still threads
// (a connect that holds the runtime command lock, a runtime's Close) into work that runs on the
// I/O pool.
//
//   Result<std::shared_ptr<proxy::SOCKS5Runtime>> px =
//       RunAndWait(pool.executor(), proxy::StartSOCKS5(ctx, ...));
//
// The call returns only once the coroutine has ended, never before: the coroutine may refer to
// the caller's frame (arguments taken by reference), so a waiter that left early would leave it
// reading freed memory. A coroutine that should give up early honours a context of its own.
//
// Results: the coroutine's own; ErrCanceled when its executor's loop destroyed it unfinished
// (the pool went under it). An exception that escapes the coroutine is thrown again here, on the
// waiting thread.
//
// Threads: never call it from a thread that runs ex (it would wait for work it is meant to run).
// A loop that is stopped but not yet destroyed runs nothing, so the caller keeps the pool running
// until the call returns.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_wait.h"

namespace velto {

namespace detail {

template <typename R>
struct RunAndWaitState {
  std::mutex mu;
  ContextCondition cond;
  bool ended = false;  // guarded by mu
  std::optional<R> result;
  std::exception_ptr thrown;

  void End(std::optional<R> r, std::exception_ptr e) {
    {
      std::lock_guard lk(mu);
      if (ended) return;
      ended = true;
      result = std::move(r);
      thrown = std::move(e);
    }
    cond.NotifyAll();
  }
};

// Ends the wait when the coroutine's frame goes, whether it ran to its end or its loop destroyed
// it suspended or unstarted; after a finished run the call does nothing.
template <typename R>
class RunAndWaitEnd {
 public:
  explicit RunAndWaitEnd(std::shared_ptr<RunAndWaitState<R>> st) : st_(std::move(st)) {}
  RunAndWaitEnd(RunAndWaitEnd&& o) noexcept = default;
  RunAndWaitEnd(const RunAndWaitEnd&) = delete;
  RunAndWaitEnd& operator=(const RunAndWaitEnd&) = delete;
  ~RunAndWaitEnd() {
    if (st_) st_->End(std::nullopt, nullptr);
  }
  RunAndWaitState<R>& state() { return *st_; }

 private:
  std::shared_ptr<RunAndWaitState<R>> st_;
};

}  // namespace detail

template <typename T>
Result<T> RunAndWait(const boost::asio::any_io_executor& ex, boost::asio::awaitable<Result<T>> op) {
  using R = Result<T>;
  auto st = std::make_shared<detail::RunAndWaitState<R>>();
  auto run = [](boost::asio::awaitable<R> op,
                detail::RunAndWaitEnd<R> end) -> boost::asio::awaitable<void> {
    std::optional<R> r;
    std::exception_ptr thrown;
    try {
      r.emplace(co_await std::move(op));
    } catch (...) {
      thrown = std::current_exception();
    }
    end.state().End(std::move(r), std::move(thrown));
  };
  // The wrapper catches what the coroutine throws; what is left to report is nothing.
  boost::asio::co_spawn(ex, run(std::move(op), detail::RunAndWaitEnd<R>(st)),
                        [](const std::exception_ptr&) {});
  std::unique_lock lk(st->mu);
  st->cond.Wait(lk, [&] { return st->ended; });
  if (st->thrown) std::rethrow_exception(st->thrown);
  if (!st->result) return std::unexpected(ErrCanceled);
  return std::move(*st->result);
}

}  // namespace velto
