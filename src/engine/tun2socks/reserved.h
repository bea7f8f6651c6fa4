// The stack's reserved addresses, on-link on the TUN, which the stack puts there itself: the
// listener that terminates every application TCP flow, and the fake sources under which the
// flows reach it. They sit beside the interface prefixes of the connect specs (198.19.0.1/30,
// fdfe:dcba:9876::ac13:1/126) and outside the fake-IP pools (198.18.0.0/16, fd00::/96). An
// application packet addressed into these ranges is dropped.
//
// The addresses are added with RTM_NEWADDR (never SIOCSIFADDR, which would replace the plan's
// address on the link) in the network namespace of the calling thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "engine/tun2socks/ip_packet.h"

namespace velto::tun2socks {

// 198.19.255.0/24: the listener .1, fake sources from .2 on.
inline constexpr std::array<uint8_t, 4> kReservedV4 = {198, 19, 255, 0};
inline constexpr int kReservedV4Bits = 24;
// fdfe:dcba:9876:ffff::/64: the listener ::1, fake sources from ::2 on.
inline constexpr std::array<uint8_t, 8> kReservedV6 = {0xfd, 0xfe, 0xdc, 0xba,
                                                       0x98, 0x76, 0xff, 0xff};
inline constexpr int kReservedV6Bits = 64;
inline constexpr int kFakeSources = 4;  // per family; 45,000 ports each

// The listener's address (host 1) and the i-th fake source (host 2 + i) of a family.
std::array<uint8_t, 16> ReservedHost(bool v6, uint32_t host);
bool InReserved(const RawEndpoint& e);

// Adds (or removes) the listener's address of the family, with the reserved prefix, on the
// interface; IPv6 without duplicate address detection, so that it serves at once. An address
// already there counts as added; one already gone as removed. The prefix's on-link route is
// given the quickack metric (the listener acknowledges every segment as it arrives); it goes
// with the address.
velto::Status AddReservedAddress(const std::string& ifname, bool v6);
velto::Status RemoveReservedAddress(const std::string& ifname, bool v6);

}  // namespace velto::tun2socks
