// The network API: the one way the packet engine reads and changes the machine's network
// settings (interfaces by alias, MTU and metric per family, addresses, routes, per-interface DNS
// and IPv6 DNS auto-configuration). The operations' runner, the plan builder, the network handle
// and the DNS lock-down hold one as a shared pointer; the machine's own is made at the daemon's
// start (linux_network_api.h), tests use the in-memory twin of tests/support.
//
// Errors: the platform's refusals are Windows codes (platform/machine/winerror.h) that callers
// test: 2 (the interface is gone), 87 (invalid parameter), 1168 (not found), 5010 (exists
// already). Deletes of what is gone succeed, AddAddress of an address the interface has
// succeeds, ReplaceRoute updates a route that exists. Every call returns the context's error
// first when it has ended, before touching anything.
//
// Threads: implementations may be called from any thread; calls that change the same interface
// are ordered by their caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/packetnet/operations.h"

namespace velto::packetnet {

class windowsNetworkAPI {
 public:
  virtual ~windowsNetworkAPI() = default;
  virtual Status AddAddress(const Context& ctx, const windowsInterfaceRef& iface,
                            const netaddr::Prefix& prefix) = 0;
  virtual Status DeleteAddress(const Context& ctx, const windowsInterfaceRef& iface,
                               const netaddr::Prefix& prefix) = 0;
  virtual Status DeleteRoute(const Context& ctx, const windowsRoute& route) = 0;
  virtual Result<windowsDNSSettings> GetDNS(const Context& ctx, const windowsInterfaceRef& iface,
                                            AddressFamily family) = 0;
  virtual Result<windowsIPv6DNSAutoConfig> GetIPv6DNSAutoConfig(
      const Context& ctx, const windowsInterfaceRef& iface) = 0;
  virtual Result<uint32_t> GetInterfaceMTU(const Context& ctx, const windowsInterfaceRef& iface,
                                           AddressFamily family) = 0;
  virtual Result<windowsInterfaceMetric> GetInterfaceMetric(const Context& ctx,
                                                            const windowsInterfaceRef& iface,
                                                            AddressFamily family) = 0;
  virtual Result<std::vector<windowsRoute>> ListRoutes(const Context& ctx, bool ipv6) = 0;
  virtual Status ReplaceRoute(const Context& ctx, const windowsRoute& route) = 0;
  virtual Result<windowsInterfaceRef> ResolveInterface(const Context& ctx,
                                                       const std::string& alias) = 0;
  virtual Status SetDNS(const Context& ctx, const windowsInterfaceRef& iface, AddressFamily family,
                        const windowsDNSSettings& dns) = 0;
  virtual Status SetIPv6DNSAutoConfig(const Context& ctx, const windowsInterfaceRef& iface,
                                      const windowsIPv6DNSAutoConfig& config) = 0;
  virtual Status SetInterfaceMTU(const Context& ctx, const windowsInterfaceRef& iface,
                                 AddressFamily family, uint32_t mtu) = 0;
  virtual Status SetInterfaceMetric(const Context& ctx, const windowsInterfaceRef& iface,
                                    AddressFamily family, const windowsInterfaceMetric& metric) = 0;
};

}  // namespace velto::packetnet
