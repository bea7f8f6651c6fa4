// The three transports of the resolver: DNS over HTTPS (POST), DNS over TLS and plain DNS over
// UDP. Each asks one server for A, then AAAA, under a context already limited to the protocol's
// attempt time-out, and opens its own connections: nothing is pooled across attempts.
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "base/asio_context.h"
#include "base/format.h"
#include "base/unicode.h"
#include "controldns/controldns.h"
#include "controldns/message.h"
#include "http/http.h"
#include "netaddr/text.h"

namespace velto::controldns {

namespace {

using asio::ip::tcp;
using asio::ip::udp;

constexpr size_t kPlainReplyBuffer = 4096;
constexpr size_t kMaxDNSMessage = 65535;

// The DoH client knows one name: the entry's, which stands for the bootstrap address, so the
// connection goes there while TLS verifies the provider's name.
asio::awaitable<Result<std::vector<asio::ip::address>>> dohResolve(asio::ip::address bootstrap,
                                                                   std::string tls_host,
                                                                   std::string host) {
  if (normalizeHost(host) == normalizeHost(tls_host)) {
    co_return std::vector<asio::ip::address>{bootstrap};
  }
  co_return Fail(errors::Errorf("unexpected DoH resolver host %q", host));
}

}  // namespace

std::string dohURL(const ControlPlaneResolver& entry) {
  const uint16_t port = entry.DoHPort == 0 ? 443 : entry.DoHPort;
  std::string host = entry.TLSHostname;
  if (port != 443) host = netaddr::JoinHostPort(host, port);
  std::string path = entry.DoHPath.empty() ? "/dns-query" : entry.DoHPath;
  if (path.front() != '/') path.insert(path.begin(), '/');
  return "https://" + host + path;
}

std::string dotHostname(const ControlPlaneResolver& entry) {
  std::string name = unicode::TrimSpace(entry.DoTHostname);
  return name.empty() ? entry.TLSHostname : name;
}

asio::awaitable<Status> writeAll(writeFunc write, std::span<const uint8_t> data) {
  while (!data.empty()) {
    Result<size_t> n = co_await write(data);
    if (!n) co_return Fail(n.error());
    if (*n == 0) co_return Fail(ErrShortWrite);
    data = data.subspan(std::min(*n, data.size()));
  }
  co_return Status{};
}

asio::awaitable<Result<dnsLookupResult>> Resolver::lookupFrame(
    Context ctx, std::function<asio::awaitable<Result<dnsLookupResult>>(Context, uint16_t)> query) {
  std::vector<Error> errs;
  dnsLookupResult all;
  for (uint16_t qtype : {kTypeA, kTypeAAAA}) {
    if (Error e = ctx.Err()) {
      errs.push_back(e);
      break;
    }
    Result<dnsLookupResult> r = co_await query(ctx, qtype);
    if (!r) {
      errs.push_back(r.error());
      continue;
    }
    if (r->addrs.empty()) continue;
    all.addrs.insert(all.addrs.end(), r->addrs.begin(), r->addrs.end());
    if (r->ttl > Duration::zero() && (all.ttl <= Duration::zero() || r->ttl < all.ttl)) {
      all.ttl = r->ttl;
    }
  }
  all.addrs = filterUsable(all.addrs);
  if (!all.addrs.empty()) co_return all;
  if (errs.empty()) co_return Fail(errors::New("no A/AAAA records"));
  co_return Fail(errors::Join(std::move(errs)));
}

// ---- plain DNS ----

asio::awaitable<Result<dnsLookupResult>> Resolver::queryPlainDNS(Context ctx, std::string address,
                                                                 std::string host, uint16_t qtype) {
  Result<dnsQuery> q = buildDNSQuery(host, qtype);
  if (!q) co_return Fail(q.error());
  auto ex = co_await asio::this_coro::executor;
  Result<udp::socket> sock = co_await DialUDP(networkDialer_, ctx, ex, address);
  if (!sock) co_return Fail(sock.error());
  udp::socket& s = *sock;
  writeFunc send = [&s, &ctx](std::span<const uint8_t> b) {
    return Bind(ctx, s.async_send(asio::buffer(b.data(), b.size()), asio::deferred));
  };
  if (Status st = co_await writeAll(send, q->bytes); !st) {
    co_return Fail(errors::Errorf("write plain DNS query: %w", st.error()));
  }
  std::array<uint8_t, kPlainReplyBuffer> buf;
  for (;;) {
    Result<size_t> n = co_await Bind(ctx, s.async_receive(asio::buffer(buf), asio::deferred));
    if (!n) co_return Fail(errors::Errorf("read plain DNS response: %w", n.error()));
    Result<dnsAnswer> a = parseDNSAnswerAddrs(std::span(buf.data(), *n), qtype, q->id, host);
    // A datagram for another query (or forged by someone who could not see ours) is not the
    // answer; the real one may still come within the deadline.
    if (!a && (errors::Is(a.error(), errDNSResponseIDMismatch) ||
               errors::Is(a.error(), errDNSResponseQuestionMismatch))) {
      continue;
    }
    if (!a) co_return Fail(a.error());
    co_return dnsLookupResult{std::move(a->addrs), a->ttl};
  }
}

asio::awaitable<Result<dnsLookupResult>> Resolver::lookupViaPlainDNS(Context ctx,
                                                                     asio::ip::address server,
                                                                     uint16_t port,
                                                                     std::string host) {
  const std::string address = netaddr::JoinHostPort(server.to_string(), port);
  co_return co_await lookupFrame(ctx, [this, &address, &host](Context c, uint16_t qtype) {
    return queryPlainDNS(std::move(c), address, host, qtype);
  });
}

// ---- DNS over TLS ----

void Resolver::tlsContextDeleter::operator()(asio::ssl::context* c) const { delete c; }

asio::ssl::context& Resolver::dotTLSContext() {
  std::call_once(dotTLSOnce_, [this] {
    dotTLS_.reset(new asio::ssl::context(asio::ssl::context::tls_client));
    SSL_CTX_set_min_proto_version(dotTLS_->native_handle(), TLS1_2_VERSION);
    dotTLS_->set_verify_mode(asio::ssl::verify_peer);
    const http::TrustAnchors trust = tlsConfig_.value_or(http::TrustAnchors{});
    boost::system::error_code ec;
    if (trust.system_roots) {
      dotTLS_->set_default_verify_paths(ec);
      if (ec) dotTLSErr_ = errors::Errorf("load system trust store: %s", ec.message());
    }
    if (!dotTLSErr_ && !trust.ca_file.empty()) {
      dotTLS_->load_verify_file(trust.ca_file, ec);
      if (ec) dotTLSErr_ = errors::Errorf("load CA file %q: %s", trust.ca_file, ec.message());
    }
    if (!dotTLSErr_ && !trust.ca_pem.empty()) {
      dotTLS_->add_certificate_authority(asio::buffer(trust.ca_pem), ec);
      if (ec) dotTLSErr_ = errors::Errorf("load CA certificates: %s", ec.message());
    }
  });
  return *dotTLS_;
}

asio::awaitable<Result<dnsLookupResult>> Resolver::queryDoT(Context ctx,
                                                            asio::ip::address bootstrap,
                                                            std::string host,
                                                            ControlPlaneResolver entry,
                                                            uint16_t qtype) {
  Result<dnsQuery> q = buildDNSQuery(host, qtype);
  if (!q) co_return Fail(q.error());
  if (q->bytes.size() > kMaxDNSMessage) co_return Fail(errors::New("DNS query too large for DoT"));

  asio::ssl::context& tls = dotTLSContext();
  if (dotTLSErr_) co_return Fail(dotTLSErr_);
  auto ex = co_await asio::this_coro::executor;
  const std::string address =
      netaddr::JoinHostPort(bootstrap.to_string(), entry.DoTPort == 0 ? 853 : entry.DoTPort);
  Result<tcp::socket> sock = co_await networkDialer_->DialContext(ctx, ex, "tcp", address);
  if (!sock) co_return Fail(sock.error());

  asio::ssl::stream<tcp::socket> conn(std::move(*sock), tls);
  const std::string name = dotHostname(entry);
  SSL* ssl = conn.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1 ||
      SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    co_return Fail(errors::Errorf("tls: invalid server name %q", name));
  }
  if (Status st =
          co_await Bind(ctx, conn.async_handshake(asio::ssl::stream_base::client, asio::deferred));
      !st) {
    const long verify = SSL_get_verify_result(ssl);
    if (!ctx.Done() && verify != X509_V_OK) {
      co_return Fail(errors::Errorf("tls: failed to verify certificate: %s: %w",
                                    X509_verify_cert_error_string(verify), st.error()));
    }
    co_return Fail(st.error());
  }

