// How one address family's exit IP is fetched through the tunnel: the reply rules, the targets a
// probe may open, the veltovpn road (a tunnel stream per fetch, relayed over one end of a
// socketpair whose other end the HTTP client uses) and the WireGuard road (sockets bound to the
// tunnel interface, names resolved through the tunnel's own DNS servers), and the two sources
// tried in turn (the public echo service, then the backend's user-IP endpoint).
#include <net/if.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <limits>

#include "base/asio_context.h"
#include "base/format.h"
#include "base/json.h"
#include "base/sentinels.h"
#include "base/task_group.h"
#include "base/unicode.h"
#include "control/service/exit_ip.h"
#include "controldns/controldns.h"
#include "controldns/message.h"
#include "defaults/defaults.h"
#include "netaddr/netaddr.h"
#include "netaddr/text.h"
#include "stream/failover_stats.h"
#include "stream/stream.h"
#include "stream/upstream_revision.h"

namespace velto::control {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

// ---- replies ----

namespace {

struct exitIPReplyRecord {
  std::string ip;
  static constexpr auto kFields = std::tuple{json::Field{"ip", &exitIPReplyRecord::ip}};
};
struct exitIPBackendReplyRecord {
  exitIPReplyRecord data;
  static constexpr auto kFields = std::tuple{json::Field{"data", &exitIPBackendReplyRecord::data}};
};

std::optional<asio::ip::address> parseExitIPAddr(std::string_view text) {
  // A zone names an interface, never a public address (and Asio would drop an unknown one).
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  asio::ip::address a = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

}  // namespace

Result<std::string> parseVPNExitIPReply(std::string_view body, bool ipv6, bool backend_form) {
  if (body.size() > kVPNExitIPMaxBody) return Fail(errExitIPResponseTooLarge);
  std::string ip;
  if (backend_form) {
    exitIPBackendReplyRecord rec;
    if (Status st = json::Unmarshal(body, rec); !st) return Fail(st.error());
    ip = std::move(rec.data.ip);
  } else {
    exitIPReplyRecord rec;
    if (Status st = json::Unmarshal(body, rec); !st) return Fail(st.error());
    ip = std::move(rec.ip);
  }
  std::optional<asio::ip::address> addr = parseExitIPAddr(unicode::TrimSpace(ip));
  if (!addr || !netaddr::IsPublicUnicast(*addr, ipv6)) return Fail(errExitIPInvalidFamily);
  return addr->to_string();
}

Result<std::string> vpnExitIPFromReply(int status, std::string_view body, bool ipv6,
                                       bool backend_form) {
  if (status != 200) return Fail(errors::Errorf("exit IP probe returned HTTP %d", status));
  return parseVPNExitIPReply(body, ipv6, backend_form);
}

std::string vpnExitIPEchoURL(std::string_view host) {
  if (host.empty()) return "";
  return "https://" + std::string(host) + "/?format=json";
}

// ---- targets ----

namespace {

// "1".."65535" as a number; 0 for anything else.
int exitIPPortNumber(std::string_view port) {
  if (port.empty() || port.size() > 5) return 0;
  int n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 65535 ? n : 0;
}

// Whether text is an IPv6 prefix length (0..128, digits only).
bool exitIPPrefixBits(std::string_view text) {
  if (text.empty() || text.size() > 3) return false;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n <= 128;
}

}  // namespace

std::optional<vpnExitIPBackendTarget> vpnExitIPBackendTargetForBase(std::string_view base_in) {
  if (unicode::TrimSpace(base_in).empty()) return std::nullopt;
  const std::string base = defaults::NormalizeAPIBaseURL(base_in);
  boost::system::result<boost::urls::url_view> u = boost::urls::parse_uri(base);
  if (!u) return std::nullopt;
  if (u->scheme_id() != boost::urls::scheme::https || u->has_userinfo() || u->has_query() ||
      u->has_fragment()) {
    return std::nullopt;
  }
  vpnExitIPBackendTarget t;
  t.host = u->host_address();
  if (t.host.empty()) return std::nullopt;
  t.port = u->has_port() && !u->port().empty() ? std::string(u->port()) : "443";
  if (exitIPPortNumber(t.port) == 0) return std::nullopt;
  std::string_view trimmed = base;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  t.url = std::string(trimmed) + std::string(kVPNExitIPBackendPath);
  t.target = netaddr::JoinHostPort(t.host, t.port);
  return t;
}

Result<protocol::TargetAddr> vpnExitIPEchoTarget(std::string_view address, std::string_view echo4,
                                                 std::string_view echo6) {
  Result<std::pair<std::string, std::string>> hp = netaddr::SplitHostPort(address);
  if (!hp || hp->second != "443") return Fail(errExitIPUnexpectedTarget);
  const std::string& host = hp->first;
  if (host.empty() || (host != echo4 && host != echo6)) return Fail(errExitIPUnexpectedTarget);
  return protocol::TargetAddr{.AddrType = 3, .Host = host, .Port = 443};
}

Result<std::pair<std::string, int>> vpnExitIPBackendDialTarget(std::string_view address,
                                                               const vpnExitIPBackendTarget& b) {
  Result<std::pair<std::string, std::string>> hp = netaddr::SplitHostPort(address);
  if (!hp) return Fail(errExitIPUnexpectedTarget);
  if (!unicode::EqualFold(hp->first, b.host) || !unicode::EqualFold(hp->second, b.port)) {
    return Fail(errExitIPUnexpectedBackendTarget);
  }
  const int port = exitIPPortNumber(hp->second);
  if (port == 0) return Fail(errExitIPInvalidBackendPort);
  return std::pair{hp->first, port};
}

Result<protocol::TargetAddr> vpnExitIPBackendAddrTarget(std::string_view ip, int port, bool ipv6) {
  std::optional<asio::ip::address> a = parseExitIPAddr(ip);
  if (!a || !netaddr::IsPublicUnicast(*a, ipv6)) return Fail(errExitIPTunnelDNSFamily);
  return protocol::TargetAddr{
      .AddrType = static_cast<uint8_t>(ipv6 ? 4 : 1), .Host = a->to_string(), .Port = port};
}

std::vector<dnsEndpoint> vpnExitIPDNSEndpoints(const std::vector<std::string>& servers) {
  std::vector<dnsEndpoint> out;
  for (const std::string& s : servers) {
    Result<std::pair<std::string, std::string>> hp = netaddr::SplitHostPort(s);
    if (!hp || hp->second != "53") continue;
    std::optional<asio::ip::address> a = parseExitIPAddr(hp->first);
    if (!a) continue;
    out.push_back({netaddr::JoinHostPort(a->to_string(), 53), a->is_v6()});
  }
  return out;
}

bool vpnExitIPTunnelSupportsIPv6(const std::shared_ptr<packet::Runtime>& rt_in) {
  std::shared_ptr<packet::Runtime> rt = rt_in;
  if (auto* composite = packet::As<packet::Composite>(rt.get())) rt = composite->PacketPart();
  auto* reporter = packet::As<packet::NetworkConfigStatusReporter>(rt.get());
  if (!reporter) return false;
  for (const std::string& prefix : reporter->NetworkConfigStatus().Addresses) {
    const size_t slash = prefix.find('/');
    if (slash == std::string::npos) continue;
    std::optional<asio::ip::address> a = parseExitIPAddr(prefix.substr(0, slash));
    if (a && a->is_v6() && !a->to_v6().is_v4_mapped() &&
        exitIPPrefixBits(prefix.substr(slash + 1))) {
      return true;
    }
  }
  return false;
}

uint64_t vpnExitIPTCPRevision(const std::shared_ptr<packet::Runtime>& rt) {
  if (auto* r = packet::As<packet::TunnelUpstreamRevisionReporter>(rt.get())) {
    return r->TunnelUpstreamRevision();
  }
  if (auto* c = packet::As<packet::TunnelTCPFailoverCounter>(rt.get())) {
    return c->TunnelTCPFailoverTotal();
  }
  return 0;
}

namespace {

// ---- the in-memory connection of a tunnel stream ----

// The relay's end of the socketpair whose other end the HTTP client uses: the tunnel stream
// session relays it like any local connection. Close shuts the socket down (waking what waits on
// it from any thread); the descriptor goes with the object.
class exitIPPipeEnd final : public stream::Conn {
 public:
  explicit exitIPPipeEnd(asio::local::stream_protocol::socket sock)
      : sock_(std::move(sock)), fd_(sock_.native_handle()) {}

