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
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "engine/interfaces/packet.h"
#include "engine/interfaces/packet_settings.h"
#include "engine/interfaces/records.h"
#include "sockets/socketopt/socketopt.h"
#include "traffic/traffic.h"

namespace velto::stream {
class Dialer;
}
namespace velto::veltosocks {
class NetworkDialer;
}

namespace velto::packet {

class Runtime {
 public:
  virtual ~Runtime() = default;
  // The local proxy listeners it serves (possibly none).
  virtual std::vector<engine::Listener> Listeners() const = 0;
  // Stops it once and returns its first error; every later call, of either form, returns the
  // same result. The coroutine resumes once the runtime's work has ended; what blocks in it (a
  // platform call) runs on the pool's blocking side.
  virtual boost::asio::awaitable<velto::Status> CloseAsync() = 0;
  // The same close for a thread that must block (a process's shutdown, a teardown run on the
  // dispatching thread once workers are no longer admitted): call it from a thread that runs no
  // executor the runtime needs.
  virtual velto::Status Close() = 0;
};

// The current error of the runtime's primary-network monitor; empty while it is healthy.
class NetworkMonitorErrorReporter {
 public:
  virtual ~NetworkMonitorErrorReporter() = default;
  virtual Error NetworkMonitorError() = 0;
};

// Whether the runtime's node answers: the last failed dial of the node since the last opening
// that went through (none: it answered, or nothing was dialled yet).
class UpstreamDialErrorReporter {
 public:
  virtual ~UpstreamDialErrorReporter() = default;
  virtual Error UpstreamDialError() = 0;
};

// The local proxy runtime's counters.
class ProxyRuntimeDiagnosticsProvider {
 public:
  virtual ~ProxyRuntimeDiagnosticsProvider() = default;
  virtual engine::ProxyRuntimeDiagnostics RuntimeDiagnostics() = 0;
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
  virtual engine::NetworkConfigStatus NetworkConfigStatus() = 0;
};

// The tunnel's own name resolution, DNS servers and upstream pool: one interface per operation,
// so that a runtime offers exactly what it has a source for.
class TunnelNamer {
 public:
  virtual ~TunnelNamer() = default;
  virtual std::string TunnelName() = 0;
};

class TunnelDNSServerLister {
 public:
  virtual ~TunnelDNSServerLister() = default;
  // address:port texts.
  virtual std::vector<std::string> TunnelDNSServers() = 0;
};

class TunnelIPLookup {
 public:
  virtual ~TunnelIPLookup() = default;
  // "VeltoVPN tunnel DNS is unavailable" without a veltovpn router.
  virtual boost::asio::awaitable<Result<std::vector<std::string>>> TunnelLookupIP(Context ctx,
                                                                                  std::string name,
                                                                                  bool ipv6) = 0;
};

class TunnelStreamDialerProvider {
 public:
  virtual ~TunnelStreamDialerProvider() = default;
  virtual std::shared_ptr<stream::Dialer> TunnelStreamDialer() = 0;  // none without veltovpn
};

class TunnelTCPPreferredChangeSubscriber {
 public:
  virtual ~TunnelTCPPreferredChangeSubscriber() = default;
  // Registers fn for changes of the preferred TCP candidate; returns the unsubscribe, or none.
  virtual std::function<void()> TunnelTCPPreferredChanges(std::function<void()> fn) = 0;
};

class TunnelTCPFailoverCounter {
 public:
  virtual ~TunnelTCPFailoverCounter() = default;
  virtual uint64_t TunnelTCPFailoverTotal() = 0;
};

class TunnelUpstreamRevisionReporter {
 public:
  virtual ~TunnelUpstreamRevisionReporter() = default;
  virtual uint64_t TunnelUpstreamRevision() = 0;
};

// Network refreshes of the applied network: (unsubscribe, true), or (a no-op, false).
class NetworkRefreshSubscriber {
 public:
  virtual ~NetworkRefreshSubscriber() = default;
  virtual std::pair<std::function<void()>, bool> SubscribeNetworkRefresh(
      std::function<void()> fn) = 0;
};

// Replaces a failed primary-network monitor at once: (whether it repaired anything, error).
class NetworkMonitorRepairer {
 public:
  virtual ~NetworkMonitorRepairer() = default;
  virtual std::pair<bool, Error> RepairNetworkMonitor(const Context& ctx) = 0;
};

// In-place reloads: (whether the runtime changed, error).
class SplitReloader {
 public:
  virtual ~SplitReloader() = default;
  virtual std::pair<bool, Error> ReloadSplit(const Context& ctx,
                                             const engine::SplitDNSConfig& dns) = 0;
};

class VeltoVPNReloader {
 public:
  virtual ~VeltoVPNReloader() = default;
  virtual std::pair<bool, Error> ReloadVeltoVPN(const Context& ctx, const VeltoVPNSpec& spec) = 0;
};

class WireGuardLANReloader {
 public:
  virtual ~WireGuardLANReloader() = default;
  virtual velto::Status ReloadWireGuardLAN(const Context& ctx,
                                           const engine::LocalNetworkMode& mode) = 0;
};

class WireGuardHandshakeWaiter {
 public:
  virtual ~WireGuardHandshakeWaiter() = default;
  // Returns once the WireGuard process has a handshake, or with the context's error. A coroutine:
  // between its probes it awaits a timer on the clock, so no thread waits for the peer.
  virtual boost::asio::awaitable<velto::Status> WaitWireGuardHandshake(Context ctx) = 0;
  // The wall-clock time of the latest handshake with a peer; none before the first (or when it
  // cannot be read). Never waits on the tunnel.
  virtual std::optional<Time> LatestWireGuardHandshake() { return std::nullopt; }
};

// Why the WireGuard process reports its endpoint: 1 "peer", 2 "family".
enum class WireGuardEndpointFailure : int { Peer = 1, Family = 2 };
// "peer", "family", or "unknown" for any other value.
inline std::string_view WireGuardEndpointFailureWord(WireGuardEndpointFailure f) {
  switch (f) {
    case WireGuardEndpointFailure::Peer:
      return "peer";
    case WireGuardEndpointFailure::Family:
      return "family";
  }
  return "unknown";
}

struct WireGuardEndpointEvent {
  std::string FailedEndpoint;
  uint64_t Revision = 0;  // the network revision when the failure was seen
  WireGuardEndpointFailure Failure{};
};

// What SwitchWireGuardEndpoint fails with when the network revision moved before or during the
// switch; callers test it by identity.
inline const Error ErrWireGuardNetworkChanged =
    Error::Sentinel("wireguard network changed during candidate switch");

// The WireGuard endpoint failover: the four operations come together or not at all.
class WireGuardEndpointSwitcher {
 public:
  virtual ~WireGuardEndpointSwitcher() = default;
  // Registers fn for endpoint failure events; returns the unsubscribe, or none without a
  // WireGuard process.
  virtual std::function<void()> WireGuardEndpointEvents(
      std::function<void(const WireGuardEndpointEvent&)> fn) = 0;
  virtual uint64_t WireGuardNetworkRevision() = 0;
  // True when endpoint reads as an address with port whose family the socket cannot use now.
  virtual bool WireGuardEndpointFamilyUnavailable(const std::string& endpoint) = 0;
  // Moves the peer to server candidate `position` while `revision` is current and waits for a
  // handshake within the context.
  virtual velto::Status SwitchWireGuardEndpoint(const Context& ctx, int position,
                                                uint64_t revision) = 0;
};

// ---- what a local proxy started beside a packet runtime takes from it ----

// A stream dialer over the veltovpn upstream pool (none for WireGuard).
class VeltoVPNUpstreamDialerProvider {
 public:
  virtual ~VeltoVPNUpstreamDialerProvider() = default;
  virtual std::shared_ptr<stream::Dialer> VeltoVPNUpstreamDialer() = 0;
};

// The applied network's clock egress generation and its scope (0 and none without a network).
class ClockEgressGenerationProvider {
 public:
  virtual ~ClockEgressGenerationProvider() = default;
  virtual std::pair<uint64_t, std::optional<Context>> ClockEgressGeneration() = 0;
};

// Egress changes of the applied network: (unsubscribe, true), or (a no-op, false).
class EgressChangeSubscriber {
 public:
  virtual ~EgressChangeSubscriber() = default;
  virtual std::pair<std::function<void()>, bool> SubscribeEgressChange(
      std::function<void()> fn) = 0;
};

// The applied network's dialer bound to the physical interface (none without one).
class NetworkDialerProvider {
 public:
  virtual ~NetworkDialerProvider() = default;
  virtual std::shared_ptr<veltosocks::NetworkDialer> NetworkDialer() = 0;
};

// Socket controls that bind to the physical primary interface (none without one).
class DialControlProvider {
 public:
  virtual ~DialControlProvider() = default;
  virtual socketopt::SocketControlFunc DialControl() = 0;
};

class ProbeDialControlProvider {
 public:
  virtual ~ProbeDialControlProvider() = default;
  virtual socketopt::SocketControlFunc ProbeDialControl() = 0;
};

// The veltovpn upstream's verification and in-place switch: (handled or switched, error).
class VeltoVPNUpstreamVerifier {
 public:
  virtual ~VeltoVPNUpstreamVerifier() = default;
  // A coroutine: the check is a round trip through the upstream, awaited on the process's loop.
  virtual boost::asio::awaitable<std::pair<bool, Error>> VerifyVeltoVPNUpstream(Context ctx) = 0;
};

class VeltoVPNUpstreamSwitcher {
 public:
  virtual ~VeltoVPNUpstreamSwitcher() = default;
  // `verified` (may be none) runs once the new upstream is verified; its error aborts.
  virtual std::pair<bool, Error> SwitchVeltoVPNUpstream(
      const Context& ctx, const VeltoVPNSpec& spec, bool same_node,
      std::function<velto::Status()> verified) = 0;
};

// The runtime's own trace of a target (naming the split rule and DNS action it would apply):
// (decision, true), or (empty, false) when none of its parts can classify the target.
class traceDecisionRuntime {
 public:
  virtual ~traceDecisionRuntime() = default;
  virtual std::pair<engine::TraceDecision, bool> TraceDecision(const std::string& target) = 0;
};

// The live route of an address on the runtime's applied network: (route, true), or
// (empty, false) when that network cannot look routes up.
class traceRouteLookupRuntime {
 public:
  virtual ~traceRouteLookupRuntime() = default;
  virtual std::pair<engine::TraceLiveRoute, bool> TraceRouteLookup(
      const Context& ctx, const boost::asio::ip::address& addr) = 0;
};

// A runtime made of a packet part and a companion local proxy part (each may be absent).
class Composite {
 public:
  virtual ~Composite() = default;
  virtual std::shared_ptr<Runtime> PacketPart() = 0;
  virtual std::shared_ptr<Runtime> ProxyPart() = 0;
};

}  // namespace velto::packet
