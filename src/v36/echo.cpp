/*
 * Converts an ICMP echo to the message bytes of a UDP packet and back. Both functions keep one
 * layout: a family byte of 4 or 6, the address, a 16-bit sequence number, a hop limit only from
 * server to client, then the payload up to the end. Marshal refuses a peer for which Capability
 * gives 0, and ParseEcho likewise turns away IPv4-mapped IPv6 addresses.
 */
#include "v36/echo.h"

#include <algorithm>

#include "v36/wire.h"

namespace velto::v36 {

uint32_t Capability(const Echo& e) {
  if (e.Peer.len == 4) return CapEchoIPv4;
  if (e.Peer.len == 16 && !e.Peer.Is4In6()) return CapEchoIPv6;
  return 0;
}

Result<std::vector<uint8_t>> Marshal(const Echo& e, uint8_t direction) {
  if (Capability(e) == 0 || !e.Peer.zone.empty() || e.Payload.size() > kMaxEchoPayload ||
      (direction != DirectionC2S && direction != DirectionS2C)) {
    return Fail(ErrInvalidMessage);
  }
  std::vector<uint8_t> m;
  m.reserve(1 + e.Peer.len + 3 + e.Payload.size());
  m.push_back(e.Peer.len == 4 ? 4 : 6);
  m.insert(m.end(), e.Peer.bytes.begin(), e.Peer.bytes.begin() + e.Peer.len);
  m.push_back(static_cast<uint8_t>(e.Sequence >> 8));
  m.push_back(static_cast<uint8_t>(e.Sequence));
  if (direction == DirectionS2C) m.push_back(e.HopLimit);
  m.insert(m.end(), e.Payload.begin(), e.Payload.end());
  return m;
}

Result<Echo> ParseEcho(std::span<const uint8_t> m, uint8_t direction) {
  if (m.empty() || (direction != DirectionC2S && direction != DirectionS2C)) {
    return Fail(ErrInvalidMessage);
  }
  size_t addr_len;
  if (m[0] == 4) {
    addr_len = 4;
  } else if (m[0] == 6) {
    addr_len = 16;
  } else {
    return Fail(ErrInvalidMessage);
  }
  // For IPv4 this is 7 bytes from the client and 8 from the server. The size test must precede the
  // subtraction, which would wrap on a short message.
  const size_t fixed = 1 + addr_len + 2 + (direction == DirectionS2C ? 1 : 0);
  if (m.size() < fixed || m.size() - fixed > kMaxEchoPayload) return Fail(ErrInvalidMessage);
  Echo e;
  if (addr_len == 4) {
    e.Peer = IPAddr::V4(m[1], m[2], m[3], m[4]);
  } else {
    e.Peer = IPAddr::V6(m.subspan<1, 16>());
    if (e.Peer.Is4In6()) return Fail(ErrInvalidMessage);
  }
  e.Sequence = wire::Get16(&m[1 + addr_len]);
  if (direction == DirectionS2C) e.HopLimit = m[3 + addr_len];
  e.Payload.assign(m.begin() + fixed, m.end());
  return e;
}

}  // namespace velto::v36
