#include "control/server/http_server.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/deferred.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <cstring>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/asio_context.h"
#include "base/format.h"
#include "log/logx/logx.h"

namespace velto::control::server {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;

struct HTTPServer::Conn {
  explicit Conn(Socket s) : sock(std::move(s)) {}
  Socket sock;
  beast::flat_buffer buf;
  std::optional<pipe::PeerCredentials> peer;  // as the kernel recorded them at connect
  Error peer_err;
  // The uid the caps count this connection under; no uid when its credentials could not be read.
  uid_t uid = static_cast<uid_t>(-1);
  bool privileged = false;  // root's or the daemon's own uid: outside the shared total
  Context ctx;              // ends the connection
  CancelFunc cancel;
  // Under mu_: reading or serving a request (not waiting for the next one).
  bool active = false;
  // Under mu_: in open_ and the counts; false once it ends or gave way to a newer one.
  bool listed = false;
  std::list<Conn*>::iterator pos;  // in open_ while listed

  // Whether a byte of the next request has arrived, in the buffer or still in the socket. Asked
  // under mu_, only while no operation of the connection is running on the socket.
  bool RequestBegun() {
    boost::system::error_code ec;
    return buf.size() > 0 || sock.available(ec) > 0;
  }
};

namespace {

asio::awaitable<void> RunHandler(const AsyncHandler& h, ResponseWriter& w, Request& r) {
  bool failed = false;
  try {
    co_await h(w, r);
  } catch (...) {
    failed = true;
  }
  // A handler's escaped exception is a bug; the request still gets an answer.
  if (failed && !w.written()) {
    w.WriteHeader(500);
    w.Write("internal error\n");
  }
}

// A plain handler's step, on the connection's strand.
asio::awaitable<void> RunPlain(const Handler* h, ResponseWriter& w, Request& r) {
  (*h)(w, r);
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

// The executor beneath the strand the caller runs on, so that each connection gets a strand of
// its own rather than one nested in the caller's: a nested strand runs only when the caller's is
// free, so every connection would wait for the accept loop and for each other.
asio::any_io_executor Unstranded(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return s->get_inner_executor();
  }
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
    return Unstranded(s->get_inner_executor());
  }
  return ex;
}

// Accept failures that say the process or the system is short of descriptors or memory: they
// pass once something is freed.
bool ShortOfResources(std::error_code ec) {
  return ec == std::errc::too_many_files_open || ec == std::errc::too_many_files_open_in_system ||
         ec == std::errc::no_buffer_space || ec == std::errc::not_enough_memory;
}

// Accept failures of the one connection being taken (it went away first, or a signal came).
bool ConnectionLost(std::error_code ec) {
  return ec == std::errc::connection_aborted || ec == std::errc::interrupted ||
         ec == std::errc::operation_would_block ||
         ec == std::errc::resource_unavailable_try_again || ec == std::errc::protocol_error;
}

constexpr Duration kFirstAcceptPause = std::chrono::milliseconds(5);
constexpr Duration kLongestAcceptPause = std::chrono::seconds(1);

}  // namespace

HTTPServer::HTTPServer(Handler handler, HTTPLimits limits, Clock& clock, bool service_pipe,
                       std::string version, neverBlocks)
    : HTTPServer(
          [h = std::make_shared<const Handler>(std::move(handler))](ResponseWriter& w, Request& r) {
            return RunPlain(h.get(), w, r);
          },
          limits, clock, service_pipe, std::move(version)) {}

HTTPServer::HTTPServer(AsyncHandler handler, HTTPLimits limits, Clock& clock, bool service_pipe,
                       std::string version)
    : handler_(std::move(handler)),
      limits_(limits),
      clock_(&clock),
      service_pipe_(service_pipe),
      version_(std::move(version)),
      own_uid_(::geteuid()) {}

HTTPServer::~HTTPServer() {
  conns_.Cancel();
  conns_.Wait();
}

size_t HTTPServer::Connections() {
  std::lock_guard lock(mu_);
  return open_.size();
}

