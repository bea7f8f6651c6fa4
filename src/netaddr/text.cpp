#include "netaddr/text.h"

#include <arpa/inet.h>

#include <algorithm>

#include "base/format.h"

namespace velto::netaddr {

namespace {

bool IsLocalhost(std::string_view host) {
  constexpr std::string_view kLocalhost = "localhost";
  return std::ranges::equal(host, kLocalhost, [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

bool IsDNSName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

}  // namespace

bool IsListenHost(std::string_view host) {
  if (IsLocalhost(host) || IsDNSName(host)) return true;
  // inet_pton refuses a zone, and the text must hold no NUL before its end.
  if (host.size() >= INET6_ADDRSTRLEN || host.find('\0') != std::string_view::npos) return false;
  const std::string text(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool IsLoopbackListenHost(std::string_view host) {
  if (IsLocalhost(host)) return true;
  if (host.size() >= INET6_ADDRSTRLEN || host.find('\0') != std::string_view::npos) return false;
  const std::string text(host);
  unsigned char b[16];
  if (inet_pton(AF_INET, text.c_str(), b) == 1) return b[0] == 127;
  if (inet_pton(AF_INET6, text.c_str(), b) != 1) return false;
  std::span<const uint8_t, 16> v6(b, 16);
  if (IsV4Mapped(v6)) return b[12] == 127;
  return std::all_of(b, b + 15, [](unsigned char x) { return x == 0; }) && b[15] == 1;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

std::string JoinHostPort(std::string_view host, int port) {
  return JoinHostPort(host, std::to_string(port));
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) {
    return Fail(errors::Errorf("address %s: %s", std::string(hp), std::string(why)));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return fail(kMissingPort);
  std::string_view host;
  size_t j = 0, k = 0;  // where '[' and ']' may no longer appear
  if (hp.starts_with('[')) {
    const size_t close = hp.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == hp.size()) return fail(kMissingPort);
    if (close + 1 != colon) return fail(hp[close + 1] == ':' ? kTooManyColons : kMissingPort);
    host = hp.substr(1, close - 1);
    j = 1;
    k = close + 1;
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  if (hp.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair{std::string(host), std::string(hp.substr(colon + 1))};
}

std::string FormatIPv4(std::span<const uint8_t, 4> b) {
  // Written by hand: every received datagram's source goes through here, and the text (at most
  // 15 characters) then fits in the string itself without a heap allocation.
  char buf[16];
  size_t n = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (i > 0) buf[n++] = '.';
    const unsigned v = b[i];
    if (v >= 100) buf[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) buf[n++] = static_cast<char>('0' + v / 10 % 10);
    buf[n++] = static_cast<char>('0' + v % 10);
  }
  return std::string(buf, n);
}

std::string FormatIPv6(std::span<const uint8_t, 16> b) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i >= 2 && j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += Sprintf("%x", g[i]);
  }
  return out;
}

bool IsV4Mapped(std::span<const uint8_t, 16> b) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(std::begin(kPrefix), std::end(kPrefix), b.begin());
}

bool IPText::Unspecified() const {
  return std::all_of(bytes.begin(), bytes.begin() + (v6 ? 16 : 4),
                     [](uint8_t b) { return b == 0; });
}

std::optional<IPText> ParseIP(std::string_view text, bool allow_zone) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  IPText ip;
  std::string addr(text);
  if (addr.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, addr.c_str(), ip.bytes.data()) != 1) return std::nullopt;
    return ip;
  }
  if (size_t pct = addr.find('%'); pct != std::string::npos) {
    if (!allow_zone || pct + 1 == addr.size()) return std::nullopt;
    ip.zone = addr.substr(pct + 1);
    addr.resize(pct);
  }
  if (inet_pton(AF_INET6, addr.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  ip.v6 = true;
  return ip;
}

}  // namespace velto::netaddr
