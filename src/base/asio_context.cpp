#include "base/asio_context.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <memory>
#include <mutex>
#include <optional>

namespace velto {

Error ErrorFromAsio(const boost::system::error_code& ec, const Context& ctx) {
  if (ec == asio::error::operation_aborted) {
    if (Error e = ctx.Err()) return e;
  }
  if (ec == asio::error::eof) return ErrEOF;
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return Error::FromCode(std::error_code(ec.value(), std::generic_category()));
  }
  // Not an errno value (TLS, resolver, ...): keep Asio's own text.
  return Error::New(ec.message());
}

namespace {

// The end of a wait that comes from another thread (a context's end, a clock's callback). The end
// and the wait's start meet under one lock, and the end cancels the timer the wait is on itself.
// Posting the cancel to the waiting coroutine's executor would lose it on an executor run by
// several threads: another of its threads could run the cancel before the coroutine had begun
// its wait, which would then never end. A timer may be cancelled from any thread as long as the
// calls on it do not overlap, which the lock sees to.
struct wakeState {
  std::mutex mu;
  asio::steady_timer* timer = nullptr;  // under mu: the timer waited on while the wait runs
  bool woken = false;                   // under mu

  void Wake() {
    std::lock_guard l(mu);
    woken = true;
    if (timer != nullptr) timer->cancel();
  }
};

// Waits until st->Wake() was called (at once when it was), or until a cancellation that reaches
// the awaiting coroutine (an awaitable operator's) ends the wait.
asio::awaitable<void> awaitWake(std::shared_ptr<wakeState> st) {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  // Before the timer goes (a frame destroyed unresumed with its io_context included), the wake
  // lets go of it.
  struct detach {
    wakeState& st;
    ~detach() {
      std::lock_guard l(st.mu);
      st.timer = nullptr;
    }
  } guard{*st};
  asio::steady_timer* t = &timer;
  auto token = asio::as_tuple(asio::use_awaitable);
  (void)co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [st, t](auto handler) {
        // Once the wait is queued the coroutine may resume on another thread and take this
        // initiation with its frame: what is used after that point is on this thread's stack.
        const std::shared_ptr<wakeState> s = st;
        std::lock_guard l(s->mu);
        if (s->woken) {
          t->expires_at(asio::steady_timer::time_point::min());
        } else {
          s->timer = t;
        }
        t->async_wait(std::move(handler));
      },
      token);
}

}  // namespace

asio::awaitable<void> WaitDone(Context ctx) {
  if (ctx.Done()) co_return;
  auto st = std::make_shared<wakeState>();
  CancelRegistration reg = ctx.OnCancel([st] { st->Wake(); });
  co_await awaitWake(st);
  reg.Stop();
}

asio::awaitable<Status> SleepFor(const Context& ctx, Clock& clock, Duration d) {
  if (Error e = ctx.Err()) co_return Fail(e);
  if (d <= Duration::zero()) co_return Status{};
  // The clock's callback may outlive the frame and its io_context (the clock's thread can be
  // running it, or about to drop it, when the sleep ends): it reaches the frame only through the
  // shared wake, which lets go of the timer as the frame ends.
  auto st = std::make_shared<wakeState>();
  auto fired = std::make_shared<std::atomic<bool>>(false);
  struct StopOnExit {
    TimerHandle h;
    ~StopOnExit() { h.Stop(); }
  } guard{clock.AfterFunc(d, [weak = std::weak_ptr(st), fired] {
    if (std::shared_ptr<wakeState> w = weak.lock()) {
      fired->store(true);
      w->Wake();
    }
  })};
  CancelRegistration reg = ctx.OnCancel([weak = std::weak_ptr(st)] {
    if (std::shared_ptr<wakeState> w = weak.lock()) w->Wake();
  });
  co_await awaitWake(st);
  reg.Stop();
  if (Error e = ctx.Err()) co_return Fail(e);
  if (fired->load()) co_return Status{};
  // Ended before its time by a cancellation of the awaiting coroutine.
  co_return Fail(ErrorFromAsio(asio::error::operation_aborted, ctx));
}

asio::any_io_executor MakeStrand(const asio::any_io_executor& ex) {
  if (const auto* io = ex.target<asio::io_context::executor_type>()) {
    return asio::make_strand(*io);
  }
  return asio::make_strand(ex);
}

void OperationBinder::OnContextEnd(const std::weak_ptr<State>& weak) {
  std::shared_ptr<State> st = weak.lock();
  if (!st) return;
  asio::any_io_executor ex;
  uint64_t op;
  {
    std::lock_guard l(st->mu);
    if (st->running == 0) return;
    ex = st->ex;
    op = st->running;
  }
  // The signal belongs to the operation's executor. The operation may have ended by the time
  // this runs, and the next one may be starting elsewhere: mu decides.
  asio::post(ex, [weak, op] {
    if (std::shared_ptr<State> st = weak.lock()) {
      std::lock_guard l(st->mu);
      if (st->running == op) st->signal.emit(asio::cancellation_type::terminal);
    }
  });
}

void OperationBinder::Interrupt() {
  {
    std::lock_guard l(st_->mu);
    if (st_->running == 0) {
      st_->interrupt = true;
      return;
    }
  }
  OnContextEnd(st_);
}

Error OperationBinder::Start(State& st, const Context& ctx, const asio::any_io_executor& ex) {
  std::lock_guard l(st.mu);
  if (Error e = ctx.Err()) return e;
  if (st.interrupt) {
    st.interrupt = false;
    return ErrorFromAsio(asio::error::operation_aborted, ctx);
  }
  st.running = ++st.last;
  if (st.ex != ex) st.ex = ex;
  return {};
}

void OperationBinder::Finish(State& st) {
  std::lock_guard l(st.mu);
  st.running = 0;
}

}  // namespace velto