bool HTTPServer::AdmitLocked(const std::shared_ptr<Conn>& conn) {
  // Idle: no byte of a next request has come. Such a connection's coroutine is parked in its
  // wait (or not started), so its buffer and socket are not in use.
  auto oldest_idle = [this](auto&& of_kind) -> Conn* {
    for (Conn* c : open_) {
      if (c->active || !of_kind(*c)) continue;
      if (!c->RequestBegun()) return c;
    }
    return nullptr;
  };
  Conn* gives_way = nullptr;
  auto held = per_uid_.find(conn->uid);
  if (held != per_uid_.end() && held->second >= limits_.max_conns_per_uid) {
    gives_way = oldest_idle([uid = conn->uid](const Conn& c) { return c.uid == uid; });
    if (gives_way == nullptr) return false;
  } else if (!conn->privileged && shared_ >= limits_.max_conns) {
    gives_way = oldest_idle([](const Conn& c) { return !c.privileged; });
    if (gives_way == nullptr) return false;
  }
  if (gives_way != nullptr) {
    UnlistLocked(*gives_way);
    gives_way->cancel();
  }
  conn->pos = open_.insert(open_.end(), conn.get());
  conn->listed = true;
  per_uid_[conn->uid]++;
  if (!conn->privileged) shared_++;
  return true;
}

void HTTPServer::UnlistLocked(Conn& conn) {
  if (!conn.listed) return;
  conn.listed = false;
  open_.erase(conn.pos);
  if (auto it = per_uid_.find(conn.uid); it != per_uid_.end() && --it->second == 0) {
    per_uid_.erase(it);
  }
  if (!conn.privileged) shared_--;
}

asio::awaitable<void> HTTPServer::PauseAccepting(const Context& ctx, Duration pause,
                                                 uint64_t ends_seen) {
  auto [pause_ctx, wake] = Context::WithCancel(ctx);
  CancelOnExit end_pause(wake);
  {
    std::lock_guard lock(mu_);
    if (conn_ends_ != ends_seen) co_return;  // a descriptor was freed already
    wake_accept_ = wake;
  }
  (void)co_await SleepFor(pause_ctx, *clock_, pause);
  std::lock_guard lock(mu_);
  wake_accept_.reset();
}

asio::awaitable<Status> HTTPServer::Serve(int listen_fd) {
  auto ex = co_await asio::this_coro::executor;
  asio::any_io_executor conns_ex = Unstranded(ex);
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
  Duration pause{};
  for (;;) {
    uint64_t ends_seen;
    {
      std::lock_guard lock(mu_);
      ends_seen = conn_ends_;
    }
    auto op = acceptor.async_accept(MakeStrand(conns_ex), asio::deferred);
    Result<Socket> sock = co_await Bind(ctx, std::move(op));
    if (!sock) {
      {
        std::lock_guard lock(mu_);
        if (closing_) co_return Fail(ErrServerClosed);
      }
      std::error_code code = errors::CodeOf(sock.error());
      if (ConnectionLost(code)) continue;
      if (!ShortOfResources(code)) co_return Fail(sock.error());
      // The connection waits in the listen queue meanwhile; a loop that ended here would leave
      // the socket and its lock held with nobody to answer.
      if (pause == Duration{}) {
        logx::Warnf("control server: accept: %v; accepting again once a descriptor is free",
                    sock.error());
      }
      pause = pause == Duration{} ? kFirstAcceptPause : std::min(2 * pause, kLongestAcceptPause);
      co_await PauseAccepting(ctx, pause, ends_seen);
      continue;
    }
    pause = Duration{};
    auto conn = std::make_shared<Conn>(std::move(*sock));
    // Who is at the other end is read once per connection, before any request: for the caps, on
    // the service's socket for every caller check, on a user's socket for the agent's report.
    if (Result<pipe::PeerCredentials> peer = pipe::PeerCredentialsOf(conn->sock.native_handle())) {
      conn->uid = peer->uid;
      conn->privileged = peer->uid == 0 || peer->uid == own_uid_;
      conn->peer = std::move(*peer);
    } else {
      conn->peer_err = peer.error();
    }
    std::tie(conn->ctx, conn->cancel) = Context::WithCancel(conns_.context());
    bool admitted;
    {
      std::lock_guard lock(mu_);
      admitted = !closing_ && AdmitLocked(conn);
    }
    if (!admitted) {
      // Over its cap with nothing idle to give way: closed at once, before any byte is read.
      conn->cancel();
      boost::system::error_code ignored;
      conn->sock.close(ignored);
      continue;
    }
    auto conn_ex = conn->sock.get_executor();
    if (!conns_.Spawn(conn_ex, [this, conn](const Context&) { return ServeConn(conn); })) {
      std::lock_guard lock(mu_);
      UnlistLocked(*conn);
    }
  }
}

