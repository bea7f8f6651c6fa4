/*
 * Works out which address families a saved per-link DNS record covers and merges that record with
 * the link's present state. legacyWindowsDNSLink derives missing family words from the servers,
 * and the comparison and the projection both go through it first, so records with and without
 * family words are treated alike. The results are copies, and the arguments stay as they are.
 */
#include "engine/dnslockdown/legacy_windows_link.h"

#include <algorithm>

#include "netaddr/text.h"

namespace velto::dnslockdown {

namespace {

// "ipv4" or "ipv6" for an address, none for other text.
std::optional<std::string> serverFamily(const std::string& s) {
  std::optional<netaddr::IPText> ip = netaddr::ParseIP(s, true);
  if (!ip) return std::nullopt;
  return std::string(ip->v6 ? "ipv6" : "ipv4");
}

bool holds(const std::vector<std::string>& list, std::string_view w) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

void addOnce(std::vector<std::string>& list, std::string_view w) {
  if (!holds(list, w)) list.emplace_back(w);
}

}  // namespace

DNSLockdownLinkState legacyWindowsDNSLink(const DNSLockdownLinkState& link) {
  if (link.Layer != kWindowsDNSClientLayer || !link.WindowsDNSFamilies.empty()) return link;
  DNSLockdownLinkState out = cloneDNSLockdownLinkState(link);
  for (const std::string& s : out.Servers) {
    if (std::optional<std::string> f = serverFamily(s)) addOnce(out.WindowsDNSFamilies, *f);
  }
  if (out.WindowsDNSFamilies.empty()) out.WindowsDNSFamilies.push_back("ipv4");
  if (out.WasPrimary) {
    addOnce(out.WindowsDNSFamilies, "ipv4");
    addOnce(out.WindowsDNSFamilies, "ipv6");
  }
  return out;
}

bool windowsDNSRecoveryFamiliesEqual(const DNSLockdownLinkState& a, const DNSLockdownLinkState& b) {
  std::vector<std::string> x = legacyWindowsDNSLink(a).WindowsDNSFamilies;
  std::vector<std::string> y = legacyWindowsDNSLink(b).WindowsDNSFamilies;
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

DNSLockdownLinkState projectLegacyWindowsOriginal(const DNSLockdownLinkState& saved,
                                                  const DNSLockdownLinkState& present,
                                                  const DNSLockdownPlan& plan) {
  const DNSLockdownLinkState s = legacyWindowsDNSLink(saved);
  DNSLockdownLinkState r = cloneDNSLockdownLinkState(present);
  r.Servers.clear();
  for (const std::string& family : present.WindowsDNSFamilies) {
    const DNSLockdownLinkState& from = holds(s.WindowsDNSFamilies, family) ? s : present;
    const std::string want = family == "ipv4" ? "ipv4" : "ipv6";
    for (const std::string& server : from.Servers) {
      if (serverFamily(server) == want) r.Servers.push_back(server);
    }
  }
  if (!plan.SearchDomains.empty()) r.SearchDomains = s.SearchDomains;
  if (holds(present.WindowsDNSFamilies, "ipv6") && holds(s.WindowsDNSFamilies, "ipv6") &&
      s.WindowsIPv6AutoDNS) {
    r.WindowsIPv6AutoDNS = s.WindowsIPv6AutoDNS;
  }
  // The servers were rebuilt above, so the flag copied from the present link may no longer fit.
  r.Automatic = r.Servers.empty();
  return r;
}

}  // namespace velto::dnslockdown
