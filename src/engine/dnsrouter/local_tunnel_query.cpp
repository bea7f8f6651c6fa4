// The local (direct) and tunnel resolution of one UDP query.
#include "engine/dnsrouter/resolution.h"

namespace velto::dnsrouter {

std::vector<dnsRouterTarget> PacketDNSRouter::localQueryTargets(
    const dnsRouterConfigSnapshot& snap) {
  return dnsRouterLocalTargets(snap.local, snap.directSupport, snap.directQueries);
}

boost::asio::awaitable<Result<std::vector<uint8_t>>> PacketDNSRouter::exchangeLocalQuery(
    Context ctx, std::span<const uint8_t> query, std::vector<dnsRouterTarget> targets,
    packet::FlowID flow) {
  if (targets.empty()) co_return Fail(Error::New("dns-direct requires local DNS endpoints"));
  auto begun = dnsDirectGeneration::begin(targets.front().direct, ctx);
  if (!begun) co_return Fail(begun.error());
  struct Finish {
    std::function<void()> f;
    ~Finish() { f(); }
  } finish{begun->finish};
  dnsRouterUDPPlan plan{.first = targets, .retry = targets};
  co_return co_await exchangeTargets(begun->ctx, query, flow, std::move(plan));
}

boost::asio::awaitable<Result<std::vector<uint8_t>>> PacketDNSRouter::exchangeTunnelQuery(
    Context ctx, std::span<const uint8_t> query, packet::FlowID flow,
    const dnsRouterConfigSnapshot& snap) {
  co_return co_await exchangeTunnel(std::move(ctx), query, flow, snap);
}

}  // namespace velto::dnsrouter
