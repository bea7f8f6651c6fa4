// One request from start to reply: the exchange on a connection, the retry of a stale pooled
// connection, redirects and the errors as the caller sees them.
#include <boost/asio/deferred.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/asio_context.h"
#include "base/format.h"
#include "http/continuing.h"
#include "http/internal.h"
#include "http/uri.h"

namespace velto::http {
namespace {

namespace bhttp = boost::beast::http;
namespace urls = boost::urls;
using error_code = boost::system::error_code;

constexpr int kMaxRedirects = 10;
constexpr size_t kMaxHeaderBytes = size_t{1} << 20;
constexpr size_t kReadRoom = size_t{64} << 10;

const asio::execution_context* OwnerOf(const asio::any_io_executor& ex) {
  return &asio::query(ex, asio::execution::context);
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Fields that the client writes itself from the URL and the body.
bool WrittenByClient(std::string_view name) {
  for (std::string_view n : {"host", "content-length", "transfer-encoding", "trailer"}) {
    if (LowerASCII(name) == n) return true;
  }
  return false;
}

bool Idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

// What the exchange got to before it ended, for the retry and time-out decisions.
struct ExchangeState {
  bool write_failed = false;
  bool got_some = false;  // any byte of a reply
  bool got_header = false;
  bool keep_alive = false;
};

// The error of a failed read, in the terms Go uses for the same ends.
Error ReadError(const error_code& raw, Error bound, bool got_some) {
  if (raw == bhttp::error::body_limit) return ErrBodyTooLarge;
  if (raw == bhttp::error::end_of_stream) return ErrEOF;
  // A TLS peer that closes without its close alert ends the stream all the same.
  if (raw == asio::ssl::error::stream_truncated) return got_some ? ErrUnexpectedEOF : ErrEOF;
  if (raw == bhttp::error::partial_message) return ErrUnexpectedEOF;
  if (raw == bhttp::error::header_limit) {
    return errors::Errorf("net/http: server response headers exceeded %d bytes", kMaxHeaderBytes);
  }
  if (raw.category() == bhttp::make_error_code(bhttp::error::bad_version).category()) {
    return errors::Errorf("malformed HTTP response: %w", bound);
  }
  return bound;
}

bool IsRedirectStatus(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// The reply's head, past any interim replies, into a fresh parser. head_ctx is ctx or a child
// that ends when the head has been waited for long enough.
template <typename Body, typename Stream>
asio::awaitable<Status> ReadHead(const Context& ctx, const Context& head_ctx, Stream& stream,
                                 detail::Conn& conn, const Request& req,
                                 std::optional<bhttp::response_parser<Body>>& parser,
                                 boost::optional<std::uint64_t> limit, ExchangeState& st) {
  for (;;) {
    parser.emplace();
    parser->header_limit(kMaxHeaderBytes);
    parser->body_limit(limit);
    if (req.method == "HEAD") parser->skip(true);
    error_code raw;
    Result<size_t> read =
        co_await Bind(head_ctx, bhttp::async_read_header(
                                    stream, conn.buffer, *parser,
                                    asio::deferred([&raw](error_code ec, size_t n) {
                                      raw = ec;
                                      return asio::deferred.values(ec, n);
                                    })));
    st.got_some = st.got_some || parser->got_some();
    st.got_header = st.got_header || parser->is_header_done();
    if (!read) {
      if (head_ctx.Done() && !ctx.Done()) co_return Fail(ErrResponseHeaderTimeout);
      co_return Fail(ctx.Done() ? read.error() : ReadError(raw, read.error(), st.got_some));
    }
    // Interim replies (100 Continue and the like) precede the real one; a protocol switch does
    // not, and is returned as it is.
    int code = parser->get().result_int();
    if (code >= 100 && code < 200 && code != 101) continue;
    co_return Status{};
  }
}

template <typename Body>
Response HeadOf(const bhttp::response_parser<Body>& parser) {
  const auto& m = parser.get();
  Response resp;
  resp.status_code = m.result_int();
  resp.reason = std::string(m.reason());
  for (const auto& f : m) {
    resp.header.Add(std::string(f.name_string()), std::string(f.value()));
  }
  if (auto n = parser.content_length(); n && *n <= static_cast<uint64_t>(INT64_MAX)) {
    resp.content_length = static_cast<int64_t>(*n);
  }
  return resp;
}

// The body of a streamed reply, each piece to sink as it arrives (none: dropped, at most cap
// bytes when cap is not 0).
template <typename Stream>
asio::awaitable<Status> StreamBody(const Context& ctx, Stream& stream, detail::Conn& conn,
                                   bhttp::response_parser<bhttp::buffer_body>& parser,
                                   const std::function<Status(std::string_view)>* sink, size_t cap,
                                   ExchangeState& st) {
  constexpr size_t kPiece = size_t{64} << 10;
  std::vector<char> buf(kPiece);
  size_t dropped = 0;
  while (!parser.is_done()) {
    parser.get().body().data = buf.data();
    parser.get().body().size = buf.size();
    // A continuation: the next record is usually there already, and the body stays on this
    // thread rather than hopping to another of the pool's for every record.
    auto [raw, got] = co_await BindRaw(
        ctx, Continuing(bhttp::async_read_some(stream, conn.buffer, parser, asio::deferred)));
    Result<size_t> read = got;
    if (raw) read = Fail(ErrorFromAsio(raw, ctx));
    const size_t n = buf.size() - parser.get().body().size;
    if (n > 0) {
      if (sink != nullptr) {
        Status taken = (*sink)(std::string_view(buf.data(), n));
        if (!taken) co_return taken;
      } else if (cap != 0 && (dropped += n) > cap) {
        co_return Fail(ErrBodyTooLarge);
      }
    }
    if (!read && raw != bhttp::error::need_buffer) {
      // A body that ends with the connection often ends without the TLS close alert (Go takes
      // that as the end too). Every byte handed on came in a whole, authenticated record; only
      // the length is unproven, and whoever streams such a body checks it.
      if (raw == asio::ssl::error::stream_truncated && parser.need_eof() && !ctx.Done()) {
        error_code eof;
        parser.put_eof(eof);
        if (!eof) break;
      }
      co_return Fail(ctx.Done() ? read.error() : ReadError(raw, read.error(), st.got_some));
    }
  }
  co_return Status{};
}

template <typename Stream>
asio::awaitable<Result<Response>> Exchange(const Context& ctx, Clock& clock, Stream& stream,
                                           detail::Conn& conn, const detail::Target& t,
                                           const Request& req, size_t limit, bool follow_redirects,
                                           ExchangeState& st) {
  bhttp::request<bhttp::string_body> msg;
  bool close = false;
  try {
    msg.version(11);
    msg.method_string(req.method);
    msg.target(t.request_target);
    msg.set(bhttp::field::host, t.host_header);
    for (const auto& [name, value] : req.header.fields()) {
      if (WrittenByClient(name)) continue;
      msg.insert(name, value);
      if (LowerASCII(name) == "connection" &&
          LowerASCII(value).find("close") != std::string::npos) {
        close = true;
      }
    }
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      msg.content_length(req.body.size());
    }
    msg.body() = req.body;
  } catch (const std::exception& e) {
    // Beast refuses fields beyond its size limits by throwing.
    co_return Fail(errors::Errorf("net/http: cannot write request: %s", e.what()));
  }

  Result<size_t> wrote = co_await Bind(ctx, bhttp::async_write(stream, msg, asio::deferred));
  if (!wrote) {
    st.write_failed = true;
    co_return Fail(wrote.error());
  }

  // Beast reads as much as the buffer's free room, at least 512 bytes; a buffer that only ever
  // held a head stays that small, and a body then arrives 512 bytes per read (each one a pass
  // through the TLS stream and the executor). Room for whole TLS records and large pieces.
  if (conn.buffer.capacity() < kReadRoom) conn.buffer.reserve(kReadRoom);

  // The head may have a limit of its own, counted from the written request.
  Context head_ctx = ctx;
  CancelFunc head_cancel;
  if (req.response_header_timeout > Duration::zero()) {
    std::tie(head_ctx, head_cancel) = Context::WithTimeout(ctx, req.response_header_timeout, clock);
  }
  CancelOnExit head_guard{head_cancel};

  if (req.body_sink) {
    std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
    // Named, not temporaries of the awaited call.
    const boost::optional<std::uint64_t> no_limit;
    Status head = co_await ReadHead(ctx, head_ctx, stream, conn, req, parser, no_limit, st);
    if (!head) co_return Fail(head.error());
    head_cancel();
    Response resp = HeadOf(*parser);
    const bool followed =
        follow_redirects && IsRedirectStatus(resp.status_code) && resp.header.Has("Location");
    if (!followed && req.on_head) {
      Status taken = req.on_head(resp);
      if (!taken) co_return Fail(taken.error());
    }
    const std::function<Status(std::string_view)>* sink = followed ? nullptr : &req.body_sink;
    Status body = co_await StreamBody(ctx, stream, conn, *parser, sink, limit, st);
    if (!body) co_return Fail(body.error());
    st.keep_alive = !close && parser->get().keep_alive() && !parser->need_eof();
    co_return resp;
  }

  std::optional<bhttp::response_parser<bhttp::string_body>> parser;
  const boost::optional<std::uint64_t> body_limit = limit;
  Status head = co_await ReadHead(ctx, head_ctx, stream, conn, req, parser, body_limit, st);
  if (!head) co_return Fail(head.error());
  head_cancel();
  Response resp = HeadOf(*parser);
  if (!parser->is_done()) {
    error_code raw;
    Result<size_t> read =
        co_await Bind(ctx, bhttp::async_read(stream, conn.buffer, *parser,
                                             asio::deferred([&raw](error_code ec, size_t n) {
                                               raw = ec;
                                               return asio::deferred.values(ec, n);
                                             })));
    if (!read)
      co_return Fail(ctx.Done() ? read.error() : ReadError(raw, read.error(), st.got_some));
  }
  resp.body = std::move(parser->get().body());
  st.keep_alive = !close && parser->get().keep_alive() && !parser->need_eof();
  co_return resp;
}

}  // namespace

asio::awaitable<Result<Response>> Client::Impl::RoundTrip(const Context& ctx,
                                                          const detail::Target& t,
                                                          const Request& req, bool& got_header) {
  if (t.tls && tls_err) co_return Fail(tls_err);
  auto ex = co_await asio::this_coro::executor;
  const size_t limit = req.body_limit ? req.body_limit : opts.body_limit;
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<detail::Conn> conn;
    if (attempt == 0) conn = pool.Take(t.key, OwnerOf(ex), clock.Monotonic(), opts.idle_timeout);
    const bool reused = conn != nullptr;
    if (!conn) {
      auto made = co_await Connect(ctx, t);
      if (!made) co_return Fail(made.error());
      conn = std::move(*made);
    }
    ExchangeState st;
    // (Not a conditional expression: g++ 12 mishandles co_await inside one.)
    Result<Response> r;
    if (conn->tls) {
      r = co_await Exchange(ctx, clock, *conn->tls, *conn, t, req, limit, opts.follow_redirects,
                            st);
    } else {
      r = co_await Exchange(ctx, clock, *conn->plain, *conn, t, req, limit, opts.follow_redirects,
                            st);
    }
    got_header = st.got_header;
    if (r) {
      if (st.keep_alive && !ctx.Done()) {
        pool.Put(std::move(conn), clock.Monotonic(), opts.max_idle_per_host, opts.max_idle);
      }
      co_return r;
    }
    // A pooled connection that the server closed while it sat idle fails before any reply.
    // A request that could not even be written, or one that may safely be repeated, goes once
    // more on a new connection; any other could have been acted on and is not sent twice.
    if (reused && !st.got_some && !ctx.Done() && (st.write_failed || Idempotent(req.method))) {
      continue;
    }
    co_return Fail(r.error());
  }
}

asio::awaitable<Result<Response>> Client::Impl::Run(std::shared_ptr<Impl> self, Context ctx,
                                                    Request req) {
  Impl& c = *self;
  if (req.method.empty()) req.method = "GET";
  const std::string op = MethodOp(req.method);
  if (!detail::ValidMethod(req.method)) {
    co_return Fail(
        MakeURLError(op, req.url, errors::Errorf("net/http: invalid method %q", req.method)));
  }
  for (const auto& [name, value] : req.header.fields()) {
    if (!detail::ValidHeaderName(name)) {
      co_return Fail(MakeURLError(op, req.url,
                                  errors::Errorf("net/http: invalid header field name %q", name)));
    }
    if (!detail::ValidHeaderValue(value)) {
      co_return Fail(MakeURLError(
          op, req.url, errors::Errorf("net/http: invalid header field value for %q", name)));
    }
  }

  const Context outer = ctx;
  CancelFunc cancel;
  if (c.opts.timeout > Duration::zero()) {
    std::tie(ctx, cancel) = Context::WithTimeout(outer, c.opts.timeout, c.clock);
  }
  CancelOnExit guard{cancel};  // releases the time-out's timer

  std::string initial_host;
  bool strip_credentials = false;
  for (int redirects = 0;;) {
    auto parsed = ParseURI(req.url);
    if (!parsed && !urls::parse_relative_ref(req.url)) {
      co_return Fail(MakeURLError("parse", req.url, Error::New(parsed.error().message())));
    }
    Result<detail::Target> t = detail::ParseTarget(req.url);
    if (!t) co_return Fail(MakeURLError(op, req.url, t.error()));
    if (initial_host.empty()) initial_host = LowerASCII(t->host);

    bool got_header = false;
    Result<Response> r = co_await c.RoundTrip(ctx, *t, req, got_header);
    if (!r) {
      Error cause = r.error();
      if (c.opts.timeout > Duration::zero() && errors::Is(ctx.Err(), ErrDeadlineExceeded) &&
          !outer.Done()) {
        cause = Error::Wrap(cause.Message() + (got_header ? " (Client.Timeout or context "
                                                            "cancellation while reading body)"
                                                          : " (Client.Timeout exceeded while "
                                                            "awaiting headers)"),
                            {cause});
      }
      co_return Fail(MakeURLError(op, req.url, cause));
    }
    r->url = req.url;

    const int code = r->status_code;
    const bool redirect = IsRedirectStatus(code);
    if (!c.opts.follow_redirects || !redirect) co_return r;
    // A 3xx without a Location is the reply itself.
    const std::string loc = r->header.Get("Location");
    if (loc.empty()) co_return r;
    urls::url next;
    auto ref = ParseURIReference(loc);
    if (!ref || !urls::resolve(*parsed, *ref, next)) {
      co_return Fail(MakeURLError(
          op, req.url,
          errors::Errorf("failed to parse Location header %q: %s", loc,
                         ref ? std::string("cannot resolve it") : ref.error().message())));
    }
    if (req.check_redirect) {
      next.remove_fragment();
      Status allowed = req.check_redirect(next.buffer(), redirects + 1);
      if (!allowed) co_return Fail(MakeURLError(op, loc, allowed.error()));
      ++redirects;
    } else if (++redirects >= kMaxRedirects) {
      co_return Fail(MakeURLError(op, loc, ErrTooManyRedirects));
    }
    if (t->tls && next.scheme_id() == urls::scheme::http) {
      co_return Fail(MakeURLError(op, loc, ErrInsecureRedirect));
    }
    if (code == 301 || code == 302 || code == 303) {
      // As Go does: these turn every method but HEAD into a GET without a body.
      if (req.method != "GET" && req.method != "HEAD") req.method = "GET";
      req.body.clear();
    }
    // Credentials follow a redirect only to the first host or its subdomains, and once
    // dropped they stay dropped.
    const std::string next_host = LowerASCII(next.host_address());
    if (next_host != initial_host && !next_host.ends_with("." + initial_host)) {
      strip_credentials = true;
    }
    if (strip_credentials) {
      for (const char* h :
           {"Authorization", "Www-Authenticate", "Cookie", "Cookie2", "Proxy-Authorization"}) {
        req.header.Del(h);
      }
    }
    next.remove_fragment();
    req.url = std::string(next.buffer());
  }
}

Client::Client(ClientOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}
Client::~Client() = default;
Client::Client(const Client&) = default;
Client& Client::operator=(const Client&) = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

asio::awaitable<Result<Response>> Client::Do(Context ctx, Request req) {
  // Not a coroutine itself: the returned one holds the state, so the handle may go first.
  return Impl::Run(impl_, std::move(ctx), std::move(req));
}

void Client::CloseIdleConnections() { impl_->pool.CloseAll(); }
size_t Client::IdleConnections() const { return impl_->pool.Size(); }

}  // namespace velto::http
