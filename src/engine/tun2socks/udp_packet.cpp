#include "engine/tun2socks/udp_packet.h"

#include <cstring>

#include "base/format.h"
#include "engine/tun2socks/checksum.h"

namespace velto::tun2socks {

namespace {

using packet::Unmap;

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// The UDP header and payload at `at`, its checksum over the pseudo-header sum given.
void encodeUDP(uint8_t* at, uint16_t sport, uint16_t dport, std::span<const uint8_t> payload,
               uint32_t pseudo) {
  const uint16_t len = static_cast<uint16_t>(8 + payload.size());
  Put16(at, sport);
  Put16(at + 2, dport);
  Put16(at + 4, len);
  Put16(at + 6, 0);
  std::memcpy(at + 8, payload.data(), payload.size());
  uint16_t sum = Checksum(std::span<const uint8_t>(at, len), pseudo);
  Put16(at + 6, sum == 0 ? 0xffff : sum);
}

}  // namespace

Result<std::vector<uint8_t>> buildUDPPacket(const AddrPort& src, const AddrPort& dst,
                                            std::span<const uint8_t> payload, uint32_t mtu,
                                            std::atomic<uint32_t>& ipv4_id) {
  if (!src.ip || !dst.ip) {
    return Fail(
        errors::Errorf("invalid udp packet addresses src=%s dst=%s", src.String(), dst.String()));
  }
  const netaddr::IPText s = Unmap(*src.ip), d = Unmap(*dst.ip);
  if (s.v6 != d.v6) {
    return Fail(errors::Errorf("udp packet address families differ src=%s dst=%s", src.String(),
                               dst.String()));
  }
  if (!s.v6) {
    const size_t total = 28 + payload.size();
    if (total > mtu) {
      return Fail(errors::Errorf("udp packet exceeds tun mtu bytes=%d mtu=%d", total, mtu));
    }
    if (total > 65535) {
      return Fail(errors::Errorf("udp packet exceeds ipv4 maximum bytes=%d", total));
    }
    std::vector<uint8_t> pkt(total);
    uint8_t* h = pkt.data();
    h[0] = 0x45;
    Put16(h + 2, static_cast<uint16_t>(total));
    Put16(h + 4, static_cast<uint16_t>(ipv4_id.fetch_add(1) + 1));
    h[8] = 64;
    h[9] = 17;
    std::memcpy(h + 12, s.bytes.data(), 4);
    std::memcpy(h + 16, d.bytes.data(), 4);
    Put16(h + 10, Checksum(std::span<const uint8_t>(h, 20)));
    uint32_t pseudo = ChecksumAdd(0, std::span<const uint8_t>(h + 12, 8));
    pseudo += 17 + static_cast<uint32_t>(8 + payload.size());
    encodeUDP(h + 20, src.port, dst.port, payload, pseudo);
    return pkt;
  }
  const size_t udp_len = 8 + payload.size();
  const size_t total = 40 + udp_len;
  if (total > mtu) {
    return Fail(errors::Errorf("udp packet exceeds tun mtu bytes=%d mtu=%d", total, mtu));
  }
  if (udp_len > 65535) {
    return Fail(errors::Errorf("udp packet exceeds ipv6 payload maximum bytes=%d", udp_len));
  }
  std::vector<uint8_t> pkt(total);
  uint8_t* h = pkt.data();
  h[0] = 0x60;
  Put16(h + 4, static_cast<uint16_t>(udp_len));
  h[6] = 17;
  h[7] = 64;
  std::memcpy(h + 8, s.bytes.data(), 16);
  std::memcpy(h + 24, d.bytes.data(), 16);
  uint32_t pseudo = ChecksumAdd(0, std::span<const uint8_t>(h + 8, 32));
  pseudo += 17 + static_cast<uint32_t>(udp_len);
  encodeUDP(h + 40, src.port, dst.port, payload, pseudo);
  return pkt;
}

}  // namespace velto::tun2socks
