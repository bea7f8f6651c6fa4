#include "base/asio_context.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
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

asio::awaitable<void> WaitDone(Context ctx) {
  if (ctx.Done()) co_return;
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::duration::max());
  (void)co_await Bind(ctx, never.async_wait(asio::deferred));
}

asio::awaitable<Status> SleepFor(const Context& ctx, Clock& clock, Duration d) {
  if (Error e = ctx.Err()) co_return Fail(e);
  if (d <= Duration::zero()) co_return Status{};
  // The Asio timer lives in this frame and only ever waits "forever". The clock's callback may
  // outlive the frame and its io_context (the clock's thread can be running it, or about to
  // drop it, when the sleep ends), so it holds no executor of its own: it posts through `wake`,
  // under its lock, and the frame takes the executor back on its way out.
  struct Wake {
    std::mutex mu;
    std::optional<asio::any_io_executor> ex;
    asio::steady_timer* timer = nullptr;
    bool fired = false;
  };
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  auto wake = std::make_shared<Wake>();
  wake->ex = timer.get_executor();
  wake->timer = &timer;
  struct StopOnExit {
    TimerHandle h;
    Wake& w;
    ~StopOnExit() {
      h.Stop();
      std::lock_guard l(w.mu);
      w.ex.reset();
    }
  } guard{clock.AfterFunc(d,
                          [weak = std::weak_ptr(wake)] {
                            std::shared_ptr<Wake> w = weak.lock();
                            if (!w) return;
                            std::lock_guard l(w->mu);
                            if (!w->ex) return;
                            asio::post(*w->ex, [weak] {
                              std::shared_ptr<Wake> w = weak.lock();
                              if (!w) return;
                              std::lock_guard l(w->mu);
                              if (!w->ex) return;  // the frame is ending
                              w->fired = true;
                              w->timer->cancel();
                            });
                          }),
          *wake};
  Status r = co_await Bind(ctx, timer.async_wait(asio::deferred));
  if (Error e = ctx.Err()) co_return Fail(e);
  if (wake->fired || r) co_return Status{};
  co_return r;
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
