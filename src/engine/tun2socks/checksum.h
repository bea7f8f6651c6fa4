// The Internet checksum (RFC 1071), shared by the packets the TUN endpoint builds itself (UDP
// replies, echo replies) and the user-space stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace velto::tun2socks {

// Adds data to a running ones'-complement sum (big-endian 16-bit words; an odd last byte is
// padded with zero). Not folded: fold with ChecksumFinish.
inline uint32_t ChecksumAdd(uint32_t sum, std::span<const uint8_t> data) {
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += (uint32_t(data[i]) << 8) | data[i + 1];
  if (i < data.size()) sum += uint32_t(data[i]) << 8;
  // Keep headroom: fold early so long inputs never overflow.
  while (sum > 0xffffu * 0x10000u) sum = (sum & 0xffff) + (sum >> 16);
  return sum;
}

// The folded sum's ones' complement: the value a header carries.
inline uint16_t ChecksumFinish(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xffff);
}

inline uint16_t Checksum(std::span<const uint8_t> data, uint32_t initial = 0) {
  return ChecksumFinish(ChecksumAdd(initial, data));
}

}  // namespace velto::tun2socks
