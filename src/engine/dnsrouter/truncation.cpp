// The truncation fallback: a UDP reply that came back with the TC bit set is asked again over
// TCP, and the TCP reply is used when the client can take it over UDP.
#include "engine/dnsrouter/dns_tcp_frame.h"
#include "engine/dnsrouter/resolution.h"

namespace velto::dnsrouter {

std::string_view dnsRouterTargetSide(const dnsRouterTarget& t) {
  return t.isProxy() ? "tunnel" : "local";
}

int64_t dnsRouterTCPSide::elapsedMs(MonoTime start) const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Monotonic() - start).count();
}

boost::asio::awaitable<dnsRouterLegExchange> dnsRouterTCPSide::legExchangeTCP(
    std::shared_ptr<dnsRouterTCPLeg> leg, std::span<const uint8_t> query, dnsRouterTarget target) {
  const MonoTime start = clock_.Monotonic();
  Result<std::vector<uint8_t>> r = co_await exchangeTCP(leg, query, std::move(target));
  Error cause = leg->ctx.Done() ? Cause(leg->ctx) : Error();
  leg->release();
  co_return dnsRouterLegExchange{std::move(r), std::move(cause), elapsedMs(start),
                                 leg->streamLogField()};
}

bool dnsRouterTCPSide::tcpDialerFor(const dnsRouterTarget& t) const {
  return t.isProxy() ? proxyStream_ != nullptr : directStream_ != nullptr;
}

boost::asio::awaitable<std::vector<uint8_t>> dnsRouterTCPSide::exchangeTruncated(
    Context ctx, std::span<const uint8_t> query, std::vector<uint8_t> truncated,
    dnsRouterTarget target) {
  const std::string_view side = dnsRouterTargetSide(target);
  const int id = int(query[0]) << 8 | query[1];
  if (!tcpDialerFor(target)) {
    truncatedPassthroughTotal.fetch_add(1);
    dnsDebugf("split dns tcp fallback reason=truncated side=%s id=%d result=unavailable", side, id);
    co_return truncated;
  }
  std::shared_ptr<dnsRouterTCPLeg> leg = startTCPLeg(ctx);
  if (!leg) co_return truncated;
  tcpTruncatedTotal.fetch_add(1);
  auto [r, cause, elapsed, streamField] = co_await legExchangeTCP(leg, query, target);
  if (!r) {
    if (errors::Is(cause, ErrCanceled)) {
      dnsDebugf(
          "split dns tcp fallback reason=truncated side=%s id=%d result=canceled%s elapsed_ms=%d",
          side, id, streamField, elapsed);
    } else {
      tcpFailedTotal.fetch_add(1);
      truncatedPassthroughTotal.fetch_add(1);
      dnsDebugf(
          "split dns tcp fallback reason=truncated side=%s id=%d result=failed kind=%s%s "
          "elapsed_ms=%d",
          side, id, dnsTCPFailureKind(cause, r.error()), streamField, elapsed);
    }
    co_return truncated;
  }
  const int limit = dnsRouterStubUDPLimit(query);
  if (r->size() <= size_t(limit)) {
    tcpWonTotal.fetch_add(1);
    dnsDebugf(
        "split dns tcp fallback reason=truncated side=%s id=%d result=won bytes=%d stub_limit=%d%s "
        "elapsed_ms=%d",
        side, id, r->size(), limit, streamField, elapsed);
    co_return std::move(*r);
  }
  // Too large for the client over UDP: it gets the truncated reply and asks over TCP itself.
  truncatedPassthroughTotal.fetch_add(1);
  dnsDebugf(
      "split dns tcp fallback reason=truncated side=%s id=%d result=exceeds_stub_limit bytes=%d "
      "stub_limit=%d%s elapsed_ms=%d",
      side, id, r->size(), limit, streamField, elapsed);
  co_return truncated;
}

}  // namespace velto::dnsrouter
