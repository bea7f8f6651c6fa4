// The proxy and PAC access URLs of the daemon status: how other machines and programs reach the
// local proxy and its PAC file, the tunnel's own addresses left out.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <boost/asio/ip/address.hpp>
#include <memory>

#include "base/unicode.h"
#include "control/service/pac_service.h"
#include "netaddr/netaddr.h"
#include "netaddr/text.h"

namespace velto::control {

namespace ip = boost::asio::ip;

namespace {

std::optional<ip::address> ParseIP(std::string_view text) {
  boost::system::error_code ec;
  ip::address a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return netaddr::Unmap(a);
}

// An interface entry may carry no address at all, so null is an ordinary input here and gives
// nullopt.
std::optional<ip::address> SockaddrIP(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    // sin_addr is in network byte order while address_v4 takes a host-order integer; without ntohl
    // the octets would come out reversed on a little-endian machine.
    return ip::address(ip::address_v4(ntohl(in->sin_addr.s_addr)));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ip::address_v6::bytes_type b;
    std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), b.begin());
    return netaddr::Unmap(ip::address(ip::address_v6(b)));
  }
  // Other families, such as the link-layer entries that getifaddrs also lists, have no IP to
  // report.
  return std::nullopt;
}

bool IsGlobalUnicast(const ip::address& a) {
  if (a.is_unspecified() || a.is_loopback() || a.is_multicast()) return false;
  if (a.is_v4()) {
    const uint32_t v = a.to_v4().to_uint();
    return v != 0xffffffffu && (v & 0xffff0000u) != 0xa9fe0000u;  // broadcast, 169.254/16
  }
  // A link-local IPv6 address needs an interface zone to be usable, and SockaddrIP does not carry
  // the scope id over.
  return !a.to_v6().is_link_local();
}

using IfAddrs = std::unique_ptr<ifaddrs, decltype(&freeifaddrs)>;

// On failure the pointer is null and freeifaddrs is not run. A loop over the list then simply ends
// at once, so only a caller that must tell failure from no match has to test it.
IfAddrs ListInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) list = nullptr;
  return IfAddrs(list, &freeifaddrs);
}

}  // namespace

// The first socks5 listener with a usable host decides; one whose address does not split, or whose
// host is blank, is passed over for the next. With none left, the PAC service stays on loopback.
std::string pacListenAddressFromListeners(const std::vector<state::Listener>& listeners) {
  for (const state::Listener& l : listeners) {
    if (unicode::ToLower(unicode::TrimSpace(l.Scheme)) != "socks5") continue;
    auto hp = netaddr::SplitHostPort(l.Address);
    if (!hp || unicode::TrimSpace(hp->first).empty()) continue;
    return hp->first;
  }
  return "127.0.0.1";
}

// Both sides are trimmed and lowercased, so a stored " CN " matches an update for "cn".
bool splitRegionListContains(const std::vector<std::string>& regions, std::string_view region) {
  const std::string want = unicode::ToLower(unicode::TrimSpace(region));
  for (const std::string& r : regions) {
    if (unicode::ToLower(unicode::TrimSpace(r)) == want) return true;
  }
  return false;
}

// Decides whether a downloaded asset can change the script. An asset kind other than the two
// tested here gives false, as does any transport but "proxy", so no regeneration follows.
bool modeUsesPACAsset(const pac::AssetUpdate& update, const state::ModeState& mode) {
  if (mode.Transport != "proxy") return false;
  state::ProxySplitProfileState profile = mode.EffectiveProxySplitProfile();
  if (update.Kind == pac::kAssetGFWList) return profile.GFWList;
  if (update.Kind == pac::kAssetRegionalZone) {
    // A region matters in either list: with "cn" only in ProxyRegions, the first lookup fails and
    // the second one makes the update count.
    return splitRegionListContains(profile.DirectRegions, update.Region) ||
           splitRegionListContains(profile.ProxyRegions, update.Region);
  }
  return false;
}

