// The VPN runtime behind the user-space stack: every TCP connection and UDP conversation an
// application sends into the TUN reaches it, is classified by the split rules and carried through
// a tunnel stream, straight out over the physical network, or nowhere; DNS over TCP is answered
// here through the split DNS router.
//
//   auto rt = veltovpn::NewRuntime({.Dialer = pool, .DirectDialer = direct, ...,
//                                   .executor = ex, .clock = &clock});
//   auto stack = tun2socks::NewStack(*rt, endpoint, ...);
//   ...
//   (*rt)->Close();   // ends every flow; does not wait
//   (*rt)->Wait();    // flows, then the summary task, then the final error summary
//
// Dial first: the stack hands HandleTCP a held handshake. Where a decision needs no bytes from
// the application (block, direct, proxy), the runtime refuses or dials before it accepts, so a
// failure reaches the application as "connection refused" rather than as a connection that ends
// at once. DNS over TCP and flows that are sniffed accept first.
//
// Ownership and threads: the runtime is shared (the stack holds it as its handler); its owner
// calls Close and Wait before the last reference goes. Every method may be called from any
// thread. HandleTCP and HandleUDP return at once; each flow runs in a task
// of the runtime's worker group on Executor. Collaborators offer optional operations as small
// capability interfaces found with dynamic_cast; a missing one is skipped.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log_func.h"
#include "base/worker_group.h"
#include "datagram/datagram.h"
#include "engine/dnsrouter/router.h"
#include "engine/dnsrouter/split_view.h"
#include "engine/interfaces/flow.h"
#include "engine/interfaces/records.h"
#include "engine/split/route_action.h"
#include "engine/tun2socks/echo.h"
#include "engine/tun2socks/stack.h"
#include "engine/veltosocks/veltosocks.h"
#include "stream/stream.h"