  asio::awaitable<Result<size_t>> Read(Context ctx, std::span<uint8_t> buf) override {
    if (closed_.load()) co_return Fail(ErrClosedConnection);
    Result<size_t> n = co_await Bind(ctx, sock_.async_read_some(asio::buffer(buf), asio::deferred));
    if (!n) co_return Fail(closed_.load() ? ErrClosedConnection : n.error());
    co_return n;
  }
  asio::awaitable<Result<size_t>> Write(Context ctx, std::span<const uint8_t> data) override {
    if (closed_.load()) co_return Fail(ErrClosedConnection);
    Result<size_t> n =
        co_await Bind(ctx, asio::async_write(sock_, asio::buffer(data), asio::deferred));
    if (!n) co_return Fail(closed_.load() ? ErrClosedConnection : n.error());
    co_return n;
  }
  Status CloseWrite() override {
    if (closed_.load()) return Fail(ErrClosedConnection);
    (void)::shutdown(fd_, SHUT_WR);
    return {};
  }
  Status Close() override {
    if (closed_.exchange(true)) return Fail(ErrClosedConnection);
    (void)::shutdown(fd_, SHUT_RDWR);
    return {};
  }

 private:
  asio::local::stream_protocol::socket sock_;
  int fd_;
  std::atomic<bool> closed_{false};
};

// ---- veltovpn: tunnel streams ----

// The revision of the upstream the dialer's streams open through, when it tells one; else its
// TCP failover count, which moves with every switch of the upstream.
std::optional<uint64_t> streamDialerRevision(stream::Dialer& d) {
  if (auto* r = dynamic_cast<stream::UpstreamRevisionReporter*>(&d)) return r->UpstreamRevision();
  if (auto* f = dynamic_cast<stream::FailoverStatsReporter*>(&d)) {
    return f->TCPFailoverStats().failover_total;
  }
  return std::nullopt;
}

struct exitIPStreamDial {
  std::shared_ptr<packet::Runtime> runtime;  // keeps the lookup capability alive
  std::shared_ptr<stream::Dialer> dialer;
  bool backend = false;  // the backend target, else the echo services
  std::string echo4, echo6;
  vpnExitIPBackendTarget target;
  bool ipv6 = false;
  std::shared_ptr<std::atomic<uint64_t>> revision;  // shared by both dials of one family
  TaskGroup* relays = nullptr;                      // the family probe's, outliving the fetch
  Context fetch;                                    // the relay lives as long as this
};

asio::awaitable<Result<protocol::TargetAddr>> exitIPStreamTarget(
    std::shared_ptr<const exitIPStreamDial> d, Context ctx, std::string address) {
  if (!d->backend) co_return vpnExitIPEchoTarget(address, d->echo4, d->echo6);
  Result<std::pair<std::string, int>> hp = vpnExitIPBackendDialTarget(address, d->target);
  if (!hp) co_return Fail(hp.error());
  const auto& [host, port] = *hp;
  std::string ip = host;
  if (!parseExitIPAddr(host)) {
    auto* lookup = packet::As<packet::TunnelIPLookup>(d->runtime.get());
    if (!lookup) co_return Fail(errExitIPTunnelDNSMissing);
    Result<std::vector<std::string>> addrs = co_await lookup->TunnelLookupIP(ctx, host, d->ipv6);
    if (!addrs) co_return Fail(addrs.error());
    if (addrs->empty()) co_return Fail(errExitIPTunnelDNSFamily);
    ip = addrs->front();
  }
  co_return vpnExitIPBackendAddrTarget(ip, port, d->ipv6);
}

// Relays one end of the pipe over the stream until either side ends or the fetch does.
asio::awaitable<void> relayExitIPStream(Context fetch, std::shared_ptr<stream::Session> session,
                                        std::shared_ptr<exitIPPipeEnd> end) {
  CancelRegistration reg = fetch.OnCancel([session, end] {
    (void)end->Close();
    (void)session->Close();
  });
  std::shared_ptr<stream::Conn> conn = end;
  Status ran = co_await session->Run(fetch, conn);
  (void)ran;  // the fetch sees how the stream ended
  reg.Stop();
  (void)session->Close();
  (void)end->Close();
}

asio::awaitable<Result<http::StreamSocket>> openExitIPStream(
    std::shared_ptr<const exitIPStreamDial> d, Context ctx, asio::any_io_executor ex,
    std::string address) {
  Result<protocol::TargetAddr> target = co_await exitIPStreamTarget(d, ctx, address);
  if (!target) co_return Fail(target.error());
  const std::optional<uint64_t> before = streamDialerRevision(*d->dialer);
  const protocol::TargetAddr to = *target;
  Result<std::shared_ptr<stream::Session>> session = co_await d->dialer->OpenStream(ctx, to);
  if (!session) co_return Fail(session.error());
  if (before) {
    // A stream opened while the upstream moved belongs to neither revision: its observation
    // must match none.
    const std::optional<uint64_t> after = streamDialerRevision(*d->dialer);
    d->revision->store(after == before ? *before : std::numeric_limits<uint64_t>::max());
  }
  asio::local::stream_protocol::socket mine(ex), theirs(ex);
  boost::system::error_code ec;
  asio::local::connect_pair(mine, theirs, ec);
  if (ec) {
    (void)(*session)->Close();
    co_return Fail(errors::Errorf("socketpair: %s", ec.message()));
  }
  auto end = std::make_shared<exitIPPipeEnd>(std::move(theirs));
  (void)d->relays->Spawn(ex, relayExitIPStream(d->fetch, *session, end));
  co_return http::StreamSocket(std::move(mine));
}

// ---- WireGuard: sockets bound to the tunnel interface ----

inline constexpr Duration kTunnelDNSQueryTimeout = std::chrono::seconds(5);
inline constexpr size_t kTunnelDNSReplyBuffer = 4096;

// The daemon's mark first (when it has one), then the tunnel device.
Status bindExitIPSocket(int fd, const std::string& device,
                        const socketopt::SocketControlFunc& control, std::string_view network,
                        const std::string& address) {
  if (control) {
    if (Status st = control(network, address, fd); !st) return st;
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.data(),
                   static_cast<socklen_t>(device.size())) != 0) {
    return Fail(
        Error::FromCode(std::error_code(errno, std::generic_category()), "bind to " + device));
  }
  return {};
}

struct exitIPBoundDial {
  std::string device;
  std::vector<dnsEndpoint> endpoints;
  bool ipv6 = false;
  std::shared_ptr<std::atomic<uint64_t>> next;  // which endpoint the next query asks
  Clock* clock = nullptr;
  socketopt::SocketControlFunc control;  // run on each socket before it binds to the device
};

Result<asio::ip::address> exitIPEndpointAddr(const std::string& address) {
  Result<std::pair<std::string, std::string>> hp = netaddr::SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  std::optional<asio::ip::address> a = parseExitIPAddr(hp->first);
  if (!a) return Fail(errors::Errorf("invalid DNS server %q", address));
  return *a;
}

// One DNS exchange over TCP with the endpoint, bound to the tunnel (after a truncated UDP reply).
asio::awaitable<Result<std::vector<uint8_t>>> exchangeTunnelDNSOverTCP(
    std::shared_ptr<const exitIPBoundDial> d, Context ctx, tcp::endpoint ep,
    std::vector<uint8_t> query) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  boost::system::error_code ec;
  s.open(ep.protocol(), ec);
  if (ec) co_return Fail(errors::Errorf("dns tcp socket: %s", ec.message()));
  if (Status b = bindExitIPSocket(s.native_handle(), d->device, d->control, "tcp",
                                  netaddr::JoinHostPort(ep.address().to_string(), ep.port()));
      !b) {
    co_return Fail(b.error());
  }
  if (Status c = co_await Bind(ctx, s.async_connect(ep, asio::deferred)); !c) {
    co_return Fail(c.error());
  }
  std::vector<uint8_t> framed;
  framed.reserve(2 + query.size());
  framed.push_back(static_cast<uint8_t>(query.size() >> 8));
  framed.push_back(static_cast<uint8_t>(query.size() & 0xff));
  framed.insert(framed.end(), query.begin(), query.end());
  Result<size_t> w = co_await Bind(ctx, asio::async_write(s, asio::buffer(framed), asio::deferred));
  if (!w) co_return Fail(w.error());
  std::array<uint8_t, 2> len{};
  Result<size_t> r = co_await Bind(ctx, asio::async_read(s, asio::buffer(len), asio::deferred));
  if (!r) co_return Fail(r.error());
  std::vector<uint8_t> msg((size_t{len[0]} << 8) | len[1]);
  r = co_await Bind(ctx, asio::async_read(s, asio::buffer(msg), asio::deferred));
  if (!r) co_return Fail(r.error());
  co_return msg;
}

// One question (A or AAAA) to one tunnel DNS server, over UDP, and over TCP when the UDP reply
// comes back truncated. Identifiers are random and the question must come back (controldns).
asio::awaitable<Result<std::vector<asio::ip::address>>> queryTunnelDNS(
    std::shared_ptr<const exitIPBoundDial> d, Context ctx, dnsEndpoint server, std::string host,
    uint16_t qtype) {
  Result<controldns::dnsQuery> q = controldns::buildDNSQuery(host, qtype);
  if (!q) co_return Fail(q.error());
  Result<asio::ip::address> addr = exitIPEndpointAddr(server.address);
  if (!addr) co_return Fail(addr.error());
  auto ex = co_await asio::this_coro::executor;
  udp::socket s(ex);
  boost::system::error_code ec;
  const udp::endpoint uep(*addr, 53);
  s.open(uep.protocol(), ec);
  if (ec) co_return Fail(errors::Errorf("dns udp socket: %s", ec.message()));
  if (Status b = bindExitIPSocket(s.native_handle(), d->device, d->control, "udp",
                                  netaddr::JoinHostPort(uep.address().to_string(), uep.port()));
      !b) {
    co_return Fail(b.error());
  }
  if (Status c = co_await Bind(ctx, s.async_connect(uep, asio::deferred)); !c) {
    co_return Fail(c.error());
  }
  Result<size_t> sent = co_await Bind(ctx, s.async_send(asio::buffer(q->bytes), asio::deferred));
  if (!sent) co_return Fail(errors::Errorf("write DNS query: %w", sent.error()));
  std::vector<uint8_t> buf(kTunnelDNSReplyBuffer);
  for (;;) {
    Result<size_t> n = co_await Bind(ctx, s.async_receive(asio::buffer(buf), asio::deferred));
    if (!n) co_return Fail(errors::Errorf("read DNS response: %w", n.error()));
    std::span<const uint8_t> msg(buf.data(), *n);
    // Only a reply to this query may send it to TCP; others are read past below.
    const bool ours = msg.size() >= 3 && ((uint16_t{msg[0]} << 8) | msg[1]) == q->id;
    if (ours && (msg[2] & 0x02) != 0) {
      s.close(ec);
      const tcp::endpoint tep(*addr, 53);
      const std::vector<uint8_t> query = q->bytes;
      Result<std::vector<uint8_t>> full = co_await exchangeTunnelDNSOverTCP(d, ctx, tep, query);
      if (!full) co_return Fail(full.error());
      Result<controldns::dnsAnswer> a = controldns::parseDNSAnswerAddrs(*full, qtype, q->id, host);
      if (!a) co_return Fail(a.error());
      co_return std::move(a->addrs);
    }
    Result<controldns::dnsAnswer> a = controldns::parseDNSAnswerAddrs(msg, qtype, q->id, host);
    if (!a && (errors::Is(a.error(), controldns::errDNSResponseIDMismatch) ||
               errors::Is(a.error(), controldns::errDNSResponseQuestionMismatch))) {
      continue;
    }
    if (!a) co_return Fail(a.error());
    co_return std::move(a->addrs);
  }
}

// Resolves host for the probe's family through the tunnel's DNS servers, each query going to
// the next server in turn.
asio::awaitable<Result<std::vector<asio::ip::address>>> lookupTunnelDNS(
    std::shared_ptr<const exitIPBoundDial> d, Context ctx, std::string host_in) {
  const std::string host = controldns::normalizeHost(host_in);
  const uint16_t qtype = d->ipv6 ? controldns::kTypeAAAA : controldns::kTypeA;
  const size_t n = d->endpoints.size();
  std::vector<Error> errs;
  for (size_t i = 0; i < n; ++i) {
    if (Error e = ctx.Err()) {
      errs.push_back(e);
      break;
    }
    const dnsEndpoint server = d->endpoints[d->next->fetch_add(1) % n];
    auto [qctx, cancel] = Context::WithTimeout(ctx, kTunnelDNSQueryTimeout, *d->clock);
    Result<std::vector<asio::ip::address>> r =
        co_await queryTunnelDNS(d, qctx, server, host, qtype);
    cancel();
    if (r && !r->empty()) co_return r;
    errs.push_back(r ? errors::Errorf("lookup %s on %s: no such host", host, server.address)
                     : r.error());
  }
  co_return Fail(errors::Join(std::move(errs)));
}

asio::awaitable<Result<tcp::socket>> connectExitIPBound(std::shared_ptr<const exitIPBoundDial> d,
                                                        Context ctx, asio::any_io_executor ex,
                                                        tcp::endpoint ep) {
  tcp::socket s(ex);
  boost::system::error_code ec;
  s.open(ep.protocol(), ec);
  if (ec) co_return Fail(errors::Errorf("socket: %s", ec.message()));
  if (Status b = bindExitIPSocket(s.native_handle(), d->device, d->control, "tcp",
                                  netaddr::JoinHostPort(ep.address().to_string(), ep.port()));
      !b) {
    co_return Fail(b.error());
  }
  if (Status c = co_await Bind(ctx, s.async_connect(ep, asio::deferred)); !c) {
    co_return Fail(c.error());
  }
  co_return std::move(s);
}

asio::awaitable<Result<http::StreamSocket>> dialExitIPBound(
    std::shared_ptr<const exitIPBoundDial> d, Context ctx, asio::any_io_executor ex,
    std::string address) {
  if (d->endpoints.empty()) co_return Fail(errExitIPBoundDNSUnavailable);
  const unsigned index = ::if_nametoindex(d->device.c_str());
  if (index == 0) co_return Fail(errExitIPInterfaceUnavailable);
  Result<std::pair<std::string, std::string>> hp = netaddr::SplitHostPort(address);
  if (!hp) co_return Fail(hp.error());
  const int port = exitIPPortNumber(hp->second);
  if (port == 0) co_return Fail(errors::Errorf("dial tcp %s: invalid port", address));
  std::vector<asio::ip::address> addrs;
  if (std::optional<asio::ip::address> lit = parseExitIPAddr(hp->first)) {
    addrs.push_back(*lit);
  } else {
    Result<std::vector<asio::ip::address>> r = co_await lookupTunnelDNS(d, ctx, hp->first);
    if (!r) co_return Fail(r.error());
    addrs = std::move(*r);
  }
  std::vector<Error> errs;
  for (const asio::ip::address& a : addrs) {
    // The probe of one family connects over that family only.
    if (netaddr::Unmap(a).is_v6() != d->ipv6) continue;
    const tcp::endpoint ep(netaddr::Unmap(a), static_cast<uint16_t>(port));
    Result<tcp::socket> s = co_await connectExitIPBound(d, ctx, ex, ep);
    if (s) co_return http::StreamSocket(std::move(*s));
    errs.push_back(s.error());
    if (ctx.Done()) break;
  }
  if (errs.empty()) co_return Fail(errors::Errorf("dial tcp %s: no suitable address", address));
  co_return Fail(errors::Join(std::move(errs)));
}

}  // namespace

