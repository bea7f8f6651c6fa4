// The router's resolver endpoints and the socket addresses its sockets report: an endpoint is an
// IP address (with an optional IPv6 zone) and a UDP port, compared by address, zone and port.
// Unmapping turns an IPv4-mapped IPv6 address into the plain IPv4 address and drops its zone.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "engine/interfaces/flow.h"

namespace velto::dnsrouter {

using Endpoint = packet::AddrPort;

struct EndpointHash {
  size_t operator()(const Endpoint& e) const;
};

// A socket address as a router socket reports it: a UDP address (whose IP may be absent), or an
// address of another kind (its text kept for logs), or none at all.
struct SocketAddr {
  enum class Kind { kNone, kUDP, kOther };
  Kind kind = Kind::kNone;
  Endpoint udp;      // for kUDP, as the socket gave it (not unmapped)
  std::string text;  // for kOther

  static SocketAddr UDP(Endpoint e) { return {.kind = Kind::kUDP, .udp = std::move(e)}; }
  static SocketAddr FromUDP(const boost::asio::ip::udp::endpoint& e);
  // "192.0.2.1:53", "[::1]:53", the other kind's text, or "<nil>".
  std::string String() const;
};

// The endpoint as a UDP socket address (an endpoint without an address gives an unspecified
// IPv4 address with its port).
boost::asio::ip::udp::endpoint ToUDP(const Endpoint& e);

// The endpoint unmapped, and whether it is usable: a valid IP address and a port other than 0.
// An unusable input gives the empty endpoint.
std::pair<Endpoint, bool> normalizeDNSRouterEndpoint(const Endpoint& e);
// The usable endpoints unmapped, in input order, each once (the first occurrence wins).
std::vector<Endpoint> normalizeDNSRouterEndpoints(const std::vector<Endpoint>& in);
// The endpoint of a datagram's source, unmapped: ok for every UDP address, even one without an
// IP (then the endpoint is not valid); any other kind gives the empty endpoint and false.
std::pair<Endpoint, bool> dnsRouterAddrPortFromAddr(const SocketAddr& a);

class PacketConn;
// The socket's local address for logs: "<nil>" for no socket or one without a local address.
std::string dnsRouterPacketConnLocalAddr(const PacketConn* conn);

}  // namespace velto::dnsrouter
