#include "control/server/http_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/asio_context.h"
#include "base/format.h"

namespace velto::control::server {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;

struct HTTPServer::Conn {
  explicit Conn(Socket s) : sock(std::move(s)) {}
  Socket sock;
  beast::flat_buffer buf;
  CancelFunc cancel;
  bool active = false;  // reading or serving a request (not waiting for the next one)
};

namespace {

asio::awaitable<void> RunHandler(const Handler* h, ResponseWriter* w, Request* r) {
  try {
    (*h)(*w, *r);
  } catch (...) {
    // A handler's escaped exception is a bug; the request still gets an answer.
    if (!w->written()) {
      w->WriteHeader(500);
      w->Write("internal error\n");
    }
  }
  co_return;
}

asio::awaitable<void> WriteRaw(const Context& ctx, Socket& sock, std::string bytes) {
  auto op = asio::async_write(sock, asio::buffer(bytes), asio::deferred);
  (void)co_await Bind(ctx, std::move(op));
}

std::string PlainReply(int status, std::string_view text) {
  return Sprintf(
      "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "\r\n%d %s",
      status, text, status, text);
}

}  // namespace

HTTPServer::HTTPServer(Handler handler, HTTPLimits limits, Clock& clock, bool service_pipe,
                       std::string version, size_t handler_threads,
                       std::function<bool(const Request&)> never_blocks)
    : handler_(std::move(handler)),
      never_blocks_(std::move(never_blocks)),
      limits_(limits),
      clock_(&clock),
      service_pipe_(service_pipe),
      version_(std::move(version)),
      pool_(handler_threads) {}

HTTPServer::~HTTPServer() {
  conns_.Cancel();
  conns_.Wait();
  pool_.join();
}

size_t HTTPServer::Connections() {
  std::lock_guard lock(mu_);
  return open_.size();
}

asio::awaitable<Status> HTTPServer::Serve(int listen_fd) {
  auto ex = co_await asio::this_coro::executor;
  Acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.assign(asio::local::stream_protocol(), listen_fd, ec);
  if (ec) co_return Fail(Error::FromCode(ec, "accept"));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  {
    std::lock_guard lock(mu_);
    if (closing_) co_return Fail(ErrServerClosed);
    stop_accept_ = cancel;
  }
  for (;;) {
    auto op = acceptor.async_accept(asio::make_strand(ex), asio::deferred);
    Result<Socket> sock = co_await Bind(ctx, std::move(op));
    if (!sock) {
      {
        std::lock_guard lock(mu_);
        if (closing_) co_return Fail(ErrServerClosed);
      }
      co_return Fail(sock.error());
    }
    auto conn = std::make_shared<Conn>(std::move(*sock));
    auto conn_ex = conn->sock.get_executor();
    {
      std::lock_guard lock(mu_);
      if (closing_) continue;
      open_.insert(conn.get());
    }
    conns_.Spawn(conn_ex,
                 [this, conn](const Context& group_ctx) { return ServeConn(group_ctx, conn); });
  }
}

asio::awaitable<void> HTTPServer::ServeConn(Context group_ctx, std::shared_ptr<Conn> conn) {
  auto [ctx, cancel] = Context::WithCancel(group_ctx);
  {
    std::lock_guard lock(mu_);
    conn->cancel = cancel;
    if (closing_ && (!conn->active || grace_over_)) cancel();
  }
  // Synchronous reads and writes never block: they take what the socket has or holds room for
  // now, and the asynchronous forms wait for the rest.
  boost::system::error_code nb_ec;
  conn->sock.non_blocking(true, nb_ec);
  auto info = std::make_shared<connInfo>();
  info->servicePipe = service_pipe_;
  // Who is at the other end is read once per connection, before any request: on the service's
  // socket for every caller check, on a user's socket for the agent's report.
  if (Result<pipe::PeerCredentials> peer = pipe::PeerCredentialsOf(conn->sock.native_handle())) {
    info->peer = std::move(*peer);
  } else {
    info->peerErr = peer.error();
  }
  Context conn_ctx = contextWithConnInfo(ctx, info);
  bool first = true;
  while (co_await ServeOne(conn_ctx, *conn, first)) first = false;
  {
    // Out of the set first: Shutdown looks at the sockets of the set's connections.
    std::lock_guard lock(mu_);
    open_.erase(conn.get());
  }
  boost::system::error_code ignored;
  conn->sock.shutdown(Socket::shutdown_both, ignored);
  conn->sock.close(ignored);
  cancel();
}

asio::awaitable<bool> HTTPServer::ServeOne(Context ctx, Conn& conn, bool first) {
  // Waiting for the next request: an idle connection, closed by a shutdown at once.
  if (conn.buf.size() == 0) {
    Duration wait = first ? limits_.read_header_timeout : limits_.idle_timeout;
    auto [idle_ctx, idle_cancel] = Context::WithTimeout(ctx, wait, *clock_);
    auto op = conn.sock.async_wait(Socket::wait_read, asio::deferred);
    Status st = co_await Bind(idle_ctx, std::move(op));
    idle_cancel();
    if (!st) co_return false;
  }
  {
    std::lock_guard lock(mu_);
    // A shutdown marks a connection whose next request had begun to arrive as active: that
    // request is served within the grace.
    if (closing_ && !conn.active) co_return false;
    conn.active = true;
  }
  struct Idle {
    HTTPServer* s;
    Conn& c;
    ~Idle() {
      std::lock_guard lock(s->mu_);
      c.active = false;
    }
  } idle_again{this, conn};

  // A body over the limit is not read on; its request goes to the handler marked, so that its
  // route answers it, and the connection closes after the reply.
  bool too_large = false;
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<uint32_t>(limits_.max_header_bytes));
  parser.body_limit(limits_.max_body_bytes);
  {
    if (ctx.Done()) co_return false;
    // The parser's own codes tell a header over the limit and a malformed request apart; the
    // conversion to Error would keep only their texts. A header that has arrived whole (the
    // usual case once the socket is readable) is read without a timed wait.
    boost::system::error_code ec;
    (void)bhttp::read_header(conn.sock, conn.buf, parser, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [hctx, hcancel] = Context::WithTimeout(ctx, limits_.read_header_timeout, *clock_);
      auto op = bhttp::async_read_header(conn.sock, conn.buf, parser, asio::deferred);
      auto [aec, n] = co_await BindRaw(hctx, std::move(op));
      hcancel();
      (void)n;
      ec = aec;
    }
    if (ec == bhttp::error::header_limit) {
      co_await WriteRaw(ctx, conn.sock, PlainReply(431, "Request Header Fields Too Large"));
      co_return false;
    }
    if (ec == bhttp::error::body_limit) {
      // A declared length over the limit: the header is whole, the body is never read.
      too_large = true;
    } else if (ec) {
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
          ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        co_await WriteRaw(ctx, conn.sock, PlainReply(400, "Bad Request"));
      }
      co_return false;
    }
  }
  auto& hdr = parser.get();
  if (!too_large && parser.content_length() && *parser.content_length() > limits_.max_body_bytes) {
    too_large = true;
  }
  if (!too_large && !parser.is_done()) {
    if (bhttp::token_list(hdr[bhttp::field::expect]).exists("100-continue")) {
      co_await WriteRaw(ctx, conn.sock, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    // The body must follow its header within the limit; handlers are not timed.
    auto [bctx, bcancel] = Context::WithTimeout(ctx, limits_.body_timeout, *clock_);
    auto op = bhttp::async_read(conn.sock, conn.buf, parser, asio::deferred);
    auto [ec, n] = co_await BindRaw(bctx, std::move(op));
    bcancel();
    (void)n;
    if (ec == bhttp::error::body_limit) {
      too_large = true;
    } else if (ec) {
      co_return false;
    }
  }

  bhttp::request<bhttp::string_body> msg = parser.release();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  for (const auto& f : msg) req.header.Add(f.name_string(), f.value());
  req.bodyTooLarge = too_large;
  if (!too_large) req.body = std::move(msg.body());
  req.ctx = ctx;
  bool keep_alive = msg.keep_alive() && !too_large;

  ResponseWriter w;
  // Handlers may block (a connect waits for the runtime lock): they run on the pool, and this
  // coroutine resumes on its own strand when the handler is done. One that never blocks runs
  // here, saving the two thread hand-offs.
  if (never_blocks_ && never_blocks_(req)) {
    co_await RunHandler(&handler_, &w, &req);
  } else {
    co_await asio::co_spawn(pool_.get_executor(), RunHandler(&handler_, &w, &req),
                            asio::use_awaitable);
  }

  bhttp::response<bhttp::string_body> res;
  res.version(11);
  res.result(static_cast<unsigned>(w.status()));
  for (const auto& [n, v] : w.header().fields()) res.set(n, v);
  res.body() = std::move(w.body());
  {
    std::lock_guard lock(mu_);
    if (closing_) keep_alive = false;
  }
  res.keep_alive(keep_alive);
  res.prepare_payload();
  if (ctx.Done()) co_return false;
  // What the socket takes now goes at once; the rest, if any, waits for room.
  bhttp::serializer<false, bhttp::string_body> sr(res);
  boost::system::error_code wec;
  (void)bhttp::write(conn.sock, sr, wec);
  if (wec == asio::error::would_block || wec == asio::error::try_again) {
    auto op = bhttp::async_write(conn.sock, sr, asio::deferred);
    Result<size_t> wrote = co_await Bind(ctx, std::move(op));
    co_return wrote.has_value() && keep_alive;
  }
  co_return !wec && keep_alive;
}

asio::awaitable<void> HTTPServer::Shutdown(Duration grace) {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    stop_accept_();
    for (Conn* c : open_) {
      if (c->active) continue;
      // Idle means no byte of a next request yet; one whose bytes have arrived is in progress.
      // An idle connection's coroutine is parked in its wait, so its buffer and socket are
      // not in use.
      boost::system::error_code ec;
      if (c->buf.size() > 0 || c->sock.available(ec) > 0) {
        c->active = true;
      } else {
        c->cancel();
      }
    }
  }
  // Requests in progress finish within the grace; whatever is left is then closed. The grace is
  // a timer on the server's clock rather than a poll of the connection count, so the wait ends
  // as soon as the last connection does, whatever clock runs the timer.
  auto [grace_ctx, end_grace] = Context::WithTimeout(Context::Background(), grace, *clock_);
  CancelRegistration close_rest = grace_ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    grace_over_ = true;  // a connection not started yet closes itself as it starts
    for (Conn* c : open_) c->cancel();
  });
  co_await conns_.Join();
  close_rest.Stop();
  end_grace();
}

}  // namespace velto::control::server
