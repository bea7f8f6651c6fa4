// The records of an ICMP echo as the tunnel carries it: the peer's address and one request or
// reply. Kept apart from the session interfaces (echo.h) so that a protocol codec can take them
// without Asio.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace velto::echo {

inline constexpr size_t kMaxEchoPayload = 1024;

// An IP address as an echo peer: 4 or 16 bytes (len 0: no address), with an optional zone.
struct IPAddr {
  std::array<uint8_t, 16> bytes{};  // an IPv4 address in the first four
  uint8_t len = 0;
  std::string zone;

  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IPAddr V6(std::span<const uint8_t, 16> b, std::string zone = {});
  bool Is4In6() const;
  friend bool operator==(const IPAddr&, const IPAddr&) = default;
};

struct Echo {
  IPAddr Peer;
  uint16_t Sequence = 0;
  uint8_t HopLimit = 0;  // replies only
  std::vector<uint8_t> Payload;
};

}  // namespace velto::echo
