#include "base/asio_context.h"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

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

asio::awaitable<Status> SleepFor(const Context& ctx, Clock& clock, Duration d) {
  if (Error e = ctx.Err()) co_return Fail(e);
  struct State {
    explicit State(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool fired = false;
  };
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<State>(ex);
  st->timer.expires_at(asio::steady_timer::time_point::max());
  TimerHandle th = clock.AfterFunc(d, [st, ex] {
    asio::post(ex, [st] {
      st->fired = true;
      st->timer.cancel();
    });
  });
  Status r = co_await Bind(ctx, st->timer.async_wait(asio::deferred));
  th.Stop();
  if (st->fired && !ctx.Err()) co_return Status{};
  if (r) co_return Status{};
  if (Error e = ctx.Err()) co_return Fail(e);
  co_return r;
}

}  // namespace velto
