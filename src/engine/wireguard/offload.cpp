/*
 * Splits large TCP packets from the TUN side into segments and joins runs of segments into large
 * ones, with the checksum work both need. SplitPacket goes one way in a single call. The other way
 * takes two: CoalesceTCP only picks runs of neighbouring packets, and WriteGroup then copies a run
 * out, so it must get the same packets, unchanged. ParseTCP supplies the header geometry to both
 * directions, and no state is kept between calls.
 */
#include "engine/wireguard/offload.h"

#include <algorithm>
#include <cstring>

namespace velto::wireguard {
namespace {

// Network byte order, unlike the little-endian helpers of the WireGuard messages.
uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

constexpr uint8_t kTCPFin = 0x01, kTCPSyn = 0x02, kTCPRst = 0x04, kTCPPsh = 0x08, kTCPAck = 0x10;
constexpr uint8_t kProtoTCP = 6;

// The IP layer of a TCP packet: header length, where the addresses are, the family.
struct IPInfo {
  bool v6 = false;
  size_t ip_len = 0;   // IP header length
  size_t tcp_len = 0;  // TCP header length
  size_t total = 0;    // the whole packet as the IP header says
};

// Info is meaningful only when this returns true, as a rejected packet may leave it half filled.
// The packet may be longer than info.total. For IPv4 the fragment mask covers the more-fragments
// bit and the offset but not don't-fragment, which is allowed.
bool ParseTCP(std::span<const uint8_t> p, IPInfo& info) {
  if (p.empty()) return false;
  if (p[0] >> 4 == 4) {
    if (p.size() < 20) return false;
    info.v6 = false;
    // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
    info.ip_len = static_cast<size_t>(p[0] & 0x0f) * 4;
    if (info.ip_len < 20 || p[9] != kProtoTCP) return false;
    // Fragments are never segments of a stream we can join or split.
    if ((Load16(p.data() + 6) & 0x3fff) != 0) return false;
    info.total = Load16(p.data() + 2);
  } else if (p[0] >> 4 == 6) {
    if (p.size() < 40) return false;
    info.v6 = true;
    info.ip_len = 40;
    if (p[6] != kProtoTCP) return false;  // extension headers are left alone
    info.total = size_t{Load16(p.data() + 4)} + 40;
  } else {
    return false;
  }
  // Must come before the data offset is read below, as it ensures that the 20 fixed bytes of TCP
  // header are there.
  if (p.size() < info.ip_len + 20 || info.total > p.size() || info.total < info.ip_len + 20) {
    return false;
  }
  info.tcp_len = static_cast<size_t>(p[info.ip_len + 12] >> 4) * 4;
  return info.tcp_len >= 20 && info.ip_len + info.tcp_len <= info.total;
}

// The pseudo-header sum for a TCP segment of `tcp_total` bytes (header and payload).
uint32_t PseudoSum(std::span<const uint8_t> p, bool v6, size_t tcp_total) {
  // Source and destination lie side by side, 2 * 16 bytes from offset 8 in IPv6 and 2 * 4 from
  // offset 12 in IPv4, so one call sums both.
  uint32_t sum = v6 ? ChecksumAdd(p.subspan(8, 32), 0) : ChecksumAdd(p.subspan(12, 8), 0);
  sum += kProtoTCP;
  sum += static_cast<uint32_t>(tcp_total >> 16) + static_cast<uint32_t>(tcp_total & 0xffff);
  return sum;
}

void SetIPv4Checksum(uint8_t* ip, size_t ip_len) {
  // The field is part of the summed header and must count as zero. Length and identifier have to
  // be final by now.
  Store16(ip + 10, 0);
  Store16(ip + 10, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({ip, ip_len}, 0))));
}

void SetTCPChecksum(uint8_t* p, const IPInfo& info, size_t total) {
  uint8_t* tcp = p + info.ip_len;
  // Uses the caller's total, not info.total, which in SplitPacket still describes the unsplit
  // packet.
  const size_t tcp_total = total - info.ip_len;
  Store16(tcp + 16, 0);
  uint32_t sum = PseudoSum({p, total}, info.v6, tcp_total);
  sum = ChecksumAdd({tcp, tcp_total}, sum);
  Store16(tcp + 16, static_cast<uint16_t>(~ChecksumFold(sum)));
}

}  // namespace

