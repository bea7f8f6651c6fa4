// Making connections: looking the host up, dialing its addresses one at a time, and the TLS
// handshake with the peer's certificate and name verified.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>

#include "base/asio_context.h"
#include "base/format.h"
#include "http/internal.h"
#include "netaddr/text.h"

namespace velto::http {
namespace {

using asio::ip::tcp;

// Measured on the client's own monotonic clock, so wall-clock changes do not distort the elapsed
// times in trace events.
Duration Since(Clock& clock, MonoTime start) { return clock.Monotonic() - start; }

// The context's own error when a limit derived from outer ran out while outer itself is live:
// that limit, not the caller, ended the step.
bool LimitHit(const Context& limited, const Context& outer) {
  // Both halves are needed: a context derived from outer may also report a deadline when outer's
  // own has passed, and then the caller's limit ended the step. With a 30 s dial limit inside a 10
  // s request, the error at 10 s finds outer done and the answer is false.
  return errors::Is(limited.Err(), ErrDeadlineExceeded) && !outer.Done();
}

// The system's trust store, read once for the process. Reading and parsing the bundle costs tens
// of milliseconds of CPU, and clients come and go often (one per DNS-over-HTTPS lookup, one per
// backend request): a daemon retrying its lookups without a network spent most of a core on it.
// A store is safe to share between TLS contexts and threads; it is never freed, as contexts of
// clients still alive at exit hold it.
struct SystemRoots {
  X509_STORE* store = nullptr;
  boost::system::error_code err;
};

const SystemRoots& SystemRootStore() {
  // A function-local static is initialised once even when several threads arrive together. A
  // failed load is kept as well: later clients get the same null store and error rather than
  // another attempt.
  static const SystemRoots roots = [] {
    SystemRoots r;
    r.store = X509_STORE_new();
    if (r.store != nullptr && X509_STORE_set_default_paths(r.store) == 1) return r;
    r.err = boost::system::error_code(static_cast<int>(::ERR_get_error()),
                                      asio::error::get_ssl_category());
    // OpenSSL's error queue can be empty after a failure, and code 0 would read as success. The
    // fallback keeps the rule that a null store comes with a set err, which the constructor
    // prints.
    if (!r.err) r.err = asio::error::no_memory;
    if (r.store != nullptr) X509_STORE_free(r.store);
    r.store = nullptr;
    return r;
  }();
  return roots;
}

}  // namespace

// A constructor cannot return an error, so a trust setup failure is left in tls_err. The first one
// wins, as each later step runs only while tls_err is empty. clock is read from opts because o has
// been moved from, which requires opts to be declared before clock.
Client::Impl::Impl(ClientOptions o) : opts(std::move(o)), clock(RequiredClock(opts.clock)) {
  SSL_CTX* ctx = tls_ctx.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  tls_ctx.set_verify_mode(asio::ssl::verify_peer);
  boost::system::error_code ec;
  if (opts.trust.system_roots && opts.trust.ca_file.empty() && opts.trust.ca_pem.empty()) {
    // The system's roots alone: the process's one copy, never added to.
    const SystemRoots& roots = SystemRootStore();
    if (roots.store == nullptr) {
      tls_err = errors::Errorf("load system trust store: %s", roots.err.message());
    } else {
      // The set1 form takes a reference of its own, so freeing this context drops only that one
      // and the shared store stays valid for the other clients.
      SSL_CTX_set1_cert_store(ctx, roots.store);
    }
  } else if (opts.trust.system_roots) {
    // Extra CAs are coming, so this context fills its own store. Adding them to the shared one
    // would make every client in the process trust them.
    tls_ctx.set_default_verify_paths(ec);
    if (ec) tls_err = errors::Errorf("load system trust store: %s", ec.message());
  }
  // With system_roots off, the CA file and PEM text are the only anchors. If both are empty too,
  // the store holds nothing and verify_peer makes every handshake fail.
  if (!tls_err && !opts.trust.ca_file.empty()) {
    tls_ctx.load_verify_file(opts.trust.ca_file, ec);
    if (ec) tls_err = errors::Errorf("load CA file %q: %s", opts.trust.ca_file, ec.message());
  }
  if (!tls_err && !opts.trust.ca_pem.empty()) {
    tls_ctx.add_certificate_authority(asio::buffer(opts.trust.ca_pem), ec);
    if (ec) tls_err = errors::Errorf("load CA certificates: %s", ec.message());
  }
}

asio::awaitable<Result<std::vector<asio::ip::address>>> SystemResolve(Context ctx,
                                                                      std::string host) {
  auto ex = co_await asio::this_coro::executor;
  // The lookup runs on a thread of its own; cancelling it is what ends a wait for it.
  auto resolver = std::make_shared<tcp::resolver>(ex);
  // The callback may run on whichever thread cancels ctx, so the cancel is posted to ex, where the
  // resolver is used. The weak pointer lets a posted cancel that arrives after the coroutine has
  // finished find nothing and do nothing.
  CancelRegistration reg = ctx.OnCancel([weak = std::weak_ptr(resolver), ex] {
    asio::post(ex, [weak] {
      if (auto r = weak.lock()) r->cancel();
    });
  });
  auto r = co_await Bind(ctx, resolver->async_resolve(host, "", asio::deferred));
  reg.Stop();
  if (!r) co_return Fail(errors::Errorf("lookup %s: %w", host, r.error()));
  std::vector<asio::ip::address> out;
  // Only the addresses are kept; Dial pairs each with the port of the target.
  for (const auto& entry : *r) out.push_back(entry.endpoint().address());
  co_return out;
}

asio::awaitable<Result<tcp::socket>> Client::Impl::ConnectTCP(const Context& ctx,
                                                              const asio::any_io_executor& ex,
                                                              const tcp::endpoint& ep) {
  std::string addr = netaddr::JoinHostPort(ep.address().to_string(), ep.port());
  // A zero dial_timeout sets no limit of its own, but a cancellable context is still derived so
  // that the code below is the same for both cases. The time socket_control takes counts against
  // the limit too.
  auto [dctx, cancel] = opts.dial_timeout > Duration::zero()
                            ? Context::WithTimeout(ctx, opts.dial_timeout, clock)
                            : Context::WithCancel(ctx);
  tcp::socket sock(ex);
  // The hook needs a descriptor before the connect starts, so the socket is opened here for the
  // address's family. Without a hook, async_connect opens it itself.
  if (opts.socket_control) {
    boost::system::error_code open_ec;
    sock.open(ep.protocol(), open_ec);
    if (open_ec) {
      cancel();
      co_return Fail(errors::Errorf("dial tcp %s: %w", addr, Error::FromCode(open_ec)));
    }
    if (Status c =
            opts.socket_control(ep.address().is_v4() ? "tcp4" : "tcp6", addr, sock.native_handle());
        !c) {
      cancel();
      co_return Fail(errors::Errorf("dial tcp %s: %w", addr, c.error()));
    }
  }
  Status st = co_await Bind(dctx, sock.async_connect(ep, asio::deferred));
  // This comes before LimitHit looks at dctx, which therefore relies on a context keeping its
  // first error: a deadline must still read as a deadline after cancel.
  cancel();
  if (!st) {
    if (LimitHit(dctx, ctx)) {
      co_return Fail(Error::Wrap(Sprintf("dial tcp %s: i/o timeout", addr), {st.error()}));
    }
    if (ctx.Done()) co_return Fail(errors::Errorf("dial tcp %s: %w", addr, st.error()));
    co_return Fail(errors::Errorf("dial tcp %s: connect: %w", addr, st.error()));
  }
  // Keep-alive probes find a peer that vanished while the connection sat idle in the pool.
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  sock.set_option(asio::socket_base::keep_alive(true), ec);
  // The first probe goes out after 30 seconds of silence and further ones 30 seconds apart; how
  // many may go unanswered stays the system's setting.
  int secs = 30;
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  co_return std::move(sock);
}

asio::awaitable<Result<tcp::socket>> Client::Impl::DialOne(const Context& ctx,
                                                           const asio::any_io_executor& ex,
                                                           const std::string& address,
                                                           const tcp::endpoint* ep) {
  // A caller's dialer sees only the address text; ep, dial_timeout and socket_control matter to
  // ConnectTCP alone. ep must not be null when there is no dialer.
  if (opts.dialer) co_return co_await opts.dialer(ctx, ex, "tcp", address);
  co_return co_await ConnectTCP(ctx, ex, *ep);
}

namespace {

// Folds ASCII letters only, whatever the locale, and drops one trailing root dot. "App.LocalHost."
// becomes "app.localhost" and matches; "notlocalhost" does not, as the suffix has to start at a
// dot.
bool IsLocalhostName(std::string_view host) {
  std::string h(host);
  for (char& c : h) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (h.ends_with(".")) h.pop_back();
  return h == "localhost" || h.ends_with(".localhost");
}

}  // namespace

// The loopback rule is checked twice: on the target before anything is dialed, and on the
// connected peer afterwards.
asio::awaitable<Result<tcp::socket>> Client::Impl::DialLoopback(const Context& ctx,
                                                                const asio::any_io_executor& ex,
                                                                const detail::Target& t) {
  std::vector<asio::ip::address> addrs;
  if (t.host_is_ip) {
    boost::system::error_code ec;
    asio::ip::address a = asio::ip::make_address(t.host, ec);
    if (ec || !a.is_loopback()) co_return Fail(ErrPlainHTTPNotLoopback);
    addrs.push_back(a);
  } else if (IsLocalhostName(t.host)) {
    addrs = {asio::ip::make_address("127.0.0.1"), asio::ip::make_address("::1")};
  } else {
    co_return Fail(ErrPlainHTTPNotLoopback);
  }
  std::vector<Error> errs;
  for (const asio::ip::address& a : addrs) {
    tcp::endpoint ep(a, t.port);
    std::string target = netaddr::JoinHostPort(a.to_string(), t.port);
    Result<tcp::socket> s = co_await DialOne(ctx, ex, target, &ep);
    if (!s) {
      errs.push_back(errors::Errorf("dial %s: %w", target, s.error()));
      // Once ctx has ended, a dial to the next address would only fail the same way.
      if (ctx.Done()) break;
      continue;
    }
    // A dialer of its own may route the connection anywhere; what counts is the peer it reached.
    boost::system::error_code ec;
    tcp::endpoint remote = s->remote_endpoint(ec);
    asio::ip::address peer = remote.address();
    if (peer.is_v6() && peer.to_v6().is_v4_mapped()) {
      peer = asio::ip::make_address_v4(asio::ip::v4_mapped, peer.to_v6());
    }
    // A peer that cannot be read is refused like a foreign one. Returning destroys the socket,
    // which closes the connection before any request bytes are written, and the next address is
    // not tried.
    if (ec || !peer.is_loopback()) co_return Fail(ErrPlainHTTPNotLoopback);
    co_return std::move(*s);
  }
  co_return Fail(errors::Join(std::move(errs)));
}

// Picks the route in order: loopback only, an address literal with no lookup, a dialer that takes
// the name, then a lookup followed by one dial per address. The first address to connect wins.
asio::awaitable<Result<tcp::socket>> Client::Impl::Dial(const Context& ctx,
                                                        const asio::any_io_executor& ex,
                                                        const detail::Target& t) {
  if (!t.tls && opts.plain_http_loopback_only) co_return co_await DialLoopback(ctx, ex, t);
  const std::string hostport = netaddr::JoinHostPort(t.host, t.port);
  if (t.host_is_ip) {
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::make_address(t.host, ec), t.port);
    co_return co_await DialOne(ctx, ex, hostport, &ep);
  }
  if (!opts.resolver && opts.dialer) {
    // The dialer resolves the name itself.
    co_return co_await opts.dialer(ctx, ex, "tcp", hostport);
  }