http::StreamDialer vpnExitIPBoundDialContext(std::string device,
                                             const std::vector<std::string>& dns_servers, bool ipv6,
                                             Clock& clock, socketopt::SocketControlFunc control) {
  auto d = std::make_shared<exitIPBoundDial>();
  d->control = std::move(control);
  d->device = std::move(device);
  d->endpoints = vpnExitIPDNSEndpoints(dns_servers);
  d->ipv6 = ipv6;
  d->next = std::make_shared<std::atomic<uint64_t>>(0);
  d->clock = &clock;
  return [d](Context c, asio::any_io_executor ex, std::string, std::string address) {
    return dialExitIPBound(d, std::move(c), std::move(ex), std::move(address));
  };
}

namespace {

// ---- fetches ----

// Makes the dial of one fetch: the dial's connection lives as long as the fetch's context.
using exitIPDialMaker = std::function<http::StreamDialer(const Context& fetch)>;

struct exitIPSources {
  std::string echoURL;     // empty: no echo service for this family
  exitIPDialMaker first;   // to the echo service
  std::string backendURL;  // empty: no backend target
  exitIPDialMaker second;  // to the backend; none without one
};

asio::awaitable<Result<std::string>> fetchVPNExitIPFromSource(Context ctx, std::string url,
                                                              bool ipv6, exitIPDialMaker dial,
                                                              bool backend_form,
                                                              http::TrustAnchors trust,
                                                              Clock* clock) {
  auto [fctx, cancel] = Context::WithTimeout(ctx, kVPNExitIPFetchTimeout, *clock);
  http::ClientOptions o;
  o.stream_dialer = dial(fctx);
  o.trust = std::move(trust);
  o.follow_redirects = false;
  o.max_idle_per_host = 0;
  o.max_idle = 0;
  o.tls_handshake_timeout = kVPNExitIPFetchTimeout;
  o.body_limit = kVPNExitIPMaxBody;
  o.clock = clock;
  http::Client client(std::move(o));
  http::Request req;
  req.url = std::move(url);
  req.header.Set("Accept", "application/json");
  req.header.Set("User-Agent", "VeltoVPN");
  if (backend_form) req.header.Set("api-version", "v1.0");
  req.header.Set("Connection", "close");
  Result<http::Response> resp = co_await client.Do(fctx, std::move(req));
  client.CloseIdleConnections();
  cancel();
  if (!resp) {
    if (errors::Is(resp.error(), http::ErrBodyTooLarge)) co_return Fail(errExitIPResponseTooLarge);
    co_return Fail(resp.error());
  }
  co_return vpnExitIPFromReply(resp->status_code, resp->body, ipv6, backend_form);
}

asio::awaitable<Result<std::string>> fetchVPNExitIPWithFallback(Context ctx, bool ipv6,
                                                                exitIPSources src,
                                                                http::TrustAnchors trust,
                                                                Clock* clock) {
  Result<std::string> first = Fail(errExitIPUnexpectedTarget);
  if (!src.echoURL.empty()) {
    first =
        co_await fetchVPNExitIPFromSource(ctx, src.echoURL, ipv6, src.first, false, trust, clock);
  }
  if (first || ctx.Done() || src.backendURL.empty() || !src.second) co_return first;
  co_return co_await fetchVPNExitIPFromSource(ctx, src.backendURL, ipv6, src.second, true, trust,
                                              clock);
}

}  // namespace

