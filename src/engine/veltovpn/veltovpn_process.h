// What a running veltovpn transport is built from, besides the runtime itself: the tunnel client's
// endpoint configuration of a runtime's settings, the split DNS runtime (DNS plan, tunnel DNS
// target and server endpoints, the older protocol's DNS sealing, the tunnel's address families,
// the fake-IP store with its filter, and the split policy status), and the decision trace.
//
//   auto cfg = veltovpn::veltoVPNEndpointConfigFromSpec(&spec, dial_control);
//   auto plan = veltovpn::veltoVPNDNSRuntimePlanForSpec(&spec);   // resolvers, policy word
//   auto d = veltovpn::traceVeltoVPNDecision(target, parts);      // route, source, DNS action
//
// The functions are pure readings of the settings (and of the rule files named in them); none
// keeps state, and each may be called from any thread.
//
// The process (startDaemonVeltoVPN) builds, in a fixed order, the tunnel client, the direct
// dialers bound to the physical interface, the split DNS runtime, the runtime, the TUN endpoint
// and stack, and the reconfigure hook on the applied network; a failure undoes what was built.
// Its Close clears the hook, closes the stack, the runtime, the router and the client, in that
// order, and returns once the runtime's and the stack's work has ended; later calls of either
// form return the first result. CloseAsync takes the same steps for a coroutine: it awaits the
// router's and the client's close and the runtime's end, and only the stack's TUN close and its
// reader's end run on the pool's blocking side. It offers packet::Process, TrafficTotalsProvider,
// SplitReloader, VeltoVPNReloader, DNSRouterRepairer, SplitPolicyStatusProvider,
// PacketRuntimeDiagnosticsProvider, traceDecisionRuntime, TunnelStreamDialerProvider and the
// upstream's VeltoVPNUpstreamVerifier, VeltoVPNUpstreamSwitcher,
// VeltoVPNUpstreamDialerProvider and TunnelUpstreamRevisionReporter.
//
// Locks: the process's own lock guards its settings, classifier and closed flag; the reloads
// and the status hold it while they call into the runtime and the router, the repair, the
// diagnostics and the trace only while they read references, and the hook's callbacks never
// take it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async_sync.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io_pool.h"
#include "engine/dnsrouter/router.h"
#include "engine/dnsrouter/split_view.h"
#include "engine/interfaces/packet_parts.h"
#include "engine/interfaces/packet_settings.h"
#include "engine/interfaces/records.h"
#include "engine/interfaces/runtime.h"
#include "engine/netconfig/binder.h"
#include "engine/split/classifier.h"
#include "engine/split/domain_matcher.h"
#include "engine/split/fakeip_store.h"
#include "engine/tun2socks/stack.h"
#include "engine/veltosocks/config.h"
#include "engine/veltosocks/net.h"
#include "engine/veltovpn/veltovpn.h"
#include "netaddr/prefix.h"
#include "protocol/protocol.h"
#include "sockets/socketopt/socketopt.h"