  std::vector<asio::ip::address> addrs;
  MonoTime start = clock.Monotonic();
  if (opts.resolver) {
    Result<std::vector<asio::ip::address>> r = co_await opts.resolver(ctx, t.host);
    // Emitted before the error check so that a failed lookup is traced too, and before the
    // addresses are moved out of r below.
    Emit({.kind = TraceEvent::Kind::kResolve,
          .host = t.host,
          .network = "tcp",
          .addrs = r ? *r : std::vector<asio::ip::address>{},
          .elapsed = Since(clock, start),
          .err = ErrorOf(r)});
    if (!r) co_return Fail(r.error());
    addrs = std::move(*r);
  } else {
    Result<std::vector<asio::ip::address>> r = co_await SystemResolve(ctx, t.host);
    if (!r) co_return Fail(errors::Errorf("dial tcp: %w", r.error()));
    addrs = std::move(*r);
  }

  std::vector<Error> errs;
  for (const asio::ip::address& a : addrs) {
    if (a.is_unspecified()) continue;
    if (Error e = ctx.Err()) {
      errs.push_back(e);
      break;
    }
    tcp::endpoint ep(a, t.port);
    std::string target = netaddr::JoinHostPort(a.to_string(), t.port);
    MonoTime dial_start = clock.Monotonic();
    Result<tcp::socket> s = co_await DialOne(ctx, ex, target, &ep);
    TraceEvent ev{.kind = TraceEvent::Kind::kDial,
                  .host = t.host,
                  .network = "tcp",
                  .address = target,
                  .elapsed = Since(clock, dial_start),
                  .err = ErrorOf(s)};
    if (s) {
      boost::system::error_code ec;
      auto local = s->local_endpoint(ec);
      if (!ec) ev.local = netaddr::JoinHostPort(local.address().to_string(), local.port());
      auto remote = s->remote_endpoint(ec);
      if (!ec) ev.remote = netaddr::JoinHostPort(remote.address().to_string(), remote.port());
    }
    if (s) {
      // Dial events are emitted only with a custom resolver; the system path reports neither its
      // lookup nor its dials.
      if (opts.resolver) Emit(std::move(ev));
      co_return std::move(*s);
    }
    if (!opts.resolver) {
      // The system's way: the first address's error stands for the dial.
      if (errs.empty()) errs.push_back(s.error());
      continue;
    }
    Emit(std::move(ev));
    errs.push_back(errors::Errorf("dial %s: %w", target, s.error()));
  }
  if (errs.empty()) co_return Fail(errors::Errorf("resolve %s: no usable IP addresses", t.host));
  // Suppose the first address is refused and the second times out: the system path returns the
  // refusal alone, while the resolver path below joins both.
  if (!opts.resolver) co_return Fail(errs.front());
  co_return Fail(errors::Join(std::move(errs)));
}