namespace velto::veltovpn {

using dnsrouter::DirectDialer;
using dnsrouter::DirectPacketDialer;
using StreamDialer = stream::Dialer;

// The split DNS router as the runtime reaches it (the router implements these faces).
using dnsrouter::DNSRouter;

// A router that answers DNS over TCP itself (a complete message, no length prefix).
using packet::TCPDNSRouter;

// Optional faces of the stream dialer and the router.
class SessionResetter {
 public:
  virtual ~SessionResetter() = default;
  virtual void ResetSessions() = 0;
};
class IdleSessionCloser {
 public:
  virtual ~IdleSessionCloser() = default;
  virtual void CloseIdleSessions() = 0;
};
// A datagram session that knows it can carry no more traffic before a send finds out.
class SessionClosedReporter {
 public:
  virtual ~SessionClosedReporter() = default;
  virtual bool SessionClosed() const = 0;
};
class UDPProbeStopper {
 public:
  virtual ~UDPProbeStopper() = default;
  virtual void StopUDPProbes() = 0;
};
class ClientStatsReporter {
 public:
  virtual ~ClientStatsReporter() = default;
  virtual veltosocks::ClientStats Stats() const = 0;
};
class TransportRotator {
 public:
  virtual ~TransportRotator() = default;
  virtual void RotateTransports() = 0;
};
class DirectQueryCloser {
 public:
  virtual ~DirectQueryCloser() = default;
  virtual void CloseDirectQueries() = 0;
};
class DNSDiagnosticsReporter {
 public:
  virtual ~DNSDiagnosticsReporter() = default;
  virtual engine::DNSRouterRuntimeDiagnostics RuntimeDiagnostics() = 0;
};
using dnsrouter::DNSQueryTimeouter;
using dnsrouter::FakeIPRefresher;
// Closing the router: it ends its own work; the runtime does not wait for it.
class RouterCloser {
 public:
  virtual ~RouterCloser() = default;
  virtual void Close() = 0;
};

// Writes one UDP datagram into the TUN (the stack forwards it to the link endpoint).
class UDPInjector {
 public:
  virtual ~UDPInjector() = default;
  virtual Status InjectUDP(const packet::AddrPort& src, const packet::AddrPort& dst,
                           std::span<const uint8_t> payload) = 0;
};

struct UDPConfig {
  int SendQueueDepth = 0;         // 64
  Duration SessionTTL{0};         // 60 s
  int SessionHardCap = 0;         // 4096
  Duration TargetIdleTimeout{0};  // 60 s
  int PerFlowTargetHardCap = 0;   // 128
};
UDPConfig NormalizeUDPConfig(UDPConfig c);

class Runtime;
struct pendingDials;
struct tcpFlow;
struct echoRelay;
struct echoRouteLease;
struct echoPipe;
struct queuedEcho;
// A ping conversation: client address and family, destination address and family, identifier.
using echoKey = std::tuple<std::array<uint8_t, 16>, bool, std::array<uint8_t, 16>, bool, uint16_t>;

// The UDP flow table (its own component): serves one conversation until it ends, and the resets
// the runtime's session operations pass on.
class UDPFlowTable {
 public:
  virtual ~UDPFlowTable() = default;
  virtual boost::asio::awaitable<Status> Serve(Context ctx,
                                               std::shared_ptr<tun2socks::UDPConn> conn) = 0;
  virtual void Reset() = 0;
  virtual void ResetDirect() = 0;
  virtual void Close() = 0;
  virtual engine::UDPFlowDiagnostics Diagnostics() = 0;
  // Closes every flow that has a target with this address (any port).
  virtual void CloseByDest(const netaddr::IPText&) {}
};

// The runtime's own UDP flow table (bound as RuntimeConfig::NewUDPTable by the composition root).
std::shared_ptr<UDPFlowTable> NewUDPFlowTable(Runtime& rt, const UDPConfig& cfg,
                                              std::shared_ptr<datagram::Dialer> dialer);

struct RuntimeConfig {
  std::shared_ptr<StreamDialer> Dialer;              // required
  std::shared_ptr<datagram::Dialer> DatagramDialer;  // absent: the stream dialer's, if it has one
  std::shared_ptr<dnsrouter::DirectDialer> DirectDialer;
  std::shared_ptr<dnsrouter::DirectPacketDialer> DirectPacketDialer;
  std::shared_ptr<veltovpn::DNSRouter> DNSRouter;
  std::shared_ptr<veltovpn::UDPInjector> UDPInjector;
  dnsrouter::ClassifierRef Split;  // absent: everything through the tunnel
  dnsrouter::FakeIPStoreView FakeIP;
  UDPConfig UDP;
  LogFunc Logf;
  std::function<void(std::string_view)> NetworkSummaryLog;  // absent: Logf at "INFO"
  // Whether Logf writes the DNS runtime's "DEBUG" lines (category "dns"), so that a line's text
  // is built only when it is kept; absent: every line goes to Logf.
  std::function<bool()> DNSDebugOn;
  int UpstreamServerPort = 0;
  std::vector<netaddr::IPText> EchoLocal;
  // The flows' executor and the clock of every deadline and of the summary ticker.
  boost::asio::any_io_executor executor;
  velto::Clock* clock = nullptr;
  // Made with the runtime's normalised UDP limits and datagram dialer; absent: conversations are
  // closed as they come.
  std::function<std::shared_ptr<UDPFlowTable>(Runtime&, const UDPConfig&,
                                              std::shared_ptr<datagram::Dialer>)>
      NewUDPTable;
};

// A route decision with the address-port it applies to.
struct flowDestination {
  packet::AddrPort Target;
  split::RouteAction Action = split::RouteAction::Unknown;
  std::string Source;
  std::string Rule;
};

// One relay direction's outcome.
struct copyResult {
  std::string direction;
  int64_t n = 0;
  Error err;
};

// The network error counters and their summary (network_errors.cpp).
class runtimeNetworkErrors {
 public:
  void record(int op, int reason, Time wall, MonoTime mono);
  std::optional<engine::NetworkErrorDiagnostics> snapshot();
  // The line, or empty when nothing is due.
  std::string summary(Time wall, MonoTime mono, bool final, int64_t server_port);

 private:
  struct counts {
    uint64_t total = 0;
    uint64_t operations[8] = {};
    uint64_t reasons[7] = {};
  };
  std::mutex mu_;
  counts totals_, pending_;
  Time since_;
  std::optional<MonoTime> lastEmit_;
};

class Runtime final : public tun2socks::TransportHandler, public tun2socks::EchoHandler {
 public:
  ~Runtime() override;