namespace velto::veltovpn {

// ---- endpoint configuration ----

// The tunnel client's configuration of the settings' endpoint, secrets and tunnel DNS, with
// `dial` as its dial control, normalised. "veltovpn spec is required" without settings; a bad
// public key and the normalisation's errors come back unchanged.
Result<veltosocks::EndpointConfig> veltoVPNEndpointConfigFromSpec(
    const packet::VeltoVPNSpec* spec, socketopt::SocketControlFunc dial);

// What the applied network adds to it: the scoped egress dialer, the clock egress generation, a
// strict probe control over the binder (which refuses every socket unless it is the primary
// binder), the echo switch and the authentication time the context carries (0 without one).
void completeVeltoVPNEndpointConfig(veltosocks::EndpointConfig& cfg, packet::NetworkHandle* network,
                                    const std::shared_ptr<netconfig::Binder>& binder,
                                    const Context& ctx);

// ---- DNS runtime ----

struct veltoVPNDNSPlan {
  std::vector<dnsrouter::Endpoint> local;  // the local resolvers
  std::string policy;                      // "tunnel-only", "dual-auto" or "dual-explicit"
  bool localAvailable = false;
};
veltoVPNDNSPlan veltoVPNDNSRuntimePlanForSpec(const packet::VeltoVPNSpec* spec);

// The local resolver texts: blanks and names skipped, a bare address on port 53 (an
// IPv4-mapped one as IPv4), an address with a port as written.
std::vector<dnsrouter::Endpoint> veltoVPNDNSRouterEndpoints(const std::vector<std::string>& texts);

// The first entry that is an address, on port 53: IPv4 (also IPv4-mapped, as its dotted text)
// type 1, other IPv6 type 4. None: "veltovpn split DNS router requires tunnel DNS server".
Result<protocol::TargetAddr> VeltoVPNTunnelDNSTarget(const std::vector<std::string>& servers);

// One entry per server candidate, in order (a candidate that is not an address gives an empty
// entry), so that an index is the candidate index the UDP selector reports. The first candidate
// must be an address and the port in 1..65535.
Result<std::vector<dnsrouter::Endpoint>> veltoVPNTunnelEndpoints(const packet::VeltoVPNSpec* spec);

// The older protocol's sealing of the router's DNS messages to the tunnel DNS target.
Result<std::shared_ptr<dnsrouter::EncryptedDNSComposer>> newVeltoVPNDNSComposer(
    std::string_view method, std::span<const uint8_t> key, const protocol::TargetAddr& target);

// The address families the tunnel has interface addresses of; none when it has neither.
class veltoVPNAddrFamilySupport final : public dnsrouter::AddrSupporter {
 public:
  veltoVPNAddrFamilySupport(bool v4, bool v6) : ipv4(v4), ipv6(v6) {}
  bool SupportsAddr(const netaddr::IPText& addr) const override;
  const bool ipv4, ipv6;
};
std::shared_ptr<const veltoVPNAddrFamilySupport> veltoVPNTunnelAddrSupporter(
    const packet::VeltoVPNSpec* spec);

inline constexpr std::string_view kVeltoVPNFakeIPv4Pool = "198.18.0.0/16";
inline constexpr std::string_view kVeltoVPNFakeIPv6Pool = "fd00::/96";

// fd00::/96 when an interface address is an IPv6 prefix (not IPv4-mapped); else none.
std::optional<netaddr::Prefix> veltoVPNFakeIPV6PoolForSpec(const packet::VeltoVPNSpec* spec);
// The "fakeip-filter.list" matcher, or none when the list has no lines.
Result<dnsrouter::DomainMatcherRef> veltoVPNFakeIPFilterForSpec(const packet::VeltoVPNSpec* spec,
                                                                bool required);
struct veltoVPNFakeIPRuntime {
  split::FakeIPStore store;  // the missing store without settings
  dnsrouter::DomainMatcherRef filter;
};
// The store attached to the settings' shared owner, or a standalone one on `clock`.
Result<veltoVPNFakeIPRuntime> veltoVPNFakeIPRuntimeForSpec(const packet::VeltoVPNSpec* spec,
                                                           Clock& clock);

bool veltoVPNSplitPolicyEnabled(const packet::VeltoVPNSpec* spec);
bool veltoVPNAutoCNDefaultEnabled(const packet::VeltoVPNSpec* spec);

// The router's eight fake-IP counters, as the status reports them.
struct veltoVPNFakeIPCounters {
  uint64_t cacheHits = 0, projected = 0, capacityFallback = 0, filterHits = 0, dnssecSkips = 0,
           missingPool = 0, refreshes = 0, refreshesFailed = 0;
};
// Absent unless there are settings with split routing and a classifier.
std::optional<engine::SplitPolicyStatus> veltoVPNSplitPolicyStatus(
    const packet::VeltoVPNSpec* spec, const split::Classifier* classifier,
    const split::FakeIPStore& fakeip, const veltoVPNFakeIPCounters& counters, Time now);

// The parts of the split DNS runtime a start hands in.
struct veltoVPNSplitDNSParts {
  std::function<void(const netaddr::IPText&)> onRouteHint;
  std::shared_ptr<dnsrouter::DirectPacketDialer> directPackets;
  std::shared_ptr<dnsrouter::DirectDialer> directStreams;
  std::shared_ptr<stream::Dialer> proxyStreams;
  std::shared_ptr<dnsrouter::CandidateDialer> proxyDatagrams;  // required for protocol 36
  std::shared_ptr<dnsrouter::TunnelUDPSelector> selector;
  Clock* clock = nullptr;                 // required
  boost::asio::any_io_executor executor;  // closes the router after a failed upstream update
};
struct veltoVPNSplitDNSRuntime {
  std::shared_ptr<const split::Classifier> classifier;
  std::shared_ptr<dnsrouter::PacketDNSRouter> router;
  split::FakeIPStore fakeip;
};
// Builds the classifier, the fake-IP store and the router with its tunnel upstream; a failure
// after the store exists detaches it again.
Result<veltoVPNSplitDNSRuntime> newVeltoVPNSplitDNSRuntime(const packet::VeltoVPNSpec& spec,
                                                           veltoVPNSplitDNSParts parts);

// ---- decision trace ----

// The host of a target: trimmed, a port split off, brackets stripped from both ends.
std::string traceTargetHost(std::string_view target);
// The host as an address (unmapped), when it is one.
std::optional<netaddr::IPText> traceTargetAddr(std::string_view host);
// "dns-proxy", "dns-direct", "dns-block" or "dns-dual".
std::string traceDNSAction(split::RouteAction action, std::string_view source,
                           std::string_view rule, const packet::VeltoVPNSpec* spec);

// What a trace reads of a running process.
struct traceDecisionParts {
  std::shared_ptr<const split::Classifier> classifier;
  split::FakeIPStore fakeip;
  std::function<bool(const netaddr::IPText&)> directAddrSupported;  // may be absent
  std::shared_ptr<const packet::VeltoVPNSpec> spec;
};
// (empty, false) without a classifier.
std::pair<engine::TraceDecision, bool> traceVeltoVPNDecision(const std::string& target,
                                                             const traceDecisionParts& parts);

// ---- the process ----

// What the process keeps of the runtime, and the operations it may ask it for.
class veltoVPNRuntimeLifecycle {
 public:
  virtual ~veltoVPNRuntimeLifecycle() = default;
  virtual void Close() = 0;
  virtual void Wait() = 0;
  // Wait's end for a coroutine: resumes once the runtime's work has ended.
  virtual boost::asio::awaitable<void> Join() = 0;
};
class veltoVPNRuntimeHandle : public veltoVPNRuntimeLifecycle {
 public:
  virtual std::shared_ptr<tun2socks::TransportHandler> Handler() = 0;
  virtual void SetUDPInjector(std::shared_ptr<UDPInjector> injector) = 0;
};
class veltoVPNUDPByDestCloser {
 public:
  virtual ~veltoVPNUDPByDestCloser() = default;
  virtual void CloseUDPByDest(const std::optional<netaddr::IPText>& addr) = 0;
};
class veltoVPNSplitClassifierUpdater {
 public:
  virtual ~veltoVPNSplitClassifierUpdater() = default;
  virtual void UpdateSplitClassifier(dnsrouter::ClassifierRef classifier) = 0;
};
class veltoVPNDirectSessionCloser {
 public:
  virtual ~veltoVPNDirectSessionCloser() = default;
  virtual void CloseDirectSessions() = 0;
};
class veltoVPNRuntimeDiagnosticsReporter {
 public:
  virtual ~veltoVPNRuntimeDiagnosticsReporter() = default;
  virtual engine::VeltoVPNRuntimeDiagnostics RuntimeDiagnostics() = 0;
};
class veltoVPNDNSRouterRotator {
 public:
  virtual ~veltoVPNDNSRouterRotator() = default;
  virtual void RotateDNSRouter() = 0;
};
class veltoVPNEgressRefresher {
 public:
  virtual ~veltoVPNEgressRefresher() = default;
  virtual void RefreshEgressAfterNetworkChange() = 0;
};
class veltoVPNIdleEgressRefresher {
 public:
  virtual ~veltoVPNIdleEgressRefresher() = default;
  virtual void RefreshIdleEgressAfterNetworkChange() = 0;
};
class veltoVPNUpstreamPortSetter {
 public:
  virtual ~veltoVPNUpstreamPortSetter() = default;
  virtual void SetUpstreamServerPort(int port) = 0;
};

// The stack as the process keeps it, and what it may ask it for.
class veltoVPNStackLifecycle : public UDPInjector {
 public:
  virtual void Close() = 0;
  virtual void Wait() = 0;
};
class veltoVPNStackCloseErrorReporter {
 public:
  virtual ~veltoVPNStackCloseErrorReporter() = default;
  virtual Error CloseError() = 0;
};
class veltoVPNStackDiagnosticsReporter {
 public:
  virtual ~veltoVPNStackDiagnosticsReporter() = default;
  virtual engine::Tun2SocksRuntimeDiagnostics RuntimeDiagnostics() = 0;
};

// The split DNS router as the process drives it (the runtime reaches it through Router()).
class veltoVPNDNSRouterHandle {
 public:
  virtual ~veltoVPNDNSRouterHandle() = default;
  virtual std::shared_ptr<DNSRouter> Router() = 0;
  // Blocks until the router's work has ended; detaches the fake-IP store.
  virtual Status Close() = 0;
  // The same close, awaited.
  virtual boost::asio::awaitable<Status> CloseAsync() = 0;
  virtual void UpdatePolicyAndLocalDNS(dnsrouter::ClassifierRef classifier,
                                       const split::DNSPolicyConfig& policy,
                                       const std::vector<dnsrouter::Endpoint>& local) = 0;
  virtual void UpdateFakeIPFilter(dnsrouter::DomainMatcherRef filter) = 0;
  // Resets every UDP transport: (transports reset, queries interrupted).
  virtual std::pair<int, int> ResetTransports() = 0;
  virtual veltoVPNFakeIPCounters FakeIPCounters() = 0;
  // Replaces the tunnel upstream; install runs once under the router's own lock, so that the
  // router and the upstream pool change together. The closed-connection error once closed.
  virtual Status UpdateTunnelUpstream(const std::vector<dnsrouter::Endpoint>& endpoints,
                                      std::shared_ptr<dnsrouter::TunnelUDPSelector> selector,
                                      std::function<void()> install,
                                      std::shared_ptr<dnsrouter::CandidateDialer> datagrams) = 0;
};
// The real router behind that face; `ex` runs its Close.
std::shared_ptr<veltoVPNDNSRouterHandle> wrapVeltoVPNDNSRouter(
    std::shared_ptr<dnsrouter::PacketDNSRouter> router, boost::asio::any_io_executor ex);

// The runtime's direct stream dialer: the applied network's scoped egress dialer when there is
// one, else a plain dial under the binder's dial control. SupportsAddr: whether the binder's
// primary has a default route of the address's family (true without a binder).
class veltoVPNDirectDialer final : public dnsrouter::DirectDialer, public dnsrouter::AddrSupporter {
 public:
  boost::asio::awaitable<Result<std::shared_ptr<stream::Conn>>> DialContext(
      Context ctx, std::string network, std::string address) override;
  bool SupportsAddr(const netaddr::IPText& addr) const override;