  const uint8_t len[2] = {static_cast<uint8_t>(q->bytes.size() >> 8),
                          static_cast<uint8_t>(q->bytes.size())};
  if (Result<size_t> n =
          co_await Bind(ctx, asio::async_write(conn, asio::buffer(len), asio::deferred));
      !n) {
    co_return Fail(errors::Errorf("write DoT query length: %w", n.error()));
  }
  if (Result<size_t> n =
          co_await Bind(ctx, asio::async_write(conn, asio::buffer(q->bytes), asio::deferred));
      !n) {
    co_return Fail(errors::Errorf("write DoT query: %w", n.error()));
  }
  uint8_t rlen[2];
  if (Result<size_t> n =
          co_await Bind(ctx, asio::async_read(conn, asio::buffer(rlen), asio::deferred));
      !n) {
    co_return Fail(errors::Errorf("read DoT response length: %w", n.error()));
  }
  const size_t size = (size_t{rlen[0]} << 8) | rlen[1];
  if (size == 0) co_return Fail(errors::New("empty DoT response"));
  std::vector<uint8_t> reply(size);
  if (Result<size_t> n =
          co_await Bind(ctx, asio::async_read(conn, asio::buffer(reply), asio::deferred));
      !n) {
    co_return Fail(errors::Errorf("read DoT response: %w", n.error()));
  }
  Result<dnsAnswer> a = parseDNSAnswerAddrs(reply, qtype, q->id, host);
  if (!a) co_return Fail(a.error());
  co_return dnsLookupResult{std::move(a->addrs), a->ttl};
}