asio::awaitable<Status> Client::Impl::Handshake(const Context& ctx, detail::Conn& conn,
                                                const detail::Target& t,
                                                const std::string& address) {
  SSL* ssl = conn.tls->native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // Rejects wildcards that cover part of a label, such as "w*.example.com"; "*.example.com" still
  // matches.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool named = true;
  if (t.host_is_ip) {
    // The expected name or address must be set before the handshake, since OpenSSL compares the
    // certificate with it during chain verification. An address is matched against the
    // certificate's IP entries, not its DNS names.
    named = X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str()) == 1;
  } else {
    // The server name goes out for names only, never for address literals.
    named = X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), t.host.size()) == 1 &&
            SSL_set_tlsext_host_name(ssl, t.host.c_str()) == 1;
  }
  if (!named) co_return Fail(errors::Errorf("tls: invalid server name %q", t.host));

  Emit({.kind = TraceEvent::Kind::kTLSStart, .host = t.host, .network = "tcp", .address = address});
  MonoTime start = clock.Monotonic();
  auto [hctx, cancel] = opts.tls_handshake_timeout > Duration::zero()
                            ? Context::WithTimeout(ctx, opts.tls_handshake_timeout, clock)
                            : Context::WithCancel(ctx);
  Status st = co_await Bind(
      hctx, conn.tls->async_handshake(asio::ssl::stream_base::client, asio::deferred));
  cancel();
  Error err;
  if (!st) {
    long verify = SSL_get_verify_result(ssl);
    // The order decides the message: our own time limit first, then the caller's context, then a
    // rejected certificate, and last any other handshake failure.
    if (LimitHit(hctx, ctx)) {
      err = Error::Wrap("net/http: TLS handshake timeout", {st.error()});
    } else if (ctx.Done()) {
      err = st.error();
    } else if (verify != X509_V_OK) {
      err = errors::Errorf("tls: failed to verify certificate: %s",
                           X509_verify_cert_error_string(verify));
    } else {
      err = errors::Errorf("tls: handshake failed: %w", st.error());
    }
  }
  TraceEvent ev{.kind = TraceEvent::Kind::kTLS,
                .host = t.host,
                .network = "tcp",
                .address = address,
                .elapsed = Since(clock, start),
                .err = err};
  if (!err) {
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &len);
    // The protocol name is not zero-terminated, so its length has to be passed. proto stays null
    // when the peer agreed to none.
    if (proto) ev.negotiated.assign(reinterpret_cast<const char*>(proto), len);
    ev.resumed = SSL_session_reused(ssl) == 1;
  }
  Emit(std::move(ev));
  if (err) co_return Fail(err);
  co_return Status{};
}

