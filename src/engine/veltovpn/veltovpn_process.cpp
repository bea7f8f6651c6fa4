// The veltovpn process: its start in one fixed order with the undo of a failed start, its close,
// the adapters that give the real runtime, stack, router and client the faces the process
// drives them by, and the log routing of its parts.
#include "engine/veltovpn/veltovpn_process.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/format.h"
#include "base/run_and_wait.h"
#include "base/run_blocking_on.h"
#include "base/unicode.h"
#include "engine/dnsrouter/internal.h"
#include "engine/interfaces/packet.h"
#include "engine/netconfig/applied.h"
#include "engine/packetnet/logging.h"
#include "engine/tun2socks/endpoint.h"
#include "engine/veltovpn/upstream_pool.h"
#include "log/diaglog/diaglog.h"
#include "stream/failover_stats.h"

namespace velto::veltovpn {

namespace {

constexpr int kDefaultMTU = 1420;

// The real runtime behind the process's faces.
class runtimeAdapter final : public veltoVPNRuntimeHandle,
                             public veltoVPNUDPByDestCloser,
                             public veltoVPNSplitClassifierUpdater,
                             public veltoVPNDirectSessionCloser,
                             public veltoVPNRuntimeDiagnosticsReporter,
                             public veltoVPNDNSRouterRotator,
                             public veltoVPNEgressRefresher,
                             public veltoVPNIdleEgressRefresher,
                             public veltoVPNUpstreamPortSetter {
 public:
  explicit runtimeAdapter(std::shared_ptr<Runtime> rt) : rt_(std::move(rt)) {}
  void Close() override { rt_->Close(); }
  void Wait() override { rt_->Wait(); }
  boost::asio::awaitable<void> Join() override { co_await rt_->Join(); }
  std::shared_ptr<tun2socks::TransportHandler> Handler() override { return rt_; }
  void SetUDPInjector(std::shared_ptr<UDPInjector> injector) override {
    rt_->SetUDPInjector(std::move(injector));
  }
  void CloseUDPByDest(const std::optional<netaddr::IPText>& addr) override {
    rt_->CloseUDPByDest(addr);
  }
  void UpdateSplitClassifier(dnsrouter::ClassifierRef c) override {
    rt_->UpdateSplitClassifier(std::move(c));
  }
  void CloseDirectSessions() override { rt_->CloseDirectSessions(); }
  engine::VeltoVPNRuntimeDiagnostics RuntimeDiagnostics() override {
    return rt_->RuntimeDiagnostics();
  }
  void RotateDNSRouter() override { rt_->RotateDNSRouter(); }
  void RefreshEgressAfterNetworkChange() override { rt_->RefreshEgressAfterNetworkChange(); }
  void RefreshIdleEgressAfterNetworkChange() override {
    rt_->RefreshIdleEgressAfterNetworkChange();
  }
  void SetUpstreamServerPort(int port) override { rt_->SetUpstreamServerPort(port); }

 private:
  std::shared_ptr<Runtime> rt_;
};

// The user-space stack over the TUN endpoint it owns.
class stackAdapter final : public veltoVPNStackLifecycle, public veltoVPNStackDiagnosticsReporter {
 public:
  stackAdapter(std::unique_ptr<tun2socks::TunEndpoint> ep, std::unique_ptr<tun2socks::Stack> st)
      : endpoint_(std::move(ep)), stack_(std::move(st)) {}
  ~stackAdapter() override {
    stack_.reset();
    endpoint_.reset();
  }
  void Close() override { stack_->Close(); }
  void Wait() override { stack_->Wait(); }
  Status InjectUDP(const packet::AddrPort& src, const packet::AddrPort& dst,
                   std::span<const uint8_t> payload) override {
    return stack_->InjectUDP(src, dst, payload);
  }
  engine::Tun2SocksRuntimeDiagnostics RuntimeDiagnostics() override {
    return stack_->RuntimeDiagnostics();
  }

