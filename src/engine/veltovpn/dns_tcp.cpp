// DNS over TCP from the tunnel: queries to TCP port 53 are answered here, one after the other,
// through the split DNS router, never relayed.
#include <chrono>

#include "base/format.h"
#include "dnsmsg/dnsmsg.h"
#include "dnsmsg/router_helpers.h"
#include "engine/dnsrouter/dns_tcp_frame.h"
#include "engine/dnsrouter/errors.h"
#include "engine/veltovpn/internal.h"
#include "engine/veltovpn/veltovpn.h"

namespace velto::veltovpn {

namespace {
constexpr auto kDNSTCPIdle = std::chrono::seconds(10);
constexpr auto kDNSTCPDefaultQueryTimeout = std::chrono::seconds(5);

// Fills buf; the bytes read and the error that stopped it (an end of stream after some bytes is
// an unexpected one).
boost::asio::awaitable<std::pair<size_t, Error>> readFullDNS(Context ctx, stream::Conn& c,
                                                             std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    Result<size_t> n = co_await c.Read(ctx, buf.subspan(got));
    if (!n) {
      Error err = n.error();
      if (got > 0 && errors::Is(err, ErrEOF)) err = ErrUnexpectedEOF;
      co_return std::pair{got, err};
    }
    got += *n;
  }
  co_return std::pair{got, Error{}};
}
}  // namespace

boost::asio::awaitable<Status> writeDNSTCPFrame(Context ctx, stream::Conn& w,
                                                std::span<const uint8_t> frame) {
  size_t done = 0;
  while (done < frame.size()) {
    Result<size_t> n = co_await w.Write(ctx, frame.subspan(done));
    if (!n) co_return Fail(n.error());
    if (*n == 0 || *n > frame.size() - done) co_return Fail(ErrShortWrite);
    done += *n;
  }
  co_return Status{};
}

boost::asio::awaitable<Status> Runtime::handleDNSTCP(std::shared_ptr<stream::Conn> conn,
                                                     const packet::FlowID& flow,
                                                     TCPDNSRouter& router) {
  CancelRegistration closer = ctx_.OnCancel([conn] { (void)conn->Close(); });
  Duration qt = kDNSTCPDefaultQueryTimeout;
  if (auto* t = routerAs<DNSQueryTimeouter>(); t && t->DNSQueryTimeout() > Duration::zero()) {
    qt = t->DNSQueryTimeout();
  }
  while (!ctx_.Done()) {
    uint8_t lenb[2];
    {
      auto [ictx, icancel] = Context::WithTimeout(ctx_, kDNSTCPIdle, *clock_);
      CancelOnExit end(icancel);
      auto [n, err] = co_await readFullDNS(ictx, *conn, lenb);
      if (err) {
        if (ctx_.Done() || errors::Is(err, ErrClosedConnection) ||
            (n == 0 && (errors::Is(err, ErrEOF) || isTimeoutError(err)))) {
          co_return Status{};
        }
        co_return Fail(errors::Errorf("DNS TCP prefix: %w", err));
      }
    }
    const size_t len = (static_cast<size_t>(lenb[0]) << 8) | lenb[1];
    if (len < 12) {
      co_return Fail(
          errors::Errorf("%w: invalid incoming length %d", dnsrouter::errDNSTCPFraming, len));
    }
    std::vector<uint8_t> query(len);
    {
      auto [rctx, rcancel] = Context::WithTimeout(ctx_, qt, *clock_);
      CancelOnExit end(rcancel);
      auto [n, err] = co_await readFullDNS(rctx, *conn, query);
      if (err) co_return Fail(errors::Errorf("DNS TCP message: %w", err));
    }
    Result<dnsmsg::Message> parsed = dnsmsg::Parse(query);
    if (!parsed || parsed->header.response || parsed->questions.empty()) {
      co_return Fail(errors::Errorf("%w: invalid incoming query", dnsrouter::errDNSTCPFraming));
    }
    Result<std::vector<uint8_t>> reply;
    {
      auto [ectx, ecancel] = Context::WithTimeout(ctx_, qt, *clock_);
      CancelOnExit end(ecancel);
      reply = co_await router.ExchangeTCP(ectx, flow, query);
      if (!reply && errors::Is(reply.error(), dnsrouter::errDNSTransportReset) && !ectx.Done()) {
        reply = co_await router.ExchangeTCP(ectx, flow, query);
      }
    }
    if (!reply) {
      Error err = reply.error();
      if (ctx_.Done() || errors::Is(err, dnsrouter::errDNSRouterClosed)) co_return Status{};
      logNetworkFailure(
          kOpDNSTCPQuery, err,
          Sprintf("dns router TCP query failed kind=%s", dnsrouter::dnsTCPFailureKind({}, err)));
      reply = dnsmsg::dnsRouterErrorResponse(query, 2);
      if (!reply) co_return Fail(reply.error());
    }
    Result<std::vector<uint8_t>> frame = dnsrouter::dnsTCPFrame(*reply);
    if (!frame) co_return Fail(frame.error());
    auto [wctx, wcancel] = Context::WithTimeout(ctx_, qt, *clock_);
    CancelOnExit end(wcancel);
    if (Status st = co_await writeDNSTCPFrame(wctx, *conn, *frame); !st) co_return st;
  }
  co_return Status{};
}

}  // namespace velto::veltovpn
