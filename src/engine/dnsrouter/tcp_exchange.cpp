// One DNS-over-TCP exchange: one framed query, one framed reply, over a fresh direct connection to
// a local resolver or over a tunnel stream to the node's DNS service.
#include <boost/asio/this_coro.hpp>

#include "base/asio_context.h"
#include "engine/dnsrouter/dns_tcp_frame.h"
#include "engine/dnsrouter/internal.h"
#include "engine/dnsrouter/tcp_side.h"

namespace velto::dnsrouter {

namespace {

// Fills buf: ErrEOF when the stream ends before its first byte, ErrUnexpectedEOF after it or,
// inside a message, at once.
boost::asio::awaitable<Status> readFull(const Context& ctx, stream::Conn& conn,
                                        std::span<uint8_t> buf, bool inMessage = false) {
  size_t got = 0;
  while (got < buf.size()) {
    Result<size_t> n = co_await conn.Read(ctx, buf.subspan(got));
    if (!n) {
      if (errors::Is(n.error(), ErrEOF))
        co_return Fail(got == 0 && !inMessage ? ErrEOF : ErrUnexpectedEOF);
      co_return Fail(n.error());
    }
    got += *n;
  }
  co_return Status{};
}

boost::asio::awaitable<Status> writeAll(const Context& ctx, stream::Conn& conn,
                                        std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    Result<size_t> n = co_await conn.Write(ctx, data.subspan(done));
    if (!n) co_return Fail(n.error());
    if (*n == 0) co_return Fail(ErrShortWrite);
    done += *n;
  }
  co_return Status{};
}

std::string dnsTCPStreamSource(const stream::Session& s) {
  if (auto* r = dynamic_cast<const stream::ReuseReporter*>(&s)) {
    return r->Reused() ? "reused" : "fresh";
  }
  return "unknown";
}

}  // namespace

boost::asio::awaitable<Result<std::vector<uint8_t>>> dnsRouterTCPSide::exchangeTCP(
    std::shared_ptr<dnsRouterTCPLeg> leg, std::span<const uint8_t> query, dnsRouterTarget target) {
  // Over TCP the tunnel is always reached at its DNS service address, whatever the endpoint.
  if (target.isProxy()) co_return co_await exchangeProxyTCP(std::move(leg), query);
  Context ctx = leg->ctx;
  co_return co_await exchangeDirectTCP(std::move(ctx), std::move(leg), query, std::move(target));
}

boost::asio::awaitable<Result<std::vector<uint8_t>>> dnsRouterTCPSide::exchangeDirectTCP(
    Context ctx, std::shared_ptr<dnsRouterTCPLeg> leg, std::span<const uint8_t> query,
    dnsRouterTarget target) {
  auto begun = dnsDirectGeneration::begin(target.direct, ctx);
  if (!begun) co_return Fail(begun.error());
  struct Finish {
    std::function<void()> f;
    ~Finish() { f(); }
  } finish{begun->finish};
  const Context& ectx = begun->ctx;
  // Once the exchange context has ended, its error is the one to report, whatever I/O said.
  auto failed = [&](Error err) -> Error { return ectx.Err() ? ectx.Err() : err; };
  if (Error e = ectx.Err()) co_return Fail(e);
  if (!directStream_) {
    co_return Fail(errors::Errorf("%w: direct stream dialer not configured", errDNSTCPUnavailable));
  }
  Result<std::vector<uint8_t>> frame = dnsTCPFrame(query);
  if (!frame) co_return Fail(frame.error());
  const bool v6 = target.endpoint.ip && target.endpoint.ip->v6 && !target.endpoint.ip->Mapped();
  Result<std::shared_ptr<stream::Conn>> dialed =
      co_await directStream_->DialContext(ectx, v6 ? "tcp6" : "tcp4", target.endpoint.String());
  if (!dialed) {
    co_return Fail(
        failed(errors::Errorf("%w: dial direct: %w", errDNSTCPConnectFailed, dialed.error())));
  }
  std::shared_ptr<stream::Conn> conn = std::move(*dialed);
  if (Error e = ectx.Err()) {
    (void)conn->Close();
    co_return Fail(e);
  }
  std::function<void()> closer = dnsRunOnce([conn] { (void)conn->Close(); });
  if (!leg->hold(closer)) {
    closer();
    co_return Fail(dnsTCPAbortedLegError(*leg));
  }
  CancelRegistration watcher;
  struct Done {
    CancelRegistration& watcher;
    std::function<void()>& closer;
    dnsRouterTCPLeg& leg;
    ~Done() {
      watcher.Stop();
      closer();
      leg.release();
    }
  } done{watcher, closer, *leg};
  // No socket deadline: the end of the exchange context closes the connection, which ends a
  // pending write or read.
  watcher = ectx.OnCancel(closer);

  if (Status st = co_await writeAll(ectx, *conn, *frame); !st) {
    co_return Fail(failed(errors::Errorf("write direct DNS TCP query: %w", st.error())));
  }
  uint8_t prefix[2];
  if (Status st = co_await readFull(ectx, *conn, prefix); !st) {
    co_return Fail(failed(errors::Errorf("read direct DNS TCP response: %w", st.error())));
  }
  const size_t n = size_t(prefix[0]) << 8 | prefix[1];
  std::vector<uint8_t> reply(n + 2);
  reply[0] = prefix[0];
  reply[1] = prefix[1];
  if (Result<size_t> len = dnsTCPMessageLength(reply); !len) co_return Fail(len.error());
  if (Status st = co_await readFull(ectx, *conn, std::span(reply).subspan(2), true); !st) {
    co_return Fail(failed(errors::Errorf("read direct DNS TCP response: %w", st.error())));
  }
  Result<std::span<const uint8_t>> msg = dnsTCPResponse(reply, query);
  if (!msg) co_return Fail(msg.error());
  reply.erase(reply.begin(), reply.begin() + 2);
  co_return reply;
}

