// The network plans of the two packet transports, built from their runtime settings:
// WireGuard routes exactly its peers' allowed addresses and bypasses its peer endpoints, its
// bypass endpoints and, when asked, the local networks; veltovpn routes everything (two halves
// of each address space) and bypasses nothing, its own connections being pinned to the physical
// interface instead. A DNS server inside the tunnel's own subnet is always routed into it.
//
// Warnings (a route of a family the device has no address of) go through the network
// configuration's warning channel (logging.h). On any error a builder returns the error alone.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/interfaces/packet_settings.h"
#include "engine/netconfig/plan.h"

namespace velto::packetnet {

using netconfig::Plan;
using netconfig::RouteException;

inline constexpr int kDefaultPacketMTU = 1420;
inline constexpr const char* veltoVPNDefaultRoutes[] = {"0.0.0.0/1", "128.0.0.0/1", "::/1",
                                                        "8000::/1"};
inline constexpr const char* defaultPacketDNSServers[] = {"1.1.1.1", "8.8.8.8"};
inline constexpr const char* wireGuardLocalNetworkPrefixes[] = {
    "10.0.0.0/8",     "100.64.0.0/10", "169.254.0.0/16", "172.16.0.0/12",
    "192.168.0.0/16", "fc00::/7",      "fe80::/10"};

// A peer endpoint named in the WireGuard text configuration.
struct wireGuardPeerEndpointRoute {
  std::string PublicKey;
  std::string Endpoint;
  friend bool operator==(const wireGuardPeerEndpointRoute&,
                         const wireGuardPeerEndpointRoute&) = default;
};

Result<Plan> buildWireGuardNetworkPlan(std::string_view tunnel_name,
                                       const packet::WireGuardSpec& spec);
Result<Plan> buildVeltoVPNNetworkPlan(std::string_view tunnel_name,
                                      const packet::VeltoVPNSpec& spec);
Result<std::vector<RouteException>> wireGuardEndpointExceptions(const packet::WireGuardSpec& spec);

// Fill a plan's DNS part from DNS entries (addresses become servers, anything else a search
// domain); both do nothing on an absent plan.
void appendPacketDNSForInterface(Plan* plan, const std::vector<std::string>& entries);
void appendVeltoVPNDNSForInterface(Plan* plan, const std::vector<std::string>& entries);

void appendTunnelDNSHostRoutes(Plan& plan);
// A tunnel DNS server that the tunnel's routes reach but that lies in one of the local-network
// prefixes (10.7.0.1 behind a /32 tunnel address, say) gets a host route into the tunnel, so that
// the local-network bypass, now or after a reload to "direct", never sends its queries out of the
// physical network.
void appendTunnelDNSRoutesAboveLocalNetworks(Plan& plan);
bool dnsServerOwnedByTunnelInterface(const netaddr::IPText& server,
                                     const std::vector<netaddr::Prefix>& prefixes);
std::vector<netaddr::IPText> veltoVPNTunnelPeerDNSServers(
    const std::vector<netaddr::Prefix>& prefixes);
std::vector<wireGuardPeerEndpointRoute> wireGuardUAPIEndpointRoutes(std::string_view uapi);
Result<RouteException> wireGuardEndpointException(std::string_view public_key,
                                                  std::string_view endpoint);
Result<RouteException> endpointRouteException(std::string_view endpoint);
std::vector<RouteException> wireGuardLocalNetworkExceptions(std::set<std::string>& seen,
                                                            const packet::WireGuardSpec& spec);
std::string routeExceptionKey(const RouteException& exception);

}  // namespace velto::packetnet
