// The bridge between Context and Asio: an operation awaited through Bind is cancelled when its
// context ends, and then reports the context's error rather than "operation aborted".
//
//   Result<size_t> n = co_await Bind(ctx, sock.async_read_some(buf, asio::deferred));
//   Status st = co_await Bind(ctx, timer.async_wait(asio::deferred));
//
// Coroutines that use Bind must run on a strand or a single-threaded executor: the cancellation
// is delivered by posting to the coroutine's executor, which Asio requires for per-operation
// cancellation to be race-free.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace velto {

namespace asio = boost::asio;

// Converts an Asio/OS error code into an Error: the context's error when the operation was
// aborted because the context ended, else an Error carrying the code.
Error ErrorFromAsio(const boost::system::error_code& ec, const Context& ctx);

namespace detail {
struct BindCancelState {
  asio::cancellation_signal signal;
  bool done = false;  // touched only on the coroutine's executor
};

template <typename Tuple>
struct BindResult;
template <typename Tuple>
struct RawBindResult {
  using type = Tuple;
  static type Aborted(Error) {
    Tuple t{};
    std::get<0>(t) = asio::error::operation_aborted;
    return t;
  }
  static type Make(Tuple&& t, const Context&) { return std::move(t); }
};
template <>
struct BindResult<std::tuple<boost::system::error_code>> {
  using type = Status;
  static type Aborted(Error e) { return Fail(std::move(e)); }
  static type Make(std::tuple<boost::system::error_code>&& t, const Context& ctx) {
    if (auto& ec = std::get<0>(t)) return Fail(ErrorFromAsio(ec, ctx));
    return {};
  }
};
template <typename T>
struct BindResult<std::tuple<boost::system::error_code, T>> {
  using type = Result<T>;
  static type Aborted(Error e) { return Fail(std::move(e)); }
  static type Make(std::tuple<boost::system::error_code, T>&& t, const Context& ctx) {
    if (auto& ec = std::get<0>(t)) return Fail(ErrorFromAsio(ec, ctx));
    return std::move(std::get<1>(t));
  }
};

// Bind's body; R makes the result from the completion values.
template <typename R, typename DeferredOp>
auto BindWith(const Context& ctx, DeferredOp op) {
  using Awaitable = decltype(std::move(op)(asio::bind_cancellation_slot(
      std::declval<asio::cancellation_slot>(), asio::as_tuple(asio::use_awaitable))));
  using Tuple = typename Awaitable::value_type;
  return [](Context ctx, DeferredOp op) -> asio::awaitable<typename R::type> {
    if (Error e = ctx.Err()) co_return R::Aborted(std::move(e));
    auto ex = co_await asio::this_coro::executor;
    auto st = std::make_shared<detail::BindCancelState>();
    asio::cancellation_state outer = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot outer_slot = outer.slot();
    if (outer_slot.is_connected()) {
      outer_slot.assign([st](asio::cancellation_type t) {
        if (!st->done) st->signal.emit(t);
      });
    }
    CancelRegistration reg = ctx.OnCancel([weak = std::weak_ptr(st), ex] {
      asio::post(ex, [weak] {
        if (auto st = weak.lock(); st && !st->done) {
          st->signal.emit(asio::cancellation_type::terminal);
        }
      });
    });
    Tuple t = co_await std::move(op)(
        asio::bind_cancellation_slot(st->signal.slot(), asio::as_tuple(asio::use_awaitable)));
    st->done = true;
    reg.Stop();
    if (outer_slot.is_connected()) outer_slot.clear();
    co_return R::Make(std::move(t), ctx);
  }(ctx, std::move(op));
}
}  // namespace detail

// Awaits a deferred Asio operation under ctx. See the file comment. A cancellation that reaches
// the awaiting coroutine itself (an awaitable operator such as || finishing first) is passed on
// to the operation too.
template <typename DeferredOp>
auto Bind(const Context& ctx, DeferredOp op) {
  using Awaitable = decltype(std::move(op)(asio::bind_cancellation_slot(
      std::declval<asio::cancellation_slot>(), asio::as_tuple(asio::use_awaitable))));
  using Tuple = typename Awaitable::value_type;
  return detail::BindWith<detail::BindResult<Tuple>>(ctx, std::move(op));
}

