// Reading and rewriting the IP packets that cross the stack: what a packet from the TUN is (TCP,
// UDP, a fragment, an ICMP message, something to drop), the in-place rewrite of a TCP segment's
// addresses and ports with checksums updated incrementally (RFC 1624), and the resets the stack
// answers with.
//
// A segment the kernel handed over with NEEDS_CSUM (the virtio-net header's flag 1) carries only
// the pseudo-header part of its TCP checksum, which the kernel completes later: a rewrite then
// updates that part for the addresses and leaves the ports, which the kernel's own sum covers.
// Without the flag the checksum is whole and a rewrite updates it for addresses and ports.
// Segmentation (GSO type and size) is left as it is: a 64 KiB segment is rewritten once.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "engine/interfaces/flow.h"

namespace velto::tun2socks {

inline constexpr uint8_t kNeedsCsum = 1;  // virtio-net header flag: checksum to be completed

enum class PacketKind : uint8_t {
  kTCP,
  kUDP,
  kFragment,       // an IPv4 or IPv6 fragment (first or later); Protocol says of what
  kICMP,           // an ICMP or ICMPv6 message the stack does not serve
  kNeighbor,       // ICMPv6 router or neighbour discovery the kernel sends on the link itself
  kExtension,      // IPv6 with an extension header other than a fragment header
  kOtherProtocol,  // any other transport protocol
  kMalformed,
};

// TCP flags.
inline constexpr uint8_t kTCPFin = 0x01, kTCPSyn = 0x02, kTCPRst = 0x04, kTCPAck = 0x10;

// What ParsePacket found. Offsets are into the packet.
struct PacketInfo {
  PacketKind kind = PacketKind::kMalformed;
  bool v6 = false;
  uint8_t protocol = 0;  // transport protocol number
  size_t l4 = 0;         // where the transport header (or the fragment's data) starts
  size_t end = 0;        // the IP packet's end (its length field), at most the bytes read
  // TCP only.
  uint8_t tcp_flags = 0;
  size_t tcp_header_len = 0;
  // Fragments only.
  uint32_t frag_id = 0;
  uint32_t frag_offset = 0;  // in bytes
  bool more_fragments = false;

  size_t AddrLen() const { return v6 ? 16 : 4; }
  size_t SrcOff() const { return v6 ? 8 : 12; }
  size_t DstOff() const { return v6 ? 24 : 16; }
};

PacketInfo ParsePacket(std::span<const uint8_t> pkt);

// The packet's source and destination address and port (for TCP and UDP).
packet::AddrPort SourceOf(std::span<const uint8_t> pkt, const PacketInfo& info);
packet::AddrPort DestinationOf(std::span<const uint8_t> pkt, const PacketInfo& info);

// Raw address bytes (4 or 16) with a port: the NAT table's key form.
struct RawEndpoint {
  std::array<uint8_t, 16> addr{};
  uint16_t port = 0;
  bool v6 = false;
  bool operator==(const RawEndpoint&) const = default;
};
RawEndpoint RawSource(std::span<const uint8_t> pkt, const PacketInfo& info);
RawEndpoint RawDestination(std::span<const uint8_t> pkt, const PacketInfo& info);
packet::AddrPort ToAddrPort(const RawEndpoint& e);
RawEndpoint FromAddrPort(const packet::AddrPort& a);

// Rewrites a TCP segment's source and destination in place (of the packet's own family), with
// the IPv4 header checksum and the TCP checksum updated as the header's flags say (above).
void RewriteTCP(std::span<uint8_t> pkt, const PacketInfo& info, bool needs_csum,
                const RawEndpoint& src, const RawEndpoint& dst);

// Whether the TCP checksum of a whole segment (no NEEDS_CSUM) is right.
bool TCPChecksumValid(std::span<const uint8_t> pkt, const PacketInfo& info);
// Whether a UDP datagram's checksum is right: an IPv4 zero means none; zero in IPv6 is wrong.
bool UDPChecksumValid(std::span<const uint8_t> pkt, const PacketInfo& info);
// Computes and stores the IPv4 header checksum and the whole TCP checksum (tests, fuzzing).
void FixTCPChecksums(std::span<uint8_t> pkt, const PacketInfo& info);

// The reset a host answers a segment with (RFC 9293 3.10.7.1): to a segment with ACK, RST with
// its acknowledgement as sequence; otherwise RST|ACK acknowledging it. From the segment's
// destination to its source. Empty for a segment that is itself a reset.
std::vector<uint8_t> BuildReset(std::span<const uint8_t> pkt, const PacketInfo& info);

// A bare RST from `from` to `to` with the given sequence number (ending a flow the stack closes).
std::vector<uint8_t> BuildResetFrom(const RawEndpoint& from, const RawEndpoint& to, uint32_t seq);
// The sequence number that follows a segment (its sequence, payload, SYN and FIN).
uint32_t NextSequence(std::span<const uint8_t> pkt, const PacketInfo& info);

// IPv4 or IPv6 packets carrying one UDP datagram from src to dst, fragmented to fit mtu when the
// whole one does not (IPv6 fragment headers; IPv4 fragments of one identification).
Result<std::vector<std::vector<uint8_t>>> BuildUDPFragments(const packet::AddrPort& src,
                                                            const packet::AddrPort& dst,
                                                            std::span<const uint8_t> payload,
                                                            uint32_t mtu,
                                                            std::atomic<uint32_t>& ip_id);

}  // namespace velto::tun2socks