 private:
  std::unique_ptr<tun2socks::TunEndpoint> endpoint_;
  std::unique_ptr<tun2socks::Stack> stack_;
};

class routerAdapter final : public veltoVPNDNSRouterHandle {
 public:
  routerAdapter(std::shared_ptr<dnsrouter::PacketDNSRouter> r, boost::asio::any_io_executor ex)
      : router_(std::move(r)), ex_(std::move(ex)) {}
  std::shared_ptr<DNSRouter> Router() override { return router_; }
  Status Close() override {
    // Not a platform call: the thread callers' close (a failed start's undo, the process's
    // blocking Close) waits here for the router's.
    Result<std::monostate> r = RunAndWait(ex_, closeRouter(router_));
    if (!r) return Fail(r.error());
    return {};
  }
  boost::asio::awaitable<Status> CloseAsync() override {
    Result<std::monostate> r =
        co_await boost::asio::co_spawn(ex_, closeRouter(router_), boost::asio::use_awaitable);
    if (!r) co_return Fail(r.error());
    co_return Status{};
  }
  void UpdatePolicyAndLocalDNS(dnsrouter::ClassifierRef classifier,
                               const split::DNSPolicyConfig& policy,
                               const std::vector<dnsrouter::Endpoint>& local) override {
    router_->UpdatePolicyAndLocalDNS(std::move(classifier), policy.Policy, policy.LocalDNSAvailable,
                                     local);
  }
  void UpdateFakeIPFilter(dnsrouter::DomainMatcherRef filter) override {
    router_->UpdateFakeIPFilter(std::move(filter));
  }
  std::pair<int, int> ResetTransports() override {
    return router_->resetTransports(dnsrouter::errDNSTransportReset);
  }
  Status UpdateTunnelUpstream(const std::vector<dnsrouter::Endpoint>& endpoints,
                              std::shared_ptr<dnsrouter::TunnelUDPSelector> selector,
                              std::function<void()> install,
                              std::shared_ptr<dnsrouter::CandidateDialer> datagrams) override {
    return router_->updateTunnelUpstream(endpoints, nullptr, std::move(selector),
                                         std::move(install), std::move(datagrams));
  }
  veltoVPNFakeIPCounters FakeIPCounters() override {
    const dnsrouter::PacketDNSRouter& r = *router_;
    return {r.fakeIPCacheHits.load(),        r.fakeIPProjected.load(),
            r.fakeIPCapacityFallback.load(), r.fakeIPFilterHits.load(),
            r.fakeIPDNSSecSkip.load(),       r.fakeIPMissingPool.load(),
            r.fakeIPRefreshTotal.load(),     r.fakeIPRefreshFailed.load()};
  }