  // The echo relay (the endpoint's echo handler): HandleEcho queues a ping and never waits; a
  // full queue drops it and counts it in EchoQueueFullDrops. Off when the stream dialer opens no
  // echo sessions.
  void HandleEcho(const tun2socks::EchoRequest& request, tun2socks::EchoInjectFunc inject) override;
  bool IsLocalEcho(const netaddr::IPText& addr) override;
  // A route of addr changed: its echo pipes stop and its pending pings are dropped.
  void invalidateEchoDestination(const netaddr::IPText& addr);

  void HandleTCP(std::shared_ptr<tun2socks::TCPRequest> request) override;
  void HandleUDP(std::shared_ptr<tun2socks::UDPConn> conn) override;
  void SetUDPInjector(std::shared_ptr<UDPInjector> injector);
  Status injectUDP(const packet::AddrPort& src, const packet::AddrPort& dst,
                   std::span<const uint8_t> payload);
  void SetUpstreamServerPort(int port);
  void UpdateSplitClassifier(dnsrouter::ClassifierRef classifier);
  void RotateDNSRouter();
  void RefreshEgressAfterNetworkChange();
  void RefreshIdleEgressAfterNetworkChange();
  void ResetSessions();
  // Ends the direct generation: cuts every direct connection, cancels the dials in progress and
  // returns once none of them can still produce a connection. It blocks: never call it on the
  // runtime's executor.
  void CloseDirectSessions();
  // A DNS answer changed the route of addr: its UDP flows end, so the next datagram is classified
  // again. An invalid address changes nothing.
  void CloseUDPByDest(const std::optional<netaddr::IPText>& addr);
  engine::VeltoVPNRuntimeDiagnostics RuntimeDiagnostics();
  void Close();
  void Wait();
  // Wait for a coroutine: resumes once the same work has ended, parking no thread.
  boost::asio::awaitable<void> Join();

  uint64_t EchoEpoch() const { return echoEpoch_.load(); }
  uint64_t DirectEpoch() const { return directEpoch_.load(); }
  const Context& context() const { return ctx_; }
  Clock& clock() const { return *clock_; }
  const boost::asio::any_io_executor& executor() const { return ex_; }
  WorkerGroup& workers() { return *wg_; }
  DirectPacketDialer* directPacketDialer() const { return directPacketDialer_.get(); }
  veltovpn::DNSRouter* dnsRouter() const { return dnsRouter_.get(); }

  // The steps, exposed to the folder's own tests.
  boost::asio::awaitable<std::pair<flowDestination, std::function<void()>>> acquireDestination(
      Context ctx, std::optional<netaddr::IPText> addr, uint16_t port, bool fallback);
  boost::asio::awaitable<Status> handleDNSUDP(std::shared_ptr<tun2socks::UDPConn> conn);
  Error logNetworkFailure(int op, Error err, std::string_view message);
  void flushNetworkErrorSummary(bool final);
  void logf(std::string_view level, std::string_view message) const;
  bool dnsDebugOn() const { return !dnsDebugOn_ || dnsDebugOn_(); }

 private:
  friend Result<std::shared_ptr<Runtime>> NewRuntime(RuntimeConfig cfg);
  struct directDialGeneration {
    Context ctx;
    CancelFunc cancel;
    std::shared_ptr<pendingDials> pending;
  };
  struct injectorRecord {
    std::shared_ptr<UDPInjector> injector;
  };

  Runtime() = default;

