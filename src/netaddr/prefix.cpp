#include "netaddr/prefix.h"

#include "base/format.h"

namespace velto::netaddr {

Prefix Prefix::Masked() const {
  Prefix out;
  out.addr.v6 = addr.v6;
  const int width = addr.v6 ? 128 : 32;
  const int bits_kept = bits < 0 ? 0 : (bits > width ? width : bits);
  for (int i = 0; i < width / 8; ++i) {
    const int keep = bits_kept - i * 8;
    uint8_t mask = keep >= 8 ? 0xff : (keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep)));
    out.addr.bytes[i] = addr.bytes[i] & mask;
  }
  out.bits = bits;
  return out;
}

// Both sides are masked, so host bits in the prefix do not matter, and length 0 matches every
// address of the family without a zone. Only bits ends the loop, so it must not exceed the address
// width.
bool Prefix::Contains(const IPText& a) const {
  if (a.v6 != addr.v6 || !a.zone.empty()) return false;
  int left = bits;
  for (int i = 0; left > 0; ++i, left -= 8) {
    uint8_t mask = left >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - left));
    if ((a.bytes[i] & mask) != (addr.bytes[i] & mask)) return false;
  }
  return true;
}

std::string Prefix::String() const { return FormatIP(addr) + "/" + std::to_string(bits); }

bool operator==(const Prefix& a, const Prefix& b) {
  return a.bits == b.bits && EqualIP(a.addr, b.addr);
}

bool EqualIP(const IPText& a, const IPText& b) {
  if (a.v6 != b.v6 || a.zone != b.zone) return false;
  const size_t n = a.v6 ? 16 : 4;
  for (size_t i = 0; i < n; ++i) {
    if (a.bytes[i] != b.bytes[i]) return false;
  }
  return true;
}

std::string FormatIP(const IPText& a) {
  if (!a.v6) return FormatIPv4(a.V4());
  std::string out;
  if (a.Mapped()) {
    out = "::ffff:" + FormatIPv4(std::span<const uint8_t, 4>(a.bytes.data() + 12, 4));
  } else {
    out = FormatIPv6(a.V6());
  }
  if (!a.zone.empty()) out += "%" + a.zone;
  return out;
}

Prefix HostPrefix(const IPText& a) {
  Prefix p{a, a.v6 ? 128 : 32};
  p.addr.zone.clear();
  return p;
}

Result<IPText> ParseAddr(std::string_view text) {
  std::optional<IPText> ip = ParseIP(text, /*allow_zone=*/true);
  if (!ip) return Fail(errors::Errorf("ParseAddr(%q): unable to parse IP", std::string(text)));
  return *ip;
}

std::string ParsePrefixError::Error() const {
  return Sprintf("netip.ParsePrefix(%q): %s", input, reason);
}

Result<Prefix> ParsePrefix(std::string_view text) {
  auto fail = [&](std::string reason) {
    return Fail(Error::Typed(ParsePrefixError{std::string(text), std::move(reason)}));
  };
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  std::string_view addr_text = text.substr(0, slash), bits_text = text.substr(slash + 1);
  // Tested before parsing so that a zone gets its own reason.
  if (addr_text.find('%') != std::string_view::npos) {
    return fail("IPv6 zones cannot be present in a prefix");
  }
  std::optional<IPText> ip = ParseIP(addr_text);
  if (!ip) return fail(Sprintf("ParseAddr(%q): invalid IP address", addr_text));
  const int width = ip->v6 ? 128 : 32;
  auto bad = [&] { return fail(Sprintf("bad bits after slash: %q", bits_text)); };
  // "0" is accepted but "08" is not; three digits at most also keep the sum below 1000, so it
  // cannot overflow.
  if (bits_text.empty() || bits_text.size() > 3 || (bits_text.size() > 1 && bits_text[0] == '0')) {
    return bad();
  }
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return bad();
    bits = bits * 10 + (c - '0');
  }
  if (bits > width) return bad();
  return Prefix{std::move(*ip), bits};
}

}  // namespace velto::netaddr