asio::awaitable<void> HTTPServer::ServeConn(std::shared_ptr<Conn> conn) {
  // Started beside the accept loop, not inside it: a request already in the socket is served
  // without a wait (ServeOne), and the loop must not be held up by it.
  co_await asio::post(conn->sock.get_executor(), asio::deferred);
  {
    std::lock_guard lock(mu_);
    if (closing_ && (!conn->active || grace_over_)) conn->cancel();
  }
  // Synchronous reads and writes never block: they take what the socket has or holds room for
  // now, and the asynchronous forms wait for the rest.
  boost::system::error_code nb_ec;
  conn->sock.non_blocking(true, nb_ec);
  auto info = std::make_shared<connInfo>();
  info->servicePipe = service_pipe_;
  info->peer = conn->peer;
  info->peerErr = conn->peer_err;
  Context conn_ctx = contextWithConnInfo(conn->ctx, info);
  bool first = true;
  while (co_await ServeOne(conn_ctx, *conn, first)) first = false;
  std::optional<CancelFunc> wake;
  {
    // Out of the list first: Shutdown and the caps look at the sockets of listed connections.
    std::lock_guard lock(mu_);
    UnlistLocked(*conn);
  }
  boost::system::error_code ignored;
  conn->sock.shutdown(Socket::shutdown_both, ignored);
  conn->sock.close(ignored);
  conn->cancel();
  {
    // Its descriptor is free now: a paused accept loop takes the next connection.
    std::lock_guard lock(mu_);
    conn_ends_++;
    wake = wake_accept_;
  }
  if (wake) (*wake)();
}

namespace {

using RequestParser = bhttp::request_parser<bhttp::string_body>;

// How reading a request ended: whole, with a body over the limit (the header is whole, the body
// is not read on), or with the connection to be closed.
enum class requestRead { kWhole, kTooLarge, kEnd };

// The request's header. The parser's own codes tell a header over the limit and a malformed
// request apart; the conversion to Error would keep only their texts. A header that has arrived
// whole (the usual case once the socket is readable) is read without a timed wait.
asio::awaitable<requestRead> readRequestHeader(const Context& ctx, HTTPServer::Conn& conn,
                                               RequestParser& parser, const HTTPLimits& limits,
                                               Clock& clock) {
  if (ctx.Done()) co_return requestRead::kEnd;
  boost::system::error_code ec;
  (void)bhttp::read_header(conn.sock, conn.buf, parser, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    auto [hctx, hcancel] = Context::WithTimeout(ctx, limits.read_header_timeout, clock);
    auto op = bhttp::async_read_header(conn.sock, conn.buf, parser, asio::deferred);
    auto [aec, n] = co_await BindRaw(hctx, std::move(op));
    hcancel();
    (void)n;
    ec = aec;
  }
  if (ec == bhttp::error::header_limit) {
    co_await WriteRaw(ctx, conn.sock, PlainReply(431, "Request Header Fields Too Large"));
    co_return requestRead::kEnd;
  }
  // A declared length over the limit: the header is whole, the body is never read.
  if (ec == bhttp::error::body_limit) co_return requestRead::kTooLarge;
  if (ec) {
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      co_await WriteRaw(ctx, conn.sock, PlainReply(400, "Bad Request"));
    }
    co_return requestRead::kEnd;
  }
  co_return requestRead::kWhole;
}

// The body that follows a whole header, after a "100 Continue" when the client waits for one. It
// must follow within the limit; handlers are not timed.
asio::awaitable<requestRead> readRequestBody(const Context& ctx, HTTPServer::Conn& conn,
                                             RequestParser& parser, const HTTPLimits& limits,
                                             Clock& clock) {
  if (parser.content_length() && *parser.content_length() > limits.max_body_bytes) {
    co_return requestRead::kTooLarge;
  }
  if (parser.is_done()) co_return requestRead::kWhole;
  if (bhttp::token_list(parser.get()[bhttp::field::expect]).exists("100-continue")) {
    co_await WriteRaw(ctx, conn.sock, "HTTP/1.1 100 Continue\r\n\r\n");
  }
  auto [bctx, bcancel] = Context::WithTimeout(ctx, limits.body_timeout, clock);
  auto op = bhttp::async_read(conn.sock, conn.buf, parser, asio::deferred);
  auto [ec, n] = co_await BindRaw(bctx, std::move(op));
  bcancel();
  (void)n;
  if (ec == bhttp::error::body_limit) co_return requestRead::kTooLarge;
  if (ec) co_return requestRead::kEnd;
  co_return requestRead::kWhole;
}