asio::awaitable<Result<vpnExitIPSeen>> fetchVPNExitIPThroughTunnel(Context ctx, vpnExitIPRoad road,
                                                                   bool ipv6) {
  auto revision = std::make_shared<std::atomic<uint64_t>>(0);
  TaskGroup relays(ctx);
  exitIPSources src;
  src.echoURL = vpnExitIPEchoURL(ipv6 ? road.echo6 : road.echo4);
  const std::shared_ptr<packet::Runtime>& engine = road.engine;
  if (road.protocol == "veltovpn") {
    auto* provider = packet::As<packet::TunnelStreamDialerProvider>(engine.get());
    std::shared_ptr<stream::Dialer> dialer = provider ? provider->TunnelStreamDialer() : nullptr;
    if (!dialer) co_return Fail(errExitIPNoRoad);
    exitIPStreamDial base{.runtime = engine,
                          .dialer = dialer,
                          .echo4 = road.echo4,
                          .echo6 = road.echo6,
                          .target = road.backend.value_or(vpnExitIPBackendTarget{}),
                          .ipv6 = ipv6,
                          .revision = revision,
                          .relays = &relays};
    auto maker = [base](bool to_backend) -> exitIPDialMaker {
      return [base, to_backend](const Context& fetch) -> http::StreamDialer {
        auto d = std::make_shared<exitIPStreamDial>(base);
        d->backend = to_backend;
        d->fetch = fetch;
        return [d](Context c, asio::any_io_executor ex, std::string, std::string address) {
          return openExitIPStream(d, std::move(c), std::move(ex), std::move(address));
        };
      };
    };
    src.first = maker(false);
    if (road.backend && packet::As<packet::TunnelIPLookup>(engine.get())) {
      src.backendURL = road.backend->url;
      src.second = maker(true);
    }
  } else if (road.protocol == "wireguard") {
    auto* namer = packet::As<packet::TunnelNamer>(engine.get());
    const std::string device = namer ? namer->TunnelName() : "";
    if (device.empty()) co_return Fail(errExitIPNoRoad);
    auto* lister = packet::As<packet::TunnelDNSServerLister>(engine.get());
    http::StreamDialer dial = vpnExitIPBoundDialContext(
        device, lister ? lister->TunnelDNSServers() : std::vector<std::string>{}, ipv6, *road.clock,
        road.socketControl);
    exitIPDialMaker bound = [dial](const Context&) { return dial; };
    src.first = bound;
    if (road.backend) {
      src.backendURL = road.backend->url;
      src.second = bound;
    }
  } else {
    co_return Fail(errExitIPNoRoad);
  }
  Result<std::string> ip =
      co_await fetchVPNExitIPWithFallback(ctx, ipv6, std::move(src), road.trust, road.clock);
  // Every relay ends with its fetch; none outlives the family's probe. One that threw is the
  // probe's failure (ErrTaskException), not an address the fetch did not find.
  Error relayed = co_await relays.Wait();
  if (relayed) co_return Fail(relayed);
  if (!ip) co_return Fail(ip.error());
  co_return vpnExitIPSeen{*ip, revision->load()};
}

}  // namespace velto::control
