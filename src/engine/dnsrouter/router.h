// The split DNS router of the packet runtime: it answers every DNS query that programs send to
// the tunnel's DNS address, blocking it, resolving it through the tunnel or with the machine's
// own resolvers, or both ways, over a pool of shared UDP sockets.
//
//   auto router = dnsrouter::NewDNSRouter({.dialer = direct, .clock = clock, ...});
//   (*router)->UpdateTunnelUpstream(endpoints, nullptr, selector);
//   ...
//   co_await (*router)->Close();
//
// Ownership: the runtime owns the router and closes it; Close ends or waits for every task the
// router started. Every method may be called from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "datagram/datagram.h"
#include "engine/dnsrouter/endpoint.h"
#include "engine/dnsrouter/split_view.h"
#include "engine/interfaces/dns_router.h"
#include "engine/interfaces/flow.h"
#include "engine/interfaces/records.h"
#include "netaddr/text.h"
#include "protocol/protocol.h"
#include "stream/stream.h"

namespace velto::dnsrouter {

// A datagram socket the router owns. One task reads; writes may come from many tasks at once;
// Close may come from any task and ends a pending ReadFrom.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  virtual boost::asio::awaitable<Result<std::pair<size_t, SocketAddr>>> ReadFrom(
      std::span<uint8_t> buf) = 0;
  virtual boost::asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> bytes,
                                                         SocketAddr to) = 0;
  virtual Status Close() = 0;
  // Kind kNone when the socket has no local address.
  virtual SocketAddr LocalAddr() const = 0;
  // A short name of the socket's kind, for logs only.
  virtual std::string ConnType() const = 0;
};

// A socket may also be a datagram::RecvExecutorProvider (asked for with dynamic_cast): its read
// task then runs on that executor, taking each datagram without a hand-off between threads.

// Optional, asked for with dynamic_cast: a socket whose writes honour the caller's deadline and
// cancellation.
class ContextPacketWriter {
 public:
  virtual ~ContextPacketWriter() = default;
  virtual boost::asio::awaitable<Result<size_t>> WriteToContext(Context ctx,
                                                                std::span<const uint8_t> bytes,
                                                                SocketAddr to) = 0;
};

// Optional, asked for with dynamic_cast: a socket whose writes never wait (a datagram the kernel
// cannot take now fails at once), so that a query sends without a task of its own for the write.
// A socket that is also a ContextPacketWriter is written through that one.
class ImmediatePacketWriter {
 public:
  virtual ~ImmediatePacketWriter() = default;
  virtual Result<size_t> WriteToNow(std::span<const uint8_t> bytes, SocketAddr to) = 0;
};

// Which addresses a path can carry.
class AddrSupporter {
 public:
  virtual ~AddrSupporter() = default;
  virtual bool SupportsAddr(const netaddr::IPText& addr) const = 0;
};

// Opens UDP sockets outside the tunnel ("udp4" or "udp6", local address ":0"): the only way the
// router opens a direct socket, so that every one is bound to the physical network. It may also
// be an AddrSupporter (asked for with dynamic_cast).
class DirectPacketDialer {
 public:
  virtual ~DirectPacketDialer() = default;
  virtual boost::asio::awaitable<Result<std::shared_ptr<PacketConn>>> ListenPacket(
      Context ctx, std::string network, std::string address) = 0;
};

// Opens TCP connections outside the tunnel ("tcp4" or "tcp6", "host:port").
class DirectDialer {
 public:
  virtual ~DirectDialer() = default;
  virtual boost::asio::awaitable<Result<std::shared_ptr<stream::Conn>>> DialContext(
      Context ctx, std::string network, std::string address) = 0;
};

// Tunnel streams to a target.
using StreamDialer = stream::Dialer;

