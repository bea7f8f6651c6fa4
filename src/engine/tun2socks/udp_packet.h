// Whole IPv4 and IPv6 UDP packets, with their checksums, for datagrams the runtime writes into
// the TUN device without passing them through the user-space stack.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/interfaces/flow.h"

namespace velto::tun2socks {

using packet::AddrPort;
using packet::MakeAddrPort;

// Builds the packet: an IPv4-mapped address counts as IPv4. Errors: "invalid udp packet addresses
// src=%s dst=%s", "udp packet address families differ src=%s dst=%s", "udp packet exceeds tun mtu
// bytes=%d mtu=%d", "udp packet exceeds ipv4 maximum bytes=%d", "udp packet exceeds ipv6 payload
// maximum bytes=%d". An IPv4 packet's identification is the low 16 bits of ++*ipv4_id; TTL and
// hop limit are 64; a UDP checksum that computes to 0 is written as 0xFFFF.
Result<std::vector<uint8_t>> buildUDPPacket(const AddrPort& src, const AddrPort& dst,
                                            std::span<const uint8_t> payload, uint32_t mtu,
                                            std::atomic<uint32_t>& ipv4_id);

}  // namespace velto::tun2socks