// Bind that gives the operation's own completion values, error code included, for a caller that
// tells apart the codes of a library's own category (an HTTP parser's limits, say), which the
// conversion to Error keeps only as text. A context that has already ended, or ends during the
// operation, gives operation_aborted; the caller reads ctx.Err() for why.
template <typename DeferredOp>
auto BindRaw(const Context& ctx, DeferredOp op) {
  using Awaitable = decltype(std::move(op)(asio::bind_cancellation_slot(
      std::declval<asio::cancellation_slot>(), asio::as_tuple(asio::use_awaitable))));
  using Tuple = typename Awaitable::value_type;
  return detail::BindWith<detail::RawBindResult<Tuple>>(ctx, std::move(op));
}

// A strand on ex. When ex is an io_context's executor the strand is built on that executor's
// own type, not on the type-erased one: it then fits inside an any_io_executor, so copying it
// (every operation's work tracking does) and running handlers on it allocate nothing.
asio::any_io_executor MakeStrand(const asio::any_io_executor& ex);

// Bind for a series of operations of one kind that an object awaits one at a time (a
// connection's reads, or its writes), with the cancellation state made once and kept: awaiting
// allocates nothing once an operation under the same cancellable context has run, where Bind
// allocates its state and a context registration per operation. Same results and cancellation as
// Bind. Await calls must not overlap; successive calls may come from different executors (each a
// strand or a single-threaded executor, as for Bind) when something orders them, such as a lock.
class OperationBinder {
 public:
  OperationBinder() : st_(std::make_shared<State>()) {}
  OperationBinder(const OperationBinder&) = delete;
  OperationBinder& operator=(const OperationBinder&) = delete;

  template <typename DeferredOp>
  auto Await(const Context& ctx, DeferredOp op);

  // Ends the operation in flight as a cancellation would (it fails with the operation_aborted
  // error while its context lives on), or, when none is in flight, the next one as it starts:
  // for a wait that must look again at something another thread changed. From any thread.
  void Interrupt();

 private:
  struct State {
    std::mutex mu;
    // Used by the awaiting executor, and by a cancellation posted to it while mu is held.
    asio::cancellation_signal signal;
    asio::any_io_executor ex;  // under mu: where the operation in flight runs
    uint64_t running = 0;      // under mu: the operation in flight, 0 when none
    uint64_t last = 0;         // the awaiting task's
    bool interrupt = false;    // under mu: an Interrupt that found no operation in flight
    CancelRegistration reg;    // the awaiting task's: on the canceler of the last context
  };
  // Registered once per canceler: a cancellation goes to the operation in flight, if any.
  static void OnContextEnd(const std::weak_ptr<State>& weak);
  // Under mu: whether ctx has ended; else op becomes the operation in flight on ex.
  static Error Start(State& st, const Context& ctx, const asio::any_io_executor& ex);
  static void Finish(State& st);

  std::shared_ptr<State> st_;
};

template <typename DeferredOp>
auto OperationBinder::Await(const Context& ctx, DeferredOp op) {
  using Awaitable = decltype(std::move(op)(asio::bind_cancellation_slot(
      std::declval<asio::cancellation_slot>(), asio::as_tuple(asio::use_awaitable))));
  using Tuple = typename Awaitable::value_type;
  using R = detail::BindResult<Tuple>;
  return [](Context ctx, DeferredOp op,
            std::shared_ptr<State> st) -> asio::awaitable<typename R::type> {
    if (Error e = ctx.Err()) co_return Fail(e);
    auto ex = co_await asio::this_coro::executor;
    if (!st->reg.Covers(ctx)) {
      std::weak_ptr<State> weak = st;
      st->reg = ctx.OnCancel([weak] { OnContextEnd(weak); });
    }
    // Checked again once the operation is the one in flight: a cancellation from before that
    // point found nothing to cancel.
    if (Error e = Start(*st, ctx, ex)) co_return Fail(e);
    asio::cancellation_state outer = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot outer_slot = outer.slot();
    if (outer_slot.is_connected()) {
      outer_slot.assign([st](asio::cancellation_type t) {
        std::lock_guard l(st->mu);
        if (st->running != 0) st->signal.emit(t);
      });
    }
    Tuple t = co_await std::move(op)(
        asio::bind_cancellation_slot(st->signal.slot(), asio::as_tuple(asio::use_awaitable)));
    Finish(*st);
    if (outer_slot.is_connected()) outer_slot.clear();
    co_return R::Make(std::move(t), ctx);
  }(ctx, std::move(op), st_);
}

// Waits d on clock (a FakeClock in tests), or until ctx ends (then the context's error). d <= 0
// returns at once.
asio::awaitable<Status> SleepFor(const Context& ctx, Clock& clock, Duration d);

// Suspends until ctx ends (at once when it has), on the awaiting coroutine's executor.
asio::awaitable<void> WaitDone(Context ctx);

}  // namespace velto
