#include "protocol/protocol.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/format.h"
#include "netaddr/text.h"

namespace velto::protocol {

namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// An IPv4-mapped address reads as the IPv4 address it carries.
std::string FormatIPv6(std::span<const uint8_t, 16> a) {
  if (netaddr::IsV4Mapped(a)) return netaddr::FormatIPv4(a.subspan<12, 4>());
  return netaddr::FormatIPv6(a);
}

int GetPort(const uint8_t* b) { return (b[0] << 8) | b[1]; }

// Parses an address literal (dotted IPv4 or IPv6 text, no zone or brackets) into its 16-byte
// form; IPv4 becomes IPv4-mapped.
bool ParseIP(const std::string& host, uint8_t out[16]) {
  std::optional<netaddr::IPText> ip = netaddr::ParseIP(host);
  if (!ip) return false;
  if (ip->v6) {
    std::memcpy(out, ip->bytes.data(), 16);
  } else {
    std::memcpy(out, kMappedPrefix, 12);
    std::memcpy(out + 12, ip->bytes.data(), 4);
  }
  return true;
}

}  // namespace

Result<ParsedTargetAddr> ParseTargetAddr(std::span<const uint8_t> b) {
  if (b.empty()) return Fail(ErrNeedMoreData);
  uint8_t t = b[0] & 0x0F;
  ParsedTargetAddr p;
  p.addr.AddrType = t;
  switch (t) {
    case kAddrIPv4:
      if (b.size() < 7) return Fail(ErrNeedMoreData);
      p.addr.Host = netaddr::FormatIPv4(std::span<const uint8_t, 4>(&b[1], 4));
      p.addr.Port = GetPort(&b[5]);
      p.consumed = 7;
      return p;
    case kAddrDomain: {
      if (b.size() < 2) return Fail(ErrNeedMoreData);
      size_t l = b[1];
      if (b.size() < l + 4) return Fail(ErrNeedMoreData);
      p.addr.Host.assign(reinterpret_cast<const char*>(&b[2]), l);
      p.addr.Port = GetPort(&b[2 + l]);
      p.consumed = l + 4;
      return p;
    }
    case kAddrIPv6:
      if (b.size() < 19) return Fail(ErrNeedMoreData);
      p.addr.Host = FormatIPv6(std::span<const uint8_t, 16>(&b[1], 16));
      p.addr.Port = GetPort(&b[17]);
      p.consumed = 19;
      return p;
    default:
      return Fail(errors::Errorf("unsupported addr type %d", t));
  }
}

Result<size_t> PutTargetAddr(std::span<uint8_t, kMaxTargetAddrLen> out, const TargetAddr& a) {
  if (a.Port < 1 || a.Port > 65535) return Fail(errors::Errorf("invalid target port %d", a.Port));
  uint8_t ip[16];
  size_t n = 0;
  switch (a.AddrType) {
    case kAddrIPv4:
      if (!ParseIP(a.Host, ip) || std::memcmp(ip, kMappedPrefix, 12) != 0) {
        return Fail(errors::Errorf("invalid ipv4 host %q", a.Host));
      }
      out[n++] = kAddrIPv4;
      std::memcpy(&out[n], ip + 12, 4);
      n += 4;
      break;
    case kAddrDomain:
      if (a.Host.empty() || a.Host.size() > 255) {
        return Fail(errors::Errorf("invalid domain length %d", a.Host.size()));
      }
      out[n++] = kAddrDomain;
      out[n++] = static_cast<uint8_t>(a.Host.size());
      std::memcpy(&out[n], a.Host.data(), a.Host.size());
      n += a.Host.size();
      break;
    case kAddrIPv6:
      if (!ParseIP(a.Host, ip)) return Fail(errors::Errorf("invalid ipv6 host %q", a.Host));
      out[n++] = kAddrIPv6;
      std::memcpy(&out[n], ip, 16);
      n += 16;
      break;
    default:
      return Fail(errors::Errorf("unsupported addr type %d", a.AddrType));
  }
  out[n++] = static_cast<uint8_t>(a.Port >> 8);
  out[n++] = static_cast<uint8_t>(a.Port);
  return n;
}

Status AppendTargetAddr(std::vector<uint8_t>& d, const TargetAddr& a) {
  uint8_t buf[kMaxTargetAddrLen];
  Result<size_t> n = PutTargetAddr(buf, a);
  if (!n) return Fail(n.error());
  d.insert(d.end(), buf, buf + *n);
  return {};
}

Result<std::vector<uint8_t>> PackTargetAddr(const TargetAddr& a) {
  std::vector<uint8_t> out;
  if (Status st = AppendTargetAddr(out, a); !st) return Fail(st.error());
  return out;
}

bool IsSupportedAuthVersion(int version) { return version >= 32 && version <= 35; }

Result<std::vector<uint8_t>> PackAuthHeader(uint8_t version, uint16_t reserved, uint32_t auth_time,
                                            uint32_t user_id, std::span<const uint8_t> key) {
  if (!IsSupportedAuthVersion(version)) {
    return Fail(errors::Errorf("unsupported auth version %d", version));
  }
  if (key.size() > 32) return Fail(errors::Errorf("auth key too long: %d", key.size()));
  std::vector<uint8_t> h(12 + key.size());
  h[0] = version;
  h[1] = static_cast<uint8_t>(key.size());
  h[2] = static_cast<uint8_t>(reserved >> 8);
  h[3] = static_cast<uint8_t>(reserved);
  for (int i = 0; i < 4; ++i) {
    h[4 + i] = static_cast<uint8_t>(auth_time >> (24 - 8 * i));
    h[8 + i] = static_cast<uint8_t>(user_id >> (24 - 8 * i));
  }
  std::copy(key.begin(), key.end(), h.begin() + 12);
  return h;
}

std::vector<std::string> PrivateReservedCIDRs() {
  return {"0.0.0.0/8",       "10.0.0.0/8",      "100.64.0.0/10",   "127.0.0.0/8",
          "169.254.0.0/16",  "172.16.0.0/12",   "192.0.0.0/24",    "192.0.2.0/24",
          "192.31.196.0/24", "192.52.193.0/24", "192.88.99.0/24",  "192.168.0.0/16",
          "192.175.48.0/24", "198.18.0.0/15",   "198.51.100.0/24", "203.0.113.0/24",
          "224.0.0.0/3",     "::1/128",         "fc00::/7",        "ff00::/8",
          "fe80::/10"};
}

}  // namespace velto::protocol
