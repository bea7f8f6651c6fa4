#include "v36/echo.h"

#include <algorithm>

#include "v36/wire.h"

namespace velto::v36 {

namespace {
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}

IPAddr IPAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IPAddr ip;
  ip.bytes = {a, b, c, d};
  ip.len = 4;
  return ip;
}

IPAddr IPAddr::V6(std::span<const uint8_t, 16> b, std::string zone) {
  IPAddr ip;
  std::copy(b.begin(), b.end(), ip.bytes.begin());
  ip.len = 16;
  ip.zone = std::move(zone);
  return ip;
}

bool IPAddr::Is4In6() const {
  return len == 16 && std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), bytes.begin());
}

uint32_t Echo::Capability() const {
  if (Peer.len == 4) return CapEchoIPv4;
  if (Peer.len == 16 && !Peer.Is4In6()) return CapEchoIPv6;
  return 0;
}

Result<std::vector<uint8_t>> Echo::Marshal(uint8_t direction) const {
  if (Capability() == 0 || !Peer.zone.empty() || Payload.size() > kMaxEchoPayload ||
      (direction != DirectionC2S && direction != DirectionS2C)) {
    return Fail(ErrInvalidMessage);
  }
  std::vector<uint8_t> m;
  m.reserve(1 + Peer.len + 3 + Payload.size());
  m.push_back(Peer.len == 4 ? 4 : 6);
  m.insert(m.end(), Peer.bytes.begin(), Peer.bytes.begin() + Peer.len);
  m.push_back(static_cast<uint8_t>(Sequence >> 8));
  m.push_back(static_cast<uint8_t>(Sequence));
  if (direction == DirectionS2C) m.push_back(HopLimit);
  m.insert(m.end(), Payload.begin(), Payload.end());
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
