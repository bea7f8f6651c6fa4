// What the daemon's control-plane resolver learns of the DNS lock-down: whether one is
// registered, the primary link's DNS servers as the lock-down recorded them before it changed
// anything, and, with none registered, a live reading of the current primary link's servers.
//
//   controlPlaneDNSRegistry registry;          // the applier registers there
//   ControlPlaneDNSLockdownActive(registry);   // true while a lock-down runs
//   ControlPlaneSystemDNSEndpoints(registry);  // its record's primary servers, read every call
//   ObservePrimaryLinkDNSEndpoints(ctx, {.newNetworkMonitor = m, .newBackend = b});
//
// Nothing is cached: every call of ControlPlaneSystemDNSEndpoints reads and decodes the record
// again (it is replaced atomically), and every probe makes and closes a monitor and a backend; the
// caller bounds the probe. Any failure is an empty list. Any thread.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/dnslockdown/applied_lockdown.h"
#include "engine/interfaces/netmon.h"

namespace velto::dnslockdown {

// A DNS server: its address (an IPv6 zone as the address's scope) and port.
struct dnsServerEndpoint {
  boost::asio::ip::address Addr;
  uint16_t Port = 0;
  friend bool operator==(const dnsServerEndpoint&, const dnsServerEndpoint&) = default;
};

bool ControlPlaneDNSLockdownActive(const controlPlaneDNSRegistry& registry);
std::vector<dnsServerEndpoint> ControlPlaneSystemDNSEndpoints(
    const controlPlaneDNSRegistry& registry);
// The same for one lock-down: its record's primary link, read now.
std::vector<dnsServerEndpoint> PrimaryLinkOriginalServers(appliedLockdown& lockdown);

struct primaryLinkProbeOptions {
  std::function<Result<std::unique_ptr<netmon::Monitor>>()> newNetworkMonitor;  // required
  newDNSLockdownBackendFunc newBackend;  // empty: none (an empty result)
};
// The current primary link's servers, through a snapshot of a probe plan; changes nothing.
std::vector<dnsServerEndpoint> ObservePrimaryLinkDNSEndpoints(const Context& ctx,
                                                              const primaryLinkProbeOptions& opts);

// The servers of the snapshot's links recorded as primary and not owned by us, of that name (and
// layer, when given; no name: every such link), each once, in order of first appearance.
std::vector<dnsServerEndpoint> dnsLockdownPrimaryLinkServerEndpoints(
    const std::string& name, const std::string& layer, const DNSLockdownSnapshot& snapshot);
// A plain address (port 53), or an address with a port (IPv6 in brackets; port 0 is 53); an
// IPv4-mapped address becomes the IPv4 one. None for anything else.
std::optional<dnsServerEndpoint> dnsLockdownServerEndpoint(std::string_view text);

}  // namespace velto::dnslockdown
