// The live runtime of a connection (a packet runtime, a local proxy runtime or both together) as
// the control service uses it: a bare handle whose every facility is an optional capability,
// asked for by type with packet::As<Cap>(runtime).
//
// Ownership and threads: connection orchestration creates a runtime and hands it to the service's
// runtime record, which holds it (shared) until the runtime is cleared; readers copy the shared
// pointer under the service's state lock and call the capabilities outside it. Every capability
// may be called from any thread; none blocks unless it is an awaitable, which honours its context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/interfaces/packet.h"
#include "state/diagnostics.h"
#include "traffic/traffic.h"

namespace velto::stream {
class Dialer;
}

namespace velto::packet {

class Runtime {
 public:
  virtual ~Runtime() = default;
};

// The current error of the runtime's primary-network monitor; empty while it is healthy.
class NetworkMonitorErrorReporter {
 public:
  virtual ~NetworkMonitorErrorReporter() = default;
  virtual Error NetworkMonitorError() = 0;
};

// The local proxy runtime's counters.
class ProxyRuntimeDiagnosticsProvider {
 public:
  virtual ~ProxyRuntimeDiagnosticsProvider() = default;
  virtual state::ProxyRuntimeDiagnostics RuntimeDiagnostics() = 0;
};

class TrafficTotalsProvider {
 public:
  virtual ~TrafficTotalsProvider() = default;
  virtual traffic::Totals TrafficTotals() = 0;
};

// The applied network's status (zero without an applied network).
class NetworkConfigStatusReporter {
 public:
  virtual ~NetworkConfigStatusReporter() = default;
  virtual state::NetworkConfigStatus NetworkConfigStatus() = 0;
};

// The tunnel's own name resolution and DNS servers.
class TunnelDNS {
 public:
  virtual ~TunnelDNS() = default;
  virtual std::string TunnelName() = 0;
  // address:port texts; empty without a WireGuard process.
  virtual std::vector<std::string> TunnelDNSServers() = 0;
  // "VeltoVPN tunnel DNS is unavailable" without a veltovpn router.
  virtual boost::asio::awaitable<Result<std::vector<std::string>>> TunnelLookupIP(Context ctx,
                                                                                  std::string name,
                                                                                  bool ipv6) = 0;
};

// The veltovpn upstream pool: its stream dialer and how often it moved.
class TunnelUpstream {
 public:
  virtual ~TunnelUpstream() = default;
  virtual std::shared_ptr<stream::Dialer> TunnelStreamDialer() = 0;  // none without veltovpn
  // Registers fn for changes of the preferred TCP candidate; returns the unsubscribe.
  virtual std::function<void()> TunnelTCPPreferredChanges(std::function<void()> fn) = 0;
  virtual uint64_t TunnelUpstreamRevision() = 0;
  virtual uint64_t TunnelTCPFailoverTotal() = 0;
};

// Network refreshes of the applied network: (unsubscribe, true), or (a no-op, false).
class NetworkRefreshSubscriber {
 public:
  virtual ~NetworkRefreshSubscriber() = default;
  virtual std::pair<std::function<void()>, bool> SubscribeNetworkRefresh(
      std::function<void()> fn) = 0;
};

// A runtime made of a packet part and a companion local proxy part (each may be absent).
class Composite {
 public:
  virtual ~Composite() = default;
  virtual std::shared_ptr<Runtime> PacketPart() = 0;
  virtual std::shared_ptr<Runtime> ProxyPart() = 0;
};

}  // namespace velto::packet
