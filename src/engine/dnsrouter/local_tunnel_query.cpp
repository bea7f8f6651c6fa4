// The local (direct) and tunnel resolution of one query, over UDP or, for a query that came
// over TCP, over TCP.
#include "engine/dnsrouter/resolution.h"

namespace velto::dnsrouter {

std::vector<dnsRouterTarget> PacketDNSRouter::localQueryTargets(const dnsRouterConfigSnapshot& snap,
                                                                const dnsRouterTCPLeg* leg) {
  const AddrSupporter* filter = snap.directSupport;
  if (leg) filter = dynamic_cast<const AddrSupporter*>(directStream_.get());
  return dnsRouterLocalTargets(snap.localEndpoints(), filter, snap.directQueries);
}

boost::asio::awaitable<Result<std::vector<uint8_t>>> PacketDNSRouter::exchangeLocalQuery(
    Context ctx, std::span<const uint8_t> query, std::vector<dnsRouterTarget> targets,
    packet::FlowID flow, std::shared_ptr<dnsRouterTCPLeg> leg) {
  if (targets.empty()) co_return Fail(Error::New("dns-direct requires local DNS endpoints"));
  if (leg) {
    auto begun = dnsDirectGeneration::begin(targets.front().direct, ctx);
    if (!begun) co_return Fail(begun.error());
    struct Finish {
      std::function<void()> f;
      ~Finish() { f(); }
    } finish{begun->finish};
    co_return co_await tcp_.exchangeLocalTCP(begun->ctx, std::move(leg), targets, query);
  }
  // The hold in this frame keeps a retirement of the generation waiting until the exchange is
  // over; the exchange names it the contexts it runs on, which the retirement cancels.
  dnsDirectGeneration::Hold hold;
  if (Status st = dnsDirectGeneration::hold(targets.front().direct, ctx, CancelFunc(), hold); !st) {
    co_return Fail(st.error());
  }
  const dnsDirectGeneration* held = targets.front().direct.get();
  dnsRouterUDPPlan plan{.first = targets, .retry = std::move(targets), .held = held, .hold = &hold};
  co_return co_await exchangeTargets(ctx, query, flow, std::move(plan));
}

boost::asio::awaitable<Result<std::vector<uint8_t>>> PacketDNSRouter::exchangeTunnelQuery(
    Context ctx, std::span<const uint8_t> query, packet::FlowID flow,
    const dnsRouterConfigSnapshot& snap, std::shared_ptr<dnsRouterTCPLeg> leg) {
  if (leg) co_return co_await tcp_.exchangeProxyTCP(std::move(leg), query);
  co_return co_await exchangeTunnel(std::move(ctx), query, flow, snap);
}

}  // namespace velto::dnsrouter
