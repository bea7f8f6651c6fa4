// DNS queries that clients send over TCP, and the local resolution of such a query: every local
// resolver asked at once over TCP, the first answer taken.
#include <boost/asio/this_coro.hpp>

#include "base/task_group.h"
#include "engine/dnsrouter/dns_tcp_frame.h"
#include "engine/dnsrouter/internal.h"

namespace velto::dnsrouter {

namespace {

// Cancellations, a closed router and a reset (after which the runtime retries) are not failures
// of the query.
bool countsAsFailure(const Error& err) {
  return !errors::Is(err, ErrCanceled) && !errors::Is(err, errDNSRouterClosed) &&
         !errors::Is(err, errDNSTransportReset);
}

}  // namespace

boost::asio::awaitable<Result<std::vector<uint8_t>>> PacketDNSRouter::ExchangeTCP(
    Context ctx, packet::FlowID flow, std::vector<uint8_t> query) {
  tcpQueryTotal.fetch_add(1);
  Result<std::vector<uint8_t>> r =
      co_await [&]() -> boost::asio::awaitable<Result<std::vector<uint8_t>>> {
    if (query.size() < 12 || query.size() > 65535) {
      co_return Fail(errors::Errorf("%w: invalid query length %d", errDNSTCPFraming, query.size()));
    }
    if (Error e = ctx.Err()) co_return Fail(e);
    dnsRouterQueryBudget budget = queryContext(ctx);
    CancelOnExit endBudget(budget.cancel);
    std::shared_ptr<dnsRouterTCPLeg> leg = tcp_.startTCPLeg(budget.ctx);
    if (!leg) co_return Fail(errDNSRouterClosed);
    struct Release {
      dnsRouterTCPLeg& leg;
      ~Release() { leg.release(); }
    } release{*leg};
    Result<std::vector<uint8_t>> reply = co_await exchangeQuery(leg->ctx, query, flow, leg);
    if (Error e = leg->interruptedError()) {
      // A closing router aborts its legs with the closed-connection error; a reset with its own
      // error, after which the runtime asks once more.
      if (errors::Is(e, ErrClosedConnection) && !errors::Is(e, errDNSTransportReset)) {
        co_return Fail(errDNSRouterClosed);
      }
      co_return Fail(e);
    }
    co_return reply;
  }();
  if (!r && countsAsFailure(r.error())) tcpQueryFailedTotal.fetch_add(1);
  co_return r;
}

boost::asio::awaitable<Result<std::vector<uint8_t>>> dnsRouterTCPSide::exchangeLocalTCP(
    Context ctx, std::shared_ptr<dnsRouterTCPLeg> leg, std::vector<dnsRouterTarget> targets,
    std::span<const uint8_t> query) {
  if (!directStream_) {
    co_return Fail(errors::Errorf("%w: direct stream dialer not configured", errDNSTCPUnavailable));
  }
  struct Outcome {
    std::vector<uint8_t> reply;
    Error err;
  };
  std::vector<Outcome> results(targets.size());
  auto ex = co_await boost::asio::this_coro::executor;
  // The tasks run under the group's context, a child of ctx; each holds the leg until it has
  // delivered. They are ended and waited for on every way out, and each one's exchange closes its
  // connection as soon as its context ends, so the wait is short.
  TaskGroup g(ctx);
  struct Stop {
    TaskGroup& g;
    ~Stop() { g.Cancel(); }
  } stop{g};
  Error refused;
  for (size_t i = 0; i < targets.size(); i++) {
    if (!leg->hold()) {
      refused = dnsTCPAbortedLegError(*leg);
      break;
    }
    g.Spawn(ex,
            [](dnsRouterTCPSide* self, Context c, std::shared_ptr<dnsRouterTCPLeg> leg,
               std::span<const uint8_t> q, dnsRouterTarget target,
               Outcome* out) -> boost::asio::awaitable<void> {
              Result<std::vector<uint8_t>> r = co_await self->exchangeDirectTCP(c, leg, q, target);
              if (r) {
                out->reply = std::move(*r);
              } else {
                out->err = r.error();
              }
              leg->release();
            }(this, g.context(), leg, query, targets[i], &results[i]));
  }
  Result<std::vector<uint8_t>> out = Fail(refused);
  if (!refused) {
    Error first;
    for (size_t n = 0; n < targets.size(); n++) {
      Result<TaskGroup::Ended> ended = co_await g.Next(ctx);
      if (!ended) {
        first = ctx.Err() ? ctx.Err() : ended.error();
        break;
      }
      Outcome& o = results[ended->index];
      if (!o.err) {
        out = std::move(o.reply);
        first = Error();
        break;
      }
      if (!first) first = o.err;
    }
    if (first) out = Fail(first);
  }
  g.Cancel();
  co_await g.Wait();
  co_return out;
}

}  // namespace velto::dnsrouter
