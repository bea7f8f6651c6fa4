// Echo requests read from the TUN and the replies written into it.
#include "engine/tun2socks/echo.h"

#include <cstring>

#include "engine/tun2socks/checksum.h"

namespace velto::tun2socks {

static uint16_t be16(std::span<const uint8_t> p, size_t at) {
  return static_cast<uint16_t>(p[at] << 8 | p[at + 1]);
}

static netaddr::IPText v4(std::span<const uint8_t> p, size_t at) {
  netaddr::IPText a;
  std::memcpy(a.bytes.data(), p.data() + at, 4);
  return a;
}
static netaddr::IPText v6(std::span<const uint8_t> p, size_t at) {
  netaddr::IPText a;
  a.v6 = true;
  std::memcpy(a.bytes.data(), p.data() + at, 16);
  return a;
}

// Not unspecified, loopback, multicast, link-local or the IPv4 broadcast; private ranges count.
static bool globalUnicast(const netaddr::IPText& a) {
  const auto& b = a.bytes;
  if (a.Unspecified()) return false;
  if (!a.v6) {
    if (b[0] == 127 || b[0] >= 224) return false;  // loopback, multicast, reserved and broadcast
    if (b[0] == 169 && b[1] == 254) return false;
    return true;
  }
  static const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(b.data(), loopback, 16) == 0) return false;
  if (b[0] == 0xff) return false;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;
  return true;
}

uint32_t echoV6Sum(std::span<const uint8_t, 32> addrs, uint32_t length) {
  const uint8_t tail[8] = {uint8_t(length >> 24),
                           uint8_t(length >> 16),
                           uint8_t(length >> 8),
                           uint8_t(length),
                           0,
                           0,
                           0,
                           58};
  return ChecksumAdd(ChecksumAdd(0, addrs), tail);
}

tunEcho parseTunEcho(std::span<const uint8_t> p) {
  tunEcho out;
  const size_t n = p.size();
  if (n == 0) return out;
  size_t h = 0, end = 0;
  bool fit = false;
  uint8_t want = 0;
  uint32_t initial = 0;
  if (p[0] >> 4 == 4) {
    if (n < 20 || p[9] != 1) return out;
    h = 4 * size_t(p[0] & 0x0f);
    if (h < 20 || h >= n) return out;
    const uint16_t frag = be16(p, 6);
    if ((frag & 0x1fff) != 0) return out;
    out.request.Source = v4(p, 12);
    out.request.Destination = v4(p, 16);
    const size_t t = be16(p, 2);
    if (t <= h || t > n) {
      out.matched = p[h] == 8;
      return out;
    }
    fit = h == 20 && (frag & 0x2000) == 0 && Checksum(p.subspan(0, 20)) == 0;
    want = 8;
    end = t;
  } else if (p[0] >> 4 == 6) {
    if (n < 40) return out;
    uint8_t next = p[6];
    size_t off = 40;
    while (next != 58) {
      if (n < off + 2) return out;
      size_t len = 0;
      switch (next) {
        case 0:
        case 43:
        case 60:
          len = (size_t(p[off + 1]) + 1) * 8;
          break;
        case 44:
          if (n < off + 8 || (be16(p, off + 2) & 0xfff8) != 0) return out;
          len = 8;
          break;
        case 253:
          len = 8;
          break;
        default:
          return out;
      }
      next = p[off];
      off += len;
    }
    if (n <= off) return out;
    out.request.Source = v6(p, 8);
    out.request.Destination = v6(p, 24);
    const size_t e = 40 + size_t(be16(p, 4));
    if (off >= e || n < e) {
      out.matched = p[off] == 128;
      return out;
    }
    fit = p[6] == 58;
    want = 128;
    h = off;
    end = e;
    initial = echoV6Sum(std::span<const uint8_t, 32>(p.data() + 8, 32), uint32_t(e - off));
  } else {
    return out;
  }
  std::span<const uint8_t> m = p.subspan(h, end - h);
  if (m[0] != want) return out;
  out.matched = true;
  const EchoRequest& r = out.request;
  out.valid = fit && m.size() >= 8 && m[1] == 0 && m.size() - 8 <= kMaxEchoPayload &&
              globalUnicast(r.Destination) && !r.Destination.Mapped() && globalUnicast(r.Source) &&
              !r.Source.Mapped() && Checksum(m, initial) == 0;
  if (!out.valid) return out;
  out.request.Identifier = be16(m, 4);
  out.request.Sequence = be16(m, 6);
  out.request.Payload = m.subspan(8);
  return out;
}

Result<std::vector<uint8_t>> buildEchoReply(const EchoRequest& r, uint8_t hop_limit, uint32_t mtu,
                                            size_t offset, std::atomic<uint32_t>& ipv4_id) {
  const bool is4 = !r.Source.v6 && !r.Destination.v6;
  if (r.Source.v6 != r.Destination.v6) return Fail(ErrInvalidEchoAddresses);
  const size_t H = is4 ? 20 : 40;
  const size_t T = H + 8 + r.Payload.size();
  if (T > mtu || r.Payload.size() > kMaxEchoPayload) return Fail(ErrEchoReplyExceedsMTU);
  std::vector<uint8_t> buf(offset + T, 0);
  std::span<uint8_t> p(buf.data() + offset, T);
  uint32_t initial = 0;
  if (is4) {
    p[0] = 0x45;
    p[2] = uint8_t(T >> 8);
    p[3] = uint8_t(T);
    const uint16_t id = uint16_t(ipv4_id.fetch_add(1) + 1);
    p[4] = uint8_t(id >> 8);
    p[5] = uint8_t(id);
    p[8] = hop_limit;
    p[9] = 1;
    std::memcpy(&p[12], r.Destination.bytes.data(), 4);
    std::memcpy(&p[16], r.Source.bytes.data(), 4);
    const uint16_t sum = Checksum(p.subspan(0, 20));
    p[10] = uint8_t(sum >> 8);
    p[11] = uint8_t(sum);
  } else {
    const size_t L = 8 + r.Payload.size();
    p[0] = 0x60;
    p[4] = uint8_t(L >> 8);
    p[5] = uint8_t(L);
    p[6] = 58;
    p[7] = hop_limit;
    std::memcpy(&p[8], r.Destination.bytes.data(), 16);
    std::memcpy(&p[24], r.Source.bytes.data(), 16);
    initial = echoV6Sum(std::span<const uint8_t, 32>(p.data() + 8, 32), uint32_t(L));
  }
  std::span<uint8_t> m = p.subspan(H);
  m[0] = is4 ? 0 : 129;
  m[4] = uint8_t(r.Identifier >> 8);
  m[5] = uint8_t(r.Identifier);
  m[6] = uint8_t(r.Sequence >> 8);
  m[7] = uint8_t(r.Sequence);
  if (!r.Payload.empty()) std::memcpy(&m[8], r.Payload.data(), r.Payload.size());
  const uint16_t sum = Checksum(m, initial);
  m[2] = uint8_t(sum >> 8);
  m[3] = uint8_t(sum);
  return buf;
}

}  // namespace velto::tun2socks