// The handler's view of the message read; a body over the limit is left out and marked, so that
// its route answers it.
Request requestFrom(bhttp::request<bhttp::string_body>& msg, bool too_large, const Context& ctx) {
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
  return req;
}

// Writes the handler's reply; true when it went out whole and the connection stays open. What
// the socket takes now goes at once; the rest, if any, waits for room. The head is formatted here
// and goes out with the body in one gathered write (PlainReplyHead); a reply it cannot format
// goes through Beast's serializer.
asio::awaitable<bool> writeReply(const Context& ctx, Socket& sock, ResponseWriter& w,
                                 bool keep_alive) {
  if (std::string head = PlainReplyHead(w.status(), w.header(), w.body().size(), keep_alive);
      !head.empty()) {
    if (ctx.Done()) co_return false;
    const std::string& body = w.body();
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body)};
    boost::system::error_code wec;
    const size_t n = sock.write_some(bufs, wec);
    if (!wec && n == head.size() + body.size()) co_return keep_alive;
    if (wec && wec != asio::error::would_block && wec != asio::error::try_again) co_return false;
    // The rest once the socket has room.
    if (n < head.size()) {
      bufs[0] = asio::buffer(head) + n;
    } else {
      bufs[0] = asio::const_buffer();
      bufs[1] = asio::buffer(body) + (n - head.size());
    }
    auto op = asio::async_write(sock, bufs, asio::deferred);
    Result<size_t> wrote = co_await Bind(ctx, std::move(op));
    co_return wrote.has_value() && keep_alive;
  }
  bhttp::response<bhttp::string_body> res;
  res.version(11);
  res.result(static_cast<unsigned>(w.status()));
  for (const auto& [n, v] : w.header().fields()) res.set(n, v);
  res.body() = std::move(w.body());
  res.keep_alive(keep_alive);
  res.prepare_payload();
  if (ctx.Done()) co_return false;
  bhttp::serializer<false, bhttp::string_body> sr(res);
  boost::system::error_code wec;
  (void)bhttp::write(sock, sr, wec);
  if (wec == asio::error::would_block || wec == asio::error::try_again) {
    auto op = bhttp::async_write(sock, sr, asio::deferred);
    Result<size_t> wrote = co_await Bind(ctx, std::move(op));
    co_return wrote.has_value() && keep_alive;
  }
  co_return !wec && keep_alive;
}

}  // namespace

std::string PlainReplyHead(int status, const Headers& fields, size_t body_size, bool keep_alive) {
  // Beast's rules for these: a body refused, or fields of its own kept or merged.
  if (status < 200 || status > 999 || status == 204 || status == 304) return {};
  const std::vector<std::pair<std::string, std::string>>& fs = fields.fields();
  bool repeated = false;
  for (size_t i = 0; i < fs.size(); ++i) {
    const std::string& name = fs[i].first;
    if (beast::iequals(name, "Connection") || beast::iequals(name, "Content-Length") ||
        beast::iequals(name, "Transfer-Encoding") || name.size() > 1024 ||
        fs[i].second.size() > 8192) {
      return {};
    }
    for (size_t j = 0; j < i && !repeated; ++j) repeated = beast::iequals(fs[j].first, name);
  }
  // Beast's set(): a later field of the same name replaces the earlier ones, at the end.
  auto replaced = [&](size_t i) {
    for (size_t j = i + 1; j < fs.size(); ++j) {
      if (beast::iequals(fs[j].first, fs[i].first)) return true;
    }
    return false;
  };
  const std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  char length[24];
  const auto [length_end, ec] = std::to_chars(std::begin(length), std::end(length), body_size);
  (void)ec;
  const std::string_view length_text(length, static_cast<size_t>(length_end - length));
  // The value as Beast keeps it: trimmed of blanks and tabs.
  auto trimmed = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  constexpr std::string_view kClose = "Connection: close\r\n";
  constexpr std::string_view kLength = "Content-Length: ";
  // Sized first, then written in one pass: a reply's head is made on every request.
  size_t size = 9 + 3 + 1 + reason.size() + 2;  // "HTTP/1.1 " status ' ' reason CRLF
  for (size_t i = 0; i < fs.size(); ++i) {
    if (repeated && replaced(i)) continue;
    size += fs[i].first.size() + 2 + trimmed(fs[i].second).size() + 2;
  }
  if (!keep_alive) size += kClose.size();
  size += kLength.size() + length_text.size() + 4;
  std::string head;
  head.resize_and_overwrite(size, [&](char* p, size_t) {
    char* at = p;
    auto put = [&at](std::string_view t) {
      std::memcpy(at, t.data(), t.size());
      at += t.size();
    };
    put("HTTP/1.1 ");
    *at++ = static_cast<char>('0' + status / 100);
    *at++ = static_cast<char>('0' + status / 10 % 10);
    *at++ = static_cast<char>('0' + status % 10);
    *at++ = ' ';
    put(reason);
    put("\r\n");
    for (size_t i = 0; i < fs.size(); ++i) {
      if (repeated && replaced(i)) continue;
      put(fs[i].first);
      put(": ");
      put(trimmed(fs[i].second));
      put("\r\n");
    }
    if (!keep_alive) put(kClose);
    put(kLength);
    put(length_text);
    put("\r\n\r\n");
    return static_cast<size_t>(at - p);
  });
  return head;
}

