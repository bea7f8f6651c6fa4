// Byte-level pieces that every version of the tunnel protocol shares: the target address with
// its SOCKS5-style encoding, the legacy authentication header and the private address ranges.
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace velto::protocol {

inline const Error ErrNeedMoreData = Error::Sentinel("need more data");

enum : uint8_t { kAddrIPv4 = 1, kAddrDomain = 3, kAddrIPv6 = 4 };

// Where a tunnel stream or datagram goes, or where a datagram came from.
struct TargetAddr {
  uint8_t AddrType = 0;  // 1 IPv4, 3 domain name, 4 IPv6
  std::string Host;      // address text for 1 and 4, the name unchanged for 3
  int Port = 0;          // 1..65535 when written

  friend bool operator==(const TargetAddr&, const TargetAddr&) = default;
};

struct ParsedTargetAddr {
  TargetAddr addr;
  size_t consumed = 0;
};

// Reads one encoded address from the front of b; later bytes are not looked at. A short buffer
// gives ErrNeedMoreData.
Result<ParsedTargetAddr> ParseTargetAddr(std::span<const uint8_t> b);
// The longest encoded address: type, length and a 255-byte name, port.
inline constexpr size_t kMaxTargetAddrLen = 1 + 1 + 255 + 2;
// Writes the encoded address at the front of out and returns its length; allocates nothing.
Result<size_t> PutTargetAddr(std::span<uint8_t, kMaxTargetAddrLen> out, const TargetAddr& a);
// Appends the encoded address to buf; on error buf is left as it was.
Status AppendTargetAddr(std::vector<uint8_t>& buf, const TargetAddr& a);
Result<std::vector<uint8_t>> PackTargetAddr(const TargetAddr& a);

// The legacy authentication header: version, key length, reserved, auth time, user id, key.
Result<std::vector<uint8_t>> PackAuthHeader(uint8_t version, uint16_t reserved, uint32_t auth_time,
                                            uint32_t user_id, std::span<const uint8_t> key);
bool IsSupportedAuthVersion(int version);

// A fresh copy of the private and reserved ranges, in their fixed order.
std::vector<std::string> PrivateReservedCIDRs();

}  // namespace velto::protocol
