// The network API of this machine: rtnetlink for interfaces, MTU, addresses and routes of the
// main table; the emulated interface metrics (engine/netconfig/metrics.h) for metrics; the
// per-link DNS backend (link_dns_store.h, resolv_conf_dns.h) for DNS and IPv6 DNS
// auto-configuration.
//
//   auto api = linuxNetworkAPI::Create({.metrics = metrics, .dns = store});
//
// One netlink socket is opened by Create, so the backend works on the network namespace of the
// thread that made it, whichever thread calls it later. Requests are synchronous (the kernel
// answers at once), serialised on the socket, sequence-checked, and honour the context's
// deadline while they wait.
//
// Interfaces have no LUID or GUID here: a reference is its alias and index, and every interface
// operation first checks that the index still carries the alias (else Windows code 2). A route
// is created exclusively; one that exists with the same device and gateway is updated; a foreign
// route holding the kernel's key (table, destination, priority) with another device or gateway
// is never overwritten: for IPv4 ours is added beside it, for IPv6 (where the kernel would merge
// the two into one multipath route) the operation fails naming the route.
//
// Threads: safe from any thread.
#pragma once

#include <memory>
#include <mutex>

#include "engine/netconfig/metrics.h"
#include "engine/packetnet/link_dns_store.h"
#include "engine/packetnet/network_api.h"
#include "platform/netlink/netlink.h"

namespace velto::packetnet {

class linuxNetworkAPI : public windowsNetworkAPI {
 public:
  struct Options {
    std::shared_ptr<netconfig::InterfaceMetrics> metrics;  // required
    std::shared_ptr<linkDNSBackend> dns;                   // required
  };
  static Result<std::shared_ptr<linuxNetworkAPI>> Create(Options opts);

  Status AddAddress(const Context& ctx, const windowsInterfaceRef& iface,
                    const netaddr::Prefix& prefix) override;
  Status DeleteAddress(const Context& ctx, const windowsInterfaceRef& iface,
                       const netaddr::Prefix& prefix) override;
  Status DeleteRoute(const Context& ctx, const windowsRoute& route) override;
  Result<windowsDNSSettings> GetDNS(const Context& ctx, const windowsInterfaceRef& iface,
                                    AddressFamily family) override;
  Result<windowsIPv6DNSAutoConfig> GetIPv6DNSAutoConfig(const Context& ctx,
                                                        const windowsInterfaceRef& iface) override;
  Result<uint32_t> GetInterfaceMTU(const Context& ctx, const windowsInterfaceRef& iface,
                                   AddressFamily family) override;
  Result<windowsInterfaceMetric> GetInterfaceMetric(const Context& ctx,
                                                    const windowsInterfaceRef& iface,
                                                    AddressFamily family) override;
  Result<std::vector<windowsRoute>> ListRoutes(const Context& ctx, bool ipv6) override;
  Status ReplaceRoute(const Context& ctx, const windowsRoute& route) override;
  Result<windowsInterfaceRef> ResolveInterface(const Context& ctx,
                                               const std::string& alias) override;
  Status SetDNS(const Context& ctx, const windowsInterfaceRef& iface, AddressFamily family,
                const windowsDNSSettings& dns) override;
  Status SetIPv6DNSAutoConfig(const Context& ctx, const windowsInterfaceRef& iface,
                              const windowsIPv6DNSAutoConfig& config) override;
  Status SetInterfaceMTU(const Context& ctx, const windowsInterfaceRef& iface, AddressFamily family,
                         uint32_t mtu) override;
  Status SetInterfaceMetric(const Context& ctx, const windowsInterfaceRef& iface,
                            AddressFamily family, const windowsInterfaceMetric& metric) override;

 private:
  linuxNetworkAPI(Options opts, std::unique_ptr<platform::netlink::Socket> sock)
      : opts_(std::move(opts)), sock_(std::move(sock)) {}
  // The link the reference names, its alias checked; under mu_.
  Result<platform::netlink::Link> link(const Context& ctx, const windowsInterfaceRef& iface);
  // The context's error first, then link; under mu_.
  Result<platform::netlink::Link> checkedLink(const Context& ctx, const windowsInterfaceRef& iface);
  Status exchange(const Context& ctx, platform::netlink::Request req, bool deleting);

  Options opts_;
  std::mutex mu_;  // the socket: one request at a time
  std::unique_ptr<platform::netlink::Socket> sock_;
};

}  // namespace velto::packetnet