asio::awaitable<Result<StreamSocket>> Client::Impl::DialStream(const Context& ctx,
                                                               const asio::any_io_executor& ex,
                                                               const detail::Target& t) {
  if (opts.stream_dialer) {
    // Tested before the dialer is called, so a refused request opens no connection.
    if (!t.tls && opts.plain_http_loopback_only) co_return Fail(ErrPlainHTTPNotLoopback);
    co_return co_await opts.stream_dialer(ctx, ex, "tcp", netaddr::JoinHostPort(t.host, t.port));
  }
  Result<tcp::socket> sock = co_await Dial(ctx, ex, t);
  if (!sock) co_return Fail(sock.error());
  co_return StreamSocket(std::move(*sock));
}

asio::awaitable<Result<std::unique_ptr<detail::Conn>>> Client::Impl::Connect(
    const Context& ctx, const detail::Target& t) {
  auto ex = co_await asio::this_coro::executor;
  Result<StreamSocket> sock = co_await DialStream(ctx, ex, t);
  if (!sock) co_return Fail(sock.error());
  auto conn = std::make_unique<detail::Conn>();
  conn->key = t.key;
  if (!t.tls) {
    conn->plain.emplace(std::move(*sock));
    co_return std::move(conn);
  }
  // Creating the TLS stream can throw, for instance when OpenSSL cannot allocate the session. It
  // is caught here so that callers get a failed Result like any other.
  try {
    conn->tls.emplace(std::move(*sock), tls_ctx);
  } catch (const std::exception& e) {
    co_return Fail(errors::Errorf("tls: %s", e.what()));
  }
  // The trace events get the URL's host and port here, not the address that was dialed. If the
  // handshake fails, conn is destroyed on return and its socket closes with it.
  Status st = co_await Handshake(ctx, *conn, t, netaddr::JoinHostPort(t.host, t.port));
  if (!st) co_return Fail(st.error());
  co_return std::move(conn);
}

}  // namespace velto::http