  boost::asio::awaitable<Status> handleTCP(tcpFlow& f);
  boost::asio::awaitable<Status> handleProxyTCP(tcpFlow& f, const packet::AddrPort& target);
  boost::asio::awaitable<Status> handleDirectTCP(tcpFlow& f, const packet::AddrPort& target,
                                                 uint64_t epoch, const packet::AddrPort& client);
  boost::asio::awaitable<Status> handleDNSTCP(std::shared_ptr<stream::Conn> conn,
                                              const packet::FlowID& flow, TCPDNSRouter& router);
  boost::asio::awaitable<std::pair<flowDestination, std::shared_ptr<stream::Conn>>>
  sniffTCPDestination(std::shared_ptr<stream::Conn> conn, flowDestination dest);
  flowDestination fakeIPDestination(const netaddr::IPText& addr, uint16_t port, bool fallback,
                                    const split::FakeIPRecord* record, split::Decision decision);
  flowDestination classifyTargetWithFallback(const netaddr::IPText& addr, uint16_t port,
                                             bool fallback);
  flowDestination applyDirectFamilyFallback(const packet::AddrPort& dst, flowDestination d);
  bool directAddrSupported(const std::optional<netaddr::IPText>& addr) const;
  Result<std::pair<Context, std::function<void()>>> beginDirectDial(uint64_t epoch);
  Result<std::function<void()>> trackDirectTCP(std::shared_ptr<stream::Conn> conn, uint64_t epoch);
  void closeDirectTCPConns();
  void initEcho();
  void releaseEchoRoute(const std::shared_ptr<echoRouteLease>& lease);
  boost::asio::awaitable<void> runEcho();
  boost::asio::awaitable<void> processEcho(queuedEcho q);
  // The relay of one echo over its pipe (a new one when none is usable); true when a new pipe took
  // over the route lease and the destination's hold (release), which processEcho lets go of
  // otherwise.
  boost::asio::awaitable<bool> relayEcho(queuedEcho& q, std::function<void()>& release);
  boost::asio::awaitable<void> stopEchoPipe(echoKey key);
  boost::asio::awaitable<void> expireEchoPipes();
  boost::asio::awaitable<void> readEcho(Context ctx, std::shared_ptr<echoPipe> pipe,
                                        tun2socks::EchoInjectFunc inject, netaddr::IPText src,
                                        netaddr::IPText dst, uint16_t id);
  boost::asio::awaitable<std::tuple<int64_t, int64_t, Error>> runDirectTCPWithStats(
      Context ctx, std::shared_ptr<stream::Conn> client, std::shared_ptr<stream::Conn> remote);
  boost::asio::awaitable<void> reportNetworkErrors();
  dnsrouter::ClassifierRef split() const { return std::atomic_load(&split_); }
  template <typename T>
  T* routerAs() const {
    return dynamic_cast<T*>(dnsRouter_.get());
  }
  template <typename T>
  T* dialerAs() const {
    return dynamic_cast<T*>(dialer_.get());
  }

  std::atomic<uint64_t> echoEpoch_{0};
  std::atomic<uint64_t> echoQueueFullDrops_{0};
  std::vector<netaddr::IPText> echoLocal_;
  std::shared_ptr<echoRelay> echo_;  // absent: the relay is off
  Context ctx_;
  CancelFunc cancel_;
  boost::asio::any_io_executor ex_;
  Clock* clock_ = nullptr;
  std::shared_ptr<StreamDialer> dialer_;
  std::shared_ptr<DirectDialer> directDialer_;
  std::shared_ptr<DirectPacketDialer> directPacketDialer_;
  std::shared_ptr<DNSRouter> dnsRouter_;
  dnsrouter::FakeIPStoreView fakeIP_;
  dnsrouter::ClassifierRef split_;
  std::shared_ptr<UDPFlowTable> udp_;
  LogFunc logf_;
  std::function<bool()> dnsDebugOn_;
  std::function<void(std::string_view)> networkSummaryLog_;
  std::atomic<int64_t> upstreamServerPort_{0};
  runtimeNetworkErrors networkErrors_;
  std::unique_ptr<WorkerGroup> networkLogWG_;
  std::once_flag networkFinalLog_;
  std::unique_ptr<WorkerGroup> wg_;
  std::mutex directCloseMu_;
  std::mutex directMu_;
  std::atomic<uint64_t> directEpoch_{0};
  directDialGeneration directDials_;
  std::set<std::shared_ptr<stream::Conn>> directConns_;
  std::shared_ptr<const injectorRecord> udpInjector_;
  std::atomic<bool> closed_{false};
};

// Errors: "veltovpn runtime requires stream dialer"; with a classifier "veltovpn split runtime
// requires direct dialer" and "veltovpn split runtime requires direct packet dialer"; "veltovpn
// runtime requires datagram dialer".
Result<std::shared_ptr<Runtime>> NewRuntime(RuntimeConfig cfg);

}  // namespace velto::veltovpn
