// The packet runtime: one running VPN connection made of the TUN adapter (until a process claims
// its device), the applied network and the tunnel processes. The control service holds it as a
// packet::Runtime and asks it for its capabilities, each forwarded to the network handle or to
// the first process that offers it, with a fixed empty answer when none does.
//
// Ownership and threads: the controller builds it (AttachNetwork, AddProcess, DropTunnel) before
// it publishes it; from then on its parts do not change and every operation may be called from
// any thread. Close runs once, in either form (concurrent callers wait for the first and get its
// result): the processes last to first, the network's revert, the tunnel still held, then the
// on-close hook; the result is the first error of those steps. CloseAsync awaits each process's
// own awaitable close and hands the revert and the tunnel's close, blocking platform calls, to
// the pool's blocking side (inline without a pool). After Close the operations still answer from
// the closed parts.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async_sync.h"
#include "engine/interfaces/packet_parts.h"
#include "engine/interfaces/runtime.h"

namespace velto {
class IoPool;
}

namespace velto::packet {

class daemonRuntime final : public Runtime,
                            public TunnelNamer,
                            public TunnelDNSServerLister,
                            public TunnelStreamDialerProvider,
                            public TunnelTCPPreferredChangeSubscriber,
                            public TunnelTCPFailoverCounter,
                            public TunnelIPLookup,
                            public NetworkConfigStatusReporter,
                            public DialControlProvider,
                            public ProbeDialControlProvider,
                            public NetworkDialerProvider,
                            public ClockEgressGenerationProvider,
                            public EgressChangeSubscriber,
                            public NetworkRefreshSubscriber,
                            public SplitReloader,
                            public VeltoVPNReloader,
                            public WireGuardHandshakeWaiter,
                            public WireGuardEndpointSwitcher,
                            public WireGuardLANReloader,
                            public TrafficTotalsProvider,
                            public TunnelUpstreamRevisionReporter,
                            public VeltoVPNUpstreamVerifier,
                            public VeltoVPNUpstreamSwitcher,
                            public VeltoVPNUpstreamDialerProvider,
                            public traceDecisionRuntime,
                            public traceRouteLookupRuntime {
 public:
  // The tunnel's Name is taken now; on_close (may be empty) runs once, at the end of Close.
  // CloseAsync's blocking steps run on `pool` (none: on the awaiting thread).
  daemonRuntime(std::shared_ptr<Tunnel> tunnel, std::function<void()> on_close,
                IoPool* pool = nullptr);

  // Building it (before it is published).
  void AttachNetwork(std::shared_ptr<NetworkHandle> network) { network_ = std::move(network); }
  void AddProcess(std::shared_ptr<Process> p) { processes_.push_back(std::move(p)); }
  void SetOnClose(std::function<void()> fn) { on_close_ = std::move(fn); }
  // Lets go of the tunnel (its process owns the device now); returns it.
  std::shared_ptr<Tunnel> DropTunnel() { return std::move(tunnel_); }

  NetworkHandle* network() const { return network_.get(); }
  // The DNS repair of the processes combined: the first result's word, "repaired" when any later
  // one repaired, the counts added up; none without a result.
  std::optional<engine::DNSRepairResult> RepairDNSRouter();

  // Runtime
  std::vector<engine::Listener> Listeners() const override { return {}; }
  velto::Status Close() override;
  boost::asio::awaitable<velto::Status> CloseAsync() override;

  // Tunnel facts
  std::string TunnelName() override { return tunnel_name_; }
  std::vector<std::string> TunnelDNSServers() override;
  std::shared_ptr<stream::Dialer> TunnelStreamDialer() override;
  std::function<void()> TunnelTCPPreferredChanges(std::function<void()> fn) override;
  uint64_t TunnelTCPFailoverTotal() override;
  boost::asio::awaitable<Result<std::vector<std::string>>> TunnelLookupIP(Context ctx,
                                                                          std::string name,
                                                                          bool ipv6) override;

  // The network handle's
  engine::NetworkConfigStatus NetworkConfigStatus() override;
  socketopt::SocketControlFunc DialControl() override;
  socketopt::SocketControlFunc ProbeDialControl() override;
  std::shared_ptr<veltosocks::NetworkDialer> NetworkDialer() override;
  std::pair<uint64_t, std::optional<Context>> ClockEgressGeneration() override;
  std::pair<std::function<void()>, bool> SubscribeEgressChange(std::function<void()> fn) override;
  std::pair<std::function<void()>, bool> SubscribeNetworkRefresh(std::function<void()> fn) override;

  // The processes'
  std::pair<bool, Error> ReloadSplit(const Context& ctx,
                                     const engine::SplitDNSConfig& dns) override;
  std::pair<bool, Error> ReloadVeltoVPN(const Context& ctx, const VeltoVPNSpec& spec) override;
  boost::asio::awaitable<velto::Status> WaitWireGuardHandshake(Context ctx) override;
  std::optional<Time> LatestWireGuardHandshake() override;
  std::function<void()> WireGuardEndpointEvents(
      std::function<void(const WireGuardEndpointEvent&)> fn) override;
  uint64_t WireGuardNetworkRevision() override;
  bool WireGuardEndpointFamilyUnavailable(const std::string& endpoint) override;
  velto::Status SwitchWireGuardEndpoint(const Context& ctx, int position,
                                        uint64_t revision) override;
  velto::Status ReloadWireGuardLAN(const Context& ctx,
                                   const engine::LocalNetworkMode& mode) override;
  traffic::Totals TrafficTotals() override;
  // The first process's that reports one, else the TCP failover total.
  uint64_t TunnelUpstreamRevision() override;
  // The first process that handles it; (false, no error) when none does (WireGuard, or a
  // veltovpn process without an upstream pool).
  boost::asio::awaitable<std::pair<bool, Error>> VerifyVeltoVPNUpstream(Context ctx) override;
  std::pair<bool, Error> SwitchVeltoVPNUpstream(const Context& ctx, const VeltoVPNSpec& spec,
                                                bool same_node,
                                                std::function<velto::Status()> verified) override;
  // The first process's dialer over its upstream pool; none without one.
  std::shared_ptr<stream::Dialer> VeltoVPNUpstreamDialer() override;
  // The first process that finds the target: (empty, false) when none does.
  std::pair<engine::TraceDecision, bool> TraceDecision(const std::string& target) override;
  // The network handle's: (empty, false) without a handle that looks routes up.
  std::pair<engine::TraceLiveRoute, bool> TraceRouteLookup(
      const Context& ctx, const boost::asio::ip::address& addr) override;

  // The process's split policy and diagnostics (the first that offers each), for the status.
  std::optional<engine::SplitPolicyStatus> SplitPolicyStatus();
  std::optional<engine::PacketRuntimeDiagnostics> PacketRuntimeDiagnostics();

 private:
  template <typename Cap>
  Cap* FirstProcess() const {
    for (const auto& p : processes_) {
      if (Cap* c = dynamic_cast<Cap*>(p.get())) return c;
    }
    return nullptr;
  }
  template <typename Cap>
  Cap* Handle() const {
    return dynamic_cast<Cap*>(network_.get());
  }

  // Close's last steps: the network's revert and the tunnel still held (their first error), then
  // the hook, with the result kept.
  velto::Status revertAndCloseTunnel();
  velto::Status finishClose(const Error& first);

  std::shared_ptr<Tunnel> tunnel_;
  const std::string tunnel_name_;
  std::shared_ptr<NetworkHandle> network_;
  std::vector<std::shared_ptr<Process>> processes_;
  std::function<void()> on_close_;
  IoPool* const pool_;
  // Held by the close under way, of either form; a thread takes the same turn with LockBlocking.
  AsyncMutex close_mu_;
  bool closed_ = false;
  velto::Status close_result_;
};

}  // namespace velto::packet
