/*
 * Decides by exclusion: an address is public unless a test or a prefix table rejects it.
 * IsPublicUnicast settles the family first and then passes the raw bytes, in network order, to the
 * IPv4 or IPv6 check, both of which rest on the same bitwise prefix comparison. To exclude a
 * further range, add it to the table of its family.
 */
#include "netaddr/netaddr.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

namespace velto::netaddr {
namespace {

template <size_t N>
struct FixedPrefix {
  std::array<uint8_t, N> bytes;
  int bits;
};

using V4 = FixedPrefix<4>;
using V6 = FixedPrefix<16>;

// Ranges that the general tests below do not exclude: this network, shared address space,
// documentation, benchmarking and reserved.
constexpr V4 nonPublicIPv4Prefixes[] = {
    {{0, 0, 0, 0}, 8},       {{100, 64, 0, 0}, 10},  {{192, 0, 2, 0}, 24}, {{198, 18, 0, 0}, 15},
    {{198, 51, 100, 0}, 24}, {{203, 0, 113, 0}, 24}, {{240, 0, 0, 0}, 4},
};
// Benchmarking and the two documentation ranges.
constexpr V6 nonPublicIPv6Prefixes[] = {
    {{0x20, 0x01, 0x00, 0x02}, 48},
    {{0x20, 0x01, 0x0d, 0xb8}, 32},
    {{0x3f, 0xff}, 20},
};

// Bytes left out of an initialiser are zero, so {10} stands for 10.0.0.0.
constexpr V4 kPrivate4[] = {{{10}, 8}, {{172, 16}, 12}, {{192, 168}, 16}};
constexpr V4 kLoopback4 = {{127}, 8};
constexpr V4 kMulticast4 = {{224}, 4};
constexpr V4 kLinkLocal4 = {{169, 254}, 16};
constexpr V6 kPrivate6 = {{0xfc}, 7};
constexpr V6 kMulticast6 = {{0xff}, 8};
constexpr V6 kLinkLocal6 = {{0xfe, 0x80}, 10};

template <size_t N>
bool Contains(const FixedPrefix<N>& p, const std::array<uint8_t, N>& a) {
  int bits = p.bits;
  for (size_t i = 0; i < N && bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (p.bytes[i] & mask)) return false;
  }
  return true;
}

template <size_t N>
bool InAny(std::span<const FixedPrefix<N>> table, const std::array<uint8_t, N>& a) {
  return std::any_of(table.begin(), table.end(),
                     [&](const FixedPrefix<N>& p) { return Contains(p, a); });
}

bool PublicV4(const std::array<uint8_t, 4>& a) {
  if (a == std::array<uint8_t, 4>{0, 0, 0, 0} || a == std::array<uint8_t, 4>{255, 255, 255, 255}) {
    return false;
  }
  if (Contains(kLoopback4, a) || Contains(kMulticast4, a) || Contains(kLinkLocal4, a)) {
    return false;
  }
  if (InAny<4>(kPrivate4, a)) return false;
  return !InAny<4>(nonPublicIPv4Prefixes, a);
}

bool PublicV6(const boost::asio::ip::address_v6& v6) {
  std::array<uint8_t, 16> a = v6.to_bytes();
  if (v6.is_unspecified() || v6.is_loopback()) return false;
  if (Contains(kMulticast6, a) || Contains(kLinkLocal6, a) || Contains(kPrivate6, a)) {
    return false;
  }
  return !InAny<16>(nonPublicIPv6Prefixes, a);
}

}  // namespace

bool IsPublicUnicast(const boost::asio::ip::address& addr, bool want_ipv6) {
  if (addr.is_v6()) {
    const auto v6 = addr.to_v6();
    // A mapped address is refused whichever family is wanted, so a caller that would accept the
    // IPv4 address inside it must call Unmap first.
    if (v6.scope_id() != 0 || v6.is_v4_mapped() || !want_ipv6) return false;
    return PublicV6(v6);
  }
  if (want_ipv6) return false;
  return PublicV4(addr.to_v4().to_bytes());
}

}  // namespace velto::netaddr
