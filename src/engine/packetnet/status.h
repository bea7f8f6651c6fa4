// The network status built from a plan and the text forms of routes and primary routes that the
// network code's reports and log lines use.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/interfaces/records.h"
#include "engine/netconfig/plan.h"

namespace velto::packetnet {

using netmon::DefaultRoute;

// A deep copy (every list its own).
netconfig::Plan cloneNetconfigPlan(const netconfig::Plan& plan);
// "0.0.0.0/1 dev tun0", "203.0.113.7/32 via 192.168.1.1 dev eth0".
std::vector<std::string> routeStrings(const std::vector<netconfig::Route>& routes);
// "ipv4 dev eth0 index=12 gateway=192.168.1.1"; the label names the slot, not the route's field.
std::string primaryRouteString(std::string_view label, const DefaultRoute& route);
std::vector<std::string> primaryRouteStrings(const std::optional<DefaultRoute>& ipv4,
                                             const std::optional<DefaultRoute>& ipv6);
// The route strings joined by ", ", or "<none>".
std::string primarySummary(const std::optional<DefaultRoute>& ipv4,
                           const std::optional<DefaultRoute>& ipv6);
// "off" without servers, "unknown" without a tunnel name, else "tunnel", "mixed" or "system" by
// how many servers the longest matching route sends into the tunnel.
std::string dnsPathForRoutes(const std::vector<netaddr::IPText>& servers,
                             const std::vector<netconfig::Route>& routes,
                             const std::string& tunnel);
// The longest route containing the server (the first of equal length) leads into the tunnel.
bool dnsServerUsesTunnel(const netaddr::IPText& server, const std::vector<netconfig::Route>& routes,
                         const std::string& tunnel);
engine::NetworkConfigStatus networkStatusFromPlan(const std::optional<DefaultRoute>& ipv4,
                                                  const std::optional<DefaultRoute>& ipv6,
                                                  const std::string& primary_interface,
                                                  const netconfig::Plan& plan);

}  // namespace velto::packetnet
