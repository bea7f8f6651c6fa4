// DNS over UDP from the tunnel: every query a client sends to port 53 is answered by the split
// DNS router, one at a time on its conversation, which stays open a second after each answer for
// the client's next query on the same socket.
#include <chrono>
#include <optional>

#include "base/format.h"
#include "dnsmsg/router_helpers.h"
#include "engine/veltovpn/internal.h"
#include "engine/veltovpn/udp_flow.h"

namespace velto::veltovpn {

std::string dnsRuntimeQuestionLogFields(std::span<const uint8_t> query) {
  // A query of fewer than two bytes has no identifier to read.
  int id = query.size() >= 2 ? (int(query[0]) << 8 | int(query[1])) : -1;
  Result<dnsmsg::dnsRouterQuestionResult> q = dnsmsg::dnsRouterQuestion(query);
  if (!q) return Sprintf("id=%d qname=<parse-error> qtype=0", id);
  return Sprintf("qname=%s qtype=%d id=%d", q->name, int(q->qtype), id);
}

boost::asio::awaitable<Status> Runtime::handleDNSUDP(std::shared_ptr<tun2socks::UDPConn> conn) {
  const packet::FlowID id = conn->FlowID();
  DNSRouter* router = dnsRouter();
  Duration wait = std::chrono::seconds(10);
  for (;;) {
    // The stack's conversation has no read deadline of its own: each read waits under a context
    // that ends at the deadline (or with the runtime).
    auto [rctx, rcancel] = Context::WithTimeout(ctx_, wait, *clock_);
    Result<std::vector<uint8_t>> d = co_await conn->ReadFrom(rctx);
    rcancel();
    if (!d) {
      const Error& err = d.error();
      if (ctx_.Done() || errors::Is(err, ErrDeadlineExceeded) ||
          errors::Is(err, ErrClosedConnection) || errors::Is(err, ErrEOF) || isTimeoutError(err)) {
        co_return Status{};
      }
      co_return Fail(err);
    }
    if (d->empty()) continue;
    if (d->size() > kDNSUDPMaxQuery) {
      // Cutting it would hand the router a different query (an EDNS record lost).
      if (dnsDebugOn()) {
        logf("DEBUG", Sprintf("dns router query dropped source=%s destination=%s query_bytes=%d",
                              id.Source.String(), id.Destination.String(), d->size()));
      }
      wait = std::chrono::seconds(1);
      continue;
    }
    std::vector<uint8_t> query = std::move(*d);
    // What the router answers without an upstream (a blocked name, a fake address's reverse
    // lookup, a cached fake-IP answer) is built here, without a task of its own.
    Result<std::vector<uint8_t>> reply;
    if (std::optional<std::vector<uint8_t>> now = router->ExchangeAtOnce(id, query)) {
      reply = std::move(*now);
    } else {
      reply = co_await router->Exchange(ctx_, id, query);
    }
    if (!reply) {
      if (ctx_.Done()) co_return Status{};
      logNetworkFailure(kOpDNSQuery, reply.error(),
                        Sprintf("dns router query failed source=%s destination=%s error=%v",
                                id.Source.String(), id.Destination.String(), reply.error()));
    } else if (!reply->empty()) {
      const MonoTime start = clock_->Monotonic();
      Status w = co_await conn->WriteTo(ctx_, *reply);
      const int64_t elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Monotonic() - start)
              .count();
      if (!w) {
        if (ctx_.Done() || errors::Is(w.error(), ErrClosedConnection)) co_return Status{};
        co_return Fail(logNetworkFailure(
            kOpDNSReply, w.error(),
            Sprintf("dns router reply write failed source=%s destination=%s %s reply_bytes=%d "
                    "elapsed_ms=%d error=%v",
                    id.Source.String(), id.Destination.String(),
                    dnsRuntimeQuestionLogFields(query), reply->size(), elapsed, w.error())));
      }
      // The line's fields (the question read again, the addresses as text) cost about as much
      // as the rest of this loop: built only when the line is written.
      if (dnsDebugOn()) {
        logf("DEBUG", Sprintf("dns router reply write ok source=%s destination=%s %s "
                              "reply_bytes=%d write_bytes=%d elapsed_ms=%d",
                              id.Source.String(), id.Destination.String(),
                              dnsRuntimeQuestionLogFields(query), reply->size(), reply->size(),
                              elapsed));
      }
    }
    wait = std::chrono::seconds(1);
  }
}

}  // namespace velto::veltovpn
