#include "engine/dnsrouter/endpoint.h"

#include <functional>

#include "engine/dnsrouter/router.h"

namespace velto::dnsrouter {

size_t EndpointHash::operator()(const Endpoint& e) const {
  size_t h = std::hash<uint16_t>{}(e.port);
  if (e.ip) {
    h ^= std::hash<std::string_view>{}(std::string_view(
             reinterpret_cast<const char*>(e.ip->bytes.data()), e.ip->bytes.size())) +
         0x9e3779b9 + (h << 6) + (h >> 2);
    h ^= std::hash<std::string>{}(e.ip->zone) + (e.ip->v6 ? 1 : 0);
  }
  return h;
}

SocketAddr SocketAddr::FromUDP(const boost::asio::ip::udp::endpoint& e) {
  netaddr::IPText ip;
  const boost::asio::ip::address a = e.address();
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), ip.bytes.begin());
  } else {
    auto v6 = a.to_v6();
    auto b = v6.to_bytes();
    std::copy(b.begin(), b.end(), ip.bytes.begin());
    ip.v6 = true;
    if (v6.scope_id() != 0) ip.zone = std::to_string(v6.scope_id());
  }
  return UDP(Endpoint{.ip = ip, .port = e.port()});
}

std::string SocketAddr::String() const {
  switch (kind) {
    case Kind::kUDP:
      if (!udp.ip) return ":" + std::to_string(udp.port);
      return udp.String();
    case Kind::kOther:
      return text;
    case Kind::kNone:
      break;
  }
  return "<nil>";
}

boost::asio::ip::udp::endpoint ToUDP(const Endpoint& e) {
  if (!e.ip) return {boost::asio::ip::address_v4::any(), e.port};
  if (!e.ip->v6) {
    boost::asio::ip::address_v4::bytes_type b;
    std::copy_n(e.ip->bytes.begin(), 4, b.begin());
    return {boost::asio::ip::address_v4(b), e.port};
  }
  boost::asio::ip::address_v6::bytes_type b;
  std::copy(e.ip->bytes.begin(), e.ip->bytes.end(), b.begin());
  unsigned long scope = 0;
  if (!e.ip->zone.empty()) {
    // A numeric zone is the interface index; a name is looked up by the system.
    char* end = nullptr;
    scope = std::strtoul(e.ip->zone.c_str(), &end, 10);
    if (end == nullptr || *end != '\0') scope = if_nametoindex(e.ip->zone.c_str());
  }
  return {boost::asio::ip::address_v6(b, scope), e.port};
}

std::pair<Endpoint, bool> normalizeDNSRouterEndpoint(const Endpoint& e) {
  if (!e.ip || e.port == 0) return {Endpoint{}, false};
  return {Endpoint{.ip = packet::Unmap(*e.ip), .port = e.port}, true};
}

std::vector<Endpoint> normalizeDNSRouterEndpoints(const std::vector<Endpoint>& in) {
  std::vector<Endpoint> out;
  for (const Endpoint& e : in) {
    auto [n, ok] = normalizeDNSRouterEndpoint(e);
    if (!ok) continue;
    bool seen = false;
    for (const Endpoint& o : out) seen = seen || o == n;
    if (!seen) out.push_back(std::move(n));
  }
  return out;
}

std::pair<Endpoint, bool> dnsRouterAddrPortFromAddr(const SocketAddr& a) {
  if (a.kind != SocketAddr::Kind::kUDP) return {Endpoint{}, false};
  if (!a.udp.ip) return {Endpoint{.port = a.udp.port}, true};
  return {Endpoint{.ip = packet::Unmap(*a.udp.ip), .port = a.udp.port}, true};
}

std::string dnsRouterPacketConnLocalAddr(const PacketConn* conn) {
  if (conn == nullptr) return "<nil>";
  return conn->LocalAddr().String();
}

}  // namespace velto::dnsrouter