// The older tunnel protocol's sealing of DNS messages for the node's DNS server.
class EncryptedDNSComposer {
 public:
  virtual ~EncryptedDNSComposer() = default;
  virtual Result<std::vector<uint8_t>> DecodeDNSResponse(std::span<const uint8_t> datagram) = 0;
  virtual Result<std::vector<uint8_t>> EncodeDNSQuery(std::span<const uint8_t> message) = 0;
};

using TunnelUDPSelector = datagram::TunnelUDPSelector;
using CandidateDialer = datagram::CandidateDialer;

// The construction record, passed by value.
struct DNSRouterConfig {
  std::shared_ptr<DirectPacketDialer> dialer;  // required
  std::shared_ptr<DirectDialer> directStream;
  std::shared_ptr<StreamDialer> proxyStream;
  std::shared_ptr<CandidateDialer> proxyDatagrams;    // absent for the older protocol
  protocol::TargetAddr tunnelTarget;                  // the node's DNS server inside the tunnel
  std::shared_ptr<const AddrSupporter> proxySupport;  // absent: every address is supported
  std::vector<Endpoint> local;                        // the local resolvers
  ClassifierRef classifier;
  split::DNSPolicyConfig policy;
  FakeIPStoreView fakeIP;
  DomainMatcherRef fakeIPFilter;
  Duration queryTimeout{};  // 0 or less: 5 s
  std::function<void(const netaddr::IPText&)> onRouteHint;
  Clock& clock;  // drain timers, attempt deadlines and query budgets run on it
  // The tunnel's resolvers to start with, as UpdateTunnelUpstream takes them; none: set later.
  // Given here, a mismatch of resolvers and backends fails NewDNSRouter, before there is a router
  // to close.
  std::optional<std::vector<Endpoint>> tunnelEndpoints;
  std::shared_ptr<EncryptedDNSComposer> tunnelComposer;
  std::shared_ptr<TunnelUDPSelector> tunnelSelector;
};

// The faces through which the packet runtime reaches the router.
class DNSRouter {
 public:
  virtual ~DNSRouter() = default;
  // One DNS query datagram of flow; an empty reply means nothing is sent.
  virtual boost::asio::awaitable<Result<std::vector<uint8_t>>> Exchange(
      Context ctx, packet::FlowID flow, std::vector<uint8_t> query) = 0;
  // The reply Exchange would give when it needs no upstream (a blocked name, a reverse lookup of
  // a fake address, an answer from the fake-IP cache), built on the caller's thread; nothing when
  // the query has to go through Exchange. Lets a reader answer those without a task of their own.
  virtual std::optional<std::vector<uint8_t>> ExchangeAtOnce(const packet::FlowID& flow,
                                                             std::span<const uint8_t> query) {
    (void)flow;
    (void)query;
    return std::nullopt;
  }
};
class DNSQueryTimeouter {
 public:
  virtual ~DNSQueryTimeouter() = default;
  virtual Duration DNSQueryTimeout() const = 0;
};
class FakeIPRefresher {
 public:
  virtual ~FakeIPRefresher() = default;
  // The record behind fake with a fresh real address, or the refresh's error.
  virtual boost::asio::awaitable<Result<split::FakeIPRecord>> RefreshFakeIP(
      Context ctx, netaddr::IPText fake) = 0;
};

class PacketDNSRouter;

// Fails with "dns router requires direct packet dialer" without a dialer, and with "dns router
// proxy stream requires tunnel DNS target: ..." when a tunnel dialer is configured and the target
// cannot be encoded.
Result<std::shared_ptr<PacketDNSRouter>> NewDNSRouter(DNSRouterConfig cfg);

// The router's tunnel-only lookup; "tunnel DNS router is unavailable" without a router.
boost::asio::awaitable<Result<netaddr::IPText>> LookupTunnelIP(PacketDNSRouter* router, Context ctx,
                                                               std::string host, bool ipv6);

// The diagnostics of a router that may be missing (all zero then).
engine::DNSRouterRuntimeDiagnostics RuntimeDiagnostics(const PacketDNSRouter* router);

}  // namespace velto::dnsrouter
