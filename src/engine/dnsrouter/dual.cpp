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
                                                       dnsRouterDualResult* out) {
  Result<std::vector<uint8_t>> r =
      out->side == split::RouteAction::Direct
          ? co_await exchangeLocalQuery(ctx, query, std::move(local), flow)
          : co_await exchangeTunnelQuery(ctx, query, flow, snap);
  out->observedAt = snap.fakeIP.clock();
  if (r) {
    out->packet = std::move(*r);
  } else {
    out->err = r.error();
  }
  co_return Error{};
}

boost::asio::awaitable<Result<std::vector<uint8_t>>> PacketDNSRouter::exchangeDualQuery(
    Context ctx, std::span<const uint8_t> query, packet::FlowID flow, dnsRouterConfigSnapshot snap,
    dnsRouterPlan plan) {
  std::vector<dnsRouterTarget> local = localQueryTargets(snap);
  if (local.empty()) co_return Fail(Error::New("dns-dual requires local DNS endpoints"));
  if (!snap.tunnelAvailable()) co_return Fail(Error::New("dns-dual requires tunnel DNS upstream"));
  dnsRouterQueryBudget budget = queryContext(ctx);
  struct Cancel {
    dnsRouterQueryBudget& b;
    ~Cancel() { b.cancel(); }
  } cancelBudget{budget};

  std::array<dnsRouterDualResult, 2> legs;
  legs[0].side = split::RouteAction::Direct;
  legs[1].side = split::RouteAction::Proxy;
  auto ex = co_await boost::asio::this_coro::executor;
  TaskGroup g(budget.ctx);
  g.Spawn(ex, dualLeg(g.context(), query, flow, snap, std::move(local), &legs[0]));
  g.Spawn(ex, dualLeg(g.context(), query, flow, snap, {}, &legs[1]));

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
    co_return finalizeDualQueryReply(query, std::move(usable), std::move(plan), snap);
  }
  if (firstErr) co_return Fail(firstErr);
  co_return Fail(budgetErr ? budgetErr : Error(ErrDeadlineExceeded));
}

}  // namespace velto::dnsrouter
