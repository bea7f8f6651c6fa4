// Server lists: the built-in table, endpoint normalisation, the system DNS filter and the
// resolv.conf reader that stands for the primary link's servers on Linux.
#include <fstream>
#include <set>
#include <sstream>

#include "base/format.h"
#include "base/unicode.h"
#include "controldns/controldns.h"
#include "netaddr/text.h"

namespace velto::controldns {

namespace {

using asio::ip::address;
using asio::ip::address_v4;
using asio::ip::address_v6;
using asio::ip::make_address_v4;
using asio::ip::make_address_v6;

bool InPrefixV4(const address_v4& a, const address_v4& net, int bits) {
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (a.to_uint() & mask) == (net.to_uint() & mask);
}

bool InPrefixV6(const address_v6& a, const address_v6& net, int bits) {
  const auto ab = a.to_bytes();
  const auto nb = net.to_bytes();
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
    if ((ab[i] & mask) != (nb[i] & mask)) return false;
  }
  return true;
}

// The fake-IP pools: a server there would send control-plane DNS into the tunnel's DNS router.
const address_v4 kFakeIPv4Net = make_address_v4("198.18.0.0");
const address_v6 kFakeIPv6Net = make_address_v6("fd00::");

}  // namespace

std::string AddrPort::String() const { return netaddr::JoinHostPort(Addr.to_string(), Port); }

std::vector<ControlPlaneResolver> BuiltinControlPlaneResolvers() {
  auto v4 = [](std::initializer_list<const char*> list) {
    std::vector<address_v4> out;
    for (const char* s : list) out.push_back(make_address_v4(s));
    return out;
  };
  auto v6 = [](std::initializer_list<const char*> list) {
    std::vector<address_v6> out;
    for (const char* s : list) out.push_back(make_address_v6(s));
    return out;
  };
  return {
      {"cloudflare", "cloudflare-dns.com", "one.one.one.one", v4({"1.1.1.1", "1.0.0.1"}),
       v6({"2606:4700:4700::1111", "2606:4700:4700::1001"}), "/dns-query", 443, 853},
      {"google", "dns.google", "", v4({"8.8.8.8", "8.8.4.4"}),
       v6({"2001:4860:4860::8888", "2001:4860:4860::8844"}), "/dns-query", 443, 853},
      {"quad9", "dns.quad9.net", "", v4({"9.9.9.9", "149.112.112.112"}),
       v6({"2620:fe::fe", "2620:fe::9"}), "/dns-query", 443, 853},
  };
}

std::string normalizeHost(std::string_view host) {
  std::string h = unicode::TrimSpace(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  return unicode::ToLower(h);
}

std::vector<AddrPort> normalizeEndpoints(const std::vector<AddrPort>& in) {
  std::vector<AddrPort> out;
  for (const AddrPort& ep : in) {
    if (ep.Addr.is_unspecified()) continue;
    AddrPort n{Unmap(ep.Addr), ep.Port == 0 ? uint16_t{53} : ep.Port};
    if (std::find(out.begin(), out.end(), n) != out.end()) continue;
    out.push_back(n);
  }
  return out;
}

std::string controlDNSAddrsString(const std::vector<address>& addrs) {
  std::string out;
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (i > 0) out += ',';
    out += addrs[i].to_string();
  }
  return out;
}

bool usableSystemDNSServerAddr(const address& addr) {
  if (addr.is_unspecified()) return false;
  // Every test looks at the unmapped form: a mapped address would otherwise pass here and come
  // out of normalisation as the very address that was refused.
  const address a = Unmap(addr);
  if (a.is_unspecified() || a.is_loopback() || a.is_multicast()) return false;
  if (a.is_v4()) {
    const address_v4 v4 = a.to_v4();
    if (InPrefixV4(v4, make_address_v4("169.254.0.0"), 16)) return false;
    if (InPrefixV4(v4, kFakeIPv4Net, 15)) return false;
    return true;
  }
  const address_v6 v6 = a.to_v6();
  if (v6.is_link_local()) return false;
  if (InPrefixV6(v6, kFakeIPv6Net, 96)) return false;
  return true;
}

std::vector<AddrPort> FilterSystemDNSEndpoints(const std::vector<AddrPort>& in) {
  std::vector<AddrPort> kept;
  for (const AddrPort& ep : in) {
    if (usableSystemDNSServerAddr(ep.Addr)) kept.push_back(ep);
  }
  return normalizeEndpoints(kept);
}

std::vector<AddrPort> ParseResolvConfNameservers(std::string_view text) {
  std::vector<AddrPort> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    const size_t comment = line.find_first_of("#;");
    if (comment != std::string::npos) line.resize(comment);
    std::istringstream fields(line);
    std::string key, value;
    if (!(fields >> key >> value) || key != "nameserver") continue;
    // A zone ("fe80::1%eth0") names an interface of its own: such a server is link-local and is
    // filtered out later anyway.
    if (const size_t pct = value.find('%'); pct != std::string::npos) value.resize(pct);
    boost::system::error_code ec;
    address a = asio::ip::make_address(value, ec);
    if (ec) continue;
    out.push_back({a, 53});
  }
  return out;
}

std::function<SystemDNSProviderResult()> ResolvConfSystemDNSProvider(
    std::function<Result<std::string>()> read) {
  return [read = std::move(read)]() -> SystemDNSProviderResult {
    Result<std::string> text = read ? read() : Fail(errors::New("no resolv.conf reader"));
    if (!text) return {};
    std::vector<AddrPort> servers = FilterSystemDNSEndpoints(ParseResolvConfNameservers(*text));
    if (servers.empty()) return {};
    return {std::move(servers), "observer"};
  };
}

Result<std::string> ReadSystemResolvConf() {
  std::ifstream in("/etc/resolv.conf", std::ios::binary);
  if (!in) return Fail(errors::New("open /etc/resolv.conf: cannot read"));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace velto::controldns