bool HTTPServer::EndsAtShutdownLocked(Conn& conn) {
  // A connection that was serving a request when a shutdown began goes by the rule the shutdown
  // applied to the others: idle, it closes now; with its next request begun, that request is
  // served within the grace.
  return closing_ && !conn.active && (grace_over_ || !conn.RequestBegun());
}

asio::awaitable<bool> HTTPServer::AwaitNextRequest(const Context& ctx, Conn& conn, bool first) {
  // Waiting for the next request: an idle connection, closed by a shutdown at once.
  if (conn.buf.size() == 0) {
    {
      std::lock_guard lock(mu_);
      if (EndsAtShutdownLocked(conn)) co_return false;
    }
    // A request already in the socket (the usual case: a client writes as soon as it has
    // connected) is read at once, without arming the idle limit and a reactor turn, which hands
    // the connection to another thread, for it. Otherwise the wait is a receive that peeks at one
    // byte, not a wait for readability: bytes read without the reactor leave it believing the
    // socket still readable, and such a wait would end at once (and the idle connection would go
    // on under the header's limit instead of the idle one).
    boost::system::error_code aec;
    if (conn.sock.available(aec) == 0 || aec) {
      Duration wait = first ? limits_.read_header_timeout : limits_.idle_timeout;
      auto [idle_ctx, idle_cancel] = Context::WithTimeout(ctx, wait, *clock_);
      char peeked = 0;
      auto op =
          conn.sock.async_receive(asio::buffer(&peeked, 1), Socket::message_peek, asio::deferred);
      Result<size_t> st = co_await Bind(idle_ctx, std::move(op));
      idle_cancel();
      if (!st) co_return false;
    }
  }
  std::lock_guard lock(mu_);
  // A shutdown marks a connection whose next request had begun to arrive as active: that
  // request is served within the grace. One that gave way to a newer connection is done.
  if (EndsAtShutdownLocked(conn) || !conn.listed) co_return false;
  conn.active = true;
  co_return true;
}

asio::awaitable<bool> HTTPServer::ServeOne(Context ctx, Conn& conn, bool first) {
  if (!co_await AwaitNextRequest(ctx, conn, first)) co_return false;
  struct Idle {
    HTTPServer* s;
    Conn& c;
    ~Idle() {
      std::lock_guard lock(s->mu_);
      c.active = false;
      // Idle from now: the last in line to give way.
      if (c.listed) s->open_.splice(s->open_.end(), s->open_, c.pos);
    }
  } idle_again{this, conn};

  RequestParser parser;
  parser.header_limit(static_cast<uint32_t>(limits_.max_header_bytes));
  parser.body_limit(limits_.max_body_bytes);
  requestRead read = co_await readRequestHeader(ctx, conn, parser, limits_, *clock_);
  if (read == requestRead::kWhole)
    read = co_await readRequestBody(ctx, conn, parser, limits_, *clock_);
  if (read == requestRead::kEnd) co_return false;
  // A body over the limit is not read on; its request goes to the handler marked, so that its
  // route answers it, and the connection closes after the reply.
  const bool too_large = read == requestRead::kTooLarge;
  bhttp::request<bhttp::string_body> msg = parser.release();
  bool keep_alive = msg.keep_alive() && !too_large;
  Request req = requestFrom(msg, too_large, ctx);

  ResponseWriter w;
  // The handler runs on this connection's strand; a step of it that must block hands itself to
  // the pool's blocking side, so no thread waits for a request that has not come.
  co_await RunHandler(handler_, w, req);
  {
    std::lock_guard lock(mu_);
    if (closing_) keep_alive = false;
  }
  co_return co_await writeReply(ctx, conn.sock, w, keep_alive);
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
      if (c->RequestBegun()) {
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
