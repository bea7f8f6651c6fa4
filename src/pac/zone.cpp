// Zone files: one IP prefix per line, one address family per file. The generator turns them into
// the entries of a script's IP list; the fetcher checks a download before it replaces a file.
#include <fstream>

#include "base/format.h"
#include "base/unicode.h"
#include "pac/internal.h"

namespace velto::pac::detail {

namespace {

constexpr std::string_view kLAN[][2] = {
    {"0.0.0.0", "255.0.0.0"},
    {"10.0.0.0", "255.0.0.0"},
    {"100.64.0.0", "255.192.0.0"},
    {"169.254.0.0", "255.255.0.0"},
    {"172.16.0.0", "255.240.0.0"},
    {"192.0.0.0", "255.255.255.0"},
    {"192.0.2.0", "255.255.255.0"},
    {"192.31.196.0", "255.255.255.0"},
    {"192.52.193.0", "255.255.255.0"},
    {"192.88.99.0", "255.255.255.0"},
    {"192.168.0.0", "255.255.0.0"},
    {"192.175.48.0", "255.255.255.0"},
    {"198.18.0.0", "255.254.0.0"},
    {"198.51.100.0", "255.255.255.0"},
    {"203.0.113.0", "255.255.255.0"},
    {"224.0.0.0", "224.0.0.0"},
    {"fc00::", "fe00::"},
    {"ff00::", "ff00::"},
    {"fe80::", "ffc0::"},
};
constexpr std::string_view kLoopback[][2] = {
    {"127.0.0.0", "255.0.0.0"},
    {"::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
};

// N is deduced from the table, so a row can be added without changing a count. Each entry ends in
// a comma and newline, which lets callers join blocks by plain concatenation.
template <size_t N>
std::string Entries(const std::string_view (&list)[N][2]) {
  std::string out;
  for (const auto& e : list) out += Sprintf("[\"%s\", \"%s\"],\n", e[0], e[1]);
  return out;
}

// Sets the mask bit by bit from the top: for a /20, bytes 0 and 1 become 255 and byte 2 gets 0x80,
// 0x40, 0x20 and 0x10, giving 255.255.240.0. The prefix must be IPv4 with at most 32 bits, because
// the mask has four bytes.
std::string IPv4Entry(const Prefix& p) {
  uint8_t mask[4] = {};
  for (int bit = 0; bit < p.bits; ++bit) mask[bit / 8] |= 0x80u >> (bit % 8);
  return Sprintf("[\"%d.%d.%d.%d\", \"%d.%d.%d.%d\"],\n", p.network[0], p.network[1], p.network[2],
                 p.network[3], mask[0], mask[1], mask[2], mask[3]);
}

// The mask is written as eight full four-digit groups, never shortened: a /20 starts
// "ffff:f000:0000". At most 128 bits fit.
std::string IPv6Entry(const Prefix& p) {
  uint8_t mask[16] = {};
  for (int bit = 0; bit < p.bits; ++bit) mask[bit / 8] |= 0x80u >> (bit % 8);
  std::string groups;
  for (int i = 0; i < 8; ++i) {
    if (i) groups += ':';
    groups += Sprintf("%02x%02x", mask[2 * i], mask[2 * i + 1]);
  }
  return Sprintf("[\"%s\", \"%s\"],\n", FormatIPv6(p.network), groups);
}

}  // namespace

std::string LANZone() { return Entries(kLAN); }
std::string LoopbackZone() { return Entries(kLoopback); }
std::string DirectLANZone() { return LoopbackZone() + LANZone(); }

// Lenient reader: blank lines, unparsable lines and prefixes of the other family are skipped, and
// v4-mapped ones are dropped for both families. Entries read before a read error stay in the
// output, so callers must look at both the error and the count.
ZoneReadResult AppendZoneEntries(std::istream& in, bool ipv6, std::string& out) {
  ZoneReadResult r;
  LineReader lines(in);
  std::string line;
  while (lines.Next(line)) {
    std::string text = unicode::TrimSpace(line);
    if (text.empty()) continue;
    std::optional<Prefix> p = ParsePrefix(text);
    if (!p || p->v6 != ipv6 || p->v4_mapped) continue;
    out += ipv6 ? IPv6Entry(*p) : IPv4Entry(*p);
    ++r.entries;
  }
  r.err = lines.err();
  return r;
}

// The bool in the result is true when no zone file gave entries; the text is then empty, and that
// is not an error. Only a blank region fails.
Result<std::pair<std::string, bool>> renderRegionZone(std::string_view region,
                                                      const config::Paths& paths,
                                                      const BuildOptions& opts) {
  const std::string code = unicode::ToLower(unicode::TrimSpace(region));
  if (code.empty()) return Fail(Error::New("region is required"));
  if (IsIpdenyTwoLetterCountryCode(code)) {
    std::vector<std::function<void()>> notify;
    if (opts.OnAssetUpdated) {
      // The callback captures copies of the function and the code, so it does not depend on this
      // call's locals.
      notify.push_back([cb = opts.OnAssetUpdated, code] {
        cb(AssetUpdate{std::string(kAssetRegionalZone), code});
      });
    }
    PrefetchRegionalZonesFromIPvdenyInBackground(opts.Refreshes, opts.Backend, code,
                                                 std::move(notify), paths);
  }
  const std::string name = code + "-aggregated.zone";
  const std::string assets = config::ACLAssetsDir();
  bool found = false;
  std::string text;
  for (bool ipv6 : {false, true}) {
    // The copy under the proxy zone directory is tried before the one in the ACL assets,
    // separately for each family. Region " DE " looks for "de-aggregated.zone" in both places.
    const std::string candidates[] = {
        (ipv6 ? config::ProxyZoneIPv6Dir(paths) : config::ProxyZoneIPv4Dir(paths)) + "/" + name,
        assets + (ipv6 ? "/zone/ipv6/" : "/zone/ipv4/") + name,
    };
    for (const std::string& path : candidates) {
      std::ifstream in(path, std::ios::binary);
      if (!in) continue;
      ZoneReadResult r = AppendZoneEntries(in, ipv6, text);
      // A file without usable entries counts as absent, so the next candidate gets its turn. One
      // family is enough for success.
      if (!r.err && r.entries > 0) {
        found = true;
        break;
      }
    }
  }
  if (!found) return std::pair{std::string(), true};
  return std::pair{std::move(text), false};
}

}  // namespace velto::pac::detail

namespace velto::pac {

// Strict counterpart of AppendZoneEntries: the first bad line rejects the whole input, while blank
// lines and lines starting with '#' are allowed.
Status validateRegionalZone(std::istream& in, std::string_view family) {
  if (family != "ipv4" && family != "ipv6") {
    return Fail(errors::Errorf("unsupported zone family %q", family));
  }
  const bool ipv6 = family == "ipv6";
  detail::LineReader lines(in);
  std::string line;
  int number = 0, valid = 0;
  while (lines.Next(line)) {
    ++number;
    std::string text = unicode::TrimSpace(line);
    if (text.empty() || text[0] == '#') continue;
    std::optional<detail::Prefix> p = detail::ParsePrefix(text);
    if (!p) return Fail(errors::Errorf("invalid %s zone CIDR at line %d", family, number));
    if (p->v6 != ipv6 || p->v4_mapped) {
      return Fail(errors::Errorf("wrong address family in %s zone at line %d", family, number));
    }
    ++valid;
  }
  // Checked before the count, so a failed read is not reported as an empty zone.
  if (lines.err()) return Fail(errors::Errorf("scan %s zone: %w", family, lines.err()));
  if (valid == 0) return Fail(errors::Errorf("empty %s zone", family));
  return {};
}

}  // namespace velto::pac
