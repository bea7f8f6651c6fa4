// IP prefixes (an address and a length) in their standard text forms, with the family rule of a
// routing table: a prefix holds only addresses of its own family. No Asio, so that the rule
// compilers and the codecs can use it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "netaddr/text.h"

namespace velto::netaddr {

struct Prefix {
  IPText addr;  // as written; ParsePrefix never sets a zone
  int bits = 0;

  // The same prefix with its host bits cleared.
  Prefix Masked() const;
  // Whether `a` lies in this prefix. An IPv4 prefix holds only IPv4 addresses (an IPv4-mapped
  // IPv6 address is IPv6), an IPv6 prefix only IPv6 ones, and an address with a zone lies in no
  // prefix.
  bool Contains(const IPText& a) const;
  // "10.0.0.0/8", "fe80::/10": the address's canonical text, "/" and the length.
  std::string String() const;
};

bool operator==(const Prefix& a, const Prefix& b);

// Same family, same bytes, same zone.
bool EqualIP(const IPText& a, const IPText& b);
// The canonical text: dotted quad, RFC 5952, or "::ffff:" and a dotted quad for an IPv4-mapped
// address; "%zone" after an IPv6 address that has one.
std::string FormatIP(const IPText& a);

// What ParsePrefix fails with (errors::As finds it): the input and what is wrong with it.
struct ParsePrefixError {
  std::string input;
  std::string reason;
  std::string Error() const;
};

// The host prefix of an address: /32 for IPv4, /128 for IPv6 (an IPv4-mapped one stays IPv6),
// zone dropped.
Prefix HostPrefix(const IPText& a);
// An address (an IPv6 zone allowed) as Go's netip.ParseAddr reads it; the error names the text
// ("ParseAddr(%q): unable to parse IP").
Result<IPText> ParseAddr(std::string_view text);

// "a.b.c.d/n" (n 0 to 32) or an IPv6 text form "/n" (n 0 to 128), the length in decimal without
// sign or leading zeros. The address is kept as written, host bits included; zones are refused.
Result<Prefix> ParsePrefix(std::string_view text);

}  // namespace velto::netaddr
