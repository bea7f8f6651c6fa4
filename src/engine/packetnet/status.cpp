#include "engine/packetnet/status.h"

#include "base/format.h"

namespace velto::packetnet {

netconfig::Plan cloneNetconfigPlan(const netconfig::Plan& plan) { return plan; }

std::vector<std::string> routeStrings(const std::vector<netconfig::Route>& routes) {
  std::vector<std::string> out;
  for (const netconfig::Route& r : routes) {
    std::string s = r.Destination.String();
    if (r.Via.Gateway) s += " via " + netaddr::FormatIP(*r.Via.Gateway);
    if (!r.Via.Interface.empty()) s += " dev " + r.Via.Interface;
    out.push_back(std::move(s));
  }
  return out;
}

std::string primaryRouteString(std::string_view label, const DefaultRoute& route) {
  std::string s(label);
  if (!route.IfName.empty()) s += " dev " + route.IfName;
  if (route.IfIndex > 0) s += Sprintf(" index=%d", route.IfIndex);
  if (!route.Gateway.empty()) s += " gateway=" + route.Gateway;
  return s;
}

std::vector<std::string> primaryRouteStrings(const std::optional<DefaultRoute>& ipv4,
                                             const std::optional<DefaultRoute>& ipv6) {
  std::vector<std::string> out;
  if (ipv4) out.push_back(primaryRouteString("ipv4", *ipv4));
  if (ipv6) out.push_back(primaryRouteString("ipv6", *ipv6));
  return out;
}

std::string primarySummary(const std::optional<DefaultRoute>& ipv4,
                           const std::optional<DefaultRoute>& ipv6) {
  std::vector<std::string> parts = primaryRouteStrings(ipv4, ipv6);
  if (parts.empty()) return "<none>";
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

bool dnsServerUsesTunnel(const netaddr::IPText& server, const std::vector<netconfig::Route>& routes,
                         const std::string& tunnel) {
  int best = -1;
  bool uses = false;
  for (const netconfig::Route& r : routes) {
    if (!r.Destination.Contains(server)) continue;
    if (r.Destination.bits > best) {
      best = r.Destination.bits;
      uses = r.Via.Interface == tunnel;
    }
  }
  return uses;
}

std::string dnsPathForRoutes(const std::vector<netaddr::IPText>& servers,
                             const std::vector<netconfig::Route>& routes,
                             const std::string& tunnel) {
  if (servers.empty()) return "off";
  if (tunnel.empty()) return "unknown";
  size_t through = 0;
  for (const netaddr::IPText& s : servers) through += dnsServerUsesTunnel(s, routes, tunnel);
  if (through == servers.size()) return "tunnel";
  return through > 0 ? "mixed" : "system";
}

engine::NetworkConfigStatus networkStatusFromPlan(const std::optional<DefaultRoute>& ipv4,
                                                  const std::optional<DefaultRoute>& ipv6,
                                                  const std::string& primary_interface,
                                                  const netconfig::Plan& plan) {
  engine::NetworkConfigStatus st;
  st.Active = true;
  st.Interface = plan.Interface.Name;
  st.MTU = plan.Interface.MTU;
  for (const netaddr::Prefix& p : plan.Interface.Addresses) st.Addresses.push_back(p.String());
  st.PrimaryInterface = primary_interface;
  if (ipv4) st.PrimaryFamilies.push_back("ipv4");
  if (ipv6) st.PrimaryFamilies.push_back("ipv6");
  st.PrimaryRoutes = primaryRouteStrings(ipv4, ipv6);
  st.Routes = routeStrings(plan.Routes);
  for (const netaddr::IPText& s : plan.DNS.Servers) st.DNSServers.push_back(netaddr::FormatIP(s));
  st.DNSSearchDomains = plan.DNS.SearchDomains;
  st.DNSMatchDomains = plan.DNS.MatchDomains;
  st.DNSPath = dnsPathForRoutes(plan.DNS.Servers, plan.Routes, plan.Interface.Name);
  return st;
}

}  // namespace velto::packetnet