boost::asio::awaitable<Result<std::vector<uint8_t>>> dnsRouterTCPSide::exchangeProxyTCP(
    std::shared_ptr<dnsRouterTCPLeg> leg, std::span<const uint8_t> query) {
  const Context ctx = leg->ctx;
  if (Error e = ctx.Err()) co_return Fail(e);
  if (!proxyStream_) {
    co_return Fail(errors::Errorf("%w: proxy stream dialer not configured", errDNSTCPUnavailable));
  }
  Result<std::vector<uint8_t>> frame = dnsTCPFrame(query);
  if (!frame) co_return Fail(frame.error());
  Result<std::shared_ptr<stream::Session>> opened =
      co_await proxyStream_->OpenStream(ctx, tunnelTarget_);
  if (!opened) {
    if (Error e = ctx.Err()) co_return Fail(e);
    co_return Fail(
        errors::Errorf("%w: open tunnel stream: %w", errDNSTCPConnectFailed, opened.error()));
  }
  std::shared_ptr<stream::Session> session = std::move(*opened);
  if (Error e = ctx.Err()) {
    (void)session->Close();
    co_return Fail(e);
  }
  leg->setStream(dnsTCPStreamSource(*session));
  auto xconn = std::make_shared<stream::ExchangeConn>(*frame, dnsTCPMessageLength);
  std::function<void()> closer = dnsRunOnce([session, xconn] {
    (void)session->Close();
    (void)xconn->Close();
  });
  if (!leg->hold(closer)) {
    closer();
    if (Error e = ctx.Err(); e && !leg->interruptedError()) co_return Fail(e);
    co_return Fail(errors::Errorf("tunnel DNS TCP exchange: %w", ErrClosedConnection));
  }
  auto ex = co_await boost::asio::this_coro::executor;
  // The session runs until the exchange finishes or the closer ends it, not with the leg's
  // context: a request already handed over may be left to finish after the leg lost interest.
  spawnTCPWorker(
      ex,
      [](std::shared_ptr<stream::Session> session, std::shared_ptr<stream::ExchangeConn> xconn,
         std::shared_ptr<dnsRouterTCPLeg> leg) -> boost::asio::awaitable<void> {
        (void)co_await session->Run(Context::Background(), xconn);
        // A session that ended without the exchange finishing leaves nothing to wait for.
        (void)xconn->Close();
        leg->release();
      }(session, xconn, leg));

  {
    auto [wctx, wcancel] = Context::WithCancel(ctx);
    CancelOnExit endWait(wcancel);
    CancelRegistration onDone = xconn->Done().OnCancel([wcancel] { wcancel(); });
    co_await WaitDone(wctx);
  }
  if (!xconn->Done().Done()) {
    abandonDNSTCPExchange(ex, ctx, xconn, closer);
    co_return Fail(ctx.Err());
  }
  auto [response, err] = xconn->Result();
  if (err) co_return Fail(errors::Errorf("tunnel DNS TCP exchange: %w", err));
  Result<std::span<const uint8_t>> msg = dnsTCPResponse(response, query);
  if (!msg) co_return Fail(msg.error());
  response.erase(response.begin(), response.begin() + 2);
  co_return response;
}

void dnsRouterTCPSide::abandonDNSTCPExchange(const boost::asio::any_io_executor& ex,
                                             const Context& ctx,
                                             std::shared_ptr<stream::ExchangeConn> conn,
                                             std::function<void()> closer) {
  std::optional<MonoTime> deadline = ctx.Deadline();
  // A lost race or a released leg leaves a request already handed over its time to finish (the
  // tunnel connection can then be reused); an expired query, a reset or a close cut it at once.
  if (!deadline || !conn->RequestSent() || !errors::Is(Cause(ctx), ErrCanceled) ||
      *deadline <= clock_.Monotonic()) {
    closer();
    return;
  }
  auto [wctx, wcancel] = Context::WithDeadline(conn->Done(), *deadline, clock_);
  spawnTCPWorker(ex,
                 [](Context wctx, CancelFunc wcancel, std::shared_ptr<stream::ExchangeConn> conn,
                    std::function<void()> closer) -> boost::asio::awaitable<void> {
                   co_await WaitDone(wctx);
                   if (!conn->Done().Done()) closer();
                   wcancel();
                 }(wctx, wcancel, std::move(conn), std::move(closer)));
}

}  // namespace velto::dnsrouter
