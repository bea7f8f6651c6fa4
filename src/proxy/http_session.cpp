// One HTTP proxy client connection: a CONNECT tunnel, or one forwarded request and its answer.
#include "base/format.h"
#include "proxy/http_request.h"
#include "proxy/runtime.h"

namespace velto::proxy {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> WriteText(Context ctx, stream::Conn& conn, std::string text) {
  std::vector<uint8_t> b(text.begin(), text.end());
  (void)co_await conn.Write(ctx, b);
}

}  // namespace

asio::awaitable<Error> RuntimeImpl::handleHTTPConn(Context ctx, Context hctx,
                                                   std::shared_ptr<stream::TCPConn> conn,
                                                   std::shared_ptr<BufferedReader> reader) {
  Result<std::string> header;
  header = co_await readHTTPProxyHeader(hctx, *reader);
  Result<HTTPProxyRequest> req =
      header ? parseHTTPProxyRequest(*header) : Result<HTTPProxyRequest>(Fail(header.error()));
  if (!req) {
    co_await WriteText(ctx, *conn, writeHTTPProxyError(400));
    co_return req.error();
  }
  Result<std::shared_ptr<stream::Session>> s = co_await openProxyStream(
      ctx, *conn, req->target, req->connect ? "http_connect" : "http_forward");
  if (!s) {
    int status = errors::Is(s.error(), ErrLoopbackForbidden) ? 403 : 502;
    co_await WriteText(ctx, *conn, writeHTTPProxyError(status));
    co_return s.error();
  }
  if (req->connect) {
    static constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
    std::vector<uint8_t> b(kEstablished.begin(), kEstablished.end());
    Result<size_t> w = co_await conn->Write(ctx, b);
    if (!w) {
      (void)(*s)->Close();
      co_return w.error();
    }
  }
  auto view = std::make_shared<PrefixedConn>(conn, *reader, std::move(req->header),
                                             req->tunnel ? BodyFramer::Unlimited() : req->body);
  Status run = co_await runStreamSession(ctx, *s, view);
  co_return ErrorOf(run);
}

}  // namespace velto::proxy
