/*
 * Classifies raw IP packets and builds or rewrites them. ParsePacket checks lengths and fills a
 * PacketInfo, whose offsets the other functions index with no further bounds checks, so they need
 * a packet already parsed to the kind they handle. RewriteTCP adjusts checksums by the difference
 * of the changed words, while FixTCPChecksums sums everything anew. Resets are built from a parsed
 * segment, real or made up for the purpose, and UDP fragments are cut from one complete packet.
 */
#include "engine/tun2socks/ip_packet.h"

#include <cstring>

#include "engine/tun2socks/checksum.h"
#include "engine/tun2socks/udp_packet.h"

namespace velto::tun2socks {

namespace {

uint16_t IpBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t IpBe32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
void IpPut16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void IpPut32(uint8_t* p, uint32_t v) {
  IpPut16(p, static_cast<uint16_t>(v >> 16));
  IpPut16(p + 2, static_cast<uint16_t>(v));
}

// Adds the carries back in until 16 bits remain. One pass may not do: 0x1ffff becomes 0x10000,
// then 1.
uint16_t IpFold(uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(s);
}

// The RFC 1624 difference of replacing the words of `from` by those of `to` (same length, even).
uint32_t IpDelta(const uint8_t* from, const uint8_t* to, size_t len) {
  // Changing 0x0a00 to 0x0a01 adds 0xf5ff + 0x0a01 = 0x10000, which folds to 1, the difference. A
  // word adds at most 0x1fffe, so the 18 words of an IPv6 rewrite stay far below 32 bits.
  uint32_t d = 0;
  for (size_t i = 0; i < len; i += 2) {
    d += static_cast<uint16_t>(~IpBe16(from + i)) + uint32_t(IpBe16(to + i));
  }
  return d;
}

// ICMPv6 types of the link's own control traffic: multicast listener queries and reports, router
// and neighbour discovery.
bool IsLinkControl(uint8_t type) {
  return (type >= 130 && type <= 132) || (type >= 133 && type <= 137) || type == 143;
}

// Needs end, l4 and protocol set. A return before kind is assigned leaves the packet kMalformed.
void ParseTransport(std::span<const uint8_t> p, PacketInfo& info) {
  const size_t room = info.end - info.l4;
  switch (info.protocol) {
    case 6: {
      if (room < 20) return;
      // The high nibble counts 4-byte words: 0x50 gives 20 bytes, the minimum.
      const size_t doff = size_t(p[info.l4 + 12] >> 4) * 4;
      if (doff < 20 || doff > room) return;
      info.tcp_header_len = doff;
      info.tcp_flags = p[info.l4 + 13];
      info.kind = PacketKind::kTCP;
      return;
    }
    case 17: {
      if (room < 8) return;
      const size_t ulen = IpBe16(&p[info.l4 + 4]);
      if (ulen < 8 || ulen > room) return;
      info.end = info.l4 + ulen;  // IPv4 padding past the datagram is not part of it
      info.kind = PacketKind::kUDP;
      return;
    }
    default:
      info.kind = PacketKind::kOtherProtocol;
  }
}

// The sum is left unfolded, as a start value to which the callers add the segment itself.
uint32_t PseudoSum(std::span<const uint8_t> p, const PacketInfo& info, size_t l4_len) {
  uint32_t s = ChecksumAdd(0, p.subspan(info.SrcOff(), info.AddrLen() * 2));
  return s + info.protocol + static_cast<uint32_t>(l4_len >> 16) +
         static_cast<uint32_t>(l4_len & 0xffff);
}

}  // namespace

PacketInfo ParsePacket(std::span<const uint8_t> p) {
  PacketInfo info;
  const size_t n = p.size();
  if (n < 1) return info;
  const uint8_t ver = p[0] >> 4;
  if (ver == 4) {
    if (n < 20) return info;
    const size_t ihl = size_t(p[0] & 0x0f) * 4;
    const size_t tot = IpBe16(&p[2]);
    if (ihl < 20 || tot < ihl || tot > n) return info;
    info.end = tot;
    info.l4 = ihl;
    info.protocol = p[9];
    const uint16_t frag = IpBe16(&p[6]);
    // The mask takes the offset and the more-fragments bit but not don't-fragment, so a whole
    // packet with DF set goes on to the transport. 0x20b9 is offset 185 * 8 = 1480 with more to
    // come.
    if ((frag & 0x3fff) != 0) {
      info.kind = PacketKind::kFragment;
      info.frag_id = IpBe16(&p[4]);
      info.frag_offset = uint32_t(frag & 0x1fff) * 8;
      info.more_fragments = (frag & 0x2000) != 0;
      return info;
    }
    if (info.protocol == 1) {
      info.kind = PacketKind::kICMP;
      return info;
    }
    ParseTransport(p, info);
    return info;
  }
  if (ver != 6 || n < 40) return info;
  info.v6 = true;
  info.end = 40 + size_t(IpBe16(&p[4]));
  if (info.end > n) return info;
  uint8_t nh = p[6];
  size_t off = 40;
  bool extension = false;
  // Each extension header moves off on by at least 8 bytes and must end within info.end, so the
  // walk terminates.
  for (;;) {
    if (nh == 0 || nh == 43 || nh == 60) {
      if (off + 2 > info.end) return info;
      // The length byte counts 8-byte units beyond the first: 0 means 8 bytes, 1 means 16.
      const size_t len = (size_t(p[off + 1]) + 1) * 8;
      if (off + len > info.end) return info;
      extension = true;
      nh = p[off];
      off += len;
      continue;
    }
    if (nh == 44) {
      if (off + 8 > info.end) return info;
      // The Reassembler keeps only the fixed 40-byte header and writes the protocol into its byte
      // 6, so it could not rebuild a packet with another extension header in front.
      if (extension) {
        info.kind = PacketKind::kExtension;
        return info;
      }
      info.kind = PacketKind::kFragment;
      info.protocol = p[off];
      const uint16_t f = IpBe16(&p[off + 2]);
      // The upper 13 bits count 8-byte units, so masking alone gives bytes: 0x05a9 is offset 1448
      // with more to come.
      info.frag_offset = f & 0xfff8;
      info.more_fragments = (f & 1) != 0;
      info.frag_id = IpBe32(&p[off + 4]);
      info.l4 = off + 8;
      return info;
    }
    break;
  }
  info.protocol = nh;
  info.l4 = off;
  if (nh == 58) {
    if (off >= info.end) return info;
    info.kind = IsLinkControl(p[off]) ? PacketKind::kNeighbor : PacketKind::kICMP;
    // Link control keeps its kind behind an extension header, since multicast listener reports
    // carry a hop-by-hop option.
    if (extension && info.kind != PacketKind::kNeighbor) info.kind = PacketKind::kExtension;
    return info;
  }
  if (extension) {
    info.kind = PacketKind::kExtension;
    return info;
  }
  ParseTransport(p, info);
  return info;
}

// Only for TCP and UDP: in a fragment l4 points at data, which need not start with ports.
RawEndpoint RawSource(std::span<const uint8_t> p, const PacketInfo& info) {
  RawEndpoint e;
  e.v6 = info.v6;
  // An IPv4 address fills the first 4 bytes and the rest stay zero; equality and the NAT table's
  // hash cover all 16.
  std::memcpy(e.addr.data(), &p[info.SrcOff()], info.AddrLen());
  e.port = IpBe16(&p[info.l4]);
  return e;
}

RawEndpoint RawDestination(std::span<const uint8_t> p, const PacketInfo& info) {
  RawEndpoint e;
  e.v6 = info.v6;
  std::memcpy(e.addr.data(), &p[info.DstOff()], info.AddrLen());
  e.port = IpBe16(&p[info.l4 + 2]);
  return e;
}

packet::AddrPort ToAddrPort(const RawEndpoint& e) {
  netaddr::IPText ip;
  ip.v6 = e.v6;
  ip.bytes = e.addr;
  return packet::AddrPort{.ip = packet::Unmap(ip), .port = e.port};
}

RawEndpoint FromAddrPort(const packet::AddrPort& a) {
  RawEndpoint e;
  // Without an address the result is all zero, and the port is dropped too.
  if (!a.ip) return e;
  netaddr::IPText ip = packet::Unmap(*a.ip);
  e.v6 = ip.v6;
  e.addr = ip.bytes;
  e.port = a.port;
  return e;
}

packet::AddrPort SourceOf(std::span<const uint8_t> p, const PacketInfo& info) {
  return ToAddrPort(RawSource(p, info));
}
packet::AddrPort DestinationOf(std::span<const uint8_t> p, const PacketInfo& info) {
  return ToAddrPort(RawDestination(p, info));
}

void RewriteTCP(std::span<uint8_t> p, const PacketInfo& info, bool needs_csum,
                const RawEndpoint& src, const RawEndpoint& dst) {
  const size_t alen = info.AddrLen();
  uint8_t* s = &p[info.SrcOff()];
  uint8_t* d = &p[info.DstOff()];
  uint8_t* t = &p[info.l4];
  // Both differences must be taken before the copies below overwrite the old addresses and ports.
  const uint32_t addr_delta = IpDelta(s, src.addr.data(), alen) + IpDelta(d, dst.addr.data(), alen);
  uint8_t ports[4];
  IpPut16(ports, src.port);
  IpPut16(ports + 2, dst.port);
  const uint32_t port_delta = IpDelta(t, ports, 4);
  std::memcpy(s, src.addr.data(), alen);
  std::memcpy(d, dst.addr.data(), alen);
  std::memcpy(t, ports, 4);
  if (!info.v6) {
    const uint16_t c = IpBe16(&p[10]);
    // The stored field is a complement, so it is inverted, adjusted and inverted back. With 0x1234
    // and an address word going from 1 to 2: 0xedcb + 0x10000 folds to 0xedcc, stored as 0x1233.
    // Ports are not part of this header.
    IpPut16(&p[10], static_cast<uint16_t>(~IpFold(uint16_t(~c) + addr_delta)));
  }
  const uint16_t c = IpBe16(t + 16);
  if (needs_csum) {
    // The field holds the folded pseudo-header sum, not its complement.
    IpPut16(t + 16, IpFold(c + addr_delta));
  } else {
    IpPut16(t + 16, static_cast<uint16_t>(~IpFold(uint16_t(~c) + addr_delta + port_delta)));
  }
}

bool TCPChecksumValid(std::span<const uint8_t> p, const PacketInfo& info) {
  const size_t len = info.end - info.l4;
  uint32_t s = ChecksumAdd(PseudoSum(p, info, len), p.subspan(info.l4, len));
  // The sum includes the stored checksum, so a correct segment comes to all ones.
  return IpFold(s) == 0xffff;
}

bool UDPChecksumValid(std::span<const uint8_t> p, const PacketInfo& info) {
  const uint16_t field = IpBe16(&p[info.l4 + 6]);
  if (field == 0) return !info.v6;
  // ParseTransport has cut end to the UDP length, so trailing padding is not summed.
  const size_t len = info.end - info.l4;
  uint32_t s = ChecksumAdd(PseudoSum(p, info, len), p.subspan(info.l4, len));
  return IpFold(s) == 0xffff;
}

void FixTCPChecksums(std::span<uint8_t> p, const PacketInfo& info) {
  if (!info.v6) {
    // The field must be zero while it is summed, or the old value would count; the same holds for
    // the TCP field below.
    IpPut16(&p[10], 0);
    IpPut16(&p[10], Checksum(p.first(info.l4)));
  }
  const size_t len = info.end - info.l4;
  IpPut16(&p[info.l4 + 16], 0);
  IpPut16(&p[info.l4 + 16], Checksum(p.subspan(info.l4, len), PseudoSum(p, info, len)));
}

std::vector<uint8_t> BuildReset(std::span<const uint8_t> p, const PacketInfo& info) {
  // Answering a reset with a reset could set two hosts replying to each other without end.
  if ((info.tcp_flags & kTCPRst) != 0) return {};
  const uint8_t* t = &p[info.l4];
  const uint32_t seq = IpBe32(t + 4), ack = IpBe32(t + 8);
  const size_t ip_len = info.v6 ? 40 : 20;
  std::vector<uint8_t> out(ip_len + 20);
  uint8_t* h = out.data();
  const size_t alen = info.AddrLen();
  if (info.v6) {
    h[0] = 0x60;
    IpPut16(h + 4, 20);
    h[6] = 6;
    h[7] = 64;
  } else {
    h[0] = 0x45;
    IpPut16(h + 2, static_cast<uint16_t>(out.size()));
    h[8] = 64;
    h[9] = 6;
  }
  // Keeps family and protocol for the offsets and the pseudo-header, but the answer has neither IP
  // options nor payload, so l4 and end are its own.
  PacketInfo oi = info;
  oi.l4 = ip_len;
  oi.end = out.size();
  std::memcpy(h + oi.SrcOff(), &p[info.DstOff()], alen);
  std::memcpy(h + oi.DstOff(), &p[info.SrcOff()], alen);
  uint8_t* r = h + ip_len;
  std::memcpy(r, t + 2, 2);
  std::memcpy(r + 2, t, 2);
  if ((info.tcp_flags & kTCPAck) != 0) {
    IpPut32(r + 4, ack);
    r[13] = kTCPRst;
  } else {
    // SYN and FIN each take one sequence number: a bare SYN with sequence 1000 is acknowledged
    // with 1001. The unsigned sum wraps as TCP sequence numbers do.
    uint32_t seg_len = static_cast<uint32_t>(info.end - info.l4 - info.tcp_header_len);
    if (info.tcp_flags & kTCPSyn) ++seg_len;
    if (info.tcp_flags & kTCPFin) ++seg_len;
    IpPut32(r + 8, seq + seg_len);
    r[13] = kTCPRst | kTCPAck;
  }
  r[12] = 5 << 4;
  FixTCPChecksums(out, oi);
  return out;
}

// 1460 bytes at sequence 5000 give 6460, or 6461 with FIN.
uint32_t NextSequence(std::span<const uint8_t> p, const PacketInfo& info) {
  uint32_t n =
      IpBe32(&p[info.l4 + 4]) + static_cast<uint32_t>(info.end - info.l4 - info.tcp_header_len);
  if (info.tcp_flags & kTCPSyn) ++n;
  if (info.tcp_flags & kTCPFin) ++n;
  return n;
}

std::vector<uint8_t> BuildResetFrom(const RawEndpoint& from, const RawEndpoint& to, uint32_t seq) {
  // A segment from `to` to `from` carrying ACK `seq` is answered by exactly this reset.
  const size_t ip_len = from.v6 ? 40 : 20;
  std::vector<uint8_t> seg(ip_len + 20);
  uint8_t* h = seg.data();
  const size_t alen = from.v6 ? 16 : 4;
  if (from.v6) {
    h[0] = 0x60;
    IpPut16(h + 4, 20);
    h[6] = 6;
    std::memcpy(h + 8, to.addr.data(), alen);
    std::memcpy(h + 24, from.addr.data(), alen);
  } else {
    h[0] = 0x45;
    IpPut16(h + 2, static_cast<uint16_t>(seg.size()));
    h[9] = 6;
    std::memcpy(h + 12, to.addr.data(), alen);
    std::memcpy(h + 16, from.addr.data(), alen);
  }
  IpPut16(h + ip_len, to.port);
  IpPut16(h + ip_len + 2, from.port);
  IpPut32(h + ip_len + 8, seq);
  h[ip_len + 12] = 5 << 4;
  h[ip_len + 13] = kTCPAck;
  return BuildReset(seg, ParsePacket(seg));
}

Result<std::vector<std::vector<uint8_t>>> BuildUDPFragments(const packet::AddrPort& src,
                                                            const packet::AddrPort& dst,
                                                            std::span<const uint8_t> payload,
                                                            uint32_t mtu,
                                                            std::atomic<uint32_t>& ip_id) {
  // The whole datagram first (its checksum covers all of it), then cut.
  Result<std::vector<uint8_t>> whole = buildUDPPacket(src, dst, payload, 1u << 20, ip_id);
  if (!whole) return Fail(whole.error());
  std::vector<std::vector<uint8_t>> out;
  if (whole->size() <= mtu) {
    out.push_back(std::move(*whole));
    return out;
  }
  const bool v6 = ((*whole)[0] >> 4) == 6;
  const size_t hl = v6 ? 48 : 20;
  // Room for one 8-byte unit is the least that works: below it step would be 0 and the loop would
  // not advance, or mtu - hl would wrap.
  if (mtu < hl + 8) {
    return Fail(errors::Errorf("udp packet exceeds tun mtu bytes=%d mtu=%d", whole->size(), mtu));
  }
  // Fragments but the last must carry multiples of 8 bytes. An mtu of 1500 gives 1480 for IPv4,
  // and 1448 for IPv6 out of 1452.
  const size_t step = ((mtu - hl) / 8) * 8;
  // The cut data starts at the UDP header, so only the first fragment holds the ports.
  const uint8_t* data = whole->data() + (v6 ? 40 : 20);
  const size_t total = whole->size() - (v6 ? 40 : 20);
  // The plain IPv6 header has no identification, so one is drawn here for all fragments; IPv4
  // fragments copy the one in the whole packet's header.
  const uint32_t id6 = v6 ? ip_id.fetch_add(1) + 1 : 0;
  for (size_t at = 0; at < total; at += step) {
    const size_t len = std::min(step, total - at);
    const bool more = at + len < total;
    std::vector<uint8_t> f(hl + len);
    if (v6) {
      std::memcpy(f.data(), whole->data(), 40);
      IpPut16(&f[4], static_cast<uint16_t>(8 + len));
      f[6] = 44;
      f[40] = 17;
      // at is a multiple of 8, which leaves the low bits free for the flag: 1448 with more to come
      // is written as 1449.
      IpPut16(&f[42], static_cast<uint16_t>(at | (more ? 1 : 0)));
      IpPut32(&f[44], id6);
    } else {
      std::memcpy(f.data(), whole->data(), 20);
      IpPut16(&f[2], static_cast<uint16_t>(20 + len));
      // IPv4 stores units instead: 1480 becomes 185, or 0x20b9 with the flag.
      IpPut16(&f[6], static_cast<uint16_t>((at / 8) | (more ? 0x2000 : 0)));
      IpPut16(&f[10], 0);
      IpPut16(&f[10], Checksum(std::span<const uint8_t>(f.data(), 20)));
    }
    std::memcpy(f.data() + hl, data + at, len);
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace velto::tun2socks
