// A packet runtime and its companion local proxy behind one runtime: every capability the control
// service asks for is offered and passed to the part that has it, with the empty answer of the
// capability when that part lacks it, so the status, traffic, exit-IP, reload, repair and
// WireGuard failover code need not know that two runtimes run.
//
// Ownership and threads: the composite owns both parts (built only after both started) and
// closes them together. It adds no lock and no state: each call runs on the caller's thread and
// reaches the part directly, so callers may call it as concurrently as they may call the parts.
#pragma once

#include <memory>

#include "engine/interfaces/runtime.h"

namespace velto::control {

class compositeRuntime final : public packet::Runtime,
                               public packet::Composite,
                               public packet::NetworkMonitorErrorReporter,
                               public packet::NetworkMonitorRepairer,
                               public packet::ProxyRuntimeDiagnosticsProvider,
                               public packet::TrafficTotalsProvider,
                               public packet::TunnelNamer,
                               public packet::TunnelDNSServerLister,
                               public packet::TunnelIPLookup,
                               public packet::TunnelStreamDialerProvider,
                               public packet::TunnelTCPPreferredChangeSubscriber,
                               public packet::TunnelTCPFailoverCounter,
                               public packet::TunnelUpstreamRevisionReporter,
                               public packet::NetworkRefreshSubscriber,
                               public packet::SplitReloader,
                               public packet::VeltoVPNReloader,
                               public packet::WireGuardLANReloader,
                               public packet::WireGuardHandshakeWaiter,
                               public packet::WireGuardEndpointSwitcher,
                               public packet::traceDecisionRuntime {
 public:
  compositeRuntime(std::shared_ptr<packet::Runtime> packet_part,
                   std::shared_ptr<packet::Runtime> proxy_part)
      : packet_(std::move(packet_part)), proxy_(std::move(proxy_part)) {}

  // The proxy part first, then the packet part, always both; their errors joined in that order.
  Status Close() override;
  boost::asio::awaitable<Status> CloseAsync() override;
  std::vector<engine::Listener> Listeners() const override;

  std::shared_ptr<packet::Runtime> PacketPart() override { return packet_; }
  std::shared_ptr<packet::Runtime> ProxyPart() override { return proxy_; }

  Error NetworkMonitorError() override;
  std::pair<bool, Error> RepairNetworkMonitor(const Context& ctx) override;
  engine::ProxyRuntimeDiagnostics RuntimeDiagnostics() override;
  // The packet part's totals, with the proxy part's bytes added when both count payload.
  traffic::Totals TrafficTotals() override;

  std::string TunnelName() override;
  std::vector<std::string> TunnelDNSServers() override;
  boost::asio::awaitable<Result<std::vector<std::string>>> TunnelLookupIP(Context ctx,
                                                                          std::string name,
                                                                          bool ipv6) override;
  std::shared_ptr<stream::Dialer> TunnelStreamDialer() override;
  std::function<void()> TunnelTCPPreferredChanges(std::function<void()> fn) override;
  uint64_t TunnelTCPFailoverTotal() override;
  uint64_t TunnelUpstreamRevision() override;
  std::pair<std::function<void()>, bool> SubscribeNetworkRefresh(std::function<void()> fn) override;
  std::pair<bool, Error> ReloadSplit(const Context& ctx,
                                     const engine::SplitDNSConfig& dns) override;
  std::pair<bool, Error> ReloadVeltoVPN(const Context& ctx,
                                        const packet::VeltoVPNSpec& spec) override;
  Status ReloadWireGuardLAN(const Context& ctx, const engine::LocalNetworkMode& mode) override;
  boost::asio::awaitable<Status> WaitWireGuardHandshake(Context ctx) override;
  std::optional<Time> LatestWireGuardHandshake() override;
  std::function<void()> WireGuardEndpointEvents(
      std::function<void(const packet::WireGuardEndpointEvent&)> fn) override;
  uint64_t WireGuardNetworkRevision() override;
  bool WireGuardEndpointFamilyUnavailable(const std::string& endpoint) override;
  Status SwitchWireGuardEndpoint(const Context& ctx, int position, uint64_t revision) override;
  // The packet part's trace; not answered when that part cannot trace. There is no route
  // lookup here: the companion proxy has no network of its own to look routes up in.
  std::pair<engine::TraceDecision, bool> TraceDecision(const std::string& target) override;

 private:
  const std::shared_ptr<packet::Runtime> packet_;
  const std::shared_ptr<packet::Runtime> proxy_;
};

}  // namespace velto::control
