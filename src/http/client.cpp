// One request from start to reply: the exchange on a connection, the retry of a stale pooled
// connection, redirects and the errors as the caller sees them.
#include <boost/asio/deferred.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/asio_context.h"
#include "base/format.h"
#include "http/internal.h"
#include "http/uri.h"

namespace velto::http {
namespace {

namespace bhttp = boost::beast::http;
namespace urls = boost::urls;
using error_code = boost::system::error_code;

constexpr int kMaxRedirects = 10;
constexpr size_t kMaxHeaderBytes = size_t{1} << 20;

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

template <typename Stream>
asio::awaitable<Result<Response>> Exchange(const Context& ctx, Stream& stream, detail::Conn& conn,
                                           const detail::Target& t, const Request& req,
                                           size_t limit, ExchangeState& st) {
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

  std::optional<bhttp::response_parser<bhttp::string_body>> parser;
  for (;;) {
    parser.emplace();
    parser->header_limit(kMaxHeaderBytes);
    parser->body_limit(limit);
    if (req.method == "HEAD") parser->skip(true);
    error_code raw;
    Result<size_t> read =
        co_await Bind(ctx, bhttp::async_read(stream, conn.buffer, *parser,
                                             asio::deferred([&raw](error_code ec, size_t n) {
                                               raw = ec;
                                               return asio::deferred.values(ec, n);
                                             })));
    st.got_some = st.got_some || parser->got_some();
    st.got_header = st.got_header || parser->is_header_done();
    if (!read)
      co_return Fail(ctx.Done() ? read.error() : ReadError(raw, read.error(), st.got_some));
    // Interim replies (100 Continue and the like) precede the real one; a protocol switch does
    // not, and is returned as it is.
    int code = parser->get().result_int();
    if (code >= 100 && code < 200 && code != 101) continue;
    break;
  }

  auto& m = parser->get();
  Response resp;
  resp.status_code = m.result_int();
  resp.reason = std::string(m.reason());
  for (const auto& f : m) {
    resp.header.Add(std::string(f.name_string()), std::string(f.value()));
  }
  resp.body = std::move(m.body());
  st.keep_alive = !close && m.keep_alive() && !parser->need_eof();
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
      r = co_await Exchange(ctx, *conn->tls, *conn, t, req, limit, st);
    } else {
      r = co_await Exchange(ctx, *conn->plain, *conn, t, req, limit, st);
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
    const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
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
    if (++redirects >= kMaxRedirects) co_return Fail(MakeURLError(op, loc, ErrTooManyRedirects));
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