uint32_t ChecksumAdd(std::span<const uint8_t> data, uint32_t sum) {
  // The 64-bit accumulator collects carries, which are folded back at the end instead of after
  // each addition.
  uint64_t acc = sum;
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) acc += Load16(data.data() + i);
  // An odd last byte counts as the high half of a word padded with zero, so when calls are chained
  // only the last piece may have an odd length.
  if (i < data.size()) acc += uint32_t{data[i]} << 8;
  while (acc >> 32) acc = (acc & 0xffffffff) + (acc >> 32);
  return static_cast<uint32_t>(acc);
}

// One pass may carry again: 0x2FFFE gives 0xFFFE + 2 = 0x10000, and the second pass gives 1.
uint16_t ChecksumFold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

bool TCPChecksumValid(std::span<const uint8_t> p) {
  IPInfo info;
  if (!ParseTCP(p, info)) return false;
  const size_t tcp_total = info.total - info.ip_len;
  uint32_t sum = PseudoSum(p, info.v6, tcp_total);
  sum = ChecksumAdd(p.subspan(info.ip_len, tcp_total), sum);
  // The stored checksum is the complement of the rest, so an intact segment sums to all ones.
  return ChecksumFold(sum) == 0xffff;
}

// Returns the number of packets written, or 0 when the input is refused; sizes is filled for that
// many entries. Each buffer in out must hold out_size bytes.
size_t SplitPacket(const VnetHdr& hdr, std::span<const uint8_t> packet,
                   std::span<uint8_t* const> out, size_t out_size, std::span<size_t> sizes) {
  if (out.empty() || sizes.size() < out.size()) return 0;
  if (hdr.gso_type == kGsoNone) {
    if (packet.size() > out_size) return 0;
    std::memcpy(out[0], packet.data(), packet.size());
    // A checksum left for the device to finish: the field holds the pseudo-header sum.
    if (hdr.flags & kVnetNeedsCsum) {
      const size_t start = hdr.csum_start, field = size_t{hdr.csum_start} + hdr.csum_offset;
      if (start >= packet.size() || field + 2 > packet.size()) return 0;
      // The field is summed along with the data, not zeroed first, because the pseudo-header sum
      // in it has to be part of the result.
      const uint16_t sum =
          static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(packet.subspan(start), 0)));
      Store16(out[0] + field, sum);
    }
    sizes[0] = packet.size();
    return 1;
  }
  if (hdr.gso_type != kGsoTCPv4 && hdr.gso_type != kGsoTCPv6) return 0;
  IPInfo info;
  // The family in the packet must agree with the one in hdr, and a zero gso_size would divide by
  // zero below.
  if (!ParseTCP(packet, info) || info.v6 != (hdr.gso_type == kGsoTCPv6) || hdr.gso_size == 0) {
    return 0;
  }
  const size_t head = info.ip_len + info.tcp_len;
  const size_t payload = info.total - head;
  const size_t mss = hdr.gso_size;
  // Rounds up: a payload of 3000 with mss 1400 gives 4399 / 1400 = 3 segments of 1400, 1400 and
  // 200 bytes.
  const size_t count = (payload + mss - 1) / mss;
  // Checked before anything is written, so a refusal leaves the buffers alone. A packet without
  // payload has count 0 and is refused too.
  if (count == 0 || count > out.size() || head + mss > out_size) return 0;
  const uint8_t* tcp = packet.data() + info.ip_len;
  const uint32_t seq = Load32(tcp + 4);
  const uint8_t flags = tcp[13];
  const uint16_t id = info.v6 ? 0 : Load16(packet.data() + 4);
  for (size_t i = 0; i < count; ++i) {
    const size_t len = std::min(mss, payload - i * mss);
    uint8_t* seg = out[i];
    std::memcpy(seg, packet.data(), head);
    std::memcpy(seg + head, packet.data() + head + i * mss, len);
    const size_t total = head + len;
    if (info.v6) {
      Store16(seg + 4, static_cast<uint16_t>(total - 40));
    } else {
      Store16(seg + 2, static_cast<uint16_t>(total));
      // Identifiers count up from the original and wrap at 16 bits.
      Store16(seg + 4, static_cast<uint16_t>(id + i));
      SetIPv4Checksum(seg, info.ip_len);
    }
    uint8_t* st = seg + info.ip_len;
    // Each segment starts i * mss bytes further into the stream; unsigned arithmetic wraps as TCP
    // sequence numbers do.
    Store32(st + 4, seq + static_cast<uint32_t>(i * mss));
    // FIN and PSH belong to the last segment only.
    if (i + 1 < count) st[13] = flags & static_cast<uint8_t>(~(kTCPFin | kTCPPsh));
    // Comes last, as it covers the sequence number and flags set above.
    SetTCPChecksum(seg, info, total);
    sizes[i] = total;
  }
  return count;
}

