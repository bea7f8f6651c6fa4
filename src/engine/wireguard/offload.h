// The virtio-net header of a TUN device opened with IFF_VNET_HDR, and the two offload steps the
// engine does itself: splitting a TCP segmentation super-packet from the kernel into whole
// packets before they are sealed, and coalescing the in-order TCP segments of one flow that came
// out of the tunnel into one super-packet for the kernel. Pure functions over bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velto::wireguard {

struct VnetHdr {
  uint8_t flags = 0;     // kVnetNeedsCsum
  uint8_t gso_type = 0;  // kGsoNone, kGsoTCPv4, kGsoTCPv6
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;
};
static_assert(sizeof(VnetHdr) == 10);
inline constexpr size_t kVnetHdrLen = sizeof(VnetHdr);
inline constexpr uint8_t kVnetNeedsCsum = 1;
inline constexpr uint8_t kGsoNone = 0;
inline constexpr uint8_t kGsoTCPv4 = 1;
inline constexpr uint8_t kGsoTCPv6 = 4;

// One packet to hand on: its bytes live in the caller's buffer (`data`, `size`).
struct Segment {
  uint8_t* data = nullptr;
  size_t size = 0;
};

// Splits `packet` as `hdr` describes it into whole packets, each written to the next buffer of
// `out` (each of out_size bytes), and returns how many it wrote; 0 when the packet is malformed
// or does not fit. A packet without segmentation comes back as one, with a checksum the header
// asks for filled in.
size_t SplitPacket(const VnetHdr& hdr, std::span<const uint8_t> packet,
                   std::span<uint8_t* const> out, size_t out_size, std::span<size_t> sizes);

// The groups that CoalesceTCP makes: `count` packets from `first` on, written as one.
struct CoalescedGroup {
  size_t first = 0;
  size_t count = 0;
};

// Groups consecutive packets of `packets` that are in-order TCP segments of one flow with the
// same headers, valid checksums and equal sizes (the last may be shorter); `groups` gets one
// entry per write to make. A group of several is written by WriteGroup.
void CoalesceTCP(std::span<const std::span<const uint8_t>> packets,
                 std::vector<CoalescedGroup>& groups, size_t max_size = 65535);
// Writes the vnet header and the group's super-packet into `out` (at least kVnetHdrLen + the
// group's bytes) and returns the length written; a group of one gets a header with no offload.
size_t WriteGroup(std::span<const std::span<const uint8_t>> packets, const CoalescedGroup& group,
                  uint8_t* out);

// The Internet checksum helpers both steps use (exposed for tests).
uint32_t ChecksumAdd(std::span<const uint8_t> data, uint32_t sum);
uint16_t ChecksumFold(uint32_t sum);
// Whether a whole IPv4 or IPv6 TCP packet's TCP checksum is right.
bool TCPChecksumValid(std::span<const uint8_t> packet);

}  // namespace velto::wireguard