  std::shared_ptr<veltosocks::NetworkDialer> networkDialer;
  socketopt::SocketControlFunc dialControl;
  std::shared_ptr<netconfig::Binder> binder;
};

// The runtime's direct datagram sockets: `inner` when set, else kernel sockets under the
// binder's listen control.
class veltoVPNDirectPacketDialer final : public dnsrouter::DirectPacketDialer,
                                         public dnsrouter::AddrSupporter {
 public:
  boost::asio::awaitable<Result<std::shared_ptr<dnsrouter::PacketConn>>> ListenPacket(
      Context ctx, std::string network, std::string address) override;
  bool SupportsAddr(const netaddr::IPText& addr) const override;

  std::shared_ptr<dnsrouter::DirectPacketDialer> inner;
  socketopt::SocketControlFunc listenControl;
  std::shared_ptr<netconfig::Binder> binder;
};

// The plain sockets of the router's direct queries (never the scoped egress dialer).
class veltoVPNDNSDirectSockets final : public dnsrouter::DirectPacketDialer,
                                       public veltosocks::NetworkDialer {
 public:
  boost::asio::awaitable<Result<std::shared_ptr<dnsrouter::PacketConn>>> ListenPacket(
      Context ctx, std::string network, std::string address) override;
  boost::asio::awaitable<Result<std::shared_ptr<veltosocks::NetConn>>> DialContext(
      Context ctx, boost::asio::any_io_executor ex, std::string network,
      std::string address) override;

  socketopt::SocketControlFunc listenControl, dialControl;
};

// A kernel UDP socket on network ("udp4" or "udp6") at address (empty: any port), with control
// run before the bind.
boost::asio::awaitable<Result<std::shared_ptr<dnsrouter::PacketConn>>> listenUDP(
    std::string network, std::string address, const socketopt::SocketControlFunc& control);

// The router's route-hint callback: closes the runtime's UDP flows to an address once the
// runtime exists; before that it does nothing.
class veltoVPNUDPByDestCloserRef {
 public:
  void Set(std::shared_ptr<veltoVPNUDPByDestCloser> closer);
  void CloseUDPByDest(const netaddr::IPText& addr);

