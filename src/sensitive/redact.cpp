#include <arpa/inet.h>
#include <openssl/sha.h>
#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/format.h"
#include "base/hex.h"
#include "base/unicode.h"
#include "netaddr/text.h"
#include "sensitive/sensitive.h"

namespace velto::sensitive {
namespace {

constexpr std::string_view kURLPattern = R"((?i)\bhttps?://[^\s"'<>]+)";
constexpr std::string_view kHostPortPattern =
    R"(\[[a-zA-Z0-9:.%_-]+\]:[0-9]+|[a-zA-Z0-9_][a-zA-Z0-9_.-]*:[0-9]+)";
constexpr std::string_view kAddressPattern =
    R"((?:[0-9]{1,3}\.){3}[0-9]{1,3}|[0-9a-fA-F.]*:[0-9a-fA-F.:]+(?:%[a-zA-Z0-9_.-]+)?)";

// Compiled once; RE2 objects are safe to share between threads.
const RE2& URLPattern() {
  static const RE2 re(re2::StringPiece(kURLPattern.data(), kURLPattern.size()));
  return re;
}
const RE2& HostPortPattern() {
  static const RE2 re(re2::StringPiece(kHostPortPattern.data(), kHostPortPattern.size()));
  return re;
}
const RE2& AddressPattern() {
  static const RE2 re(re2::StringPiece(kAddressPattern.data(), kAddressPattern.size()));
  return re;
}

// Replaces every non-overlapping match, left to right, by what `replace` makes of it.
template <typename F>
std::string ReplaceAll(std::string_view text, const RE2& re, F replace) {
  std::string out;
  size_t pos = 0;
  re2::StringPiece match;
  while (pos <= text.size() && re.Match(re2::StringPiece(text.data(), text.size()), pos,
                                        text.size(), RE2::UNANCHORED, &match, 1)) {
    const size_t start = static_cast<size_t>(match.data() - text.data());
    out.append(text.substr(pos, start - pos));
    out += replace(std::string_view(match.data(), match.size()));
    pos = start + match.size();
    if (match.empty()) {
      if (pos < text.size()) out += text[pos];
      ++pos;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

bool IsHex(char c) { return hex::DigitValue(c) >= 0; }
bool IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// ":" followed by digits, or nothing.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Every "%" starts a valid escape.
bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// The host part of an authority, unescaped; none when it is no valid host. Only escapes of
// non-ASCII bytes (and "%25" in an IPv6 zone) are allowed, and ASCII characters outside the host
// set are invalid.
std::optional<std::string> UnescapeHost(std::string_view host, bool zone) {
  std::string out;
  for (size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (c == '%') {
      if (i + 2 >= host.size() || !IsHex(host[i + 1]) || !IsHex(host[i + 2])) return std::nullopt;
      if (!zone && hex::DigitValue(host[i + 1]) < 8 && host.substr(i, 3) != "%25")
        return std::nullopt;
      out += static_cast<char>(hex::DigitValue(host[i + 1]) << 4 | hex::DigitValue(host[i + 2]));
      i += 2;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80 && !IsAlnum(c) &&
        std::string_view("!$&'()*+,;=:[]<>\"-_.~").find(c) == std::string_view::npos) {
      return std::nullopt;
    }
    out += c;
  }
  return out;
}

std::optional<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!ValidOptionalPort(host.substr(close + 1))) return std::nullopt;
    const size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto a = UnescapeHost(host.substr(0, zone), false);
      auto b = UnescapeHost(host.substr(zone, close - zone), true);
      auto c = UnescapeHost(host.substr(close), false);
      if (!a || !b || !c) return std::nullopt;
      return *a + *b + *c;
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return UnescapeHost(host, false);
}

struct ParsedURL {
  std::string scheme;  // lower-cased
  std::string host;    // with port, unescaped
};

// Parses a URL far enough to find its scheme and host, accepting and rejecting what common URL
// parsers do for absolute and scheme-relative references.
std::optional<ParsedURL> ParseURL(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string_view fragment;
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    fragment = raw.substr(hash + 1);
    raw = raw.substr(0, hash);
  }
  if (!ValidEscapes(fragment)) return std::nullopt;

  ParsedURL u;
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      u.scheme = unicode::ToLower(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) return u;  // opaque: no host
    const size_t slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos) return std::nullopt;
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    const size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    std::string_view host_text = authority;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      for (char c : userinfo) {
        if (static_cast<unsigned char>(c) >= 0x80 || IsAlnum(c) ||
            std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos) {
          continue;
        }
        return std::nullopt;
      }
      if (!ValidEscapes(userinfo)) return std::nullopt;
      host_text = authority.substr(at + 1);
    }
    std::optional<std::string> host = ParseHost(host_text);
    if (!host) return std::nullopt;
    u.host = std::move(*host);
  }
  if (!ValidEscapes(rest)) return std::nullopt;
  return u;
}