namespace {

// Whether b can follow a in one super-packet: same flow and headers but for the sequence number,
// IPv4 identifier and checksums, b's data right after a's.
bool Follows(std::span<const uint8_t> a, const IPInfo& ia, std::span<const uint8_t> b,
             const IPInfo& ib) {
  if (ia.v6 != ib.v6 || ia.ip_len != ib.ip_len || ia.tcp_len != ib.tcp_len) return false;
  if (ia.v6) {
    // Version, class and flow label, next header, hop limit, addresses.
    if (std::memcmp(a.data(), b.data(), 4) != 0 || a[6] != b[6] || a[7] != b[7] ||
        std::memcmp(a.data() + 8, b.data() + 8, 32) != 0) {
      return false;
    }
  } else {
    // The identifier must go up by one, as SplitPacket numbers its segments; 65535 is followed by
    // 0.
    if (a[0] != b[0] || a[1] != b[1] || a[8] != b[8] ||
        std::memcmp(a.data() + 12, b.data() + 12, 8) != 0 ||
        Load16(b.data() + 4) != static_cast<uint16_t>(Load16(a.data() + 4) + 1)) {
      return false;
    }
  }
  const uint8_t* ta = a.data() + ia.ip_len;
  const uint8_t* tb = b.data() + ib.ip_len;
  // Ports, acknowledgement and offset, the flags but for a push, window; then the options.
  if (std::memcmp(ta, tb, 4) != 0 || std::memcmp(ta + 8, tb + 8, 5) != 0 ||
      (ta[13] & ~kTCPPsh) != (tb[13] & ~kTCPPsh) || std::memcmp(ta + 14, tb + 14, 2) != 0 ||
      std::memcmp(ta + 20, tb + 20, ia.tcp_len - 20) != 0) {
    return false;
  }
  const size_t alen = ia.total - ia.ip_len - ia.tcp_len;
  // With sequence number 1000 and 1400 bytes in a, b must start at 2400; a gap, overlap or
  // reordering fails.
  return Load32(tb + 4) == Load32(ta + 4) + static_cast<uint32_t>(alen);
}

}  // namespace