 private:
  std::shared_mutex mu_;
  std::shared_ptr<veltoVPNUDPByDestCloser> closer_;
};

// The tunnel client: its stream dialer and how to close it (a coroutine run on the process's
// executor).
struct veltoVPNStreamClient {
  std::shared_ptr<stream::Dialer> dialer;
  std::function<boost::asio::awaitable<Status>()> close;
};
struct veltoVPNSplitDNSParts;
struct veltoVPNSplitDNSHandles {
  std::shared_ptr<const split::Classifier> classifier;
  std::shared_ptr<veltoVPNDNSRouterHandle> router;
  split::FakeIPStore fakeip;
};

// The parts a start builds beside its fixed wiring: the tunnel client, the DNS runtime, the
// runtime and the user-space stack. This class builds the real ones; a test derives from it and
// replaces those it fakes. Called on the starting thread, and NewClient at every switch of a hot
// upstream as well.
class veltoVPNStartParts {
 public:
  virtual ~veltoVPNStartParts() = default;
  // The tunnel client over cfg.
  virtual Result<std::shared_ptr<veltosocks::Client>> NewClient(
      LogFunc logf, veltosocks::EndpointConfig cfg, const boost::asio::any_io_executor& ex,
      Clock& clock);
  // The stream client of an upstream that gets no pool (anything but a hot protocol 36 one): the
  // client of NewClient behind the process's face, closed by waiting for its Close.
  virtual Result<veltoVPNStreamClient> NewStreamClient(LogFunc logf, veltosocks::EndpointConfig cfg,
                                                       const boost::asio::any_io_executor& ex,
                                                       Clock& clock);
  virtual Result<veltoVPNSplitDNSHandles> NewSplitDNSRuntime(
      const packet::VeltoVPNSpec& spec, veltoVPNSplitDNSParts parts,
      const boost::asio::any_io_executor& ex);
  virtual Result<std::shared_ptr<veltoVPNRuntimeHandle>> NewRuntime(RuntimeConfig rc);
  virtual Result<std::shared_ptr<veltoVPNStackLifecycle>> NewStack(
      std::shared_ptr<tun2socks::TransportHandler> handler, packet::Tunnel& tunnel, int mtu,
      bool ipv6, const boost::asio::any_io_executor& ex, Clock& clock);
};

struct veltoVPNProcessOptions {
  // The runtime's, the stack's and the router's; none: a small pool of the process's own.
  boost::asio::any_io_executor executor;
  Clock* clock = nullptr;                     // required
  std::shared_ptr<veltoVPNStartParts> parts;  // none: the real ones
  // Runs first on every socket of the tunnel, its direct routes and its DNS (the daemon's mark,
  // which the kill switch lets through); none: nothing.
  socketopt::SocketControlFunc socketMark;
};

// Starts the process over the tunnel's device and the applied network (which may be none).
// Without a socket binder on the network, settings that can route anything direct but loopback
// and link-local (split routing, or the local network "direct") fail with "veltovpn direct
// routing requires a primary interface binder": unbound direct sockets would follow the
// tunnel's routes back into it.
Result<std::shared_ptr<packet::Process>> startDaemonVeltoVPN(const Context& ctx,
                                                             packet::Tunnel& tunnel,
                                                             packet::NetworkHandle* network,
                                                             const packet::PacketRuntimeSpec& spec,
                                                             veltoVPNProcessOptions options);

// Whether a running upstream of `current` can switch in place to `next`: next is a hot protocol
// 36 upstream with the same fast-open setting, and nothing differs but the endpoint, the secrets
// and the bypass endpoints.
bool compatibleVeltoVPNUpstream(const packet::VeltoVPNSpec& current,
                                const packet::VeltoVPNSpec& next);

class veltoVPNUpstream;

// The running process (what startDaemonVeltoVPN returns). With a hot protocol 36 upstream its
// stream dialer is the upstream pool, which it verifies and switches in place; the switch
// holds the process's lock only for its first checks and from the install on, so reloads and
// status reads go on while the new clients are made and verified.
class daemonVeltoVPNProcess final : public packet::Process,
                                    public packet::TrafficTotalsProvider,
                                    public packet::SplitReloader,
                                    public packet::VeltoVPNReloader,
                                    public packet::DNSRouterRepairer,
                                    public packet::SplitPolicyStatusProvider,
                                    public packet::PacketRuntimeDiagnosticsProvider,
                                    public packet::traceDecisionRuntime,
                                    public packet::TunnelStreamDialerProvider,
                                    public packet::VeltoVPNUpstreamVerifier,
                                    public packet::VeltoVPNUpstreamSwitcher,
                                    public packet::VeltoVPNUpstreamDialerProvider,
                                    public packet::TunnelUpstreamRevisionReporter,
                                    public std::enable_shared_from_this<daemonVeltoVPNProcess> {
 public:
  Status Close() override;
  boost::asio::awaitable<Status> CloseAsync(IoPool* pool) override;
  traffic::Totals TrafficTotals() override;
  std::pair<bool, Error> ReloadSplit(const Context& ctx,
                                     const engine::SplitDNSConfig& dns) override;
  std::pair<bool, Error> ReloadVeltoVPN(const Context& ctx,
                                        const packet::VeltoVPNSpec& spec) override;
  std::optional<engine::DNSRepairResult> RepairDNSRouter() override;
  std::optional<engine::SplitPolicyStatus> SplitPolicyStatus() override;
  std::optional<engine::PacketRuntimeDiagnostics> PacketRuntimeDiagnostics() override;
  std::pair<engine::TraceDecision, bool> TraceDecision(const std::string& target) override;
  std::shared_ptr<stream::Dialer> TunnelStreamDialer() override;
  // (false, no error) without an upstream pool.
  boost::asio::awaitable<std::pair<bool, Error>> VerifyVeltoVPNUpstream(Context ctx) override;
  std::pair<bool, Error> SwitchVeltoVPNUpstream(const Context& ctx,
                                                const packet::VeltoVPNSpec& spec, bool same_node,
                                                std::function<velto::Status()> verified) override;
  // The companion dialer over the pool; none without one.
  std::shared_ptr<stream::Dialer> VeltoVPNUpstreamDialer() override;
  // The pool's revision, else the stream dialer's TCP failover total.
  uint64_t TunnelUpstreamRevision() override;

  // The settings in effect (a copy).
  packet::VeltoVPNSpec Spec();

 private:
  friend Result<std::shared_ptr<packet::Process>> startDaemonVeltoVPN(
      const Context&, packet::Tunnel&, packet::NetworkHandle*, const packet::PacketRuntimeSpec&,
      veltoVPNProcessOptions);
  void registerReconfigureHook(packet::NetworkHandle* network);
  void applyHotSpecLocked(const packet::VeltoVPNSpec& next);
  std::pair<bool, Error> reloadSplitLocked();
  // The close's steps around its waits: the hook cleared, the stack and the runtime closed; then
  // the rings cut and the result kept.
  void closeStackAndRuntime(std::vector<Error>& errs);
  Status finishClose(std::vector<Error> errs);
  template <typename Cap>
  Cap* runtimeAs() const {
    return dynamic_cast<Cap*>(runtime_.get());
  }

  // When the start was given no executor; first, so that it outlives every part that runs on it.
  std::shared_ptr<IoPool> ownPool_;
  std::mutex mu_;
  std::shared_ptr<veltoVPNStackLifecycle> stack_;
  std::shared_ptr<veltoVPNRuntimeHandle> runtime_;
  std::function<boost::asio::awaitable<Status>()> closeClient_;
  std::shared_ptr<stream::Dialer> client_;
  std::shared_ptr<veltoVPNUpstream> upstream_;  // none without a hot protocol 36 upstream
  // Builds the endpoint configuration of other settings exactly as the start did.
  std::function<Result<veltosocks::EndpointConfig>(const packet::VeltoVPNSpec&)>
      newUpstreamEndpoint_;
  std::function<Result<std::shared_ptr<veltosocks::Client>>(LogFunc, veltosocks::EndpointConfig)>
      newClient_;
  boost::asio::any_io_executor ex_;
  bool upstreamClosed_ = false;
  std::function<void()> clearHook_;
  std::shared_ptr<packet::VeltoVPNSpec> spec_;  // replaced whole, so that readers keep a copy
  std::shared_ptr<const split::Classifier> splitClassifier_;
  std::function<bool(const netaddr::IPText&)> directAddrSupported_;
  std::shared_ptr<veltoVPNDNSRouterHandle> dnsRouter_;
  // The router's route hints reach the runtime through it; Close cuts it (see there).
  std::shared_ptr<veltoVPNUDPByDestCloserRef> udpByDest_;
  split::FakeIPStore fakeIP_;
  Clock* clock_ = nullptr;
  // Held by the close under way, of either form; a thread takes the same turn with LockBlocking.
  AsyncMutex closeMu_;
  bool closed_ = false;
  Error closeErr_;
};

// Runs op on ex and waits for its end; never from a thread of ex. For the process's thread
// callers only (a failed start's undo, the blocking close, the upstream switch).
Status waitStatus(const boost::asio::any_io_executor& ex, boost::asio::awaitable<Status> op);

// The log routing of the process's parts.
std::string_view veltoVPNRuntimeLogCategory(std::string_view message);
void veltoVPNRuntimeLogf(std::string_view level, std::string_view message);
void veltoVPNStreamClientLogf(std::string_view level, std::string_view message);
// The local echo addresses: the address of every interface address written as a prefix.
std::vector<netaddr::IPText> veltoVPNLocalEchoAddresses(const packet::VeltoVPNSpec& spec);

}  // namespace velto::veltovpn
