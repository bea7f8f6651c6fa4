// Text forms of network addresses, as Go's net package writes and splits them: host:port with
// brackets around an IPv6 host, and IP addresses in dotted decimal and RFC 5952 form. No Asio, so
// that the codecs and the redaction can use them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace velto::netaddr {

// "host:port", or "[host]:port" when the host holds a colon (an IPv6 address, with or without a
// zone).
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, int port);

// The host (brackets removed) and the port of "host:port" or "[host]:port". The port is not
// checked and either part may be empty. Fails as Go's net.SplitHostPort does, with its texts
// ("address <text>: missing port in address", "too many colons in address", "missing ']' in
// address", "unexpected '[' in address", "unexpected ']' in address").
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// The one rule for the host of a local listener, wherever such a host is taken in (the daemon's
// proxy listener route, the script builder, the shell lines of the command line): an IP address
// literal (IPv4 dotted decimal, IPv6 without a zone), "localhost" in any case, or a DNS name of
// letters, digits, hyphens and dots (labels of 1 to 63 bytes, at most 253 bytes in all). A host
// outside it could carry quotes, separators or line breaks into the texts built from it.
bool IsListenHost(std::string_view host);
// Whether a host the rule admits listens on loopback only: an address in 127.0.0.0/8, ::1,
// ::ffff:127.0.0.0/104, or "localhost" in any case. A name is never resolved, so any other name
// (even one that resolves to loopback) counts as off loopback.
bool IsLoopbackListenHost(std::string_view host);

// "a.b.c.d".
std::string FormatIPv4(std::span<const uint8_t, 4> b);
// RFC 5952: lower-case groups without leading zeros, the longest run of two or more zero groups
// (the first of equal runs) as "::". An IPv4-mapped address is written like any other
// ("::ffff:c000:201"); callers that show it as IPv4 test IsV4Mapped first.
std::string FormatIPv6(std::span<const uint8_t, 16> b);
// ::ffff:0:0/96.
bool IsV4Mapped(std::span<const uint8_t, 16> b);

// An IP address read from its text form.
struct IPText {
  std::array<uint8_t, 16> bytes{};  // an IPv4 address in the first four
  bool v6 = false;
  std::string zone;  // an IPv6 address's "%zone", without the sign

  std::span<const uint8_t, 4> V4() const { return std::span<const uint8_t, 4>(bytes.data(), 4); }
  std::span<const uint8_t, 16> V6() const { return bytes; }
  // An IPv4-mapped IPv6 address.
  bool Mapped() const { return v6 && IsV4Mapped(bytes); }
  // 0.0.0.0 or ::.
  bool Unspecified() const;
};

// The one reading of an IP address's text: a dotted quad of exactly four decimal parts without
// leading zeros, or an IPv6 text form (an embedded dotted quad allowed); with allow_zone an IPv6
// address may carry a non-empty "%zone". No brackets, blanks or prefix length.
std::optional<IPText> ParseIP(std::string_view text, bool allow_zone = false);

}  // namespace velto::netaddr