// The host of "host:port" without the port and the brackets of an IPv6 literal.
std::string Hostname(std::string_view host) {
  if (size_t colon = host.rfind(':');
      colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

struct IP {
  std::string canonical;  // IPv4 dotted (also for a v4-mapped address) or compressed IPv6
  std::string zone;
  bool v6 = false;  // written in an IPv6 form
};

// An IPv4 address in dotted decimal or an IPv6 address; a zone only when allowed.
std::optional<IP> ParseIP(std::string_view text, bool allow_zone) {
  std::optional<netaddr::IPText> parsed = netaddr::ParseIP(text, allow_zone);
  if (!parsed) return std::nullopt;
  IP ip{.canonical = {}, .zone = parsed->zone, .v6 = parsed->v6};
  if (!parsed->v6 || parsed->Mapped()) {
    ip.canonical = netaddr::FormatIPv4(parsed->v6 ? parsed->V6().subspan<12, 4>() : parsed->V4());
  } else {
    ip.canonical = netaddr::FormatIPv6(parsed->V6());
  }
  return ip;
}

// The address's own text form for the free-text pass: a mapped address keeps its IPv6 form and
// a zone stays attached.
std::string AddressText(const IP& ip) {
  std::string out = ip.canonical;
  if (ip.v6 && out.find(':') == std::string::npos) out = "::ffff:" + out;
  if (!ip.zone.empty()) out += "%" + ip.zone;
  return out;
}

}  // namespace

std::string stableToken(std::string_view text) {
  std::array<uint8_t, SHA256_DIGEST_LENGTH> d{};
  SHA256(reinterpret_cast<const uint8_t*>(text.data()), text.size(), d.data());
  return Sprintf("%x", std::string_view(reinterpret_cast<const char*>(d.data()), 6));
}

std::string RedactURL(std::string_view text) {
  const std::string trimmed = unicode::TrimSpace(text);
  if (trimmed.empty()) return {};
  if (trimmed.starts_with("value#") || trimmed.find("://host#") != std::string::npos) {
    return trimmed;
  }
  std::optional<ParsedURL> u = ParseURL(trimmed);
  if (!u || u->host.empty()) return "value#" + stableToken(trimmed);
  std::string scheme = unicode::TrimSpace(u->scheme);
  if (scheme.empty()) scheme = "url";
  return scheme + "://host#" + stableToken(Hostname(u->host));
}

std::string RedactHost(std::string_view text) {
  const std::string trimmed = unicode::TrimSpace(text);
  if (trimmed.empty()) return {};
  std::string host = trimmed;
  if (auto split = netaddr::SplitHostPort(trimmed)) host = split->first;
  const size_t first = host.find_first_not_of("[]");
  if (first == std::string::npos) return {};
  host = host.substr(first, host.find_last_not_of("[]") - first + 1);
  if (std::optional<IP> ip = ParseIP(host, false)) return "ip#" + stableToken(ip->canonical);
  return "host#" + stableToken(unicode::ToLower(host));
}

std::string RedactText(std::string_view text) {
  return ReplaceAll(text, URLPattern(), [](std::string_view m) { return RedactURL(m); });
}

std::string RedactNetworkText(std::string_view text) {
  std::string out = RedactText(text);
  out = ReplaceAll(out, HostPortPattern(), [](std::string_view m) {
    auto split = netaddr::SplitHostPort(m);
    if (!split) return std::string(m);
    const auto& [host, port] = *split;
    if (ParseIP(host, true) || host.find('.') != std::string::npos || host == "localhost") {
      return RedactHost(host) + ":" + port;
    }
    return std::string(m);
  });
  return ReplaceAll(out, AddressPattern(), [](std::string_view m) {
    std::optional<IP> ip = ParseIP(m, true);
    if (!ip) return std::string(m);
    return RedactHost(AddressText(*ip));
  });
}

}  // namespace velto::sensitive
