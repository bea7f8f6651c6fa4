// Dual resolution: a name no rule decides is asked of the local resolvers and the tunnel's at
// once, and the answer whose addresses fit the route of the resolver that gave them is taken.
#include <boost/asio/this_coro.hpp>

#include "base/task_group.h"
#include "engine/dnsrouter/resolution.h"

namespace velto::dnsrouter {

boost::asio::awaitable<Error> PacketDNSRouter::dualLeg(Context ctx, std::span<const uint8_t> query,
                                                       packet::FlowID flow,
                                                       const dnsRouterConfigSnapshot& snap,
                                                       std::vector<dnsRouterTarget> local,
                                                       dnsRouterDualResult* out,
                                                       std::shared_ptr<dnsRouterTCPLeg> leg) {
  // if/else: g++ 12 miscompiles a co_await inside a conditional expression (use after free).
  Result<std::vector<uint8_t>> r;
  if (out->side == split::RouteAction::Direct) {
    r = co_await exchangeLocalQuery(ctx, query, std::move(local), flow, leg);
  } else {
    r = co_await exchangeTunnelQuery(ctx, query, flow, snap, leg);
  }
  out->observedAt = snap.fakeIP.clock();
  if (r) {
    out->packet = std::move(*r);
  } else {
    out->err = r.error();
  }
  if (leg) leg->release();
  co_return Error{};
}

boost::asio::awaitable<Result<std::vector<uint8_t>>> PacketDNSRouter::exchangeDualQuery(
    Context ctx, std::span<const uint8_t> query, packet::FlowID flow, dnsRouterConfigSnapshot snap,
    dnsRouterPlan plan, std::shared_ptr<dnsRouterTCPLeg> leg) {
  std::vector<dnsRouterTarget> local = localQueryTargets(snap, leg.get());
  if (local.empty()) co_return Fail(Error::New("dns-dual requires local DNS endpoints"));
  if (leg ? proxyStream_ == nullptr : !snap.tunnelAvailable()) {
    co_return Fail(Error::New("dns-dual requires tunnel DNS upstream"));
  }
  // A TCP query already runs under its budget: the legs run under the TCP leg's context, and
  // the dual cancel cancels that leg.
  dnsRouterQueryBudget budget;
  if (leg) {
    budget.ctx = leg->ctx;
    budget.cancel = CancelFunc();
  } else {
    budget = queryContext(ctx);
  }
  struct Cancel {
    dnsRouterQueryBudget& b;
    dnsRouterTCPLeg* leg;
    ~Cancel() {
      if (leg) {
        leg->cancel(ErrCanceled);
      } else {
        b.cancel();
      }
    }
  } cancelBudget{budget, leg.get()};
  if (leg) {
    if (!leg->hold()) co_return Fail(dnsTCPAbortedLegError(*leg));
    if (!leg->hold()) {
      leg->release();
      co_return Fail(dnsTCPAbortedLegError(*leg));
    }
  }

  std::array<dnsRouterDualResult, 2> legs;
  legs[0].side = split::RouteAction::Direct;
  legs[1].side = split::RouteAction::Proxy;
  auto ex = co_await boost::asio::this_coro::executor;
  TaskGroup g(budget.ctx);
  g.Spawn(ex, dualLeg(g.context(), query, flow, snap, std::move(local), &legs[0], leg));
  g.Spawn(ex, dualLeg(g.context(), query, flow, snap, {}, &legs[1], leg));

  std::vector<dnsRouterDualResult> usable;
  Error firstErr;
  bool decided = false;
  for (int i = 0; i < 2 && !decided; i++) {
    auto ended = co_await g.Next(budget.ctx);
    if (!ended) break;  // the budget ended
    dnsRouterDualResult& r = legs[ended->index];
    if (r.err) {
      if (!firstErr) firstErr = r.err;
      continue;
    }
    if (r.packet.empty()) continue;
    usable.push_back(std::move(r));
    if (dnsRouterDualScore(usable.back(), snap) >= kDNSRouterDualExplicitScore ||
        usable.size() == 2) {
      decided = true;
    }
  }
  Error budgetErr = budget.ctx.Err();
  g.Cancel();
  co_await g.Wait();
  // When the budget ended, a leg may have ended just before the wait saw it: its reply is still an
  // answer and its error still the first one received, in the order the legs ended.
  while (!decided) {
    auto ended = co_await g.Next(Context::Background());
    if (!ended) break;  // every leg reported
    dnsRouterDualResult& r = legs[ended->index];
    if (r.err) {
      if (!firstErr) firstErr = r.err;
    } else if (!r.packet.empty()) {
      usable.push_back(std::move(r));
    }
  }
  if (!usable.empty()) {
    if (!snap.fakeIP.WritesLeases()) {
      co_return finalizeDualQueryReply(query, std::move(usable), std::move(plan), snap, leg.get());
    }
    co_return co_await finalizeDualQueryReplyAsync(query, std::move(usable), std::move(plan), snap,
                                                      leg.get());
  }
  if (firstErr) co_return Fail(firstErr);
  co_return Fail(budgetErr ? budgetErr : Error(ErrDeadlineExceeded));
}

}  // namespace velto::dnsrouter
