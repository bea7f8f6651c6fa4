// One SOCKS5 client connection: handshake, then a CONNECT stream or a UDP association.
#include "base/format.h"
#include "proxy/runtime.h"
#include "proxy/socks5.h"

namespace velto::proxy {

namespace asio = boost::asio;

namespace {

std::optional<BoundAddr> SessionBound(const stream::Session& s) {
  stream::BindAddress b = s.BindAddr();
  BoundAddr out{std::nullopt, b.port};
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(b.host, ec);
  if (!ec) out.ip = ip;
  return out;
}

}  // namespace

asio::awaitable<Error> RuntimeImpl::handleSOCKS5Conn(Context ctx, Context hctx,
                                                     std::shared_ptr<stream::TCPConn> conn,
                                                     std::shared_ptr<BufferedReader> reader) {
  Result<SOCKS5Request> req;
  req = co_await readSOCKS5Request(hctx, *reader, *conn);
  if (!req) {
    if (const socks5ReplyError* re = errors::As<socks5ReplyError>(req.error())) {
      if (!re->alreadyWrote) {
        std::vector<uint8_t> reply = SOCKS5Reply(re->code, std::nullopt);
        (void)co_await conn->Write(ctx, reply);
      }
    }
    co_return req.error();
  }
  if (req->command == kCmdUDPAssociate) {
    co_return co_await handleUDPAssociate(ctx, conn, reader, req->target);
  }
  Result<std::shared_ptr<stream::Session>> s =
      co_await openProxyStream(ctx, *conn, req->target, "socks5_connect");
  if (!s) {
    uint8_t rep = errors::Is(s.error(), ErrLoopbackForbidden) ? kRepNotAllowed : kRepGeneralFailure;
    std::vector<uint8_t> reply = SOCKS5Reply(rep, std::nullopt);
    (void)co_await conn->Write(ctx, reply);
    co_return s.error();
  }
  std::vector<uint8_t> ok = SOCKS5Reply(kRepSuccess, SessionBound(**s));
  Result<size_t> w = co_await conn->Write(ctx, ok);
  if (!w) {
    (void)(*s)->Close();
    co_return w.error();
  }
  auto view = std::make_shared<PrefixedConn>(conn, *reader);
  Status run = co_await runStreamSession(ctx, *s, view);
  co_return ErrorOf(run);
}

}  // namespace velto::proxy
