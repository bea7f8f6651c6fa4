// Splitting the kernel's TCP super-packets into whole packets and coalescing in-order segments
// into one: lengths, sequence numbers, identifiers and checksums, and the round trip.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/wireguard/offload.h"

namespace velto::wireguard {
namespace {

// A TCP packet with valid checksums: IPv4 (id `id`) or IPv6, ACK plus `extra` flags.
std::vector<uint8_t> TCPPacket(bool v6, uint32_t seq, size_t payload, uint16_t id = 7,
                               uint8_t extra = 0, uint8_t fill = 0) {
  const size_t ip = v6 ? 40 : 20, tcp = 32;  // 12 bytes of options (timestamps)
  std::vector<uint8_t> p(ip + tcp + payload);
  if (v6) {
    p[0] = 0x60;
    p[4] = static_cast<uint8_t>((tcp + payload) >> 8);
    p[5] = static_cast<uint8_t>(tcp + payload);
    p[6] = 6;
    p[7] = 64;
    p[8] = 0xfd, p[23] = 1, p[24] = 0xfd, p[39] = 2;
  } else {
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[4] = static_cast<uint8_t>(id >> 8);
    p[5] = static_cast<uint8_t>(id);
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = 6;
    p[12] = 10, p[15] = 1, p[16] = 10, p[19] = 2;
  }
  uint8_t* t = p.data() + ip;
  t[0] = 0x13, t[1] = 0x88, t[2] = 0xc0, t[3] = 0x01;  // 5000 -> 49153
  for (int i = 0; i < 4; ++i) t[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
  t[11] = 0x99;                                 // ack
  t[12] = 8 << 4;                               // 32-byte header
  t[13] = 0x10 | extra;                         // ACK
  t[14] = 0x01;                                 // window
  t[20] = 1, t[21] = 1, t[22] = 8, t[23] = 10;  // NOP NOP timestamps
  for (size_t i = 0; i < payload; ++i) p[ip + tcp + i] = static_cast<uint8_t>(fill + i * 7);
  // Checksums.
  if (!v6) {
    uint16_t c = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({p.data(), 20}, 0)));
    p[10] = static_cast<uint8_t>(c >> 8), p[11] = static_cast<uint8_t>(c);
  }
  const size_t len = tcp + payload;
  uint32_t sum = v6 ? ChecksumAdd({p.data() + 8, 32}, 0) : ChecksumAdd({p.data() + 12, 8}, 0);
  sum += 6 + static_cast<uint32_t>(len);
  sum = ChecksumAdd({t, len}, sum);
  uint16_t c = static_cast<uint16_t>(~ChecksumFold(sum));
  t[16] = static_cast<uint8_t>(c >> 8), t[17] = static_cast<uint8_t>(c);
  return p;
}

bool IPv4HeaderValid(std::span<const uint8_t> p) {
  return ChecksumFold(ChecksumAdd(p.first(20), 0)) == 0xffff;
}

struct Buffers {
  std::vector<std::vector<uint8_t>> store;
  std::vector<uint8_t*> ptrs;
  std::vector<size_t> sizes;
  explicit Buffers(size_t n, size_t size = 1600) : store(n, std::vector<uint8_t>(size)), sizes(n) {
    for (auto& s : store) ptrs.push_back(s.data());
  }
  std::vector<uint8_t> At(size_t i) const {
    return std::vector<uint8_t>(store[i].begin(), store[i].begin() + sizes[i]);
  }
};

class WireGuardOffload : public ::testing::TestWithParam<bool> {};

// What the peer's engine hands our TUN side: segments coalesced into one write, which the kernel
// would take as a super-packet; splitting it again (as the kernel's own side would) gives back the
// very same segments.
TEST_P(WireGuardOffload, CoalesceThenSplitGivesTheSegmentsBack) {
  const bool v6 = GetParam();
  std::vector<std::vector<uint8_t>> segs;
  for (int i = 0; i < 4; ++i) {
    segs.push_back(TCPPacket(v6, 1000 + i * 1200, i == 3 ? 500 : 1200, static_cast<uint16_t>(7 + i),
                             i == 3 ? 0x08 : 0, uint8_t(i)));
  }
  std::vector<std::span<const uint8_t>> views(segs.begin(), segs.end());
  std::vector<CoalescedGroup> groups;
  CoalesceTCP(views, groups);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].count, 4u);
  std::vector<uint8_t> out(65600);
  const size_t n = WriteGroup(views, groups[0], out.data());
  VnetHdr hdr;
  std::memcpy(&hdr, out.data(), sizeof hdr);
  EXPECT_EQ(hdr.gso_type, v6 ? kGsoTCPv6 : kGsoTCPv4);
  EXPECT_EQ(hdr.gso_size, 1200);
  EXPECT_EQ(hdr.flags, kVnetNeedsCsum);
  const size_t head = (v6 ? 40 : 20) + 32;
  EXPECT_EQ(hdr.hdr_len, head);
  EXPECT_EQ(n, kVnetHdrLen + head + 3 * 1200 + 500);

  Buffers b(8);
  const std::span<const uint8_t> super(out.data() + kVnetHdrLen, n - kVnetHdrLen);
  ASSERT_EQ(SplitPacket(hdr, super, b.ptrs, 1600, b.sizes), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(b.At(i), segs[i]);
    EXPECT_TRUE(TCPChecksumValid(b.At(i)));
    if (!v6) EXPECT_TRUE(IPv4HeaderValid(b.At(i)));
  }
}

