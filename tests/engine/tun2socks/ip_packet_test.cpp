// Reading and rewriting packets: what a packet is, TCP rewrites with incrementally updated
// checksums (whole and pseudo-header only) that rewrite back to the original bytes, the resets a
// host answers with, UDP checksums, and UDP datagrams cut into fragments.
#include "engine/tun2socks/ip_packet.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/tun2socks/checksum.h"

namespace velto::tun2socks {
namespace {

using packet::MakeAddrPort;

void TPut16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint16_t TBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t TBe32(const uint8_t* p) { return (uint32_t(TBe16(p)) << 16) | TBe16(p + 2); }

// A TCP segment with valid checksums.
std::vector<uint8_t> MakeTCP(const std::string& src, uint16_t sport, const std::string& dst,
                             uint16_t dport, uint8_t flags, size_t payload = 0, uint32_t seq = 1000,
                             uint32_t ack = 0) {
  auto s = FromAddrPort(MakeAddrPort(src, sport));
  auto d = FromAddrPort(MakeAddrPort(dst, dport));
  const size_t ip = s.v6 ? 40 : 20;
  std::vector<uint8_t> p(ip + 20 + payload);
  if (s.v6) {
    p[0] = 0x60;
    TPut16(&p[4], static_cast<uint16_t>(20 + payload));
    p[6] = 6;
    p[7] = 64;
    std::memcpy(&p[8], s.addr.data(), 16);
    std::memcpy(&p[24], d.addr.data(), 16);
  } else {
    p[0] = 0x45;
    TPut16(&p[2], static_cast<uint16_t>(p.size()));
    TPut16(&p[4], 0x1234);
    p[8] = 64;
    p[9] = 6;
    std::memcpy(&p[12], s.addr.data(), 4);
    std::memcpy(&p[16], d.addr.data(), 4);
  }
  uint8_t* t = &p[ip];
  TPut16(t, sport);
  TPut16(t + 2, dport);
  t[4] = static_cast<uint8_t>(seq >> 24);
  t[5] = static_cast<uint8_t>(seq >> 16);
  t[6] = static_cast<uint8_t>(seq >> 8);
  t[7] = static_cast<uint8_t>(seq);
  t[8] = static_cast<uint8_t>(ack >> 24);
  t[9] = static_cast<uint8_t>(ack >> 16);
  t[10] = static_cast<uint8_t>(ack >> 8);
  t[11] = static_cast<uint8_t>(ack);
  t[12] = 5 << 4;
  t[13] = flags;
  TPut16(t + 14, 65535);
  for (size_t i = 0; i < payload; i++) t[20 + i] = static_cast<uint8_t>(i * 13 + 7);
  FixTCPChecksums(p, ParsePacket(p));
  return p;
}

bool IPv4HeaderValid(std::span<const uint8_t> p) { return Checksum(p.first(20)) == 0; }

// The folded pseudo-header sum the kernel leaves in a NEEDS_CSUM segment's checksum field.
uint16_t PseudoPart(std::span<const uint8_t> p, const PacketInfo& i) {
  uint32_t s = ChecksumAdd(0, p.subspan(i.SrcOff(), i.AddrLen() * 2));
  s += 6 + static_cast<uint32_t>(i.end - i.l4);
  return static_cast<uint16_t>(~ChecksumFinish(s));
}

TEST(IPPacket, ParseTellsWhatAPacketIs) {
  auto tcp4 = MakeTCP("10.0.0.2", 40000, "192.0.2.1", 80, kTCPSyn);
  auto tcp6 = MakeTCP("fd00::2", 40000, "2001:db8::1", 443, kTCPSyn | kTCPAck, 10);
  std::vector<uint8_t> frag4 = tcp4;
  TPut16(&frag4[6], 0x2000);  // more fragments
  std::vector<uint8_t> later4 = tcp4;
  TPut16(&later4[6], 0x0003);  // offset 24
  std::vector<uint8_t> icmp4 = tcp4;
  icmp4[9] = 1;
  std::vector<uint8_t> gre4 = tcp4;
  gre4[9] = 47;
  // IPv6 behind extension headers: hop-by-hop then UDP; hop-by-hop then an MLD report (the
  // kernel's own); a fragment header; a neighbour solicitation.
  auto v6with = [&](std::vector<uint8_t> ext, uint8_t first, std::vector<uint8_t> tail) {
    std::vector<uint8_t> p(40);
    p[0] = 0x60;
    p[6] = first;
    p[7] = 255;
    p.insert(p.end(), ext.begin(), ext.end());
    p.insert(p.end(), tail.begin(), tail.end());
    TPut16(&p[4], static_cast<uint16_t>(p.size() - 40));
    return p;
  };
  std::vector<uint8_t> udp8 = {0, 53, 0, 53, 0, 8, 0, 0};
  auto hbh_udp = v6with({17, 0, 0, 0, 0, 0, 0, 0}, 0, udp8);
  auto hbh_mld = v6with({58, 0, 5, 2, 0, 0, 1, 0}, 0, {143, 0, 0, 0, 0, 0, 0, 0});
  auto frag6 = v6with({17, 0, 0, 1, 0, 0, 0, 9}, 44, udp8);
  auto ns6 = v6with({}, 58, {135, 0, 0, 0, 0, 0, 0, 0});
  auto echo6 = v6with({}, 58, {128, 0, 0, 0, 0, 0, 0, 0});
  auto udp6 = v6with({}, 17, udp8);
  std::vector<uint8_t> short4(tcp4.begin(), tcp4.begin() + 30);

  struct Case {
    const char* where;
    const std::vector<uint8_t>& pkt;
    PacketKind kind;
    uint8_t protocol;
  } cases[] = {
      {"IPv4 TCP", tcp4, PacketKind::kTCP, 6},
      {"IPv6 TCP", tcp6, PacketKind::kTCP, 6},
      {"IPv4 first fragment", frag4, PacketKind::kFragment, 6},
      {"IPv4 later fragment", later4, PacketKind::kFragment, 6},
      {"ICMP", icmp4, PacketKind::kICMP, 1},
      {"GRE", gre4, PacketKind::kOtherProtocol, 47},
      {"hop-by-hop then UDP", hbh_udp, PacketKind::kExtension, 0},
      {"hop-by-hop then MLD report", hbh_mld, PacketKind::kNeighbor, 58},
      {"IPv6 fragment", frag6, PacketKind::kFragment, 17},
      {"neighbour solicitation", ns6, PacketKind::kNeighbor, 58},
      {"ICMPv6 echo", echo6, PacketKind::kICMP, 58},
      {"IPv6 UDP", udp6, PacketKind::kUDP, 17},
      {"cut short", short4, PacketKind::kMalformed, 0},
  };
  for (const Case& c : cases) {
    PacketInfo i = ParsePacket(c.pkt);
    EXPECT_EQ(i.kind, c.kind) << c.where;
    if (c.kind != PacketKind::kMalformed && c.kind != PacketKind::kExtension) {
      EXPECT_EQ(i.protocol, c.protocol) << c.where;
    }
  }
  PacketInfo f = ParsePacket(frag6);
  EXPECT_TRUE(f.more_fragments);
  EXPECT_EQ(f.frag_id, 9u);
  EXPECT_EQ(ParsePacket(later4).frag_offset, 24u);
  PacketInfo t = ParsePacket(tcp6);
  EXPECT_EQ(t.tcp_flags, kTCPSyn | kTCPAck);
  EXPECT_EQ(SourceOf(tcp6, t).String(), "[fd00::2]:40000");
  EXPECT_EQ(DestinationOf(tcp6, t).String(), "[2001:db8::1]:443");
}

TEST(IPPacket, TCPRewriteKeepsChecksumsAndRewritesBack) {
  struct Case {
    const char* where;
    std::string src, dst, fake, listener;
    bool needs_csum;
  } cases[] = {
      {"IPv4 whole", "10.0.0.2", "93.184.216.34", "198.19.255.2", "198.19.255.1", false},
      {"IPv4 partial", "10.0.0.2", "93.184.216.34", "198.19.255.2", "198.19.255.1", true},
      {"IPv6 whole", "fdfe:dcba:9876::ac13:2", "2001:db8::80", "fdfe:dcba:9876:ffff::2",
       "fdfe:dcba:9876:ffff::1", false},
      {"IPv6 partial", "fd00::2", "2606:4700::1111", "fdfe:dcba:9876:ffff::3",
       "fdfe:dcba:9876:ffff::1", true},
  };
  for (const Case& c : cases) {
    for (size_t payload : {size_t{0}, size_t{1}, size_t{1401}}) {
      SCOPED_TRACE(std::string(c.where) + " payload " + std::to_string(payload));
      std::vector<uint8_t> p = MakeTCP(c.src, 51234, c.dst, 443, kTCPAck, payload);
      PacketInfo info = ParsePacket(p);
      ASSERT_EQ(info.kind, PacketKind::kTCP);
      if (c.needs_csum) TPut16(&p[info.l4 + 16], PseudoPart(p, info));
      const std::vector<uint8_t> original = p;
      const RawEndpoint app = RawSource(p, info), dst = RawDestination(p, info);
      const RawEndpoint fake = FromAddrPort(MakeAddrPort(c.fake, 10007));
      const RawEndpoint listener = FromAddrPort(MakeAddrPort(c.listener, 1080));
      RewriteTCP(p, info, c.needs_csum, fake, listener);
      EXPECT_EQ(SourceOf(p, info).String(), ToAddrPort(fake).String());
      EXPECT_EQ(DestinationOf(p, info).String(), ToAddrPort(listener).String());
      if (!info.v6) EXPECT_TRUE(IPv4HeaderValid(p));
      if (c.needs_csum) {
        EXPECT_EQ(TBe16(&p[info.l4 + 16]), PseudoPart(p, info));
      } else {
        EXPECT_TRUE(TCPChecksumValid(p, info));
      }
      // The inverse mapping gives back the very bytes.
      RewriteTCP(p, info, c.needs_csum, app, dst);
      EXPECT_TRUE(p == original);
    }
  }
}

TEST(IPPacket, ResetsAnswerAsAHostWould) {
  // To an ACK: RST with its acknowledgement as sequence.
  auto ack = MakeTCP("10.0.0.2", 40000, "192.0.2.1", 80, kTCPAck, 5, 777, 4242);
  auto r = BuildReset(ack, ParsePacket(ack));
  PacketInfo ri = ParsePacket(r);
  ASSERT_EQ(ri.kind, PacketKind::kTCP);
  EXPECT_EQ(ri.tcp_flags, kTCPRst);
  EXPECT_EQ(TBe32(&r[ri.l4 + 4]), 4242u);
  EXPECT_EQ(SourceOf(r, ri).String(), "192.0.2.1:80");
  EXPECT_EQ(DestinationOf(r, ri).String(), "10.0.0.2:40000");
  EXPECT_TRUE(IPv4HeaderValid(r));
  EXPECT_TRUE(TCPChecksumValid(r, ri));
  // To a SYN: RST|ACK acknowledging the SYN.
  auto syn = MakeTCP("fd00::2", 40000, "2001:db8::1", 80, kTCPSyn, 0, 99);
  auto r6 = BuildReset(syn, ParsePacket(syn));
  PacketInfo r6i = ParsePacket(r6);
  ASSERT_EQ(r6i.kind, PacketKind::kTCP);
  EXPECT_EQ(r6i.tcp_flags, kTCPRst | kTCPAck);
  EXPECT_EQ(TBe32(&r6[r6i.l4 + 8]), 100u);
  EXPECT_TRUE(TCPChecksumValid(r6, r6i));
  // A reset is never answered.
  auto rst = MakeTCP("10.0.0.2", 40000, "192.0.2.1", 80, kTCPRst);
  EXPECT_TRUE(BuildReset(rst, ParsePacket(rst)).empty());
}

TEST(IPPacket, UDPChecksumsAndFragments) {
  std::atomic<uint32_t> id{0};
  std::vector<uint8_t> payload(4000);
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<uint8_t>(i * 31);
  for (const char* fam : {"4", "6"}) {
    SCOPED_TRACE(fam);
    const bool v6 = fam[0] == '6';
    auto src = MakeAddrPort(v6 ? "2001:db8::1" : "192.0.2.1", 5353);
    auto dst = MakeAddrPort(v6 ? "fd00::2" : "10.0.0.2", 40000);
    auto whole = BuildUDPFragments(src, dst, std::span(payload).first(100), 1500, id);
    ASSERT_TRUE(whole) << whole.error().Message();
    ASSERT_EQ(whole->size(), 1u);
    std::vector<uint8_t>& w = (*whole)[0];
    PacketInfo wi = ParsePacket(w);
    ASSERT_EQ(wi.kind, PacketKind::kUDP);
    EXPECT_TRUE(UDPChecksumValid(w, wi));
    w[wi.l4 + 9] ^= 1;
    EXPECT_FALSE(UDPChecksumValid(w, wi));
    TPut16(&w[wi.l4 + 6], 0);  // no checksum: allowed in IPv4 only
    EXPECT_EQ(UDPChecksumValid(w, wi), !v6);

    auto frags = BuildUDPFragments(src, dst, payload, 1500, id);
    ASSERT_TRUE(frags) << frags.error().Message();
    ASSERT_EQ(frags->size(), 3u);
    std::vector<uint8_t> joined;
    for (size_t k = 0; k < frags->size(); k++) {
      const auto& f = (*frags)[k];
      EXPECT_LE(f.size(), 1500u);
      PacketInfo fi = ParsePacket(f);
      ASSERT_EQ(fi.kind, PacketKind::kFragment);
      EXPECT_EQ(fi.protocol, 17);
      EXPECT_EQ(fi.frag_offset, joined.size());
      EXPECT_EQ(fi.more_fragments, k + 1 < frags->size());
      if (!v6) EXPECT_TRUE(IPv4HeaderValid(f));
      joined.insert(joined.end(), f.begin() + static_cast<ptrdiff_t>(fi.l4), f.end());
    }
    ASSERT_EQ(joined.size(), 8 + payload.size());
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), joined.begin() + 8));
  }
}

}  // namespace
}  // namespace velto::tun2socks