asio::awaitable<Result<dnsLookupResult>> Resolver::lookupViaDoT(Context ctx,
                                                                asio::ip::address bootstrap,
                                                                std::string host,
                                                                const ControlPlaneResolver& entry) {
  co_return co_await lookupFrame(ctx, [this, &bootstrap, &host, &entry](Context c, uint16_t qtype) {
    return queryDoT(std::move(c), bootstrap, host, entry, qtype);
  });
}

// ---- DNS over HTTPS ----

asio::awaitable<Result<dnsLookupResult>> Resolver::lookupViaDoH(Context ctx,
                                                                asio::ip::address bootstrap,
                                                                std::string host,
                                                                const ControlPlaneResolver& entry) {
  http::ClientOptions o;
  o.timeout = dohAttemptTimeout_;
  o.clock = &clock_;
  o.trust = tlsConfig_.value_or(http::TrustAnchors{});
  o.body_limit = kMaxDNSMessage;
  o.resolver = [bootstrap, tls_host = entry.TLSHostname](Context, std::string h) {
    return dohResolve(bootstrap, tls_host, std::move(h));
  };
  o.dialer = [d = networkDialer_](Context c, asio::any_io_executor ex, std::string network,
                                  std::string address) {
    return d->DialContext(std::move(c), std::move(ex), std::move(network), std::move(address));
  };
  http::Client client(std::move(o));
  const std::string url = dohURL(entry);
  auto query = [&client, &url, &host](Context c,
                                      uint16_t qtype) -> asio::awaitable<Result<dnsLookupResult>> {
    Result<dnsQuery> q = buildDNSQuery(host, qtype);
    if (!q) co_return Fail(q.error());
    http::Request req{.method = "POST", .url = url};
    req.body.assign(q->bytes.begin(), q->bytes.end());
    req.header.Set("Accept", "application/dns-message");
    req.header.Set("Content-Type", "application/dns-message");
    Result<http::Response> resp = co_await client.Do(c, std::move(req));
    if (!resp) co_return Fail(resp.error());
    if (resp->status_code != 200) {
      co_return Fail(errors::Errorf("DoH status %d", resp->status_code));
    }
    std::span<const uint8_t> body(reinterpret_cast<const uint8_t*>(resp->body.data()),
                                  resp->body.size());
    Result<dnsAnswer> a = parseDNSAnswerAddrs(body, qtype, q->id, host);
    if (!a) co_return Fail(a.error());
    co_return dnsLookupResult{std::move(a->addrs), a->ttl};
  };
  Result<dnsLookupResult> r = co_await lookupFrame(ctx, query);
  client.CloseIdleConnections();
  co_return r;
}

}  // namespace velto::controldns