TEST_P(WireGuardOffload, SplitsASuperPacketIntoMSSSegments) {
  const bool v6 = GetParam();
  // A 3000-byte super-packet with FIN and PSH, as the kernel sends with TSO: MSS 1400.
  auto big = TCPPacket(v6, 5, 3000, 40, 0x09);
  VnetHdr hdr{.flags = kVnetNeedsCsum,
              .gso_type = v6 ? kGsoTCPv6 : kGsoTCPv4,
              .hdr_len = static_cast<uint16_t>((v6 ? 40 : 20) + 32),
              .gso_size = 1400,
              .csum_start = static_cast<uint16_t>(v6 ? 40 : 20),
              .csum_offset = 16};
  Buffers b(8);
  ASSERT_EQ(SplitPacket(hdr, big, b.ptrs, 1600, b.sizes), 3u);
  const size_t ip = v6 ? 40 : 20;
  const size_t payloads[] = {1400, 1400, 200};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto seg = b.At(i);
    EXPECT_EQ(seg.size(), ip + 32 + payloads[i]);
    EXPECT_TRUE(TCPChecksumValid(seg));
    const uint32_t seq = uint32_t{seg[ip + 4]} << 24 | uint32_t{seg[ip + 5]} << 16 |
                         uint32_t{seg[ip + 6]} << 8 | seg[ip + 7];
    EXPECT_EQ(seq, 5 + 1400 * i);
    // FIN and PSH only on the last.
    EXPECT_EQ(seg[ip + 13] & 0x09, i == 2 ? 0x09 : 0);
    if (!v6) {
      EXPECT_TRUE(IPv4HeaderValid(seg));
      EXPECT_EQ(seg[5], 40 + i);  // identifiers count up
    }
    // The payload bytes are the super-packet's, in order.
    EXPECT_EQ(std::memcmp(seg.data() + ip + 32, big.data() + ip + 32 + 1400 * i, payloads[i]), 0);
  }
  // Too few buffers, or a segment larger than one, is refused rather than cut.
  EXPECT_EQ(SplitPacket(hdr, big, std::span(b.ptrs).first(2), 1600, b.sizes), 0u);
  EXPECT_EQ(SplitPacket(hdr, big, b.ptrs, 1000, b.sizes), 0u);
}

INSTANTIATE_TEST_SUITE_P(Families, WireGuardOffload, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IPv6" : "IPv4"; });

TEST(WireGuardOffloadCoalesce, OnlyInOrderSegmentsOfOneFlowWithValidChecksums) {
  auto a = TCPPacket(false, 100, 1000, 1);
  auto b = TCPPacket(false, 1100, 1000, 2);
  auto gap = TCPPacket(false, 3100, 1000, 3);  // not right after b
  auto bad = TCPPacket(false, 4100, 1000, 4);
  bad[60] ^= 1;  // payload damaged: checksum no longer valid
  auto pushed = TCPPacket(false, 5100, 1000, 5, 0x08);
  auto after = TCPPacket(false, 6100, 1000, 6);
  auto longer = TCPPacket(false, 7100, 1200, 7);  // larger than the group's segments
  std::vector<std::vector<uint8_t>> pkts = {a, b, gap, bad, pushed, after, longer};
  std::vector<std::span<const uint8_t>> views(pkts.begin(), pkts.end());
  std::vector<CoalescedGroup> groups;
  CoalesceTCP(views, groups);
  std::vector<size_t> counts;
  for (const auto& g : groups) counts.push_back(g.count);
  // a+b | gap | bad | pushed (a push ends a group; it cannot start one that takes more) |
  // after+? no: longer is larger than after's size.
  EXPECT_EQ(counts, (std::vector<size_t>{2, 1, 1, 1, 1, 1}));
  // A single packet goes out with an empty header.
  std::vector<uint8_t> out(70000);
  const size_t n = WriteGroup(views, groups[1], out.data());
  EXPECT_EQ(n, kVnetHdrLen + gap.size());
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + kVnetHdrLen),
            std::vector<uint8_t>(kVnetHdrLen, 0));
}

TEST(WireGuardOffloadSplit, WholePacketGetsItsChecksumFinished) {
  auto p = TCPPacket(false, 1, 100);
  // The kernel leaves the pseudo-header sum in the field and asks for the rest.
  const uint32_t pseudo = ChecksumAdd({p.data() + 12, 8}, 0) + 6 + 132;
  const uint16_t partial = ChecksumFold(pseudo);
  p[36] = static_cast<uint8_t>(partial >> 8), p[37] = static_cast<uint8_t>(partial);
  VnetHdr hdr{.flags = kVnetNeedsCsum, .csum_start = 20, .csum_offset = 16};
  Buffers b(1);
  ASSERT_EQ(SplitPacket(hdr, p, b.ptrs, 1600, b.sizes), 1u);
  EXPECT_TRUE(TCPChecksumValid(b.At(0)));
}

}  // namespace
}  // namespace velto::wireguard
