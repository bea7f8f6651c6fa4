// Internal to velto_pac (and its tests and fuzz targets): the line reader, the readers of the GFW
// list and of zone files, and the pieces of the script text.
#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "config/config.h"
#include "netaddr/text.h"
#include "pac/pac.h"

namespace velto::pac::detail {

// Lines of GFW lists and zone files hold at most this many bytes.
inline constexpr size_t kMaxLine = 64 * 1024;
inline const Error ErrLineTooLong = Error::Sentinel("line longer than 64 KiB");

// Lines separated by line feeds; a last line without one counts. Stops at the first line over
// kMaxLine (err() then holds ErrLineTooLong) or at a stream failure.
class LineReader {
 public:
  explicit LineReader(std::istream& in) : in_(in) {}
  bool Next(std::string& line);
  const Error& err() const { return err_; }

 private:
  std::istream& in_;
  Error err_;
};

// An IP prefix as written, with its network address (host bits cleared).
struct Prefix {
  bool v6 = false;
  bool v4_mapped = false;  // an IPv6 prefix whose address is IPv4-mapped
  std::array<uint8_t, 16> network{};
  int bits = 0;
};
// address "/" length; no zone, the length in decimal without sign or leading zero.
std::optional<Prefix> ParsePrefix(std::string_view text);
// The shortest text form of an IPv6 address (RFC 5952), as "2001:db8::".
using netaddr::FormatIPv6;

// A GFW rule as the body of a script string literal; see rules.cpp.
std::string EscapeRule(std::string_view rule);
// Any value as the body of a script string literal in single, double or back quotes.
std::string EscapeJSString(std::string_view value);
// The rule list's entries from an AutoProxy list; "scan gfwlist: %w" on a read failure.
Result<std::string> RenderGFWRules(std::istream& in);

// Zone entries of one family appended to out; the count, and the read error (entries read before
// it stay in out).
struct ZoneReadResult {
  int entries = 0;
  Error err;
};
ZoneReadResult AppendZoneEntries(std::istream& in, bool ipv6, std::string& out);

// Replaces the content of the list literal after marker with section (unchanged when the section
// is blank). "marker %q not found in pac template", "marker %q has invalid list section".
Result<std::string> InjectSection(std::string text, std::string_view marker,
                                  std::string_view section);

// The zones of the generator: the LAN networks, the loopback networks, both.
std::string LANZone();
std::string LoopbackZone();
std::string DirectLANZone();

// The zone entries of one region: (text, missing); "region is required".
Result<std::pair<std::string, bool>> renderRegionZone(std::string_view region,
                                                      const config::Paths& paths,
                                                      const BuildOptions& opts);
// The rule list's entries, from the downloaded list, the installed seed or the embedded seed.
Result<std::string> readGFWListRules(const config::Paths& paths, const BuildOptions& opts);

using netaddr::SplitHostPort;

}  // namespace velto::pac::detail