 private:
  static boost::asio::awaitable<Result<std::monostate>> closeRouter(
      std::shared_ptr<dnsrouter::PacketDNSRouter> r) {
    Status st = co_await r->Close();
    if (!st) co_return Fail(st.error());
    co_return std::monostate{};
  }
  std::shared_ptr<dnsrouter::PacketDNSRouter> router_;
  boost::asio::any_io_executor ex_;
};

// A bare tunnel client with the optional stream-dialer operations the runtime asks for, and every
// face of the client passed through.
class clientAdapter final : public stream::Dialer,
                            public stream::FailoverStatsReporter,
                            public datagram::Dialer,
                            public datagram::CandidateDialer,
                            public datagram::TunnelUDPSelector,
                            public echo::Dialer,
                            public SessionResetter,
                            public IdleSessionCloser,
                            public UDPProbeStopper,
                            public ClientStatsReporter,
                            public packet::TrafficTotalsProvider {
 public:
  explicit clientAdapter(std::shared_ptr<veltosocks::Client> c) : c_(std::move(c)) {}
  boost::asio::awaitable<Result<std::shared_ptr<stream::Session>>> OpenStream(
      Context ctx, protocol::TargetAddr target) override {
    return c_->OpenStream(std::move(ctx), std::move(target));
  }
  stream::FailoverStats TCPFailoverStats() const override { return c_->TCPFailoverStats(); }
  stream::FailoverStats UDPFailoverStats() const override { return c_->UDPFailoverStats(); }
  boost::asio::awaitable<Result<std::shared_ptr<datagram::Session>>> OpenDatagram(
      Context ctx) override {
    return c_->OpenDatagram(std::move(ctx));
  }
  boost::asio::awaitable<Result<std::shared_ptr<datagram::Session>>> OpenDatagramForCandidate(
      Context ctx, int index) override {
    return c_->OpenDatagramForCandidate(std::move(ctx), index);
  }
  std::pair<int, uint64_t> UDPUpstream() const override { return c_->UDPUpstream(); }
  bool ConfirmUDPUpstream(int candidate, uint64_t revision) override {
    return c_->ConfirmUDPUpstream(candidate, revision);
  }
  boost::asio::awaitable<Result<std::shared_ptr<echo::Session>>> OpenEcho(
      Context ctx, echo::IPAddr target) override {
    return c_->OpenEcho(std::move(ctx), std::move(target));
  }
  void ResetSessions() override { c_->ResetSessions(); }
  void CloseIdleSessions() override { c_->CloseIdleSessions(); }
  void StopUDPProbes() override { c_->StopUDPProbes(); }
  veltosocks::ClientStats Stats() const override { return c_->Stats(); }
  traffic::Totals TrafficTotals() override { return c_->TrafficTotals(); }

 private:
  std::shared_ptr<veltosocks::Client> c_;
};

boost::asio::awaitable<Status> closePool(std::shared_ptr<veltoVPNUpstream> pool) {
  Status st = co_await pool->Close();
  co_await pool->Join();
  co_return st;
}

}  // namespace

Status waitStatus(const boost::asio::any_io_executor& ex, boost::asio::awaitable<Status> op) {
  // Not a platform call: the process's thread callers (a failed start's undo, the blocking
  // Close, the upstream switch) wait here.
  Result<std::monostate> r = RunAndWait(
      ex, [](boost::asio::awaitable<Status> o) -> boost::asio::awaitable<Result<std::monostate>> {
        Status st = co_await std::move(o);
        if (!st) co_return Fail(st.error());
        co_return std::monostate{};
      }(std::move(op)));
  if (!r) return Fail(r.error());
  return {};
}

namespace {

Status statusOf(const Error& err) { return err ? Status(Fail(err)) : Status{}; }

// Whether the settings can send anything but loopback and link-local addresses out directly.
bool routesDirect(const packet::VeltoVPNSpec& spec) {
  return veltoVPNSplitPolicyEnabled(&spec) || unicode::TrimSpace(spec.LocalNetwork) == "direct";
}

Result<std::shared_ptr<veltoVPNStackLifecycle>> newDaemonVeltoVPNStack(
    std::shared_ptr<tun2socks::TransportHandler> handler, packet::Tunnel& tunnel, int mtu,
    bool ipv6, const boost::asio::any_io_executor& ex, Clock& clock) {
  if (!handler) return Fail(Error::New("veltovpn runtime handler is required"));
  auto* owner = packet::As<packet::WireGuardTUNOwner>(&tunnel);
  if (!owner) return Fail(Error::New("veltovpn tunnel does not expose a file handle"));
  Result<std::unique_ptr<tun::Device>> dev = owner->WireGuardTUN();
  if (!dev) return Fail(errors::Errorf("claim veltovpn tun device: %w", dev.error()));
  if (!*dev) return Fail(Error::New("veltovpn tun owner returned nil device"));
  // The adapter's device carries a virtio header when it was made with one: the packets start
  // behind it, and the stack may then use the device's offloads.
  const size_t header = (*dev)->HeaderLen();
  auto device = std::make_shared<tun2socks::DeviceAdapter>(std::move(*dev));
  Result<std::unique_ptr<tun2socks::TunEndpoint>> ep = tun2socks::NewTunEndpointWithOptions(
      device, static_cast<uint32_t>(mtu), static_cast<int>(header),
      [](std::string_view level, std::string_view msg) { veltoVPNRuntimeLogf(level, msg); });
  if (!ep) {
    (void)device->Close();
    return Fail(ep.error());
  }
  Result<std::unique_ptr<tun2socks::Stack>> st =
      tun2socks::NewStack(std::move(handler), ep->get(),
                          {.executor = boost::asio::make_strand(ex),
                           .clock = &clock,
                           .interface_name = tunnel.Name(),
                           .ipv6 = ipv6,
                           .offload = header > 0});
  if (!st) {
    (*ep)->Close();
    (*ep)->Wait();
    return Fail(st.error());
  }
  return std::shared_ptr<veltoVPNStackLifecycle>(
      std::make_shared<stackAdapter>(std::move(*ep), std::move(*st)));
}

}  // namespace

std::shared_ptr<veltoVPNDNSRouterHandle> wrapVeltoVPNDNSRouter(
    std::shared_ptr<dnsrouter::PacketDNSRouter> router, boost::asio::any_io_executor ex) {
  return std::make_shared<routerAdapter>(std::move(router), std::move(ex));
}

Result<std::shared_ptr<veltosocks::Client>> veltoVPNStartParts::NewClient(
    LogFunc logf, veltosocks::EndpointConfig cfg, const boost::asio::any_io_executor& ex,
    Clock& clock) {
  return veltosocks::NewClient(ex, std::move(logf), std::move(cfg), clock);
}

Result<veltoVPNStreamClient> veltoVPNStartParts::NewStreamClient(
    LogFunc logf, veltosocks::EndpointConfig cfg, const boost::asio::any_io_executor& ex,
    Clock& clock) {
  Result<std::shared_ptr<veltosocks::Client>> c =
      NewClient(std::move(logf), std::move(cfg), ex, clock);
  if (!c) return Fail(c.error());
  std::shared_ptr<veltosocks::Client> cl = *c;
  return veltoVPNStreamClient{std::make_shared<clientAdapter>(cl), [cl] { return cl->Close(); }};
}

Result<veltoVPNSplitDNSHandles> veltoVPNStartParts::NewSplitDNSRuntime(
    const packet::VeltoVPNSpec& spec, veltoVPNSplitDNSParts parts,
    const boost::asio::any_io_executor& ex) {
  Result<veltoVPNSplitDNSRuntime> r = newVeltoVPNSplitDNSRuntime(spec, std::move(parts));
  if (!r) return Fail(r.error());
  return veltoVPNSplitDNSHandles{r->classifier, wrapVeltoVPNDNSRouter(r->router, ex), r->fakeip};
}

Result<std::shared_ptr<veltoVPNRuntimeHandle>> veltoVPNStartParts::NewRuntime(RuntimeConfig rc) {
  Result<std::shared_ptr<Runtime>> r = veltovpn::NewRuntime(std::move(rc));
  if (!r) return Fail(r.error());
  return std::shared_ptr<veltoVPNRuntimeHandle>(std::make_shared<runtimeAdapter>(*r));
}

Result<std::shared_ptr<veltoVPNStackLifecycle>> veltoVPNStartParts::NewStack(
    std::shared_ptr<tun2socks::TransportHandler> handler, packet::Tunnel& tunnel, int mtu,
    bool ipv6, const boost::asio::any_io_executor& ex, Clock& clock) {
  return newDaemonVeltoVPNStack(std::move(handler), tunnel, mtu, ipv6, ex, clock);
}

std::string_view veltoVPNRuntimeLogCategory(std::string_view m) {
  for (std::string_view w : {"split tcp", "proxy tcp", "tcp flow", "veltosocks stream"}) {
    if (m.find(w) != std::string_view::npos) return "tcp";
  }
  if (m.find("split udp") != std::string_view::npos ||
      m.find("udp flow") != std::string_view::npos || m.starts_with("udp ")) {
    return "udp";
  }
  if (m.find("dns") != std::string_view::npos) return "dns";
  return "control";
}

void veltoVPNRuntimeLogf(std::string_view level, std::string_view message) {
  std::string msg = unicode::TrimSpace(message);
  if (msg.empty()) return;
  diaglog::Logf(unicode::ToLower(unicode::TrimSpace(level)), veltoVPNRuntimeLogCategory(msg),
                "veltovpn %s", msg);
  std::string up = unicode::ToUpper(unicode::TrimSpace(level));
  if (up == "WARN" || up == "ERROR") packetnet::networkConfigWarnf("veltovpn %s", msg);
}

void veltoVPNStreamClientLogf(std::string_view level, std::string_view message) {
  std::string msg = unicode::TrimSpace(message);
  if (msg.empty()) return;
  if (unicode::EqualFold(level, "INFO")) {
    packetnet::networkConfigInfof("veltovpn %s", msg);
    return;
  }
  veltoVPNRuntimeLogf(level, msg);
}

std::vector<netaddr::IPText> veltoVPNLocalEchoAddresses(const packet::VeltoVPNSpec& spec) {
  std::vector<netaddr::IPText> out;
  if (!spec.Netconfig) return out;
  for (const std::string& e : spec.Netconfig->InterfaceAddresses) {
    if (Result<netaddr::Prefix> p = netaddr::ParsePrefix(unicode::TrimSpace(e))) {
      out.push_back(p->addr);
    }
  }
  return out;
}

namespace {

// The sockets' controls of a start: the daemon's mark, then the primary interface's binding.
struct veltoVPNSocketControls {
  std::shared_ptr<netconfig::Binder> binder;
  socketopt::SocketControlFunc dial, listen;
};

Result<veltoVPNSocketControls> veltoVPNSocketControlsFor(const packet::VeltoVPNSpec& spec,
                                                         packet::NetworkHandle* network,
                                                         const socketopt::SocketControlFunc& mark) {
  veltoVPNSocketControls c;
  if (auto* p = packet::As<netconfig::SocketBinderProvider>(network)) c.binder = p->SocketBinder();
  if (c.binder) {
    c.dial = netconfig::DialControlOf(c.binder);
    c.listen = netconfig::ListenControlOf(c.binder);
  } else if (routesDirect(spec)) {
    // Unbound direct sockets would follow the tunnel's half-default routes back into the TUN.
    return Fail(Error::New("veltovpn direct routing requires a primary interface binder"));
  }
  // The mark before the binding: with the kill switch on, unmarked sockets reach nothing.
  c.dial = socketopt::ChainSocketControl(mark, std::move(c.dial));
  c.listen = socketopt::ChainSocketControl(mark, std::move(c.listen));
  return c;
}

void logStreamClient(std::string_view level, std::string_view msg) {
  veltoVPNStreamClientLogf(level, msg);
}

using newVeltosocksClient =
    std::function<Result<std::shared_ptr<veltosocks::Client>>(LogFunc, veltosocks::EndpointConfig)>;

// The tunnel client of a start: a hot protocol 36 upstream gets the pool (returned in `pool`), any
// other runs on the plain client, which the switch then leaves alone.
Result<veltoVPNStreamClient> newVeltoVPNStreamClientFor(veltoVPNStartParts& parts,
                                                        const newVeltosocksClient& new_client,
                                                        veltosocks::EndpointConfig cfg, bool hot,
                                                        const boost::asio::any_io_executor& ex,
                                                        Clock& clock,
                                                        std::shared_ptr<veltoVPNUpstream>& pool) {
  if (!hot) return parts.NewStreamClient(logStreamClient, std::move(cfg), ex, clock);
  Result<std::shared_ptr<veltosocks::Client>> c = new_client(logStreamClient, std::move(cfg));
  if (!c) return Fail(c.error());
  std::shared_ptr<veltosocks::Client> cl = *c;
  Result<std::shared_ptr<veltosocks::Client>> companion = cl->NewV36ProxyCompanion(logStreamClient);
  if (!companion) {
    Status closed = waitStatus(ex, cl->Close());
    return Fail(errors::Join({companion.error(), closed ? Error() : closed.error()}));
  }
  pool = newVeltoVPNUpstream(ex, cl, *companion);
  return veltoVPNStreamClient{pool, [pool] { return closePool(pool); }};
}

// The direct dialers the runtime and the DNS router use, all bound like the start's sockets.
struct veltoVPNDirectParts {
  std::shared_ptr<veltoVPNDirectDialer> direct;
  std::shared_ptr<veltoVPNDirectPacketDialer> directPackets, dnsPackets;
  std::shared_ptr<veltoVPNDirectDialer> dnsStreams;
};

veltoVPNDirectParts veltoVPNDirectPartsFor(
    const veltoVPNSocketControls& c, std::shared_ptr<veltosocks::NetworkDialer> network_dialer) {
  veltoVPNDirectParts d;
  d.direct = std::make_shared<veltoVPNDirectDialer>();
  d.direct->networkDialer = network_dialer;
  if (!network_dialer) d.direct->dialControl = c.dial;
  d.direct->binder = c.binder;
  d.directPackets = std::make_shared<veltoVPNDirectPacketDialer>();
  d.directPackets->listenControl = c.listen;
  d.directPackets->inner = std::dynamic_pointer_cast<dnsrouter::DirectPacketDialer>(network_dialer);
  d.directPackets->binder = c.binder;

  auto sockets = std::make_shared<veltoVPNDNSDirectSockets>();
  sockets->listenControl = c.listen;
  sockets->dialControl = c.dial;
  d.dnsPackets = std::make_shared<veltoVPNDirectPacketDialer>();
  d.dnsPackets->inner = sockets;
  d.dnsPackets->binder = c.binder;
  d.dnsStreams = std::make_shared<veltoVPNDirectDialer>();
  d.dnsStreams->networkDialer = sockets;
  d.dnsStreams->binder = c.binder;
  return d;
}

// The DNS router's parts: the direct DNS dialers, the tunnel client's, and the selector the
// router follows (the pool's current entry when there is a pool).
veltoVPNSplitDNSParts veltoVPNSplitDNSPartsFor(const veltoVPNDirectParts& d,
                                               const veltoVPNStreamClient& client,
                                               const std::shared_ptr<veltoVPNUpstream>& pool,
                                               uint8_t version,
                                               std::shared_ptr<veltoVPNUDPByDestCloserRef> udp,
                                               Clock& clock,
                                               const boost::asio::any_io_executor& ex) {
  std::shared_ptr<dnsrouter::TunnelUDPSelector> selector =
      std::dynamic_pointer_cast<dnsrouter::TunnelUDPSelector>(client.dialer);
  std::shared_ptr<dnsrouter::CandidateDialer> candidates;
  if (pool) {
    // The router follows the pool's current entry; every switch installs the next one in it.
    selector = pool->Current();
    candidates = pool->Current();
  } else if (version == 36) {
    candidates = std::dynamic_pointer_cast<dnsrouter::CandidateDialer>(client.dialer);
  }
  return veltoVPNSplitDNSParts{
      .onRouteHint = [udp](const netaddr::IPText& a) { udp->CloseUDPByDest(a); },
      .directPackets = d.dnsPackets,
      .directStreams = d.dnsStreams,
      .proxyStreams = client.dialer,
      .proxyDatagrams = candidates,
      .selector = selector,
      .clock = &clock,
      .executor = ex};
}

RuntimeConfig veltoVPNRuntimeConfigFor(const packet::VeltoVPNSpec& spec,
                                       const veltoVPNStreamClient& client,
                                       const veltoVPNDirectParts& d,
                                       const veltoVPNSplitDNSHandles& dns, int server_port,
                                       const boost::asio::any_io_executor& ex, Clock& clock) {
  RuntimeConfig rc;
  rc.Dialer = client.dialer;
  rc.DirectDialer = d.direct;
  rc.DirectPacketDialer = d.directPackets;
  rc.DNSRouter = dns.router->Router();
  rc.Split = dns.classifier;
  rc.FakeIP = dns.fakeip;
  if (spec.Runtime) {
    rc.UDP.SendQueueDepth = spec.Runtime->UDPSendQueueDepth;
    if (spec.Runtime->UDPSessionTTL >= 1) {
      rc.UDP.SessionTTL = std::chrono::seconds(spec.Runtime->UDPSessionTTL);
    }
    rc.UDP.SessionHardCap = spec.Runtime->UDPSessionHardCap;
  }
  rc.Logf = [](std::string_view level, std::string_view msg) { veltoVPNRuntimeLogf(level, msg); };
  rc.DNSDebugOn = [] { return diaglog::Enabled("debug", "dns"); };
  rc.NetworkSummaryLog = [](std::string_view summary) {
    packetnet::networkConfigInfof("veltovpn %s", summary);
  };
  rc.UpstreamServerPort = server_port;
  rc.EchoLocal = veltoVPNLocalEchoAddresses(spec);
  rc.executor = ex;
  rc.clock = &clock;
  rc.NewUDPTable = NewUDPFlowTable;
  return rc;
}

// The runtime over the tunnel client and the router, then the user-space stack over the device;
// a failure closes what it started (the router too), and no task of the runtime outlives it.
struct veltoVPNRunning {
  std::shared_ptr<veltoVPNRuntimeHandle> runtime;
  std::shared_ptr<veltoVPNStackLifecycle> stack;
};

Result<veltoVPNRunning> startVeltoVPNRuntimeAndStack(
    veltoVPNStartParts& parts, RuntimeConfig rc, const packet::VeltoVPNSpec& spec,
    packet::Tunnel& tunnel, veltoVPNDNSRouterHandle& router,
    veltoVPNUDPByDestCloserRef& udp_by_dest, const boost::asio::any_io_executor& ex, Clock& clock) {
  Result<std::shared_ptr<veltoVPNRuntimeHandle>> runtime = parts.NewRuntime(std::move(rc));
  if (!runtime) {
    (void)router.Close();
    return Fail(runtime.error());
  }
  if (auto c = std::dynamic_pointer_cast<veltoVPNUDPByDestCloser>(*runtime)) udp_by_dest.Set(c);

  std::shared_ptr<const veltoVPNAddrFamilySupport> families = veltoVPNTunnelAddrSupporter(&spec);
  const bool tunnel_v6 = families && families->ipv6;
  int mtu = spec.Netconfig ? spec.Netconfig->MTU : 0;
  if (mtu < 1) mtu = kDefaultMTU;
  Result<std::shared_ptr<veltoVPNStackLifecycle>> stack =
      parts.NewStack((*runtime)->Handler(), tunnel, mtu, tunnel_v6, ex, clock);
  if (!stack) {
    (*runtime)->Close();
    (void)router.Close();
    // No task of the runtime outlives a failed start.
    (*runtime)->Wait();
    return Fail(stack.error());
  }
  (*runtime)->SetUDPInjector(*stack);
  return veltoVPNRunning{*runtime, *stack};
}

}  // namespace

Result<std::shared_ptr<packet::Process>> startDaemonVeltoVPN(const Context& ctx,
                                                             packet::Tunnel& tunnel,
                                                             packet::NetworkHandle* network,
                                                             const packet::PacketRuntimeSpec& rspec,
                                                             veltoVPNProcessOptions o) {
  if (!rspec.VeltoVPN) return Fail(Error::New("veltovpn spec is required"));
  const packet::VeltoVPNSpec& spec = *rspec.VeltoVPN;
  Clock& clock = *o.clock;
  std::shared_ptr<IoPool> own_pool;
  if (!o.executor) {
    own_pool = std::make_shared<IoPool>(IoPool::Options{.threads = 2, .datagramThread = false});
    o.executor = own_pool->executor();
  }
  const boost::asio::any_io_executor ex = o.executor;
  Result<veltoVPNSocketControls> controls = veltoVPNSocketControlsFor(spec, network, o.socketMark);
  if (!controls) return Fail(controls.error());

  // The switch builds its endpoint configurations this same way.
  auto new_endpoint =
      [dial = controls->dial, network, binder = controls->binder, ctx,
       mark = o.socketMark](const packet::VeltoVPNSpec& s) -> Result<veltosocks::EndpointConfig> {
    Result<veltosocks::EndpointConfig> c = veltoVPNEndpointConfigFromSpec(&s, dial);
    if (!c) return Fail(c.error());
    completeVeltoVPNEndpointConfig(*c, network, binder, ctx);
    if (c->ProbeDialControl)
      c->ProbeDialControl = socketopt::ChainSocketControl(mark, std::move(c->ProbeDialControl));
    return c;
  };
  Result<veltosocks::EndpointConfig> cfg = new_endpoint(spec);
  if (!cfg) return Fail(cfg.error());
  const int server_port = cfg->ServerPort;
  const uint8_t version = cfg->SSVersion;
  std::shared_ptr<veltosocks::NetworkDialer> network_dialer = cfg->NetworkDialer;

  std::shared_ptr<veltoVPNStartParts> start_parts =
      o.parts ? o.parts : std::make_shared<veltoVPNStartParts>();
  newVeltosocksClient new_client = [start_parts, ex, clk = &clock](LogFunc logf,
                                                                   veltosocks::EndpointConfig c) {
    return start_parts->NewClient(std::move(logf), std::move(c), ex, *clk);
  };
  std::shared_ptr<veltoVPNUpstream> pool;
  Result<veltoVPNStreamClient> client =
      newVeltoVPNStreamClientFor(*start_parts, new_client, std::move(*cfg),
                                 spec.HotUpstream && version == 36, ex, clock, pool);
  if (!client) return Fail(client.error());
  // From here on a failure closes the client on its way out.
  auto fail = [&](Error err) -> Result<std::shared_ptr<packet::Process>> {
    if (client->close) (void)waitStatus(ex, client->close());
    return Fail(err);
  };

  veltoVPNDirectParts direct = veltoVPNDirectPartsFor(*controls, network_dialer);
  auto udp_by_dest = std::make_shared<veltoVPNUDPByDestCloserRef>();
  veltoVPNSplitDNSParts parts =
      veltoVPNSplitDNSPartsFor(direct, *client, pool, version, udp_by_dest, clock, ex);
  Result<veltoVPNSplitDNSHandles> dns = start_parts->NewSplitDNSRuntime(spec, std::move(parts), ex);
  if (!dns) return fail(dns.error());

  Result<veltoVPNRunning> running = startVeltoVPNRuntimeAndStack(
      *start_parts, veltoVPNRuntimeConfigFor(spec, *client, direct, *dns, server_port, ex, clock),
      spec, tunnel, *dns->router, *udp_by_dest, ex, clock);
  if (!running) return fail(running.error());

  auto proc = std::make_shared<daemonVeltoVPNProcess>();
  proc->stack_ = running->stack;
  proc->runtime_ = running->runtime;
  proc->closeClient_ = client->close;
  proc->client_ = client->dialer;
  proc->upstream_ = pool;
  proc->newUpstreamEndpoint_ = new_endpoint;
  proc->newClient_ = new_client;
  proc->ex_ = ex;
  proc->spec_ = std::make_shared<packet::VeltoVPNSpec>(spec);
  proc->splitClassifier_ = dns->classifier;
  proc->directAddrSupported_ = [d = direct.direct](const netaddr::IPText& a) {
    return d->SupportsAddr(a);
  };
  proc->dnsRouter_ = dns->router;
  proc->udpByDest_ = udp_by_dest;
  proc->fakeIP_ = dns->fakeip;
  proc->clock_ = &clock;
  proc->ownPool_ = std::move(own_pool);
  proc->registerReconfigureHook(network);
  return std::shared_ptr<packet::Process>(proc);
}

void daemonVeltoVPNProcess::closeStackAndRuntime(std::vector<Error>& errs) {
  std::function<void()> clear;
  {
    std::lock_guard lk(mu_);
    upstreamClosed_ = true;
    clear = std::exchange(clearHook_, nullptr);
  }
  if (clear) clear();
  if (stack_) {
    stack_->Close();
    if (auto* r = dynamic_cast<veltoVPNStackCloseErrorReporter*>(stack_.get())) {
      errs.push_back(r->CloseError());
    }
  }
  if (runtime_) runtime_->Close();
}

Status daemonVeltoVPNProcess::finishClose(std::vector<Error> errs) {
  // The runtime holds the stack as its UDP injector while the stack holds the runtime as its
  // handler, and the router reaches the runtime through its route hints while the runtime holds
  // the router: once the work has ended both rings are cut, or they keep each other alive.
  if (runtime_) runtime_->SetUDPInjector(nullptr);
  if (udpByDest_) udpByDest_->Set(nullptr);
  closeErr_ = errors::Join(std::move(errs));
  closed_ = true;
  return statusOf(closeErr_);
}

Status daemonVeltoVPNProcess::Close() {
  AsyncMutex::Guard turn = closeMu_.LockBlocking();
  if (closed_) return statusOf(closeErr_);
  std::vector<Error> errs;
  closeStackAndRuntime(errs);
  if (dnsRouter_) {
    if (Status st = dnsRouter_->Close(); !st) errs.push_back(st.error());
  }
  if (closeClient_) {
    if (Status st = waitStatus(ex_, closeClient_()); !st) errs.push_back(st.error());
  }
  // Close promises that the work has ended when it returns: the runtime's flows, then the
  // stack's reader and tasks.
  if (runtime_) runtime_->Wait();
  if (stack_) stack_->Wait();
  if (ownPool_) ownPool_->Stop();
  return finishClose(std::move(errs));
}

boost::asio::awaitable<Status> daemonVeltoVPNProcess::CloseAsync(IoPool* pool) {
  AsyncMutex::Guard turn = co_await closeMu_.Lock();
  if (closed_) co_return statusOf(closeErr_);
  std::vector<Error> errs;
  // Blocking platform calls: the stack's TUN device closed and its reserved addresses removed.
  co_await RunBlockingOn(pool, [&] { closeStackAndRuntime(errs); });
  if (dnsRouter_) {
    if (Status st = co_await dnsRouter_->CloseAsync(); !st) errs.push_back(st.error());
  }
  if (closeClient_) {
    Status st = co_await boost::asio::co_spawn(ex_, closeClient_(), boost::asio::use_awaitable);
    if (!st) errs.push_back(st.error());
  }
  // The close resumes once the work has ended, as Close returns: the runtime's flows, then the
  // stack's reader and tasks.
  if (runtime_) co_await runtime_->Join();
  // Blocking platform calls: the TUN reader thread's end (and the own pool's threads').
  co_await RunBlockingOn(pool, [&] {
    if (stack_) stack_->Wait();
    if (ownPool_) ownPool_->Stop();
  });
  co_return finishClose(std::move(errs));
}

traffic::Totals daemonVeltoVPNProcess::TrafficTotals() {
  std::shared_ptr<stream::Dialer> c;
  {
    std::lock_guard lk(mu_);
    c = client_;
  }
  if (auto* pool = dynamic_cast<veltoVPNUpstream*>(c.get())) return pool->TrafficTotals();
  if (auto* t = dynamic_cast<packet::TrafficTotalsProvider*>(c.get())) return t->TrafficTotals();
  return traffic::Totals{};
}

std::shared_ptr<stream::Dialer> daemonVeltoVPNProcess::TunnelStreamDialer() {
  std::lock_guard lk(mu_);
  return client_;
}

packet::VeltoVPNSpec daemonVeltoVPNProcess::Spec() {
  std::lock_guard lk(mu_);
  return *spec_;
}

std::pair<engine::TraceDecision, bool> daemonVeltoVPNProcess::TraceDecision(
    const std::string& target) {
  traceDecisionParts parts;
  {
    std::lock_guard lk(mu_);
    parts = {splitClassifier_, fakeIP_, directAddrSupported_, spec_};
  }
  return traceVeltoVPNDecision(target, parts);
}

}  // namespace velto::veltovpn
