/*
 * Checks profile text by its syntax, with ports and prefix lengths going through one unsigned
 * parser whose ceiling the caller sets. The IP family found while parsing decides that ceiling for
 * a prefix and whether a bracketed endpoint host passes.
 */
#include "state/profile_checks.h"

#include <charconv>

#include "base/unicode.h"
#include "netaddr/text.h"

namespace velto::state {
namespace {

bool ParseIP(const std::string& text, bool* v6) {
  std::optional<netaddr::IPText> ip = netaddr::ParseIP(text);
  *v6 = ip && ip->v6;
  return ip.has_value();
}

}  // namespace

std::optional<uint32_t> ParseWireGuardUnsigned(std::string_view text, uint32_t max) {
  if (text.empty()) return std::nullopt;
  uint32_t v = 0;
  // For an unsigned type from_chars takes no sign or leading space, and the end check refuses
  // trailing characters: "24x" stops after 24 and fails.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > max) return std::nullopt;
  return v;
}

bool IsWireGuardIPAddress(std::string_view text) {
  return netaddr::ParseIP(text, true).has_value();
}

bool IsWireGuardIPPrefix(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  bool v6 = false;
  if (!ParseIP(std::string(text.substr(0, slash)), &v6)) return false;
  std::string_view bits = text.substr(slash + 1);
  // The number parser would read "024" as 24, so it is refused here; a lone "0" passes.
  if (bits.size() > 1 && bits[0] == '0') return false;
  return ParseWireGuardUnsigned(bits, v6 ? 128 : 32).has_value();
}

bool IsWireGuardEndpoint(std::string_view text) {
  Result<std::pair<std::string, std::string>> split = netaddr::SplitHostPort(text);
  if (!split || split->first.empty() || !ParseWireGuardUnsigned(split->second, 65535)) {
    return false;
  }
  if (text.starts_with('[')) {
    std::string host = split->first;
    // "[fe80::1%eth0]:51820" is checked as "fe80::1".
    if (size_t pct = host.find('%'); pct != std::string::npos) host.resize(pct);
    bool v6 = false;
    return ParseIP(host, &v6) && v6;
  }
  return true;
}

std::vector<std::string> SplitCommaList(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // With <= the piece after a final comma is still visited: for "a," start becomes 2, the empty
  // piece is dropped, and 3 ends the loop.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string piece = unicode::TrimSpace(text.substr(start, comma - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    start = comma + 1;
  }
  return out;
}

}  // namespace velto::state