// Groups cover the packets in order, each index once; a packet that cannot be joined gets a group
// of its own. Payloads of 1400, 1400, 600 and 1400 bytes from one stream give groups of three and
// one, since the short third closes the first.
void CoalesceTCP(std::span<const std::span<const uint8_t>> packets,
                 std::vector<CoalescedGroup>& groups, size_t max_size) {
  groups.clear();
  IPInfo first_info, last_info;
  size_t seg_size = 0, total = 0;
  bool open = false;  // whether the last group may take more
  for (size_t i = 0; i < packets.size(); ++i) {
    std::span<const uint8_t> p = packets[i];
    IPInfo info;
    // Trailing bytes rule a packet out, because WriteGroup copies everything after the headers as
    // payload.
    const bool tcp = ParseTCP(p, info) && info.total == p.size();
    const size_t len = tcp ? info.total - info.ip_len - info.tcp_len : 0;
    const uint8_t flags = tcp ? p[info.ip_len + 13] : 0;
    // Only plain data segments with ACK, and perhaps PSH, qualify. The checksum is verified here
    // because WriteGroup replaces it, which would hide a damaged segment.
    const bool joinable = tcp && len > 0 && (flags & ~(kTCPAck | kTCPPsh)) == 0 &&
                          (flags & kTCPAck) && TCPChecksumValid(p);
    if (open && joinable) {
      const auto& g = groups.back();
      std::span<const uint8_t> last = packets[g.first + g.count - 1];
      // A segment longer than the first cannot join, as the first one's payload becomes gso_size.
      // The total counts the headers once.
      if (len <= seg_size && total + len <= max_size && Follows(last, last_info, p, info)) {
        groups.back().count++;
        total += len;
        last_info = info;
        // A shorter segment or a push ends the group.
        open = len == seg_size && !(flags & kTCPPsh);
        continue;
      }
    }
    groups.push_back({i, 1});
    // An unjoinable packet leaves the group closed, so later segments are never joined across it.
    open = joinable && !(flags & kTCPPsh);
    if (joinable) {
      first_info = last_info = info;
      seg_size = len;
      total = info.total;
    }
  }
  (void)kTCPSyn;
  (void)kTCPRst;
}

// Returns the bytes written, virtio header included; out must have room for that header, one set
// of packet headers and all the payloads.
size_t WriteGroup(std::span<const std::span<const uint8_t>> packets, const CoalescedGroup& group,
                  uint8_t* out) {
  VnetHdr hdr;
  std::span<const uint8_t> first = packets[group.first];
  // A lone packet goes out as it is, with its own checksum.
  if (group.count == 1) {
    std::memcpy(out, &hdr, kVnetHdrLen);
    std::memcpy(out + kVnetHdrLen, first.data(), first.size());
    return kVnetHdrLen + first.size();
  }
  IPInfo info;
  // The result can be ignored: CoalesceTCP puts only parsed packets in groups of two or more.
  ParseTCP(first, info);
  const size_t head = info.ip_len + info.tcp_len;
  uint8_t* p = out + kVnetHdrLen;
  std::memcpy(p, first.data(), head);
  size_t total = head;
  uint8_t flags = 0;
  for (size_t i = 0; i < group.count; ++i) {
    std::span<const uint8_t> seg = packets[group.first + i];
    // The same head fits each segment, since Follows requires equal header lengths.
    std::memcpy(p + total, seg.data() + head, seg.size() - head);
    total += seg.size() - head;
    flags |= seg[info.ip_len + 13];
  }
  p[info.ip_len + 13] = flags;  // a push on the last segment carries over
  if (info.v6) {
    Store16(p + 4, static_cast<uint16_t>(total - 40));
  } else {
    // The length field has 16 bits, so the max_size given to CoalesceTCP must keep total within
    // them.
    Store16(p + 2, static_cast<uint16_t>(total));
    SetIPv4Checksum(p, info.ip_len);
  }
  // The kernel finishes the TCP checksum of each segment it makes; it expects the pseudo-header
  // sum (of the whole super-packet's length) in the field.
  const uint16_t partial = ChecksumFold(PseudoSum({p, total}, info.v6, total - info.ip_len));
  Store16(p + info.ip_len + 16, partial);
  hdr.flags = kVnetNeedsCsum;
  hdr.gso_type = info.v6 ? kGsoTCPv6 : kGsoTCPv4;
  hdr.hdr_len = static_cast<uint16_t>(head);
  // The first payload is the full segment size; only the last one may be shorter.
  hdr.gso_size = static_cast<uint16_t>(first.size() - head);
  // Counted from the start of the IP packet, not from the virtio header before it.
  hdr.csum_start = static_cast<uint16_t>(info.ip_len);
  hdr.csum_offset = 16;
  std::memcpy(out, &hdr, kVnetHdrLen);
  return kVnetHdrLen + total;
}

}  // namespace velto::wireguard
