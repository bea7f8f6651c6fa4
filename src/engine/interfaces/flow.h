// The identity of one flow that the user-space stack hands the transport handler, and the address
// and port pair it is made of. Here rather than in the stack's library so that the DNS router,
// which is handed the flow of every query, does not depend on the stack.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "netaddr/text.h"

namespace velto::packet {

// An address and port; an absent address is invalid.
struct AddrPort {
  std::optional<netaddr::IPText> ip;
  uint16_t port = 0;

  // "192.0.2.1:53", "[2001:db8::1]:53", or "invalid AddrPort".
  std::string String() const {
    if (!ip) return "invalid AddrPort";
    if (!ip->v6) return netaddr::FormatIPv4(ip->V4()) + ":" + std::to_string(port);
    std::string host = netaddr::FormatIPv6(ip->V6());
    if (!ip->zone.empty()) host += "%" + ip->zone;
    return "[" + host + "]:" + std::to_string(port);
  }
  friend bool operator==(const AddrPort& a, const AddrPort& b) {
    if (a.ip.has_value() != b.ip.has_value()) return false;
    if (!a.ip) return a.port == b.port;
    return a.port == b.port && a.ip->v6 == b.ip->v6 && a.ip->bytes == b.ip->bytes &&
           a.ip->zone == b.ip->zone;
  }
};

// An IPv4-mapped IPv6 address as plain IPv4; any other address unchanged.
inline netaddr::IPText Unmap(const netaddr::IPText& ip) {
  if (!ip.Mapped()) return ip;
  netaddr::IPText v4;
  std::memcpy(v4.bytes.data(), ip.bytes.data() + 12, 4);
  return v4;
}

// addr (an IP text) and port; an address that does not parse gives an invalid AddrPort.
inline AddrPort MakeAddrPort(std::string_view addr, uint16_t port) {
  return AddrPort{.ip = netaddr::ParseIP(addr, true), .port = port};
}

inline constexpr uint8_t kProtocolTCP = 6;
inline constexpr uint8_t kProtocolUDP = 17;

// One TCP connection or UDP conversation: Source is the application's side (the packet's
// source), Destination what the application addressed. Both addresses are unmapped (IPv4-mapped
// IPv6 stored as IPv4).
struct FlowID {
  uint8_t Protocol = 0;  // kProtocolTCP or kProtocolUDP
  AddrPort Source;
  AddrPort Destination;
  bool operator==(const FlowID&) const = default;
};

}  // namespace velto::packet