std::vector<std::string> localProxyLANHosts() {
  std::vector<std::string> out;
  IfAddrs list = ListInterfaces();
  for (ifaddrs* i = list.get(); i != nullptr; i = i->ifa_next) {
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    std::optional<ip::address> a = SockaddrIP(i->ifa_addr);
    if (!a || !IsGlobalUnicast(*a)) continue;
    std::string text = a->to_string();
    // A linear search instead of a set keeps the order in which the system lists the addresses,
    // and an address seen on two interfaces appears once.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  return out;
}

// nullopt means the list could not be read or no interface has this name; an empty vector means
// the interface exists but has no IP address.
std::optional<std::vector<std::string>> interfaceIPAddrs(std::string_view name) {
  IfAddrs list = ListInterfaces();
  if (!list) return std::nullopt;
  bool found = false;
  std::vector<std::string> out;
  for (ifaddrs* i = list.get(); i != nullptr; i = i->ifa_next) {
    if (i->ifa_name == nullptr || name != i->ifa_name) continue;
    found = true;
    // Nothing is filtered by range here, unlike in localProxyLANHosts: the result serves to
    // exclude addresses, so link-local ones may be included.
    if (std::optional<ip::address> a = SockaddrIP(i->ifa_addr)) out.push_back(a->to_string());
  }
  if (!found) return std::nullopt;
  return out;
}

// Collects the tunnel's addresses as canonical text, from the configured list and from the live
// interface. Without an active network nothing is excluded.
std::set<std::string> proxyAccessExcludedHosts(
    const std::optional<state::NetworkConfigStatus>& network) {
  std::set<std::string> out;
  if (!network || !network->Active) return out;
  for (const std::string& entry : network->Addresses) {
    std::string t = unicode::TrimSpace(entry);
    if (t.empty()) continue;
    std::string addr = t.substr(0, t.find('/'));
    if (std::optional<ip::address> a = ParseIP(addr)) out.insert(a->to_string());
  }
  if (std::string name = unicode::TrimSpace(network->Interface); !name.empty()) {
    // The configured addresses still stand when the interface cannot be found.
    if (std::optional<std::vector<std::string>> addrs = interfaceIPAddrs(name)) {
      out.insert(addrs->begin(), addrs->end());
    }
  }
  return out;
}

// Only a missing port makes the listener unusable. The host may come back empty, which
// proxyAccessHosts answers with no hosts.
std::optional<std::pair<std::string, std::string>> proxyAccessListenerHostPort(
    const state::Listener& listener) {
  auto hp = netaddr::SplitHostPort(listener.Address);
  if (!hp) return std::nullopt;
  std::string host = unicode::TrimSpace(hp->first), port = unicode::TrimSpace(hp->second);
  if (port.empty()) return std::nullopt;
  return std::pair{host, port};
}

// Entries that are not IP literals are dropped, and the survivors are rewritten in canonical form
// so that the lookup in the excluded set compares like with like.
std::vector<std::string> filterProxyAccessHostsByFamily(const std::vector<std::string>& hosts,
                                                        bool ipv6,
                                                        const std::set<std::string>& excluded) {
  std::vector<std::string> out;
  for (const std::string& h : hosts) {
    std::optional<ip::address> a = ParseIP(unicode::TrimSpace(h));
    if (!a || a->is_v6() != ipv6) continue;
    std::string text = a->to_string();
    if (!excluded.contains(text)) out.push_back(std::move(text));
  }
  return out;
}

// Turns a listener's host into the hosts others can use: a wildcard expands to the LAN addresses
// of its family, loopback, "localhost" and an empty host give none, and another address or name
// stands for itself.
std::vector<std::string> proxyAccessHosts(std::string_view host_in,
                                          const std::set<std::string>& excluded,
                                          const LANHostsFunc& lan_hosts) {
  const std::string host = unicode::TrimSpace(host_in);
  if (std::optional<ip::address> a = ParseIP(host)) {
    if (a->is_loopback()) return {};
    if (a->is_unspecified()) {
      // 0.0.0.0 (also in its IPv4-mapped form) keeps the IPv4 hosts, :: the IPv6 ones.
      return filterProxyAccessHostsByFamily(lan_hosts ? lan_hosts() : localProxyLANHosts(),
                                            a->is_v6(), excluded);
    }
    std::string text = a->to_string();
    if (excluded.contains(text)) return {};
    return {text};
  }
  if (host.empty() || unicode::ToLower(host) == "localhost") return {};
  // A host name is passed on unresolved and is not compared with the excluded set, which holds
  // addresses only.
  return {host};
}

// The first socks5 listener alone decides, even when it yields no hosts; later ones are not tried.
std::vector<std::string> proxyAccessHostsForPAC(const std::vector<state::Listener>& listeners,
                                                const std::set<std::string>& excluded,
                                                const LANHostsFunc& lan_hosts) {
  for (const state::Listener& l : listeners) {
    if (unicode::ToLower(unicode::TrimSpace(l.Scheme)) != "socks5") continue;
    std::optional<std::pair<std::string, std::string>> hp = proxyAccessListenerHostPort(l);
    if (!hp) return {};
    return proxyAccessHosts(hp->first, excluded, lan_hosts);
  }
  return {};
}

std::vector<state::ProxyAccessURL> proxyAccessURLs(
    const std::vector<state::Listener>& listeners, bool proxy_active,
    const std::optional<state::NetworkConfigStatus>& network, const state::ModeState& mode,
    const LANHostsFunc& lan_hosts) {
  std::vector<state::ProxyAccessURL> out;
  if (!proxy_active) return out;
  const std::set<std::string> excluded = proxyAccessExcludedHosts(network);
  for (const state::Listener& l : listeners) {
    std::optional<std::pair<std::string, std::string>> hp = proxyAccessListenerHostPort(l);
    if (!hp) continue;
    for (const std::string& host : proxyAccessHosts(hp->first, excluded, lan_hosts)) {
      out.push_back({.Kind = "proxy",
                     .Scheme = l.Scheme,
                     .URL = l.Scheme + "://" + netaddr::JoinHostPort(host, hp->second)});
    }
  }
  // Zero means that no PAC port has been stored yet, so there is no URL to offer.
  if (mode.PACPort > 0) {
    for (const std::string& host : proxyAccessHostsForPAC(listeners, excluded, lan_hosts)) {
      out.push_back({.Kind = "pac",
                     .Scheme = "pac",
                     .URL = pac::BuildURLForHost(host, mode.PACPort, mode.PACVersion)});
    }
  }
  return out;
}

}  // namespace velto::control
