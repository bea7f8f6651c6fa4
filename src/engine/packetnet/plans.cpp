/*
 * Builds the network plans of the two packet transports from their specs: the tunnel device, the
 * routes into it, its DNS and, for WireGuard, the exceptions that bypass it. It only fills a Plan
 * value and does not change the machine. Both builders set up the device first, then routes, then
 * DNS, because the route filter reads the device's addresses and the DNS host routes read the
 * servers and routes gathered so far. Text that must be an address, prefix or endpoint ends the
 * build when it does not parse, while a route of a family the device lacks is skipped with a
 * warning.
 */
#include "engine/packetnet/plans.h"

#include "base/format.h"
#include "base/unicode.h"
#include "engine/packetnet/logging.h"
#include "netaddr/netaddr.h"

namespace velto::packetnet {

namespace {

using netaddr::IPText;
using netaddr::Prefix;

bool hasFamily(const std::vector<Prefix>& addrs, bool v6) {
  for (const Prefix& p : addrs) {
    if (p.addr.v6 == v6) return true;
  }
  return false;
}

// An IPv4-mapped address as the IPv4 address it carries.
IPText unmapped(const IPText& ip) {
  if (!ip.Mapped()) return ip;
  IPText out;
  std::copy(ip.bytes.begin() + 12, ip.bytes.end(), out.bytes.begin());
  return out;
}

// The tunnel device's part of a plan: its name, MTU (the default for none) and addresses.
Result<Plan> interfacePlan(std::string_view name, int mtu, const std::vector<std::string>& texts,
                           const char* kind) {
  Plan plan;
  plan.Interface.Name = std::string(name);
  // Zero and negative values both mean "not set".
  plan.Interface.MTU = mtu > 0 ? mtu : kDefaultPacketMTU;
  plan.Interface.Up = true;
  for (const std::string& t : texts) {
    Result<Prefix> p = netaddr::ParsePrefix(t);
    if (!p) return Fail(errors::Errorf("parse %s interface address %q: %w", kind, t, p.error()));
    plan.Interface.Addresses.push_back(*p);
  }
  return plan;
}

// A route into the tunnel, unless the device has addresses and none of the prefix's family.
void addTunnelRoute(Plan& plan, const Prefix& p, const char* kind, const char* what) {
  const auto& addrs = plan.Interface.Addresses;
  if (!addrs.empty() && !hasFamily(addrs, p.addr.v6)) {
    networkConfigWarnf("skip %s %s %s: interface has no matching address", kind, what, p.String());
    return;
  }
  plan.Routes.push_back({p, {plan.Interface.Name, std::nullopt}});
}

// The DNS entries and search domains, then the host routes of the tunnel's own servers.
template <typename AppendDNS>
void finishDNS(Plan& plan, const std::vector<std::string>& dns,
               const std::vector<std::string>& search, AppendDNS append) {
  // The host routes come last because they are derived from the finished server list. Domains
  // found among the DNS entries precede those of the separate search list.
  append(&plan, dns);
  plan.DNS.SearchDomains.insert(plan.DNS.SearchDomains.end(), search.begin(), search.end());
  appendTunnelDNSHostRoutes(plan);
}

}  // namespace

void appendPacketDNSForInterface(Plan* plan, const std::vector<std::string>& entries) {
  if (plan == nullptr) return;
  const bool has_v6 = hasFamily(plan->Interface.Addresses, true);
  bool seen = false, v4_server = false;
  for (const std::string& e : entries) {
    Result<IPText> ip = netaddr::ParseAddr(e);
    if (!ip) {
      // Whatever does not parse as an address is taken for a search domain, unchanged.
      plan->DNS.SearchDomains.push_back(e);
      continue;
    }
    // Set for an IPv6 server too, even when it is then dropped because the device has no IPv6
    // address.
    seen = true;
    if (!ip->v6) {
      plan->DNS.Servers.push_back(*ip);
      v4_server = true;
    } else if (has_v6) {
      plan->DNS.Servers.push_back(*ip);
    }
  }
  if (!seen || (!has_v6 && !v4_server)) {
    // The defaults go in front. Neither condition lets this call have added a server, so those
    // that follow were in the plan before it.
    std::vector<IPText> servers;
    for (const char* d : defaultPacketDNSServers) servers.push_back(*netaddr::ParseAddr(d));
    servers.insert(servers.end(), plan->DNS.Servers.begin(), plan->DNS.Servers.end());
    plan->DNS.Servers = std::move(servers);
  }
}

std::vector<IPText> veltoVPNTunnelPeerDNSServers(const std::vector<Prefix>& prefixes) {
  std::vector<IPText> out;
  for (const Prefix& p : prefixes) {
    IPText next = p.addr;
    next.zone.clear();
    const size_t n = next.v6 ? 16 : 4;
    bool carry = true;
    for (size_t i = n; i-- > 0 && carry;) {
      next.bytes[i] = static_cast<uint8_t>(next.bytes[i] + 1);
      carry = next.bytes[i] == 0;
    }
    if (carry) continue;  // the last address has no next one
    // The next address must lie in the same prefix. A /32 or /128 holds just the device itself and
    // so gives no peer.
    if (p.Contains(next)) out.push_back(next);
  }
  return out;
}

void appendVeltoVPNDNSForInterface(Plan* plan, const std::vector<std::string>& entries) {
  if (plan == nullptr) return;
  std::vector<IPText> peers = veltoVPNTunnelPeerDNSServers(plan->Interface.Addresses);
  // With no peer address to use, the listed entries are treated as for the other transport,
  // defaults included.
  if (peers.empty()) {
    appendPacketDNSForInterface(plan, entries);
    return;
  }
  plan->DNS.Servers.insert(plan->DNS.Servers.end(), peers.begin(), peers.end());
  for (const std::string& e : entries) {
    std::string t = unicode::TrimSpace(e);
    if (t.empty() || netaddr::ParseAddr(t)) continue;  // addresses are the tunnel's own
    plan->DNS.SearchDomains.push_back(t);
  }
}

bool dnsServerOwnedByTunnelInterface(const IPText& server, const std::vector<Prefix>& prefixes) {
  const IPText s = unmapped(server);
  for (const Prefix& p : prefixes) {
    if (p.Contains(s) && !netaddr::EqualIP(s, p.addr)) return true;
  }
  return false;
}

// Gives each server inside the device's own prefixes a host route through the tunnel. Servers
// elsewhere are left to the other routes.
void appendTunnelDNSHostRoutes(Plan& plan) {
  const std::string& name = plan.Interface.Name;
  if (name.empty()) return;
  for (const IPText& server : plan.DNS.Servers) {
    const IPText s = unmapped(server);
    if (!dnsServerOwnedByTunnelInterface(s, plan.Interface.Addresses)) continue;
    Prefix host = netaddr::HostPrefix(s);
    bool present = false;
    for (const netconfig::Route& r : plan.Routes) {
      // Routes added earlier in this loop are checked too, so a server listed twice, or once plain
      // and once IPv4-mapped, gets one route.
      present = present || (r.Destination == host && r.Via.Interface == name);
    }
    if (!present) plan.Routes.push_back({host, {name, std::nullopt}});
  }
}

// Keeps DNS in the tunnel when a server lies in a local network range. A bypass route for that
// range would be more specific than a wide tunnel route and would win; a host route is more
// specific still. The server list must be complete before this runs. The spec's local network
// setting is not consulted.
void appendTunnelDNSRoutesAboveLocalNetworks(Plan& plan) {
  const std::string& name = plan.Interface.Name;
  if (name.empty()) return;
  for (const IPText& server : plan.DNS.Servers) {
    const IPText s = unmapped(server);
    bool tunnelled = false, local = false;
    for (const netconfig::Route& r : plan.Routes) {
      tunnelled = tunnelled || (r.Via.Interface == name && r.Destination.Contains(s));
    }
    for (const char* text : wireGuardLocalNetworkPrefixes) {
      // The parse result is used unchecked, so each text in the prefix table must be a valid
      // prefix.
      local = local || netaddr::ParsePrefix(text)->Contains(s);
    }
    // A server that no tunnel route covers was not going through the tunnel, and one outside the
    // local ranges needs no help.
    if (!tunnelled || !local) continue;
    const Prefix host = netaddr::HostPrefix(s);
    bool present = false;
    for (const netconfig::Route& r : plan.Routes) {
      present = present || (r.Destination == host && r.Via.Interface == name);
    }
    // The check above avoids doubling a route that appendTunnelDNSHostRoutes has already added.
    if (!present) plan.Routes.push_back({host, {name, std::nullopt}});
  }
}

// Reads key=value lines and pairs each endpoint with the latest public_key before it. An endpoint
// ahead of the first key is passed over, and so are lines without "=".
std::vector<wireGuardPeerEndpointRoute> wireGuardUAPIEndpointRoutes(std::string_view uapi) {
  std::vector<wireGuardPeerEndpointRoute> out;
  std::string key_now;
  size_t start = 0;
  while (start <= uapi.size()) {
    size_t end = uapi.find('\n', start);
    // The last line may lack a newline. It then ends at the text's end, and start moves past the
    // size, which stops the loop.
    if (end == std::string_view::npos) end = uapi.size();
    std::string_view line = unicode::TrimSpaceView(uapi.substr(start, end - start));
    start = end + 1;
    // The first "=" splits the line, so a value may contain more of them.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = unicode::TrimSpace(line.substr(0, eq));
    std::string value = unicode::TrimSpace(line.substr(eq + 1));
    if (key == "public_key") {
      key_now = value;
    } else if (key == "endpoint" && !key_now.empty() && !value.empty()) {
      out.push_back({key_now, value});
    }
  }
  return out;
}

Result<RouteException> endpointRouteException(std::string_view endpoint) {
  Result<std::pair<std::string, std::string>> hp = netaddr::SplitHostPort(endpoint);
  if (!hp) {
    return Fail(errors::Errorf("parse route endpoint %q: %w", std::string(endpoint), hp.error()));
  }
  RouteException e;
  e.Endpoint = std::string(endpoint);
  if (std::optional<IPText> ip = netaddr::ParseIP(hp->first, true)) {
    e.Destination = netaddr::HostPrefix(*ip);
  } else {
    e.Hostname = hp->first;
  }
  return e;
}

Result<RouteException> wireGuardEndpointException(std::string_view public_key,
                                                  std::string_view endpoint) {
  Result<RouteException> e = endpointRouteException(endpoint);
  if (!e) return e;
  e->PublicKey = std::string(public_key);
  return e;
}

// The identity used to drop duplicates. Port and public key are left out because a route depends
// on neither, and names are lowered so that letter case makes no difference.
std::string routeExceptionKey(const RouteException& e) {
  if (!e.Hostname.empty()) return "host:" + unicode::ToLower(e.Hostname);
  // Go prints a zero prefix as "invalid Prefix"; a built exception always has one or a name.
  return "dest:" + (e.Destination ? e.Destination->String() : std::string("invalid Prefix"));
}

std::vector<RouteException> wireGuardLocalNetworkExceptions(std::set<std::string>& seen,
                                                            const packet::WireGuardSpec& spec) {
  std::vector<RouteException> out;
  // Only the exact value "direct" adds the local ranges as exceptions.
  if (spec.LocalNetwork != "direct") return out;
  for (const char* p : wireGuardLocalNetworkPrefixes) {
    RouteException e;
    e.Destination = *netaddr::ParsePrefix(p);
    // insert reports whether the key was new, so a range already present is not repeated. Keys are
    // compared as text: an endpoint inside a range does not suppress the range.
    if (seen.insert(routeExceptionKey(e)).second) out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<RouteException>> wireGuardEndpointExceptions(const packet::WireGuardSpec& spec) {
  std::vector<wireGuardPeerEndpointRoute> peers = wireGuardUAPIEndpointRoutes(spec.UAPIConfig);
  // The spec's endpoint list is a fallback, used only when the UAPI text yields no peer; its
  // entries carry no public key.
  if (peers.empty()) {
    for (const std::string& ep : spec.PeerEndpoints) peers.push_back({"", ep});
  }
  std::vector<RouteException> out;
  std::set<std::string> seen;
  // Peers are not checked against each other: two peers may share an endpoint.
  for (const auto& p : peers) {
    Result<RouteException> e = wireGuardEndpointException(p.PublicKey, p.Endpoint);
    if (!e) return Fail(e.error());
    // Recorded for the lists that follow: a bypass endpoint with the same host as a peer is then
    // dropped, even if its port differs.
    seen.insert(routeExceptionKey(*e));
    out.push_back(std::move(*e));
  }
  for (const std::string& ep : spec.BypassEndpoints) {
    Result<RouteException> e = wireGuardEndpointException("", ep);
    if (!e) return Fail(e.error());
    if (seen.insert(routeExceptionKey(*e)).second) out.push_back(std::move(*e));
  }
  std::vector<RouteException> lan = wireGuardLocalNetworkExceptions(seen, spec);
  out.insert(out.end(), lan.begin(), lan.end());
  return out;
}

Result<Plan> buildWireGuardNetworkPlan(std::string_view name, const packet::WireGuardSpec& spec) {
  if (name.empty()) return Fail(Error::New("wireguard network plan requires tunnel name"));
  Result<Plan> plan = interfacePlan(name, spec.MTU, spec.InterfaceAddresses, "wireguard");
  if (!plan) return plan;
  for (const std::string& a : spec.AllowedIPs) {
    Result<Prefix> p = netaddr::ParsePrefix(a);
    if (!p) return Fail(errors::Errorf("parse wireguard allowed ip %q: %w", a, p.error()));
    addTunnelRoute(*plan, *p, "wireguard", "allowed ip");
  }
  Result<std::vector<RouteException>> exceptions = wireGuardEndpointExceptions(spec);
  if (!exceptions) return Fail(exceptions.error());
  plan->Exceptions = std::move(*exceptions);
  finishDNS(*plan, spec.DNS, spec.DNSSearchDomains, appendPacketDNSForInterface);
  // Runs after finishDNS because it needs the final servers and all tunnel routes.
  appendTunnelDNSRoutesAboveLocalNetworks(*plan);
  return plan;
}

Result<Plan> buildVeltoVPNNetworkPlan(std::string_view name, const packet::VeltoVPNSpec& spec) {
  if (name.empty()) return Fail(Error::New("veltovpn network plan requires tunnel name"));
  // A missing netconfig is replaced by a default one, so the build goes on instead of failing.
  const packet::VeltoVPNNetconfigSpec nc = spec.Netconfig.value_or(packet::VeltoVPNNetconfigSpec{});
  Result<Plan> plan = interfacePlan(name, nc.MTU, nc.InterfaceAddresses, "veltovpn");
  if (!plan) return plan;
  for (const char* r : veltoVPNDefaultRoutes) {
    addTunnelRoute(*plan, *netaddr::ParsePrefix(r), "veltovpn", "default route");
  }
  // Here the peer addresses take the place of listed DNS servers when the device's prefixes yield
  // any.
  finishDNS(*plan, nc.DNS, nc.DNSSearchDomains, appendVeltoVPNDNSForInterface);
  return plan;
}

}  // namespace velto::packetnet
